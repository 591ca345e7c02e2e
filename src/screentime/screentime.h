// Screen-time rules: the counters of device use and the pure evaluation of the policy's
// screen-time settings at a given local time.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "base/tz.h"
#include "policy/policy.h"

namespace ostrel::screentime {

// The screen-time counters, kept in memory only.
struct Usage {
  std::int64_t DeviceMinutes = 0;
  std::map<std::string, std::int64_t> AppMinutes;   // lower-case application name to minutes
  std::map<std::string, std::int64_t> AppCategory;  // lower-case category name to minutes
  // The latest local date a minute was counted on; zero until a minute is counted. The counts
  // belong to this day: a tick on a later day starts them from 0 (see RollOver).
  base::CivilDate Day;
};

enum Verdict : int {
  VerdictAllow = 0,  // nothing to do
  VerdictWarn = 1,   // warn the user; use goes on
  VerdictLock = 2,   // lock the session
};

struct Evaluation {
  screentime::Verdict Verdict = VerdictAllow;
  std::string Reason;   // the text shown to the user; empty with VerdictAllow
  std::string Trigger;  // "schedule", "bedtime", "daily_budget" or "app_budget"; empty with VerdictAllow
};

// Decides what the rules say at now, a time already expressed in the policy's zone: schedules
// first, then bedtime, the daily budget (with its grace warnings) and the per-application limits.
// No side effects.
Evaluation Evaluate(const policy::ScreenTime& settings, const Usage& usage, const base::CivilTime& now);

// Starts a new day: when usage holds minutes counted on a date before today, every count (device
// minutes and both tables) returns to 0. Returns whether it did. A date earlier than the counted
// one (a policy's zone further west, a clock set back) keeps counting on the counted day. Call it on every tick,
// locked or not, so that a day's lock ends with the day.
bool RollOver(Usage& usage, const base::CivilDate& today);

// Counting minutes of use: RollOver to today, then minutes (0 or more) added on today.
void Add(Usage& usage, const base::CivilDate& today, std::int64_t minutes);

// One minute's counting: RollOver to today, then, unless the agent holds the session locked, one
// more device minute counted on today.
void Count(Usage& usage, const base::CivilDate& today, bool locked);

// When use is allowed again after a lock at now: the first minute after now at which the rules no
// longer lock, with the counts as they stand (nothing is counted while locked) and started from 0
// by each new day, looked for over the coming week. Nothing when they lock all that week: only a
// parent can end such a lock.
std::optional<base::CivilTime> AllowedAgain(const policy::ScreenTime& settings, const Usage& usage,
                                            const base::CivilTime& now);

// The lock screen's line for a lock at now that lasts until again: "Available again at 07:00" within
// the next 24 hours, "Available again tomorrow" at the start of tomorrow, "Available again tomorrow
// at 12:00", "Available again on Wednesday" or "Available again on Wednesday at 07:00" beyond; and
// "Until a parent unlocks" without a time.
inline constexpr std::string_view kUntilParent = "Until a parent unlocks";
std::string AvailableText(const std::optional<base::CivilTime>& again, const base::CivilTime& now);

// Minutes until the rules lock the session while it is used from now on (a minute counted per
// minute), when that lock comes within the next `within` minutes.
std::optional<std::int64_t> MinutesToLock(const policy::ScreenTime& settings, const Usage& usage,
                                          const base::CivilTime& now, int within);

}  // namespace ostrel::screentime
