/*
 * Turns a network Plan into Windows Firewall rules by running PowerShell commands, checking each
 * value before it goes into a command. winApplier::Apply first clears the rule group. It then
 * numbers the plan's rules in order, creating a block rule for each block action and an allow rule
 * for each allow action that names a program. Afterwards it sets the resolver on the physical
 * adapters that are up and, if asked, records the tunnel adapter names. Every command passes
 * through ps or psOut, which hand it to the Runner in run_ with powershell_ as the program.
 * psQuote makes each value a literal.
 */
#include <string>
#include <utility>

#include "base/address.h"
#include "base/text.h"
#include "network/network_internal.h"

namespace ostrel::network {

namespace {

// Lists the names of adapters whose description matches one of the patterns; the output has one
// name per line, which scanTunnels splits.
constexpr const char* kScanTunnels =
    "Get-NetAdapter | Where-Object {$_.InterfaceDescription -match 'TAP|WireGuard|OpenVPN|WAN Miniport|Wintun'} | "
    "Select-Object -ExpandProperty Name";

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A decimal number of at most `digits` digits without a leading zero, up to max.
bool decimal(std::string_view s, size_t digits, unsigned max) {
  // Rejects empty text, too many digits and a leading zero, so "0" passes but "032" does not; the
  // digit cap also keeps v far from overflowing before it is compared with max.
  if (s.empty() || s.size() > digits || (s.size() > 1 && s[0] == '0')) return false;
  unsigned v = 0;
  for (char c : s) {
    if (!isDigit(c)) return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return v <= max;
}

bool isIPv4(std::string_view s) { return base::ParseIPv4(s).has_value(); }

// Colon-separated groups of 1 to 4 hex digits; when tail is set the last may be an IPv4 address,
// which counts as two groups. An empty text has no groups.
bool hexGroups(std::string_view s, bool tail, int& count) {
  count = 0;
  if (s.empty()) return true;
  for (;;) {
    auto colon = s.find(':');
    std::string_view g = s.substr(0, colon);
    if (colon == std::string_view::npos && tail && g.find('.') != std::string_view::npos) {
      if (!isIPv4(g)) return false;
      count += 2;
      return true;
    }
    // An empty group means two colons in a row or a colon at either end; the single "::" gap is
    // split off by isIPv6 before this is reached.
    if (g.empty() || g.size() > 4) return false;
    for (char c : g)
      if (!isHex(c)) return false;
    ++count;
    if (colon == std::string_view::npos) return true;
    s.remove_prefix(colon + 1);
  }
}

bool isIPv6(std::string_view s) {
  auto gap = s.find("::");
  int head = 0, rest = 0;
  // Without a gap, exactly eight groups are needed.
  if (gap == std::string_view::npos) return hexGroups(s, true, head) && head == 8;
  if (s.find("::", gap + 1) != std::string_view::npos) return false;
  // The gap stands for at least one group, so the two sides may hold at most seven together:
  // "1::2" counts 1 + 1, and "::" counts 0 + 0. Only the part after the gap may end in an IPv4
  // tail.
  return hexGroups(s.substr(0, gap), false, head) && hexGroups(s.substr(gap + 2), true, rest) && head + rest <= 7;
}

// Display names carry the rule's position in the plan, which Apply counts for every rule,
// including those that create nothing.
std::string blockName(int number) { return "Ostrel-block-" + std::to_string(number); }
std::string allowName(int number) { return "Ostrel-allow-" + std::to_string(number); }

// A value as the command's last part: the text would end at a NUL on its way to PowerShell.
base::Result<void> checkProgram(const std::string& path) {
  if (path.find('\0') != std::string::npos)
    return base::Fail(base::Errorf("network(win): New-NetFirewallRule -DisplayName: program path {} holds a NUL character",
                                   base::Quote(path)));
  return {};
}

}  // namespace

// Builds a single-quoted PowerShell literal by doubling every plain or typographic single quote,
// so that none of them ends the literal early; it's becomes 'it''s'. DecodeRune gives each
// character's byte length, so a multi-byte character is copied whole.
std::string psQuote(std::string_view value) {
  std::string out = "'";
  for (size_t i = 0; i < value.size();) {
    size_t len = 1;
    int r = base::DecodeRune(value, i, len);
    std::string_view piece = value.substr(i, len);
    out += piece;
    // ' and the typographic single quotes U+2018 to U+201B
    if (r == '\'' || (r >= 0x2018 && r <= 0x201B)) out += piece;
    i += len;
  }
  out += '\'';
  return out;
}

bool isAddress(std::string_view text) { return isIPv4(text) || isIPv6(text); }

bool isAddressOrRange(std::string_view text) {
  if (auto slash = text.find('/'); slash != std::string_view::npos) {
    std::string_view addr = text.substr(0, slash), len = text.substr(slash + 1);
    if (isIPv4(addr)) return decimal(len, 2, 32);
    return isIPv6(addr) && decimal(len, 3, 128);
  }
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    std::string_view from = text.substr(0, dash), to = text.substr(dash + 1);
    return (isIPv4(from) && isIPv4(to)) || (isIPv6(from) && isIPv6(to));
  }
  return isAddress(text);
}

// Clearing the group first means a second Apply replaces the earlier rules instead of adding to
// them. A failing block rule stops the run and returns its error. lockDNS runs only when the plan
// holds an agent resolver rule with an address. tunnels_ keeps its earlier value when
// detectTunnels is false.
base::Result<void> winApplier::Apply(const base::Context& ctx, const Plan& plan, bool detectTunnels) {
  // Nothing to remove, or PowerShell missing: creation goes on either way.
  (void)ps(ctx, "Remove-NetFirewallRule -Group " + psQuote(kGroup) + " -ErrorAction SilentlyContinue");
  int number = 0;
  for (const Rule& r : plan.Rules) {
    ++number;  // a rule without a firewall rule of its own still takes its number
    if (r.Action == ActionBlock) {
      RETURN_IF_ERROR(addBlock(ctx, number, r));
    } else if (r.Action == ActionAllow && !r.AppPath.empty()) {
      (void)addAllowApp(ctx, number, r);  // a program exception that fails blocks nothing more
    }
  }
  if (std::string resolver = dnsResolver(plan); !resolver.empty()) RETURN_IF_ERROR(lockDNS(ctx, resolver));
  if (detectTunnels) tunnels_ = scanTunnels(ctx);
  return {};
}

// Each filter is added only when the rule sets it: Proto ProtoAny adds no protocol, and Port 0
// adds no remote port.
base::Result<void> winApplier::addBlock(const base::Context& ctx, int number, const Rule& r) {
  std::string cmd = "New-NetFirewallRule -DisplayName " + psQuote(blockName(number)) + " -Group " + psQuote(kGroup) +
                    " -Direction Outbound -Action Block";
  if (r.Proto == ProtoTCP) cmd += " -Protocol TCP";
  if (r.Proto == ProtoUDP) cmd += " -Protocol UDP";
  if (r.Port != 0) cmd += " -RemotePort " + std::to_string(r.Port);
  if (!r.RemoteIP.empty()) {
    // One address or range, or several separated by commas.
    std::string list;
    std::string_view rest = r.RemoteIP;
    for (;;) {
      auto comma = rest.find(',');
      std::string_view one = rest.substr(0, comma);
      if (!isAddressOrRange(one))
        return base::Fail(base::Errorf(
            "network(win): New-NetFirewallRule -DisplayName: remote address {} is not an IPv4 or IPv6 address or range",
            base::Quote(r.RemoteIP)));
      list += (list.empty() ? "" : ",") + psQuote(one);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    cmd += " -RemoteAddress " + list;
  }
  if (!r.AppPath.empty()) {
    // A NUL in the path fails the rule without starting PowerShell.
    RETURN_IF_ERROR(checkProgram(r.AppPath));
    cmd += " -Program " + psQuote(r.AppPath);
  }
  return ps(ctx, cmd);
}

// Creates one outbound allow rule for a program; Apply ignores its result.
base::Result<void> winApplier::addAllowApp(const base::Context& ctx, int number, const Rule& r) {
  RETURN_IF_ERROR(checkProgram(r.AppPath));
  return ps(ctx, "New-NetFirewallRule -DisplayName " + psQuote(allowName(number)) + " -Group " + psQuote(kGroup) +
                     " -Direction Outbound -Action Allow -Program " + psQuote(r.AppPath));
}

// The resolver must be a single address, not a range, before it is set as the DNS server of each
// physical adapter whose status is Up.
base::Result<void> winApplier::lockDNS(const base::Context& ctx, const std::string& resolver) {
  if (!isAddress(resolver))
    return base::Fail(base::Errorf("network(win): Get-NetAdapter -Physical: resolver {} is not an IPv4 or IPv6 address",
                                   base::Quote(resolver)));
  return ps(ctx,
            "Get-NetAdapter -Physical | Where-Object {$_.Status -eq 'Up'} | Set-DnsClientServerAddress -ServerAddresses " +
                psQuote(resolver));
}

// A failed scan gives an empty list rather than an error. Otherwise each non-blank trimmed line is
// one adapter name.
std::vector<std::string> winApplier::scanTunnels(const base::Context& ctx) {
  auto out = psOut(ctx, kScanTunnels);
  if (!out) return {};
  std::vector<std::string> names;
  std::string_view rest = *out;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = base::TrimSpace(rest.substr(0, nl));
    if (!line.empty()) names.emplace_back(line);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return names;
}

// On failure, the error names the command's first two words, such as "New-NetFirewallRule
// -DisplayName", along with the run's error text and its trimmed output, and it wraps the run's
// error.
base::Result<void> winApplier::ps(const base::Context& ctx, const std::string& command) {
  base::RunResult r = run_->Run(ctx, powershell_, {"-NoProfile", "-NonInteractive", "-Command", command});
  if (r.ok()) return {};
  const base::Error& err = r.status.error();
  return base::Fail(base::WrapText(
      fmt::format("network(win): {}: {}: {}", firstWords(command), err.text(), base::TrimSpace(r.output)), err));
}

// Like ps, but it returns the output on success and the run's own error on failure.
base::Result<std::string> winApplier::psOut(const base::Context& ctx, const std::string& command) {
  base::RunResult r = run_->Run(ctx, powershell_, {"-NoProfile", "-NonInteractive", "-Command", command});
  if (!r.ok()) return base::Fail(r.status.error());
  return std::move(r.output);
}

namespace {

// The Runner that really starts the program through base::RunProgram; newProgramRunner makes a new
// one on each call.
class ProgramRunner final : public Runner {
 public:
  base::RunResult Run(const base::Context& ctx, const std::string& program,
                      const std::vector<std::string>& args) override {
    return base::RunProgram(ctx, program, args);
  }
};

}  // namespace

std::shared_ptr<Runner> newProgramRunner() { return std::make_shared<ProgramRunner>(); }

}  // namespace ostrel::network
