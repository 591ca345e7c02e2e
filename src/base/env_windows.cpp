#include "base/env.h"
#include "base/win.h"

namespace ostrel::base {

std::string Getenv(std::string_view name) {
  std::wstring wname = win::Widen(name);
  std::wstring value;
  // The size asked for includes the terminating null; the variable may change between calls.
  for (DWORD size = 256;;) {
    value.resize(size);
    DWORD n = GetEnvironmentVariableW(wname.c_str(), value.data(), size);
    if (n == 0) return {};
    if (n < size) {
      value.resize(n);
      return win::Narrow(value);
    }
    size = n;
  }
}

}  // namespace ostrel::base
