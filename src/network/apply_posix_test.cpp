/*
 * Checks behavior off Windows. NewApplier's Apply fails with a fixed message and reports no
 * tunnels. A winApplier with the real runner reports that its first block command could not start.
 * The DNS client and browser policies report that they are unsupported.
 */
#include <gtest/gtest.h>

#include "network/network_internal.h"
#include "network/redirect.h"

namespace ostrel::network {
namespace {

TEST(HostApplier, NotSupported) {
  auto a = NewApplier();
  policy::Network n;
  n.VPN.Mode = "block";
  auto r = a->Apply(base::Context::Background(), BuildPlan(n), true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "network: not supported on this platform");
  EXPECT_TRUE(a->DetectedTunnels().empty());
}

// The real runner really starts a program: here there is no PowerShell to start.
TEST(HostApplier, RealRunnerReportsAMissingPowerShell) {
  winApplier a(newProgramRunner(), "powershell.exe");
  Rule r;
  r.Action = ActionBlock;
  r.Port = 853;
  // The group removal fails first but is ignored, so the error comes from the one block rule,
  // named by its command's first two words.
  auto res = a.Apply(base::Context::Background(), Plan{{r}}, false);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().text().rfind("network(win): New-NetFirewallRule -DisplayName: start powershell.exe: ", 0), 0u)
      << res.error().text();
}

TEST(HostRedirect, AdaptersAndBrowserPoliciesNotSupported) {
  auto adapters = NewDNSClient(newProgramRunner())->Adapters(base::Context::Background());
  ASSERT_FALSE(adapters);
  EXPECT_EQ(adapters.error().text(), "network: not supported on this platform");
  auto reg = NewPolicyRegistry();
  EXPECT_EQ(SetBrowserPolicies(*reg).error().text(), "browser policies: network: not supported on this platform");
}

}  // namespace
}  // namespace ostrel::network
