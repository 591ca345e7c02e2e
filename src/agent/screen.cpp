// Screen time: minutes measured on the monotonic clock, the rules evaluated, and the session
// locked, warned or unlocked as they say; the day kept in its own file across restarts.
#include <fmt/format.h>

#include "agent/agent_internal.h"

namespace ostrel::agent {

namespace {

std::string dateText(const base::CivilDate& d) { return fmt::format("{:04}-{:02}-{:02}", d.Year, d.Month, d.Day); }

}  // namespace

std::string AgentImpl::lockWhenLocked(const base::CivilTime& at) const {
  // Only the parent lifts the parent's lock; a rule's lasts until the rules allow use again.
  if (remoteLock || !lastPolicy) return std::string(screentime::kUntilParent);
  return screentime::AvailableText(screentime::AllowedAgain(lastPolicy->ScreenTime, usage, at), at);
}

void AgentImpl::tickScreenTime(const base::Context& ctx) {
  bool lockNow = false, unlockNow = false, save = false, whenNow = false;
  std::optional<std::int64_t> countdownNow;
  std::optional<std::string> warn;
  screentime::Evaluation ev;
  {
    std::lock_guard lk(screenMu);
    // Time is measured, not counted: a late tick credits the time that really passed, and a
    // computer that slept is not charged for its sleep.
    const auto m = mono();
    const base::Time wall = now();
    Duration elapsed = countedTo ? m - *countedTo : Duration::zero();
    // A clock set forward starts a new day, set back it moves bedtime: the parent hears of it.
    if (countedTo && wallAt) {
      auto drift = wall.Sub(*wallAt) - std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed);
      if (drift > kClockSlack || drift < -kClockSlack) clockChanged = true;
    }
    countedTo = m;
    wallAt = wall;
    if (!lastPolicy) return;
    elapsed = std::clamp(elapsed, Duration::zero(), std::max(screenEvery, Duration(1)) * kMaxCreditTicks);

    base::CivilTime at = loc.At(wall);
    std::int64_t minutes = 0;
    // While the agent holds the session locked, nothing is counted.
    if (!locked && minute > Duration::zero()) {
      carry += elapsed;
      minutes = carry / minute;
      carry %= minute;
    }
    // A new day in the policy's zone starts the counts from 0, even while locked, so that a day's
    // lock ends with the day.
    const std::int64_t before = usage.DeviceMinutes;
    const bool newDay = screentime::RollOver(usage, at.Date);
    screentime::Add(usage, at.Date, minutes);
    save = newDay || usage.DeviceMinutes != before;
    ev = screentime::Evaluate(lastPolicy->ScreenTime, usage, at);

    switch (ev.Verdict) {
      case screentime::VerdictLock:
        if (locked) {
          // A grant or a new policy may move the end of the lock in force.
          if (std::string when = lockWhenLocked(at); when != lockWhen) {
            lockWhen = std::move(when);
            whenNow = true;
          }
          break;
        }
        locked = true;
        remoteLock = false;
        lockReason = ev.Reason;
        lockWhen = lockWhenLocked(at);
        ++lockSeq;
        lockNow = true;
        break;
      case screentime::VerdictWarn:
      default:
        // The parent's lock holds until the parent lifts it.
        if (locked && !remoteLock) {
          locked = false;
          lockReason.clear();
          lockWhen.clear();
          ++lockSeq;
          unlockNow = true;
        }
        if (ev.Verdict == screentime::VerdictWarn) {
          if (ev.Reason != warnedFor) warn = warnedFor = ev.Reason;
        } else {
          warnedFor.clear();
        }
        break;
    }
    // The last minutes before a lock are counted down in the trays.
    std::int64_t left =
        locked ? 0 : screentime::MinutesToLock(lastPolicy->ScreenTime, usage, at, kCountdownMinutes).value_or(0);
    if (left != countdown) countdownNow = countdown = left;
  }
  if (lockNow || unlockNow || whenNow) applyLock(ctx);
  if (lockNow || unlockNow) {
    saveDay(true);
  } else if (save) {
    saveDay(false);
  }
  if (countdownNow) {
    if (auto* n = dynamic_cast<enforce::ScreenTimeNotices*>(enf.get())) n->SetCountdown(*countdownNow);
  }
  if (lockNow) raise("limit_reached", "info", {{"trigger", ev.Trigger}, {"reason", ev.Reason}});
  if (warn) notify(ctx, "Screen time", *warn, true);
}

void AgentImpl::applyLock(const base::Context& ctx) {
  auto* notices = dynamic_cast<enforce::ScreenTimeNotices*>(enf.get());
  for (;;) {
    bool want, whenOnly;
    std::string reason, when;
    std::uint64_t seq;
    {
      std::lock_guard lk(screenMu);
      if (lockApplied == lockSeq && whenApplied == lockWhen) return;
      want = locked;
      reason = lockReason;
      when = lockWhen;
      seq = lockSeq;
      whenOnly = lockApplied == lockSeq;
    }
    // Errors are not retried here: the guardian keeps the lock where no tray shows it.
    if (want && notices) notices->SetLockWhen(when);
    if (whenOnly) {
      // The lock in force stays; only the lock screen's "when" changed.
    } else if (want) {
      (void)enf->Lock(ctx, reason);
    } else {
      (void)enf->Unlock(ctx);
    }
    std::lock_guard lk(screenMu);
    // A change made meanwhile on another task is brought over by the next round.
    if (lockSeq == seq) {
      lockApplied = seq;
      whenApplied = when;
    }
  }
}

void AgentImpl::saveDay(bool force) {
  if (dayPath.empty()) return;
  config::Day d;
  std::uint64_t seq;
  {
    std::lock_guard lk(screenMu);
    const auto m = mono();
    if (!force && dayWrittenAt && m - *dayWrittenAt < minute / 2) return;
    dayWrittenAt = m;
    if (!usage.Day.IsZero()) d.Date = dateText(usage.Day);
    d.DeviceMinutes = usage.DeviceMinutes;
    d.AppMinutes = usage.AppMinutes;
    d.AppCategory = usage.AppCategory;
    if (locked) {
      d.Lock = remoteLock ? "remote" : "rule";
      d.LockReason = lockReason;
    }
    seq = ++daySeq;
  }
  std::lock_guard lk(dayMu_);
  // An older snapshot that comes second is not written over a newer one.
  if (seq <= dayWritten_) return;
  dayWritten_ = seq;
  if (auto r = config::SaveDay(dayPath, d); !r) log.Warnf("screen time: {}", r.error());
}

void AgentImpl::restoreDay(const base::Context& ctx) {
  if (dayPath.empty()) return;
  auto d = config::LoadDay(dayPath);
  if (!d) {
    log.Warnf("screen time: {}", d.error());
    return;
  }
  {
    std::lock_guard lk(screenMu);
    const base::CivilDate today = loc.At(now()).Date;
    const bool isToday = !d->Date.empty() && d->Date == dateText(today);
    // A day that is not today starts at zero.
    if (isToday) {
      usage.DeviceMinutes = d->DeviceMinutes;
      usage.AppMinutes = d->AppMinutes;
      usage.AppCategory = d->AppCategory;
      usage.Day = today;
    }
    // A parent's lock stays until the parent lifts it; a rule's lock of today stays until a tick
    // finds the rules allow use again, which needs a policy.
    if (d->Lock == "remote" || (d->Lock == "rule" && isToday && lastPolicy)) {
      locked = true;
      remoteLock = d->Lock == "remote";
      lockReason = d->LockReason;
      lockWhen = lockWhenLocked(loc.At(now()));
      ++lockSeq;
    }
  }
  applyLock(ctx);
}

}  // namespace ostrel::agent
