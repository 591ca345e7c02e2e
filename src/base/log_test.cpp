/*
 * Checks that the writer gets each line before the sinks run. It also checks that a sink added
 * later misses earlier messages, and that sinks get the bare message with its severity.
 */
#include "base/log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ostrel::base {
namespace {

TEST(LoggerTest, SinksGetTheBareMessageAndItsSeverityAfterTheWriter) {
  std::vector<std::string> order;
  // substr(20) drops the "YYYY/MM/DD HH:MM:SS " prefix (19 characters and a space), so the
  // expectations do not depend on the clock.
  Logger log([&](std::string_view line) { order.push_back("line:" + std::string(line.substr(20))); });
  log.Print("before any sink");
  log.AddSink([&](Severity sev, std::string_view msg) {
    order.push_back((sev == Severity::Warning ? "warning:" : "info:") + std::string(msg));
  });
  log.Warn("heartbeat: transport: refused\n");
  log.Printf("policy v{} applied", 3);
  log.Warnf("events: {} oldest observations dropped", 5);
  std::vector<std::string> want = {
      "line:ostrel before any sink\n",
      "line:ostrel heartbeat: transport: refused\n",
      "warning:heartbeat: transport: refused",
      "line:ostrel policy v3 applied\n",
      "info:policy v3 applied",
      "line:ostrel events: 5 oldest observations dropped\n",
      "warning:events: 5 oldest observations dropped",
  };
  EXPECT_EQ(order, want);
}

}  // namespace
}  // namespace ostrel::base
