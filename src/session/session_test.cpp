/*
 * Table tests for the portable session pieces: the working folder chosen for a program path, which
 * platform records become Info entries, and the path, command line and folder a launch hands to
 * the platform.
 */
#include "session/session_internal.h"

#include <gtest/gtest.h>

namespace ostrel::session {
namespace {

TEST(DirOf, Cases) {
  struct {
    const char* path;
    const char* want;
  } cases[] = {
      {R"(C:\Program Files\Ostrel\ostrel-tray.exe)", R"(C:\Program Files\Ostrel)"},
      {"ostrel-tray.exe", "."},
      {"", "."},
      {R"(\ostrel-tray.exe)", "."},
      {"/ostrel-tray.exe", "."},
      {"C:/Ostrel/tray.exe", "C:/Ostrel"},
      {R"(C:\Ostrel/sub\tray.exe)", R"(C:\Ostrel/sub)"},
      {R"(\\server\share\tray.exe)", R"(\\server\share)"},
      {R"(C:\tray.exe)", R"(C:\)"},
      {"C:tray.exe", "."},
  };
  for (auto c : cases) EXPECT_EQ(dirOf(c.path), c.want) << c.path;
}

TEST(UserSessions, KeepsActiveAndDisconnectedSkipsSessionZero) {
  // States: 0 active, 1 connected (sign-in screen), 2 connect query, 4 disconnected, 5 idle,
  // 6 listening, 8 down.
  std::vector<SessionRecord> records = {{0, 0}, {1, 0}, {2, 4}, {3, 1}, {4, 6}, {65536, 5},
                                        {0, 4}, {7, 2}, {8, 8}, {9, 0}, {10, 4}};
  // Records with ID 0 are dropped even when active or disconnected ({0, 0} and {0, 4}), ID 65536
  // is dropped for being idle, and the kept ones stay in input order.
  auto got = userSessions(records);
  std::vector<std::pair<std::uint32_t, bool>> flat;
  for (auto i : got) flat.emplace_back(i.ID, i.Active);
  EXPECT_EQ(flat, (std::vector<std::pair<std::uint32_t, bool>>{{1, true}, {2, false}, {9, true}, {10, false}}));
  EXPECT_TRUE(userSessions({}).empty());
}

TEST(PlanLaunch, Cases) {
  struct {
    const char* exe;
    std::vector<std::string> args;
    const char* line;
    const char* dir;
  } cases[] = {
      {R"(C:\Program Files\Ostrel\ostrel-tray.exe)",
       {},
       R"("C:\Program Files\Ostrel\ostrel-tray.exe")",
       R"(C:\Program Files\Ostrel)"},
      {R"(C:\Ostrel\tray.exe)", {""}, R"(C:\Ostrel\tray.exe "")", R"(C:\Ostrel)"},
      {R"(C:\Program Files\Ostrel\ostrel-tray.exe)",
       {"-session", "3", "a b", R"(q"x)"},
       R"("C:\Program Files\Ostrel\ostrel-tray.exe" -session 3 "a b" q\"x)",
       R"(C:\Program Files\Ostrel)"},
      {"tray.exe", {}, "tray.exe", "."},
  };
  // A path with a space is quoted, one without stays bare, an empty argument still appears as "",
  // and an inner quote is escaped.
  for (const auto& c : cases) {
    auto p = planLaunch(c.exe, c.args);
    EXPECT_EQ(p.Application, c.exe);
    EXPECT_EQ(p.CommandLine, c.line);
    EXPECT_EQ(p.Directory, c.dir);
  }
}

}  // namespace
}  // namespace ostrel::session
