/*
 * Table tests for the portable helpers. socketPath maps a pipe name into dataDir, adding a slash
 * only when one is missing, and returns any other name unchanged. waitMillis rounds partial
 * milliseconds up and maps no deadline to -1.
 */
#include <gtest/gtest.h>

#include "ipc/ipc_internal.h"

namespace ostrel::ipc {
namespace {

TEST(SocketPath, Cases) {
  struct {
    const char* name;
    const char* dataDir;
    const char* want;
  } cases[] = {
      {R"(\\.\pipe\ostrel-agent)", "/var/lib/ostrel", "/var/lib/ostrel/ostrel-agent.sock"},
      {R"(\\.\pipe\ostrel-agent)", "/tmp/data/", "/tmp/data/ostrel-agent.sock"},
      {R"(\\.\pipe\ostrel-agent)", "data", "data/ostrel-agent.sock"},
      {"/run/ostrel/tray.sock", "/var/lib/ostrel", "/run/ostrel/tray.sock"},
      {"tray.sock", "/var/lib/ostrel", "tray.sock"},
  };
  for (const auto& c : cases) EXPECT_EQ(socketPath(c.name, c.dataDir), c.want) << c.name;
}

// 1500 microseconds rounds up to 2 ms. Thirty days is more than 0x7fffffff ms, so it gives -1 like
// kNoDeadline.
TEST(WaitMillis, Cases) {
  using namespace std::chrono;
  const Deadline now = steady_clock::now();
  struct {
    Deadline deadline;
    long long want;
  } cases[] = {
      {kNoDeadline, -1},
      {now, 0},
      {now - seconds(1), 0},
      {now + nanoseconds(1), 1},
      {now + milliseconds(1500), 1500},
      {now + microseconds(1500), 2},
      {now + hours(24 * 30), -1},
  };
  for (const auto& c : cases) EXPECT_EQ(waitMillis(c.deadline, now), c.want);
}

}  // namespace
}  // namespace ostrel::ipc
