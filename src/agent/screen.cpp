// Screen time: one minute counted per tick, the rules evaluated, and the session locked, warned
// or unlocked as they say.
#include "agent/agent_internal.h"

namespace ostrel::agent {

void agentImpl::tickScreenTime(const base::Context& ctx) {
  if (!lastPolicy) return;
  base::CivilTime at = loc.At(now());
  // A new day in the policy's zone starts the counts from 0, even while locked, so that a day's
  // lock ends with the day.
  screentime::Count(usage, at.Date, locked);
  screentime::Evaluation ev = screentime::Evaluate(lastPolicy->ScreenTime, usage, at);

  switch (ev.Verdict) {
    case screentime::VerdictLock:
      if (locked) return;
      (void)enf->Lock(ctx, ev.Reason);
      locked = true;
      raise("limit_reached", "info", {{"trigger", ev.Trigger}, {"reason", ev.Reason}});
      return;
    case screentime::VerdictWarn:
      if (locked) {
        (void)enf->Unlock(ctx);
        locked = false;
      }
      if (ev.Reason == warnedFor) return;
      warnedFor = ev.Reason;
      notify(ctx, "Screen time", ev.Reason, true);
      return;
    default:
      if (locked) {
        (void)enf->Unlock(ctx);
        locked = false;
      }
      warnedFor.clear();
      return;
  }
}

}  // namespace ostrel::agent
