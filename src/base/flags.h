// A per-command flag set that parses and prints exactly like the Go flag package:
// -name value, -name=value, --name, bool flags without a value, -h/-help, "--" and the first
// non-flag end the flags, usage lines sorted by name with their defaults.
#pragma once

#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::base {

class FlagSet {
 public:
  using Output = std::function<void(std::string_view)>;
  // Messages and usage go to out (standard error when empty).
  explicit FlagSet(std::string name, Output out = nullptr);

  // The returned pointers stay valid as long as the flag set.
  std::string* String(std::string name, std::string def, std::string usage);
  bool* Bool(std::string name, bool def, std::string usage);

  enum class Outcome { kOk, kHelp, kError };
  // Parses args (the words after the command word). On an error the message and the usage have
  // been printed; on a help request the usage has.
  Outcome Parse(const std::vector<std::string>& args);
  // Parse, then end the process: exit code 0 for a help request, 2 for an error.
  void ParseOrExit(const std::vector<std::string>& args);

  // The words left after the flags.
  const std::vector<std::string>& Args() const { return rest_; }
  std::string Usage() const;

 private:
  struct Flag {
    std::string name, usage, def;
    bool isBool;
    std::string s;
    bool b;
  };
  Flag* find(std::string_view name);
  Outcome fail(const std::string& msg);

  std::string name_;
  Output out_;
  std::deque<Flag> flags_;
  std::vector<std::string> rest_;
};

}  // namespace ostrel::base
