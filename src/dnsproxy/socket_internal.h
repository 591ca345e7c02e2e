// The platform's side of the proxy's UDP sockets: options set before a listening socket is bound,
// and datagrams read and sent in batches.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <system_error>

#include <asio/detail/socket_types.hpp>
#include <asio/ip/udp.hpp>

namespace ostrel::dnsproxy {

// Windows: the port is the proxy's alone (SO_EXCLUSIVEADDRUSE), so that no other program can bind
// it beside or over the proxy. Elsewhere: a TCP port is taken again at once after a restart
// (SO_REUSEADDR), as ports below 1024 need privileges there anyway.
void prepareListener(asio::detail::socket_type s, bool tcp);

// One datagram of a batch: its buffer, and once read its length and sender.
struct Datagram {
  std::uint8_t* data = nullptr;
  std::size_t cap = 0;
  std::size_t len = 0;
  asio::ip::udp::endpoint peer;
};

// Reads the datagrams waiting on s (non-blocking), at most d.size(); how many were read, 0 when
// none wait. A datagram longer than its buffer is cut to it where the system allows (Linux) and
// skipped where reading it fails (Windows). ec is set on any other failure.
std::size_t receiveBatch(asio::ip::udp::socket& s, std::span<Datagram> d, std::error_code& ec);

// Sends each datagram to its peer (or, on a connected socket with no peer given, to the socket's);
// failures are skipped: a client asks again or gives up.
void sendBatch(asio::ip::udp::socket& s, std::span<const Datagram> d);

}  // namespace ostrel::dnsproxy
