#include "base/fs.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <limits>
#include <vector>

#include "base/fs_hook.h"

namespace ostrel::base {
namespace {

TEST(ImageName, Cases) {
  struct Case {
    const char* path;
    const char* want;
  };
  // Each case expects the last component lower-cased, non-ASCII letters included; a trailing
  // separator yields the folder's own name, and an empty path or a bare drive gives an empty name.
  for (auto tc : {Case{R"(C:\Program Files\Games\App.EXE)", "app.exe"}, Case{"C:/Games/App.EXE", "app.exe"},
                  Case{R"(\\?\C:\Windows\System32\NOTEPAD.EXE)", "notepad.exe"},
                  Case{R"(\\server\share\Tools\Tool.Exe)", "tool.exe"}, Case{"C:App.exe", "app.exe"},
                  Case{"App.EXE", "app.exe"}, Case{R"(C:\Spiele\ÄRGER.EXE)", "ärger.exe"},
                  Case{R"(C:\dir\)", "dir"}, Case{"", ""}, Case{"C:", ""}}) {
    EXPECT_EQ(ImageName(tc.path), tc.want) << tc.path;
  }
}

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
  // The path goes into the failure message so that a failing case names itself.
  for (auto c : cases) EXPECT_EQ(DirName(c.path), c.want) << c.path;
}

// Records every operation as "op name[>to name]", with the file names only.
class RecordingHook final : public FileOpHook {
 public:
  void Before(FileOp op, const std::string& path, const std::string& to) override {
    // Only the last component is kept, so the expected list does not depend on the temporary
    // folder's full path.
    std::string line = std::string(FileOpName(op)) + " " + base(path);
    if (!to.empty()) line += ">" + base(to);
    seen.push_back(line);
  }
  void After(FileOp, const std::string&, const std::string&, bool ok) override {
    // Marks the line that Before pushed; this relies on each After following its own Before with
    // no other operation in between.
    if (!ok) seen.back() += " failed";
  }
  static std::string base(const std::string& p) { return std::filesystem::path(p).filename().string(); }
  std::vector<std::string> seen;
};

class FsHookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The steady clock count makes the folder name differ between runs and between tests.
    dir_ = std::filesystem::temp_directory_path() /
           ("ostrel-fs-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    std::filesystem::create_directories(dir_);
    // The hook is installed after the folder exists, and create_directories does not go through
    // fs.h, so seen starts empty.
    SetFileOpHook(&hook_);
  }
  void TearDown() override {
    // Cleared before remove_all so that no later operation reaches hook_, which is destroyed with
    // the fixture.
    SetFileOpHook(nullptr);
    std::filesystem::remove_all(dir_);
  }
  std::string path(const char* name) const { return (dir_ / name).string(); }

  std::filesystem::path dir_;
  RecordingHook hook_;
};

class SharedTextTest : public FsHookTest {
 protected:
  // Bytes that differ from page to page and within one, so that a shifted view shows.
  static std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    // Byte i depends on i and on its page i / 4096: byte 0 is 'a' and byte 4096 is 'v', where
    // without the page term it would be 'u', so a view shifted by whole pages still fails.
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
    return s;
  }
};

TEST_F(SharedTextTest, MapGivesTheBytesAskedForWhereverTheyStart) {
  const std::string content = pattern(3 * 4096 + 100);
  // all is the largest size_t, which Map must clamp to the file's 12388 bytes.
  const std::size_t size = content.size(), all = std::numeric_limits<std::size_t>::max();
  ASSERT_TRUE(WriteFileSync(path("text"), content, 0600));
  struct Case {
    std::uint64_t offset;
    std::size_t n;
    std::size_t wantFrom, wantLen;
  };
  // The cases cover the whole file, a read across the first page boundary, one exact page, a start
  // at byte 1, a tail cut to 3 bytes, and offsets at or past the end that yield an empty view.
  for (const Case& c : {Case{0, all, 0, size}, Case{4095, 10, 4095, 10}, Case{4096, 4096, 4096, 4096},
                        Case{1, size - 1, 1, size - 1}, Case{size - 3, 100, size - 3, 3}, Case{size, 10, 0, 0},
                        Case{size + 5, 10, 0, 0}}) {
    auto t = SharedText::Map(path("text"), c.offset, c.n);
    ASSERT_TRUE(t) << t.error().text();
    EXPECT_EQ((*t)->View(), std::string_view(content).substr(c.wantFrom, c.wantLen)) << c.offset << "+" << c.n;
    (*t)->Release();  // read again from the file, the same
    EXPECT_EQ((*t)->View(), std::string_view(content).substr(c.wantFrom, c.wantLen)) << c.offset << "+" << c.n;
  }
  auto missing = SharedText::Map(path("none"));
  ASSERT_FALSE(missing);
  // A missing file must come back as ErrNotExist, not as a bare errno error.
  EXPECT_TRUE(Is(missing.error(), ErrNotExist())) << missing.error().text();
  EXPECT_EQ(SharedText::Of("held")->View(), "held");
}

TEST_F(SharedTextTest, ReadersSeeTheSameBytesWhileItsPagesAreReleased) {
  // 9 << 20 is 9 MiB, thousands of pages, so released pages have to be read back from the file.
  const std::string content = pattern(9 << 20);
  ASSERT_TRUE(WriteFileSync(path("big"), content, 0600));
  auto t = SharedText::Map(path("big"));
  ASSERT_TRUE(t) << t.error().text();
  PageReleaser releasing(**t);
  for (int pass = 0; pass < 3; ++pass) {
    std::string_view v = (*t)->View();
    ASSERT_EQ(v.size(), content.size());
    // Checks 64 bytes at every 4096-byte step, three passes over, while releasing is alive.
    for (std::size_t at = 0; at < v.size(); at += 4096) {
      ASSERT_EQ(v.substr(at, 64), std::string_view(content).substr(at, 64)) << "pass " << pass << " at " << at;
    }
  }
}

// A crash test stops at these, so every operation that changes the disk must pass the hook, and
// a replacing rename must be followed by the flush of its folder.
TEST_F(FsHookTest, EveryOperationPassesTheHookInOrder) {
  // WriteFileSync is expected to yield create, write, sync and close, in that order.
  ASSERT_TRUE(WriteFileSync(path("a.tmp"), "one", 0600));
  ASSERT_TRUE(ReplaceFile(path("a.tmp"), path("a")));
  ASSERT_TRUE(WriteFileSync(path("b"), "two", 0600));
  // A plain RenameFile is recorded with no syncdir after it, unlike ReplaceFile.
  ASSERT_TRUE(RenameFile(path("a"), path("a.prev")));
  ASSERT_TRUE(ReplaceFile(path("b"), path("a")));
  ASSERT_TRUE(RemoveFile(path("a.prev")));
  // Removing a file that is already gone still passes the hook, and After marks the line failed.
  EXPECT_FALSE(RemoveFile(path("a.prev")));
  // Only d itself is made, since its parent, the test folder, exists.
  ASSERT_TRUE(MkdirAll(path("d"), 0700));
  const std::string folder = dir_.filename().string();
  EXPECT_EQ(hook_.seen, (std::vector<std::string>{
                            "create a.tmp", "write a.tmp", "sync a.tmp", "close a.tmp", "rename a.tmp>a",
                            "syncdir " + folder, "create b", "write b", "sync b", "close b", "rename a>a.prev",
                            "rename b>a", "syncdir " + folder, "remove a.prev", "remove a.prev failed", "mkdir d"}));
  // The second replace put b's content under the name a.
  EXPECT_EQ(ReadFile(path("a")).value_or(""), "two");
}

}  // namespace
}  // namespace ostrel::base
