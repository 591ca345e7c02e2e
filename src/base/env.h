// The process environment as UTF-8 text.
#pragma once

#include <string>
#include <string_view>

namespace ostrel::base {

// The value of the environment variable name, or "" when it is not set. Windows reads the wide
// environment, so a value such as a data folder with non-ASCII letters arrives intact.
std::string Getenv(std::string_view name);

}  // namespace ostrel::base
