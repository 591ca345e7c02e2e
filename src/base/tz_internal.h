// Time zones inside: the parsed zone data, the TZif and POSIX-TZ parsers, and what the platform
// halves provide. Used by tz*.cpp and the tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/tz.h"

namespace ostrel::base {

// One kind of local time: offset, daylight-saving flag and abbreviation.
struct TimeType {
  std::int32_t Offset = 0;  // seconds east of UTC
  bool IsDST = false;
  std::string Abbrev;
};

// The day of a yearly transition in a POSIX TZ rule, and its local time of day.
struct RuleDate {
  enum Kind : std::uint8_t {
    kJulian,        // Jn: day 1..365, February 29 never counted
    kZeroBased,     // n: day 0..365, February 29 counted
    kMonthWeekDay,  // Mm.w.d: weekday d (0 Sunday) of week w (1..5, 5 = last) of month m
  };
  Kind Type = kMonthWeekDay;
  int Day = 0;  // for kJulian and kZeroBased
  int Month = 0, Week = 0, Weekday = 0;
  std::int32_t Time = 7200;  // seconds after local midnight; may be negative or beyond 24 h
};

// A POSIX TZ string such as "EST5EDT,M3.2.0,M11.1.0": standard time, and optionally daylight
// saving time from Start (given in standard time) to End (given in daylight time) every year.
struct PosixTZ {
  TimeType Std;
  std::optional<TimeType> Dst;
  RuleDate Start, End;
};

struct ZoneData {
  std::string Name;
  std::vector<std::int64_t> Times;    // transition instants, strictly ascending, Unix seconds
  std::vector<std::uint8_t> TypeIdx;  // the type in force from each transition on
  std::vector<TimeType> Types;        // at least one; Types[0] holds before the first transition
  std::optional<PosixTZ> Rule;        // holds from the last transition on (or always, without any)
};

// The type in force at Unix second t.
const TimeType& typeAt(const ZoneData& z, std::int64_t t);
// The type a POSIX rule gives at Unix second t.
const TimeType& ruleTypeAt(const PosixTZ& rule, std::int64_t t);

// Parses a compiled zone file (RFC 8536, versions 1 to 4). Leap-second records are skipped.
Result<std::shared_ptr<const ZoneData>> parseTZif(std::string_view name, std::string_view data);
// Parses a POSIX TZ string, with the extensions of TZif version 3 (transition hours -167..167).
Result<PosixTZ> parsePosixTZ(std::string_view s);

// True for names that may be looked up: not empty, no "..", no backslash, no NUL, no leading "/".
bool validZoneName(std::string_view name);

// A yearly transition as Windows describes it in a SYSTEMTIME: with Year 0, weekday DayOfWeek
// (0 Sunday) of week Day (1..5, 5 the last) of Month; otherwise the absolute date Month/Day.
struct SystemTransition {
  int Year = 0, Month = 0, DayOfWeek = 0, Day = 0, Hour = 0, Minute = 0, Second = 0, Milliseconds = 0;
};
// The system's time-zone settings (biases in minutes west of UTC, as Windows keeps them).
struct SystemZoneSettings {
  std::int32_t Bias = 0, StandardBias = 0, DaylightBias = 0;
  SystemTransition StandardDate, DaylightDate;
  bool DaylightDisabled = false;  // "adjust for daylight saving time automatically" switched off
  std::int32_t CurrentBias = 0;   // the bias in force now, used when the dates cannot be read
  std::string StandardName, DaylightName;
};
// A zone following the settings' yearly rule; a fixed offset when there is no usable rule.
std::shared_ptr<const ZoneData> zoneFromSystemSettings(std::string name, const SystemZoneSettings& s);

// Platform halves. A valid name looked up in the zone database; "tz: unknown zone %q" when absent.
Result<Zone> loadNamedZone(std::string_view name);
// The computer's own zone, named "Local".
Result<Zone> loadLocalZone();

// The Windows build's copy of the zone database (generated at build time by tz_embed.cmake): one
// blob of compacted zone files and an index of every zone name, links pointing at their target's
// bytes.
struct EmbeddedZone {
  const char* Name;
  std::uint32_t Offset;
  std::uint32_t Size;
};
extern const EmbeddedZone kEmbeddedZones[];
extern const std::size_t kEmbeddedZoneCount;
extern const std::string_view kEmbeddedZoneBlob;
extern const std::string_view kEmbeddedTzVersion;

}  // namespace ostrel::base
