// The meeting point between an installation waiting for the parent's approval and the parent's
// decision, which arrives later as a remote command; plus the publishers the parent chose to trust.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"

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

// The broker: the waiting requests, the trusted publishers and the callback that persists them.
class Manager {
 public:
  virtual ~Manager() = default;
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Adds publishers (lower-cased; empty ones skipped) to the trusted set. OnRemember is not called.
  virtual void Remember(const std::vector<std::string>& publishers) = 0;

  // Hands the parent's decision to the waiting request: true when it took it, false when the
  // request is unknown or no longer takes an outcome. An approval with remember set trusts the
  // request's publisher as soon as the request is known, and starts OnRemember with it.
  virtual bool ResolveRemember(const std::string& id, bool allow, bool remember) = 0;

  // Persists a newly trusted publisher (given as the request carries it). Set once, before any
  // decision can arrive; each call runs in a task of its own and may overlap others. Nobody waits
  // for its result: a failure is logged.
  std::function<base::Result<void>(const std::string& publisher)> OnRemember;

 protected:
  Manager() = default;
};

// A manager reporting through notifier; log receives the failures of OnRemember (nullptr: a
// logger of its own on standard error). Its end waits for the callback tasks still running.
std::unique_ptr<Manager> NewManager(std::shared_ptr<Notifier> notifier, base::Logger* log = nullptr);

}  // namespace ostrel::broker
