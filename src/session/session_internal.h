// The portable pieces of the session functions, shared by the platform halves and the tests.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "session/session.h"

namespace ostrel::session {

// The working folder for a program path: the text before the last backslash or slash, or "." when
// there is none or the only one is the first character; a drive root stays a root ("C:\").
std::string dirOf(std::string_view path);

// One record of the platform's session list.
struct SessionRecord {
  std::uint32_t ID = 0;
  int State = 0;  // WTS_CONNECTSTATE_CLASS
};
constexpr int kStateActive = 0;        // WTSActive
constexpr int kStateDisconnected = 4;  // WTSDisconnected

// Keeps the active and disconnected user sessions, in order.
std::vector<Info> userSessions(std::span<const SessionRecord> records);

// What CreateProcessAsUserW is given for a launch.
struct LaunchPlan {
  std::string Application;  // the executable path, as given
  std::string CommandLine;  // the path and each argument quoted by the Windows rules
  std::string Directory;    // dirOf the path
};
LaunchPlan planLaunch(std::string_view exe, const std::vector<std::string>& args);

}  // namespace ostrel::session
