#include "base/log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ostrel::base {
namespace {

TEST(LoggerTest, SinksGetTheBareMessageAfterTheWriter) {
  std::vector<std::string> order;
  Logger log([&](std::string_view line) { order.push_back("line:" + std::string(line.substr(20))); });
  log.Print("before any sink");
  log.AddSink([&](std::string_view msg) { order.push_back("sink:" + std::string(msg)); });
  log.Print("heartbeat: transport: refused\n");
  log.Printf("policy v{} applied", 3);
  std::vector<std::string> want = {
      "line:ostrel before any sink\n",
      "line:ostrel heartbeat: transport: refused\n",
      "sink:heartbeat: transport: refused",
      "line:ostrel policy v3 applied\n",
      "sink:policy v3 applied",
  };
  EXPECT_EQ(order, want);
}

}  // namespace
}  // namespace ostrel::base
