// The redirect of the computer's DNS, on recording fakes of the adapters, the registry and the
// state file, with both proxies on real loopback sockets.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/udp.hpp>

#include "enforce/enforcer_internal.h"
#include "enforce/enforcer_testing.h"
#include "network/redirect_testing.h"
#include "procwatch/procwatch_testing.h"
#include "testing/dns_upstream.h"

namespace ostrel::enforce {
namespace {

using namespace std::chrono_literals;
using namespace network::testing;
using ::testing::ElementsAre;
using V = std::vector<std::string>;

const base::Context bg = base::Context::Background();

template <class F>
bool eventually(F f, std::chrono::milliseconds max = 10s) {
  auto end = std::chrono::steady_clock::now() + max;
  while (!f()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

int countOf(const std::vector<Observation>& obs, const std::string& type) {
  int n = 0;
  for (const auto& o : obs) n += o.Type == type;
  return n;
}

class RedirectEnforcerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    upstream = ostrel::testing::DnsUpstream::Start().value();
    // Their servers become the proxies' upstreams: loopback addresses where nothing listens, so
    // that no test sends a packet off this machine.
    dns->SetAdapters({MakeAdapter(7, "{W}", "Wi-Fi", true, {"127.0.0.2"}),
                      MakeAdapter(9, "{E}", "Ethernet", false, {"127.0.0.3"})});
  }
  void TearDown() override {
    if (enf) {
      EXPECT_TRUE(enf->Close());
    }
  }

  void start(const std::string& redirectListen = "127.0.0.1:0", std::chrono::nanoseconds recheck = 0ns) {
    Pieces pc;
    pc.Platform = "test";
    pc.NotEnforced = {"web_filter.dns_redirect", "app_control.applocker"};
    pc.DNSListen = "127.0.0.1:0";
    pc.DNSUpstream = upstream->Addr() + extraUpstreams;
    pc.Lister = std::make_shared<procwatch::testing::FakeLister>();
    pc.Killer = std::make_shared<procwatch::testing::FakeKiller>();
    pc.Applier = applier;
    pc.Redirect = std::make_shared<network::Redirector>(dns, reg, saved);
    pc.RedirectListen = redirectListen;
    pc.AgentPath = "C:\\Program Files\\Ostrel\\ostrel.exe";
    pc.RecheckEvery = recheck;
    enf = std::make_shared<PlatformEnforcer>(std::move(pc), [this](base::Severity sev, const std::string& line) {
      std::lock_guard lk(mu);
      logged.push_back((sev == base::Severity::Warning ? "warning: " : "") + line);
    });
  }

  static policy::Policy blocking(std::string domain) {
    policy::Policy p;
    p.Version = 1;
    p.WebFilter.CustomRules.push_back({"domain", std::move(domain), "block", ""});
    return p;
  }

  std::size_t lastPlanSize() {
    auto plans = applier->Plans();
    return plans.empty() ? 0 : plans.back().Rules.size();
  }

  std::unique_ptr<ostrel::testing::DnsUpstream> upstream;
  std::string extraUpstreams;  // after the stand-in; set only where no query is asked
  std::shared_ptr<FakeDNS> dns = std::make_shared<FakeDNS>();
  std::shared_ptr<FakeRegistry> reg = std::make_shared<FakeRegistry>();
  std::shared_ptr<MemSaved> saved = std::make_shared<MemSaved>();
  std::shared_ptr<testing::RecordingApplier> applier = std::make_shared<testing::RecordingApplier>();
  std::shared_ptr<PlatformEnforcer> enf;
  std::mutex mu;
  std::vector<std::string> logged;
};

TEST_F(RedirectEnforcerTest, OnByDefaultTheSystemAsksTheSecondProxy) {
  start();
  auto first = enf->Apply(bg, blocking("blocked.test"));
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, V{"app_control.applocker"});
  EXPECT_THAT(dns->Take(), ElementsAre("set 7 {W} [127.0.0.1 ::1]"));
  EXPECT_EQ(reg->Take(), kBrowserSet);
  // The redirect's rules beside the policy's (none here): the agent's allow, DNS and DoT blocks,
  // DNS-over-HTTPS endpoints.
  EXPECT_EQ(lastPlanSize(), 1u + 4 + 40);
  EXPECT_EQ(applier->Plans().back().Rules[1].RemoteIP,
            "0.0.0.0-126.255.255.255,128.0.0.0-255.255.255.255,::2-ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff");
  EXPECT_EQ(applier->Plans().back().Rules[0].AppPath, "C:\\Program Files\\Ostrel\\ostrel.exe");

  // The same verdicts and observations as the first proxy; the adapter's own server is asked first
  // (nothing answers there) and the built-in one after it.
  auto addr = enf->redirectAddr();
  ASSERT_FALSE(addr.empty());
  EXPECT_NE(addr, enf->dnsAddr());
  auto blocked = ostrel::testing::DnsQuery(1, {"www", "blocked", "test"});
  auto r = ostrel::testing::DnsAsk(addr, blocked, 10s);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)[3] & 0x0F, 3);
  auto allowed = ostrel::testing::DnsQuery(2, {"fine", "test"});
  EXPECT_EQ(ostrel::testing::DnsAsk(addr, allowed, 10s), ostrel::testing::DnsUpstream::Answer(allowed));
  auto obs = enf->Events();
  EXPECT_EQ(countOf(obs, "adult_site_blocked"), 1);
  EXPECT_EQ(countOf(obs, "dns_redirect_error"), 0);

  // Applied again: the adapters are checked, nothing is set twice.
  ASSERT_TRUE(enf->Apply(bg, blocking("blocked.test")));
  EXPECT_TRUE(dns->Take().empty());
  reg->Take();

  // A clean stop puts it all back, and the firewall loses the redirect's rules.
  ASSERT_TRUE(enf->Close());
  EXPECT_THAT(dns->Take(), ElementsAre("set 7 {W} []"));
  EXPECT_EQ(reg->Take(), kBrowserRemove);
  EXPECT_EQ(lastPlanSize(), 0u);
  EXPECT_TRUE(saved->Load().empty());
}

// No query is asked here: nothing may go to the built-in address.
TEST_F(RedirectEnforcerTest, TheBuiltInLastResortStaysReachableForTheAgent) {
  extraUpstreams = ",192.0.2.53:53";
  start();
  ASSERT_TRUE(enf->Apply(bg, blocking("x.test")));
  EXPECT_EQ(applier->Plans().back().Rules[1].RemoteIP,
            "0.0.0.0-126.255.255.255,128.0.0.0-192.0.2.52,192.0.2.54-255.255.255.255,"
            "::2-ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff");
}

TEST_F(RedirectEnforcerTest, ThePolicyTurnsItOff) {
  start();
  ASSERT_TRUE(enf->Apply(bg, blocking("x.test")));
  dns->Take();
  reg->Take();
  auto p = blocking("x.test");
  p.Version = 2;
  p.WebFilter.DNSRedirect = false;
  auto r = enf->Apply(bg, p);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (V{"web_filter.dns_redirect", "app_control.applocker"}));
  EXPECT_THAT(dns->Take(), ElementsAre("set 7 {W} []"));
  EXPECT_EQ(reg->Take(), kBrowserRemove);
  EXPECT_EQ(lastPlanSize(), 0u);
  // Stopping now has nothing to put back.
  ASSERT_TRUE(enf->Close());
  EXPECT_TRUE(dns->Take().empty());
}

TEST_F(RedirectEnforcerTest, APortTakenLeavesTheComputerAloneAndSaysSoOnce) {
  asio::io_context io;
  asio::ip::udp::socket taken(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::string addr = "127.0.0.1:" + std::to_string(taken.local_endpoint().port());
  start(addr);
  for (int i = 1; i <= 2; ++i) {
    auto p = blocking("x.test");
    p.Version = i;
    auto r = enf->Apply(bg, p);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (V{"web_filter.dns_redirect", "app_control.applocker"}));
  }
  EXPECT_TRUE(dns->Take().empty());
  EXPECT_TRUE(reg->Take().empty());
  EXPECT_EQ(lastPlanSize(), 0u);
  auto obs = enf->Events();
  ASSERT_EQ(countOf(obs, "dns_redirect_error"), 1);
  for (const auto& o : obs) {
    if (o.Type != "dns_redirect_error") continue;
    EXPECT_EQ(o.Severity, "warning");
    EXPECT_THAT(o.Meta.at("err"), ::testing::StartsWith("dnsproxy: listen: listen udp " + addr + ": "));
  }
  // The first proxy serves all the same (its address is known once it has bound).
  EXPECT_TRUE(eventually([&] { return !enf->dnsAddr().empty(); }));
  std::lock_guard lk(mu);
  EXPECT_THAT(logged, ::testing::Contains(::testing::StartsWith("warning: dns redirect: dnsproxy: listen: ")));
}

TEST_F(RedirectEnforcerTest, AdaptersThatComeLaterAreRedirectedToo) {
  start("127.0.0.1:0", 20ms);
  ASSERT_TRUE(enf->Apply(bg, blocking("x.test")));
  EXPECT_THAT(dns->Take(), ElementsAre("set 7 {W} [127.0.0.1 ::1]"));
  auto before = applier->Plans().size();
  auto a = dns->Listed();
  a.push_back(MakeAdapter(21, "{U}", "USB tethering", true, {"127.0.0.4"}));
  dns->SetAdapters(a);
  ASSERT_TRUE(eventually([&] { return saved->Load().size() == 2; }));
  EXPECT_THAT(dns->Take(), ElementsAre("set 21 {U} [127.0.0.1 ::1]"));
  // Its server is an upstream now: the firewall is made again to let the agent reach it.
  ASSERT_TRUE(eventually([&] { return applier->Plans().size() > before; }));
  EXPECT_EQ(applier->Plans().back().Rules.size(), 1u + 4 + 40);
}

TEST_F(RedirectEnforcerTest, AnAdapterThatCannotBeSetIsReportedOnce) {
  dns->FailFor("{W}", base::Error("SetInterfaceDnsSettings: Access is denied."));
  start();
  for (int i = 1; i <= 2; ++i) {
    auto p = blocking("x.test");
    p.Version = i;
    auto r = enf->Apply(bg, p);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (V{"web_filter.dns_redirect", "app_control.applocker"}));
  }
  auto obs = enf->Events();
  ASSERT_EQ(countOf(obs, "dns_redirect_error"), 1);
  for (const auto& o : obs) {
    if (o.Type == "dns_redirect_error") {
      EXPECT_EQ(o.Meta.at("err"), "dns redirect: Wi-Fi: SetInterfaceDnsSettings: Access is denied.");
    }
  }
}

}  // namespace
}  // namespace ostrel::enforce
