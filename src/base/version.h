// What this build is.
#pragma once

#include <string>
#include <string_view>

namespace ostrel::base {

// The agent's version: printed by `version`, sent at enrollment and in heartbeats, and the
// updater's running version.
inline constexpr std::string_view AgentVersion = "0.3.1";

// The operating system and processor of this build, as "windows/amd64" or "linux/amd64".
std::string BuildPlatform();

}  // namespace ostrel::base
