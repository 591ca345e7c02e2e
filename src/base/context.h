// Cancellation and deadlines for every blocking operation and background task.
//
// A Context is a cheap shared handle. Cancelling a parent ends every child; a child's
// cancel never reaches the parent. Code that blocks either polls done(), waits with
// wait_for(), or registers an OnDone callback to abandon its I/O at once.
//
// Deadlines cost no thread of their own: one timer thread, started on first use, serves every
// deadline of the process. (Use OnDone rather than std::stop_callback: with MinGW's libstdc++ a
// stop callback can hang in its destructor, a fault of GCC 12's library.)
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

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

  // Sleeps up to d; returns true when the context ended first (or already had). A waiter wakes
  // once the OnDone callbacks of the end have run (inside one of them, it does not wait).
  bool wait_for(Clock::duration d) const;
  // Blocks until the context ends (as wait_for).
  void wait() const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
  friend struct ContextAccess;
};

// Runs a callback once when a context ends, for as long as this object lives.
//
// When the context has already ended, the callback runs at once, in the constructor. Otherwise
// it runs on the thread that ends the context (the canceller, or the timer thread for a
// deadline), so it must be short, must not throw and must not wait for the thread that owns this
// object. The destructor unregisters the callback; when the callback is running on another thread
// at that moment, the destructor waits for it to return, so whatever the callback touches may be
// freed right after.
class OnDone {
 public:
  OnDone(const Context& ctx, std::function<void()> callback);
  ~OnDone();
  OnDone(const OnDone&) = delete;
  OnDone& operator=(const OnDone&) = delete;

 private:
  friend struct Context::State;
  std::shared_ptr<Context::State> s_;
  std::function<void()> callback_;
  // The state's list of waiting callbacks, guarded by the state's mutex.
  OnDone* prev_ = nullptr;
  OnDone* next_ = nullptr;
  bool linked_ = false;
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
