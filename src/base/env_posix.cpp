/*
 * Reads the variable with getenv; an unset variable gives an empty string.
 */
#include <cstdlib>

#include "base/env.h"

namespace ostrel::base {

std::string Getenv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v != nullptr ? v : "";
}

}  // namespace ostrel::base
