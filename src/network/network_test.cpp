/*
 * Tests the network section end to end: policy sections go through BuildPlan and
 * SortStableByAction, then winApplier turns the plan into PowerShell command texts. A FakeRunner
 * stands in for PowerShell, recording each command and answering by a script, so the tests can
 * check the exact texts, their order and numbering, and where a failure stops the apply. Plans are
 * compared as lines made by describe, so a change in rule order or fields shows up as a changed
 * string. Other tests pin the portable helpers: address checks, quoting, first-words extraction,
 * resolver lookup and the redirect rules.
 */
#include "network/network.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "base/text.h"
#include "network/network_internal.h"

namespace ostrel::network {
namespace {

using Strings = std::vector<std::string>;

// Any value outside the three known actions prints as "?", so a stray action stays visible in a
// description instead of failing.
const char* actionWord(Action a) {
  switch (a) {
    case ActionBlock:
      return "block";
    case ActionAllow:
      return "allow";
    case ActionForce:
      return "force";
  }
  return "?";
}
const char* protoWord(Proto p) { return p == ProtoTCP ? "tcp" : p == ProtoUDP ? "udp" : "any"; }

// One rule as "action proto remote port app | note".
std::string describe(const Rule& r) {
  // Empty remote and program print as "-". The port prints as a number, so 0 means any port.
  return fmt::format("{} {} {} {} {} | {}", actionWord(r.Action), protoWord(r.Proto), r.RemoteIP.empty() ? "-" : r.RemoteIP,
                     r.Port, r.AppPath.empty() ? "-" : r.AppPath, r.Note);
}
Strings describe(const Plan& p) {
  Strings out;
  for (const Rule& r : p.Rules) out.push_back(describe(r));
  return out;
}

// PowerShell as the Windows applier is given it: by its full path in the system folder.
constexpr const char* kPS = "C:\\Windows\\system32\\WindowsPowerShell\\v1.0\\powershell.exe";
// The path has spaces, so its command text shows that the whole path ends up inside one quoted
// literal.
constexpr const char* kVPNApp = "C:\\Program Files\\Corp VPN\\vpn.exe";

// The DNS lock, DNS-over-HTTPS/-TLS blocked, VPN blocked with one server and one program exception.
policy::Network fullSection() {
  // This section yields 24 rules: 3 for the DNS lock, 12 for DNS-over-HTTPS/-TLS, 2 exceptions and
  // 7 VPN ports. The fallback, ProxyLock and DetectTunnels add no rules of their own, as the
  // "everything off" case below also shows.
  policy::Network n;
  n.DNS.Resolver = "10.0.0.53";
  n.DNS.Lock = true;
  n.DNS.Fallback = "8.8.8.8";
  n.DoHDoT.Mode = "block";
  n.VPN.Mode = "block";
  n.VPN.Exceptions = {"10.8.0.1", kVPNApp};
  n.ProxyLock = true;
  n.DetectTunnels = true;
  return n;
}

// The addresses BuildPlan is expected to block on TCP 443, in this order, one rule each.
const Strings kDoH = {"1.1.1.1", "1.0.0.1", "8.8.8.8", "8.8.4.4", "9.9.9.9", "149.112.112.112", "94.140.14.14",
                      "94.140.15.15", "208.67.222.222", "208.67.220.220"};

// Seven port blocks with no remote address and no program, in the order BuildPlan emits them.
const Strings kVPNPorts = {"block udp - 1194 - | OpenVPN default", "block tcp - 1194 - | OpenVPN TCP",
                           "block udp - 51820 - | WireGuard default", "block udp - 500 - | IPsec IKE",
                           "block udp - 4500 - | IPsec NAT-T",      "block tcp - 1723 - | PPTP",
                           "block udp - 1701 - | L2TP"};

// Ten endpoint rules followed by two port-853 rules, 12 in all.
Strings dohRules() {
  Strings out;
  for (const auto& ip : kDoH) out.push_back("block tcp " + ip + " 443 - | DoH endpoint");
  out.push_back("block tcp - 853 - | DoT (DNS-over-TLS)");
  out.push_back("block udp - 853 - | DoT/QUIC");
  return out;
}

Strings concat(std::initializer_list<Strings> parts) {
  Strings out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Build order is resolver allow, the two force rules, DoH/DoT, exceptions, then VPN ports: 3 + 12
// + 2 + 7 = 24.
TEST(BuildPlan, FullSectionInBuildOrder) {
  Plan p = BuildPlan(fullSection());
  Strings want = concat({{"allow udp 10.0.0.53 53 - | agent resolver", "force udp - 53 - | force DNS to agent resolver",
                          "force tcp - 53 - | force DNS to agent resolver"},
                         dohRules(),
                         {"allow any 10.8.0.1 0 - | vpn exception (server)",
                          std::string("allow any - 0 ") + kVPNApp + " | vpn exception (app)"},
                         kVPNPorts});
  EXPECT_EQ(p.Rules.size(), 24u);
  EXPECT_EQ(describe(p), want);
}

// After sorting: 1-3 the allow rules, 4-5 the force rules, 6-15 DoH, 16-17 DoT, 18-24 VPN ports.
TEST(BuildPlan, FullSectionNumberedAfterSorting) {
  // Sorting moves the two exception allows ahead of the force rules. The applier numbers rules by
  // these positions, so this order fixes every display name that follows.
  Plan p = BuildPlan(fullSection());
  SortStableByAction(p);
  Strings want = concat({{"allow udp 10.0.0.53 53 - | agent resolver", "allow any 10.8.0.1 0 - | vpn exception (server)",
                          std::string("allow any - 0 ") + kVPNApp + " | vpn exception (app)",
                          "force udp - 53 - | force DNS to agent resolver",
                          "force tcp - 53 - | force DNS to agent resolver"},
                         dohRules(),
                         kVPNPorts});
  EXPECT_EQ(describe(p), want);
}

// what names the case in gtest output through PrintTo. set changes a default section, and rules
// lists the expected descriptions in build order.
struct SectionCase {
  const char* what;
  std::function<void(policy::Network&)> set;
  Strings rules;
  friend void PrintTo(const SectionCase& c, std::ostream* os) { *os << c.what; }
};

class BuildPlanCases : public ::testing::TestWithParam<SectionCase> {};

// Each case starts from a default section, so only the fields the case sets can add rules.
TEST_P(BuildPlanCases, Rules) {
  policy::Network n;
  GetParam().set(n);
  EXPECT_EQ(describe(BuildPlan(n)), GetParam().rules);
}

// Covered here: the lock needs a resolver and a resolver needs the lock, modes must read exactly
// "block", exceptions count only while VPN is blocked, and the dotted-quad shape alone decides
// server versus program.
INSTANTIATE_TEST_SUITE_P(
    Network, BuildPlanCases,
    ::testing::Values(
        SectionCase{"everything off", [](policy::Network& n) { n.ProxyLock = n.DetectTunnels = true; }, {}},
        SectionCase{"the lock without a resolver",
                    [](policy::Network& n) {
                      // The lock with only a fallback and no resolver builds nothing.
                      n.DNS.Lock = true;
                      n.DNS.Fallback = "1.1.1.1";
                    },
                    {}},
        SectionCase{"a resolver without the lock", [](policy::Network& n) { n.DNS.Resolver = "10.0.0.53"; }, {}},
        SectionCase{"modes in another case add nothing",
                    [](policy::Network& n) {
                      // The mode is compared case-sensitively, so "Block" and "BLOCK" block
                      // nothing, and the exception is dropped along with them.
                      n.DoHDoT.Mode = "Block";
                      n.VPN.Mode = "BLOCK";
                      n.VPN.Exceptions = {"10.8.0.1"};
                    },
                    {}},
        SectionCase{"other modes add nothing",
                    [](policy::Network& n) {
                      n.DoHDoT.Mode = "allow";
                      n.VPN.Mode = "monitor";
                    },
                    {}},
        SectionCase{"VPN blocked without exceptions", [](policy::Network& n) { n.VPN.Mode = "block"; }, kVPNPorts},
        SectionCase{"exceptions: dotted quads are servers, the rest programs",
                    [](policy::Network& n) {
                      // Only text of digits and exactly three dots counts as a server. So
                      // "999.1.2." is a server, while an IPv6 address, a prefix and a host name
                      // become program allows. Exceptions keep their listed order ahead of the
                      // port blocks.
                      n.VPN.Mode = "block";
                      n.VPN.Exceptions = {"10.8.0.1", "vpn.example.test", "fd00::1", "10.0.0.0/8", "999.1.2.",
                                          "C:\\VPN\\it's.exe"};
                    },
                    concat({{"allow any 10.8.0.1 0 - | vpn exception (server)",
                             "allow any - 0 vpn.example.test | vpn exception (app)",
                             "allow any - 0 fd00::1 | vpn exception (app)",
                             "allow any - 0 10.0.0.0/8 | vpn exception (app)",
                             "allow any 999.1.2. 0 - | vpn exception (server)",
                             "allow any - 0 C:\\VPN\\it's.exe | vpn exception (app)"},
                            kVPNPorts})},
        SectionCase{"DNS-over-HTTPS and -TLS only", [](policy::Network& n) { n.DoHDoT.Mode = "block"; }, dohRules()}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

// The unknown action 7 ranks with the blocks as "the rest" and keeps its place between b1 and b2.
// This shows the sort is stable and ranks only allow and force specially.
TEST(SortStableByAction, RanksAllowForceRestAndKeepsOrder) {
  Plan p;
  auto add = [&](Action a, const char* note) {
    Rule r;
    r.Action = a;
    r.Note = note;
    p.Rules.push_back(r);
  };
  add(ActionBlock, "b1");
  add(ActionForce, "f1");
  add(static_cast<Action>(7), "x1");
  add(ActionAllow, "a1");
  add(ActionBlock, "b2");
  add(ActionAllow, "a2");
  add(ActionForce, "f2");
  SortStableByAction(p);
  Strings notes;
  for (const Rule& r : p.Rules) notes.push_back(r.Note);
  EXPECT_EQ(notes, (Strings{"a1", "a2", "f1", "f2", "b1", "x1", "b2"}));
}

// The text is cut before its second space when the first two words are plain. A leading space or a
// double space is not a plain second word, so the whole text comes back, and so does a one-word or
// empty text.
TEST(FirstWords, Cases) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"New-NetFirewallRule -DisplayName 'Ostrel-block-6' -Group 'Ostrel'", "New-NetFirewallRule -DisplayName"},
      {"Remove-NetFirewallRule -Group 'Ostrel' -ErrorAction SilentlyContinue", "Remove-NetFirewallRule -Group"},
      {"Get-NetAdapter | Where-Object", "Get-NetAdapter |"},
      {"one two", "one two"},
      {"one", "one"},
      {"", ""},
      {" leading space here", " leading space here"},
      {"two  spaces here", "two  spaces here"},
      {"a b ", "a b"},
      {"a b c", "a b"},
  };
  for (const auto& c : cases) EXPECT_EQ(firstWords(c.in), c.want) << '"' << c.in << '"';
}

TEST(LooksLikeIP, Cases) {
  struct {
    const char* in;
    bool want;
  } cases[] = {
      {"10.8.0.1", true},       {"999.999.999.999", true}, {"...", true},   {"1..2.", true},
      {"1.2.3", false},         {"1.2.3.4.5", false},      {"", false},     {"fd00::1", false},
      {"10.0.0.0/8", false},    {"1.2.3.4-1.2.3.9", false}, {"vpn.example.test", false},
      {" 1.2.3.4", false},      {"1.2.3.4\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(looksLikeIP(c.in), c.want) << '"' << c.in << '"';
}

TEST(DnsResolver, FirstAgentResolverWithAnAddress) {
  Plan p;
  Rule a;
  a.Note = "agent resolver";
  p.Rules.push_back(a);  // no address: passed over
  a.RemoteIP = "10.0.0.53";
  p.Rules.push_back(a);
  a.RemoteIP = "10.0.0.54";
  p.Rules.push_back(a);
  EXPECT_EQ(dnsResolver(p), "10.0.0.53");
  EXPECT_EQ(dnsResolver(Plan{}), "");
  Rule other;
  // The note must match exactly, case included, so a capitalised note is not the resolver.
  other.Note = "Agent resolver";
  other.RemoteIP = "1.1.1.1";
  EXPECT_EQ(dnsResolver(Plan{{other}}), "");
}

// Inside a single-quoted literal PowerShell expands nothing, so $( ), ; and backticks stay text.
// Only ' and U+2018..U+201B need doubling. Double quotes, typographic or plain, pass unchanged,
// and so does a byte that is not valid UTF-8, while the quote after it is still doubled.
TEST(PsQuote, DoublesEveryQuoteCharacter) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"Ostrel", "'Ostrel'"},
      {"", "''"},
      {"C:\\it's\\a.exe", "'C:\\it''s\\a.exe'"},
      {"''", "''''''"},
      {"a\u2018b\u2019c\u201Ad\u201Be", "'a\u2018\u2018b\u2019\u2019c\u201A\u201Ad\u201B\u201Be'"},
      {"\u201Cdouble\u201D \"x\"", "'\u201Cdouble\u201D \"x\"'"},
      {"$(Remove-Item C:\\) ; `n", "'$(Remove-Item C:\\) ; `n'"},
      {"bad \xff utf-8 '", "'bad \xff utf-8 '''"},
  };
  for (const auto& c : cases) EXPECT_EQ(psQuote(c.in), c.want) << c.in;
}

// isAddress is strict: no leading zeros, parts up to 255, no surrounding text, port or zone. In
// IPv6 there is at most one "::", at most eight groups of up to four hex digits, and IPv4 only as
// the tail. isAddressOrRange adds a prefix of 0..32 or 0..128 without leading zeros, or one dash
// between two addresses of one family. Names and injected text fail both checks.
TEST(Addresses, Cases) {
  struct {
    const char* in;
    bool address;
    bool orRange;
  } cases[] = {
      {"1.1.1.1", true, true},
      {"0.0.0.0", true, true},
      {"255.255.255.255", true, true},
      {"256.1.1.1", false, false},
      {"01.1.1.1", false, false},
      {"1.1.1", false, false},
      {"1.1.1.1.", false, false},
      {".1.1.1", false, false},
      {"1.1.1.1 ", false, false},
      {"1.1.1.1:53", false, false},
      {"1.1.1.1\n", false, false},
      {"::", true, true},
      {"::1", true, true},
      {"fd00::1", true, true},
      {"2001:db8:0:0:0:0:0:1", true, true},
      {"2001:DB8::ABCD", true, true},
      {"::ffff:1.2.3.4", true, true},
      {"1:2:3:4:5:6:1.2.3.4", true, true},
      {"1:2:3:4:5:6:7::", true, true},
      {"1:2:3:4:5:6:7:8:9", false, false},
      {"1:2:3:4:5:6:7", false, false},
      {"1::2::3", false, false},
      {":::1", false, false},
      {"1:::2", false, false},
      {":1:2:3:4:5:6:7", false, false},
      {"12345::1", false, false},
      {"fe80::1%eth0", false, false},
      {"g::1", false, false},
      {"1.2.3.4::", false, false},
      {"::1.2.3", false, false},
      {"10.0.0.0/8", false, true},
      {"10.0.0.0/32", false, true},
      {"10.0.0.0/33", false, false},
      {"10.0.0.0/08", false, false},
      {"10.0.0.0/", false, false},
      {"fd00::/8", false, true},
      {"fd00::/128", false, true},
      {"fd00::/129", false, false},
      {"10.0.0.1-10.0.0.9", false, true},
      {"fd00::1-fd00::9", false, true},
      {"10.0.0.1-fd00::9", false, false},
      {"10.0.0.1-", false, false},
      {"10.0.0.1-10.0.0.9-10.0.0.10", false, false},
      {"LocalSubnet", false, false},
      {"", false, false},
      {"1.1.1.1'; Remove-Item C:\\ ; '", false, false},
      {"$(Get-Process)", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isAddress(c.in), c.address) << '"' << c.in << '"';
    EXPECT_EQ(isAddressOrRange(c.in), c.orRange) << '"' << c.in << '"';
  }
}

// Records what PowerShell would be asked; answers by a script over the command text.
class FakeRunner final : public Runner {
 public:
  // Set answer to script the results. It sees only the command text, not the program or its
  // options.
  std::function<base::RunResult(const std::string& command)> answer;
  Strings commands;
  std::vector<Strings> calls;  // the program and its arguments

  base::RunResult Run(const base::Context&, const std::string& program, const Strings& args) override {
    Strings call{program};
    call.insert(call.end(), args.begin(), args.end());
    calls.push_back(call);
    // The command text is the last argument, after -Command, as the full-plan test checks call by
    // call.
    commands.push_back(args.empty() ? "" : args.back());
    // Without a script every command succeeds with exit code 0 and no output.
    if (answer) return answer(commands.back());
    base::RunResult r;
    r.exitCode = 0;
    r.status = {};
    return r;
  }
};

// The status error carries only "exit status N", so the tests can tell the run error apart from
// the output the applier appends.
base::RunResult failed(std::string output, int code = 1) {
  base::RunResult r;
  r.output = std::move(output);
  r.exitCode = code;
  r.status = base::Fail(base::Errorf("exit status {}", code));
  return r;
}
base::RunResult succeeded(std::string output) {
  base::RunResult r;
  r.output = std::move(output);
  r.exitCode = 0;
  r.status = {};
  return r;
}

// Every apply issues this first, before any rule command; a failure of it is ignored by the
// applier.
const std::string kRemove = "Remove-NetFirewallRule -Group 'Ostrel' -ErrorAction SilentlyContinue";
// The scan lists adapter names one per line, for adapters whose description matches any of the
// pattern's alternatives.
const std::string kScan =
    "Get-NetAdapter | Where-Object {$_.InterfaceDescription -match 'TAP|WireGuard|OpenVPN|WAN Miniport|Wintun'} | "
    "Select-Object -ExpandProperty Name";
// Only physical adapters that are up get the resolver.
std::string lockText(const std::string& quoted) {
  return "Get-NetAdapter -Physical | Where-Object {$_.Status -eq 'Up'} | Set-DnsClientServerAddress -ServerAddresses " +
         quoted;
}
// n is the rule's 1-based position in the sorted plan, not a count of block commands, which is why
// the full plan's blocks start at 6.
std::string blockText(int n, const std::string& rest) {
  return "New-NetFirewallRule -DisplayName 'Ostrel-block-" + std::to_string(n) +
         "' -Group 'Ostrel' -Direction Outbound -Action Block" + rest;
}
std::string allowText(int n, const std::string& quotedProgram) {
  return "New-NetFirewallRule -DisplayName 'Ostrel-allow-" + std::to_string(n) +
         "' -Group 'Ostrel' -Direction Outbound -Action Allow -Program " + quotedProgram;
}

// The plan as the applier expects it: already sorted, so the numbers are positions.
Plan sortedFull() {
  Plan p = BuildPlan(fullSection());
  SortStableByAction(p);
  return p;
}

// Allow rules without a program (1 and 2) and the force rules (4 and 5) issue no command here.
// Only the program allow 3, the 19 blocks 6..24, the lock with the resolver's address and the scan
// follow the removal: 23 commands.
TEST(WinApplier, FullPlanCommandTexts) {
  auto runner = std::make_shared<FakeRunner>();
  winApplier a(runner, kPS);
  ASSERT_TRUE(a.Apply(base::Context::Background(), sortedFull(), true));
  Strings want = {kRemove, allowText(3, "'C:\\Program Files\\Corp VPN\\vpn.exe'")};
  int n = 6;
  for (const auto& ip : kDoH) want.push_back(blockText(n++, " -Protocol TCP -RemotePort 443 -RemoteAddress '" + ip + "'"));
  want.push_back(blockText(n++, " -Protocol TCP -RemotePort 853"));
  want.push_back(blockText(n++, " -Protocol UDP -RemotePort 853"));
  for (const char* v : {" -Protocol UDP -RemotePort 1194", " -Protocol TCP -RemotePort 1194",
                        " -Protocol UDP -RemotePort 51820", " -Protocol UDP -RemotePort 500",
                        " -Protocol UDP -RemotePort 4500", " -Protocol TCP -RemotePort 1723",
                        " -Protocol UDP -RemotePort 1701"})
    want.push_back(blockText(n++, v));
  // 19 blocks starting at 6 leave n at 25.
  EXPECT_EQ(n, 25);
  want.push_back(lockText("'10.0.0.53'"));
  want.push_back(kScan);
  EXPECT_EQ(runner->commands, want);
  // Every call is PowerShell by the given path with -NoProfile -NonInteractive -Command and the
  // text: five arguments in all.
  for (const Strings& call : runner->calls) {
    ASSERT_EQ(call.size(), 5u);
    EXPECT_EQ(Strings(call.begin(), call.end() - 1),
              (Strings{kPS, "-NoProfile", "-NonInteractive", "-Command"}));
  }
}

// There is no resolver rule, so no lock, and detection is off, so no scan.
TEST(WinApplier, EmptyPlanOnlyRemovesTheGroup) {
  auto runner = std::make_shared<FakeRunner>();
  winApplier a(runner, kPS);
  ASSERT_TRUE(a.Apply(base::Context::Background(), Plan{}, false));
  EXPECT_EQ(runner->commands, Strings{kRemove});
}

// With no allow or force rules ahead of them, the seven blocks are numbered 1..7. Removal plus
// seven gives 8 commands.
TEST(WinApplier, VPNPortsAloneStartAtOne) {
  auto runner = std::make_shared<FakeRunner>();
  winApplier a(runner, kPS);
  policy::Network n;
  n.VPN.Mode = "block";
  ASSERT_TRUE(a.Apply(base::Context::Background(), BuildPlan(n), false));
  ASSERT_EQ(runner->commands.size(), 8u);
  EXPECT_EQ(runner->commands[1], blockText(1, " -Protocol UDP -RemotePort 1194"));
  EXPECT_EQ(runner->commands[7], blockText(7, " -Protocol UDP -RemotePort 1701"));
}

TEST(RedirectRules, AgentAllowedDNSBlockedButToLoopbackAndUpstreams) {
  const std::string six = ",::2-ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff";
  struct Case {
    std::vector<std::string> upstreams;
    std::string others;
  } cases[] = {
      {{}, "0.0.0.0-126.255.255.255,128.0.0.0-255.255.255.255" + six},
      // IPv6 upstreams are not let through: the proxy moves on to the next one.
      {{"192.168.1.1", "1.1.1.1", "fe80::1", "1.1.1.1", "192.168.1.2"},
       "0.0.0.0-1.1.1.0,1.1.1.2-126.255.255.255,128.0.0.0-192.168.1.0,192.168.1.3-255.255.255.255" + six},
      {{"0.0.0.0", "255.255.255.255", "127.0.0.53"}, "0.0.0.1-126.255.255.255,128.0.0.0-255.255.255.254" + six},
  };
  for (const auto& c : cases) {
    auto rules = RedirectRules("C:\\Program Files\\Ostrel\\ostrel.exe", c.upstreams);
    // One program allow, four DNS blocks, then 20 endpoint addresses on TCP and UDP each: 45
    // rules.
    ASSERT_EQ(rules.size(), 1u + 4 + 40);
    EXPECT_EQ(rules[0].Action, ActionAllow);
    EXPECT_EQ(rules[0].AppPath, "C:\\Program Files\\Ostrel\\ostrel.exe");
    int i = 1;
    // Port 53 comes before 853, and within each port UDP comes before TCP.
    for (int port : {53, 853}) {
      for (Proto p : {ProtoUDP, ProtoTCP}) {
        const Rule& r = rules[i++];
        EXPECT_EQ(r.Action, ActionBlock);
        EXPECT_EQ(r.Proto, p);
        EXPECT_EQ(r.Port, port);
        EXPECT_EQ(r.RemoteIP, c.others);
        EXPECT_TRUE(r.AppPath.empty());
      }
    }
    std::vector<std::string> doh;
    // Endpoint rules come in pairs, TCP then UDP, for the same address.
    for (; i < static_cast<int>(rules.size()); i += 2) {
      EXPECT_EQ(rules[i].Port, 443);
      EXPECT_EQ(rules[i].Proto, ProtoTCP);
      EXPECT_EQ(rules[i + 1].Proto, ProtoUDP);
      EXPECT_EQ(rules[i + 1].RemoteIP, rules[i].RemoteIP);
      doh.push_back(rules[i].RemoteIP);
    }
    EXPECT_EQ(doh.front(), "1.1.1.1");
    // Index 10 is an IPv6 address, and so is the last one, while the first is IPv4.
    EXPECT_EQ(doh[10], "2606:4700:4700::1111");
    EXPECT_EQ(doh.back(), "2620:119:53::53");
  }
}

// After ResolverThroughProxy the resolver rule no longer carries the "agent resolver" note, so
// dnsResolver finds nothing and no lock is issued. The sorted numbering is resolver allow 1, agent
// program 2, force 3 and 4, then the 44 blocks 5..48.
TEST(RedirectRules, CommandTextsAndTheResolverLeftToTheProxy) {
  auto runner = std::make_shared<FakeRunner>();
  winApplier a(runner, kPS);
  policy::Network n;
  n.DNS.Lock = true;
  n.DNS.Resolver = "10.0.0.53";
  Plan p = BuildPlan(n);
  ResolverThroughProxy(p);
  auto extra = RedirectRules("C:\\Program Files\\Ostrel\\ostrel.exe", {"10.0.0.53"});
  p.Rules.insert(p.Rules.end(), extra.begin(), extra.end());
  SortStableByAction(p);
  ASSERT_TRUE(a.Apply(base::Context::Background(), p, false));
  // No DNS lock: the adapters point at the proxy, which asks the resolver first.
  ASSERT_EQ(runner->commands.size(), 1u + 1 + 44);
  EXPECT_EQ(runner->commands[1], allowText(2, "'C:\\Program Files\\Ostrel\\ostrel.exe'"));
  // The comma-joined ranges of one rule become separate quoted literals, each checked on its own.
  EXPECT_EQ(runner->commands[2],
            blockText(5, " -Protocol UDP -RemotePort 53 -RemoteAddress '0.0.0.0-10.0.0.52','10.0.0.54-126.255.255.255',"
                         "'128.0.0.0-255.255.255.255','::2-ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff'"));
  EXPECT_EQ(runner->commands.back(), blockText(48, " -Protocol UDP -RemotePort 443 -RemoteAddress '2620:119:53::53'"));
}

// The protocol and port are left out while they are any, and the fields always come in the order
// protocol, port, address, program. The number passed in is used as is.
TEST(WinApplier, BlockRuleWithEveryField) {
  auto runner = std::make_shared<FakeRunner>();
  winApplier a(runner, kPS);
  Rule r;
  r.Action = ActionBlock;
  r.RemoteIP = "10.0.0.0/8";
  r.AppPath = "C:\\Games\\game.exe";
  ASSERT_TRUE(a.addBlock(base::Context::Background(), 12, r));
  r.Proto = ProtoUDP;
  r.Port = 65535;
  r.RemoteIP = "fd00::1-fd00::9";
  ASSERT_TRUE(a.addBlock(base::Context::Background(), 13, r));
  EXPECT_EQ(runner->commands, (Strings{blockText(12, " -RemoteAddress '10.0.0.0/8' -Program 'C:\\Games\\game.exe'"),
                                       blockText(13, " -Protocol UDP -RemotePort 65535 -RemoteAddress "
                                                     "'fd00::1-fd00::9' -Program 'C:\\Games\\game.exe'")}));
}

// A failing block rule stops the apply: later rules, the DNS lock and the tunnel scan are not done.
TEST(WinApplier, FailedBlockRuleStopsTheApply) {
  auto runner = std::make_shared<FakeRunner>();
  runner->answer = [](const std::string& cmd) {
    if (cmd.find("'Ostrel-block-7'") != std::string::npos)
      return failed("\r\nNew-NetFirewallRule : Access is denied.\r\n  \r\n");
    return succeeded("");
  };
  winApplier a(runner, kPS);
  auto r = a.Apply(base::Context::Background(), sortedFull(), true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "network(win): New-NetFirewallRule -DisplayName: exit status 1: New-NetFirewallRule : "
                              "Access is denied.");
  ASSERT_NE(r.error().cause(), nullptr);
  EXPECT_EQ(r.error().cause()->text(), "exit status 1");
  ASSERT_EQ(runner->commands.size(), 4u);  // removal, allow 3, block 6, block 7
  EXPECT_EQ(runner->commands.back().rfind("New-NetFirewallRule -DisplayName 'Ostrel-block-7'", 0), 0u);
  EXPECT_TRUE(a.DetectedTunnels().empty());
}

// 23 commands, the same count as a clean full run, so neither failure stopped anything.
TEST(WinApplier, FailedRemovalAndProgramAllowAreIgnored) {
  auto runner = std::make_shared<FakeRunner>();
  runner->answer = [](const std::string& cmd) {
    if (cmd.starts_with("Remove-") || cmd.find("-Action Allow") != std::string::npos) return failed("no");
    return succeeded("");
  };
  winApplier a(runner, kPS);
  ASSERT_TRUE(a.Apply(base::Context::Background(), sortedFull(), true));
  EXPECT_EQ(runner->commands.size(), 1u + 1 + 19 + 1 + 1);
}

// The lock's error is returned and the scan never runs, so the lock is the last command.
TEST(WinApplier, FailedDNSLockSkipsTheTunnelScan) {
  auto runner = std::make_shared<FakeRunner>();
  runner->answer = [](const std::string& cmd) {
    if (cmd.starts_with("Get-NetAdapter -Physical")) return failed("Set-DnsClientServerAddress : Invalid.", 1);
    return succeeded("TAP0\n");
  };
  winApplier a(runner, kPS);
  auto r = a.Apply(base::Context::Background(), sortedFull(), true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "network(win): Get-NetAdapter -Physical: exit status 1: Set-DnsClientServerAddress : Invalid.");
  EXPECT_EQ(runner->commands.back(), lockText("'10.0.0.53'"));
  EXPECT_TRUE(a.DetectedTunnels().empty());
}

// Scan output is split into lines, each trimmed of spaces, tabs and CR, and blank lines are
// dropped.
TEST(WinApplier, TunnelsFromTheLastScan) {
  auto runner = std::make_shared<FakeRunner>();
  std::string scanOutput = "TAP-Windows Adapter V9\r\n  \r\n\tWireGuard Tunnel \r\nOpenVPN Wintun";
  bool scanFails = false;
  runner->answer = [&](const std::string& cmd) {
    if (cmd == kScan) return scanFails ? failed("Get-NetAdapter : not found") : succeeded(scanOutput);
    return succeeded("");
  };
  winApplier a(runner, kPS);
  auto ctx = base::Context::Background();
  ASSERT_TRUE(a.Apply(ctx, Plan{}, true));
  Strings found = {"TAP-Windows Adapter V9", "WireGuard Tunnel", "OpenVPN Wintun"};
  EXPECT_EQ(a.DetectedTunnels(), found);
  // Without detection the list of the last scan stands.
  scanOutput = "";
  ASSERT_TRUE(a.Apply(ctx, Plan{}, false));
  EXPECT_EQ(a.DetectedTunnels(), found);
  // Only the first apply scanned, and the second kept the stored list.
  EXPECT_EQ(std::count(runner->commands.begin(), runner->commands.end(), kScan), 1);
  // A failed scan leaves none, and the apply still succeeds.
  scanFails = true;
  ASSERT_TRUE(a.Apply(ctx, Plan{}, true));
  EXPECT_TRUE(a.DetectedTunnels().empty());
}

// A policy's text reaches PowerShell only inside a literal, or not at all.
TEST(WinApplier, ProgramPathsStayInsideTheirLiteral) {
  auto runner = std::make_shared<FakeRunner>();
  winApplier a(runner, kPS);
  policy::Network n;
  n.VPN.Mode = "block";
  // Each exception becomes a program allow numbered 1..4, since the plan has no other allows.
  n.VPN.Exceptions = {"C:\\VPN\\it's.exe", "C:\\x'; Remove-Item -Recurse C:\\; '", "C:\\$(Stop-Computer)\\a.exe;b",
                      "C:\\x\u2019; Stop-Computer; \u2018.exe"};
  Plan p = BuildPlan(n);
  SortStableByAction(p);
  ASSERT_TRUE(a.Apply(base::Context::Background(), p, false));
  ASSERT_GE(runner->commands.size(), 5u);
  // Only quote characters are doubled. The $(...) path has none and passes through unchanged.
  EXPECT_EQ(runner->commands[1], allowText(1, "'C:\\VPN\\it''s.exe'"));
  EXPECT_EQ(runner->commands[2], allowText(2, "'C:\\x''; Remove-Item -Recurse C:\\; '''"));
  EXPECT_EQ(runner->commands[3], allowText(3, "'C:\\$(Stop-Computer)\\a.exe;b'"));
  EXPECT_EQ(runner->commands[4], allowText(4, "'C:\\x\u2019\u2019; Stop-Computer; \u2018\u2018.exe'"));
}

TEST(WinApplier, ARemoteAddressThatIsNoAddressIsRefused) {
  // The remote address is split on commas, and every part, empty parts included, must pass
  // isAddressOrRange. The plan holds the rule twice, yet only the removal ran: the first refusal
  // stops the apply before any command is built from the address.
  for (const char* bad : {"1.1.1.1'; Remove-Item C:\\; '", "$(Stop-Computer)", "1.1.1.1;2.2.2.2", "any",
                          "LocalSubnet", "1.1.1.1 -Action Allow", "1.1.1.1,", "1.1.1.1,any", ",1.1.1.1"}) {
    auto runner = std::make_shared<FakeRunner>();
    winApplier a(runner, kPS);
    Plan p;
    Rule r;
    r.Action = ActionBlock;
    r.Proto = ProtoTCP;
    r.Port = 443;
    r.RemoteIP = bad;
    p.Rules = {r, r};
    auto res = a.Apply(base::Context::Background(), p, true);
    ASSERT_FALSE(res) << bad;
    EXPECT_EQ(res.error().text(), "network(win): New-NetFirewallRule -DisplayName: remote address " + base::Quote(bad) +
                                      " is not an IPv4 or IPv6 address or range");
    EXPECT_EQ(runner->commands, Strings{kRemove}) << bad;  // nothing built from it, nothing after it
  }
}

TEST(WinApplier, AResolverThatIsNoAddressIsRefused) {
  // The resolver must be a plain address. A prefix passes isAddressOrRange but is refused here,
  // and a host name too.
  for (const char* bad : {"1.1.1.1; Stop-Computer", "1.1.1.1' ; Stop-Computer ; '", "$(Stop-Computer)",
                          "10.0.0.0/8", "dns.example.test"}) {
    auto runner = std::make_shared<FakeRunner>();
    winApplier a(runner, kPS);
    policy::Network n;
    n.DNS.Lock = true;
    n.DNS.Resolver = bad;
    auto res = a.Apply(base::Context::Background(), BuildPlan(n), true);
    ASSERT_FALSE(res) << bad;
    EXPECT_EQ(res.error().text(),
              "network(win): Get-NetAdapter -Physical: resolver " + base::Quote(bad) + " is not an IPv4 or IPv6 address");
    EXPECT_EQ(runner->commands, Strings{kRemove}) << bad;  // no lock, no tunnel scan
  }
  auto runner = std::make_shared<FakeRunner>();
  winApplier a(runner, kPS);
  // An IPv6 resolver is accepted and quoted like any other.
  ASSERT_TRUE(a.lockDNS(base::Context::Background(), "2606:4700:4700::1111"));
  EXPECT_EQ(runner->commands, Strings{lockText("'2606:4700:4700::1111'")});
}

TEST(WinApplier, AProgramPathWithANulIsRefused) {
  auto runner = std::make_shared<FakeRunner>();
  winApplier a(runner, kPS);
  Rule r;
  r.Action = ActionAllow;
  // The length 26 keeps the embedded NUL and the text after it in the string.
  r.AppPath = std::string("C:\\a.exe\0' ; Stop-Computer", 26);
  auto res = a.addAllowApp(base::Context::Background(), 1, r);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().text(), "network(win): New-NetFirewallRule -DisplayName: program path " + base::Quote(r.AppPath) +
                                    " holds a NUL character");
  r.Action = ActionBlock;
  // The block path refuses the same NUL, and neither call runs a command.
  EXPECT_FALSE(a.addBlock(base::Context::Background(), 2, r));
  EXPECT_TRUE(runner->commands.empty());
}

// With empty output the text still ends in ": ". ps wraps the run error so base::Is finds it in
// the chain, while psOut returns the run error itself.
TEST(WinApplier, PsErrorKeepsTheRunErrorAndTrimsTheOutput) {
  auto runner = std::make_shared<FakeRunner>();
  base::Error cause("start powershell.exe: file not found");
  runner->answer = [&](const std::string&) {
    base::RunResult r;
    r.status = base::Fail(cause);
    return r;
  };
  winApplier a(runner, kPS);
  auto r = a.ps(base::Context::Background(), "Remove-NetFirewallRule -Group 'Ostrel'");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "network(win): Remove-NetFirewallRule -Group: start powershell.exe: file not found: ");
  EXPECT_TRUE(base::Is(r.error(), cause));
  auto out = a.psOut(base::Context::Background(), kScan);
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().same(cause));
}

}  // namespace
}  // namespace ostrel::network
