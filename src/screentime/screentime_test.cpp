/*
 * Tests the screen-time rules in gtest tables: the byte arithmetic and inclusive windows the rules
 * are built on, the order in which Evaluate picks a verdict, the day counting of RollOver and
 * Count, and the lock-screen and countdown answers of AllowedAgain, AvailableText and
 * MinutesToLock. Most cases build a CivilTime by hand with at(), a local policy::ScreenTime and a
 * Usage, then compare against an expected row. A few tests load real zones and convert Unix
 * instants, so the weekday and date come from the zone rather than from UTC. One test drives Count
 * then Evaluate minute by minute, in the order the agent's tick uses.
 */
#include "screentime/screentime.h"

#include <gtest/gtest.h>

#include <limits>

#include "base/clock.h"
#include "screentime/screentime_internal.h"

namespace ostrel::screentime {
namespace {

// Values 0 to 6 follow the CivilTime weekday numbering with Sunday first, as the weekdayKey check
// ("sun" for 0, "sat" for 6) confirms.
enum Day { kSun, kMon, kTue, kWed, kThu, kFri, kSat };

// Keeps date and weekday consistent by placing every time in the first week of June 2024: at(kWed,
// ...) falls on 2024-06-05. Only the date, weekday and clock fields are set; later days need the
// weekday adjusted by hand, as the `later` lambda does.
base::CivilTime at(int weekday, int hour, int minute, int second = 0) {
  base::CivilTime t;
  t.Date = {2024, 6, 2 + weekday};  // 2024-06-02 was a Sunday
  t.Weekday = weekday;
  t.Hour = hour;
  t.Minute = minute;
  t.Second = second;
  return t;
}

// Each expected value is 600*(b0-'0') + 60*(b1-'0') + 10*(b3-'0') + (b4-'0'), with every
// difference taken as an unsigned byte; for example "21:30" gives 1200 + 60 + 30 + 0 = 1290.
TEST(ClockMin, ByteArithmetic) {
  struct Case {
    std::string_view in;
    int want;
  } cases[] = {
      {"21:30", 1290},
      {"00:00", 0},
      {"23:59", 1439},
      {"24:00", 1440},                                          // past the end of the day, as written
      {"7:30", 0},                                              // four bytes
      {"07:30 ", 0},                                            // six bytes
      {"07.30", 0},                                             // no colon third
      {"", 0},
      {"ab:cd", 600 * 49 + 60 * 50 + 10 * 51 + 52},             // bytes are not checked to be digits
      {"/0:00", 600 * 255},                                     // '/' - '0' taken modulo 256
      {"\xff" "0:00", 600 * 207},                              // a high byte: 255 - 48
      {"99:99", 600 * 9 + 60 * 9 + 10 * 9 + 9},
  };
  // Streaming c.in names the failing input, since the loop gives every case the same line.
  for (const auto& c : cases) EXPECT_EQ(clockMin(c.in), c.want) << c.in;
}

// A window whose end precedes its start wraps midnight, so "22:00"-"06:00" holds 23:30, 00:00 and
// 05:59 but not 12:00; equal ends hold exactly one minute.
TEST(InWindow, EndsInclusiveAndAcrossMidnight) {
  struct Case {
    std::string_view from, to;
    int hour, minute;
    bool want;
  } cases[] = {
      {"07:00", "21:00", 21, 0, true},   {"07:00", "21:00", 21, 1, false}, {"07:00", "21:00", 6, 59, false},
      {"07:00", "21:00", 7, 0, true},    {"07:00", "21:00", 12, 0, true},  {"22:00", "06:00", 23, 30, true},
      {"22:00", "06:00", 5, 59, true},   {"22:00", "06:00", 6, 0, true},   {"22:00", "06:00", 6, 1, false},
      {"22:00", "06:00", 12, 0, false},  {"22:00", "06:00", 22, 0, true},  {"22:00", "06:00", 21, 59, false},
      {"22:00", "06:00", 0, 0, true},    {"12:00", "12:00", 12, 0, true},  {"12:00", "12:00", 12, 1, false},
      {"7:00", "21:00", 0, 0, true},     // a malformed start is midnight
      {"07:00", "24:00", 23, 59, true},  // 24:00 ends after every minute of the day
  };
  // Every case uses Monday, as inWindow looks only at the minute of the day.
  for (const auto& c : cases)
    EXPECT_EQ(inWindow(at(kMon, c.hour, c.minute), c.from, c.to), c.want)
        << c.from << "-" << c.to << " at " << c.hour << ":" << c.minute;
  // Seconds are ignored: the whole minute named by "to" is inside.
  EXPECT_TRUE(inWindow(at(kMon, 21, 0, 59), "07:00", "21:00"));
}

// itoa clamps negatives to "0" yet prints the largest int64 in full, and contains matches exactly,
// so case matters and an empty list holds nothing, not even "".
TEST(Helpers, TextsAndKeys) {
  EXPECT_EQ(itoa(0), "0");
  EXPECT_EQ(itoa(-7), "0");
  EXPECT_EQ(itoa(42), "42");
  EXPECT_EQ(itoa(std::numeric_limits<std::int64_t>::max()), "9223372036854775807");
  EXPECT_EQ(graceMsg(3), "Time is almost up: 3 min left");
  EXPECT_EQ(graceMsg(0), "Time is almost up: 0 min left");
  const char* keys[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
  for (int d = 0; d < 7; ++d) EXPECT_EQ(weekdayKey(at(d, 12, 0)), keys[d]);
  EXPECT_TRUE(contains({"mon", "tue"}, "tue"));
  EXPECT_FALSE(contains({"Mon", "tue"}, "mon"));
  EXPECT_FALSE(contains({}, ""));
}

// Aggregate-initialises the Schedule in field order, with its last member value-initialised and
// the action defaulting to "block".
policy::Schedule schedule(std::string name, std::vector<std::string> days, std::string from, std::string to,
                          std::string action = "block") {
  return {std::move(name), std::move(days), std::move(from), std::move(to), std::move(action), {}};
}

// The cases hold their policy by reference, so every policy is declared in this scope before the
// array and outlives it.
TEST(Evaluate, Table) {
  policy::ScreenTime none;

  policy::ScreenTime homework;
  homework.Schedules = {schedule("Homework", {"mon", "tue"}, "16:00", "18:00")};

  // weekdayKey yields only lower-case keys, so a "Mon" entry never matches and the schedule never
  // applies.
  policy::ScreenTime capitalised;
  capitalised.Schedules = {schedule("Homework", {"Mon"}, "16:00", "18:00")};

  policy::ScreenTime allowAction;
  // Only an action of exactly "block" locks: "allow" and "Block" do not, and a schedule with no
  // days matches no day.
  allowAction.Schedules = {schedule("Free", {"mon"}, "00:00", "23:59", "allow"),
                           schedule("Caps", {"mon"}, "00:00", "23:59", "Block"),
                           schedule("NoDays", {}, "00:00", "23:59")};

  policy::ScreenTime night;  // a blocking period across midnight
  night.Schedules = {schedule("Night", {"mon"}, "22:00", "06:00")};

  policy::ScreenTime twoSchedules;
  // At 11:00 both windows hold and the first in list order names the lock; at 12:30 only Second
  // does.
  twoSchedules.Schedules = {schedule("First", {"wed"}, "10:00", "12:00"), schedule("Second", {"wed"}, "09:00", "13:00")};

  policy::ScreenTime bedtime;
  // Tuesday's empty end and Wednesday's empty start are ignored, and a day with no entry has no
  // bedtime.
  bedtime.Bedtime = {{"mon", {"07:00", "21:00"}}, {"tue", {"07:00", ""}}, {"wed", {"", "21:00"}}};

  policy::ScreenTime daily;  // limit 60, grace 5, no bonus, Mondays only
  daily.DailyLimitsMin = {{"mon", 60}};
  daily.GraceWarnMin = 5;

  policy::ScreenTime zeroDay;
  // A limit of 0 locks even with nothing counted.
  zeroDay.DailyLimitsMin = {{"sat", 0}};

  policy::ScreenTime bonus = daily;
  // The bonus adds to the day's limit: 60 + 15 = 75, so 60 used allows, 71 warns with 4 left and
  // 75 locks.
  bonus.BonusGrantMin = 15;

  policy::ScreenTime noGrace = daily;
  // With grace 0 or below, 59 of 60 minutes gives no warning at all.
  noGrace.GraceWarnMin = 0;

  policy::ScreenTime negGrace = daily;
  negGrace.GraceWarnMin = -3;

  policy::ScreenTime huge;
  // Adding the bonus of 1 to the largest int64 limit must not wrap to a negative budget that would
  // lock at 100000 minutes.
  huge.DailyLimitsMin = {{"mon", std::numeric_limits<std::int64_t>::max()}};
  huge.BonusGrantMin = 1;
  huge.GraceWarnMin = 5;

  policy::ScreenTime apps;
  // "Game.EXE" at 30 matches the lower-case "game.exe" counted 30 in `used`, and the reason quotes
  // the name as the policy wrote it; the "Games" category at 0 locks with nothing counted.
  apps.PerAppLimitMin = {{"name", "Game.EXE", 30}, {"category", "Games", 0}};

  policy::ScreenTime positiveApp;
  positiveApp.PerAppLimitMin = {{"name", "game.exe", 1}, {"category", "games", 10}};

  policy::ScreenTime otherMatch;
  // Match kinds other than name and category count 0 minutes, so the path limit of 1 is not
  // reached while the hash limit of 0 is, naming "abc".
  otherMatch.PerAppLimitMin = {{"path", "C:\\x.exe", 1}, {"hash", "abc", 0}};

  policy::ScreenTime negativeApp;
  negativeApp.PerAppLimitMin = {{"name", "chat.exe", -1}};

  policy::ScreenTime graceAndApp = daily;
  // The budget's grace warning comes before app limits; only when the budget says nothing (10 of
  // 60 used) does the zero "Games" limit lock.
  graceAndApp.PerAppLimitMin = {{"category", "Games", 0}};

  policy::ScreenTime everything;
  // One policy with every rule checks priority: at 17:30 the schedule beats bedtime (ended 17:00),
  // at 18:30 bedtime beats a budget of 10 overrun by 20, at 12:00 the budget beats the app limit,
  // and with 0 minutes only the app limit is left.
  everything.Schedules = {schedule("Homework", {"mon"}, "16:00", "18:00")};
  everything.Bedtime = {{"mon", {"07:00", "17:00"}}};
  everything.DailyLimitsMin = {{"mon", 10}};
  everything.PerAppLimitMin = {{"name", "game.exe", 0}};

  Usage idle;
  // App and category counts are keyed in lower case, as Usage expects.
  Usage used = [] {
    Usage u;
    u.AppMinutes = {{"game.exe", 30}};
    u.AppCategory = {{"games", 2}};
    return u;
  }();
  // Only device minutes are set; Day stays zero, which Evaluate does not read.
  auto minutes = [](std::int64_t n) {
    Usage u;
    u.DeviceMinutes = n;
    return u;
  };

  struct Case {
    std::string name;
    const policy::ScreenTime& st;
    Usage usage;
    base::CivilTime now;
    Verdict verdict;
    std::string reason, trigger;
  } cases[] = {
      {"no settings", none, minutes(100000), at(kMon, 3, 0), VerdictAllow, "", ""},

      {"schedule at its start", homework, idle, at(kMon, 16, 0), VerdictLock, "Blocked by schedule: Homework", "schedule"},
      {"schedule at its last minute", homework, idle, at(kTue, 18, 0, 59), VerdictLock, "Blocked by schedule: Homework",
       "schedule"},
      {"schedule after its end", homework, idle, at(kMon, 18, 1), VerdictAllow, "", ""},
      {"schedule before its start", homework, idle, at(kMon, 15, 59), VerdictAllow, "", ""},
      {"schedule on another day", homework, idle, at(kWed, 16, 30), VerdictAllow, "", ""},
      {"day keys compared exactly", capitalised, idle, at(kMon, 16, 30), VerdictAllow, "", ""},
      {"only the action block applies", allowAction, idle, at(kMon, 12, 0), VerdictAllow, "", ""},
      {"night schedule late", night, idle, at(kMon, 23, 30), VerdictLock, "Blocked by schedule: Night", "schedule"},
      {"night schedule early, same day key", night, idle, at(kMon, 5, 59), VerdictLock, "Blocked by schedule: Night",
       "schedule"},
      {"night schedule, next day's key", night, idle, at(kTue, 1, 0), VerdictAllow, "", ""},
      {"first schedule in list order", twoSchedules, idle, at(kWed, 11, 0), VerdictLock, "Blocked by schedule: First",
       "schedule"},
      {"second schedule when the first does not hold", twoSchedules, idle, at(kWed, 12, 30), VerdictLock,
       "Blocked by schedule: Second", "schedule"},

      {"bedtime end is allowed", bedtime, idle, at(kMon, 21, 0), VerdictAllow, "", ""},
      {"bedtime after the end", bedtime, idle, at(kMon, 21, 1), VerdictLock, "Outside allowed hours", "bedtime"},
      {"bedtime before the start", bedtime, idle, at(kMon, 6, 59), VerdictLock, "Outside allowed hours", "bedtime"},
      {"bedtime start is allowed", bedtime, idle, at(kMon, 7, 0), VerdictAllow, "", ""},
      {"bedtime with empty to is ignored", bedtime, idle, at(kTue, 23, 0), VerdictAllow, "", ""},
      {"bedtime with empty from is ignored", bedtime, idle, at(kWed, 23, 0), VerdictAllow, "", ""},
      {"bedtime of another day", bedtime, idle, at(kThu, 23, 0), VerdictAllow, "", ""},

      {"before the grace period", daily, minutes(54), at(kMon, 12, 0), VerdictAllow, "", ""},
      {"grace 5", daily, minutes(55), at(kMon, 12, 0), VerdictWarn, "Time is almost up: 5 min left", "daily_budget"},
      {"grace 4", daily, minutes(56), at(kMon, 12, 0), VerdictWarn, "Time is almost up: 4 min left", "daily_budget"},
      {"grace 3", daily, minutes(57), at(kMon, 12, 0), VerdictWarn, "Time is almost up: 3 min left", "daily_budget"},
      {"grace 2", daily, minutes(58), at(kMon, 12, 0), VerdictWarn, "Time is almost up: 2 min left", "daily_budget"},
      {"grace 1", daily, minutes(59), at(kMon, 12, 0), VerdictWarn, "Time is almost up: 1 min left", "daily_budget"},
      {"budget used up", daily, minutes(60), at(kMon, 12, 0), VerdictLock, "Daily time limit reached", "daily_budget"},
      {"budget overrun", daily, minutes(75), at(kMon, 12, 0), VerdictLock, "Daily time limit reached", "daily_budget"},
      {"no budget that day", daily, minutes(500), at(kTue, 12, 0), VerdictAllow, "", ""},
      {"a zero budget locks at once", zeroDay, idle, at(kSat, 9, 0), VerdictLock, "Daily time limit reached",
       "daily_budget"},
      {"bonus lifts the lock", bonus, minutes(60), at(kMon, 12, 0), VerdictAllow, "", ""},
      {"bonus moves the grace period", bonus, minutes(71), at(kMon, 12, 0), VerdictWarn, "Time is almost up: 4 min left",
       "daily_budget"},
      {"bonus budget used up", bonus, minutes(75), at(kMon, 12, 0), VerdictLock, "Daily time limit reached",
       "daily_budget"},
      {"no grace, no warning", noGrace, minutes(59), at(kMon, 12, 0), VerdictAllow, "", ""},
      {"negative grace, no warning", negGrace, minutes(59), at(kMon, 12, 0), VerdictAllow, "", ""},
      {"a huge budget does not wrap", huge, minutes(100000), at(kMon, 12, 0), VerdictAllow, "", ""},

      {"app limit reached, value as written", apps, used, at(kFri, 12, 0), VerdictLock,
       "App time limit reached: Game.EXE", "app_budget"},
      {"zero category limit locks at once", apps, idle, at(kFri, 12, 0), VerdictLock, "App time limit reached: Games",
       "app_budget"},
      {"positive limits with nothing counted", positiveApp, idle, at(kFri, 12, 0), VerdictAllow, "", ""},
      {"other match kinds count 0", otherMatch, idle, at(kFri, 12, 0), VerdictLock, "App time limit reached: abc",
       "app_budget"},
      {"negative app limit", negativeApp, idle, at(kFri, 12, 0), VerdictLock, "App time limit reached: chat.exe",
       "app_budget"},
      {"the grace warning wins over app limits", graceAndApp, minutes(57), at(kMon, 12, 0), VerdictWarn,
       "Time is almost up: 3 min left", "daily_budget"},
      {"app limits after the budget allows", graceAndApp, minutes(10), at(kMon, 12, 0), VerdictLock,
       "App time limit reached: Games", "app_budget"},

      {"schedule before bedtime", everything, minutes(20), at(kMon, 17, 30), VerdictLock,
       "Blocked by schedule: Homework", "schedule"},
      {"bedtime before the budget", everything, minutes(20), at(kMon, 18, 30), VerdictLock, "Outside allowed hours",
       "bedtime"},
      {"budget before app limits", everything, minutes(20), at(kMon, 12, 0), VerdictLock, "Daily time limit reached",
       "daily_budget"},
      {"app limits last", everything, minutes(0), at(kMon, 12, 0), VerdictLock, "App time limit reached: game.exe",
       "app_budget"},
  };
  // SCOPED_TRACE adds the case name to any failure inside this iteration.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Evaluation got = Evaluate(c.st, c.usage, c.now);
    EXPECT_EQ(got.Verdict, c.verdict);
    EXPECT_EQ(got.Reason, c.reason);
    EXPECT_EQ(got.Trigger, c.trigger);
  }
}

// The weekday and clock are those of the zone the time is expressed in.
TEST(Evaluate, ZoneDecidesDayAndClock) {
  policy::ScreenTime st;
  st.Schedules = {schedule("Sunday night", {"sun"}, "22:00", "23:00")};
  auto ny = base::LoadZone("America/New_York");
  // The zone database may lack the zone; ASSERT stops the test with the loader's error text
  // instead of dereferencing an empty result.
  ASSERT_TRUE(ny.has_value()) << ny.error().text();
  base::Time t = base::Time::FromUnix(1704079800);  // 2024-01-01T03:30:00Z: Monday in UTC
  EXPECT_EQ(Evaluate(st, {}, ny->At(t)).Verdict, VerdictLock);  // Sunday 22:30 in New York
  // The same instant read in UTC is Monday, when the Sunday schedule does not apply.
  EXPECT_EQ(Evaluate(st, {}, base::Zone::UTC().At(t)).Verdict, VerdictAllow);
}

// Consecutive dates, kDay2 the later one, for testing the change of day.
const base::CivilDate kDay1{2024, 3, 9}, kDay2{2024, 3, 10};

TEST(Count, CountsUnlockedMinutesOfOneDay) {
  Usage u;
  Count(u, kDay1, false);
  Count(u, kDay1, false);
  EXPECT_EQ(u.DeviceMinutes, 2);
  EXPECT_EQ(u.Day, kDay1);
  Count(u, kDay1, true);  // the agent holds the session locked: not counted
  EXPECT_EQ(u.DeviceMinutes, 2);
}

TEST(Count, NewDayStartsFromZero) {
  Usage u;
  u.DeviceMinutes = 500;
  u.AppMinutes = {{"game.exe", 40}};
  u.AppCategory = {{"games", 40}};
  u.Day = kDay1;

  // The same date returns false and keeps every count.
  EXPECT_FALSE(RollOver(u, kDay1));
  EXPECT_EQ(u.DeviceMinutes, 500);

  // The later date clears every count before this minute is added, giving 1 rather than 501.
  Count(u, kDay2, false);
  EXPECT_EQ(u.DeviceMinutes, 1);
  EXPECT_TRUE(u.AppMinutes.empty());
  EXPECT_TRUE(u.AppCategory.empty());
  EXPECT_EQ(u.Day, kDay2);

}

// Only a later local date starts a new day. A policy whose zone puts the date earlier (v1 in
// Pacific/Kiritimati, v2 in Pacific/Pago_Pago, a day apart) or a clock set back keeps counting on
// the day already counted, rather than granting its budget a second time.
TEST(Count, AnEarlierDateKeepsTheCountedDay) {
  auto kiritimati = base::LoadZone("Pacific/Kiritimati"), pagoPago = base::LoadZone("Pacific/Pago_Pago");
  // Both zones must load for the test's premise; ASSERT_LT then checks that the instant really
  // gives the western zone an earlier date.
  ASSERT_TRUE(kiritimati && pagoPago);
  const auto at = base::Time::FromUnix(1'700'000'000);  // one instant, two dates
  const base::CivilDate east = kiritimati->At(at).Date, west = pagoPago->At(at).Date;
  ASSERT_LT(west, east);
  struct Case {
    const char* name;
    base::CivilDate next;
    std::int64_t wantMinutes;
    base::CivilDate wantDay;
  } cases[] = {
      {"same date", east, 9, east},
      {"earlier date (zone further west)", west, 9, east},
      {"earlier date (clock set back)", base::CivilDate{east.Year - 1, 12, 31}, 9, east},
      {"later date", base::CivilDate{east.Year + 1, 1, 1}, 1, base::CivilDate{east.Year + 1, 1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Usage u;
    u.Day = east;
    u.DeviceMinutes = 8;
    // Only the later-date case rolls over, and it alone expects 1 minute (8 cleared, then 1
    // counted); every other case goes on from 8 to 9 on the kept day.
    EXPECT_EQ(RollOver(u, c.next), c.wantMinutes == 1);
    Count(u, c.next, false);
    EXPECT_EQ(u.DeviceMinutes, c.wantMinutes);
    EXPECT_EQ(u.Day, c.wantDay);
  }
}

// With Day zero, RollOver finds no counted day to leave, so counts set by hand survive; a locked
// Count then counts nothing and leaves Day zero.
TEST(Count, NothingToRollBeforeTheFirstMinute) {
  Usage u;
  u.AppMinutes = {{"x", 1}};  // only a counted minute dates the counts
  EXPECT_FALSE(RollOver(u, kDay2));
  EXPECT_EQ(u.AppMinutes.size(), 1u);
  Count(u, kDay2, true);
  EXPECT_EQ(u.DeviceMinutes, 0);
  EXPECT_TRUE(u.Day.IsZero());
}

// What the agent's tick does, with explicit times: count, evaluate, and the day's lock ends with
// the local day even though nothing is counted while locked.
TEST(Count, DailyLockLiftedAtLocalMidnight) {
  policy::ScreenTime st;
  st.DailyLimitsMin = {{"sat", 60}, {"sun", 60}};
  st.GraceWarnMin = 5;
  auto zone = base::LoadZone("America/New_York");
  ASSERT_TRUE(zone.has_value()) << zone.error().text();

  Usage u;
  bool locked = false;
  std::vector<std::string> warnings;
  int locks = 0;
  // Mirrors the agent: Count reads the lock state left by the previous tick before Evaluate runs,
  // so a locked tick adds nothing, and `locks` counts only changes into the locked state.
  auto tick = [&](std::int64_t unix) {
    base::CivilTime now = zone->At(base::Time::FromUnix(unix));
    Count(u, now.Date, locked);
    Evaluation e = Evaluate(st, u, now);
    if (e.Verdict == VerdictLock && !locked) {
      locked = true;
      ++locks;
    } else if (e.Verdict != VerdictLock) {
      locked = false;
      if (e.Verdict == VerdictWarn) warnings.push_back(e.Reason);
    }
  };

  // Saturday 2024-03-09 22:00 EST (03:00Z Sunday): sixty ticks, a minute apart.
  const std::int64_t start = 1710039600;
  // Count runs before Evaluate, so tick i sees i+1 minutes: ticks 54 to 58 see 55 to 59 and warn 5
  // down to 1, and tick 59 sees 60 and locks.
  for (int i = 0; i < 60; ++i) tick(start + i * 60);
  EXPECT_EQ(warnings, (std::vector<std::string>{"Time is almost up: 5 min left", "Time is almost up: 4 min left",
                                                 "Time is almost up: 3 min left", "Time is almost up: 2 min left",
                                                 "Time is almost up: 1 min left"}));
  EXPECT_TRUE(locked);
  EXPECT_EQ(locks, 1);
  EXPECT_EQ(u.DeviceMinutes, 60);

  // Locked until local midnight, though the UTC date changed hours ago.
  for (int i = 60; i < 120; ++i) tick(start + i * 60);  // up to 23:59 EST
  EXPECT_TRUE(locked);
  EXPECT_EQ(u.DeviceMinutes, 60);
  // The new local date rolls the counts to 0, Evaluate allows 0 of 60, and the lock ends without
  // any minute being used.
  tick(start + 120 * 60);  // Sunday 00:00 EST: a new day's count, and the lock lifted
  EXPECT_FALSE(locked);
  EXPECT_EQ(u.DeviceMinutes, 0);  // the tick that unlocks found the session locked
  // The first unlocked tick of Sunday counts again, dated on the new day.
  tick(start + 121 * 60);
  EXPECT_EQ(u.DeviceMinutes, 1);
  EXPECT_EQ(u.Day, (base::CivilDate{2024, 3, 10}));
  EXPECT_EQ(locks, 1);
}

// What the lock screen says of a lock: the first minute the rules allow use again, over every
// rule, with the counts held while locked and started afresh by each new day.
TEST(AllowedAgain, WhenTextTable) {
  const std::vector<std::string> week{"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
  // The same limit under all seven weekday keys.
  auto everyDay = [&](std::int64_t minutes) {
    std::map<std::string, std::int64_t> m;
    for (const auto& d : week) m[d] = minutes;
    return m;
  };
  auto bedtimes = [&](std::string from, std::string to) {
    std::map<std::string, policy::Window> m;
    for (const auto& d : week) m[d] = policy::Window{from, to};
    return m;
  };

  policy::ScreenTime bedtime;  // 07:00 to 21:00 every day
  bedtime.Bedtime = bedtimes("07:00", "21:00");

  policy::ScreenTime daily;  // an hour every day
  daily.DailyLimitsMin = everyDay(60);

  policy::ScreenTime dailyAndBedtime = daily;
  dailyAndBedtime.Bedtime = bedtimes("07:00", "21:00");

  policy::ScreenTime noTuesday = daily;  // Tuesday has no time at all
  // Tuesday's limit of 0 locks the whole day, so the first allowed minute is Wednesday 00:00,
  // shown without a time because it starts the day.
  noTuesday.DailyLimitsMin["tue"] = 0;

  policy::ScreenTime tuesdayMorning = daily;  // blocked on Tuesday until noon
  // The window ends inclusive at 11:59, so use returns at Tuesday 12:00, 26 hours after Monday
  // 10:00 and so past the 24-hour form.
  tuesdayMorning.Schedules = {schedule("School", {"tue"}, "00:00", "11:59")};

  policy::ScreenTime homework;
  // The window's last minute 18:00 is inside it, so 18:01 is the first allowed.
  homework.Schedules = {schedule("Homework", {"mon"}, "16:00", "18:00")};

  policy::ScreenTime homeworkAndDaily = daily;
  homeworkAndDaily.Schedules = homework.Schedules;

  policy::ScreenTime nights;  // every night from 22:00 to 06:00
  nights.Schedules = {schedule("Night", week, "22:00", "06:00")};

  policy::ScreenTime never;  // no time on any day
  never.DailyLimitsMin = everyDay(0);

  policy::ScreenTime appLimit;  // nothing counts per application: a limit of 0 never lifts
  appLimit.PerAppLimitMin = {{"name", "game.exe", 0}};

  policy::ScreenTime bonus = daily;  // the parent granted 30 minutes today
  // 80 of 60 + 30 minutes does not lock, so the first minute after now, 15:01, already allows.
  bonus.BonusGrantMin = 30;

  // Dating the counts on now's date lets AllowedAgain restart them from 0 on each later date it
  // tries.
  auto used = [](std::int64_t n, const base::CivilTime& on) {
    Usage u;
    u.DeviceMinutes = n;
    u.Day = on.Date;
    return u;
  };

  struct Case {
    std::string name;
    const policy::ScreenTime& st;
    Usage usage;
    base::CivilTime now;
    std::string want;
  } cases[] = {
      {"bedtime in the evening: the next morning", bedtime, {}, at(kMon, 21, 1), "Available again at 07:00"},
      {"bedtime just after midnight", bedtime, {}, at(kTue, 0, 30), "Available again at 07:00"},
      {"budget used: the start of tomorrow", daily, used(60, at(kMon, 15, 0)), at(kMon, 15, 0),
       "Available again tomorrow"},
      {"budget used and bedtime tomorrow", dailyAndBedtime, used(60, at(kMon, 15, 0)), at(kMon, 15, 0),
       "Available again at 07:00"},
      {"tomorrow without time", noTuesday, used(60, at(kMon, 15, 0)), at(kMon, 15, 0),
       "Available again on Wednesday"},
      {"tomorrow after noon", tuesdayMorning, used(60, at(kMon, 10, 0)), at(kMon, 10, 0),
       "Available again tomorrow at 12:00"},
      {"a schedule's end is inside it", homework, {}, at(kMon, 16, 30), "Available again at 18:01"},
      {"a schedule and a used budget", homeworkAndDaily, used(60, at(kMon, 16, 30)), at(kMon, 16, 30),
       "Available again tomorrow"},
      {"a night across midnight", nights, {}, at(kMon, 23, 30), "Available again at 06:01"},
      {"the budget with the bonus not used up yet", bonus, used(80, at(kMon, 15, 0)), at(kMon, 15, 0),
       "Available again at 15:01"},
      {"no time on any day", never, {}, at(kMon, 9, 0), "Until a parent unlocks"},
      {"an application's limit", appLimit, {}, at(kMon, 9, 0), "Until a parent unlocks"},
  };
  // Each case goes through both calls, as the lock screen does.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AvailableText(AllowedAgain(c.st, c.usage, c.now), c.now), c.want);
  }
}

TEST(AllowedAgain, AcrossTheYearAndTheTextsOfLaterDays) {
  policy::ScreenTime daily;
  daily.DailyLimitsMin = {{"tue", 60}, {"wed", 60}};
  base::CivilTime eve;  // Tuesday 2024-12-31 20:00
  eve.Date = {2024, 12, 31};
  eve.Weekday = kTue;
  eve.Hour = 20;
  Usage u;
  u.DeviceMinutes = 60;
  u.Day = eve.Date;
  // The next date after December 31 carries into 2025 with weekday Wednesday, whose limit of 60 is
  // met again from a count restarted at 0.
  auto again = AllowedAgain(daily, u, eve);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Date, (base::CivilDate{2025, 1, 1}));
  EXPECT_EQ(again->Weekday, kWed);
  EXPECT_EQ(again->MinuteOfDay(), 0);
  EXPECT_EQ(AvailableText(again, eve), "Available again tomorrow");

  // Moves the day forward within June and the weekday modulo 7, keeping the two consistent for
  // small offsets.
  auto later = [&](int days, int hour, int minute) {
    base::CivilTime t = at(kMon, 0, 0);
    t.Date.Day += days;
    t.Weekday = (kMon + days) % 7;
    t.Hour = hour;
    t.Minute = minute;
    return t;
  };
  const base::CivilTime monday = at(kMon, 15, 0);
  EXPECT_EQ(AvailableText(later(0, 15, 1), monday), "Available again at 15:01");
  // Exactly 24 hours ahead still counts as within the next 24 hours.
  EXPECT_EQ(AvailableText(later(1, 15, 0), monday), "Available again at 15:00");  // within 24 hours
  // One minute past 24 hours switches to "tomorrow at".
  EXPECT_EQ(AvailableText(later(1, 15, 1), monday), "Available again tomorrow at 15:01");
  // Midnight two days ahead gives the weekday name with no time.
  EXPECT_EQ(AvailableText(later(2, 0, 0), monday), "Available again on Wednesday");
  EXPECT_EQ(AvailableText(later(3, 7, 5), monday), "Available again on Thursday at 07:05");
  EXPECT_EQ(AvailableText(std::nullopt, monday), "Until a parent unlocks");
}

// The tray's countdown: how many minutes of use are left before the rules lock, within a bound.
TEST(MinutesToLock, Table) {
  policy::ScreenTime daily;  // an hour on Mondays, none on Tuesdays
  daily.DailyLimitsMin = {{"mon", 60}, {"tue", 0}};
  policy::ScreenTime bedtime;
  bedtime.Bedtime = {{"mon", {"07:00", "21:00"}}};
  policy::ScreenTime homework;
  homework.Schedules = {schedule("Homework", {"mon"}, "16:00", "18:00")};
  // Dating the counts on Monday makes them today's for the Monday cases.
  auto used = [](std::int64_t n) {
    Usage u;
    u.DeviceMinutes = n;
    u.Day = at(kMon, 0, 0).Date;
    return u;
  };
  // Bedtime ending at 21:00 leaves 20:57 through 21:00 usable, so the lock comes 4 minutes after
  // 20:57; at 20:55 it is 6 away, past the bound of 5. At 23:58 on Monday, Tuesday's limit of 0
  // locks at midnight, 2 minutes on.
  struct Case {
    std::string name;
    const policy::ScreenTime& st;
    Usage usage;
    base::CivilTime now;
    std::optional<std::int64_t> want;
  } cases[] = {
      {"five minutes of budget left", daily, used(55), at(kMon, 12, 0), 5},
      {"one minute left", daily, used(59), at(kMon, 12, 0), 1},
      {"six minutes left: no countdown yet", daily, used(54), at(kMon, 12, 0), std::nullopt},
      {"bedtime's last minute is inside", bedtime, {}, at(kMon, 20, 57), 4},
      {"bedtime too far", bedtime, {}, at(kMon, 20, 55), std::nullopt},
      {"a schedule starting", homework, {}, at(kMon, 15, 58), 2},
      {"a day without time after midnight", daily, used(10), at(kMon, 23, 58), 2},
      {"no rules", policy::ScreenTime{}, used(1000), at(kMon, 12, 0), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The bound of 5 minutes applies to every case; a lock further away gives nothing.
    EXPECT_EQ(MinutesToLock(c.st, c.usage, c.now, 5), c.want);
  }
}

}  // namespace
}  // namespace ostrel::screentime
