// dns_upstream [LISTEN]: the upstream stand-in as a program, for the DNS benchmark and the demo.
// Serves on LISTEN (default "127.0.0.1:0"), prints "ready ADDR" once it does, and runs until it is
// killed.
#include <chrono>
#include <iostream>
#include <string>
#include <thread>

#include "testing/dns_upstream.h"

int main(int argc, char** argv) {
  if (argc > 2) {
    std::cerr << "usage: dns_upstream [LISTEN]\n";
    return 2;
  }
  auto up = ostrel::testing::DnsUpstream::Start(argc == 2 ? argv[1] : "127.0.0.1:0");
  if (!up) {
    std::cerr << up.error().text() << "\n";
    return 1;
  }
  std::cout << "ready " << (*up)->Addr() << std::endl;
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
