// A real HTTP(S) server on 127.0.0.1 that answers from per-route scripts and records every request.
//
// The host build serves plain HTTP and HTTPS (cpp-httplib with OpenSSL); the Windows build serves
// plain HTTP only, from a small server of its own (Debian ships cpp-httplib as a host library).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/http.h"
#include "testing/test_ca.h"

namespace ostrel::testing {

struct RecordedRequest {
  std::string method;
  std::string target;  // path with query, as sent
  std::string path;    // target without the query
  base::HttpHeaders headers;
  std::string body;
  int remotePort = 0;  // the client's port: equal ports mean a reused connection

  // First value of a header, any letter case; empty when absent.
  std::string Header(std::string_view name) const { return base::HeaderValue(headers, name); }
  bool HasHeader(std::string_view name) const;
};

// A body made piece by piece while it is sent, never held whole (large downloads).
struct StreamedBody {
  std::uint64_t size = 0;
  // Fills buf with the buf.size() bytes of the body that start at offset.
  std::function<void(std::uint64_t offset, std::span<char> buf)> fill;
};

struct Reply {
  int status = 200;
  std::string body;
  base::HttpHeaders headers;
  // Waited before answering (the request is recorded first); cut short when the backend stops.
  std::chrono::milliseconds delay{0};
  // When set, sent as the body instead of body.
  std::shared_ptr<const StreamedBody> stream;
};

// The platform's server behind a FakeBackend (fake_backend_internal.h).
class Engine;

class FakeBackend {
 public:
  using Handler = std::function<Reply(const RecordedRequest&)>;

  // Plain HTTP.
  static base::Result<std::unique_ptr<FakeBackend>> Start();
  // HTTPS with the given certificate (host build only).
  static base::Result<std::unique_ptr<FakeBackend>> StartTls(const ServerCert& cert);

  ~FakeBackend();
  FakeBackend(const FakeBackend&) = delete;
  FakeBackend& operator=(const FakeBackend&) = delete;

  std::string url() const;  // "http://127.0.0.1:PORT" (or https), no trailing slash
  int port() const { return port_; }

  // Scripts the answer to method and path (without query). A later script replaces an earlier
  // one. Requests without a script get 404 with the body "no route".
  void On(const std::string& method, const std::string& path, Reply reply);
  void On(const std::string& method, const std::string& path, Handler handler);

  std::vector<RecordedRequest> Requests() const;
  // Blocks until at least n requests have arrived or max has passed; true when they have.
  bool WaitForRequests(size_t n, std::chrono::milliseconds max = std::chrono::seconds(10)) const;

  // Stops serving (delayed answers end at once); also done by the destructor.
  void Stop();

  // Called by the server threads.
  Reply Serve(RecordedRequest req);

 private:
  FakeBackend() = default;
  static base::Result<std::unique_ptr<FakeBackend>> start(const ServerCert* tls);

  bool tls_ = false;
  int port_ = 0;
  std::unique_ptr<Engine> engine_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::map<std::pair<std::string, std::string>, Handler> routes_;  // guarded by mu_
  std::vector<RecordedRequest> requests_;                           // guarded by mu_
  bool stopping_ = false;                                           // guarded by mu_
};

}  // namespace ostrel::testing
