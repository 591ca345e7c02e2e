// The meeting point between an installation waiting for the parent's approval and the parent's
// decision, which arrives later as a remote command; plus the publishers the parent chose to trust.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace ostrel::broker {

// 0 allowed, 1 denied; every other value means pending.
enum class Outcome : int { Allowed = 0, Denied = 1, Pending = 2 };

// "allowed", "denied", or "pending" for every other value.
std::string String(Outcome o);

enum class InstallKind : int { Unknown = 0, PerUser = 1, System = 2 };

// One installation waiting for approval.
struct Request {
  std::string ID;  // the parent's decision names it
  InstallKind Kind = InstallKind::Unknown;
  std::string Name;
  std::string Publisher;  // as reported; the key for "remember"
  std::string Category;
  std::string Hash;
  std::string Path;
};

// What the side that files requests reports through.
class Notifier {
 public:
  virtual ~Notifier() = default;
  // A request has started waiting.
  virtual base::Result<void> NotifyPending(const base::Context& ctx, const Request& req) = 0;
  // A request has been decided.
  virtual base::Result<void> NotifyResolved(const base::Context& ctx, const Request& req, Outcome outcome,
                                            bool remember) = 0;
};

// Carries one outcome to the waiting side; it has room for exactly one, and offering never waits.
class outcomeSlot {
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
  std::shared_ptr<outcomeSlot> resolved;
  std::chrono::steady_clock::time_point deadline;
};

class Manager {
 public:
  explicit Manager(std::shared_ptr<Notifier> notifier);
  // Waits for the callback tasks still running.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Adds publishers (lower-cased; empty ones skipped) to the trusted set. OnRemember is not called.
  void Remember(const std::vector<std::string>& publishers);

  // Hands the parent's decision to the waiting request: true when it took it, false when the
  // request is unknown or no longer takes an outcome. An approval with remember set trusts the
  // request's publisher as soon as the request is known, and starts OnRemember with it.
  bool ResolveRemember(const std::string& id, bool allow, bool remember);

  // Persists a newly trusted publisher (given as the request carries it). Set once, before any
  // decision can arrive; each call runs in a task of its own and may overlap others.
  std::function<void(const std::string& publisher)> OnRemember;

 private:
  friend struct ManagerTestPeer;

  struct task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };

  std::shared_ptr<Notifier> notifier_;
  std::mutex mu_;
  std::map<std::string, pending> items_;  // guarded by mu_
  std::set<std::string> remembered_;      // guarded by mu_
  std::vector<task> tasks_;               // guarded by mu_
};

std::unique_ptr<Manager> NewManager(std::shared_ptr<Notifier> notifier);

}  // namespace ostrel::broker
