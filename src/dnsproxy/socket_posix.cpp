/*
 * Implements the socket helpers with Linux's recvmmsg and sendmmsg, handling at most kMaxBatch
 * datagrams per system call. receiveBatch points one message header at each Datagram's buffer and
 * endpoint storage, then copies back each length and sender size. sendBatch walks the span in
 * chunks, retries interrupted calls, waits for room when the send buffer is full, and otherwise
 * steps past the datagram that failed.
 */
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>

#include "dnsproxy/socket_internal.h"

namespace ostrel::dnsproxy {

namespace {
// receiveBatch reads no more than this even when d is longer; sendBatch sends a longer span in
// chunks of this size.
constexpr std::size_t kMaxBatch = 64;
}

void prepareListener(asio::detail::socket_type s, bool tcp) {
  // UDP listeners get no option here, and a failing setsockopt is ignored, so bind goes ahead
  // either way.
  if (!tcp) return;
  int on = 1;
  (void)setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
}

std::size_t receiveBatch(asio::ip::udp::socket& s, std::span<Datagram> d, std::error_code& ec) {
  ec.clear();
  std::array<mmsghdr, kMaxBatch> hdr{};
  std::array<iovec, kMaxBatch> iov{};
  std::size_t n = std::min(d.size(), kMaxBatch);
  for (std::size_t i = 0; i < n; ++i) {
    iov[i] = {d[i].data, d[i].cap};
    hdr[i].msg_hdr.msg_iov = &iov[i];
    hdr[i].msg_hdr.msg_iovlen = 1;
    hdr[i].msg_hdr.msg_name = d[i].peer.data();
    // namelen starts at the endpoint's full capacity so that either an IPv4 or an IPv6 sender
    // fits; it is cut to the real size after the call.
    hdr[i].msg_hdr.msg_namelen = static_cast<socklen_t>(d[i].peer.capacity());
  }
  int got;
  do {
    got = ::recvmmsg(s.native_handle(), hdr.data(), static_cast<unsigned>(n), MSG_DONTWAIT, nullptr);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    // EAGAIN means nothing was waiting, so 0 is returned with ec left clear.
    if (errno != EAGAIN && errno != EWOULDBLOCK) ec = std::error_code(errno, std::system_category());
    return 0;
  }
  for (int i = 0; i < got; ++i) {
    d[i].len = hdr[i].msg_len;
    if (hdr[i].msg_hdr.msg_namelen > 0) d[i].peer.resize(hdr[i].msg_hdr.msg_namelen);
  }
  return static_cast<std::size_t>(got);
}

void sendBatch(asio::ip::udp::socket& s, std::span<const Datagram> d) {
  int waits = 0;
  while (!d.empty()) {
    std::array<mmsghdr, kMaxBatch> hdr{};
    std::array<iovec, kMaxBatch> iov{};
    std::size_t n = std::min(d.size(), kMaxBatch);
    for (std::size_t i = 0; i < n; ++i) {
      iov[i] = {d[i].data, d[i].len};
      hdr[i].msg_hdr.msg_iov = &iov[i];
      hdr[i].msg_hdr.msg_iovlen = 1;
      // Port 0 marks a datagram with no peer; msg_name stays null and the connected socket's peer
      // is used.
      if (d[i].peer.port() != 0) {
        hdr[i].msg_hdr.msg_name = const_cast<void*>(static_cast<const void*>(d[i].peer.data()));
        hdr[i].msg_hdr.msg_namelen = static_cast<socklen_t>(d[i].peer.size());
      }
    }
    int sent = ::sendmmsg(s.native_handle(), hdr.data(), static_cast<unsigned>(n), MSG_DONTWAIT);
    if (sent < 0 && errno == EINTR) continue;
    // waits counts over the whole call, not per chunk: after eight polls of up to 100 ms each, a
    // further EAGAIN drops one datagram at a time.
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && ++waits <= 8) {
      // A full send buffer (a burst of replies): wait for room rather than drop them.
      pollfd p{s.native_handle(), POLLOUT, 0};
      (void)::poll(&p, 1, 100);
      continue;
    }
    // The first one failed (an unreachable client, a buffer that stays full): it is dropped, the
    // rest go on.
    d = d.subspan(sent > 0 ? static_cast<std::size_t>(sent) : 1);
  }
}

}  // namespace ostrel::dnsproxy
