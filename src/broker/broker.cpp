/*
 * The manager files each waiting request with a fresh OutcomeSlot. ResolveRemember finds the
 * request by ID, trusts the lower-cased publisher on an approval with remember, starts OnRemember
 * in the remembering_ tasks and offers the decision to the slot. The map and the trusted set are
 * read and changed only under mu_; the callback and the offer run after it is released.
 */
#include "broker/broker_internal.h"

#include <system_error>

#include "base/text.h"

namespace ostrel::broker {

namespace {

using RememberFunc = decltype(Manager::OnRemember);

// Nobody waits for a remember task: its failure can only be logged.
void runRemember(const RememberFunc& cb, const std::string& publisher, base::Logger& log) {
  if (auto r = cb(publisher); !r) log.Warnf("broker: remember {}: {}", base::Quote(publisher), r.error());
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
    // Only the first offer lands; later ones fail without touching the held outcome.
    if (value_) return false;
    value_ = o;
  }
  cv_.notify_all();
  return true;
}

std::optional<Outcome> OutcomeSlot::receive(const base::Context& ctx, std::chrono::steady_clock::time_point deadline) {
  // The callback takes mu_ before notifying, so a notify cannot fall between the waiter's
  // predicate check and its sleep.
  base::OnDone wake(ctx, [this] {
    std::lock_guard lk(mu_);
    cv_.notify_all();
  });
  std::unique_lock lk(mu_);
  // A timeout, or ctx ending with no outcome, gives nothing. A received outcome is moved out and
  // the slot empties, so it could take another.
  if (!cv_.wait_until(lk, deadline, [&] { return value_.has_value() || ctx.done(); }) || !value_) return std::nullopt;
  return std::exchange(value_, std::nullopt);
}

// ownLog_ is declared before log_, so it already exists when log_ is pointed at it.
ManagerImpl::ManagerImpl(std::shared_ptr<Notifier> notifier, base::Logger* log)
    : notifier_(std::move(notifier)),
      ownLog_(log == nullptr ? std::make_unique<base::Logger>() : nullptr),
      log_(log != nullptr ? log : ownLog_.get()) {}

ManagerImpl::~ManagerImpl() = default;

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
  bool rememberIt = false;
  std::string publisher;
  {
    std::lock_guard lk(mu_);
    auto it = items_.find(id);
    if (it == items_.end()) return false;
    slot = it->second.resolved;
    publisher = it->second.req.Publisher;
    if (allow && remember && !publisher.empty()) {
      remembered_.insert(base::ToLower(publisher));
      // The publisher is trusted before the offer, so it stays trusted even when the slot refuses
      // the decision.
      rememberIt = static_cast<bool>(OnRemember);
    }
  }
  // This is reached after mu_ is released, so the callback can call back into the manager.
  if (rememberIt) {
    // No task to be had: persist on this thread rather than lose the publisher.
    auto started = remembering_.Start([cb = OnRemember, publisher, log = log_] { runRemember(cb, publisher, *log); });
    if (!started) runRemember(OnRemember, publisher, *log_);
  }
  if (!slot) return false;
  return slot->offer(allow ? Outcome::Allowed : Outcome::Denied);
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
