/*
 * Checks that, outside Windows, asking for an event log sink fails with the fixed message.
 */
#include <gtest/gtest.h>

#include "svc/svc_internal.h"

namespace ostrel::svc {
namespace {

TEST(EventLogTest, TheHostHasNone) {
  auto s = eventLogSink("Ostrel");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "svc: event log: not supported on this platform");
}

}  // namespace
}  // namespace ostrel::svc
