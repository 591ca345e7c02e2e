// The console reading shared by the platform halves.
#pragma once

#include <string>
#include <string_view>

#include "cmd/ostrel/prompt.h"

namespace ostrel::cmd {

// Prints prompt to standard error and reads one line (up to and including the first line feed, or
// to the end of input), as it comes.
std::string readLine(std::string_view prompt);

// s without its trailing CR and LF characters.
std::string trimLineEnd(std::string s);

}  // namespace ostrel::cmd
