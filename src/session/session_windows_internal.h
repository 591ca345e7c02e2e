// The Windows half's own pieces, with the system's types, shared with the Windows tests.
#pragma once

#include "base/win.h"
#include "session/session_internal.h"

namespace ostrel::session {

// WTSDisconnectSession's shape; Disconnect calls it through the binding made on first use.
using DisconnectProc = BOOL(WINAPI*)(HANDLE server, DWORD session, BOOL wait);

// Disconnect through fn (nullptr when the lookup failed with lookupError). Tests pass a fake
// that records what Windows would be asked.
base::Result<void> disconnectWith(DisconnectProc fn, DWORD lookupError, std::uint32_t session);

// CreateProcessAsUserW's shape; tests pass a recorder that forwards to the real call.
using CreateProcessProc = decltype(&::CreateProcessAsUserW);

// The service's own token made a primary token for the session (SetTokenInformation with
// TokenSessionId); set is the call that moves it, tests pass a recorder.
using SetTokenInformationProc = decltype(&::SetTokenInformation);
base::Result<void> serviceTokenFor(std::uint32_t session, base::win::Handle& token,
                                   SetTokenInformationProc set = ::SetTokenInformation);

// Launch from the environment block on, with the user token already in hand (the token stays the
// caller's).
base::Result<void> launchAsUser(std::uint32_t session, HANDLE token, std::string_view exe,
                                const std::vector<std::string>& args,
                                CreateProcessProc create = ::CreateProcessAsUserW);

}  // namespace ostrel::session
