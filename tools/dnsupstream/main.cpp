// dnsupstream: the upstream DNS stand-in of the tests (testing/dns_upstream) as a program, for
// trying the agent's DNS proxy on this machine without reaching a real resolver.
//
//   dnsupstream [-listen 127.0.0.1:0]
//
// Answers every query with one A record, 192.0.2.1 (TEST-NET-1). Prints "dnsupstream: listening
// on ADDR" once it serves, and serves until SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "base/flags.h"
#include "testing/dns_upstream.h"

int main(int argc, char** argv) {
  using namespace ostrel;
  base::FlagSet fs("dnsupstream");
  std::string* listen = fs.String("listen", "127.0.0.1:0", "UDP address to answer on (port 0: a free one)");
  fs.ParseOrExit(std::vector<std::string>(argv + 1, argv + argc));

  // Every thread inherits the blocked signals; this one takes them with sigwait.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);

  auto up = testing::DnsUpstream::Start(*listen);
  if (!up) {
    std::fprintf(stderr, "dnsupstream: %s\n", up.error().text().c_str());
    return 1;
  }
  std::printf("dnsupstream: listening on %s, answering every name with 192.0.2.1\n", (*up)->Addr().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stops, &sig);
  std::printf("dnsupstream: stopped after %zu queries\n", (*up)->Queries());
  return 0;
}
