#include "screentime/screentime.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "base/text.h"
#include "screentime/screentime_internal.h"

namespace ostrel::screentime {

namespace {

using Limits = std::numeric_limits<std::int64_t>;

// Budgets come from the policy; an absurd value must not wrap around into a lock.
std::int64_t satAdd(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? Limits::max() : Limits::min();
  return r;
}
std::int64_t satSub(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? Limits::max() : Limits::min();
  return r;
}

constexpr int kMinutesPerDay = 24 * 60;

// The civil time `minute` minutes (0 or more, past the end of a day too) into the day `days` days
// after t's date, in t's own zone: no offset or daylight saving is looked at, as the rules read
// the wall clock only.
base::CivilTime dayAt(const base::CivilTime& t, int days, int minute) {
  using namespace std::chrono;
  days += minute / kMinutesPerDay;
  minute %= kMinutesPerDay;
  const sys_days d = sys_days(year(t.Date.Year) / month(unsigned(t.Date.Month)) / day(unsigned(t.Date.Day))) + std::chrono::days(days);
  const year_month_day ymd{d};
  base::CivilTime out;
  out.Date = {int(ymd.year()), int(unsigned(ymd.month())), int(unsigned(ymd.day()))};
  out.Weekday = int(weekday(d).c_encoding());
  out.Hour = minute / 60;
  out.Minute = minute % 60;
  return out;
}

// The minutes of a day at which the rules may change their verdict: midnight, and the first minute
// of every window of that day and the first one after it (its end is inside).
std::set<int> boundaries(const policy::ScreenTime& st, const std::string& day) {
  std::set<int> at{0};
  auto window = [&](std::string_view from, std::string_view to) {
    for (int m : {clockMin(from), clockMin(to) + 1}) {
      if (m >= 0 && m < kMinutesPerDay) at.insert(m);
    }
  };
  for (const auto& s : st.Schedules) {
    if (s.Action == "block" && contains(s.Days, day)) window(s.From, s.To);
  }
  if (auto b = st.Bedtime.find(day); b != st.Bedtime.end()) window(b->second.From, b->second.To);
  return at;
}

constexpr std::array<const char*, 7> kDayNames{"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

}  // namespace

std::string weekdayKey(const base::CivilTime& t) {
  static constexpr std::array<const char*, 7> keys{"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
  return keys[static_cast<size_t>(t.Weekday) % 7];
}

int clockMin(std::string_view s) {
  if (s.size() != 5 || s[2] != ':') return 0;
  auto d = [&](size_t i) { return int(static_cast<unsigned char>(s[i] - '0')); };
  return 600 * d(0) + 60 * d(1) + 10 * d(3) + d(4);
}

bool inWindow(const base::CivilTime& t, std::string_view from, std::string_view to) {
  int now = t.Hour * 60 + t.Minute;
  int f = clockMin(from), e = clockMin(to);
  if (e < f) return now >= f || now <= e;
  return f <= now && now <= e;
}

std::string itoa(std::int64_t n) { return n <= 0 ? "0" : std::to_string(n); }

std::string graceMsg(std::int64_t minutes) { return "Time is almost up: " + itoa(minutes) + " min left"; }

bool contains(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

Evaluation Evaluate(const policy::ScreenTime& st, const Usage& usage, const base::CivilTime& now) {
  const std::string today = weekdayKey(now);

  for (const auto& s : st.Schedules) {
    if (s.Action != "block" || !contains(s.Days, today)) continue;
    if (inWindow(now, s.From, s.To)) return {VerdictLock, "Blocked by schedule: " + s.Name, "schedule"};
  }

  if (auto b = st.Bedtime.find(today); b != st.Bedtime.end() && !b->second.From.empty() && !b->second.To.empty()) {
    if (!inWindow(now, b->second.From, b->second.To)) return {VerdictLock, "Outside allowed hours", "bedtime"};
  }

  if (auto l = st.DailyLimitsMin.find(today); l != st.DailyLimitsMin.end()) {
    std::int64_t budget = satAdd(l->second, st.BonusGrantMin);
    if (usage.DeviceMinutes >= budget) return {VerdictLock, "Daily time limit reached", "daily_budget"};
    if (st.GraceWarnMin > 0 && usage.DeviceMinutes >= satSub(budget, st.GraceWarnMin))
      return {VerdictWarn, graceMsg(satSub(budget, usage.DeviceMinutes)), "daily_budget"};
  }

  for (const auto& l : st.PerAppLimitMin) {
    std::int64_t used = 0;
    const std::map<std::string, std::int64_t>* table = nullptr;
    if (l.Match == "name")
      table = &usage.AppMinutes;
    else if (l.Match == "category")
      table = &usage.AppCategory;
    if (table) {
      if (auto it = table->find(base::ToLower(l.Value)); it != table->end()) used = it->second;
    }
    if (used >= l.Minutes) return {VerdictLock, "App time limit reached: " + l.Value, "app_budget"};
  }

  return {};
}

bool RollOver(Usage& usage, const base::CivilDate& today) {
  // Only a later date starts a day: a zone or a clock that puts the date earlier gives no second
  // budget for a day already counted.
  if (usage.Day.IsZero() || today <= usage.Day) return false;
  usage = Usage{};
  return true;
}

void Add(Usage& usage, const base::CivilDate& today, std::int64_t minutes) {
  RollOver(usage, today);
  if (minutes <= 0) return;
  usage.DeviceMinutes = satAdd(usage.DeviceMinutes, minutes);
  usage.Day = std::max(usage.Day, today);
}

std::optional<base::CivilTime> AllowedAgain(const policy::ScreenTime& st, const Usage& usage,
                                            const base::CivilTime& now) {
  // Between two boundaries of a day the verdict stands still: the counts do not move while locked,
  // and only a new day (which starts them from 0) or a window's edge changes what the rules say.
  for (int d = 0; d <= 7; ++d) {
    const base::CivilTime day = dayAt(now, d, 0);
    Usage u = usage;
    RollOver(u, day.Date);
    std::set<int> at = boundaries(st, weekdayKey(day));
    // Rules that no longer lock at all (a grant meanwhile) allow the next minute.
    if (d == 0 && now.MinuteOfDay() + 1 < kMinutesPerDay) at.insert(now.MinuteOfDay() + 1);
    for (int m : at) {
      if (d == 0 && m <= now.MinuteOfDay()) continue;
      base::CivilTime t = dayAt(now, d, m);
      if (Evaluate(st, u, t).Verdict != VerdictLock) return t;
    }
  }
  return std::nullopt;
}

std::string AvailableText(const std::optional<base::CivilTime>& again, const base::CivilTime& now) {
  if (!again) return std::string(kUntilParent);
  const std::string clock = fmt::format("{:02}:{:02}", again->Hour, again->Minute);
  const bool midnight = again->MinuteOfDay() == 0;
  if (again->Date == now.Date) return "Available again at " + clock;
  if (again->Date == dayAt(now, 1, 0).Date) {
    if (midnight) return "Available again tomorrow";
    if (again->MinuteOfDay() <= now.MinuteOfDay()) return "Available again at " + clock;
    return "Available again tomorrow at " + clock;
  }
  std::string text = std::string("Available again on ") + kDayNames[static_cast<size_t>(again->Weekday) % 7];
  return midnight ? text : text + " at " + clock;
}

std::optional<std::int64_t> MinutesToLock(const policy::ScreenTime& st, const Usage& usage,
                                          const base::CivilTime& now, int within) {
  Usage u = usage;
  for (int k = 1; k <= within; ++k) {
    const base::CivilTime t = dayAt(now, 0, now.MinuteOfDay() + k);
    Count(u, t.Date, false);
    if (Evaluate(st, u, t).Verdict == VerdictLock) return k;
  }
  return std::nullopt;
}

void Count(Usage& usage, const base::CivilDate& today, bool locked) { Add(usage, today, locked ? 0 : 1); }

}  // namespace ostrel::screentime
