#include "dnsproxy/dnsproxy.h"

#include <array>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "dnsproxy/dnsproxy_internal.h"

namespace ostrel::dnsproxy {
namespace {

using asio::ip::udp;

constexpr std::size_t kQueryBuffer = 512;
constexpr std::size_t kReplyBuffer = 1500;
// I/O threads: the receive path's, and one more that takes forwards when it falls behind.
constexpr int kThreads = 2;
// How many more exchanges the receive path's thread holds before a forward goes to another.
constexpr std::size_t kSpill = 4;

base::Error sysError(std::string what, const std::error_code& ec) {
  return base::Error(what + ": " + ec.message(), ec.value());
}

// "host:port", "[v6]:port", ":port".
base::Result<std::pair<std::string, std::string>> splitHostPort(std::string_view addr) {
  auto fail = [&](std::string_view why) { return base::Fail(base::Errorf("address {}: {}", addr, why)); };
  std::string_view host;
  std::size_t colon;
  if (addr.starts_with('[')) {
    auto end = addr.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 >= addr.size() || addr[end + 1] != ':') return fail("missing port in address");
    host = addr.substr(1, end - 1);
    colon = end + 1;
  } else {
    colon = addr.rfind(':');
    if (colon == std::string_view::npos) return fail("missing port in address");
    host = addr.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
  }
  return std::pair{std::string(host), std::string(addr.substr(colon + 1))};
}

// A UDP address: numeric hosts and ports directly, names through the system's resolver (an IPv4
// address preferred). An empty host is every IPv4 address.
base::Result<udp::endpoint> resolveUDP(asio::io_context& io, std::string_view addr) {
  ASSIGN_OR_RETURN(auto hp, splitHostPort(addr));
  auto& [host, port] = hp;
  std::uint16_t num = 0;
  auto [end, perr] = std::from_chars(port.data(), port.data() + port.size(), num);
  bool numericPort = !port.empty() && perr == std::errc() && end == port.data() + port.size();
  std::error_code ec;
  if (numericPort) {
    if (host.empty()) return udp::endpoint(udp::v4(), num);
    auto ip = asio::ip::make_address(host, ec);
    if (!ec) return udp::endpoint(ip, num);
  }
  udp::resolver r(io);
  auto results = r.resolve(host.empty() ? std::string("0.0.0.0") : host, port, udp::resolver::flags(), ec);
  if (ec) return base::Fail(sysError("lookup " + host + " port " + port, ec));
  std::optional<udp::endpoint> found;
  for (const auto& e : results) {
    if (!found || (e.endpoint().address().is_v4() && !found->address().is_v4())) found = e.endpoint();
  }
  if (!found) return base::Fail(base::Errorf("lookup {}: no such host", host));
  return *found;
}

std::string endpointText(const udp::endpoint& e) {
  auto ip = e.address().to_string();
  if (e.address().is_v6()) ip = "[" + ip + "]";
  return ip + ":" + std::to_string(e.port());
}

}  // namespace

// One Run's sockets and threads. Each I/O thread runs an io_context of its own; the first also
// reads the serving socket, one query at a time (one receive path). An Exchange (its socket, its
// timer, its handlers) lives on one thread only, so it needs no lock, and a slow upstream holds up
// only its own query. Forwards stay on the receive path's thread while it keeps up, which spares a
// light load the hand-over to another thread; under a heavy one they spill over to the second.
// Replies to clients leave through the serving socket from either thread: a send reads the
// socket's descriptor and nothing else, and the socket is closed only after both threads end.
class Proxy::Server {
 public:
  explicit Server(Proxy& p)
      : res_(p.res_), onBlock_(p.onBlock_), onQuery_(p.OnQuery), timeout_(p.Timeout), maxForwards_(p.MaxForwards),
        workers_(makeWorkers()), conn_(workers_[0]->io) {}

  // Resolves and binds; the upstream's address is resolved once, here.
  base::Result<void> open(const std::string& listen, const std::string& upstream) {
    ASSIGN_OR_RETURN(auto local, resolveUDP(workers_[0]->io, listen), "dnsproxy: resolve listen");
    std::error_code ec;
    conn_.open(local.protocol(), ec);
    if (!ec) conn_.bind(local, ec);
    if (ec) {
      std::error_code ignored;
      conn_.close(ignored);
      return base::Fail(base::Wrap("dnsproxy: listen: ", sysError("listen udp " + endpointText(local), ec)));
    }
    // An upstream that does not resolve fails each forward (SERVFAIL), not the proxy.
    if (auto up = resolveUDP(workers_[0]->io, upstream)) upstream_ = *up;
    return {};
  }

  std::string addr() const {
    std::error_code ec;
    auto e = conn_.local_endpoint(ec);
    return ec ? std::string() : endpointText(e);
  }

  // Serves until ctx is done; the port is closed when it returns.
  void serve(const base::Context& ctx) {
    receive();
    std::vector<std::jthread> threads;
    for (auto& w : workers_) {
      // A thread without exchanges waits for some rather than end.
      threads.emplace_back([&io = w->io] {
        auto guard = asio::make_work_guard(io);
        runIO(io);
      });
    }
    ctx.wait();
    for (auto& w : workers_) w->io.stop();
    threads.clear();
    std::error_code ec;
    conn_.close(ec);
  }

 private:
  struct Exchange;

  // One I/O thread's context and the exchanges it holds.
  struct Worker {
    asio::io_context io{1};
    std::atomic<std::size_t> inFlight{0};
  };

  static std::vector<std::unique_ptr<Worker>> makeWorkers() {
    std::vector<std::unique_ptr<Worker>> ws;
    for (int i = 0; i < kThreads; ++i) ws.push_back(std::make_unique<Worker>());
    return ws;
  }

  // The receive path's own worker unless it holds kSpill exchanges more than another.
  Worker& pickWorker() {
    Worker* best = workers_[0].get();
    std::size_t bestLoad = best->inFlight.load(std::memory_order_relaxed);
    for (std::size_t i = 1; i < workers_.size(); ++i) {
      auto load = workers_[i]->inFlight.load(std::memory_order_relaxed) + kSpill;
      if (load < bestLoad) best = workers_[i].get(), bestLoad = load;
    }
    return *best;
  }

  static void runIO(asio::io_context& io) {
    for (;;) {
      try {
        io.run();
        return;
      } catch (const std::exception&) {
        // As in receive: one exchange is lost, the others go on.
      }
    }
  }

  void receive() {
    conn_.async_receive_from(asio::buffer(buf_), sender_, [this](const std::error_code& ec, std::size_t n) {
      // A failed read is skipped (on Windows a datagram longer than the buffer fails it).
      if (!ec) {
        try {
          handle(std::span(buf_.data(), n), sender_);
        } catch (const std::exception&) {
          // A callback or an allocation failed: that query is lost, serving goes on.
        }
      }
      if (ec != asio::error::operation_aborted && ec != asio::error::bad_descriptor) receive();
    });
  }

  void handle(std::span<const std::uint8_t> query, const udp::endpoint& sender) {
    switch (decide(query, res_.get(), onBlock_, onQuery_)) {
      case Verdict::Drop:
        return;
      case Verdict::Refuse:
        reply(buildNXDOMAIN(query), sender);
        return;
      case Verdict::Forward:
        forward(query, sender);
        return;
    }
  }

  void forward(std::span<const std::uint8_t> query, const udp::endpoint& sender);

  // Send errors are ignored: the client asks again or gives up.
  void reply(std::span<const std::uint8_t> bytes, const udp::endpoint& to) {
    std::error_code ec;
    conn_.send_to(asio::buffer(bytes.data(), bytes.size()), to, 0, ec);
  }

  const std::shared_ptr<Resolver> res_;
  const dnsproxy::OnBlock onBlock_;
  const dnsproxy::OnQuery onQuery_;
  const std::chrono::milliseconds timeout_;
  const std::size_t maxForwards_;
  std::optional<udp::endpoint> upstream_;
  // Exchanges not finished yet. Declared before workers_, so it outlives the exchanges that the
  // contexts drop unfinished when they go away.
  std::atomic<std::size_t> inFlight_{0};
  std::vector<std::unique_ptr<Worker>> workers_;
  udp::socket conn_;
  std::array<std::uint8_t, kQueryBuffer> buf_;
  udp::endpoint sender_;
};

struct Proxy::Server::Exchange : std::enable_shared_from_this<Exchange> {
  Exchange(Server& s, Worker& w, std::span<const std::uint8_t> q, const udp::endpoint& to)
      : server(s), worker(w), sock(w.io), timer(w.io), client(to), len(q.size()) {
    std::copy(q.begin(), q.end(), query.begin());
    server.inFlight_.fetch_add(1, std::memory_order_relaxed);
    worker.inFlight.fetch_add(1, std::memory_order_relaxed);
  }
  ~Exchange() {
    if (!finished) finish();
  }

  // Gives the exchange's place back before its answer goes out: a client that has its answer
  // finds the place free, though the last handlers may still hold this object a moment longer.
  void finish() {
    finished = true;
    worker.inFlight.fetch_sub(1, std::memory_order_relaxed);
    server.inFlight_.fetch_sub(1, std::memory_order_release);
  }

  std::span<const std::uint8_t> q() const { return {query.data(), len}; }

  // On the exchange's own thread, as every handler below.
  void start() {
    std::error_code ec;
    sock.open(server.upstream_->protocol(), ec);
    if (!ec) sock.connect(*server.upstream_, ec);
    if (!ec) sock.send(asio::buffer(query.data(), len), 0, ec);
    if (ec) {
      finish();
      server.reply(buildServFail(q()), client);
      return;
    }
    sock.async_receive(asio::buffer(reply),
                       [self = shared_from_this()](const std::error_code& ec, std::size_t n) { self->received(ec, n); });
    timer.expires_after(server.timeout_);
    timer.async_wait([self = shared_from_this()](const std::error_code& ec) { self->expired(ec); });
  }

  // The reply is passed on unchecked: its identifier and question are the upstream's business.
  void received(const std::error_code& ec, std::size_t n) {
    if (finished) return;
    finish();
    timer.cancel();
    if (ec) {
      server.reply(buildServFail(q()), client);
    } else {
      server.reply(std::span(reply.data(), n), client);
    }
  }

  void expired(const std::error_code& ec) {
    if (ec || finished) return;
    finish();
    std::error_code ignored;
    sock.close(ignored);
    server.reply(buildServFail(q()), client);
  }

  Server& server;
  Worker& worker;
  udp::socket sock;
  asio::steady_timer timer;
  const udp::endpoint client;
  std::array<std::uint8_t, kQueryBuffer> query;
  const std::size_t len;
  std::array<std::uint8_t, kReplyBuffer> reply;
  bool finished = false;
};

void Proxy::Server::forward(std::span<const std::uint8_t> query, const udp::endpoint& sender) {
  // Only this receive path adds exchanges, so the count cannot pass the cap between check and add.
  if (!upstream_ || inFlight_.load(std::memory_order_acquire) >= maxForwards_) {
    reply(buildServFail(query), sender);
    return;
  }
  Worker& w = pickWorker();
  auto x = std::make_shared<Exchange>(*this, w, query, sender);
  if (&w == workers_[0].get()) {
    x->start();  // the receive path's own thread
  } else {
    asio::post(w.io, [x] { x->start(); });
  }
}

Proxy::Proxy(std::string listen, std::string upstream, std::shared_ptr<Resolver> res, dnsproxy::OnBlock onBlock)
    : listen_(std::move(listen)), upstream_(std::move(upstream)), res_(std::move(res)), onBlock_(std::move(onBlock)) {}

std::unique_ptr<Proxy> Proxy::New(std::string listen, std::string upstream, std::shared_ptr<Resolver> res,
                                  dnsproxy::OnBlock onBlock) {
  return std::unique_ptr<Proxy>(new Proxy(std::move(listen), std::move(upstream), std::move(res), std::move(onBlock)));
}

base::Result<void> Proxy::Run(const base::Context& ctx) {
  Server s(*this);
  RETURN_IF_ERROR(s.open(listen_, upstream_));
  {
    std::lock_guard lk(mu_);
    addr_ = s.addr();
  }
  s.serve(ctx);
  std::lock_guard lk(mu_);
  addr_.clear();
  return {};
}

std::string Proxy::Addr() const {
  std::lock_guard lk(mu_);
  return addr_;
}

}  // namespace ostrel::dnsproxy
