// The product's names and the folders it lives in: what the installer, the service, the trays'
// channel, the watcher and the updater must all agree on.
#pragma once

#include <string>
#include <string_view>

namespace ostrel::product {

// The service's name, also its event source and its folders' last name.
inline constexpr const char* kServiceName = "Ostrel";
inline constexpr const char* kAgentExe = "ostrel.exe";
inline constexpr const char* kTrayExe = "ostrel-tray.exe";
// The state file, in the data folder.
inline constexpr const char* kStateFile = "agent-state.json";
// The service's pipe. On the host it stands for the socket "ostrel-agent.sock" in the data folder.
inline constexpr std::string_view kPipeName = R"(\\.\pipe\ostrel-agent)";

// The installation folder: %ProgramFiles%\Ostrel ("C:\Program Files" when ProgramFiles is empty).
// The host build uses $OSTREL_INSTALL_DIR, or /opt/ostrel.
std::string InstallDir();
// The data folder: %ProgramData%\Ostrel ("C:\ProgramData" when ProgramData is empty). The host
// build uses $OSTREL_DATA_DIR, or /var/lib/ostrel.
std::string DataDir();
// The state file in the data folder.
std::string StatePath();
// The tray program in the installation folder.
std::string TrayPath();
// The backend's base URL when none is given: a build setting (OSTREL_BACKEND_URL).
std::string_view DefaultBackendURL();
// dir and name joined with the platform's separator.
std::string Join(const std::string& dir, const std::string& name);

}  // namespace ostrel::product
