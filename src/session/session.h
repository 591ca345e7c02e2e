// The service's powers over the interactive Windows sessions: list them, disconnect one, and start
// a program in one as its signed-in user.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ostrel::session {

struct Info {
  std::uint32_t ID = 0;  // Terminal Services session number
  bool Active = false;   // true: active; false: disconnected
};

// The user sessions that are active or disconnected, in the platform's order. Session 0 (the
// services' own) never appears. On the host: an empty list.
base::Result<std::vector<Info>> Active();

// Sends the session's user back to the sign-in screen; the programs keep running. Does not wait for
// the disconnection to finish.
base::Result<void> Disconnect(std::uint32_t session);

// Starts exe with args in the session as its signed-in user, hidden, without waiting for it.
// Needs LocalSystem and a signed-in user.
base::Result<void> Launch(std::uint32_t session, std::string_view exe, const std::vector<std::string>& args);

// ---- shared by the platform halves and their tests ----

// The working folder for a program path: the text before the last backslash or slash, or "." when
// there is none or the only one is the first character; a drive root stays a root ("C:\").
std::string dirOf(std::string_view path);

// One record of the platform's session list.
struct sessionRecord {
  std::uint32_t id = 0;
  int state = 0;  // WTS_CONNECTSTATE_CLASS
};
constexpr int kStateActive = 0;        // WTSActive
constexpr int kStateDisconnected = 4;  // WTSDisconnected

// Keeps the active and disconnected user sessions, in order.
std::vector<Info> userSessions(std::span<const sessionRecord> records);

// What CreateProcessAsUserW is given for a launch.
struct launchPlan {
  std::string application;   // the executable path, as given
  std::string command_line;  // the path and each argument quoted by the Windows rules
  std::string directory;     // dirOf the path
};
launchPlan planLaunch(std::string_view exe, const std::vector<std::string>& args);

}  // namespace ostrel::session
