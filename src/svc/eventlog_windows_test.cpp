#include <gtest/gtest.h>

#include "base/log.h"
#include "svc/svc_internal.h"

namespace ostrel::svc {
namespace {

// Wine keeps no Application log to read back; this shows the source registers and takes lines.
TEST(EventLogTest, ASinkOnTheLogger) {
  auto s = eventLogSink("OstrelTest");
  ASSERT_TRUE(s) << s.error().text();
  std::string written;
  base::Logger log([&](std::string_view line) { written += line; });
  log.AddSink(std::move(*s));
  log.Warn("svc test: a warning line: through the event log");
  log.Print("svc test: an information line");
  EXPECT_NE(written.find("an information line"), std::string::npos);
}

}  // namespace
}  // namespace ostrel::svc
