#include <gtest/gtest.h>

#include "svc/svc_internal.h"

namespace ostrel::svc {
namespace {

TEST(EventLogTest, FailureLinesAreWarnings) {
  struct Case {
    const char* msg;
    EventType want;
  } cases[] = {
      {"heartbeat: transport: heartbeat: status 500: oops", EventType::Warning},
      {"policy fetch: transport: policy: dial tcp: refused", EventType::Warning},
      {"update: crash loop: 3 starts without a heartbeat \u2014 rolling back to 0.3.1", EventType::Warning},
      {"agent: enroll: refused", EventType::Warning},
      {"stop requested: service_control", EventType::Information},
      {"policy v3 applied; not enforced on windows: web_filter.dns_redirect", EventType::Information},
      {"update 0.3.2 skipped: not newer", EventType::Information},
      {"platform=windows caps=map[app_control:true broker:true]", EventType::Information},
      {"shutdown clean", EventType::Information},
      {"a::b: c", EventType::Information},
  };
  for (const auto& c : cases) EXPECT_EQ(EventTypeOf(c.msg), c.want) << c.msg;
}

}  // namespace
}  // namespace ostrel::svc
