#include "testing/dns_upstream.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <asio/io_context.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include "base/address.h"

namespace ostrel::testing {

using asio::ip::tcp;
using asio::ip::udp;

namespace {

// One TCP client: each query behind its two-byte length, answered the same way.
struct TCPConn : std::enable_shared_from_this<TCPConn> {
  TCPConn(tcp::socket s, DnsUpstream& o) : sock(std::move(s)), owner(o) {}
  void read() {
    // Each handler holds self, so the connection lives while a read or write is pending and is
    // freed once a failed step ends the chain.
    auto self = shared_from_this();
    asio::async_read(sock, asio::buffer(len), [self](const std::error_code& ec, std::size_t) {
      if (ec) return;
      self->msg.resize(static_cast<std::size_t>(self->len[0] << 8 | self->len[1]));
      asio::async_read(self->sock, asio::buffer(self->msg), [self](const std::error_code& ec, std::size_t) {
        if (ec) return;
        auto a = DnsUpstream::Answer(self->msg);
        // The reply goes out behind its own big-endian length; an empty Answer is sent as a zero
        // length with no body.
        self->out = {static_cast<std::uint8_t>(a.size() >> 8), static_cast<std::uint8_t>(a.size())};
        self->out.insert(self->out.end(), a.begin(), a.end());
        asio::async_write(self->sock, asio::buffer(self->out), [self](const std::error_code& ec, std::size_t) {
          if (!ec) self->read();
        });
      });
    });
  }
  tcp::socket sock;
  DnsUpstream& owner;
  std::array<std::uint8_t, 2> len;
  std::vector<std::uint8_t> msg, out;
};

}  // namespace

struct DnsUpstream::Impl {
  explicit Impl(DnsUpstream& o) : owner(o) {}

  void receive() {
    sock.async_receive_from(asio::buffer(buf), from, [this](const std::error_code& ec, std::size_t n) {
      if (ec == asio::error::operation_aborted) return;
      if (!ec) serve(std::span(buf.data(), n));
      receive();
    });
  }

  void accept() {
    acceptor.async_accept([this](const std::error_code& ec, tcp::socket s) {
      if (ec == asio::error::operation_aborted) return;
      if (!ec) std::make_shared<TCPConn>(std::move(s), owner)->read();
      accept();
    });
  }

  void serve(std::span<const std::uint8_t> q) {
    {
      std::lock_guard lk(mu);
      // Stored before the count rises, so a test that waits for Queries() to grow then finds this
      // query or a later one in LastQuery.
      last.assign(q.begin(), q.end());
    }
    owner.queries_.fetch_add(1);
    if (owner.silent_.load()) return;
    auto a = Answer(q);
    if (!a.empty()) a.resize(a.size() + owner.padding_.load(), 0);
    std::error_code ignored;
    // from still holds this datagram's sender because the next receive is armed only after serve
    // returns; send errors are dropped.
    if (!a.empty()) sock.send_to(asio::buffer(a), from, 0, ignored);
  }

  DnsUpstream& owner;
  asio::io_context io{1};
  udp::socket sock{io};
  tcp::acceptor acceptor{io};
  std::array<std::uint8_t, 1500> buf;
  udp::endpoint from;
  mutable std::mutex mu;
  std::vector<std::uint8_t> last;  // guarded by mu
  std::jthread thread;
};

DnsUpstream::DnsUpstream() : impl_(std::make_unique<Impl>(*this)) {}

DnsUpstream::~DnsUpstream() {
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

base::Result<std::unique_ptr<DnsUpstream>> DnsUpstream::Start(const std::string& listen) {
  auto hp = base::SplitHostPort(listen);
  std::error_code ec;
  asio::ip::address ip;
  // 65536 marks a port that did not parse; only one to five digits replace it, so a port of "http"
  // or "99999" fails below.
  unsigned port = 65536;
  if (hp) {
    ip = asio::ip::make_address(hp->first, ec);
    const std::string& p = hp->second;
    if (!p.empty() && p.size() <= 5 && p.find_first_not_of("0123456789") == std::string::npos) port = std::stoul(p);
  }
  if (!hp || ec || port > 65535) return base::Fail("dns upstream: bad address " + listen);

  std::unique_ptr<DnsUpstream> up(new DnsUpstream());
  Impl& im = *up->impl_;
  im.sock.open(ip.is_v4() ? udp::v4() : udp::v6(), ec);
  if (!ec) im.sock.bind(udp::endpoint(ip, static_cast<unsigned short>(port)), ec);
  if (ec) return base::Fail("dns upstream: listen " + listen + ": " + ec.message());
  // A burst of a thousand forwards waits in the kernel while the one thread answers.
  im.sock.set_option(asio::socket_base::receive_buffer_size(4 << 20), ec);
  im.receive();
  // TCP on the same port, for forwarders that ask over TCP (dnsmasq, for TCP clients); no port
  // for it is no error.
  auto bound = im.sock.local_endpoint(ec);
  if (!ec) im.acceptor.open(bound.protocol() == udp::v4() ? tcp::v4() : tcp::v6(), ec);
  if (!ec) im.acceptor.bind(tcp::endpoint(bound.address(), bound.port()), ec);
  if (!ec) im.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) im.accept();
  im.thread = std::jthread([&im] { im.io.run(); });
  return up;
}

std::string DnsUpstream::Addr() const {
  std::error_code ec;
  auto e = impl_->sock.local_endpoint(ec);
  return e.address().to_string() + ":" + std::to_string(e.port());
}

std::vector<std::uint8_t> DnsUpstream::LastQuery() const {
  std::lock_guard lk(impl_->mu);
  return impl_->last;
}

std::vector<std::uint8_t> DnsUpstream::Answer(std::span<const std::uint8_t> query) {
  if (query.size() < 12) return {};
  std::size_t pos = 12;
  while (pos < query.size() && query[pos] != 0) {
    // A compressed name (top two bits of a length byte set) is not followed; the query gets no
    // answer.
    if (query[pos] & 0xC0) return {};
    pos += 1 + query[pos];
  }
  pos += 1 + 4;  // the terminating zero, type and class
  // A name that runs past the end, or a question without type and class, fails here: a bare
  // 12-byte header gives pos 17.
  if (pos > query.size()) return {};
  std::vector<std::uint8_t> a(query.begin(), query.begin() + static_cast<std::ptrdiff_t>(pos));
  // Keeps the query id in bytes 0 and 1; 0x81 marks a response with recursion desired, and 0x80
  // marks recursion available with no error.
  a[2] = 0x81;
  a[3] = 0x80;
  a[4] = 0, a[5] = 1;    // one question
  a[6] = 0, a[7] = 1;    // one answer
  std::fill(a.begin() + 8, a.begin() + 12, 0);
  bool aaaa = query[pos - 4] == 0 && query[pos - 3] == 28;
  // The answer's name is a pointer to offset 12, the question's name, followed by type, class IN,
  // TTL 60 and the data length.
  const std::uint8_t rr[] = {0xC0, 0x0C, 0, static_cast<std::uint8_t>(aaaa ? 28 : 1), 0, 1, 0, 0, 0, 60, 0,
                             static_cast<std::uint8_t>(aaaa ? 16 : 4)};
  a.insert(a.end(), std::begin(rr), std::end(rr));
  if (aaaa) {
    a.insert(a.end(), kAddress6.begin(), kAddress6.end());
  } else {
    a.insert(a.end(), kAddress.begin(), kAddress.end());
  }
  return a;
}

std::vector<std::uint8_t> DnsQuery(std::uint16_t id, std::initializer_list<std::string_view> labels,
                                   std::uint16_t type) {
  std::vector<std::uint8_t> q = {static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id), 0x01, 0x00, 0, 1,
                                 0, 0, 0, 0, 0, 0};
  for (auto l : labels) {
    q.push_back(static_cast<std::uint8_t>(l.size()));
    q.insert(q.end(), l.begin(), l.end());
  }
  q.insert(q.end(), {0, static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type), 0, 1});
  return q;
}

std::optional<std::vector<std::uint8_t>> DnsAsk(const std::string& server, const std::vector<std::uint8_t>& query,
                                                std::chrono::milliseconds wait) {
  asio::io_context io;
  udp::socket sock(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto hp = base::SplitHostPort(server).value();
  udp::endpoint to(asio::ip::make_address(hp.first), static_cast<unsigned short>(std::stoi(hp.second)));
  sock.send_to(asio::buffer(query), to);
  std::vector<std::uint8_t> buf(2048);
  std::optional<std::vector<std::uint8_t>> got;
  udp::endpoint from;
  sock.async_receive_from(asio::buffer(buf), from, [&](const std::error_code& ec, std::size_t n) {
    if (ec) return;
    buf.resize(n);
    got = std::move(buf);
  });
  io.run_for(wait);
  // On timeout the pending receive is cancelled and its aborted handler is run, so it never
  // touches buf or got after they go out of scope.
  if (!io.stopped()) {
    sock.cancel();
    io.run();
  }
  return got;
}

}  // namespace ostrel::testing
