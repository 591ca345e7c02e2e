#include "base/context.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace ostrel::base {

const Error& ErrCanceled() {
  static const Error e("context canceled");
  return e;
}

const Error& ErrDeadlineExceeded() {
  static const Error e("context deadline exceeded");
  return e;
}

struct Context::State {
  std::stop_source src;
  mutable std::mutex mu;
  std::condition_variable_any cv;
  std::optional<Error> err;  // guarded by mu
  std::optional<Clock::time_point> deadline;
  // Links this context to its parent's end; declared after src so it is destroyed first.
  std::optional<std::stop_callback<std::function<void()>>> parent_link;
  // Fires the deadline; joined first thing in the destructor.
  std::jthread timer;
  std::optional<std::stop_callback<std::function<void()>>> timer_link;

  ~State() {
    timer_link.reset();
    if (timer.joinable()) {
      timer.request_stop();
      timer.join();
    }
  }

  void end(const Error& why) {
    {
      std::lock_guard lk(mu);
      if (err) return;
      err = why;
    }
    src.request_stop();
    cv.notify_all();
  }
};

struct ContextAccess {
  static std::shared_ptr<Context::State> state(const Context& c) { return c.s_; }
  static Context make(std::shared_ptr<Context::State> s) { return Context(std::move(s)); }
};

Context Context::Background() {
  static const auto bg = std::make_shared<State>();
  return Context(bg);
}

bool Context::done() const { return s_->src.stop_requested(); }

std::optional<Error> Context::err() const {
  std::lock_guard lk(s_->mu);
  return s_->err;
}

std::optional<Context::Clock::time_point> Context::deadline() const { return s_->deadline; }

std::stop_token Context::token() const { return s_->src.get_token(); }

bool Context::wait_for(Clock::duration d) const {
  std::unique_lock lk(s_->mu);
  auto tok = s_->src.get_token();
  return s_->cv.wait_for(lk, tok, d, [] { return false; }) || tok.stop_requested();
}

void Context::wait() const {
  std::unique_lock lk(s_->mu);
  auto tok = s_->src.get_token();
  s_->cv.wait(lk, tok, [] { return false; });
}

namespace {

std::pair<Context, CancelFunc> derive(const Context& parent, std::optional<Context::Clock::time_point> deadline) {
  auto ps = ContextAccess::state(parent);
  auto s = std::make_shared<Context::State>();
  if (ps->deadline && (!deadline || *ps->deadline < *deadline)) deadline = ps->deadline;
  s->deadline = deadline;
  Context::State* raw = s.get();
  // The parent's stop callback holds only a raw pointer: it is unregistered (and waited for)
  // when the child's state is destroyed.
  s->parent_link.emplace(ps->src.get_token(), std::function<void()>([raw, ps = ps.get()] {
    std::optional<Error> why;
    {
      std::lock_guard lk(ps->mu);
      why = ps->err;
    }
    raw->end(why ? *why : ErrCanceled());
  }));
  if (deadline && !s->src.stop_requested()) {
    auto when = *deadline;
    s->timer = std::jthread([raw, when](std::stop_token st) {
      std::mutex m;
      std::unique_lock lk(m);
      std::condition_variable_any cv;
      if (!cv.wait_until(lk, st, when, [] { return false; }) && !st.stop_requested()) {
        raw->end(ErrDeadlineExceeded());
      }
    });
    // Ending the context early ends the timer thread too.
    s->timer_link.emplace(s->src.get_token(), std::function<void()>([raw] { raw->timer.request_stop(); }));
  }
  std::weak_ptr<Context::State> weak = s;
  CancelFunc cancel = [weak] {
    if (auto st = weak.lock()) st->end(ErrCanceled());
  };
  return {ContextAccess::make(std::move(s)), std::move(cancel)};
}

}  // namespace

std::pair<Context, CancelFunc> WithCancel(const Context& parent) { return derive(parent, std::nullopt); }

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Context::Clock::duration d) {
  return derive(parent, Context::Clock::now() + d);
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::Clock::time_point t) {
  return derive(parent, t);
}

}  // namespace ostrel::base
