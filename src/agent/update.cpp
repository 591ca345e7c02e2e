// Self-update wired into the agent: the updater, the boot check of a pending build, its
// confirmation and the offers, each tried on a task of its own.
#include "agent/agent_internal.h"
#include "base/version.h"
#include "svc/svc.h"

namespace ostrel::agent {

using base::Context;
using base::Fail;
using base::Result;

namespace {

const base::Error& errNotSupported() {
  static const base::Error e("update: self-update not supported on this platform");
  return e;
}

}  // namespace

Result<void> platformApplier::Rollback() {
  if (!p_.Rollback) return Fail(errNotSupported());
  return p_.Rollback();
}

Result<void> platformApplier::Stage(const std::string& agent, const std::string& tray) {
  if (!p_.Stage) return Fail(errNotSupported());
  return p_.Stage(agent, tray);
}

Result<void> platformApplier::Prepare(const std::string& agent, const std::string& tray) {
  if (!p_.Prepare) return {};
  return p_.Prepare(agent, tray);
}

void AgentImpl::setupUpdater() {
  upd = std::make_shared<update::Updater>();
  upd->Running = version;
  upd->Dir = platform.Dir ? platform.Dir() : std::string();
  upd->PubKey = [st = store]() -> std::string {
    auto key = st->PubKey();
    if (!key) return {};
    return std::string(key->begin(), key->end());
  };
  upd->Apply = std::make_shared<platformApplier>(platform);
  upd->Store = std::make_shared<updStore>(store);
  upd->Emit = [this](const std::string& type, const std::string& severity,
                     const std::map<std::string, std::string>& meta) { raise(type, severity, meta); };
  upd->Log = &log;
  upd->Now = now;
}

Result<void> AgentImpl::bootUpdate() {
  update::State after = store->Get().Update;
  // Nothing pending: the displayed version follows the running build (a confirmation or a
  // rollback cut short before the registry was written is mended here).
  if (after.Pending.empty()) {
    if (platform.RefreshRegistryVersion) platform.RefreshRegistryVersion();
    return {};
  }
  update::BootResult result = update::OnBoot(after, version, now());
  // A rollback moves the executables before the record says so: cut short, the next start
  // finds the same record and rolls back again.
  if (result == update::BootRollback) return rollBack(after);
  auto counted = store->Update([&](config::State& st) { st.Update = after; });
  switch (result) {
    case update::BootTrial:
      if (!counted) {
        // A start that is not on the disk is not counted: a build that never confirms would run
        // for good. The previous build is the one known to work.
        update::State failed = store->Get().Update;
        failed.FailedVersion = failed.Pending;
        failed.FailedAt = now();
        failed.LastError = fmt::format("start {} not counted: {}", after.Boots, counted.error().text());
        failed.Pending.clear();
        failed.Boots = 0;
        return rollBack(failed);
      }
      log.Printf("update: running new build {} (start {} of {} before confirmation)", version, after.Boots,
                 update::kMaxBoots);
      return {};
    case update::BootNotStarted:
      raise("agent_update_failed", "warning", {{"version", after.FailedVersion}, {"error", after.LastError}});
      if (platform.RefreshRegistryVersion) platform.RefreshRegistryVersion();
      return {};
    case update::BootRollback:
    case update::BootNone:
      return {};
  }
  return {};
}

Result<void> AgentImpl::rollBack(const update::State& after) {
  log.Warnf("update: {} \u2014 rolling back to {}", after.LastError, after.Previous);
  auto rolled = upd && upd->Apply ? upd->Apply->Rollback() : Result<void>(Fail(errNotSupported()));
  // Rolled back or not, the record no longer names the build as pending.
  (void)store->Update([&](config::State& st) { st.Update = after; });
  if (!rolled) {
    log.Warnf("update: rollback failed: {}", rolled.error());
    return {};
  }
  raise("agent_update_rolled_back", "critical",
        {{"version", after.FailedVersion}, {"back_to", after.Previous}, {"error", after.LastError}});
  scheduleServiceStart();
  return Fail(svc::ErrRestartRequested());
}

void AgentImpl::confirmUpdate() {
  // Only the build that was staged confirms itself: the old one may still make a heartbeat
  // between staging and its exit.
  auto pending = store->Get().Update.Pending;
  if (pending.empty() || update::compare(version, pending) != 0) return;
  std::pair<std::string, std::string> confirmed;
  (void)store->Update([&](config::State& st) { confirmed = update::Confirm(st.Update); });
  if (confirmed.first.empty()) return;
  if (platform.RefreshRegistryVersion) platform.RefreshRegistryVersion();
  log.Printf("update: {} confirmed", confirmed.first);
  raise("agent_updated", "info", {{"version", confirmed.first}, {"from", confirmed.second}});
}

void AgentImpl::considerUpdate(const Context& ctx, const update::Offer& offer) {
  if (!upd) return;
  auto r = upd->Consider(ctx, offer);
  if (!r) {
    log.Warnf("update {}: {}", offer.Version, r.error());
    return;
  }
  if (*r) requestRestart();
}

void AgentImpl::startConsidering(const Context& ctx, const update::Offer& offer) {
  if (!consideringCtx_) std::tie(consideringCtx_, stopConsidering_) = base::WithCancel(ctx);
  auto started = considering_.Start([this, cctx = *consideringCtx_, offer] { considerUpdate(cctx, offer); });
  if (!started) log.Warnf("update {}: {}", offer.Version, started.error());
}

void AgentImpl::requestRestart() {
  std::call_once(restartOnce, [this] { restart.Close(); });
}

void AgentImpl::scheduleServiceStart() {
  if (platform.ScheduleServiceStart) {
    platform.ScheduleServiceStart();
  } else {
    log.Warn("update: scheduling a service start is not supported on this platform");
  }
}

}  // namespace ostrel::agent
