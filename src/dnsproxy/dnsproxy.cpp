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
// How many more exchanges the receive path's thread holds before a forward goes to another.
constexpr std::size_t kSpill = 4;
// Idle exchanges (their buffers) a thread keeps for the next forwards.
constexpr std::size_t kIdle = 64;

// I/O threads unless set: the receive path's, and on a machine with cores to spare one more that
// takes forwards when it falls behind.
int ioThreads(int wanted) {
  if (wanted > 0) return wanted;
  return std::thread::hardware_concurrency() > 2 ? 2 : 1;
}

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
// reads the serving socket, one query at a time (one receive path). An exchange (its socket, its
// buffers, its deadline) lives on one thread only, so it needs no lock, and a slow upstream holds
// up only its own query. Forwards stay on the receive path's thread while it keeps up, which spares
// a light load the hand-over to another thread; under a heavy one they spill over to the second.
// Replies to clients leave through the serving socket from either thread: a send reads the
// socket's descriptor and nothing else, and the socket is closed only after both threads end.
//
// What a forward costs is kept off the path of each query: an exchange and its buffers are kept
// for a later one, and one timer per thread watches the oldest deadline instead of one timer per
// exchange. The upstream socket is the one thing not kept: each forward opens its own, from a
// fresh random port, so an off-path sender cannot learn the port of the next one and race the
// upstream with a forged answer.
class Proxy::Server {
 public:
  explicit Server(Proxy& p)
      : res_(p.res_), onBlock_(p.onBlock_), onQuery_(p.OnQuery), timeout_(p.Timeout), maxForwards_(p.MaxForwards),
        workers_(makeWorkers(ioThreads(p.IOThreads))), conn_(workers_[0]->io) {}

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
  // One upstream exchange; between exchanges, its buffers wait for the next.
  struct Exchange {
    explicit Exchange(asio::io_context& io) : sock(io) {}

    std::span<const std::uint8_t> q() const { return {query.data(), len}; }

    udp::socket sock;  // connected to the upstream while the exchange lasts
    bool answered = false;  // the client has had its reply or its SERVFAIL
    udp::endpoint client;
    std::chrono::steady_clock::time_point deadline;
    Exchange* older = nullptr;  // links in one of the worker's lists
    Exchange* newer = nullptr;
    std::size_t len = 0;
    std::array<std::uint8_t, kQueryBuffer> query;
    std::array<std::uint8_t, kReplyBuffer> reply;
  };

  // Exchanges linked through their own fields, oldest first.
  struct ExchangeList {
    void pushNewest(Exchange* x) {
      x->older = newest;
      x->newer = nullptr;
      (newest ? newest->newer : oldest) = x;
      newest = x;
    }
    void remove(Exchange* x) {
      (x->older ? x->older->newer : oldest) = x->newer;
      (x->newer ? x->newer->older : newest) = x->older;
      x->older = x->newer = nullptr;
    }
    Exchange* oldest = nullptr;
    Exchange* newest = nullptr;
  };

  // One I/O thread's context and the exchanges it holds: those in flight, queued by deadline (all
  // have the same time-out, so the newest is always last), and a few idle ones to reuse.
  struct Worker {
    ~Worker() {
      // The threads have ended: pending handlers are dropped unrun with the context, after this.
      for (ExchangeList* l : {&waiting, &expired}) {
        for (Exchange* x = l->oldest; x;) delete std::exchange(x, x->newer);
      }
      for (Exchange* x : idle) delete x;
    }

    Exchange* oldestWaiting() const { return waiting.oldest; }

    asio::io_context io{1};
    asio::steady_timer timer{io};
    bool armed = false;
    std::atomic<std::size_t> inFlight{0};
    ExchangeList waiting;  // in flight and not answered yet, by deadline
    ExchangeList expired;  // answered at their deadline, their receive not ended yet
    std::vector<Exchange*> idle;
  };

  static std::vector<std::unique_ptr<Worker>> makeWorkers(int threads) {
    std::vector<std::unique_ptr<Worker>> ws;
    for (int i = 0; i < threads; ++i) ws.push_back(std::make_unique<Worker>());
    return ws;
  }

  // The receive path's own worker unless it holds kSpill exchanges more than another.
  Worker& pickWorker();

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
  // On w's thread: sends the query upstream and waits for the reply or the deadline.
  void start(Worker& w, std::span<const std::uint8_t> query, const udp::endpoint& client);
  void received(Worker& w, Exchange* x, const std::error_code& ec, std::size_t n);
  void expire(Worker& w);
  void arm(Worker& w);
  // Gives an exchange's place back, before its answer goes out: a client that has its answer finds
  // the place free.
  void finish(Worker& w);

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
  // Exchanges not finished yet.
  std::atomic<std::size_t> inFlight_{0};
  std::vector<std::unique_ptr<Worker>> workers_;
  udp::socket conn_;
  std::array<std::uint8_t, kQueryBuffer> buf_;
  udp::endpoint sender_;
};

Proxy::Server::Worker& Proxy::Server::pickWorker() {
  Worker* best = workers_[0].get();
  std::size_t bestLoad = best->inFlight.load(std::memory_order_relaxed);
  for (std::size_t i = 1; i < workers_.size(); ++i) {
    auto load = workers_[i]->inFlight.load(std::memory_order_relaxed) + kSpill;
    if (load < bestLoad) best = workers_[i].get(), bestLoad = load;
  }
  return *best;
}

void Proxy::Server::finish(Worker& w) {
  w.inFlight.fetch_sub(1, std::memory_order_relaxed);
  inFlight_.fetch_sub(1, std::memory_order_release);
}

void Proxy::Server::forward(std::span<const std::uint8_t> query, const udp::endpoint& sender) {
  // Only this receive path adds exchanges, so the count cannot pass the cap between check and add.
  if (!upstream_ || inFlight_.load(std::memory_order_acquire) >= maxForwards_) {
    reply(buildServFail(query), sender);
    return;
  }
  Worker& w = pickWorker();
  inFlight_.fetch_add(1, std::memory_order_relaxed);
  w.inFlight.fetch_add(1, std::memory_order_relaxed);
  if (&w == workers_[0].get()) {
    start(w, query, sender);  // the receive path's own thread
    return;
  }
  std::array<std::uint8_t, kQueryBuffer> copy;
  std::copy(query.begin(), query.end(), copy.begin());
  asio::post(w.io, [this, &w, copy, n = query.size(), sender] { start(w, std::span(copy.data(), n), sender); });
}

void Proxy::Server::start(Worker& w, std::span<const std::uint8_t> query, const udp::endpoint& client) {
  Exchange* x;
  if (!w.idle.empty()) {
    x = w.idle.back();
    w.idle.pop_back();
  } else {
    try {
      x = new Exchange(w.io);
    } catch (const std::bad_alloc&) {
      finish(w);
      reply(buildServFail(query), client);
      return;
    }
  }
  std::copy(query.begin(), query.end(), x->query.begin());
  x->len = query.size();
  x->client = client;
  x->answered = false;
  std::error_code ec;
  x->sock.open(upstream_->protocol(), ec);
  if (!ec) x->sock.non_blocking(true, ec);
  if (!ec) x->sock.connect(*upstream_, ec);
  if (!ec) x->sock.send(asio::buffer(x->query.data(), x->len), 0, ec);
  if (ec) {
    std::error_code ignored;
    x->sock.close(ignored);
    w.idle.push_back(x);
    finish(w);
    reply(buildServFail(query), client);
    return;
  }
  x->deadline = std::chrono::steady_clock::now() + timeout_;
  w.waiting.pushNewest(x);
  x->sock.async_receive(asio::buffer(x->reply),
                        [this, &w, x](const std::error_code& ec, std::size_t n) { received(w, x, ec, n); });
  arm(w);
}

// The reply is passed on unchecked: its identifier and question are the upstream's business.
void Proxy::Server::received(Worker& w, Exchange* x, const std::error_code& ec, std::size_t n) {
  if (x->answered) {
    // Its deadline passed and closed the socket; this is the end of its receive.
    w.expired.remove(x);
  } else {
    w.waiting.remove(x);
    x->answered = true;
    finish(w);
    if (ec) {
      reply(buildServFail(x->q()), x->client);
    } else {
      reply(std::span(x->reply.data(), n), x->client);
    }
  }
  std::error_code ignored;
  x->sock.close(ignored);
  if (w.idle.size() < kIdle) {
    w.idle.push_back(x);
  } else {
    delete x;
  }
}

void Proxy::Server::arm(Worker& w) {
  if (w.armed || !w.oldestWaiting()) return;
  w.armed = true;
  w.timer.expires_at(w.oldestWaiting()->deadline);
  w.timer.async_wait([this, &w](const std::error_code& ec) {
    w.armed = false;
    if (!ec) expire(w);
  });
}

void Proxy::Server::expire(Worker& w) {
  const auto now = std::chrono::steady_clock::now();
  while (w.oldestWaiting() && w.oldestWaiting()->deadline <= now) {
    Exchange* x = w.oldestWaiting();
    w.waiting.remove(x);
    x->answered = true;
    // Its receive ends with an error now, and that handler takes the exchange back.
    w.expired.pushNewest(x);
    std::error_code ignored;
    x->sock.close(ignored);
    finish(w);
    reply(buildServFail(x->q()), x->client);
  }
  arm(w);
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
