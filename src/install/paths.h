// Where the agent lives on the machine.
#pragma once

#include <string>

namespace ostrel::install {

// The installation folder: %ProgramFiles%\Ostrel ("C:\Program Files" when ProgramFiles is empty).
// The host build uses $OSTREL_INSTALL_DIR, or /opt/ostrel.
std::string InstallDir();
// The data folder: %ProgramData%\Ostrel ("C:\ProgramData" when ProgramData is empty). The host
// build uses $OSTREL_DATA_DIR, or /var/lib/ostrel.
std::string DataDir();
// agent-state.json in the data folder.
std::string StatePath();
// ostrel-tray.exe in the installation folder.
std::string TrayPath();

}  // namespace ostrel::install
