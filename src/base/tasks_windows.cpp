#include "base/tasks.h"
#include "base/win.h"

namespace ostrel::base {

void SetThreadName(const std::string& name) {
  // SetThreadDescription came with Windows 10 1607; looked up so that older systems still start.
  using SetFunc = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  static const auto set = reinterpret_cast<SetFunc>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
  if (set != nullptr) (void)set(GetCurrentThread(), win::Widen(name).c_str());
}

}  // namespace ostrel::base
