#include "base/fs.h"

#include <gtest/gtest.h>

namespace ostrel::base {
namespace {

TEST(DirName, Cases) {
  struct {
    const char* path;
    const char* want;
  } cases[] = {
      {"/var/lib/ostrel/agent-state.json", "/var/lib/ostrel"},
      {"/agent-state.json", "/"},
      {"agent-state.json", "."},
      {"", "."},
      {"a/b", "a"},
      {R"(C:\ProgramData\Ostrel\agent-state.json)", R"(C:\ProgramData\Ostrel)"},
      // The root of a drive stays a root: "C:" alone would be drive C's current folder.
      {R"(C:\agent-state.json)", R"(C:\)"},
      {"C:/agent-state.json", "C:/"},
      {R"(C:\)", R"(C:\)"},
      {"C:agent-state.json", "."},
      {R"(C:\Ostrel/sub\x.exe)", R"(C:\Ostrel/sub)"},
      {R"(\\server\share\x.exe)", R"(\\server\share)"},
      {R"(\x.exe)", R"(\)"},
  };
  for (auto c : cases) EXPECT_EQ(DirName(c.path), c.want) << c.path;
}

}  // namespace
}  // namespace ostrel::base
