/*
 * Checks how each of the three log severities maps to an Application log entry type, one assertion
 * for each.
 */
#include <gtest/gtest.h>

#include "svc/svc_internal.h"

namespace ostrel::svc {
namespace {

TEST(EventLogTest, AnEntrysTypeIsTheSeverityTheLineWasLoggedWith) {
  EXPECT_EQ(EventTypeOf(base::Severity::Info), EventType::Information);
  EXPECT_EQ(EventTypeOf(base::Severity::Warning), EventType::Warning);
  EXPECT_EQ(EventTypeOf(base::Severity::Error), EventType::Error);
}

}  // namespace
}  // namespace ostrel::svc
