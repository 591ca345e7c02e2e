// A small forwarding DNS server over UDP and TCP: names the resolver blocks get a name-error reply,
// every other query goes unchanged to the upstream servers (tried in order) and the reply comes
// back unchanged. No cache; the verdict depends on the first question's name alone. Its own answers
// are Firefox's canary name (a name error) and, with safe search on, the search engines' strict
// endpoints.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace ostrel::dnsproxy {

// The verdict source. Called from the proxy's I/O threads, concurrently: must be thread-safe.
class Resolver {
 public:
  virtual ~Resolver() = default;
  // name: lower case, without the trailing dot; the root name is empty.
  virtual bool Blocked(const std::string& name) = 0;
};

// A plain function as a Resolver.
class EvaluatorFunc : public Resolver {
 public:
  explicit EvaluatorFunc(std::function<bool(const std::string&)> f) : f_(std::move(f)) {}
  bool Blocked(const std::string& name) override { return f_(name); }

 private:
  std::function<bool(const std::string&)> f_;
};

// Called for each refused name.
using OnBlock = std::function<void(const std::string& name)>;
// Called for every name that gets an answer path, blocked or forwarded.
using OnQuery = std::function<void(const std::string& name, bool blocked)>;

class Proxy {
 public:
  // listen: one address or several separated by commas ("127.0.0.1:53,[::1]:53"), each served on
  // UDP and on TCP. upstream: the servers' addresses, comma-separated, tried in order. res may be
  // null (nothing is blocked), onBlock empty.
  static std::unique_ptr<Proxy> New(std::string listen, std::string upstream, std::shared_ptr<Resolver> res,
                                    dnsproxy::OnBlock onBlock);

  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;

  // Set these before Run; Run reads them once.
  dnsproxy::OnQuery OnQuery;
  // Called once Run has bound every address, before it serves; may be empty.
  std::function<void()> OnServing;
  // Limit of one upstream exchange, from opening its socket to the reply.
  std::chrono::milliseconds Timeout{4000};
  // Upstream exchanges in flight at most; a query beyond it is answered SERVFAIL at once, so a
  // flood towards a slow or dead upstream costs bounded memory and sockets.
  std::size_t MaxForwards = 1000;
  // TCP connections served at once; one more is closed as soon as it is accepted.
  std::size_t MaxTCPConns = 128;
  // A TCP connection that sends no query and waits for no reply for this long is closed.
  std::chrono::milliseconds TCPIdle{10000};
  // I/O threads; 0 picks by the machine: one on two cores or fewer, where a second would only
  // compete with the clients and the upstream, else two.
  int IOThreads = 0;

  // Serves until ctx is done, then returns no error with the ports closed. Errors only when it
  // cannot start, on any of its addresses: "dnsproxy: resolve listen: ..." or "dnsproxy: listen: ...".
  base::Result<void> Run(const base::Context& ctx);

  // The first serving address ("127.0.0.1:53535") while Run serves; empty before and after.
  std::string Addr() const;
  // Every serving address, in the order given, while Run serves (TCP listens on the same ones).
  std::vector<std::string> Addrs() const;

  // Replaces the upstream servers, in the order to try them; takes effect for the next query.
  // Addresses that do not resolve are left out; with none left every forward fails (SERVFAIL).
  void SetUpstreams(const std::vector<std::string>& upstreams);
  // Answers the search engines' names with their strict endpoints from the next query on.
  void SetSafeSearch(bool on);
  // Replies from upstream that answered no waiting query (late, repeated or forged), all dropped.
  std::uint64_t DroppedReplies() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  Proxy(std::string listen, std::string upstream, std::shared_ptr<Resolver> res, dnsproxy::OnBlock onBlock);
  class Server;
  struct Upstreams;
  std::shared_ptr<const Upstreams> upstreams() const;

  std::string listen_;
  std::shared_ptr<Resolver> res_;
  dnsproxy::OnBlock onBlock_;
  mutable std::mutex mu_;
  std::vector<std::string> addrs_;           // guarded by mu_
  std::shared_ptr<const Upstreams> ups_;     // guarded by mu_
  // Counts the changes of ups_: the serving threads read ups_ again only when it moved.
  std::atomic<std::uint64_t> upsGen_{0};
  std::atomic<bool> safeSearch_{false};
  std::atomic<std::uint64_t> dropped_{0};
};

}  // namespace ostrel::dnsproxy
