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

namespace ostrel::config {
namespace {

namespace fs = std::filesystem;

TEST(StoreDurability, OwnerOnlyPermissions) {
  fs::path dir = fs::temp_directory_path() / ("ostrel-perm-" + std::to_string(getpid()));
  fs::remove_all(dir);
  auto s = Store::Open((dir / "sub" / "agent-state.json").string()).value();
  ASSERT_TRUE(s->Update([](State&) {}));
  EXPECT_EQ(fs::status(dir / "sub").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(dir / "sub" / "agent-state.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  fs::remove_all(dir);
}

// A child process rewrites the state as fast as it can and is killed at a random moment; the file
// must then always open and hold one of the states the writer produced, never a torn or empty one.
TEST(StoreDurability, WriterKilledAtRandomPointsNeverLeavesABrokenFile) {
  fs::path dir = fs::temp_directory_path() / ("ostrel-crash-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string path = (dir / "agent-state.json").string();
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> delay_us(0, 20000);
  std::int64_t last_seen = 0;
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
          st.CachedPolicy.text = "{\"version\":" + std::to_string(v) + "}";
        });
        if (!r) _exit(4);
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer failed with exit status " << WEXITSTATUS(status);

    auto s = Store::Open(path);
    ASSERT_TRUE(s) << "round " << round << ": " << s.error().text();
    State st = (*s)->Get();
    ASSERT_GE(st.HeldPolicyVer, last_seen);
    if (st.HeldPolicyVer > 0) {
      EXPECT_EQ(st.DeviceID.size(), static_cast<size_t>(st.HeldPolicyVer % 97) * 40);
      EXPECT_EQ(base::json::Compact(st.CachedPolicy.text), "{\"version\":" + std::to_string(st.HeldPolicyVer) + "}");
    }
    last_seen = st.HeldPolicyVer;
  }
  EXPECT_GT(last_seen, 0);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace ostrel::config
