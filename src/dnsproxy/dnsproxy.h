// A small forwarding DNS server over UDP: names the resolver blocks get a name-error reply, every
// other query goes unchanged to one upstream server and its reply comes back unchanged. No cache,
// no answer records of its own; the verdict depends on the first question's name alone.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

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
  // res may be null (nothing is blocked), onBlock empty.
  static std::unique_ptr<Proxy> New(std::string listen, std::string upstream, std::shared_ptr<Resolver> res,
                                    dnsproxy::OnBlock onBlock);

  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;

  // Set these before Run; Run reads them once.
  dnsproxy::OnQuery OnQuery;
  // Limit of one upstream exchange, from opening its socket to the reply.
  std::chrono::milliseconds Timeout{4000};
  // Upstream exchanges in flight at most; a query beyond it is answered SERVFAIL at once, so a
  // flood towards a slow or dead upstream costs bounded memory and sockets.
  std::size_t MaxForwards = 1000;
  // I/O threads; 0 picks by the machine: one on two cores or fewer, where a second would only
  // compete with the clients and the upstream, else two.
  int IOThreads = 0;

  // Serves until ctx is done, then returns no error with the port closed. Errors only when it
  // cannot start: "dnsproxy: resolve listen: ..." or "dnsproxy: listen: ...".
  base::Result<void> Run(const base::Context& ctx);

  // The serving socket's address ("127.0.0.1:53535") while Run serves; empty before and after.
  std::string Addr() const;

 private:
  Proxy(std::string listen, std::string upstream, std::shared_ptr<Resolver> res, dnsproxy::OnBlock onBlock);
  class Server;

  std::string listen_;
  std::string upstream_;
  std::shared_ptr<Resolver> res_;
  dnsproxy::OnBlock onBlock_;
  mutable std::mutex mu_;
  std::string addr_;  // guarded by mu_
};

}  // namespace ostrel::dnsproxy
