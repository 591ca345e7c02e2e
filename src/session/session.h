// The service's powers over the interactive Windows sessions: list them, disconnect one, and start
// a program in one as its signed-in user.
#pragma once

#include <cstdint>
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

// Starts exe with args on the session's desktop under the service's own account (LocalSystem),
// hidden, without waiting for it: the session's user can neither end the process nor send its
// windows messages. Needs LocalSystem (the right to move a token into another session).
base::Result<void> LaunchAsService(std::uint32_t session, std::string_view exe, const std::vector<std::string>& args);

}  // namespace ostrel::session
