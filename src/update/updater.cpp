/*
 * Decides from the stored update record whether to try an offer, how each start of a pending build
 * counts, and how its trial ends. It also drives one attempt. Consider admits one attempt at a
 * time. attempt runs ShouldTry, verifies the offer, downloads the agent (and the tray, if offered)
 * into Dir/<version>/, has the Applier copy them, records the pending build, and then stages it.
 * Failures go through fail, which records the version and raises an event; a stop during a
 * download and a failed pending save are returned without it.
 */
#include "update/updater.h"

#include <filesystem>

#include "base/text.h"
#include "product/product.h"
#include "update/update_internal.h"

namespace ostrel::update {

using base::Fail;
using base::Result;

namespace {

// Paths are built as strings, joined with the platform's own separator.
constexpr char kSep = static_cast<char>(std::filesystem::path::preferred_separator);

}  // namespace

std::pair<bool, std::string> ShouldTry(const State& st, std::string_view running, const Offer& offer, base::Time now) {
  // This check comes before the pending one, so an older offer is reported as not newer even while
  // an update is pending.
  if (!Newer(offer.Version, running)) return {false, "not newer"};
  if (!st.Pending.empty()) return {false, "an update is already pending"};
  if (!st.FailedVersion.empty() && compare(st.FailedVersion, offer.Version) == 0 && now.Sub(st.FailedAt) < kRetryAfter) {
    return {false, "this version failed recently"};
  }
  return {true, ""};
}

BootResult OnBoot(State& st, std::string_view running, base::Time now) {
  // With nothing pending, the record is left untouched.
  if (st.Pending.empty()) return BootNone;
  std::string msg;
  BootResult result;
  if (compare(running, st.Pending) != 0) {
    msg = "new build did not start (still running " + std::string(running) + ")";
    result = BootNotStarted;
  } else {
    st.Boots++;
    // Starts 1 to 3 are trials. The fourth start makes Boots 4 and rolls back; it is reported as 3
    // starts, counting only the trials.
    if (st.Boots <= kMaxBoots) return BootTrial;
    msg = fmt::format("crash loop: {} starts without a heartbeat", st.Boots - 1);
    result = BootRollback;
  }
  // Both failures end here, and they leave Previous and StartedAt as they were.
  st.FailedVersion = st.Pending;
  st.FailedAt = now;
  st.LastError = msg;
  st.Pending.clear();
  st.Boots = 0;
  return result;
}

std::pair<std::string, std::string> Confirm(State& st) {
  // The string is cleared after the move because a moved-from string need not be empty.
  std::string confirmed = std::move(st.Pending);
  st.Pending.clear();
  st.Boots = 0;
  // This is plain string equality, not compare, so a failure spelled v0.4.0 survives confirming
  // 0.4.0. An empty Pending never clears anything.
  if (!confirmed.empty() && confirmed == st.FailedVersion) {
    st.FailedVersion.clear();
    st.LastError.clear();
  }
  return {confirmed, st.Previous};
}

Result<bool> Updater::Consider(const base::Context& ctx, const Offer& offer) {
  {
    std::lock_guard lk(mu_);
    // The lock is released before the attempt runs, so a second call returns false at once instead
    // of waiting out a download.
    if (busy_) return false;
    busy_ = true;
  }
  auto r = attempt(ctx, offer);
  std::lock_guard lk(mu_);
  busy_ = false;
  return r;
}

Result<bool> Updater::attempt(const base::Context& ctx, const Offer& offer) {
  State st = Store->Load();
  auto [try_, reason] = ShouldTry(st, Running, offer, now());
  if (!try_) {
    logf("update {} skipped: {}", offer.Version, reason);
    return false;
  }
  // This returns without fail: an unsupported platform records nothing and raises no event.
  if (!Apply || !Apply->Supported()) return Fail("update: self-update not supported on this platform");

  // Verification comes before the started event, so a bad signature raises only the failed event.
  // When PubKey is unset, an empty key is passed.
  if (auto v = Verify(PubKey ? PubKey() : std::string(), offer); !v) return Fail(fail(offer, v.error()));
  emit("agent_update_started", "info", {{"from", Running}, {"to", offer.Version}});

  if (!usableFolderName(offer.Version)) {
    return Fail(fail(offer, base::Errorf("update: version {} cannot name a folder", base::Quote(offer.Version))));
  }
  if (Dir.empty()) return Fail(fail(offer, base::Error("update: no folder for downloads")));
  const std::string folder = Dir + kSep + offer.Version;
  const std::string agentFile = folder + kSep + product::kAgentExe;
  std::string trayFile;
  auto http = client();
  // A download cut short by a stop is no failure of the version: it is tried again later.
  if (auto d = Download(ctx, *http, offer.URL, offer.SHA256, agentFile); !d) {
    return Fail(ctx.done() ? d.error() : fail(offer, d.error()));
  }
  // With no tray URL, trayFile stays empty, which Prepare and Stage take as no tray.
  if (!offer.TrayURL.empty()) {
    trayFile = folder + kSep + product::kTrayExe;
    if (auto d = Download(ctx, *http, offer.TrayURL, offer.TraySHA256, trayFile); !d) {
      return Fail(ctx.done() ? d.error() : fail(offer, d.error()));
    }
  }

  // The copies first: between recording the pending build and the restart only names change.
  if (auto prepared = Apply->Prepare(agentFile, trayFile); !prepared) {
    return Fail(fail(offer, base::Wrap("stage: ", prepared.error())));
  }
  // A failed save returns its own error: nothing is pending, and no failure is recorded. An
  // earlier FailedVersion and FailedAt are kept.
  RETURN_IF_ERROR(Store->Save([&](State& s) {
    s.Pending = offer.Version;
    s.Previous = Running;
    s.Boots = 0;
    s.StartedAt = now();
    s.LastError.clear();
  }));
  if (auto staged = Apply->Stage(agentFile, trayFile); !staged) {
    (void)Store->Save([](State& s) { s.Pending.clear(); });
    return Fail(fail(offer, base::Wrap("stage: ", staged.error())));
  }
  logf("update {} staged (from {}) \u2014 restarting", offer.Version, Running);
  return true;
}

// A failed save is ignored here, so err is still what the caller gets.
base::Error Updater::fail(const Offer& offer, const base::Error& err) {
  (void)Store->Save([&](State& s) {
    s.FailedVersion = offer.Version;
    s.FailedAt = now();
    s.LastError = err.text();
  });
  emit("agent_update_failed", "warning", {{"version", offer.Version}, {"error", err.text()}});
  return err;
}

base::Time Updater::now() const { return Now ? Now() : base::Time::Now(); }

std::shared_ptr<base::HttpClient> Updater::client() {
  // Without a set Client, each attempt makes a new one with kDownloadTimeout, and both of its
  // downloads share it.
  if (Client) return Client;
  base::HttpOptions opts;
  opts.timeout = kDownloadTimeout;
  return base::NewHttpClient(opts);
}

void Updater::emit(const std::string& type, const std::string& severity,
                   const std::map<std::string, std::string>& meta) {
  if (Emit) Emit(type, severity, meta);
}

}  // namespace ostrel::update
