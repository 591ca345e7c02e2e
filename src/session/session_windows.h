// Windows-only internals of the session functions, shared with their Windows tests.
#pragma once

#include "base/win.h"
#include "session/session.h"

namespace ostrel::session {

// Launch from the environment block on, with the user token already in hand (the token stays the
// caller's).
// WTSDisconnectSession's shape; Disconnect calls it through the binding made on first use.
using disconnectProc = BOOL(WINAPI*)(HANDLE server, DWORD session, BOOL wait);

// Disconnect through fn (nullptr when the lookup failed with lookup_error). Tests pass a fake
// that records what Windows would be asked.
base::Result<void> disconnectWith(disconnectProc fn, DWORD lookup_error, std::uint32_t session);

// CreateProcessAsUserW's shape; tests pass a recorder that forwards to the real call.
using createProcessProc = decltype(&::CreateProcessAsUserW);

base::Result<void> launchAsUser(std::uint32_t session, HANDLE token, std::string_view exe,
                                const std::vector<std::string>& args,
                                createProcessProc create = ::CreateProcessAsUserW);

}  // namespace ostrel::session
