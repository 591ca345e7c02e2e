// The policy's network section as a platform-neutral list of rules (allow the policy's resolver,
// force DNS to it, block well-known DNS-over-HTTPS/-TLS endpoints and the usual VPN ports with
// exceptions), and the platform applier that makes such a plan real.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "policy/policy.h"

namespace ostrel::network {

enum Action : std::int32_t {
  ActionBlock = 0,  // block matching outbound traffic
  ActionAllow = 1,  // allow matching outbound traffic (to a remote address, or of a program)
  ActionForce = 2,  // force matching traffic to the policy's resolver; no firewall rule of its own
};

enum Proto : std::int32_t { ProtoAny = 0, ProtoTCP = 1, ProtoUDP = 2 };

struct Rule {
  network::Action Action = ActionBlock;
  network::Proto Proto = ProtoAny;
  std::string RemoteIP;  // empty for any
  int Port = 0;          // 0 for any
  std::string AppPath;   // empty for any program
  std::string Note;      // where the rule comes from
};

struct Plan {
  std::vector<Rule> Rules;
};

// The rules of a network section, in the order they are built; pure.
Plan BuildPlan(const policy::Network& n);

// Allow rules first, then force rules, then the rest; equal ranks keep their order.
void SortStableByAction(Plan& p);

// While the computer's DNS goes through the agent's proxy: an allow rule for the agent's program,
// then blocks of DNS (TCP and UDP 53) and DNS-over-TLS/QUIC (853) to every address but loopback
// and the proxy's IPv4 upstreams (a block beats any allow in Windows Firewall, so the agent's own
// lookups go free by address), and blocks of the known DNS-over-HTTPS endpoints, IPv4 and IPv6, on
// TCP and UDP 443.
std::vector<Rule> RedirectRules(const std::string& agentPath, const std::vector<std::string>& upstreams);

// The note of the policy's resolver rule, which asks the applier to set the adapters' servers to
// it; while the agent's proxy redirects DNS, the resolver is the proxy's first upstream instead.
void ResolverThroughProxy(Plan& p);

class Applier {
 public:
  virtual ~Applier() = default;
  // Replaces whatever an earlier plan set up with this one; scans for tunnel adapters when asked.
  virtual base::Result<void> Apply(const base::Context& ctx, const Plan& plan, bool detectTunnels) = 0;
  // The tunnel adapters the last scan found (empty before any scan).
  virtual std::vector<std::string> DetectedTunnels() = 0;
};

// The platform's applier: Windows Firewall and DNS client settings through PowerShell on Windows;
// elsewhere one whose Apply fails with "network: not supported on this platform".
std::unique_ptr<Applier> NewApplier();

}  // namespace ostrel::network
