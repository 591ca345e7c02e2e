// Where the agent lives on the machine.
#pragma once

#include <string>

namespace ostrel::install {

// The data folder: %ProgramData%\Ostrel ("C:\ProgramData" when ProgramData is empty). The host
// build uses $OSTREL_DATA_DIR, or /var/lib/ostrel.
std::string DataDir();
// agent-state.json in the data folder.
std::string StatePath();

}  // namespace ostrel::install
