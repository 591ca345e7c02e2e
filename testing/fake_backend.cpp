/*
 * Keeps FakeBackend's scripted routes and recorded requests under one mutex. The engine threads
 * call Serve, which records each request and wakes WaitForRequests. It then runs the route's
 * handler outside the lock and holds the reply for its delay, which is cut short when Stop sets
 * stopping_.
 */
#include "testing/fake_backend_internal.h"

#include "base/text.h"

namespace ostrel::testing {

bool RecordedRequest::HasHeader(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (base::AsciiLower(k) == base::AsciiLower(name)) return true;
  return false;
}

base::Result<std::unique_ptr<FakeBackend>> FakeBackend::start(const ServerCert* tls) {
  std::unique_ptr<FakeBackend> fb(new FakeBackend());
  fb->tls_ = tls != nullptr;
  ASSIGN_OR_RETURN(fb->engine_, startEngine(*fb, tls, fb->port_));
  return fb;
}

base::Result<std::unique_ptr<FakeBackend>> FakeBackend::Start() { return start(nullptr); }

base::Result<std::unique_ptr<FakeBackend>> FakeBackend::StartTls(const ServerCert& cert) { return start(&cert); }

FakeBackend::~FakeBackend() { Stop(); }

std::string FakeBackend::url() const { return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_); }

void FakeBackend::On(const std::string& method, const std::string& path, Reply reply) {
  On(method, path, Handler([reply = std::move(reply)](const RecordedRequest&) { return reply; }));
}

void FakeBackend::On(const std::string& method, const std::string& path, Handler handler) {
  std::lock_guard lk(mu_);
  routes_[{method, path}] = std::move(handler);
}

std::vector<RecordedRequest> FakeBackend::Requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

bool FakeBackend::WaitForRequests(size_t n, std::chrono::milliseconds max) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, max, [&] { return requests_.size() >= n; });
}

void FakeBackend::Stop() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (engine_) engine_->Stop();
}

Reply FakeBackend::Serve(RecordedRequest req) {
  Handler h;
  {
    std::lock_guard lk(mu_);
    requests_.push_back(req);
    if (auto it = routes_.find({req.method, req.path}); it != routes_.end()) h = it->second;
  }
  cv_.notify_all();
  // The handler runs without mu_ held, so it may call On or Requests without deadlocking on the
  // non-recursive mutex.
  Reply reply = h ? h(req) : Reply{404, "no route", {}, {}};
  if (reply.delay.count() > 0) {
    std::unique_lock lk(mu_);
    // Returns early when Stop sets stopping_ and notifies, so a shutdown never waits out a long
    // delay.
    cv_.wait_for(lk, reply.delay, [&] { return stopping_; });
  }
  return reply;
}

}  // namespace ostrel::testing
