#include "broker/broker_internal.h"

#include <system_error>

#include "base/text.h"

namespace ostrel::broker {

namespace {

using RememberFunc = decltype(Manager::OnRemember);

// Nobody waits for a remember task: its failure can only be logged.
void runRemember(const RememberFunc& cb, const std::string& publisher, base::Logger& log) {
  if (auto r = cb(publisher); !r) log.Printf("broker: remember {}: {}", base::Quote(publisher), r.error());
}

}  // namespace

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

bool OutcomeSlot::offer(Outcome o) {
  {
    std::lock_guard lk(mu_);
    if (value_) return false;
    value_ = o;
  }
  cv_.notify_all();
  return true;
}

std::optional<Outcome> OutcomeSlot::receive(const base::Context& ctx, std::chrono::steady_clock::time_point deadline) {
  base::OnDone wake(ctx, [this] {
    std::lock_guard lk(mu_);
    cv_.notify_all();
  });
  std::unique_lock lk(mu_);
  if (!cv_.wait_until(lk, deadline, [&] { return value_.has_value() || ctx.done(); }) || !value_) return std::nullopt;
  return std::exchange(value_, std::nullopt);
}

ManagerImpl::ManagerImpl(std::shared_ptr<Notifier> notifier, base::Logger* log)
    : notifier_(std::move(notifier)),
      ownLog_(log == nullptr ? std::make_unique<base::Logger>() : nullptr),
      log_(log != nullptr ? log : ownLog_.get()) {}

ManagerImpl::~ManagerImpl() {
  std::vector<Task> running;
  {
    std::lock_guard lk(mu_);
    running.swap(tasks_);
  }
  // jthreads join as they are destroyed here.
}

std::unique_ptr<Manager> NewManager(std::shared_ptr<Notifier> notifier, base::Logger* log) {
  return std::make_unique<ManagerImpl>(std::move(notifier), log);
}

void ManagerImpl::Remember(const std::vector<std::string>& publishers) {
  std::vector<std::string> lower;
  for (const auto& p : publishers) {
    if (!p.empty()) lower.push_back(base::ToLower(p));
  }
  std::lock_guard lk(mu_);
  remembered_.insert(lower.begin(), lower.end());
}

bool ManagerImpl::ResolveRemember(const std::string& id, bool allow, bool remember) {
  std::shared_ptr<OutcomeSlot> slot;
  std::vector<Task> finished;  // joined after the lock is released
  bool rememberHere = false;
  std::string publisher;
  {
    std::lock_guard lk(mu_);
    auto it = items_.find(id);
    if (it == items_.end()) return false;
    slot = it->second.resolved;
    publisher = it->second.req.Publisher;
    if (allow && remember && !publisher.empty()) {
      remembered_.insert(base::ToLower(publisher));
      // No thread to be had: persist on this task rather than lose the publisher.
      if (OnRemember) rememberHere = !startRememberLocked(publisher, finished);
    }
  }
  if (rememberHere) runRemember(OnRemember, publisher, *log_);
  if (!slot) return false;
  return slot->offer(allow ? Outcome::Allowed : Outcome::Denied);
}

bool ManagerImpl::startRememberLocked(const std::string& publisher, std::vector<Task>& finished) {
  for (auto t = tasks_.begin(); t != tasks_.end();) {
    if (t->Finished->load()) {
      finished.push_back(std::move(*t));
      t = tasks_.erase(t);
    } else {
      ++t;
    }
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  try {
    tasks_.push_back(Task{std::jthread([cb = OnRemember, publisher, done, log = log_] {
                            runRemember(cb, publisher, *log);
                            done->store(true);
                          }),
                          done});
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

std::shared_ptr<OutcomeSlot> ManagerImpl::file(Request req, std::chrono::steady_clock::time_point deadline) {
  auto slot = std::make_shared<OutcomeSlot>();
  std::lock_guard lk(mu_);
  std::string id = req.ID;
  items_.insert_or_assign(std::move(id), pending{std::move(req), slot, deadline});
  return slot;
}

std::set<std::string> ManagerImpl::remembered() const {
  std::lock_guard lk(mu_);
  return remembered_;
}

std::size_t ManagerImpl::waiting() const {
  std::lock_guard lk(mu_);
  return items_.size();
}

}  // namespace ostrel::broker
