// The agent's parts, for its own files and its tests.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "activity/activity.h"
#include "agent/agent.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/http.h"
#include "base/tasks.h"
#include "base/tz.h"
#include "base/version.h"
#include "broker/broker.h"
#include "enforce/abilities.h"
#include "foreground/foreground.h"
#include "policy/policy.h"
#include "screentime/screentime.h"
#include "transport/transport.h"
#include "update/offer.h"
#include "update/updater.h"

namespace ostrel::agent {

using Duration = std::chrono::steady_clock::duration;

inline constexpr Duration kHeartbeatEvery = std::chrono::seconds(30);
inline constexpr Duration kPolicyEvery = std::chrono::seconds(300);
inline constexpr Duration kScreenEvery = std::chrono::seconds(60);
inline constexpr Duration kActivityEvery = std::chrono::seconds(60);
// A failed enrollment that may heal by itself is tried again after 5 s, then twice as long each
// time, up to 5 min.
inline constexpr Duration kEnrollRetryFirst = std::chrono::seconds(5);
inline constexpr Duration kEnrollRetryMax = std::chrono::minutes(5);

// The wall clock may drift this far from the monotonic one between two ticks before the agent
// reports "clock_changed".
inline constexpr Duration kClockSlack = std::chrono::minutes(2);

// The heartbeat's tamper state for what was seen: the first of "pipe_squatted", "tray_missing" and
// "clock_changed" that is there, or "ok".
std::string TamperState(const std::set<std::string>& seen);

// The trays count down the minutes before a lock over this many last minutes.
inline constexpr int kCountdownMinutes = 5;

// A screen-time tick credits at most this many of its intervals: a computer that slept (or a
// tick that came very late) is not charged for the time in between.
inline constexpr int kMaxCreditTicks = 2;

struct Intervals {
  Duration Heartbeat = kHeartbeatEvery;
  Duration Policy = kPolicyEvery;
  Duration ScreenTime = kScreenEvery;
  Duration Activity = kActivityEvery;
  Duration Minute = std::chrono::minutes(1);  // the length of a screen-time minute
};

// The intervals an agent starts with: the built-in ones on Windows. The host build lets the
// environment shorten them for demonstrations (OSTREL_HEARTBEAT_SEC, OSTREL_POLICY_SEC,
// OSTREL_SCREEN_SEC, OSTREL_ACTIVITY_SEC, and OSTREL_MINUTE_SEC for the length of a screen-time
// minute: whole seconds, 1 or more).
Intervals StartIntervals();

// A signal that carries no value and is closed at most once, like a closed channel.
class Signal {
 public:
  Signal() : Signal(base::WithCancel(base::Context::Background())) {}
  void Close() { close_(); }
  bool Closed() const { return done_.done(); }
  // Ends when the signal is closed (for base::OnDone).
  const base::Context& Done() const { return done_; }

 private:
  explicit Signal(std::pair<base::Context, base::CancelFunc> p)
      : done_(std::move(p.first)), close_(std::move(p.second)) {}
  base::Context done_;
  base::CancelFunc close_;
};

// The time a periodic timer fires next after delivering the tick due at `due` to a reader that took
// it at `now`: one tick waits while the reader is busy, the ones missed meanwhile are dropped.
std::chrono::steady_clock::time_point NextTick(std::chrono::steady_clock::time_point due,
                                               std::chrono::steady_clock::time_point now, Duration every);

// A duration as the log writes it: "5s", "2m30s", "5m0s", "1h0m0s", "250ms", "0s".
std::string DurationText(Duration d);

// Whether a failed enrollment may heal by itself: the backend could not be reached, or it answered
// with a 5xx status. Every other failure (no URL, a refused code, a state file that cannot be
// written) is final.
bool TransientEnrollError(const base::Error& err);

// Adds publisher to the state's remembered publishers unless the exact same text is there.
base::Result<void> RememberPublisher(config::Store& store, const std::string& publisher);

// The broker's reports. A waiting installation tells the child that the parent was asked and
// gives the parent an event to decide on; a decision tells the child the outcome and records it.
class brokerNotifier final : public broker::Notifier {
 public:
  brokerNotifier(std::shared_ptr<transport::Client> cli, std::shared_ptr<config::Store> store,
                 enforce::Notifier* notify, base::NowFunc now)
      : cli_(std::move(cli)), store_(std::move(store)), notify_(notify), now_(std::move(now)) {}

  base::Result<void> NotifyPending(const base::Context& ctx, const broker::Request& req) override;
  base::Result<void> NotifyResolved(const base::Context& ctx, const broker::Request& req, broker::Outcome outcome,
                                    bool remember) override;

 private:
  base::Result<void> send(const base::Context& ctx, const std::string& type,
                          const std::map<std::string, std::string>& meta);

  std::shared_ptr<transport::Client> cli_;
  std::shared_ptr<config::Store> store_;
  enforce::Notifier* notify_;  // the enforcer's ability, or null; the enforcer outlives the broker
  base::NowFunc now_;
};

// The update record of the state file, for the updater.
class updStore final : public update::StateStore {
 public:
  explicit updStore(std::shared_ptr<config::Store> store) : store_(std::move(store)) {}
  update::State Load() override { return store_->Get().Update; }
  base::Result<void> Save(const std::function<void(update::State&)>& change) override {
    return store_->Update([&](config::State& st) { change(st.Update); });
  }

 private:
  std::shared_ptr<config::Store> store_;
};

// The installer's staging operations, for the updater.
class platformApplier final : public update::Applier {
 public:
  explicit platformApplier(UpdatePlatform p) : p_(std::move(p)) {}
  base::Result<void> Rollback() override;
  base::Result<void> Stage(const std::string& agent, const std::string& tray) override;
  base::Result<void> Prepare(const std::string& agent, const std::string& tray) override;
  bool Supported() override { return p_.Supported && p_.Supported(); }

 private:
  UpdatePlatform p_;
};

class AgentImpl final : public Agent {
 public:
  AgentImpl(std::shared_ptr<config::Store> store, std::shared_ptr<enforce::Enforcer> enf, base::Logger& log,
            UpdatePlatform platform = {});
  ~AgentImpl() override;

  base::Result<void> Run(const base::Context& ctx) override;

  // Loop handlers and reporting.
  void heartbeat(const base::Context& ctx);
  void flushActivity(const base::Context& ctx);
  void raise(const std::string& type, const std::string& severity, const std::map<std::string, std::string>& meta);
  void shipEvents(const base::Context& ctx, const std::string& deviceID,
                  const std::vector<enforce::Observation>& observations);
  void notify(const base::Context& ctx, const std::string& title, const std::string& body, bool warn);

  // Policy synchronisation.
  void applyCachedPolicy(const base::Context& ctx);
  void syncPolicy(const base::Context& ctx);
  base::Result<std::shared_ptr<const base::SharedText>> fetchPolicy(const base::Context& ctx, const config::State& st);
  // rules: p's rules compiled already, or nullptr for the enforcer to compile them.
  void setPolicy(const base::Context& ctx, policy::Policy p, std::shared_ptr<const enforce::compiledRules> rules = nullptr);

  // Screen time and remote commands. The screen-time tick runs on a task of its own, so that no
  // backend request on the loop holds it up; what it shares with the loop is under screenMu.
  void tickScreenTime(const base::Context& ctx);
  // Brings the enforcer's lock (and the lock screen's "when") to the agent's lock state; again when
  // the state changed meanwhile.
  void applyLock(const base::Context& ctx);
  // Until when the lock in force lasts, as the lock screen says it (screenMu held).
  std::string lockWhenLocked(const base::CivilTime& at) const;
  // The day (minutes and lock) back from the day file: today's minutes, a parent's lock, and a
  // rule's lock of today while a policy is held. Applies a lock it brings back.
  void restoreDay(const base::Context& ctx);
  // Writes the day file; minutes alone at most twice a minute, unless force.
  void saveDay(bool force);
  void handleCommand(const base::Context& ctx, const transport::Command& cmd);

  // Self-update: the updater made after enrollment, the boot check of a pending build, its
  // confirmation after a successful heartbeat, and one offer tried (on a task of its own).
  void setupUpdater();
  base::Result<void> bootUpdate();
  // The boot check's rollback: the executables first, then the record that says so.
  base::Result<void> rollBack(const update::State& after);
  void confirmUpdate();
  void considerUpdate(const base::Context& ctx, const update::Offer& offer);
  // Starts considerUpdate on a task of its own under a child of ctx; stopTasks ends and joins it.
  // A task that cannot start is logged and the offer waits for the next heartbeat.
  void startConsidering(const base::Context& ctx, const update::Offer& offer);
  // Closes the restart signal, once (the updater does, after staging a build).
  void requestRestart();

  // The agent's parts and settings.
  std::shared_ptr<config::Store> store;
  std::shared_ptr<enforce::Enforcer> enf;
  std::shared_ptr<transport::Client> cli;
  base::Logger& log;
  std::unique_ptr<broker::Manager> broker;
  std::shared_ptr<activity::Collector> act;
  Duration heartbeatEvery;
  Duration policyEvery;
  Duration screenEvery;
  Duration activityEvery;
  // Screen time: written by the loop (policy, commands) and the screen-time task, each under
  // screenMu; never held across a call to the enforcer, the backend or a file.
  mutable std::mutex screenMu;
  // Bonus minutes change in place (grant_bonus); the rule lists are dropped once applied.
  std::shared_ptr<policy::Policy> lastPolicy;
  base::Zone loc;
  screentime::Usage usage;
  bool locked = false;
  bool remoteLock = false;  // the lock is the parent's: only "unlock" lifts it, never a tick
  std::string lockReason;
  std::string lockWhen;            // until when the lock lasts, as the lock screen says it
  std::string whenApplied;         // the "when" the enforcer was last given
  std::int64_t countdown = 0;      // the minutes before a lock the trays were last told; 0: none
  std::string warnedFor;
  std::uint64_t lockSeq = 0;       // counts changes of the lock state
  std::uint64_t lockApplied = 0;   // the change the enforcer was last brought to
  std::optional<std::chrono::steady_clock::time_point> countedTo;  // monotonic time counted up to
  std::optional<base::Time> wallAt;  // the wall clock at countedTo
  bool clockChanged = false;         // the wall clock moved against the monotonic one since the heartbeat
  Duration carry{};                // time counted toward the next minute
  std::uint64_t daySeq = 0;        // counts snapshots of the day
  std::optional<std::chrono::steady_clock::time_point> dayWrittenAt;  // minutes last written
  std::shared_ptr<update::Updater> upd;
  // Observations the enforcer dropped, per type, not yet told to the backend; the loop's own.
  std::map<std::string, std::uint64_t> droppedToTell;
  // Tamper seen since the last successful heartbeat, and what that heartbeat said; the loop's own.
  std::set<std::string> tamperSeen, tamperSent;
  Signal restart;
  std::once_flag restartOnce;

  // Seams for tests; the defaults are the real thing.
  std::string version = std::string(base::AgentVersion);  // the build the update checks see running
  base::NowFunc now = base::Time::Now;                       // wall clock for screen time and events
  std::function<std::chrono::steady_clock::time_point()> mono = std::chrono::steady_clock::now;
  Duration minute = std::chrono::minutes(1);                 // the length of a screen-time minute
  std::string dayPath;                                       // the day file; empty: none
  std::shared_ptr<base::HttpClient> http;                    // null: the backend client's own
  std::function<std::unique_ptr<foreground::Sampler>()> newSampler = foreground::NewSampler;
  Duration sampleEvery = foreground::kDefaultInterval;
  UpdatePlatform platform;                                   // the installer's update operations
  Duration enrollRetryFirst = kEnrollRetryFirst;
  Duration enrollRetryMax = kEnrollRetryMax;

 private:
  // Ensure, tried again while the backend is unreachable or failing (5xx) and ctx lasts.
  base::Result<void> enrollOrRetry(const base::Context& ctx);
  void startSampler(const base::Context& ctx);
  void startScreenTime(const base::Context& ctx);
  void stopTasks();
  base::Result<void> serve(const base::Context& ctx);
  // The way out on a stop request: last upload, then the enforcer's Close.
  base::Result<void> stop();

  void scheduleServiceStart();

  std::jthread sampling_;         // the foreground sampler
  base::CancelFunc stopSampling_;
  std::jthread screenTask_;       // the screen-time tick
  base::CancelFunc stopScreen_;
  std::mutex dayMu_;              // one writer of the day file at a time
  std::uint64_t dayWritten_ = 0;  // guarded by dayMu_: the snapshot last written
  // The tasks considering offers. The updater takes one offer at a time (another finds it busy
  // and ends at once), so two are room enough. Their scope is a child of the loop's context, made
  // by the first offer and ended by stopTasks; touched by the loop only.
  base::Tasks considering_{"agent-update", 2};
  std::optional<base::Context> consideringCtx_;
  base::CancelFunc stopConsidering_;
};

}  // namespace ostrel::agent
