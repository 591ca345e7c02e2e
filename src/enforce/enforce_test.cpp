#include "enforce/enforce.h"
#include "enforce/interim.h"

#include <gtest/gtest.h>

#include "agent/abilities.h"
#include "base/version.h"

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

TEST(InterimEnforcer, EnforcesNothingAndSaysSo) {
  auto e = NewEnforcer().value();
  EXPECT_EQ(e->Capabilities().Map(), Capabilities{}.Map());
  // The operating system's word of this build ("windows/amd64" gives "windows").
  EXPECT_TRUE(e->Platform() == "windows" || e->Platform() == "linux") << e->Platform();
  EXPECT_TRUE(base::BuildPlatform().starts_with(e->Platform() + "/")) << base::BuildPlatform();
  auto ctx = base::Context::Background();
  auto notEnforced = e->Apply(ctx, policy::Policy{});
  ASSERT_TRUE(notEnforced);
  EXPECT_EQ(*notEnforced, (std::vector<std::string>{"app_control", "network", "screen_time.lock", "web_filter"}));
  EXPECT_TRUE(e->Lock(ctx, "remote command"));
  EXPECT_TRUE(e->Unlock(ctx));
  EXPECT_TRUE(e->Events().empty());
  EXPECT_EQ(e->EvaluateApp("game.exe", "", "", ""), Decision::Allow);
  EXPECT_EQ(e->EvaluateURL("example.com", ""), Decision::Allow);
  EXPECT_TRUE(e->Close());

  auto* n = dynamic_cast<agent::Notifier*>(e.get());
  ASSERT_NE(n, nullptr);
  auto shown = n->Notify(ctx, "Screen time", "Time is almost up: 2 min left", true);
  ASSERT_FALSE(shown);
  EXPECT_EQ(shown.error().text(), "enforce: no tray to show \"Screen time: Time is almost up: 2 min left\" (warning)");
}

}  // namespace
}  // namespace ostrel::enforce
