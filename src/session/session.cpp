#include "base/fs.h"
#include "base/process.h"
#include "session/session_internal.h"

namespace ostrel::session {

std::string dirOf(std::string_view path) {
  // A program path whose only separator is the first character starts in the current folder, not
  // in the root.
  if (path.find_last_of("\\/") == 0) return ".";
  return base::DirName(path);
}

std::vector<Info> userSessions(std::span<const SessionRecord> records) {
  std::vector<Info> out;
  for (const auto& r : records) {
    if (r.ID == 0) continue;
    if (r.State == kStateActive || r.State == kStateDisconnected) out.push_back(Info{r.ID, r.State == kStateActive});
  }
  return out;
}

LaunchPlan planLaunch(std::string_view exe, const std::vector<std::string>& args) {
  return LaunchPlan{std::string(exe), base::JoinCommandLine(exe, args), dirOf(exe)};
}

}  // namespace ostrel::session
