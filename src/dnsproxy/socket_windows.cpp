#include <chrono>
#include <thread>

#include "dnsproxy/socket_internal.h"

namespace ostrel::dnsproxy {

void prepareListener(asio::detail::socket_type s, bool) {
  int on = 1;  // a BOOL
  (void)setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
}

// One datagram a call: the listening socket is non-blocking, so a read with none waiting ends the
// batch.
std::size_t receiveBatch(asio::ip::udp::socket& s, std::span<Datagram> d, std::error_code& ec) {
  ec.clear();
  std::size_t got = 0;
  while (got < d.size()) {
    std::error_code e;
    std::size_t n = s.receive_from(asio::buffer(d[got].data, d[got].cap), d[got].peer, 0, e);
    if (e == asio::error::would_block || e == asio::error::try_again) break;
    if (e == asio::error::message_size) {
      d[got].len = d[got].cap;  // longer than the buffer: taken as one that fills it (too long)
      ++got;
      continue;
    }
    if (e) {
      if (got == 0) ec = e;
      break;
    }
    d[got++].len = n;
  }
  return got;
}

void sendBatch(asio::ip::udp::socket& s, std::span<const Datagram> d) {
  for (const Datagram& g : d) {
    // The socket is non-blocking: a full send buffer (a burst of replies) waits for room, up to
    // 100 ms, rather than drop the reply. Wine may call the socket writable while a send still
    // would block, so the wait is by time, not by a count of tries.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
    for (;;) {
      std::error_code ec;
      if (g.peer.port() != 0) {
        s.send_to(asio::buffer(g.data, g.len), g.peer, 0, ec);
      } else {
        s.send(asio::buffer(g.data, g.len), 0, ec);
      }
      if (ec != asio::error::would_block && ec != asio::error::try_again) break;
      if (std::chrono::steady_clock::now() >= giveUp) break;
      std::error_code ignored;
      s.wait(asio::ip::udp::socket::wait_write, ignored);
      std::this_thread::yield();
    }
  }
}

}  // namespace ostrel::dnsproxy
