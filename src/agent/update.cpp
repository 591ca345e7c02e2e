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

void agentImpl::setupUpdater() {
  upd = std::make_shared<update::Updater>();
  upd->Running = std::string(base::AgentVersion);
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

Result<void> agentImpl::bootUpdate() {
  // Nothing pending: the usual start writes nothing.
  if (store->Get().Update.Pending.empty()) return {};
  update::BootResult result = update::BootNone;
  update::State after;
  // The count must survive this start; a failed save still leaves it in memory for the next one.
  (void)store->Update([&](config::State& st) {
    result = update::OnBoot(st.Update, base::AgentVersion, now());
    after = st.Update;
  });
  switch (result) {
    case update::BootTrial:
      log.Printf("update: running new build {} (start {} of {} before confirmation)", base::AgentVersion, after.Boots,
                 update::kMaxBoots);
      return {};
    case update::BootRollback: {
      log.Printf("update: {} \u2014 rolling back to {}", after.LastError, after.Previous);
      auto rolled = upd && upd->Apply ? upd->Apply->Rollback() : Result<void>(Fail(errNotSupported()));
      if (!rolled) {
        log.Printf("update: rollback failed: {}", rolled.error());
        return {};
      }
      raise("agent_update_rolled_back", "critical",
            {{"version", after.FailedVersion}, {"back_to", after.Previous}, {"error", after.LastError}});
      scheduleServiceStart();
      return Fail(svc::ErrRestartRequested());
    }
    case update::BootNotStarted:
      raise("agent_update_failed", "warning", {{"version", after.FailedVersion}, {"error", after.LastError}});
      return {};
    case update::BootNone:
      return {};
  }
  return {};
}

void agentImpl::confirmUpdate() {
  // Only the build that was staged confirms itself: the old one may still make a heartbeat
  // between staging and its exit.
  auto pending = store->Get().Update.Pending;
  if (pending.empty() || update::compare(base::AgentVersion, pending) != 0) return;
  std::pair<std::string, std::string> confirmed;
  (void)store->Update([&](config::State& st) { confirmed = update::Confirm(st.Update); });
  if (confirmed.first.empty()) return;
  if (platform.RefreshRegistryVersion) platform.RefreshRegistryVersion();
  log.Printf("update: {} confirmed", confirmed.first);
  raise("agent_updated", "info", {{"version", confirmed.first}, {"from", confirmed.second}});
}

void agentImpl::considerUpdate(const Context& ctx, const update::Offer& offer) {
  if (!upd) return;
  auto r = upd->Consider(ctx, offer);
  if (!r) {
    log.Printf("update {}: {}", offer.Version, r.error());
    return;
  }
  if (*r) requestRestart();
}

void agentImpl::startConsidering(const Context& ctx, const update::Offer& offer) {
  if (!consideringCtx_) std::tie(consideringCtx_, stopConsidering_) = base::WithCancel(ctx);
  auto started = considering_.Start([this, cctx = *consideringCtx_, offer] { considerUpdate(cctx, offer); });
  if (!started) log.Printf("update {}: {}", offer.Version, started.error());
}

void agentImpl::requestRestart() {
  std::call_once(restartOnce, [this] { restart.Close(); });
}

void agentImpl::scheduleServiceStart() {
  if (platform.ScheduleServiceStart) {
    platform.ScheduleServiceStart();
  } else {
    log.Print("update: scheduling a service start is not supported on this platform");
  }
}

}  // namespace ostrel::agent
