// first_refusal PORT NAME [TIMEOUT_MS]: asks the DNS server on 127.0.0.1:PORT for NAME every 5 ms
// from one socket until an answer says NXDOMAIN, then prints the milliseconds that took and exits
// 0; exits 1 after TIMEOUT_MS (default 120000). bench/agent_rules times a policy's first refusal
// with it: a process started per try would take a good part of a core from the agent it measures.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

// A query for name's A record with the given identifier.
std::string query(std::uint16_t id, std::string_view name) {
  std::string q = {static_cast<char>(id >> 8), static_cast<char>(id & 0xFF), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t dot = name.find('.', start);
    if (dot == std::string_view::npos) dot = name.size();
    q += static_cast<char>(dot - start);
    q.append(name.substr(start, dot - start));
    start = dot + 1;
  }
  q += '\0';
  q.append({0, 1, 0, 1});  // A, IN
  return q;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: first_refusal PORT NAME [TIMEOUT_MS]\n");
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const std::string_view name = argv[2];
  const long timeoutMs = argc > 3 ? std::atol(argv[3]) : 120000;
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return 1;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  auto elapsed = [&] { return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count(); };
  std::uint16_t id = 0;
  while (elapsed() < timeoutMs) {
    std::string q = query(++id, name);
    (void)::sendto(fd, q.data(), q.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, 5) > 0) {
      unsigned char reply[512];
      ssize_t n = ::recv(fd, reply, sizeof reply, 0);
      if (n >= 4 && (reply[3] & 0x0F) == 3) {
        std::printf("%lld\n", static_cast<long long>(elapsed()));
        ::close(fd);
        return 0;
      }
    }
  }
  ::close(fd);
  return 1;
}
