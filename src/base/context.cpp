#include "base/context.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "base/tasks.h"

namespace ostrel::base {

const Error& ErrCanceled() {
  static const Error e("context canceled");
  return e;
}

const Error& ErrDeadlineExceeded() {
  static const Error e("context deadline exceeded");
  return e;
}

struct ContextAccess {
  static std::shared_ptr<Context::State> state(const Context& c) { return c.s_; }
  static Context make(std::shared_ptr<Context::State> s) { return Context(std::move(s)); }
};

namespace {

struct TimerEntry {
  Context::State* raw;  // valid while the entry is in the map (the state's destructor removes it)
  std::weak_ptr<Context::State> weak;
};
using TimerMap = std::multimap<Context::Clock::time_point, TimerEntry>;

}  // namespace

struct Context::State {
  State(bool canEnd, std::optional<Clock::time_point> deadline, bool ownsTimer)
      : canEnd(canEnd), deadline(deadline), ownsTimer(ownsTimer) {}
  ~State();
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // Callbacks must not throw: an exception here ends the program.
  void end(const Error& why) noexcept;
  std::optional<Error> currentErr() const {
    std::lock_guard lk(mu);
    return err;
  }
  // Callback list, all under mu.
  void link(OnDone* cb);
  void unlink(OnDone* cb);

  const bool canEnd;  // false only for Background
  const std::optional<Clock::time_point> deadline;
  const bool ownsTimer;  // the deadline is this context's own, not inherited from the parent
  std::atomic<bool> ended{false};

  mutable std::mutex mu;
  std::condition_variable cv;  // settled, and the return of each callback
  std::optional<Error> err;    // guarded by mu
  bool settled = false;        // guarded by mu: ended, and every callback has run
  OnDone* first = nullptr;     // callbacks still to run, guarded by mu
  OnDone* last = nullptr;
  const OnDone* running = nullptr;  // guarded by mu
  std::thread::id runner;           // guarded by mu

  // Waiting is over once the end's callbacks have run (or, inside one of them, at once).
  bool waitOver() const { return settled || (running != nullptr && runner == std::this_thread::get_id()); }

  std::optional<TimerMap::iterator> timerEntry;  // guarded by the timer's mutex

  // Ends this context with its parent. Declared last so that it goes first: its destructor waits
  // for a run in progress, which touches the members above.
  std::optional<OnDone> parentLink;
};

namespace {

// The one thread that ends contexts at their deadlines. It lives as long as the process (it is
// never destroyed, so no context outlives it); it starts with the first deadline.
class Timer {
 public:
  static Timer& get() {
    static Timer* t = new Timer();
    return *t;
  }

  void add(const std::shared_ptr<Context::State>& s) {
    bool earliest = false;
    {
      std::lock_guard lk(mu_);
      auto it = entries_.emplace(*s->deadline, TimerEntry{s.get(), s});
      s->timerEntry = it;
      earliest = it == entries_.begin();
    }
    if (earliest) cv_.notify_one();
  }

  void remove(Context::State* s) {
    std::lock_guard lk(mu_);
    if (!s->timerEntry) return;
    entries_.erase(*s->timerEntry);
    s->timerEntry.reset();
  }

 private:
  Timer() : thread_([this] {
    SetThreadName("context-timer");
    run();
  }) {}

  void run() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (entries_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto it = entries_.begin();
      if (Context::Clock::time_point when = it->first; Context::Clock::now() < when) {
        cv_.wait_until(lk, when);  // a copy: the entry may go while this waits
        continue;
      }
      it->second.raw->timerEntry.reset();
      std::shared_ptr<Context::State> s = it->second.weak.lock();
      entries_.erase(it);
      if (!s) continue;  // being destroyed
      lk.unlock();
      s->end(ErrDeadlineExceeded());
      s.reset();  // may destroy the state, which takes mu_
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  TimerMap entries_;  // guarded by mu_; equal deadlines fire in the order they were made
  std::thread thread_;
};

}  // namespace

Context::State::~State() {
  parentLink.reset();
  if (ownsTimer) Timer::get().remove(this);
}

void Context::State::link(OnDone* cb) {
  cb->prev_ = last;
  cb->next_ = nullptr;
  (last != nullptr ? last->next_ : first) = cb;
  last = cb;
  cb->linked_ = true;
}

void Context::State::unlink(OnDone* cb) {
  (cb->prev_ != nullptr ? cb->prev_->next_ : first) = cb->next_;
  (cb->next_ != nullptr ? cb->next_->prev_ : last) = cb->prev_;
  cb->prev_ = cb->next_ = nullptr;
  cb->linked_ = false;
}

void Context::State::end(const Error& why) noexcept {
  {
    std::lock_guard lk(mu);
    if (err) return;
    err = why;
    ended.store(true, std::memory_order_release);
  }
  if (ownsTimer) Timer::get().remove(this);
  // Callbacks run one at a time without the lock, so that they may register, unregister and end
  // other contexts. Waiters wake after the last: whatever the callbacks do has happened by then.
  std::unique_lock lk(mu);
  while (first != nullptr) {
    OnDone* cb = first;
    unlink(cb);
    running = cb;
    runner = std::this_thread::get_id();
    lk.unlock();
    cb->callback_();
    lk.lock();
    running = nullptr;
    cv.notify_all();
  }
  settled = true;
  lk.unlock();
  cv.notify_all();
}

OnDone::OnDone(const Context& ctx, std::function<void()> callback) : callback_(std::move(callback)) {
  auto s = ContextAccess::state(ctx);
  if (!s->canEnd || !callback_) return;  // never runs
  {
    std::lock_guard lk(s->mu);
    if (!s->err) {
      s_ = std::move(s);
      s_->link(this);
      return;
    }
  }
  callback_();
}

OnDone::~OnDone() {
  if (!s_) return;
  std::unique_lock lk(s_->mu);
  if (linked_) {
    s_->unlink(this);
    return;
  }
  if (s_->runner != std::this_thread::get_id()) s_->cv.wait(lk, [&] { return s_->running != this; });
}

Context Context::Background() {
  static const auto bg = std::make_shared<State>(false, std::nullopt, false);
  return Context(bg);
}

bool Context::done() const { return s_->ended.load(std::memory_order_acquire); }

std::optional<Error> Context::err() const { return s_->currentErr(); }

std::optional<Context::Clock::time_point> Context::deadline() const { return s_->deadline; }

bool Context::wait_for(Clock::duration d) const {
  std::unique_lock lk(s_->mu);
  // A wait far beyond any real use is a wait without end (now + d must not overflow).
  if (d > std::chrono::hours(24 * 365 * 100)) {
    s_->cv.wait(lk, [&] { return s_->waitOver(); });
    return true;
  }
  return s_->cv.wait_for(lk, d, [&] { return s_->waitOver(); });
}

void Context::wait() const {
  std::unique_lock lk(s_->mu);
  s_->cv.wait(lk, [&] { return s_->waitOver(); });
}

namespace {

std::pair<Context, CancelFunc> derive(const Context& parent, std::optional<Context::Clock::time_point> deadline) {
  auto ps = ContextAccess::state(parent);
  bool ownsTimer = deadline.has_value();
  if (ps->deadline && (!deadline || *ps->deadline <= *deadline)) {
    deadline = ps->deadline;
    ownsTimer = false;  // the parent's end reaches this context anyway
  }
  auto s = std::make_shared<Context::State>(true, deadline, ownsTimer);
  if (ps->canEnd) {
    Context::State* raw = s.get();
    s->parentLink.emplace(parent, [raw, ps = ps.get()] { raw->end(ps->currentErr().value_or(ErrCanceled())); });
  }
  if (ownsTimer && !s->ended.load(std::memory_order_acquire)) {
    if (*deadline <= Context::Clock::now()) {
      s->end(ErrDeadlineExceeded());
    } else {
      Timer::get().add(s);
    }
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
