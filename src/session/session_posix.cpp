/*
 * The non-Windows half of the session functions: listing succeeds with an empty list, while
 * disconnecting and both launches fail with an error that names the session.
 */
#include <fmt/format.h>

#include "session/session.h"

namespace ostrel::session {

// The host has no Terminal Services sessions.
base::Result<std::vector<Info>> Active() { return std::vector<Info>{}; }

base::Result<void> Disconnect(std::uint32_t session) {
  return base::Fail(fmt::format("session: disconnect {}: not supported on this platform", session));
}

base::Result<void> Launch(std::uint32_t session, std::string_view, const std::vector<std::string>&) {
  return base::Fail(fmt::format("session: launch {}: not supported on this platform", session));
}

base::Result<void> LaunchAsService(std::uint32_t session, std::string_view exe, const std::vector<std::string>& args) {
  // Fails the same way as Launch, so the message says launch, not service launch.
  return Launch(session, exe, args);
}

}  // namespace ostrel::session
