// What the agent may ask of its enforcer beyond the enforcer contract (enforce.h). Each ability is optional:
// the agent tests for it at the moment of use, and an enforcer that lacks it is simply not asked.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "activity/activity.h"
#include "base/context.h"
#include "base/error.h"

namespace ostrel::enforce {

// Shows a notice to the signed-in user; warn selects the warning level instead of information.
class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual base::Result<void> Notify(const base::Context& ctx, const std::string& title, const std::string& body,
                                    bool warn) = 0;
};

// The collector the enforcer's own parts feed, so that one collector serves both.
class ActivitySource {
 public:
  virtual ~ActivitySource() = default;
  // May be null: the agent then makes its own.
  virtual std::shared_ptr<activity::Collector> ActivityCollector() = 0;
};

// How many observations the enforcer dropped because too many waited for the backend, per
// observation type; counted since the last call. The agent logs the total once per heartbeat and
// tells the backend with an "observations_dropped" event per type.
class DropReporter {
 public:
  virtual ~DropReporter() = default;
  virtual std::map<std::string, std::uint64_t> DroppedEvents() = 0;
};

// What the enforcer has seen of tampering since the last call: "tray_missing" (the session is
// locked and no tray shows it, past a guardian period), "pipe_squatted" (another process holds the
// tray pipe's name).
class TamperReporter {
 public:
  virtual ~TamperReporter() = default;
  virtual std::set<std::string> Tamper() = 0;
};

// Shows a message from the parent.
class Messenger {
 public:
  virtual ~Messenger() = default;
  virtual base::Result<void> ShowMessage(const base::Context& ctx, const std::string& text) = 0;
};

// The status line of the tray program, set after each successful heartbeat.
class StatusSink {
 public:
  virtual ~StatusSink() = default;
  virtual void SetStatus(const std::string& device, std::int64_t minutes, std::int64_t policyVersion) = 0;
};

// What the trays show of screen time besides the lock and its reason.
class ScreenTimeNotices {
 public:
  virtual ~ScreenTimeNotices() = default;
  // Until when the lock lasts, as the lock screen says it ("Available again at 07:00", "Until a
  // parent unlocks"); empty when not known. Goes with the next Lock, and at once while locked.
  virtual void SetLockWhen(const std::string& when) = 0;
  // The minutes left before the rules lock the session, while a lock is that near; 0 for none.
  virtual void SetCountdown(std::int64_t minutes) = 0;
};

// What Uninstall returns, having changed nothing, where the platform cannot remove the agent:
// "uninstall: not supported on this platform". The agent then keeps enforcing.
const base::Error& ErrUninstallNotSupported();

// Removes the agent from the device (the parent's uninstall command).
class Uninstaller {
 public:
  virtual ~Uninstaller() = default;
  virtual base::Result<void> Uninstall(const base::Context& ctx) = 0;
};

}  // namespace ostrel::enforce
