/*
 * Parses Go-style flags into records kept in a deque, whose elements keep their addresses as more
 * are added, so the pointers String and Bool return stay valid. Parse walks the words left to
 * right, stops at the first non-flag word or after "--", and keeps the remaining words. Failures
 * print a message and the usage through the output function.
 */
#include "base/flags.h"

#include <algorithm>
#include <cstdlib>

#include "base/console.h"
#include "base/text.h"

namespace ostrel::base {

namespace {

// Only these twelve spellings are accepted; anything else, such as "yes", fails and leaves out
// unchanged.
bool parseBool(std::string_view v, bool& out) {
  static constexpr std::string_view yes[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view no[] = {"0", "f", "F", "FALSE", "false", "False"};
  if (std::find(std::begin(yes), std::end(yes), v) != std::end(yes)) return out = true, true;
  if (std::find(std::begin(no), std::end(no), v) != std::end(no)) return out = false, true;
  return false;
}

}  // namespace

FlagSet::FlagSet(std::string name, Output out) : name_(std::move(name)), out_(std::move(out)) {
  if (!out_) out_ = WriteStderr;
}

std::string* FlagSet::String(std::string name, std::string def, std::string usage) {
  // def is stored both as the default shown in the usage and as the current value.
  flags_.push_back({std::move(name), std::move(usage), def, false, def, false});
  return &flags_.back().s;
}

bool* FlagSet::Bool(std::string name, bool def, std::string usage) {
  flags_.push_back({std::move(name), std::move(usage), def ? "true" : "false", true, "", def});
  return &flags_.back().b;
}

FlagSet::Flag* FlagSet::find(std::string_view name) {
  for (auto& f : flags_)
    if (f.name == name) return &f;
  return nullptr;
}

std::string FlagSet::Usage() const {
  std::string out = "Usage of " + name_ + ":\n";
  std::vector<const Flag*> sorted;
  for (const auto& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  for (const Flag* f : sorted) {
    std::string line = "  -" + f->name;
    // A back-quoted word in the usage names the value; otherwise the type does (none for bools).
    std::string usage = f->usage, word = f->isBool ? "" : "string";
    if (auto a = usage.find('`'); a != std::string::npos) {
      if (auto b = usage.find('`', a + 1); b != std::string::npos) {
        word = usage.substr(a + 1, b - a - 1);
        usage = usage.substr(0, a) + word + usage.substr(b + 1);
      }
    }
    if (!word.empty()) line += " " + word;
    // A line as short as "  -v" (four characters) takes its usage after a tab on the same line;
    // longer ones move it to the next, indented line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char c : usage) {
      line += c;
      // Each line break inside the usage gets the same indent as the first usage line.
      if (c == '\n') line += "    \t";
    }
    // A bool shows its default only when true and a string only when non-empty.
    if (f->isBool ? f->def == "true" : !f->def.empty()) {
      line += " (default " + (f->isBool ? f->def : Quote(f->def)) + ")";
    }
    out += line + "\n";
  }
  return out;
}

FlagSet::Outcome FlagSet::fail(const std::string& msg) {
  out_(msg + "\n");
  out_(Usage());
  return Outcome::kError;
}

FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args) {
  size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i];
    // A lone "-" or any word not starting with '-' ends the flags and is kept among the rest.
    if (s.size() < 2 || s[0] != '-') break;
    size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      if (s.size() == 2) {
        ++i;
        break;
      }
    }
    std::string name = s.substr(minuses);
    // Rejects "---x" and "-=x".
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + s);
    ++i;
    bool hasValue = false;
    std::string value;
    // "--reason=a=b" splits at the first '=' into the name "reason" and the value "a=b".
    if (auto eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    Flag* f = find(name);
    if (f == nullptr) {
      // help and h act as a help request only when no flag of that name was defined.
      if (name == "help" || name == "h") {
        out_(Usage());
        return Outcome::kHelp;
      }
      return fail("flag provided but not defined: -" + name);
    }
    if (f->isBool) {
      if (!hasValue) value = "true";
      if (!parseBool(value, f->b)) return fail("invalid boolean value " + Quote(value) + " for -" + name + ": parse error");
      continue;
    }
    // A string flag without "=" takes the next word, even one starting with '-'.
    if (!hasValue && i < args.size()) {
      value = args[i++];
      hasValue = true;
    }
    if (!hasValue) return fail("flag needs an argument: -" + name);
    f->s = value;
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Outcome::kOk;
}

void FlagSet::ParseOrExit(const std::vector<std::string>& args) {
  switch (Parse(args)) {
    case Outcome::kOk:
      return;
    case Outcome::kHelp:
      std::exit(0);
    case Outcome::kError:
      std::exit(2);
  }
}

}  // namespace ostrel::base
