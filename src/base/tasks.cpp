#include "base/tasks.h"

#include <system_error>

namespace ostrel::base {

Tasks::Tasks(std::string name, std::size_t limit) : name_(std::move(name)), limit_(limit) {}

Tasks::~Tasks() { Wait(); }

void Tasks::Wait() {
  std::unique_lock lk(mu_);
  finished_.wait(lk, [this] { return running_ == 0; });
  reapLocked();
}

void Tasks::reapLocked() {
  std::erase_if(tasks_, [](Entry& e) {
    if (!e.done) return false;
    e.thread.join();
    return true;
  });
}

Result<void> Tasks::Start(std::function<void()> fn) {
  std::lock_guard lk(mu_);
  reapLocked();
  if (running_ >= limit_) return Fail(Errorf("{}: too many tasks ({} running)", name_, running_));
  auto it = tasks_.emplace(tasks_.end());
  it->fn = std::move(fn);
  try {
    it->thread = std::thread([this, it] {
      SetThreadName(name_);
      it->fn();
      std::lock_guard done(mu_);
      it->done = true;
      --running_;
      finished_.notify_all();
    });
  } catch (const std::system_error& e) {
    tasks_.erase(it);
    return Fail(Errorf("{}: start thread: {}", name_, e.what()));
  }
  ++running_;
  return {};
}

bool Tasks::WaitForRoom(const Context& ctx) {
  // The context's end wakes the wait; it notifies under the lock, so the wake-up cannot fall
  // between the check and the wait. Registered before the lock is taken (it may run at once) and
  // dropped after it is released (its destructor waits for a running callback).
  OnDone wake(ctx, [this] {
    std::lock_guard g(mu_);
    finished_.notify_all();
  });
  std::unique_lock lk(mu_);
  finished_.wait(lk, [&] { return running_ < limit_ || ctx.done(); });
  return running_ < limit_;
}

std::size_t Tasks::Running() const {
  std::lock_guard lk(mu_);
  return running_;
}

}  // namespace ostrel::base
