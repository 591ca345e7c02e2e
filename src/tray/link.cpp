#include "tray/link.h"

#include <algorithm>
#include <utility>

#include "base/tasks.h"
#include "tray/tray.h"

namespace ostrel::tray {

Link::Link(const base::Context& ctx, LinkOptions opts, LinkEvents& events)
    : Link(base::WithCancel(ctx), std::move(opts), events) {}

Link::Link(std::pair<base::Context, base::CancelFunc> scope, LinkOptions opts, LinkEvents& events)
    : opts_(std::move(opts)), events_(events), ctx_(std::move(scope.first)), cancel_(std::move(scope.second)) {
  dialer_ = std::jthread([this] {
    base::SetThreadName("tray-dial");
    dialLoop();
  });
  ticker_ = std::jthread([this] {
    base::SetThreadName("tray-tick");
    tickLoop();
  });
}

Link::~Link() {
  cancel_();
  dialer_.join();
  ticker_.join();
}

namespace {
struct CountDown {
  std::atomic<int>& n;
  ~CountDown() { n.fetch_sub(1); }
};
}  // namespace

void Link::dialLoop() {
  CountDown done{running_};
  Backoff backoff(opts_.FirstRetry, opts_.MaxRetry);
  while (!ctx_.done()) {
    auto stream = ipc::Dial(opts_.Pipe);
    if (stream && opts_.ServerSession && (*stream)->PeerSession() != opts_.ServerSession) {
      (*stream)->Close();  // not the service: nothing is said to it, and it is dialled ever more slowly
      stream = base::Fail("tray: the pipe's server is not in the service's session");
    }
    if (stream) {
      auto conn = std::make_shared<ipc::Conn>(std::move(*stream));
      {
        std::lock_guard lk(mu_);
        conn_ = conn;
      }
      bool spoke = false;
      {
        // Ending the link ends a waiting read.
        base::OnDone closer(ctx_, [conn] { conn->Close(); });
        (void)conn->Send(opts_.Hello);
        events_.Reachable(true);
        for (;;) {
          auto m = conn->Recv();
          if (!m) break;
          spoke = true;
          events_.Received(std::move(*m));
        }
      }
      {
        std::lock_guard lk(mu_);
        conn_.reset();
      }
      conn->Close();
      events_.Reachable(false);
      // A service that answered is back to the first wait; one that takes the call and drops it
      // at once is dialled ever more slowly.
      if (spoke) backoff.Reset();
    }
    if (ctx_.wait_for(backoff.Next())) break;
  }
}

void Link::tickLoop() {
  CountDown done{running_};
  using Clock = std::chrono::steady_clock;
  ForegroundReporter reporter(opts_.OwnPid, 2 * opts_.SampleEvery);
  auto nextPing = Clock::now() + opts_.PingEvery;
  auto nextSample = Clock::now() + opts_.SampleEvery;
  for (;;) {
    auto due = opts_.Sampler ? std::min(nextPing, nextSample) : nextPing;
    if (ctx_.wait_for(due - Clock::now())) return;
    auto now = Clock::now();
    if (opts_.Sampler && now >= nextSample) {
      for (const auto& m : reporter.Observe(opts_.Sampler->Current(), now)) (void)Send(m);
      nextSample = now + opts_.SampleEvery;
    }
    if (now >= nextPing) {
      (void)Send(ipc::Message{.Type = std::string(ipc::kPing)});
      nextPing = now + opts_.PingEvery;
    }
  }
}

bool Link::Send(const ipc::Message& m) {
  std::shared_ptr<ipc::Conn> conn;
  {
    std::lock_guard lk(mu_);
    conn = conn_;
  }
  // A failed send closes the connection, which the dialler notices and redials.
  return conn && conn->Send(m).has_value();
}

}  // namespace ostrel::tray
