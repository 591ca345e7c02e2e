#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace ostrel::base {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenNotParents) {
  auto [parent, cancelParent] = WithCancel(Context::Background());
  auto [child, cancelChild] = WithCancel(parent);
  auto [grandchild, cancelGrandchild] = WithCancel(child);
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
  auto [child, c2] = WithCancel(parent);
  EXPECT_TRUE(child.done());
  EXPECT_TRUE(Is(*child.err(), ErrDeadlineExceeded()));
  cancel();
  c2();
}

TEST(Context, WaitWakesEarlyAndCallbacksFire) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<bool> fired{false};
  std::stop_callback cb(ctx.token(), [&] { fired = true; });
  EXPECT_FALSE(ctx.wait_for(1ms));
  std::jthread t([&, c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  auto start = Context::Clock::now();
  EXPECT_TRUE(ctx.wait_for(1h));
  EXPECT_LT(Context::Clock::now() - start, 30min);  // woke on cancel, not on the hour
  EXPECT_TRUE(fired);
}

TEST(Context, DeadlinesTakeTheEarlier) {
  auto [outer, c1] = WithTimeout(Context::Background(), 1h);
  auto [inner, c2] = WithTimeout(outer, 2h);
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
  cancel();  // the context is gone: nothing happens
  Context kept = Context::Background();
  {
    auto [ctx, c] = WithCancel(Context::Background());
    kept = ctx;
  }
  EXPECT_FALSE(kept.done());
}

}  // namespace
}  // namespace ostrel::base
