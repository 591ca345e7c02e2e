/*
 * Exercises Context and OnDone: ends that reach children but never parents, inherited and earlier
 * deadlines, one shared timer thread serving many deadlines, deadlines firing in their order,
 * cancel racing a deadline, and when an OnDone callback runs, is dropped or is waited for.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <vector>

namespace ostrel::base {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenNotParents) {
  auto [parent, cancelParent] = WithCancel(Context::Background());
  auto [child, cancelChild] = WithCancel(parent);
  auto [grandchild, cancelGrandchild] = WithCancel(child);
  // Ends child and, through child's own end callback, grandchild; parent is left open.
  cancelChild();
  EXPECT_TRUE(child.done());
  EXPECT_TRUE(grandchild.done());
  EXPECT_FALSE(parent.done());
  EXPECT_TRUE(Is(*grandchild.err(), ErrCanceled()));
  cancelChild();  // again: harmless
  cancelParent();
  cancelGrandchild();
  EXPECT_FALSE(Context::Background().done());
}

TEST(Context, ChildOfAnEndedParentStartsEnded) {
  auto [parent, cancel] = WithTimeout(Context::Background(), 1ms);
  parent.wait();
  EXPECT_TRUE(Is(*parent.err(), ErrDeadlineExceeded()));
  // The parent has already ended, so derive ends this child at once, with the parent's reason
  // rather than ErrCanceled.
  auto [child, c2] = WithCancel(parent);
  EXPECT_TRUE(child.done());
  EXPECT_TRUE(Is(*child.err(), ErrDeadlineExceeded()));
  cancel();
  c2();
}

TEST(Context, WaitWakesEarlyAndCallbacksFire) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<bool> fired{false};
  OnDone cb(ctx, [&] { fired = true; });
  EXPECT_FALSE(ctx.wait_for(1ms));
  std::jthread t([&, c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  auto start = Context::Clock::now();
  EXPECT_TRUE(ctx.wait_for(1h));
  // Thirty minutes is a loose bound: any wake on the cancel passes, and only a wait of the full
  // hour fails.
  EXPECT_LT(Context::Clock::now() - start, 30min);  // woke on cancel, not on the hour
  // fired is already set because a waiter wakes only after the end's callbacks have run.
  EXPECT_TRUE(fired);
}

TEST(Context, DeadlinesTakeTheEarlier) {
  auto [outer, c1] = WithTimeout(Context::Background(), 1h);
  auto [inner, c2] = WithTimeout(outer, 2h);
  // The 2 h child keeps outer's 1 h deadline, so it ends only when outer does, here with
  // ErrCanceled.
  EXPECT_EQ(inner.deadline(), outer.deadline());
  auto [short_, c3] = WithTimeout(outer, 5ms);
  short_.wait();
  EXPECT_TRUE(Is(*short_.err(), ErrDeadlineExceeded()));
  EXPECT_FALSE(outer.done());
  c1();
  EXPECT_TRUE(Is(*inner.err(), ErrCanceled()));
  c2();
  c3();
}

TEST(Context, ContextsOutliveTheirCancelFuncsAndViceVersa) {
  CancelFunc cancel;
  {
    auto [ctx, c] = WithTimeout(Context::Background(), 1h);
    cancel = c;
  }
  // The CancelFunc holds only a weak reference, so calling it after the context is gone does
  // nothing.
  cancel();  // the context is gone: nothing happens
  Context kept = Context::Background();
  {
    auto [ctx, c] = WithCancel(Context::Background());
    kept = ctx;
  }
  EXPECT_FALSE(kept.done());
}

// The threads of this process, where the system lists them (the host's /proc); -1 elsewhere.
long threadCount() {
  std::error_code ec;
  std::filesystem::directory_iterator it("/proc/self/task", ec);
  if (ec) return -1;
  return static_cast<long>(std::distance(it, std::filesystem::directory_iterator()));
}

TEST(Context, DeadlinesCostNoThread) {
  // The first deadline may start the shared timer.
  auto [first, cancelFirst] = WithTimeout(Context::Background(), 1h);
  ScopedCancel endFirst(cancelFirst);
  // Counted after the first deadline, so that starting the timer thread is not mistaken for a
  // thread per deadline.
  long before = threadCount();
  if (before < 0) GTEST_SKIP() << "no /proc/self/task here";

  std::vector<std::pair<Context, CancelFunc>> many;
  for (int i = 0; i < 1000; ++i) many.push_back(WithTimeout(Context::Background(), 1h + i * 1ms));
  auto [parent, cancelParent] = WithCancel(Context::Background());
  // The parent has no deadline, so each of these children keeps its own timer entry.
  for (int i = 0; i < 1000; ++i) many.push_back(WithTimeout(parent, 2h - i * 1ms));
  EXPECT_EQ(threadCount(), before);

  cancelParent();
  for (size_t i = 1000; i < many.size(); ++i) EXPECT_TRUE(Is(*many[i].first.err(), ErrCanceled()));
  // Cancelling and dropping them removes their timer entries; the thread count must not change.
  for (auto& [ctx, cancel] : many) cancel();
  many.clear();
  EXPECT_EQ(threadCount(), before);
}

TEST(Context, DeadlinesFireInTheirOrder) {
  constexpr int kCount = 40;
  auto base = Context::Clock::now() + 30ms;
  std::vector<int> order(kCount);
  for (int i = 0; i < kCount; ++i) order[static_cast<size_t>(i)] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937(7));

  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> fired;
  std::vector<std::optional<std::pair<Context, CancelFunc>>> ctxs(kCount);
  std::vector<std::unique_ptr<OnDone>> callbacks;
  for (int i : order) {  // made out of order
    auto& slot = ctxs[static_cast<size_t>(i)];
    slot = WithDeadline(Context::Background(), base + i * 1ms);
    callbacks.push_back(std::make_unique<OnDone>(slot->first, [&, i] {
      std::lock_guard lk(mu);
      fired.push_back(i);
      cv.notify_all();
    }));
  }
  // A child with a later deadline of its own ends with its parent, at the parent's time.
  auto [child, cancelChild] = WithDeadline(ctxs[0]->first, base + 1h);
  ScopedCancel endChild(cancelChild);
  // The child's own deadline is later, so derive keeps the parent's deadline and the child gets no
  // timer entry.
  EXPECT_EQ(child.deadline(), ctxs[0]->first.deadline());

  child.wait();
  EXPECT_TRUE(Is(*child.err(), ErrDeadlineExceeded()));
  std::unique_lock lk(mu);
  cv.wait_for(lk, 60s, [&] { return fired.size() == kCount; });
  ASSERT_EQ(fired.size(), static_cast<size_t>(kCount));
  // The timer fires the earliest entry first, so callbacks run in deadline order even though the
  // contexts were made shuffled.
  for (int i = 0; i < kCount; ++i) EXPECT_EQ(fired[static_cast<size_t>(i)], i);
  lk.unlock();
  callbacks.clear();
  for (auto& c : ctxs) EXPECT_TRUE(Is(*c->first.err(), ErrDeadlineExceeded()));
}

TEST(Context, CancelRacingTheDeadlineEndsItOnce) {
  for (int i = 0; i < 300; ++i) {
    // Timeouts of 0 to 39 microseconds make the timer and the racing cancel compete for the first
    // end; a zero timeout already ends inside derive.
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::microseconds(i % 40));
    auto [child, cancelChild] = WithCancel(ctx);
    std::atomic<int> runs{0}, childRuns{0};
    OnDone cb(ctx, [&] { ++runs; });
    OnDone childCb(child, [&] { ++childRuns; });
    std::jthread racer([c = cancel] { c(); });
    racer.join();
    // The callbacks run right after the end is recorded, on the thread that ended the context.
    for (auto until = Context::Clock::now() + 30s; (runs == 0 || childRuns == 0) && Context::Clock::now() < until;) {
      std::this_thread::yield();
    }
    ASSERT_TRUE(ctx.done() && child.done());
    auto err = *ctx.err();
    EXPECT_TRUE(Is(err, ErrCanceled()) || Is(err, ErrDeadlineExceeded())) << err.text();
    EXPECT_TRUE(Is(*child.err(), err)) << "the child ends for its parent's reason";
    cancel();
    cancelChild();
    EXPECT_TRUE(ctx.err()->same(err));  // the first reason stays
    EXPECT_EQ(runs.load(), 1);
    EXPECT_EQ(childRuns.load(), 1);
  }
}

TEST(Context, OnDoneAfterTheEndRunsAtOnce) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto self = std::this_thread::get_id();
  std::thread::id ranOn;
  int nested = 0;
  {
    OnDone cb(ctx, [&] {
      ranOn = std::this_thread::get_id();
      // Registering on an ended context runs the inner callback at once in its constructor, even
      // from inside another callback.
      OnDone inner(ctx, [&] { ++nested; });  // registering from a callback, on an ended context
    });
  }
  EXPECT_EQ(ranOn, self);
  EXPECT_EQ(nested, 1);

  // Never on a context that cannot end.
  bool ran = false;
  { OnDone never(Context::Background(), [&] { ran = true; }); }
  EXPECT_FALSE(ran);
}

TEST(Context, OnDoneRegistrationRules) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  int kept = 0, dropped = 0;
  OnDone a(ctx, [&] { ++kept; });
  { OnDone b(ctx, [&] { ++dropped; }); }  // unregistered before the end: never runs
  std::optional<OnDone> c;
  c.emplace(ctx, [&] { ++dropped; });
  OnDone d(ctx, [&] { ++kept; });
  OnDone waits(ctx, [&, ctx = ctx] {
    // This thread is running the end's callback, so waitOver holds and neither wait blocks.
    ctx.wait();  // inside a callback of the end: returns at once
    EXPECT_TRUE(ctx.wait_for(1h));
    ++kept;
  });
  // Resetting before the cancel unlinks c, so only a, d and waits run, making kept 3.
  c.reset();
  cancel();
  EXPECT_EQ(kept, 3);
  EXPECT_EQ(dropped, 0);
}

TEST(Context, OnDoneDestructorWaitsForARunningCallback) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<bool> started{false}, finished{false};
  auto cb = std::make_unique<OnDone>(ctx, [&] {
    started = true;
    std::this_thread::sleep_for(50ms);
    finished = true;
  });
  std::jthread canceller([c = cancel] { c(); });
  while (!started) std::this_thread::yield();
  cb.reset();  // returns only once the callback has
  EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace ostrel::base
