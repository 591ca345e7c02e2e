/*
 * Tests for Tasks. A Gate holds every started task until the test releases it, which keeps the
 * number of running tasks fixed while the limit and WaitForRoom are checked. A canceled context
 * makes WaitForRoom give up without waiting.
 */
#include "base/tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace ostrel::base {
namespace {

// A latch the tasks wait on, so that the test decides when they finish.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void wait() {
    std::unique_lock lk(mu);
    cv.wait(lk, [this] { return open; });
  }
  void release() {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }
};

TEST(Tasks, StartsUpToTheLimitAndMakesRoomAsTasksFinish) {
  Gate gate;
  std::atomic<int> ran{0};
  {
    Tasks tasks("test-tasks", 2);
    auto body = [&] {
      gate.wait();
      ++ran;
    };
    ASSERT_TRUE(tasks.Start(body));
    ASSERT_TRUE(tasks.Start(body));
    auto third = tasks.Start(body);
    ASSERT_FALSE(third);
    EXPECT_EQ(third.error().text(), "test-tasks: too many tasks (2 running)");
    EXPECT_EQ(tasks.Running(), 2u);

    // A 1 ms timeout ends the wait, because both tasks are still held at the gate.
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(1));
    EXPECT_FALSE(tasks.WaitForRoom(ctx)) << "no room while both run";
    cancel();

    gate.release();
    EXPECT_TRUE(tasks.WaitForRoom(Context::Background()));
    ASSERT_TRUE(tasks.Start(body));
  }  // the destructor waits for the last one
  // Three tasks ran: the first two, and the one started once room was made. The destructor's Wait
  // joined all of them.
  EXPECT_EQ(ran.load(), 3);
}

TEST(Tasks, ACanceledWaitForRoomReturnsAtOnce) {
  Gate gate;
  Tasks tasks("test-tasks", 1);
  ASSERT_TRUE(tasks.Start([&] { gate.wait(); }));
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_FALSE(tasks.WaitForRoom(ctx));
  // Released so that the task finishes and the destructor's join can return.
  gate.release();
}

}  // namespace
}  // namespace ostrel::base
