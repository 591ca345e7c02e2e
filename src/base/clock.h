// Wall-clock time as the wire carries it: RFC 3339 in UTC, and the zero time of year 1.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ostrel::base {

// An instant with nanosecond precision covering year 1 to 9999. The default value is the zero
// time, 0001-01-01T00:00:00Z, which is written as such on the wire.
class Time {
 public:
  Time() = default;
  static Time FromUnix(std::int64_t sec, std::int32_t nsec = 0);
  static Time FromSys(std::chrono::sys_time<std::chrono::nanoseconds> t);
  static Time Now();

  bool IsZero() const { return sec_ == kZeroSec && nsec_ == 0; }
  std::int64_t unixSec() const { return sec_; }
  std::int32_t nsec() const { return nsec_; }
  // Only meaningful within about 1678..2262.
  std::chrono::sys_time<std::chrono::nanoseconds> sys() const;

  Time Add(std::chrono::nanoseconds d) const;
  // this - other, saturating at the limits of nanoseconds.
  std::chrono::nanoseconds Sub(const Time& other) const;

  // "2006-01-02T15:04:05.999999999Z": UTC, trailing zeros of the fraction dropped.
  std::string RFC3339() const;

  auto operator<=>(const Time&) const = default;

  static constexpr std::int64_t kZeroSec = -62135596800;  // 0001-01-01T00:00:00Z
  static constexpr std::int64_t kMaxSec = 253402300799;   // 9999-12-31T23:59:59Z

 private:
  std::int64_t sec_ = kZeroSec;
  std::int32_t nsec_ = 0;
};

// Parses RFC 3339 ("Z" or a numeric offset, optional fraction of up to nine digits). A time
// whose year, as written or in UTC, falls outside 0001-9999 is refused: it could not be written back.
Result<Time> ParseRFC3339(std::string_view s);

// Where behaviour depends on "now", the clock is injected.
using NowFunc = std::function<Time()>;

// Local calendar time of the process, for the log line.
struct LocalTime {
  int year, month, day, hour, minute, second;
};
LocalTime LocalNow();

}  // namespace ostrel::base
