/*
 * Builds firewall Plans from a network policy and holds helpers the Windows applier uses.
 * BuildPlan appends rules in this order: DNS lock, DoH/DoT blocks, then VPN exceptions and VPN
 * port blocks. SortStableByAction can then put allows first, forces next and all else last,
 * keeping the order within each group. RedirectRules builds a separate list that leaves DNS ports
 * open only to the agent program and the given upstreams. dnsResolver finds the resolver by the
 * rule's note, so after ResolverThroughProxy rewrites that note it returns empty.
 */
#include "network/network.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "base/address.h"
#include "network/network_internal.h"

namespace ostrel::network {

namespace {

// BuildPlan blocks each of these on TCP 443; RedirectRules blocks them on both TCP and UDP 443.
constexpr std::array<const char*, 10> kDoHEndpoints = {
    "1.1.1.1", "1.0.0.1", "8.8.8.8", "8.8.4.4", "9.9.9.9", "149.112.112.112", "94.140.14.14", "94.140.15.15",
    "208.67.222.222", "208.67.220.220"};

// The same resolvers' IPv6 addresses.
constexpr std::array<const char*, 10> kDoHEndpoints6 = {
    "2606:4700:4700::1111", "2606:4700:4700::1001", "2001:4860:4860::8888", "2001:4860:4860::8844",
    "2620:fe::fe",          "2620:fe::9",           "2a10:50c0::ad1:ff",    "2a10:50c0::ad2:ff",
    "2620:119:35::35",      "2620:119:53::53"};

// The whole of IPv6 but the loopback address and the unspecified one.
constexpr const char* kIPv6NotLoopback = "::2-ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff";

struct PortRule {
  Proto proto;
  int port;
  const char* note;
};
constexpr std::array<PortRule, 7> kVPNPorts = {{{ProtoUDP, 1194, "OpenVPN default"},
                                                {ProtoTCP, 1194, "OpenVPN TCP"},
                                                {ProtoUDP, 51820, "WireGuard default"},
                                                {ProtoUDP, 500, "IPsec IKE"},
                                                {ProtoUDP, 4500, "IPsec NAT-T"},
                                                {ProtoTCP, 1723, "PPTP"},
                                                {ProtoUDP, 1701, "L2TP"}}};

Rule rule(Action a, Proto p, std::string remote, int port, std::string app, std::string note) {
  Rule r;
  r.Action = a;
  r.Proto = p;
  r.RemoteIP = std::move(remote);
  r.Port = port;
  r.AppPath = std::move(app);
  r.Note = std::move(note);
  return r;
}

// Any action other than allow and force, block included, sorts last.
int rank(Action a) {
  switch (a) {
    case ActionAllow:
      return 0;
    case ActionForce:
      return 1;
    default:
      return 2;
  }
}

}  // namespace

Plan BuildPlan(const policy::Network& n) {
  Plan p;
  auto& rules = p.Rules;
  // Lock without a resolver adds nothing, so dnsResolver returns empty and Apply sets no DNS
  // server.
  if (n.DNS.Lock && !n.DNS.Resolver.empty()) {
    rules.push_back(rule(ActionAllow, ProtoUDP, n.DNS.Resolver, 53, "", "agent resolver"));
    // These force rules carry no address or program; Apply creates a firewall rule only for block
    // rules and for allow rules that name a program.
    rules.push_back(rule(ActionForce, ProtoUDP, "", 53, "", "force DNS to agent resolver"));
    rules.push_back(rule(ActionForce, ProtoTCP, "", 53, "", "force DNS to agent resolver"));
  }
  if (n.DoHDoT.Mode == "block") {
    for (const char* ip : kDoHEndpoints) rules.push_back(rule(ActionBlock, ProtoTCP, ip, 443, "", "DoH endpoint"));
    rules.push_back(rule(ActionBlock, ProtoTCP, "", 853, "", "DoT (DNS-over-TLS)"));
    rules.push_back(rule(ActionBlock, ProtoUDP, "", 853, "", "DoT/QUIC"));
  }
  if (n.VPN.Mode == "block") {
    for (const std::string& e : n.VPN.Exceptions) {
      // Only digits-and-dots text counts as a server; anything else, an IPv6 address included,
      // becomes a program exception.
      if (looksLikeIP(e))
        rules.push_back(rule(ActionAllow, ProtoAny, e, 0, "", "vpn exception (server)"));
      else
        rules.push_back(rule(ActionAllow, ProtoAny, "", 0, e, "vpn exception (app)"));
    }
    for (const PortRule& v : kVPNPorts) rules.push_back(rule(ActionBlock, v.proto, "", v.port, "", v.note));
  }
  return p;
}

void SortStableByAction(Plan& p) {
  std::stable_sort(p.Rules.begin(), p.Rules.end(),
                   [](const Rule& a, const Rule& b) { return rank(a.Action) < rank(b.Action); });
}

namespace {

std::string ipv4Text(std::uint32_t v) {
  return std::to_string(v >> 24) + "." + std::to_string(v >> 16 & 255) + "." + std::to_string(v >> 8 & 255) + "." +
         std::to_string(v & 255);
}

// Every IPv4 address but 127.0.0.0/8 and the given ones, as ranges; then IPv6 but loopback.
std::string everyoneBut(const std::vector<std::string>& upstreams) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out = {{127ull << 24, (128ull << 24) - 1}};
  for (const auto& u : upstreams)
    if (auto v = base::ParseIPv4(u)) out.emplace_back(*v, *v);
  std::sort(out.begin(), out.end());
  std::string list;
  std::uint64_t next = 0;
  auto add = [&](std::uint64_t from, std::uint64_t to) {
    if (!list.empty()) list += ',';
    list += ipv4Text(static_cast<std::uint32_t>(from));
    if (to != from) list += "-" + ipv4Text(static_cast<std::uint32_t>(to));
  };
  for (auto [from, to] : out) {
    if (from > next) add(next, from - 1);
    next = std::max(next, to + 1);
  }
  if (next <= 0xFFFFFFFFull) add(next, 0xFFFFFFFFull);
  return list + "," + kIPv6NotLoopback;
}

}  // namespace

// Builds 1 allow rule for the agent, then 4 blocks for ports 53 and 853 over UDP and TCP, then 40
// blocks on 443, one per endpoint of either family and per protocol: 45 rules.
std::vector<Rule> RedirectRules(const std::string& agentPath, const std::vector<std::string>& upstreams) {
  std::vector<Rule> rules;
  rules.push_back(rule(ActionAllow, ProtoAny, "", 0, agentPath, "agent DNS"));
  const std::string others = everyoneBut(upstreams);
  for (int port : {53, 853}) {
    for (Proto p : {ProtoUDP, ProtoTCP}) rules.push_back(rule(ActionBlock, p, others, port, "", "DNS only through the agent"));
  }
  for (const auto* list : {&kDoHEndpoints, &kDoHEndpoints6}) {
    for (const char* ip : *list) {
      for (Proto p : {ProtoTCP, ProtoUDP}) rules.push_back(rule(ActionBlock, p, ip, 443, "", "DoH endpoint"));
    }
  }
  return rules;
}

void ResolverThroughProxy(Plan& p) {
  for (Rule& r : p.Rules)
    if (r.Note == "agent resolver") r.Note = "agent resolver (through the agent's proxy)";
}

// Returns the text up to its second space, so "New-NetFirewallRule -DisplayName 'x'" gives
// "New-NetFirewallRule -DisplayName". With fewer than two words, a leading space, or two spaces in
// a row, the whole text comes back.
std::string firstWords(std::string_view text) {
  auto first = text.find(' ');
  if (first == std::string_view::npos || first == 0) return std::string(text);
  auto second = text.find(' ', first + 1);
  if (second == std::string_view::npos || second == first + 1) return std::string(text);
  return std::string(text.substr(0, second));
}

bool looksLikeIP(std::string_view text) {
  int dots = 0;
  for (char c : text) {
    if (c == '.')
      ++dots;
    else if (c < '0' || c > '9')
      return false;
  }
  return dots == 3;
}

// The first matching rule with an address wins.
std::string dnsResolver(const Plan& plan) {
  for (const Rule& r : plan.Rules)
    if (r.Note == "agent resolver" && !r.RemoteIP.empty()) return r.RemoteIP;
  return {};
}

}  // namespace ostrel::network
