#include "enforce/enforce.h"

#include <gtest/gtest.h>

namespace ostrel::enforce {
namespace {

TEST(Capabilities, MapAlwaysHasTheSevenKeys) {
  using M = std::map<std::string, bool>;
  EXPECT_EQ(Capabilities{}.Map(), (M{{"app_control", false}, {"broker", false}, {"network", false}, {"screen_time", false},
                                     {"screenshots", false}, {"tamper", false}, {"web_filter", false}}));
  Capabilities c;
  c.WebFilter = c.Screenshots = true;
  EXPECT_EQ(c.Map(), (M{{"app_control", false}, {"broker", false}, {"network", false}, {"screen_time", false},
                        {"screenshots", true}, {"tamper", false}, {"web_filter", true}}));
}

}  // namespace
}  // namespace ostrel::enforce
