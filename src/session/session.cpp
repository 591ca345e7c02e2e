#include "session/session.h"

#include "base/process.h"

namespace ostrel::session {

std::string dirOf(std::string_view path) {
  auto i = path.find_last_of("\\/");
  if (i == std::string_view::npos || i == 0) return ".";
  // "C:" alone names the current folder of drive C:, not its root.
  if (i == 2 && path[1] == ':') return std::string(path.substr(0, 3));
  return std::string(path.substr(0, i));
}

std::vector<Info> userSessions(std::span<const sessionRecord> records) {
  std::vector<Info> out;
  for (const auto& r : records) {
    if (r.id == 0) continue;
    if (r.state == kStateActive || r.state == kStateDisconnected) out.push_back(Info{r.id, r.state == kStateActive});
  }
  return out;
}

launchPlan planLaunch(std::string_view exe, const std::vector<std::string>& args) {
  return launchPlan{std::string(exe), base::JoinCommandLine(exe, args), dirOf(exe)};
}

}  // namespace ostrel::session
