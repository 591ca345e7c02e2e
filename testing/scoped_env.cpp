/*
 * Saves the variable's current value, sets the new one, and on destruction puts the saved value
 * back or removes the variable.
 */
#include "testing/scoped_env.h"

#include <utility>

namespace ostrel::testing {

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)), old_(GetEnv(name_)) {
  SetEnv(name_, value);
}

ScopedEnv::~ScopedEnv() { SetEnv(name_, old_); }

}  // namespace ostrel::testing
