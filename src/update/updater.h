// The update driver: from a verified offer to a staged build, and the rules that count the new
// build's starts, roll it back or confirm it. It knows nothing of Windows or of the state file;
// the agent binds it to both.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "base/log.h"
#include "update/offer.h"
#include "update/state.h"

namespace ostrel::update {

// Starts of an unconfirmed build before it is rolled back at the next one.
inline constexpr int kMaxBoots = 3;
// A failed version is not tried again for this long.
inline constexpr std::chrono::hours kRetryAfter{24};
// The overall timeout of each download when the updater makes its own client.
inline constexpr std::chrono::minutes kDownloadTimeout{10};

// Raises one event at the backend: type, severity, meta.
using Emitter = std::function<void(const std::string& type, const std::string& severity,
                                   const std::map<std::string, std::string>& meta)>;

// Where the update record is kept.
class StateStore {
 public:
  virtual ~StateStore() = default;
  virtual State Load() = 0;
  // Applies change to the record and keeps it.
  virtual base::Result<void> Save(const std::function<void(State&)>& change) = 0;
};

// The platform's file operations on the installed executables.
class Applier {
 public:
  virtual ~Applier() = default;
  virtual base::Result<void> Rollback() = 0;
  // Puts newAgent (and newTray, unless empty) in place of the installed executables, from the
  // copies Prepare left beside them.
  virtual base::Result<void> Stage(const std::string& newAgent, const std::string& newTray) = 0;
  // Copies newAgent (and newTray) beside the installed executables, on the disk, so that Stage
  // has only names to change.
  virtual base::Result<void> Prepare(const std::string& newAgent, const std::string& newTray) = 0;
  virtual bool Supported() = 0;
};

enum BootResult : int {
  BootNone = 0,        // no update is pending
  BootTrial = 1,       // the pending build runs; this start has been counted
  BootRollback = 2,    // the pending build started more than kMaxBoots times unconfirmed
  BootNotStarted = 3,  // another build than the pending one runs: the attempt failed
};

// Whether to try offer now: (true, "") or (false, why not).
std::pair<bool, std::string> ShouldTry(const State& st, std::string_view running, const Offer& offer, base::Time now);

// Counts this start of running against the pending build and records a failed attempt in st.
BootResult OnBoot(State& st, std::string_view running, base::Time now);

// Ends the trial of the pending build: returns (confirmed version, previous version). A failure
// recorded for the confirmed version is cleared, its time kept.
std::pair<std::string, std::string> Confirm(State& st);

class Updater {
 public:
  std::string Running;                      // the running build's version
  std::string Dir;                          // downloads go to Dir/<version>/
  std::shared_ptr<base::HttpClient> Client;  // null: a new client per download, kDownloadTimeout
  std::function<std::string()> PubKey;      // the key that verifies offers; empty when none
  std::shared_ptr<Applier> Apply;           // null: self-update is not supported
  std::shared_ptr<StateStore> Store;
  Emitter Emit;                             // may be null
  base::Logger* Log = nullptr;              // may be null
  base::NowFunc Now;                        // null: the system clock

  // Tries one offer: verifies, downloads and stages it. True asks the caller to restart the
  // process into the staged build. While an attempt runs, other calls return (false) at once.
  base::Result<bool> Consider(const base::Context& ctx, const Offer& offer);

 private:
  base::Result<bool> attempt(const base::Context& ctx, const Offer& offer);
  // Records the failed attempt, raises "agent_update_failed" and returns err.
  base::Error fail(const Offer& offer, const base::Error& err);
  base::Time now() const;
  template <class... Args>
  void logf(fmt::format_string<Args...> f, Args&&... args) {
    if (Log != nullptr) Log->Printf(f, std::forward<Args>(args)...);
  }
  std::shared_ptr<base::HttpClient> client();
  void emit(const std::string& type, const std::string& severity, const std::map<std::string, std::string>& meta);

  std::mutex mu_;
  bool busy_ = false;  // guarded by mu_
};

}  // namespace ostrel::update
