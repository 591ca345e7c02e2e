// Durability of the state file against a writer that dies at any moment.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include "base/json_text.h"
#include "config/config.h"
#include "testing/temp_dir.h"

namespace ostrel::config {
namespace {

namespace fs = std::filesystem;

TEST(StoreDurability, OwnerOnlyPermissions) {
  testing::TempDir tmp;
  const fs::path& dir = tmp.path();
  auto s = Store::Open((dir / "sub" / "agent-state.json").string()).value();
  ASSERT_TRUE(s->Update([](State&) {}));
  EXPECT_EQ(fs::status(dir / "sub").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(dir / "sub" / "agent-state.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

// A child process rewrites the state as fast as it can and is killed at a random moment; the file
// must then always open and hold one of the states the writer produced, never a torn or empty one.
TEST(StoreDurability, WriterKilledAtRandomPointsNeverLeavesABrokenFile) {
  testing::TempDir tmp;
  const fs::path& dir = tmp.path();
  const std::string path = (dir / "agent-state.json").string();
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> delayUs(0, 20000);
  std::int64_t lastSeen = 0;
  for (int round = 0; round < 150; ++round) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto s = Store::Open(path);
      if (!s) _exit(3);
      for (std::int64_t v = (*s)->Get().HeldPolicyVer + 1;; ++v) {
        // Sizes vary so that a torn write would show as broken JSON or a short file.
        auto r = (*s)->Update([v](State& st) {
          st.HeldPolicyVer = v;
          st.DeviceID = std::string(static_cast<size_t>(v % 97) * 40, 'x');
          st.CachedPolicy = base::SharedText::Of("{\"version\":" + std::to_string(v) + "}");
        });
        if (!r) _exit(4);
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(delayUs(rng)));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer failed with exit status " << WEXITSTATUS(status);

    auto s = Store::Open(path);
    ASSERT_TRUE(s) << "round " << round << ": " << s.error().text();
    State st = (*s)->Get();
    ASSERT_GE(st.HeldPolicyVer, lastSeen);
    if (st.HeldPolicyVer > 0) {
      EXPECT_EQ(st.DeviceID.size(), static_cast<size_t>(st.HeldPolicyVer % 97) * 40);
      EXPECT_EQ(base::json::Compact((*s)->CachedPolicy().value()->View()), "{\"version\":" + std::to_string(st.HeldPolicyVer) + "}");
    }
    lastSeen = st.HeldPolicyVer;
  }
  EXPECT_GT(lastSeen, 0);
}

}  // namespace
}  // namespace ostrel::config
