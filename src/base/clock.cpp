/*
 * Converts instants held as Unix seconds plus nanoseconds to and from std::chrono system time and
 * RFC 3339 text. FromUnix normalizes, keeping nsec_ in 0..999999999, and Now, FromSys, Add and the
 * parser all build their results through it. ParseRFC3339 reads the fixed-width date and time,
 * then an optional fraction and the zone, and refuses results outside years 1 to 9999 in UTC.
 */
#include "base/clock.h"

#include <charconv>
#include <limits>

namespace ostrel::base {

using namespace std::chrono;

Time Time::FromUnix(std::int64_t sec, std::int32_t nsec) {
  Time t;
  // Division truncates toward zero, so a negative nsec is fixed up below; e.g. sec 5, nsec -1
  // stays sec 5, nsec -1 after these lines, then becomes sec 4, nsec 999999999.
  sec += nsec / 1'000'000'000;
  nsec %= 1'000'000'000;
  if (nsec < 0) {
    nsec += 1'000'000'000;
    --sec;
  }
  t.sec_ = sec;
  t.nsec_ = nsec;
  return t;
}

Time Time::FromSys(sys_time<nanoseconds> tp) {
  auto ns = tp.time_since_epoch().count();
  return FromUnix(ns / 1'000'000'000, static_cast<std::int32_t>(ns % 1'000'000'000));
}

Time Time::Now() { return FromSys(time_point_cast<nanoseconds>(system_clock::now())); }

sys_time<nanoseconds> Time::sys() const { return sys_time<nanoseconds>(seconds(sec_) + nanoseconds(nsec_)); }

Time Time::Add(nanoseconds d) const {
  auto n = d.count();
  return FromUnix(sec_ + n / 1'000'000'000, nsec_ + static_cast<std::int32_t>(n % 1'000'000'000));
}

nanoseconds Time::Sub(const Time& o) const {
  constexpr std::int64_t lim = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;
  std::int64_t ds = sec_ - o.sec_;
  if (ds > lim) return nanoseconds::max();
  if (ds < -lim) return nanoseconds::min();
  return nanoseconds(ds * 1'000'000'000 + (nsec_ - o.nsec_));
}

std::string Time::RFC3339() const {
  // floor rounds toward the earlier day, so negative seconds still leave rem in 0..86399; e.g. sec
  // -1 lands on 1969-12-31 with rem 86399.
  auto days = sys_days(floor<std::chrono::days>(seconds(sec_)));
  std::int64_t rem = sec_ - duration_cast<seconds>(days.time_since_epoch()).count();
  year_month_day ymd(days);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", int(ymd.year()), unsigned(ymd.month()),
                                unsigned(ymd.day()), rem / 3600, rem / 60 % 60, rem % 60);
  if (nsec_ != 0) {
    std::string frac = fmt::format("{:09}", nsec_);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  out += "Z";
  return out;
}

namespace {

bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

Result<Time> ParseRFC3339(std::string_view s) {
  auto bad = [&] { return Fail(fmt::format("parsing time \"{}\": not RFC 3339", s)); };
  int y, mo, d, h, mi, se;
  // The size check comes after the first digits call and makes every fixed index up to 19 valid;
  // the shortest accepted form, ending in Z, is 20 characters.
  if (!digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, h) || s[13] != ':' ||
      !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, se))
    return bad();
  year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  if (!ymd.ok() || h > 23 || mi > 59 || se > 59) return bad();
  size_t pos = 19;
  std::int64_t nsec = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos, n = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the ninth are read but dropped, truncating rather than rounding; shorter
      // fractions are scaled up below, e.g. ".5" becomes 500000000.
      if (n < 9) nsec = nsec * 10 + (s[pos] - '0');
      ++n;
      ++pos;
    }
    if (pos == start) return bad();
    for (size_t i = n; i < 9; ++i) nsec *= 10;
  }
  std::int64_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om) ||
        oh > 23 || om > 59)
      return bad();
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  std::int64_t sec = sys_days(ymd).time_since_epoch().count() * 86400LL + h * 3600 + mi * 60 + se - offset;
  // Checking the UTC seconds as well refuses an offset that pushes a year 1 or 9999 time past the
  // edge.
  if (y < 1 || sec < Time::kZeroSec || sec > Time::kMaxSec)
    return Fail(fmt::format("parsing time \"{}\": year outside 0001-9999 in UTC", s));
  return Time::FromUnix(sec, static_cast<std::int32_t>(nsec));
}

}  // namespace ostrel::base
