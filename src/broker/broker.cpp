#include "broker/broker.h"

#include "base/text.h"

namespace ostrel::broker {

std::string String(Outcome o) {
  switch (o) {
    case Outcome::Allowed:
      return "allowed";
    case Outcome::Denied:
      return "denied";
    default:
      return "pending";
  }
}

bool outcomeSlot::offer(Outcome o) {
  {
    std::lock_guard lk(mu_);
    if (value_) return false;
    value_ = o;
  }
  cv_.notify_all();
  return true;
}

std::optional<Outcome> outcomeSlot::receive(const base::Context& ctx, std::chrono::steady_clock::time_point deadline) {
  base::OnDone wake(ctx, [this] {
    std::lock_guard lk(mu_);
    cv_.notify_all();
  });
  std::unique_lock lk(mu_);
  if (!cv_.wait_until(lk, deadline, [&] { return value_.has_value() || ctx.done(); }) || !value_) return std::nullopt;
  return std::exchange(value_, std::nullopt);
}

Manager::Manager(std::shared_ptr<Notifier> notifier) : notifier_(std::move(notifier)) {}

Manager::~Manager() {
  std::vector<task> running;
  {
    std::lock_guard lk(mu_);
    running.swap(tasks_);
  }
  // jthreads join as they are destroyed here.
}

std::unique_ptr<Manager> NewManager(std::shared_ptr<Notifier> notifier) {
  return std::make_unique<Manager>(std::move(notifier));
}

void Manager::Remember(const std::vector<std::string>& publishers) {
  std::vector<std::string> lower;
  for (const auto& p : publishers) {
    if (!p.empty()) lower.push_back(base::ToLower(p));
  }
  std::lock_guard lk(mu_);
  remembered_.insert(lower.begin(), lower.end());
}

bool Manager::ResolveRemember(const std::string& id, bool allow, bool remember) {
  std::shared_ptr<outcomeSlot> slot;
  std::vector<task> done;  // finished callback tasks, joined after the lock is released
  std::function<void(const std::string&)> inline_callback;
  std::string publisher;
  {
    std::lock_guard lk(mu_);
    auto it = items_.find(id);
    if (it == items_.end()) return false;
    slot = it->second.resolved;
    publisher = it->second.req.Publisher;
    if (allow && remember && !publisher.empty()) {
      remembered_.insert(base::ToLower(publisher));
      if (OnRemember) {
        for (auto t = tasks_.begin(); t != tasks_.end();) {
          if (t->finished->load()) {
            done.push_back(std::move(*t));
            t = tasks_.erase(t);
          } else {
            ++t;
          }
        }
        auto finished = std::make_shared<std::atomic<bool>>(false);
        try {
          tasks_.push_back(task{std::jthread([cb = OnRemember, publisher, finished] {
                                  // The callback's failures stay in its own task.
                                  try {
                                    cb(publisher);
                                  } catch (...) {
                                  }
                                  finished->store(true);
                                }),
                                finished});
        } catch (const std::system_error&) {
          // No thread to be had: persist on this task rather than lose the publisher.
          inline_callback = OnRemember;
        }
      }
    }
  }
  if (inline_callback) {
    try {
      inline_callback(publisher);
    } catch (...) {
    }
  }
  if (!slot) return false;
  return slot->offer(allow ? Outcome::Allowed : Outcome::Denied);
}

}  // namespace ostrel::broker
