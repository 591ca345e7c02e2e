#include "dnsproxy/dnsproxy.h"

#include <array>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <deque>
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
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include "base/address.h"
#include "base/text.h"
#include "dnsproxy/dnsproxy_internal.h"
#include "dnsproxy/socket_internal.h"

namespace ostrel::dnsproxy {
namespace {

using asio::ip::tcp;
using asio::ip::udp;

constexpr std::size_t kQueryBuffer = 512;
constexpr std::size_t kReplyBuffer = 1500;
// How many more exchanges the receive path's thread holds before a forward goes to another.
constexpr std::size_t kSpill = 4;
// Datagrams read, and replies sent, in one system call at most.
constexpr std::size_t kBatch = 32;
// Batches a serving socket reads before the thread's other handlers get their turn.
constexpr int kListenerRounds = 4;
// Exchanges one upstream socket carries at once, and in all before a fresh port takes over.
constexpr std::size_t kPerSocket = 64;
constexpr unsigned kSocketUses = 1024;
constexpr std::chrono::seconds kSocketAge{30};
// Idle exchanges (their buffers) a thread keeps for the next forwards.
constexpr std::size_t kIdle = 64;
// A page load asks many names at once: the kernel keeps up to this much of a burst while the
// receive path catches up (the system may allow less).
constexpr int kReceiveBuffer = 4 << 20;
// Queries of one TCP connection in flight at once; its next query is read when one is answered.
constexpr int kTCPPipeline = 16;

// I/O threads unless set: the receive path's, and on a machine with cores to spare one more that
// takes forwards when it falls behind.
int ioThreads(int wanted) {
  if (wanted > 0) return wanted;
  return std::thread::hardware_concurrency() > 2 ? 2 : 1;
}

base::Error sysError(std::string what, const std::error_code& ec) {
  return base::Error(what + ": " + ec.message(), ec.value());
}

// A UDP address: numeric hosts and ports directly, names through the system's resolver (an IPv4
// address preferred). An empty host is every IPv4 address.
base::Result<udp::endpoint> resolveUDP(asio::io_context& io, std::string_view addr) {
  ASSIGN_OR_RETURN(auto hp, base::SplitHostPort(addr));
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

template <typename Endpoint>
std::string endpointText(const Endpoint& e) {
  auto ip = e.address().to_string();
  if (e.address().is_v6()) ip = "[" + ip + "]";
  return ip + ":" + std::to_string(e.port());
}

// The non-empty items of a comma-separated list, trimmed.
std::vector<std::string> splitList(std::string_view list) {
  std::vector<std::string> out;
  while (!list.empty()) {
    auto comma = list.find(',');
    auto item = base::TrimSpace(list.substr(0, comma));
    if (!item.empty()) out.emplace_back(item);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace

struct Proxy::Upstreams {
  std::vector<udp::endpoint> eps;
};

// One Run's sockets and threads. Each I/O thread runs an io_context of its own; the first also
// serves every listening socket, UDP and TCP (one receive path). An exchange (its buffers, its
// deadline) lives on one thread only, so it needs no lock, and a slow upstream holds up only its
// own query. UDP forwards stay on the receive path's thread while it keeps up, which spares a
// light load the hand-over to another thread; under a heavy one they spill over to the second.
// TCP connections and their forwards stay on the receive path's thread. Replies to UDP clients
// leave through the serving socket the query came in on, from either thread: a send reads the
// socket's descriptor and nothing else, and the sockets are closed only after the threads end.
//
// What a query costs is kept off its path: datagrams are read and replies sent in batches (one
// system call for many), an exchange and its buffers are kept for a later one, one timer per
// thread watches the oldest deadline, and an upstream socket carries many exchanges at once. A
// reply is matched to its exchange by the identifier and the question, so a forged answer must
// guess both and the port of a socket open at that moment, as it would have to with a socket per
// exchange; each socket takes a limited number of exchanges before a fresh random port replaces
// it, and none is used for longer than kSocketAge.
class Proxy::Server {
 public:
  explicit Server(Proxy& p)
      : proxy_(p), res_(p.res_), onBlock_(p.onBlock_), onQuery_(p.OnQuery), timeout_(p.Timeout),
        maxForwards_(p.MaxForwards), maxTCP_(p.MaxTCPConns), tcpIdle_(p.TCPIdle), workers_(makeWorkers(ioThreads(p.IOThreads))) {}

  // Resolves and binds every address, UDP then TCP on the same port.
  base::Result<void> open(const std::string& listen) {
    auto addrs = splitList(listen);
    if (addrs.empty()) addrs.push_back(listen);
    asio::io_context& io = workers_[0]->io;
    for (const auto& a : addrs) {
      ASSIGN_OR_RETURN(auto local, resolveUDP(io, a), "dnsproxy: resolve listen");
      // TCP listens on the port UDP got. A port the system picked (port 0) may be free for UDP and
      // taken for TCP: then another one is picked.
      for (int attempt = 0;; ++attempt) {
        auto l = std::make_unique<UDPListener>(io);
        std::error_code ec;
        l->sock.open(local.protocol(), ec);
        if (!ec) prepareListener(l->sock.native_handle(), false);
        if (!ec) l->sock.bind(local, ec);
        if (!ec) l->sock.non_blocking(true, ec);
        if (ec) return base::Fail(base::Wrap("dnsproxy: listen: ", sysError("listen udp " + endpointText(local), ec)));
        // Where the system allows less, it keeps what it allows.
        std::error_code ignored;
        l->sock.set_option(asio::socket_base::receive_buffer_size(kReceiveBuffer), ignored);
        auto bound = l->sock.local_endpoint(ec);
        if (ec) return base::Fail(base::Wrap("dnsproxy: listen: ", sysError("listen udp " + endpointText(local), ec)));

        tcp::endpoint tlocal(bound.address(), bound.port());
        auto t = std::make_unique<tcp::acceptor>(io);
        t->open(tlocal.protocol(), ec);
        if (!ec) prepareListener(t->native_handle(), true);
        if (!ec) t->bind(tlocal, ec);
        if (!ec) t->listen(asio::socket_base::max_listen_connections, ec);
        if (!ec) {
          udp_.push_back(std::move(l));
          tcp_.push_back(std::move(t));
          break;
        }
        if (local.port() == 0 && attempt < 20) continue;
        return base::Fail(base::Wrap("dnsproxy: listen: ", sysError("listen tcp " + endpointText(tlocal), ec)));
      }
    }
    return {};
  }

  std::vector<std::string> addrs() const {
    std::vector<std::string> out;
    for (const auto& l : udp_) {
      std::error_code ec;
      auto e = l->sock.local_endpoint(ec);
      if (!ec) out.push_back(endpointText(e));
    }
    return out;
  }

  // Serves until ctx is done; the ports are closed when it returns.
  void serve(const base::Context& ctx) {
    for (auto& l : udp_) receive(*l);
    for (auto& t : tcp_) accept(*t);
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
    for (auto& l : udp_) l->sock.close(ec);
    for (auto& t : tcp_) t->close(ec);
  }

 private:
  struct TCPConn;
  struct Worker;

  // Where a reply goes: a UDP client through the socket its query came in on, or a TCP connection.
  struct Client {
    udp::socket* via = nullptr;
    udp::endpoint to;
    std::shared_ptr<TCPConn> conn;
  };

  struct UDPListener {
    explicit UDPListener(asio::io_context& io) : sock(io) {}
    udp::socket sock;
  };

  // One TCP client: queries and replies each behind a two-byte length, read and written on the
  // receive path's thread.
  struct TCPConn {
    TCPConn(tcp::socket s, std::atomic<std::size_t>& count)
        : sock(std::move(s)), idle(sock.get_executor()), count_(count) {}
    ~TCPConn() { count_.fetch_sub(1, std::memory_order_relaxed); }

    tcp::socket sock;
    asio::steady_timer idle;
    std::array<std::uint8_t, 2> len;
    std::array<std::uint8_t, kQueryBuffer> msg;
    std::deque<std::vector<std::uint8_t>> out;  // replies with their lengths, the first being written
    int pending = 0;       // queries read and not answered yet
    bool reading = false;  // a read is under way
    bool closed = false;

   private:
    std::atomic<std::size_t>& count_;
  };

  struct UpSocket;

  // One upstream exchange; between exchanges, its buffers wait for the next.
  struct Exchange {
    std::span<const std::uint8_t> q() const { return {query.data(), len}; }
    // What the client asked: the query itself, or for a strict endpoint the query it sent.
    std::span<const std::uint8_t> asked() const { return target.empty() ? q() : std::span(orig); }

    UpSocket* on = nullptr;  // the upstream socket waiting for its reply, with its slot there
    std::size_t slot = 0;
    Client client;
    std::shared_ptr<const Upstreams> ups;
    std::size_t next = 0;  // the upstream to try after this one
    std::string_view target;  // the strict endpoint asked for, or empty
    std::vector<std::uint8_t> orig;  // the client's query when target is set
    std::chrono::steady_clock::time_point deadline;
    Exchange* older = nullptr;  // links in the worker's list
    Exchange* newer = nullptr;
    std::size_t len = 0;
    std::size_t qEnd = 0;  // where the question ends in query: a reply must repeat it
    std::array<std::uint8_t, kQueryBuffer> query;
  };

  // A socket connected to one upstream, carrying up to kPerSocket exchanges at once, each by the
  // identifier its query has (no two alike on one socket).
  struct UpSocket {
    explicit UpSocket(asio::io_context& io) : sock(io) {}
    udp::socket sock;
    udp::endpoint peer;
    std::chrono::steady_clock::time_point born;
    unsigned uses = 0;
    std::size_t count = 0;  // exchanges waiting on it
    bool retired = false;   // takes no more; closed once count is 0
    bool waiting = false;   // a wait for its replies is under way
    bool draining = false;  // its replies are being read
    std::array<std::uint16_t, kPerSocket> ids{};
    std::array<Exchange*, kPerSocket> xs{};  // nullptr: a free slot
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

  // Replies to UDP clients waiting to leave together, all through one serving socket.
  struct Outbox {
    udp::socket* via = nullptr;
    std::size_t n = 0;
    int holds = 0;  // handlers under way that send the outbox when they end
    bool flushPosted = false;
    std::array<Datagram, kBatch> d;
    std::array<std::array<std::uint8_t, kReplyBuffer>, kBatch> bufs;
  };

  // One I/O thread's context and what it holds: exchanges in flight, queued by deadline (all have
  // the same time-out, so the newest is always last), a few idle ones to reuse, its upstream
  // sockets, the buffers of a batch read and the replies about to leave.
  struct Worker {
    Worker() {
      for (std::size_t i = 0; i < kBatch; ++i) {
        in[i].data = inBufs[i].data();
        in[i].cap = inBufs[i].size();
        out.d[i].data = out.bufs[i].data();
        out.d[i].cap = out.bufs[i].size();
      }
    }
    ~Worker() {
      // The threads have ended: pending handlers are dropped unrun with the context, after this.
      for (Exchange* x = waiting.oldest; x;) delete std::exchange(x, x->newer);
      for (Exchange* x : idle) delete x;
    }

    Exchange* oldestWaiting() const { return waiting.oldest; }

    asio::io_context io{1};
    asio::steady_timer timer{io};
    bool armed = false;
    std::atomic<std::size_t> inFlight{0};
    ExchangeList waiting;  // in flight and not answered yet, by deadline
    std::vector<Exchange*> idle;
    std::vector<UpSocket*> pool;  // upstream sockets taking exchanges
    std::vector<std::unique_ptr<UpSocket>> sockets;  // every upstream socket not yet closed
    std::uint64_t upsGen = ~std::uint64_t{0};
    std::shared_ptr<const Upstreams> ups;
    std::array<Datagram, kBatch> in;
    // One byte more than the longest datagram taken: a datagram that fills it was too long, and
    // was cut (the host) or reported as whole (Windows).
    std::array<std::array<std::uint8_t, kReplyBuffer + 1>, kBatch> inBufs;
    Outbox out;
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

  // The upstreams in force, read again only when they changed.
  const std::shared_ptr<const Upstreams>& upstreams(Worker& w) {
    std::uint64_t gen = proxy_.upsGen_.load(std::memory_order_acquire);
    if (gen != w.upsGen) {
      w.ups = proxy_.upstreams();
      w.upsGen = gen;
    }
    return w.ups;
  }

  // Reads every datagram waiting on a serving socket, a batch at a time, then waits for more.
  void receive(UDPListener& l) {
    l.sock.async_wait(udp::socket::wait_read, [this, &l](const std::error_code& ec) {
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) return;
      drainListener(l);
    });
  }
  void drainListener(UDPListener& l);

  void handle(Worker& w, std::span<const std::uint8_t> query, const Client& client) {
    std::string_view target;
    bool safeSearch = proxy_.safeSearch_.load(std::memory_order_relaxed);
    switch (decide(query, res_.get(), onBlock_, onQuery_, safeSearch, &target)) {
      case Verdict::Drop:
        if (client.conn) tcpDone(client.conn);
        return;
      case Verdict::Refuse:
      case Verdict::Canary:
        respondCode(w, query, 3, client);
        return;
      case Verdict::Forward:
        forward(w, query, client, {});
        return;
      case Verdict::SafeSearch:
        forward(w, query, client, target);
        return;
    }
  }

  void forward(Worker& rw, std::span<const std::uint8_t> query, const Client& client, std::string_view target);
  // On w's thread: sends the query upstream and waits for the reply or the deadline.
  void start(Worker& w, std::span<const std::uint8_t> query, const Client& client, std::string_view target,
             std::span<const std::uint8_t> orig);
  // Sends x's query to its next upstream; false when none is left or none takes it.
  bool launch(Worker& w, Exchange* x);
  // An upstream socket with room for an exchange whose query has identifier id, opened when none has.
  UpSocket* socketFor(Worker& w, const udp::endpoint& peer, std::uint16_t id);
  void waitUp(Worker& w, UpSocket* s);
  void drainUp(Worker& w, UpSocket* s);
  // Takes x off its socket; the socket closes when it is retired and holds nothing more.
  void unlink(Worker& w, Exchange* x);
  void retire(Worker& w, UpSocket* s);
  // A retired socket with nothing on it: closed now, or as soon as its reader lets it go.
  void settle(Worker& w, UpSocket* s);
  void closeIfDone(Worker& w, UpSocket* s);
  // A socket whose upstream refused: every exchange on it goes on to its next upstream.
  void socketFailed(Worker& w, UpSocket* s);
  // x gets its next upstream, or with none left its SERVFAIL.
  void retryOrFail(Worker& w, Exchange* x);
  void recycle(Worker& w, Exchange* x);
  void expire(Worker& w);
  void arm(Worker& w);
  // Gives an exchange's place back, before its answer goes out: a client that has its answer finds
  // the place free.
  void finish(Worker& w);
  // The exchange's end: the upstream's reply (or, with none, SERVFAIL) to its client.
  void answer(Worker& w, Exchange* x, std::span<const std::uint8_t> upstreamReply);

  // A query's one answer. Send errors are ignored: the client asks again or gives up.
  void respond(Worker& w, std::span<const std::uint8_t> bytes, const Client& to) {
    if (to.conn) {
      tcpSend(to.conn, bytes);
      tcpDone(to.conn);
      return;
    }
    if (bytes.size() > kReplyBuffer) {
      std::error_code ec;
      to.via->send_to(asio::buffer(bytes.data(), bytes.size()), to.to, 0, ec);
      return;
    }
    Datagram& d = outSlot(w, to);
    std::copy(bytes.begin(), bytes.end(), d.data);
    d.len = bytes.size();
  }
  // The reply made from the query with a response code, written in place where it can be.
  void respondCode(Worker& w, std::span<const std::uint8_t> query, std::uint8_t code, const Client& to) {
    if (to.conn) {
      respond(w, buildResponse(query, code), to);
      return;
    }
    Datagram& d = outSlot(w, to);
    d.len = writeResponse(query, code, std::span(d.data, d.cap));
  }
  // The next place in w's outbox for a reply to a UDP client.
  Datagram& outSlot(Worker& w, const Client& to) {
    Outbox& o = w.out;
    if (o.n == kBatch || (o.n > 0 && o.via != to.via)) flush(w);
    if (o.n == 0 && o.holds == 0 && !o.flushPosted) {
      // Queued by a handler that does not send it: the batch leaves once the thread's ready work
      // is done, which costs the thread one more turn of its loop.
      o.flushPosted = true;
      asio::post(w.io, [this, &w] {
        w.out.flushPosted = false;
        flush(w);
      });
    }
    o.via = to.via;
    Datagram& d = o.d[o.n++];
    d.peer = to.to;
    d.len = 0;
    return d;
  }
  void flush(Worker& w) {
    Outbox& o = w.out;
    if (o.n == 0) return;
    sendBatch(*o.via, std::span(o.d.data(), o.n));
    o.n = 0;
  }
  // Held by a handler for its whole run: the replies it queues leave when it ends (or when it
  // flushes sooner), not on a later turn of the thread's loop, which at a low rate would be one
  // more pass through the reactor for every reply.
  class Sending {
   public:
    Sending(Server& s, Worker& w) : s_(s), w_(w) { ++w_.out.holds; }
    ~Sending() {
      if (--w_.out.holds == 0) s_.flush(w_);
    }
    Sending(const Sending&) = delete;
    Sending& operator=(const Sending&) = delete;

   private:
    Server& s_;
    Worker& w_;
  };

  void accept(tcp::acceptor& a);
  void tcpRead(const std::shared_ptr<TCPConn>& c);
  void tcpSend(const std::shared_ptr<TCPConn>& c, std::span<const std::uint8_t> bytes);
  void tcpWrite(const std::shared_ptr<TCPConn>& c);
  // A query of c has its answer (or none): the next may be read.
  void tcpDone(const std::shared_ptr<TCPConn>& c);
  void tcpIdle(const std::shared_ptr<TCPConn>& c);
  static void tcpClose(const std::shared_ptr<TCPConn>& c) {
    if (c->closed) return;
    c->closed = true;
    std::error_code ignored;
    c->idle.cancel();
    c->sock.close(ignored);
  }

  Proxy& proxy_;
  const std::shared_ptr<Resolver> res_;
  const dnsproxy::OnBlock onBlock_;
  const dnsproxy::OnQuery onQuery_;
  const std::chrono::milliseconds timeout_;
  const std::size_t maxForwards_;
  const std::size_t maxTCP_;
  const std::chrono::milliseconds tcpIdle_;
  // Exchanges not finished yet.
  std::atomic<std::size_t> inFlight_{0};
  // TCP connections open; outlives the workers, whose contexts end the last connections.
  std::atomic<std::size_t> tcpConns_{0};
  std::vector<std::unique_ptr<Worker>> workers_;
  std::vector<std::unique_ptr<UDPListener>> udp_;
  std::vector<std::unique_ptr<tcp::acceptor>> tcp_;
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

void Proxy::Server::drainListener(UDPListener& l) {
  Worker& w = *workers_[0];
  Sending sending(*this, w);
  for (int round = 0; round < kListenerRounds; ++round) {
    std::error_code ec;
    std::size_t n = receiveBatch(l.sock, w.in, ec);
    // A failed read is skipped (on Windows, one whose earlier reply was refused).
    if (ec) continue;
    for (std::size_t i = 0; i < n; ++i) {
      if (w.in[i].len > kQueryBuffer) continue;  // an over-long query gets no reply
      try {
        handle(w, std::span(w.in[i].data, w.in[i].len), Client{&l.sock, w.in[i].peer, nullptr});
      } catch (const std::exception&) {
        // A callback or an allocation failed: that query is lost, serving goes on.
      }
    }
    if (n < kBatch) {
      flush(w);
      receive(l);
      return;
    }
  }
  // More are waiting: the other handlers get their turn before the next batches.
  flush(w);
  asio::post(w.io, [this, &l] { drainListener(l); });
}

void Proxy::Server::finish(Worker& w) {
  w.inFlight.fetch_sub(1, std::memory_order_relaxed);
  inFlight_.fetch_sub(1, std::memory_order_release);
}

void Proxy::Server::forward(Worker& rw, std::span<const std::uint8_t> query, const Client& client,
                            std::string_view target) {
  std::vector<std::uint8_t> targetQuery;
  std::span<const std::uint8_t> send = query;
  if (!target.empty()) {
    targetQuery = buildTargetQuery(query, target);
    send = targetQuery;
  }
  // Only this receive path adds exchanges, so the count cannot pass the cap between check and add.
  if (inFlight_.load(std::memory_order_acquire) >= maxForwards_ || send.size() > kQueryBuffer) {
    respondCode(rw, query, 2, client);
    return;
  }
  // TCP connections live on the receive path's thread, and so do their exchanges.
  Worker& w = client.conn ? rw : pickWorker();
  inFlight_.fetch_add(1, std::memory_order_relaxed);
  w.inFlight.fetch_add(1, std::memory_order_relaxed);
  if (&w == &rw) {
    start(w, send, client, target, target.empty() ? std::span<const std::uint8_t>() : query);
    return;
  }
  std::vector<std::uint8_t> copy(send.begin(), send.end());
  std::vector<std::uint8_t> orig;
  if (!target.empty()) orig.assign(query.begin(), query.end());
  asio::post(w.io, [this, &w, copy = std::move(copy), orig = std::move(orig), client, target] {
    Sending sending(*this, w);
    start(w, copy, client, target, orig);
  });
}

void Proxy::Server::start(Worker& w, std::span<const std::uint8_t> query, const Client& client,
                          std::string_view target, std::span<const std::uint8_t> orig) {
  Exchange* x;
  if (!w.idle.empty()) {
    x = w.idle.back();
    w.idle.pop_back();
  } else {
    try {
      x = new Exchange();
    } catch (const std::bad_alloc&) {
      finish(w);
      respondCode(w, target.empty() ? query : orig, 2, client);
      return;
    }
  }
  std::copy(query.begin(), query.end(), x->query.begin());
  x->len = query.size();
  x->qEnd = questionEnd(query);
  x->client = client;
  x->target = target;
  x->orig.assign(orig.begin(), orig.end());
  x->ups = upstreams(w);
  x->next = 0;
  if (!launch(w, x)) {
    finish(w);
    answer(w, x, {});
    recycle(w, x);
  }
}

Proxy::Server::UpSocket* Proxy::Server::socketFor(Worker& w, const udp::endpoint& peer, std::uint16_t id) {
  const auto now = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < w.pool.size();) {
    UpSocket* s = w.pool[i];
    if (now - s->born > kSocketAge) {
      retire(w, s);  // leaves the pool
      continue;
    }
    ++i;
    if (s->peer != peer || s->count == kPerSocket) continue;
    bool taken = false;
    for (std::size_t k = 0; k < kPerSocket && !taken; ++k) taken = s->xs[k] && s->ids[k] == id;
    if (!taken) return s;
  }
  auto s = std::make_unique<UpSocket>(w.io);
  std::error_code ec;
  s->sock.open(peer.protocol(), ec);
  if (!ec) s->sock.non_blocking(true, ec);
  if (!ec) s->sock.connect(peer, ec);
  if (ec) return nullptr;
  s->peer = peer;
  s->born = now;
  UpSocket* raw = s.get();
  w.sockets.push_back(std::move(s));
  w.pool.push_back(raw);
  waitUp(w, raw);
  return raw;
}

bool Proxy::Server::launch(Worker& w, Exchange* x) {
  const std::uint16_t id = x->len >= 2 ? static_cast<std::uint16_t>(x->query[0] << 8 | x->query[1]) : 0;
  while (x->ups && x->next < x->ups->eps.size()) {
    const udp::endpoint& up = x->ups->eps[x->next++];
    UpSocket* s = socketFor(w, up, id);
    if (!s) continue;
    std::size_t slot = 0;
    while (s->xs[slot]) ++slot;
    s->xs[slot] = x;
    s->ids[slot] = id;
    ++s->count;
    x->on = s;
    x->slot = slot;
    if (++s->uses >= kSocketUses) retire(w, s);
    std::error_code ec;
    s->sock.send(asio::buffer(x->query.data(), x->len), 0, ec);
    if (ec) {
      // Refused by an earlier reply's error, or unable to send: this upstream is out for every
      // exchange on the socket. x is taken off first; it tries its next upstream in this loop.
      unlink(w, x);
      socketFailed(w, s);
      continue;
    }
    x->deadline = std::chrono::steady_clock::now() + timeout_;
    w.waiting.pushNewest(x);
    arm(w);
    return true;
  }
  return false;
}

void Proxy::Server::waitUp(Worker& w, UpSocket* s) {
  s->waiting = true;
  s->sock.async_wait(udp::socket::wait_read, [this, &w, s](const std::error_code& ec) {
    s->waiting = false;
    if (ec == asio::error::operation_aborted || !s->sock.is_open()) {
      closeIfDone(w, s);
      return;
    }
    drainUp(w, s);
  });
}

void Proxy::Server::drainUp(Worker& w, UpSocket* s) {
  Sending sending(*this, w);
  s->draining = true;
  for (;;) {
    std::error_code ec;
    std::size_t n = receiveBatch(s->sock, w.in, ec);
    if (ec) {
      s->draining = false;
      flush(w);
      socketFailed(w, s);
      return;
    }
    for (std::size_t i = 0; i < n; ++i) {
      std::span<const std::uint8_t> reply(w.in[i].data, w.in[i].len);
      if (reply.size() < 2) continue;
      const std::uint16_t id = static_cast<std::uint16_t>(reply[0] << 8 | reply[1]);
      Exchange* x = nullptr;
      for (std::size_t k = 0; k < kPerSocket; ++k) {
        if (s->xs[k] && s->ids[k] == id) {
          x = s->xs[k];
          break;
        }
      }
      // A reply no exchange waits for (late, repeated or forged) is dropped.
      if (!x || !answersQuestion(x->q(), x->qEnd, reply)) {
        proxy_.dropped_.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      w.waiting.remove(x);
      unlink(w, x);
      finish(w);
      // A reply too long for a datagram arrived cut: the client gets SERVFAIL, not half an answer.
      answer(w, x, reply.size() > kReplyBuffer ? std::span<const std::uint8_t>() : reply);
      recycle(w, x);
    }
    if (n < kBatch) break;
  }
  flush(w);
  s->draining = false;
  if (s->retired && s->count == 0) {
    closeIfDone(w, s);
    return;
  }
  waitUp(w, s);
}

void Proxy::Server::unlink(Worker& w, Exchange* x) {
  UpSocket* s = std::exchange(x->on, nullptr);
  if (!s) return;
  s->xs[x->slot] = nullptr;
  --s->count;
  if (s->retired && s->count == 0) settle(w, s);
}

void Proxy::Server::retire(Worker& w, UpSocket* s) {
  if (s->retired) return;
  s->retired = true;
  std::erase(w.pool, s);
  if (s->count == 0) settle(w, s);
}

void Proxy::Server::settle(Worker& w, UpSocket* s) {
  // While its replies are read, the reader closes it at its end.
  if (s->draining) return;
  // A wait under way ends with an error now, and its handler lets the socket go.
  if (s->waiting && s->sock.is_open()) {
    std::error_code ignored;
    s->sock.close(ignored);
    return;
  }
  closeIfDone(w, s);
}

void Proxy::Server::closeIfDone(Worker& w, UpSocket* s) {
  if (s->waiting || s->draining || s->count > 0) return;
  std::erase(w.pool, s);
  std::erase_if(w.sockets, [s](const std::unique_ptr<UpSocket>& p) { return p.get() == s; });
}

void Proxy::Server::socketFailed(Worker& w, UpSocket* s) {
  retire(w, s);
  std::vector<Exchange*> moved;
  for (Exchange*& x : s->xs) {
    if (!x) continue;
    moved.push_back(x);
    w.waiting.remove(x);
    x->on = nullptr;
    x = nullptr;
  }
  s->count = 0;
  if (s->sock.is_open()) {
    std::error_code ignored;
    s->sock.close(ignored);
  }
  closeIfDone(w, s);
  for (Exchange* x : moved) retryOrFail(w, x);
}

void Proxy::Server::retryOrFail(Worker& w, Exchange* x) {
  if (launch(w, x)) return;
  finish(w);
  answer(w, x, {});
  recycle(w, x);
}

void Proxy::Server::recycle(Worker& w, Exchange* x) {
  x->client = Client{};
  x->ups.reset();
  if (w.idle.size() < kIdle) {
    w.idle.push_back(x);
  } else {
    delete x;
  }
}

void Proxy::Server::answer(Worker& w, Exchange* x, std::span<const std::uint8_t> upstreamReply) {
  if (upstreamReply.empty()) {
    respondCode(w, x->asked(), 2, x->client);
  } else if (x->target.empty()) {
    // The upstream's reply goes back as it came.
    respond(w, upstreamReply, x->client);
  } else if (auto r = buildSafeSearchReply(x->orig, x->target, upstreamReply)) {
    respond(w, *r, x->client);
  } else {
    respondCode(w, x->orig, 2, x->client);
  }
  x->client = Client{};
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
  Sending sending(*this, w);
  const auto now = std::chrono::steady_clock::now();
  while (w.oldestWaiting() && w.oldestWaiting()->deadline <= now) {
    Exchange* x = w.oldestWaiting();
    w.waiting.remove(x);
    unlink(w, x);
    retryOrFail(w, x);
  }
  arm(w);
}

void Proxy::Server::accept(tcp::acceptor& a) {
  a.async_accept([this, &a](const std::error_code& ec, tcp::socket s) {
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) return;
    if (!ec) {
      if (tcpConns_.load(std::memory_order_relaxed) >= maxTCP_) {
        std::error_code ignored;
        s.close(ignored);
      } else {
        tcpConns_.fetch_add(1, std::memory_order_relaxed);
        try {
          auto c = std::make_shared<TCPConn>(std::move(s), tcpConns_);
          tcpIdle(c);
          tcpRead(c);
        } catch (const std::exception&) {
          // That connection is lost; accepting goes on.
        }
      }
    }
    accept(a);
  });
}

void Proxy::Server::tcpRead(const std::shared_ptr<TCPConn>& c) {
  if (c->closed || c->reading || c->pending >= kTCPPipeline) return;
  c->reading = true;
  asio::async_read(c->sock, asio::buffer(c->len), [this, c](const std::error_code& ec, std::size_t) {
    std::size_t n = static_cast<std::size_t>(c->len[0]) << 8 | c->len[1];
    // A length of zero, or a query longer than any this proxy forwards, ends the connection.
    if (ec || n == 0 || n > kQueryBuffer) {
      c->reading = false;
      if (ec != asio::error::operation_aborted) tcpClose(c);
      return;
    }
    asio::async_read(c->sock, asio::buffer(c->msg.data(), n), [this, c](const std::error_code& ec, std::size_t n) {
      c->reading = false;
      if (ec) {
        tcpClose(c);
        return;
      }
      ++c->pending;
      tcpIdle(c);
      try {
        handle(*workers_[0], std::span(c->msg.data(), n), Client{nullptr, {}, c});
      } catch (const std::exception&) {
        tcpDone(c);
      }
      tcpRead(c);
    });
  });
}

void Proxy::Server::tcpDone(const std::shared_ptr<TCPConn>& c) {
  if (c->pending > 0) --c->pending;
  tcpRead(c);
}

void Proxy::Server::tcpSend(const std::shared_ptr<TCPConn>& c, std::span<const std::uint8_t> bytes) {
  if (c->closed || bytes.size() > 0xFFFF) return;
  std::vector<std::uint8_t> framed;
  framed.reserve(bytes.size() + 2);
  framed.push_back(static_cast<std::uint8_t>(bytes.size() >> 8));
  framed.push_back(static_cast<std::uint8_t>(bytes.size()));
  framed.insert(framed.end(), bytes.begin(), bytes.end());
  c->out.push_back(std::move(framed));
  if (c->out.size() == 1) tcpWrite(c);
}

void Proxy::Server::tcpWrite(const std::shared_ptr<TCPConn>& c) {
  asio::async_write(c->sock, asio::buffer(c->out.front()), [this, c](const std::error_code& ec, std::size_t) {
    if (ec) {
      tcpClose(c);
      return;
    }
    c->out.pop_front();
    tcpIdle(c);
    if (!c->out.empty()) tcpWrite(c);
  });
}

void Proxy::Server::tcpIdle(const std::shared_ptr<TCPConn>& c) {
  if (c->closed) return;
  c->idle.expires_after(tcpIdle_);
  c->idle.async_wait([this, c](const std::error_code& ec) {
    if (ec) return;  // rearmed or closed
    // Still waiting for the upstream: the client has not been idle.
    if (c->pending > 0 || !c->out.empty()) {
      tcpIdle(c);
      return;
    }
    tcpClose(c);
  });
}

Proxy::Proxy(std::string listen, std::string upstream, std::shared_ptr<Resolver> res, dnsproxy::OnBlock onBlock)
    : listen_(std::move(listen)), res_(std::move(res)), onBlock_(std::move(onBlock)) {
  SetUpstreams(splitList(upstream));
}

std::unique_ptr<Proxy> Proxy::New(std::string listen, std::string upstream, std::shared_ptr<Resolver> res,
                                  dnsproxy::OnBlock onBlock) {
  return std::unique_ptr<Proxy>(new Proxy(std::move(listen), std::move(upstream), std::move(res), std::move(onBlock)));
}

void Proxy::SetUpstreams(const std::vector<std::string>& upstreams) {
  auto ups = std::make_shared<Upstreams>();
  asio::io_context io;
  for (const auto& u : upstreams) {
    // One that does not resolve fails its forwards, not the proxy: it is left out.
    if (auto e = resolveUDP(io, u)) ups->eps.push_back(*e);
  }
  std::lock_guard lk(mu_);
  ups_ = std::move(ups);
  upsGen_.fetch_add(1, std::memory_order_release);
}

std::shared_ptr<const Proxy::Upstreams> Proxy::upstreams() const {
  std::lock_guard lk(mu_);
  return ups_;
}

void Proxy::SetSafeSearch(bool on) { safeSearch_.store(on, std::memory_order_relaxed); }

base::Result<void> Proxy::Run(const base::Context& ctx) {
  Server s(*this);
  RETURN_IF_ERROR(s.open(listen_));
  {
    std::lock_guard lk(mu_);
    addrs_ = s.addrs();
  }
  if (OnServing) OnServing();
  s.serve(ctx);
  std::lock_guard lk(mu_);
  addrs_.clear();
  return {};
}

std::string Proxy::Addr() const {
  std::lock_guard lk(mu_);
  return addrs_.empty() ? std::string() : addrs_.front();
}

std::vector<std::string> Proxy::Addrs() const {
  std::lock_guard lk(mu_);
  return addrs_;
}

}  // namespace ostrel::dnsproxy
