// What bench/dnsproxy_bench.sh runs beside dnsmasq (the upstream is testing/'s dns_upstream):
//
//   dnsproxy_benchd proxy LISTEN UPSTREAM DOMAINS      the DNS proxy, refusing the domains in the
//                                                      file (one a line) and every name under them
//   dnsproxy_benchd freeport                           prints a free UDP port on 127.0.0.1
//   dnsproxy_benchd probe ADDR                         exit 0 when ADDR answers a query within 1 s
//
// The proxy prints "ready ADDR rules N" on standard output once it serves, then runs until SIGINT
// or SIGTERM. The proxy's resolver is the enforcer's: the domains compiled as block rules, and
// the verdict the enforcer gives a DNS name (the name or a parent domain of it blocked, which is
// what dnsmasq's --address=/domain/ matches).
#include <malloc.h>
#include <signal.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include "base/context.h"
#include "dnsproxy/dnsproxy.h"
#include "enforce/rules.h"
#include "policy/policy.h"

namespace {

using namespace ostrel;

// The enforcer's compiled rules, asked the way the enforcer asks them for each DNS name.
class CompiledRules : public dnsproxy::Resolver {
 public:
  // One name a line; blank lines and "#" comments skipped. The policy record is dropped once
  // compiled, so the process holds only what the proxy's verdicts need.
  bool Load(const std::string& path) {
    std::ifstream in(path);
    if (!in) return false;
    {
      policy::Policy p;
      std::string line;
      while (std::getline(in, line)) {
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        if (line.empty() || line.front() == '#') continue;
        p.WebFilter.CustomRules.push_back({"domain", std::move(line), "block", ""});
      }
      rules_.Set(enforce::compile(p));
    }
    malloc_trim(0);
    return true;
  }

  std::size_t size() const { return rules_.Get()->DomainCount(); }

  bool Blocked(const std::string& name) override { return rules_.EvaluateDNSName(name) == enforce::Decision::Block; }

 private:
  enforce::CurrentRules rules_;
};

// Waits for SIGINT or SIGTERM (blocked in every thread, taken here), then cancels.
void cancelOnSignal(const sigset_t& set, const base::CancelFunc& cancel) {
  int sig = 0;
  sigwait(&set, &sig);
  cancel();
}

int usage() {
  std::cerr << "usage: dnsproxy_benchd proxy LISTEN UPSTREAM DOMAINS | freeport | probe ADDR\n";
  return 2;
}

// One query for probe.invalid; true when any reply with its identifier comes back within 1 s.
bool probe(const std::string& addr) {
  using asio::ip::udp;
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return false;
  asio::io_context io;
  std::error_code ec;
  auto ip = asio::ip::make_address(addr.substr(0, colon), ec);
  if (ec) return false;
  udp::endpoint to(ip, static_cast<unsigned short>(std::stoi(addr.substr(colon + 1))));
  udp::socket s(io, udp::endpoint(to.protocol(), 0));
  const std::uint8_t q[] = {0x7e, 0x57, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 5, 'p', 'r', 'o', 'b', 'e',
                            7, 'i', 'n', 'v', 'a', 'l', 'i', 'd', 0, 0, 1, 0, 1};
  s.send_to(asio::buffer(q), to, 0, ec);
  if (ec) return false;
  std::uint8_t buf[1500];
  udp::endpoint from;
  bool ok = false;
  s.async_receive_from(asio::buffer(buf), from, [&](const std::error_code& e, std::size_t n) {
    ok = !e && n >= 2 && buf[0] == 0x7e && buf[1] == 0x57;
  });
  io.run_for(std::chrono::seconds(1));
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return usage();

  if (args[0] == "freeport" && args.size() == 1) {
    asio::io_context io;
    asio::ip::udp::socket s(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    std::cout << s.local_endpoint().port() << std::endl;
    return 0;
  }

  if (args[0] == "probe" && args.size() == 2) return probe(args[1]) ? 0 : 1;

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());

  if (args[0] == "proxy" && args.size() == 4) {
    auto domains = std::make_shared<CompiledRules>();
    if (!domains->Load(args[3])) {
      std::cerr << "cannot read " << args[3] << "\n";
      return 1;
    }
    auto p = dnsproxy::Proxy::New(args[1], args[2], domains, nullptr);
    std::jthread stopper([&] { cancelOnSignal(set, cancel); });
    std::jthread announce([&, ctx = ctx] {
      while (p->Addr().empty() && !ctx.wait_for(std::chrono::milliseconds(1))) {
      }
      if (!p->Addr().empty()) std::cout << "ready " << p->Addr() << " rules " << domains->size() << std::endl;
    });
    auto r = p->Run(ctx);
    if (!r) {
      std::cerr << r.error().text() << "\n";
      std::_Exit(1);
    }
    return 0;
  }
  return usage();
}
