// IANA time zones: a reader of compiled zone files (TZif) and conversion of instants to local
// civil time. The host reads the system's zoneinfo folder; the Windows build carries its own copy.
#pragma once

#include <compare>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace ostrel::base {

// A calendar date. The default value (all zero) means "no date".
struct CivilDate {
  int Year = 0;
  int Month = 0;  // 1..12
  int Day = 0;    // 1..31

  bool IsZero() const { return Year == 0 && Month == 0 && Day == 0; }
  auto operator<=>(const CivilDate&) const = default;
};

// An instant as a clock on the wall of a zone shows it.
struct CivilTime {
  CivilDate Date;
  int Hour = 0;    // 0..23
  int Minute = 0;  // 0..59
  int Second = 0;  // 0..59
  int Weekday = 0;          // 0 Sunday .. 6 Saturday
  std::int32_t Offset = 0;  // seconds east of UTC
  bool IsDST = false;
  std::string Abbrev;  // "EST", "+0545"; may be empty for zones built from the system's settings

  int MinuteOfDay() const { return Hour * 60 + Minute; }
};

struct ZoneData;

// A time zone. Cheap to copy (the rules are shared and immutable); the default value is UTC.
class Zone {
 public:
  Zone();
  static Zone UTC();

  // The name it was loaded by ("UTC", "Local", "America/New_York").
  const std::string& Name() const;
  // Local civil time of t in this zone.
  CivilTime At(const Time& t) const;

  explicit Zone(std::shared_ptr<const ZoneData> data);

 private:
  std::shared_ptr<const ZoneData> data_;
};

// Looks up a zone by IANA name ("Europe/Paris"). "UTC" is UTC without any lookup; "Local" is the
// computer's own zone (on the host: $TZ when set, else /etc/localtime, else UTC; on Windows: the
// system's time-zone settings). Names holding "..", a backslash or a NUL byte, or starting with
// "/", are refused without touching any file.
// Errors: "tz: invalid zone name %q", "tz: unknown zone %q" (wrapping ErrNotExist),
// "tz: zone %q: <what is wrong with its file>".
Result<Zone> LoadZone(std::string_view name);

}  // namespace ostrel::base
