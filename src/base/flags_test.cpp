/*
 * Drives FlagSet through a fixture of one bool and two string flags, checking the parsed values,
 * the leftover words, and the exact message and usage each failure prints.
 */
#include "base/flags.h"

#include <gtest/gtest.h>

namespace ostrel::base {
namespace {

struct Fixture {
  std::string out;
  // Collects everything the flag set prints, for comparison against the expected text.
  FlagSet fs{"uninstall", [this](std::string_view s) { out += s; }};
  bool* approved = fs.Bool("approved", false, "internal: parent already approved the removal from the dashboard");
  std::string* reason = fs.String("reason", "", "internal");
  std::string* state = fs.String("state", "C:\\ProgramData\\Ostrel\\agent-state.json", "path to agent state file");
};

TEST(FlagSet, ParsesTheForms) {
  struct Case {
    std::vector<std::string> args;
    bool approved;
    std::string reason;
    std::vector<std::string> rest;
  } cases[] = {
      {{}, false, "", {}},
      {{"-approved", "-reason", "parent"}, true, "parent", {}},
      {{"--approved=false", "--reason=a=b"}, false, "a=b", {}},
      {{"-approved", "false"}, true, "", {"false"}},  // a bool never takes the next word
      {{"-reason", "-approved"}, false, "-approved", {}},
      {{"-approved=T", "word", "-reason", "x"}, true, "", {"word", "-reason", "x"}},
      {{"--", "-approved"}, false, "", {"-approved"}},
      {{"-", "-approved"}, false, "", {"-", "-approved"}},
  };
  // Each case gets a fresh fixture, since Parse writes into the flags and the leftover words.
  for (const auto& c : cases) {
    Fixture f;
    // On failure the printed output is shown.
    ASSERT_EQ(f.fs.Parse(c.args), FlagSet::Outcome::kOk) << f.out;
    EXPECT_EQ(*f.approved, c.approved);
    EXPECT_EQ(*f.reason, c.reason);
    EXPECT_EQ(f.fs.Args(), c.rest);
  }
}

TEST(FlagSet, ErrorsPrintMessageAndUsage) {
  // The flags come out sorted by name; approved has no type word and no default because it is a
  // false bool, reason has no default because it is empty, and the state default is quoted with
  // its backslashes doubled.
  const std::string usage =
      "Usage of uninstall:\n"
      "  -approved\n"
      "    \tinternal: parent already approved the removal from the dashboard\n"
      "  -reason string\n"
      "    \tinternal\n"
      "  -state string\n"
      "    \tpath to agent state file (default \"C:\\\\ProgramData\\\\Ostrel\\\\agent-state.json\")\n";
  struct Case {
    std::vector<std::string> args;
    FlagSet::Outcome want;
    std::string message;
  } cases[] = {
      {{"-nope"}, FlagSet::Outcome::kError, "flag provided but not defined: -nope\n"},
      {{"-reason"}, FlagSet::Outcome::kError, "flag needs an argument: -reason\n"},
      {{"-approved=maybe"}, FlagSet::Outcome::kError, "invalid boolean value \"maybe\" for -approved: parse error\n"},
      {{"---x"}, FlagSet::Outcome::kError, "bad flag syntax: ---x\n"},
      {{"-=x"}, FlagSet::Outcome::kError, "bad flag syntax: -=x\n"},
      {{"-h"}, FlagSet::Outcome::kHelp, ""},
      {{"--help"}, FlagSet::Outcome::kHelp, ""},
  };
  for (const auto& c : cases) {
    Fixture f;
    EXPECT_EQ(f.fs.Parse(c.args), c.want);
    // Help requests print only the usage, so their expected message is empty.
    EXPECT_EQ(f.out, c.message + usage);
  }
}

// "  -v" is four characters, so its usage stays after a tab; the back-quoted "path" replaces the
// type word and loses its quotes.
TEST(FlagSet, OneLetterBoolUsageStaysOnItsLine) {
  std::string out;
  FlagSet fs("x", [&](std::string_view s) { out += s; });
  fs.Bool("v", true, "verbose");
  fs.String("p", "", "a `path` to use");
  EXPECT_EQ(fs.Usage(), "Usage of x:\n  -p path\n    \ta path to use\n  -v\tverbose (default true)\n");
}

}  // namespace
}  // namespace ostrel::base
