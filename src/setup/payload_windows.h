// What the setup program carries (the agent and the tray built with it, as resources) and the
// machine it works on. Windows only.
#pragma once

#include <string_view>

#include "setup/setup.h"

namespace ostrel::setup {

// The SHA-256 (lower-case hex) of each program as the build packed it (payload_digests.cmake).
extern const std::string_view kAgentSha256;
extern const std::string_view kTraySha256;

// The resources that hold them (payload.rc).
inline constexpr int kAgentResource = 101;
inline constexpr int kTrayResource = 102;

// This PC: the resources of the running program, the agent's installer, the service manager and
// the state file.
Machine& RealMachine();

}  // namespace ostrel::setup
