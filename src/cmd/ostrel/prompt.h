// Console input for the command line.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ostrel::cmd {

// The process arguments as UTF-8 (on Windows from the wide command line, not the ANSI one).
std::vector<std::string> Arguments(int argc, char** argv);

// Prints prompt to standard error and reads one line from standard input (up to and including the
// first line feed, or to the end of input), as it comes.
std::string ReadLine(std::string_view prompt);

// Prints prompt to standard error and reads one line from standard input, with echo turned off
// while it is typed when standard input is a console; every trailing CR and LF is removed.
std::string ReadPassword(std::string_view prompt);

// Standard output and error carry exactly the bytes written (no CR added before LF on Windows).
void InitConsole();

// Windows: DLLs are loaded from System32 only, for the rest of the process
// (base::win::LimitDllSearchToSystem32). Called before anything else.
base::Result<void> LimitDllSearch();

// True when the process runs under the LocalSystem account (the service's own account).
bool IsLocalSystem();

}  // namespace ostrel::cmd
