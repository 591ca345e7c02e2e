// A stand-in for an upstream DNS server on loopback: answers every query with one fixed A record
// (an AAAA record to a query of that type), or stays silent on demand. Over TCP on the same port
// it answers too (never silent, not counted), for forwarders that ask over TCP. For the DNS proxy's tests, its benchmark and the demo.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ostrel::testing {

class DnsUpstream {
 public:
  // The address of every answer (TEST-NET-1).
  static constexpr std::array<std::uint8_t, 4> kAddress{192, 0, 2, 1};
  // The address of every AAAA answer, 2001:db8::1 (documentation prefix).
  static constexpr std::array<std::uint8_t, 16> kAddress6{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

  // Serves on listen ("127.0.0.1:0" picks a free port) from a thread of its own.
  static base::Result<std::unique_ptr<DnsUpstream>> Start(const std::string& listen = "127.0.0.1:0");
  ~DnsUpstream();
  DnsUpstream(const DnsUpstream&) = delete;
  DnsUpstream& operator=(const DnsUpstream&) = delete;

  // "127.0.0.1:PORT".
  std::string Addr() const;
  // While silent, queries are counted and recorded but not answered.
  void SetSilent(bool silent) { silent_.store(silent); }
  // Bytes appended to every UDP answer (0 by default): an answer longer than a datagram may be.
  void SetPadding(std::size_t bytes) { padding_.store(bytes); }
  // Datagrams received so far, answered or not.
  std::size_t Queries() const { return queries_.load(); }
  // The bytes of the last datagram received.
  std::vector<std::uint8_t> LastQuery() const;

  // The answer to query: its header as a response with one answer, its question, and an A record
  // for kAddress (an AAAA record for kAddress6 when the question asks for AAAA; TTL 60). Empty when the query has no complete question: no reply then.
  static std::vector<std::uint8_t> Answer(std::span<const std::uint8_t> query);

 private:
  DnsUpstream();
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::atomic<bool> silent_{false};
  std::atomic<std::size_t> padding_{0};
  std::atomic<std::size_t> queries_{0};
};

// A query for the labels: id, recursion desired, one question of type A, class IN.
std::vector<std::uint8_t> DnsQuery(std::uint16_t id, std::initializer_list<std::string_view> labels,
                                   std::uint16_t type = 1);
// Sends query to server ("127.0.0.1:PORT") from a socket of its own; the reply, or none within wait.
std::optional<std::vector<std::uint8_t>> DnsAsk(const std::string& server, const std::vector<std::uint8_t>& query,
                                                std::chrono::milliseconds wait);

}  // namespace ostrel::testing
