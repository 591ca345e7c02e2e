#include "ipc/ipc_internal.h"

namespace ostrel::ipc {

const base::Error& ErrNameTaken() {
  static const base::Error e("ipc: name taken");
  return e;
}

std::string socketPath(std::string_view name, std::string_view dataDir) {
  constexpr std::string_view prefix = R"(\\.\pipe\)";
  if (!name.starts_with(prefix)) return std::string(name);
  std::string path(dataDir);
  if (!path.empty() && path.back() != '/') path += '/';
  path += name.substr(prefix.size());
  path += ".sock";
  return path;
}

long long waitMillis(Deadline deadline, Deadline now) {
  if (deadline == kNoDeadline) return -1;
  if (deadline <= now) return 0;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
  // Beyond about 24 days the wait is as good as endless (and a DWORD would take -1 for INFINITE).
  return left >= 0x7fffffff ? -1 : left;
}

}  // namespace ostrel::ipc
