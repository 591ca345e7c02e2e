// What bench/dnsproxy_bench.sh runs beside dnsmasq (the upstream is testing/'s dns_upstream):
//
//   dnsproxy_benchd proxy LISTEN UPSTREAM DOMAINS      the DNS proxy, refusing the domains in the
//                                                      file (one a line) and every name under them
//   dnsproxy_benchd freeport                           prints a free UDP port on 127.0.0.1
//   dnsproxy_benchd probe ADDR                         exit 0 when ADDR answers a query within 1 s
//   dnsproxy_benchd pingpong N ADDR...                 one query at a time, each ADDR in turn, N
//                                                      rounds: prints "ADDR mean_us median_us" per
//                                                      ADDR, the round trip with no queue to wait in
//
// The proxy prints "ready ADDR rules N" on standard output once it serves, then runs until SIGINT
// or SIGTERM. The proxy's resolver is the enforcer's: the domains compiled as block rules, and
// the verdict the enforcer gives a DNS name (the name or a parent domain of it blocked, which is
// what dnsmasq's --address=/domain/ matches).
#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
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
  std::cerr << "usage: dnsproxy_benchd proxy LISTEN UPSTREAM DOMAINS | freeport | probe ADDR | pingpong N ADDR...\n";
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

// The round trip of one query with nothing else in flight, for each address in turn (so that the
// machine's load falls on all of them alike): what a query costs on its own path, apart from
// queueing at a rate. A query with no reply within a second is left out. False when an address
// cannot be asked.
bool pingpong(int rounds, const std::vector<std::string>& addrs) {
  if (rounds <= 0) return false;
  struct Target {
    Target() = default;
    Target(const Target&) = delete;
    Target& operator=(const Target&) = delete;
    ~Target() {
      if (fd >= 0) close(fd);
    }
    int fd = -1;
    std::vector<double> us;
  };
  std::vector<Target> ts(addrs.size());
  for (std::size_t i = 0; i < addrs.size(); ++i) {
    auto colon = addrs[i].rfind(':');
    if (colon == std::string::npos) return false;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(std::stoi(addrs[i].substr(colon + 1))));
    if (inet_pton(AF_INET, addrs[i].substr(0, colon).c_str(), &to.sin_addr) != 1) return false;
    ts[i].fd = socket(AF_INET, SOCK_DGRAM, 0);
    timeval wait{1, 0};
    setsockopt(ts[i].fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    if (connect(ts[i].fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) return false;
  }
  // www00001.allowed.test A, the first of the benchmark's forwarded names.
  std::uint8_t q[] = {0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 8, 'w', 'w', 'w', '0', '0', '0', '0', '1', 7, 'a', 'l',
                      'l', 'o', 'w', 'e', 'd', 4, 't', 'e', 's', 't', 0, 0, 1, 0, 1};
  std::uint8_t r[1500];
  constexpr int kWarm = 50;
  for (int round = 0; round < kWarm + rounds; ++round) {
    for (auto& t : ts) {
      q[0] = static_cast<std::uint8_t>(round >> 8), q[1] = static_cast<std::uint8_t>(round);
      auto start = std::chrono::steady_clock::now();
      if (send(t.fd, q, sizeof q, 0) != static_cast<ssize_t>(sizeof q)) return false;
      bool answered = false;
      // A query lost on a busy machine (no reply within the second) is left out; a late reply to
      // it is passed over by the identifier check of the next.
      while (!answered) {
        auto n = recv(t.fd, r, sizeof r, 0);
        if (n < 0) break;
        answered = n >= 2 && r[0] == q[0] && r[1] == q[1];
      }
      std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - start;
      if (answered && round >= kWarm) t.us.push_back(took.count());
      // A pause as long as a query's gap at 10,000 per second, so that nothing stays warm on
      // purpose.
      usleep(100);
    }
  }
  for (std::size_t i = 0; i < ts.size(); ++i) {
    auto& v = ts[i].us;
    if (v.empty()) continue;
    std::sort(v.begin(), v.end());
    double sum = 0;
    for (double x : v) sum += x;
    std::printf("%s %.1f %.1f\n", addrs[i].c_str(), sum / static_cast<double>(v.size()), v[v.size() / 2]);
  }
  return true;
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
  if (args[0] == "pingpong" && args.size() >= 3) {
    return pingpong(std::stoi(args[1]), std::vector<std::string>(args.begin() + 2, args.end())) ? 0 : 1;
  }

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
