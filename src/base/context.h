// Cancellation and deadlines for every blocking operation and background task.
//
// A Context is a cheap shared handle. Cancelling a parent ends every child; a child's
// cancel never reaches the parent. Code that blocks either polls done(), waits with
// wait_for(), or registers a std::stop_callback on token() to abandon I/O at once.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

#include "base/error.h"

namespace ostrel::base {

// Sentinels: the reasons a context ends.
const Error& ErrCanceled();          // "context canceled"
const Error& ErrDeadlineExceeded();  // "context deadline exceeded"

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that never ends.
  static Context Background();

  bool done() const;
  // Why the context ended; empty while it has not.
  std::optional<Error> err() const;
  std::optional<Clock::time_point> deadline() const;
  // Requested when the context ends; use with std::stop_callback.
  std::stop_token token() const;

  // Sleeps up to d; returns true when the context ended first (or already had).
  bool wait_for(Clock::duration d) const;
  // Blocks until the context ends.
  void wait() const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
  friend struct ContextAccess;
};

// Ends a context made by WithCancel or WithTimeout; safe to call many times, from any thread.
using CancelFunc = std::function<void()>;

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Context::Clock::duration d);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::Clock::time_point t);

// Cancels on scope exit ("defer cancel()").
class ScopedCancel {
 public:
  explicit ScopedCancel(CancelFunc f) : f_(std::move(f)) {}
  ~ScopedCancel() {
    if (f_) f_();
  }
  ScopedCancel(const ScopedCancel&) = delete;
  ScopedCancel& operator=(const ScopedCancel&) = delete;

 private:
  CancelFunc f_;
};

}  // namespace ostrel::base
