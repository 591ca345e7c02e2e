#include "base/win.h"
#include "enroll/enroll.h"

namespace ostrel::enroll {

std::string Hostname() {
  wchar_t buf[MAX_COMPUTERNAME_LENGTH + 256] = {};
  DWORD n = sizeof buf / sizeof buf[0];
  if (!GetComputerNameExW(ComputerNameDnsHostname, buf, &n)) return "";
  return base::win::Narrow(std::wstring_view(buf, n));
}

}  // namespace ostrel::enroll
