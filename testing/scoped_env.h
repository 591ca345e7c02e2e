// A variable of this process's environment (and so of its children's) set or removed for one
// scope; the old value comes back at its end.
#pragma once

#include <optional>
#include <string>

namespace ostrel::testing {

class ScopedEnv {
 public:
  // value nullopt removes the variable for the scope.
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Sets or removes one variable (nullopt removes it); what the platform's own call does.
void SetEnv(const std::string& name, const std::optional<std::string>& value);
// The variable's value, nullopt when it is not set.
std::optional<std::string> GetEnv(const std::string& name);

}  // namespace ostrel::testing
