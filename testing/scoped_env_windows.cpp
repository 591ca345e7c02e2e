#include <vector>

#include "base/win.h"
#include "testing/scoped_env.h"

namespace ostrel::testing {

// Through the process's environment block, which the agent reads and children inherit (the C
// runtime's own copy is not used by the code under test).
void SetEnv(const std::string& name, const std::optional<std::string>& value) {
  std::wstring w = base::win::Widen(name);
  if (value) {
    SetEnvironmentVariableW(w.c_str(), base::win::Widen(*value).c_str());
  } else {
    SetEnvironmentVariableW(w.c_str(), nullptr);
  }
}

std::optional<std::string> GetEnv(const std::string& name) {
  std::wstring w = base::win::Widen(name);
  DWORD n = GetEnvironmentVariableW(w.c_str(), nullptr, 0);
  if (n == 0) return std::nullopt;
  std::vector<wchar_t> buf(n);
  DWORD got = GetEnvironmentVariableW(w.c_str(), buf.data(), n);
  if (got == 0 || got >= n) return std::nullopt;
  return base::win::Narrow(std::wstring_view(buf.data(), got));
}

}  // namespace ostrel::testing
