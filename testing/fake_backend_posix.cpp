// The fake backend's server on the host: cpp-httplib, plain or with TLS.
#include <algorithm>
#include <thread>
#include <vector>

#include <httplib.h>

#include "testing/fake_backend_internal.h"

namespace ostrel::testing {
namespace {

// Owns the httplib server and the thread running its accept loop; Stop is idempotent, so the
// destructor calling it after an explicit Stop does nothing more.
class HttplibEngine final : public Engine {
 public:
  explicit HttplibEngine(std::unique_ptr<httplib::Server> srv) : srv_(std::move(srv)) {}
  ~HttplibEngine() override { Stop(); }

  void Start() {
    // listen_after_bind relies on startEngine having already bound the port, so the port handed to
    // the caller accepts connections as soon as the loop runs.
    thread_ = std::jthread([this] { srv_->listen_after_bind(); });
    // A stop before the accept loop runs would be lost and the loop would never end.
    while (!srv_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  void Stop() override {
    // exchange lets only the first caller stop the server and join the thread; every later call
    // returns at once.
    if (stopped_.exchange(true)) return;
    srv_->stop();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::unique_ptr<httplib::Server> srv_;
  std::jthread thread_;
  std::atomic<bool> stopped_{false};
};

}  // namespace

base::Result<std::unique_ptr<Engine>> startEngine(FakeBackend& owner, const ServerCert* tls, int& port) {
  std::unique_ptr<httplib::Server> srv;
  if (tls != nullptr) {
    srv = std::make_unique<httplib::SSLServer>(tls->CertFile.c_str(), tls->KeyFile.c_str());
  } else {
    srv = std::make_unique<httplib::Server>();
  }
  if (!srv->is_valid()) return base::Fail(base::Error("fake backend: cannot set up the server"));
  // Idle kept-alive connections must not hold up Stop for long.
  srv->set_keep_alive_timeout(2);
  // owner is captured by reference, so the FakeBackend must outlive the server; Stop joins the
  // thread before the engine goes away.
  auto handler = [&owner](const httplib::Request& q, httplib::Response& s) {
    RecordedRequest r;
    r.method = q.method;
    r.target = q.target;
    // The path is the target up to the first '?': "/v1/x?a=1" gives "/v1/x", and with no '?' find
    // returns npos, so substr keeps the whole target.
    r.path = q.target.substr(0, q.target.find('?'));
    for (const auto& [k, v] : q.headers) r.headers.emplace_back(k, v);
    r.body = q.body;
    r.remotePort = q.remote_port;  // httplib names it so
    Reply reply = owner.Serve(std::move(r));
    s.status = reply.status;
    for (const auto& [k, v] : reply.headers) s.set_header(k, v);
    if (reply.stream) {
      // The buffer is shared by the provider's copies and reused on each call; httplib calls the
      // provider again for the rest at the next offset.
      auto buf = std::make_shared<std::vector<char>>(64 * 1024);
      s.set_content_provider(reply.stream->size, "application/octet-stream",
                             [stream = reply.stream, buf](size_t offset, size_t length, httplib::DataSink& sink) {
                               // A piece is min(length, 65536) bytes: asked for 100000 bytes at
                               // offset 0, it sends 65536, and httplib asks again from offset
                               // 65536.
                               std::span<char> piece(buf->data(), std::min(length, buf->size()));
                               stream->fill(offset, piece);
                               return sink.write(piece.data(), piece.size());
                             });
      return;
    }
    s.body = std::move(reply.body);
  };
  // The ".*" pattern routes every path of each of these methods to the same handler.
  srv->Get(".*", handler);
  srv->Post(".*", handler);
  srv->Put(".*", handler);
  srv->Patch(".*", handler);
  srv->Delete(".*", handler);
  srv->Options(".*", handler);
  // bind_to_any_port picks an ephemeral port and returns it, or a non-positive value when binding
  // fails.
  port = srv->bind_to_any_port("127.0.0.1");
  if (port <= 0) return base::Fail(base::Error("fake backend: cannot listen on 127.0.0.1"));
  auto engine = std::make_unique<HttplibEngine>(std::move(srv));
  engine->Start();
  return std::unique_ptr<Engine>(std::move(engine));
}

}  // namespace ostrel::testing
