#include "enforce/enforce.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/udp.hpp>

#include "enforce/abilities.h"
#include "enforce/enforcer.h"
#include "enforce/enforcer_internal.h"
#include "enforce/enforcer_testing.h"
#include "network/network_internal.h"
#include "procwatch/procwatch_testing.h"
#include "testing/dns_upstream.h"

namespace ostrel::enforce {
namespace {

using namespace std::chrono_literals;
using asio::ip::udp;
using Bytes = std::vector<std::uint8_t>;
using procwatch::testing::FakeKiller;
using procwatch::testing::FakeLister;
using procwatch::testing::P;
using ::testing::ElementsAre;
using testing::RecordingApplier;
// Every Apply in these tests passes this one background context.
const base::Context bg = base::Context::Background();

// Each case is compared with a whole std::map, so a missing, extra or renamed key fails the test,
// as does a flag sent to the wrong key.
TEST(Capabilities, MapAlwaysHasTheSevenKeys) {
  using M = std::map<std::string, bool>;
  EXPECT_EQ(Capabilities{}.Map(), (M{{"app_control", false}, {"broker", false}, {"network", false}, {"screen_time", false},
                                     {"screenshots", false}, {"tamper", false}, {"web_filter", false}}));
  Capabilities c;
  // Setting only the first and last fields checks that each flag lands on its own key and not on a
  // neighbour's.
  c.WebFilter = c.Screenshots = true;
  EXPECT_EQ(c.Map(), (M{{"app_control", false}, {"broker", false}, {"network", false}, {"screen_time", false},
                        {"screenshots", true}, {"tamper", false}, {"web_filter", true}}));
}

// A query for the labels with id 0x1234.
Bytes query(std::initializer_list<std::string_view> labels) { return ostrel::testing::DnsQuery(0x1234, labels); }

// The response code is the low four bits of the fourth header byte, so a byte of 0x83 gives 3
// (NXDOMAIN). A reply shorter than four bytes gives -1, which no test expects, so a missing or cut
// reply fails rather than passing as 0.
int rcode(const Bytes& reply) { return reply.size() < 4 ? -1 : reply[3] & 0x0F; }

udp::endpoint endpointOf(const std::string& addr) {
  auto colon = addr.rfind(':');
  return {asio::ip::make_address(addr.substr(0, colon)), static_cast<unsigned short>(std::stoi(addr.substr(colon + 1)))};
}

// Lets the concurrency test pass a shorter wait. Callers read an empty optional as no reply,
// through ASSERT_TRUE or value_or.
std::optional<Bytes> ask(const std::string& server, const Bytes& q, std::chrono::milliseconds wait = 10s) {
  return ostrel::testing::DnsAsk(server, q, wait);
}

// f runs before each deadline check, so a condition that is already true costs no sleep, and f may
// store what it saw, such as an address. The result is false only once max has passed with f still
// false.
template <class F>
bool eventually(F f, std::chrono::milliseconds max = 10s) {
  auto end = std::chrono::steady_clock::now() + max;
  while (!f()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A version-1 policy with one domain block rule per domain and one name block rule per program;
// every other field keeps Policy's defaults.
policy::Policy blocking(std::vector<std::string> domains, std::vector<std::string> programs = {}) {
  policy::Policy p;
  p.Version = 1;
  for (auto& d : domains) p.WebFilter.CustomRules.push_back({"domain", d, "block", ""});
  for (auto& n : programs) p.AppControl.Rules.push_back({"name", n, "block"});
  return p;
}

// Keeps only the types, so that tests can compare the order without Meta.
std::vector<std::string> typesOf(const std::vector<Observation>& obs) {
  std::vector<std::string> out;
  for (auto& o : obs) out.push_back(o.Type);
  return out;
}

// An enforcer on fakes for the process list, the killer and the firewall, with its DNS proxy on a
// free loopback port in front of the upstream stand-in, scanning every 20 ms.
class EnforcerTest : public ::testing::Test {
 protected:
  // The upstream starts first because its address goes into Pieces. lister, killer and applier
  // come from member initialisers before SetUp runs, so the enforcer and the test share the same
  // fakes.
  void SetUp() override {
    upstream = ostrel::testing::DnsUpstream::Start().value();
    Pieces pc;
    pc.Platform = "test";
    pc.Caps.WebFilter = true;
    // These two gaps are fixed here, which is why every Apply in the tests expects exactly them
    // back.
    pc.NotEnforced = {"web_filter.dns_redirect", "app_control.applocker"};
    // Port 0 lets the system pick a free port; dnsAddr then reports the address actually bound.
    pc.DNSListen = "127.0.0.1:0";
    pc.DNSUpstream = upstream->Addr();
    pc.Lister = lister;
    pc.Killer = killer;
    pc.Applier = applier;
    pc.ScanEvery = 20ms;
    // The log sink appends under mu, so lines written from the enforcer's threads do not race with
    // a test reading them.
    enf = std::make_shared<PlatformEnforcer>(std::move(pc), [this](base::Severity, const std::string& line) {
      std::lock_guard lk(mu);
      logged.push_back(line);
    });
  }
  // Close has to succeed even after a test has already closed the enforcer, as
  // CloseFreesThePortAndStopsEverything does twice.
  void TearDown() override { EXPECT_TRUE(enf->Close()); }

  // Applies p and waits until the proxy serves; its address.
  std::string applyAndServe(const policy::Policy& p) {
    auto r = enf->Apply(bg, p);
    EXPECT_TRUE(r);
    std::string addr;
    // The proxy comes up in the background after Apply returns, so dnsAddr is polled for up to ten
    // seconds; on timeout the failed expectation is recorded and an empty address is returned.
    EXPECT_TRUE(eventually([&] { return !(addr = enf->dnsAddr()).empty(); }));
    return addr;
  }

  std::unique_ptr<ostrel::testing::DnsUpstream> upstream;
  std::shared_ptr<FakeLister> lister = std::make_shared<FakeLister>();
  std::shared_ptr<FakeKiller> killer = std::make_shared<FakeKiller>();
  std::shared_ptr<RecordingApplier> applier = std::make_shared<RecordingApplier>();
  std::shared_ptr<PlatformEnforcer> enf;
  std::mutex mu;
  std::vector<std::string> logged;
};

TEST_F(EnforcerTest, ApplyReportsTheFixedGapsAndStartsTheProxyOnce) {
  auto p = blocking({"blocked.test"});
  // Turning DetectTunnels on and then off shows that the applier gets the new setting on each
  // Apply.
  p.Network.DetectTunnels = true;
  auto first = enf->Apply(bg, p);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (std::vector<std::string>{"web_filter.dns_redirect", "app_control.applocker"}));
  std::string addr;
  ASSERT_TRUE(eventually([&] { return !(addr = enf->dnsAddr()).empty(); }));

  p.Network.DetectTunnels = false;
  auto second = enf->Apply(bg, p);
  ASSERT_TRUE(second);
  // The NotEnforced list comes back unchanged on each Apply.
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(enf->dnsAddr(), addr) << "a second apply must not start a second proxy";
  // Each Apply makes one applier call; blocking sets no network rules, hence 0 rules.
  EXPECT_EQ(applier->Calls(), (std::vector<std::string>{"apply 0 rules, tunnels on", "apply 0 rules, tunnels off"}));
  // The fake applier reports no tunnels here, so nothing is observed.
  EXPECT_TRUE(enf->Events().empty());
}

TEST_F(EnforcerTest, SafeSearchFollowsThePolicy) {
  auto p = blocking({"bing.com"});
  p.WebFilter.SafeSearch = true;
  auto addr = applyAndServe(p);
  auto google = query({"www", "google", "com"});
  auto r = ask(addr, google);
  ASSERT_TRUE(r);
  // Bytes 6 and 7 of the header hold the answer count: two answers here.
  EXPECT_EQ(((*r)[6] << 8 | (*r)[7]), 2) << "the alias and the endpoint's address";
  EXPECT_EQ(upstream->LastQuery(), ostrel::testing::DnsQuery(0x1234, {"forcesafesearch", "google", "com"}));
  // A blocked engine stays refused.
  auto bing = query({"www", "bing", "com"});
  // value_or(Bytes{}) turns a missing reply into an empty one, whose rcode of -1 fails the check.
  EXPECT_EQ(rcode(ask(addr, bing).value_or(Bytes{})), 3);

  p.WebFilter.SafeSearch = false;
  p.Version = 2;
  ASSERT_TRUE(enf->Apply(bg, p));
  // With SafeSearch off under a new version, the query goes upstream unchanged and the upstream's
  // own answer comes back.
  EXPECT_EQ(ask(addr, google), ostrel::testing::DnsUpstream::Answer(google));
}

TEST(UpstreamList, LockedResolverFirstThenSavedThenBuiltIn) {
  using V = std::vector<std::string>;
  // With nothing locked or saved, only the built-in upstream is left.
  EXPECT_EQ(upstreamList("", {}, "1.1.1.1:53"), V{"1.1.1.1:53"});
  // The locked resolver leads and its duplicate among the saved ones is dropped. Bare addresses
  // get port 53, and an IPv6 address is bracketed first.
  EXPECT_EQ(upstreamList("9.9.9.9", {"192.168.1.1", "fe80::1", "9.9.9.9"}, "1.1.1.1:53"),
            (V{"9.9.9.9:53", "192.168.1.1:53", "[fe80::1]:53", "1.1.1.1:53"}));
  // The built-in string is split at commas, spaces are trimmed, and the empty trailing item is
  // dropped.
  EXPECT_EQ(upstreamList("2606:4700::1111", {}, "127.0.0.1:5353, 127.0.0.1:5354,"),
            (V{"[2606:4700::1111]:53", "127.0.0.1:5353", "127.0.0.1:5354"}));
}

TEST_F(EnforcerTest, TheNetworkPlanReachesTheApplierSorted) {
  policy::Policy p;
  p.Network.VPN = {"block", {"10.8.0.1"}};
  p.Network.DNS.Resolver = "9.9.9.9";
  p.Network.DNS.Lock = true;
  ASSERT_TRUE(enf->Apply(bg, p));
  // Three allows first (resolver, the exception), then the forces, then the seven port blocks.
  auto plans = applier->Plans();
  // One Apply gives one plan.
  ASSERT_EQ(plans.size(), 1u);
  std::vector<network::Action> actions;
  for (auto& r : plans[0].Rules) actions.push_back(r.Action);
  using namespace network;
  // Only the actions are compared, in plan order; addresses and ports are not.
  EXPECT_EQ(actions, (std::vector<Action>{ActionAllow, ActionAllow, ActionForce, ActionForce, ActionBlock, ActionBlock,
                                          ActionBlock, ActionBlock, ActionBlock, ActionBlock, ActionBlock}));
}

TEST_F(EnforcerTest, AFailedNetworkApplyIsReportedAndTheRestStays) {
  // The test checks that this exact text reaches the observation's Meta.
  applier->Fail = base::Error("network(win): New-NetFirewallRule -DisplayName: exit status 1: denied");
  auto r = enf->Apply(bg, blocking({"blocked.test"}));
  ASSERT_TRUE(r) << "an apply always succeeds";
  // When the network apply fails, "network" leads the list, ahead of the fixed gaps, and Apply
  // still succeeds.
  EXPECT_EQ(*r, (std::vector<std::string>{"network", "web_filter.dns_redirect", "app_control.applocker"}));
  auto obs = enf->Events();
  ASSERT_EQ(obs.size(), 1u);
  EXPECT_EQ(obs[0].Type, "network_apply_error");
  EXPECT_EQ(obs[0].Severity, "warning");
  EXPECT_EQ(obs[0].Meta, (std::map<std::string, std::string>{
                             {"err", "network(win): New-NetFirewallRule -DisplayName: exit status 1: denied"}}));
  // The web filter took effect even though the network part failed.
  EXPECT_EQ(enf->EvaluateURL("blocked.test", "http://blocked.test"), Decision::Block);
}

TEST_F(EnforcerTest, TunnelsAreReportedOnEveryApplyFromTheLastScan) {
  // The fake reports the same two adapters on every apply. Each apply records its own
  // vpn_detected, with the names joined by ", ".
  applier->Tunnels = {"A", "B"};
  ASSERT_TRUE(enf->Apply(bg, policy::Policy{}));
  ASSERT_TRUE(enf->Apply(bg, policy::Policy{}));
  auto obs = enf->Events();
  ASSERT_EQ(obs.size(), 2u);
  for (auto& o : obs) {
    EXPECT_EQ(o.Type, "vpn_detected");
    EXPECT_EQ(o.Severity, "warning");
    EXPECT_EQ(o.Meta, (std::map<std::string, std::string>{{"adapters", "A, B"}}));
  }
}

TEST_F(EnforcerTest, TheProxyRefusesBlockedNamesAndRelaysTheRest) {
  auto addr = applyAndServe(blocking({"blocked.test"}));

  // The second spelling checks that matching ignores case and also covers subdomains.
  for (auto labels : {std::vector<std::string_view>{"blocked", "test"}, {"WWW", "Blocked", "TEST"}}) {
    // query takes an initializer_list, so the two-label and three-label cases are written out
    // separately.
    Bytes q = labels.size() == 2 ? query({labels[0], labels[1]}) : query({labels[0], labels[1], labels[2]});
    auto reply = ask(addr, q);
    ASSERT_TRUE(reply);
    EXPECT_EQ(rcode(*reply), 3) << "NXDOMAIN";
    // The refusal is the size of the query, so no answer records are added.
    EXPECT_EQ(reply->size(), q.size());
    // The first byte of id 0x1234 is kept in the reply.
    EXPECT_EQ((*reply)[0], 0x12);
  }
  auto obs = enf->Events();
  ASSERT_EQ(obs.size(), 2u);
  EXPECT_EQ(obs[0].Type, "adult_site_blocked");
  EXPECT_EQ(obs[0].Severity, "info");
  EXPECT_EQ(obs[0].Meta, (std::map<std::string, std::string>{{"domain", "blocked.test"}, {"host", "blocked.test"}}));
  EXPECT_EQ(obs[1].Meta, (std::map<std::string, std::string>{{"domain", "www.blocked.test"}, {"host", "www.blocked.test"}}));

  // A name that only ends like a blocked one goes to the upstream, and its answer comes back as is.
  auto q = query({"notblocked", "test"});
  auto reply = ask(addr, q);
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, ostrel::testing::DnsUpstream::Answer(q));
  EXPECT_EQ(upstream->LastQuery(), q);
  // A relayed name records no observation.
  EXPECT_TRUE(enf->Events().empty());

  // The collector keeps web activity apart from Events: the allowed name shows up here as well,
  // and URL and Category stay empty for names seen only through DNS.
  auto [web, apps] = enf->ActivityCollector()->Drain();
  std::vector<std::string> seen;
  for (auto& w : web) seen.push_back(w.Domain + " " + w.Action + " [" + w.URL + w.Category + "]");
  EXPECT_EQ(seen, (std::vector<std::string>{"blocked.test block []", "www.blocked.test block []",
                                            "notblocked.test allow []"}));
}

TEST_F(EnforcerTest, ANewPolicyTakesEffectAtOnceForTheRunningProxy) {
  auto addr = applyAndServe(blocking({"first.test"}));
  ASSERT_EQ(rcode(ask(addr, query({"first", "test"})).value()), 3);
  // The running proxy switches rules without restarting: first.test now resolves with rcode 0 and
  // second.test is refused, at the same address.
  ASSERT_TRUE(enf->Apply(bg, blocking({"second.test"})));
  EXPECT_EQ(enf->dnsAddr(), addr);
  EXPECT_EQ(rcode(ask(addr, query({"first", "test"})).value()), 0);
  EXPECT_EQ(rcode(ask(addr, query({"second", "test"})).value()), 3);
}

TEST_F(EnforcerTest, TheWatcherKillsBlockedProgramsAndRunningOnesOnANewPolicy) {
  lister->Set(std::vector<procwatch::Proc>{P(100, "game.exe"), P(101, "notes.exe"), P(102, "chat.exe")});
  // The rule Game.exe kills the process game.exe, so name matching ignores case; notes.exe and
  // chat.exe are left running.
  ASSERT_TRUE(enf->Apply(bg, blocking({}, {"Game.exe"})));
  ASSERT_TRUE(eventually([&] { return killer->Calls().size() == 1; }));
  EXPECT_THAT(killer->Calls(), ElementsAre("kill 100"));

  // chat.exe runs already when the parent blocks it: the next scan catches it all the same.
  ASSERT_TRUE(enf->Apply(bg, blocking({}, {"chat.exe"})));
  // The killer's calls accumulate, so the second kill appears as the second entry.
  ASSERT_TRUE(eventually([&] { return killer->Calls().size() == 2; }));
  EXPECT_THAT(killer->Calls(), ElementsAre("kill 100", "kill 102"));

  auto obs = enf->Events();
  ASSERT_EQ(obs.size(), 2u);
  EXPECT_EQ(obs[0].Type, "app_blocked");
  EXPECT_EQ(obs[0].Severity, "warning");
  // Meta carries the running process's name, not the rule's spelling.
  EXPECT_EQ(obs[0].Meta, (std::map<std::string, std::string>{{"action", "killed"}, {"matched", "name"}, {"name", "game.exe"}}));
  EXPECT_EQ(obs[1].Meta, (std::map<std::string, std::string>{{"action", "killed"}, {"matched", "name"}, {"name", "chat.exe"}}));
}

TEST_F(EnforcerTest, ObservationsComeOutInOrderOnce) {
  enf->record("a", "info", {});
  enf->record("b", "warning", {{"k", "v"}});
  auto obs = enf->Events();
  EXPECT_EQ(typesOf(obs), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(obs[0].Meta.empty());
  // Events drains what it returns, so a second call finds nothing.
  EXPECT_TRUE(enf->Events().empty());
}

TEST_F(EnforcerTest, ObservationsAreCappedOldestFirstAndTheDropsCounted) {
  // The ability is found by cross-casting from Enforcer, the way the agent tests for abilities at
  // the moment of use.
  auto* drops = dynamic_cast<enforce::DropReporter*>(static_cast<Enforcer*>(enf.get()));
  ASSERT_NE(drops, nullptr);
  // Five records over the cap: the five oldest, t0 to t4, are pushed out, and each is counted once
  // under its own type.
  for (std::size_t i = 0; i < kMaxObservations + 5; ++i) enf->record("t" + std::to_string(i), "info", {});
  auto obs = enf->Events();
  ASSERT_EQ(obs.size(), kMaxObservations);
  EXPECT_EQ(obs.front().Type, "t5");
  EXPECT_EQ(obs.back().Type, "t" + std::to_string(kMaxObservations + 4));
  EXPECT_EQ(drops->DroppedEvents(),
            (std::map<std::string, std::uint64_t>{{"t0", 1}, {"t1", 1}, {"t2", 1}, {"t3", 1}, {"t4", 1}}));
  EXPECT_TRUE(drops->DroppedEvents().empty()) << "counted since the last question";

  // Draining makes room again: nothing more is dropped below the cap.
  for (std::size_t i = 0; i < kMaxObservations; ++i) enf->record("u", "info", {});
  EXPECT_TRUE(drops->DroppedEvents().empty());
  EXPECT_EQ(enf->Events().size(), kMaxObservations);
}

// A flood of one kind pushes out only its own kind: the program killed between refused names is
// still there, and the drops are counted for the flooding type.
TEST_F(EnforcerTest, AFloodEvictsItsOwnTypeFirst) {
  auto* drops = dynamic_cast<DropReporter*>(static_cast<Enforcer*>(enf.get()));
  ASSERT_NE(drops, nullptr);
  auto refused = [&](int n) {
    for (int i = 0; i < n; ++i) enf->record("adult_site_blocked", "info", {{"host", "x.test"}, {"domain", "x.test"}});
  };
  // 5000 refused, one program kill, then 20000 refused make 25001 records.
  refused(5000);
  enf->record("app_blocked", "warning", {{"name", "game.exe"}, {"action", "killed"}});
  refused(20000);
  auto obs = enf->Events();
  ASSERT_EQ(obs.size(), kMaxObservations);
  EXPECT_EQ(std::count_if(obs.begin(), obs.end(), [](const Observation& o) { return o.Type == "app_blocked"; }), 1);
  // Every refused name recorded before the kill was evicted, so the kill is now the oldest entry
  // left.
  EXPECT_EQ(obs.front().Type, "app_blocked") << "the oldest left, in the order recorded";
  // Keeping kMaxObservations of 25001 records drops 15001, all of them refused names, which makes
  // these counts fit a cap of 10000.
  EXPECT_EQ(drops->DroppedEvents(), (std::map<std::string, std::uint64_t>{{"adult_site_blocked", 15001}}));

  // A program killed after a flood that filled the buffer takes the place of a refused name.
  refused(20000);
  // 20000 refused names plus one kill make 20001 records against the cap: 10001 refused names are
  // dropped, and the late kill takes a refused name's place rather than being dropped.
  enf->record("app_blocked", "warning", {{"name", "game.exe"}, {"action", "killed"}});
  obs = enf->Events();
  ASSERT_EQ(obs.size(), kMaxObservations);
  EXPECT_EQ(obs.back().Type, "app_blocked");
  EXPECT_EQ(drops->DroppedEvents(), (std::map<std::string, std::uint64_t>{{"adult_site_blocked", 10001}}));
}

TEST_F(EnforcerTest, CloseFreesThePortAndStopsEverything) {
  auto addr = applyAndServe(blocking({"blocked.test"}));
  // Binding the same address right after Close shows that the proxy's socket has been released.
  ASSERT_TRUE(enf->Close());
  EXPECT_TRUE(enf->dnsAddr().empty());
  asio::io_context io;
  udp::socket again(io);
  again.open(udp::v4());
  std::error_code ec;
  again.bind(endpointOf(addr), ec);
  EXPECT_FALSE(ec) << ec.message();
  again.close();

  // Nothing starts again, and nothing is killed any more.
  lister->Set(std::vector<procwatch::Proc>{P(100, "game.exe")});
  ASSERT_TRUE(enf->Apply(bg, blocking({}, {"game.exe"})));
  // The fixed 100 ms wait spans five 20 ms scans, in which a watcher still running would have
  // killed pid 100.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(killer->Calls().empty());
  EXPECT_TRUE(enf->dnsAddr().empty());
  // A second Close still reports success.
  EXPECT_TRUE(enf->Close());
}

TEST_F(EnforcerTest, AProxyThatCannotListenIsLoggedAndTheRestGoesOn) {
  Pieces pc;
  pc.Platform = "test";
  // An address that cannot be parsed makes the proxy fail when it starts.
  pc.DNSListen = "not an address";
  pc.DNSUpstream = upstream->Addr();
  pc.Lister = lister;
  pc.Killer = killer;
  pc.Applier = applier;
  pc.ScanEvery = 20ms;
  std::vector<std::string> lines;
  std::mutex linesMu;
  auto e = std::make_shared<PlatformEnforcer>(std::move(pc), [&](base::Severity, const std::string& l) {
    std::lock_guard lk(linesMu);
    lines.push_back(l);
  });
  lister->Set(std::vector<procwatch::Proc>{P(100, "game.exe")});
  ASSERT_TRUE(e->Apply(bg, blocking({}, {"game.exe"})));
  // The watcher still kills, so a proxy that fails to start leaves app control running.
  ASSERT_TRUE(eventually([&] { return killer->Calls().size() == 1; }));
  ASSERT_TRUE(e->Close());
  std::lock_guard lk(linesMu);
  // Exactly one line is logged, with the prefixes nested from the enforcer down to the resolve
  // step.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("dns proxy: dnsproxy: resolve listen: ")) << lines[0];
  EXPECT_EQ(typesOf(e->Events()), std::vector<std::string>{"app_blocked"}) << "nothing recorded for the proxy";
}

// Verdicts from many threads while policies are swapped underneath them: every verdict is one of
// the two policies', never a torn or freed rule set (run under ThreadSanitizer too).
TEST_F(EnforcerTest, VerdictsDuringApplySeeOneWholeRuleSet) {
  auto a = blocking({"a.test"}, {"a.exe"});
  auto b = blocking({"b.test"}, {"b.exe"});
  // b gets 200 extra keyword rules, so each swap replaces rule sets of very different sizes.
  for (int i = 0; i < 200; ++i) b.WebFilter.CustomRules.push_back({"keyword", "kw" + std::to_string(i), "block", ""});
  auto addr = applyAndServe(a);
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::atomic<long> verdicts{0};
  std::vector<std::jthread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      // The first two verdicts are ignored, since either answer is correct in the middle of a
      // swap. c.test and c.exe are blocked by neither policy, so any Block counts as bad.
      while (!stop.load()) {
        (void)enf->EvaluateURL("www.a.test", "http://www.a.test");
        (void)enf->EvaluateApp("b.exe", "b.exe", "", "");
        // Blocked by neither policy.
        if (enf->EvaluateURL("c.test", "http://c.test") == Decision::Block) ++bad;
        if (enf->EvaluateApp("c.exe", "c.exe", "", "") == Decision::Block) ++bad;
        verdicts += 4;
      }
    });
  }
  // A fifth reader keeps the proxy busy during the swaps; its 2 s wait bounds how long a lost
  // reply holds the thread after stop.
  readers.emplace_back([&] {
    while (!stop.load()) (void)ask(addr, query({"a", "test"}), 2s);
  });
  // Each apply waits for verdicts asked since the one before, so that readers overlap every swap
  // even on a machine too busy to schedule them on their own.
  auto overlapped = [&](long since) {
    auto until = std::chrono::steady_clock::now() + 10s;
    while (verdicts.load() <= since && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  };
  for (int i = 0; i < 100; ++i) {
    long since = verdicts.load();
    // Odd i applies b, and i ends at 99, so b is the last policy applied.
    EXPECT_TRUE(enf->Apply(bg, i % 2 ? b : a));  // b last
    overlapped(since);
  }
  stop = true;
  // Clearing the vector joins the jthreads, so the counts read below are final.
  readers.clear();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(verdicts.load(), 0);
  // Once the swaps end, only b's rules apply.
  EXPECT_EQ(enf->EvaluateURL("a.test", "http://a.test"), Decision::Allow);
  EXPECT_EQ(enf->EvaluateURL("b.test", "http://b.test"), Decision::Block);
  EXPECT_EQ(enf->EvaluateApp("b.exe", "b.exe", "", ""), Decision::Block);
}

// What Windows is asked on an apply: the Windows applier itself, with a runner that records each
// PowerShell command and answers the tunnel scan.
class RecordingRunner final : public network::Runner {
 public:
  // Each command has to be powershell.exe with three fixed switches and the script as the fourth
  // argument, and only the script is recorded. The adapter query answers two names padded with
  // spaces and CR LF and followed by a blank line; the expected "TAP-Windows Adapter V9, wg0"
  // shows that the applier trims the names and skips the blank lines.
  base::RunResult Run(const base::Context&, const std::string& program, const std::vector<std::string>& args) override {
    std::lock_guard lk(mu_);
    EXPECT_EQ(program, "powershell.exe");
    EXPECT_EQ(args.size(), 4u);
    if (args.size() == 4) {
      EXPECT_EQ(args[0] + " " + args[1] + " " + args[2], "-NoProfile -NonInteractive -Command");
      commands_.push_back(args[3]);
    }
    base::RunResult r;
    r.exitCode = 0;
    r.status = {};
    if (args.size() == 4 && args[3].starts_with("Get-NetAdapter | ")) r.output = "TAP-Windows Adapter V9\r\n  wg0 \r\n\r\n";
    // A script that names the block rule numbered failRule fails with exit status 1 and "Access is
    // denied."; an empty failRule fails nothing.
    if (args.size() == 4 && args[3].find("Ostrel-block-" + failRule) != std::string::npos && !failRule.empty()) {
      r.exitCode = 1;
      r.status = base::Fail("exit status 1");
      r.output = "Access is denied.\r\n";
    }
    return r;
  }
  // Returns a copy taken under the lock.
  std::vector<std::string> Commands() const {
    std::lock_guard lk(mu_);
    return commands_;
  }
  std::string failRule;  // a block rule's number whose creation fails

 private:
  mutable std::mutex mu_;
  std::vector<std::string> commands_;
};

TEST_F(EnforcerTest, TheWindowsApplierIsAskedForTheGroupTheRulesAndTheTunnels) {
  auto runner = std::make_shared<RecordingRunner>();
  Pieces pc;
  pc.Platform = "windows";
  pc.NotEnforced = {"web_filter.dns_redirect", "app_control.applocker"};
  pc.DNSListen = "127.0.0.1:0";
  pc.DNSUpstream = upstream->Addr();
  // The real Windows applier runs over the recording runner, so the exact PowerShell text is
  // checked.
  pc.Applier = std::make_shared<network::winApplier>(runner, "powershell.exe");
  auto e = std::make_shared<PlatformEnforcer>(std::move(pc), LogFunc{});

  policy::Policy p;
  // The apostrophe in the path checks quoting: inside PowerShell single quotes it is doubled, as
  // Kid''s.
  p.Network.VPN = {"block", {"10.8.0.1", "C:\\Program Files\\Kid's VPN\\vpn.exe"}};
  p.Network.DNS = {"9.9.9.9", "", true};
  p.Network.DetectTunnels = true;
  auto r = e->Apply(bg, p);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (std::vector<std::string>{"web_filter.dns_redirect", "app_control.applocker"}));
  const std::string rule = "New-NetFirewallRule -DisplayName 'Ostrel-block-";
  const std::string tail = "' -Group 'Ostrel' -Direction Outbound -Action Block ";
  // Expected order: clear the group, allow the program, seven port blocks numbered from 6, set the
  // resolver on physical adapters that are up, then scan for tunnels.
  EXPECT_THAT(runner->Commands(),
              ElementsAre("Remove-NetFirewallRule -Group 'Ostrel' -ErrorAction SilentlyContinue",
                          "New-NetFirewallRule -DisplayName 'Ostrel-allow-3' -Group 'Ostrel' -Direction Outbound "
                          "-Action Allow -Program 'C:\\Program Files\\Kid''s VPN\\vpn.exe'",
                          rule + "6" + tail + "-Protocol UDP -RemotePort 1194",
                          rule + "7" + tail + "-Protocol TCP -RemotePort 1194",
                          rule + "8" + tail + "-Protocol UDP -RemotePort 51820",
                          rule + "9" + tail + "-Protocol UDP -RemotePort 500",
                          rule + "10" + tail + "-Protocol UDP -RemotePort 4500",
                          rule + "11" + tail + "-Protocol TCP -RemotePort 1723",
                          rule + "12" + tail + "-Protocol UDP -RemotePort 1701",
                          "Get-NetAdapter -Physical | Where-Object {$_.Status -eq 'Up'} | "
                          "Set-DnsClientServerAddress -ServerAddresses '9.9.9.9'",
                          "Get-NetAdapter | Where-Object {$_.InterfaceDescription -match "
                          "'TAP|WireGuard|OpenVPN|WAN Miniport|Wintun'} | Select-Object -ExpandProperty Name"));
  auto obs = e->Events();
  ASSERT_EQ(obs.size(), 1u);
  EXPECT_EQ(obs[0].Type, "vpn_detected");
  EXPECT_EQ(obs[0].Meta, (std::map<std::string, std::string>{{"adapters", "TAP-Windows Adapter V9, wg0"}}));

  // A block rule that PowerShell refuses: the rest of the plan is not tried, the error is
  // recorded, "network" heads the list, and the last scan's tunnels are reported again.
  runner->failRule = "8";
  r = e->Apply(bg, p);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (std::vector<std::string>{"network", "web_filter.dns_redirect", "app_control.applocker"}));
  auto cmds = runner->Commands();
  // The failing command is the last one sent.
  EXPECT_TRUE(cmds.back().starts_with(rule + "8'")) << cmds.back();
  obs = e->Events();
  ASSERT_EQ(typesOf(obs), (std::vector<std::string>{"network_apply_error", "vpn_detected"}));
  EXPECT_EQ(obs[0].Meta.at("err"),
            "network(win): New-NetFirewallRule -DisplayName: exit status 1: Access is denied.");
  EXPECT_TRUE(e->Close());
}

TEST_F(EnforcerTest, OffersTheCollectorAndEveryAbility) {
  Enforcer* e = enf.get();
  auto* src = dynamic_cast<enforce::ActivitySource*>(e);
  ASSERT_NE(src, nullptr);
  EXPECT_NE(src->ActivityCollector(), nullptr);
  // Each call returns the same collector, so the agent and the enforcer feed one collector.
  EXPECT_EQ(src->ActivityCollector(), src->ActivityCollector());
  EXPECT_NE(dynamic_cast<enforce::Notifier*>(e), nullptr);
  EXPECT_NE(dynamic_cast<enforce::Messenger*>(e), nullptr);
  EXPECT_NE(dynamic_cast<enforce::StatusSink*>(e), nullptr);
  // Only the abilities the agent asks of this enforcer are checked here.
  EXPECT_NE(dynamic_cast<enforce::Uninstaller*>(e), nullptr);
}

}  // namespace
}  // namespace ostrel::enforce
