// The broker's inner parts: the waiting entries and the manager that keeps them, with the filing
// side's operations (no caller outside the package yet; the tests file requests through them).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/tasks.h"
#include "broker/broker.h"

namespace ostrel::broker {

// Carries one outcome to the waiting side; it has room for exactly one, and offering never waits.
class OutcomeSlot {
 public:
  // False when the slot already holds an outcome.
  bool offer(Outcome o);
  // The outcome, or nothing when the deadline passed or ctx ended first.
  std::optional<Outcome> receive(const base::Context& ctx, std::chrono::steady_clock::time_point deadline);

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<Outcome> value_;  // guarded by mu_
};

// One waiting request.
struct pending {
  Request req;
  std::shared_ptr<OutcomeSlot> resolved;
  std::chrono::steady_clock::time_point deadline;
};

// At most this many remembered publishers are persisted at once; past that the resolving call
// persists its own.
inline constexpr std::size_t kMaxRememberTasks = 4;

class ManagerImpl final : public Manager {
 public:
  ManagerImpl(std::shared_ptr<Notifier> notifier, base::Logger* log);
  // Waits for the callback tasks still running.
  ~ManagerImpl() override;

  void Remember(const std::vector<std::string>& publishers) override;
  bool ResolveRemember(const std::string& id, bool allow, bool remember) override;

  // Files req as waiting until deadline (replacing an entry of the same ID); the slot returned
  // takes its outcome.
  std::shared_ptr<OutcomeSlot> file(Request req, std::chrono::steady_clock::time_point deadline);
  // The trusted publishers, lower-cased.
  std::set<std::string> remembered() const;
  // How many requests are filed.
  std::size_t waiting() const;

 private:
  std::shared_ptr<Notifier> notifier_;
  std::unique_ptr<base::Logger> ownLog_;  // when none was given
  base::Logger* log_;
  mutable std::mutex mu_;
  std::map<std::string, pending> items_;  // guarded by mu_
  std::set<std::string> remembered_;      // guarded by mu_
  // The tasks persisting remembered publishers; last, so that they end before what they use.
  base::Tasks remembering_{"broker-remember", kMaxRememberTasks};
};

}  // namespace ostrel::broker
