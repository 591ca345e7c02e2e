/*
 * Time-zone evaluation. It builds a shared ZoneData from a TZif file, a POSIX TZ string or Windows
 * zone settings, and Zone::At maps a UTC instant to civil time. typeAt picks the local time type
 * from the sorted transition list. Past the last transition, or when there are none, it uses the
 * footer rule instead, which ruleTypeAt evaluates from the start and end instants of three
 * consecutive years. Date arithmetic counts std::chrono days since the epoch. LoadZone handles UTC
 * and Local itself and passes on only names that validZoneName accepts.
 */
#include "base/tz.h"

#include <algorithm>
#include <array>
#include <chrono>

#include "base/text.h"
#include "base/tz_internal.h"

namespace ostrel::base {

namespace {

using std::int32_t;
using std::int64_t;

constexpr int64_t kDay = 86400;

// Rounds the quotient toward negative infinity: floorDiv(-1, 86400) is -1, where plain / gives 0.
// This puts a second before the epoch on the previous day.
int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

int64_t daysFromCivil(int year, int month, int day) {
  using namespace std::chrono;
  // Days since the Unix epoch for a proleptic Gregorian year, month and day.
  return sys_days(std::chrono::year(year) / std::chrono::month(unsigned(month)) / std::chrono::day(unsigned(day)))
      .time_since_epoch()
      .count();
}

CivilDate civilFromDays(int64_t days) {
  using namespace std::chrono;
  year_month_day ymd{sys_days(std::chrono::days(days))};
  return {int(ymd.year()), int(unsigned(ymd.month())), int(unsigned(ymd.day()))};
}

// days % 7 is negative for days before the epoch; adding 11 before the final % 7 keeps the result
// in 0..6, with 0 for Sunday. Day 0 gives 4 and day -1 gives 3.
int weekdayOf(int64_t days) { return int(((days % 7) + 11) % 7); }  // 1970-01-01 was a Thursday

bool isLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int monthLength(int y, int m) {
  static constexpr std::array<int, 12> len{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // m is 1..12, and February gets 29 days in a leap year.
  return m == 2 && isLeap(y) ? 29 : len[m - 1];
}

// Local seconds (since the epoch, in the offset in force before the change) of a rule's
// transition in year y.
int64_t transitionLocal(const RuleDate& d, int y) {
  int64_t days = 0;
  switch (d.Type) {
    case RuleDate::kJulian:
      // Jn counts 1..365 and never names February 29, so from J60 on a leap year adds one day. J60
      // is then day 60 after January 1, which is March 1.
      days = daysFromCivil(y, 1, 1) + d.Day - 1 + (isLeap(y) && d.Day >= 60 ? 1 : 0);
      break;
    case RuleDate::kZeroBased:
      // A bare n counts from 0, with February 29 included.
      days = daysFromCivil(y, 1, 1) + d.Day;
      break;
    case RuleDate::kMonthWeekDay: {
      int64_t first = daysFromCivil(y, d.Month, 1);
      // The first d.Weekday of the month, then d.Week - 1 weeks later. Week 5 means the last such
      // weekday, so the loop steps back while the day lies past the month's end. Example: M3.2.0
      // with March 1 a Friday gives (0 - 5 + 7) % 7 = 2, so March 3, then one week on, March 10.
      int64_t day = first + (d.Weekday - weekdayOf(first) + 7) % 7 + int64_t(d.Week - 1) * 7;
      while (day - first >= monthLength(y, d.Month)) day -= 7;
      days = day;
      break;
    }
  }
  // d.Time may be negative or up to 167 hours, so the transition can fall on another day.
  return days * kDay + d.Time;
}

std::shared_ptr<const ZoneData> utcData() {
  // Built once and shared by every UTC Zone: a single type at offset 0 and no transitions.
  static const auto data = [] {
    auto z = std::make_shared<ZoneData>();
    z->Name = "UTC";
    z->Types.push_back({0, false, "UTC"});
    return std::shared_ptr<const ZoneData>(std::move(z));
  }();
  return data;
}

// --- TZif ---------------------------------------------------------------------------------------

class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}
  size_t left() const { return data_.size() - pos_; }
  // A short read returns false and leaves the position unchanged; out views data without a copy.
  bool take(size_t n, std::string_view& out) {
    if (n > left()) return false;
    out = data_.substr(pos_, n);
    pos_ += n;
    return true;
  }
  std::string_view rest() const { return data_.substr(pos_); }

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

std::uint64_t be(std::string_view b, size_t at, size_t n) {
  std::uint64_t v = 0;
  // Reads n bytes big-endian: 00 00 01 2C gives 300.
  for (size_t i = 0; i < n; ++i) v = v << 8 | static_cast<unsigned char>(b[at + i]);
  return v;
}

struct Header {
  char Version = 0;
  std::uint64_t IsUT = 0, IsStd = 0, Leap = 0, TimeCnt = 0, TypeCnt = 0, CharCnt = 0;

  std::uint64_t blockSize(size_t timeSize) const {
    // The size in bytes of one data block. It counts a time and a one-byte type index per
    // transition, six bytes per type, the abbreviation characters, a time and a four-byte value
    // per leap record, and one byte per indicator. With 8-byte times, 10 transitions, 3 types and
    // 8 characters, that is 90 + 18 + 8 = 116.
    return TimeCnt * (timeSize + 1) + TypeCnt * 6 + CharCnt + Leap * (timeSize + 4) + IsStd + IsUT;
  }
};

Result<Header> readHeader(Reader& r) {
  std::string_view h;
  // The header is 44 bytes: the magic, a version byte, 15 reserved bytes, and six 4-byte counts
  // starting at offset 20.
  if (!r.take(44, h)) return Fail("truncated header");
  if (h.substr(0, 4) != "TZif") return Fail("not a zone file");
  Header out;
  // The version byte is 0 for the first format, or an ASCII digit such as '2'.
  out.Version = h[4];
  out.IsUT = be(h, 20, 4);
  out.IsStd = be(h, 24, 4);
  out.Leap = be(h, 28, 4);
  out.TimeCnt = be(h, 32, 4);
  out.TypeCnt = be(h, 36, 4);
  out.CharCnt = be(h, 40, 4);
  return out;
}

Result<void> readBlock(Reader& r, const Header& h, size_t timeSize, ZoneData& z) {
  // The counts are checked before the block is read, so the indexes below stay inside it. 256 is
  // the most types that a one-byte index can reach.
  if (h.TypeCnt == 0 || h.TypeCnt > 256) return Fail("bad count of local time types");
  if (h.CharCnt == 0) return Fail("no abbreviations");
  // Each indicator count must be zero or equal to the type count.
  if ((h.IsStd != 0 && h.IsStd != h.TypeCnt) || (h.IsUT != 0 && h.IsUT != h.TypeCnt))
    return Fail("bad count of indicators");
  std::string_view b;
  if (!r.take(h.blockSize(timeSize), b)) return Fail("truncated data");

  size_t at = 0;
  z.Times.resize(h.TimeCnt);
  for (auto& t : z.Times) {
    std::uint64_t v = be(b, at, timeSize);
    // First-format blocks hold signed 32-bit times, sign-extended here, so FF FF FF FF becomes -1.
    t = timeSize == 4 ? int64_t(int32_t(std::uint32_t(v))) : int64_t(v);
    at += timeSize;
  }
  // typeAt's binary search needs strictly increasing times.
  for (size_t i = 1; i < z.Times.size(); ++i)
    if (z.Times[i] <= z.Times[i - 1]) return Fail("transitions out of order");
  z.TypeIdx.resize(h.TimeCnt);
  for (auto& i : z.TypeIdx) {
    i = static_cast<std::uint8_t>(b[at++]);
    if (i >= h.TypeCnt) return Fail("bad local time type index");
  }
  // The abbreviation characters follow the six-byte type records, which start at at.
  std::string_view chars = b.substr(at + h.TypeCnt * 6, h.CharCnt);
  z.Types.resize(h.TypeCnt);
  for (auto& t : z.Types) {
    auto off = int32_t(std::uint32_t(be(b, at, 4)));
    unsigned dst = static_cast<unsigned char>(b[at + 4]);
    size_t idx = static_cast<unsigned char>(b[at + 5]);
    at += 6;
    // The offset must lie within -89999..93599 seconds, just under -25 and +26 hours.
    if (off < -89999 || off > 93599) return Fail("offset out of range");
    if (dst > 1) return Fail("bad daylight-saving flag");
    if (idx >= chars.size()) return Fail("bad abbreviation index");
    // An abbreviation runs up to its NUL, so idx may point into the middle of another abbreviation
    // and share its tail.
    size_t end = chars.find('\0', idx);
    if (end == std::string_view::npos) return Fail("abbreviation not terminated");
    t = {off, dst == 1, std::string(chars.substr(idx, end - idx))};
  }
  // Leap-second records and the standard/UT indicators are not needed: times are taken as UTC
  // and the footer's rule carries its own times.
  return {};
}

// --- POSIX TZ strings -----------------------------------------------------------------------------

class TZParser {
 public:
  explicit TZParser(std::string_view s) : s_(s) {}

  bool done() const { return i_ == s_.size(); }
  bool peek(char c) const { return i_ < s_.size() && s_[i_] == c; }
  bool eat(char c) {
    if (!peek(c)) return false;
    ++i_;
    return true;
  }
  bool peekDigit() const { return i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9'; }

  bool name(std::string& out) {
    size_t start = i_;
    if (eat('<')) {
      while (i_ < s_.size() && (isAlnum(s_[i_]) || s_[i_] == '+' || s_[i_] == '-')) ++i_;
      // A quoted name holds letters, digits, + and -, at least three of them, followed by >. Here
      // i_ - start - 1 is the count of characters inside the brackets.
      if (!peek('>') || i_ - start - 1 < 3) return false;
      out = std::string(s_.substr(start + 1, i_ - start - 1));
      ++i_;
      return true;
    }
    while (i_ < s_.size() && isAlpha(s_[i_])) ++i_;
    // An unquoted name is three or more letters.
    if (i_ - start < 3) return false;
    out = std::string(s_.substr(start, i_ - start));
    return true;
  }

  bool number(int lo, int hi, int& out) {
    if (!peekDigit()) return false;
    int64_t v = 0;
    while (peekDigit()) {
      v = v * 10 + (s_[i_++] - '0');
      // Stops as soon as the value passes hi, so a long run of digits cannot overflow. A value
      // below lo is still stored in out, but false is returned.
      if (v > hi) return false;
    }
    out = int(v);
    return v >= lo;
  }

  // [+|-]hh[:mm[:ss]] with hours up to maxHours.
  bool hms(int maxHours, int32_t& out) {
    int sign = 1;
    if (eat('-'))
      sign = -1;
    else
      eat('+');
    int h = 0, m = 0, s = 0;
    if (!number(0, maxHours, h)) return false;
    if (eat(':')) {
      if (!number(0, 59, m)) return false;
      if (eat(':') && !number(0, 59, s)) return false;
    }
    // Example: -3:30 gives -(3 * 3600 + 30 * 60) = -12600.
    out = sign * (h * 3600 + m * 60 + s);
    return true;
  }

  bool date(RuleDate& d) {
    if (eat('J')) {
      d.Type = RuleDate::kJulian;
      // J counts 1..365, while the bare form below counts 0..365.
      if (!number(1, 365, d.Day)) return false;
    } else if (eat('M')) {
      d.Type = RuleDate::kMonthWeekDay;
      if (!number(1, 12, d.Month) || !eat('.') || !number(1, 5, d.Week) || !eat('.') || !number(0, 6, d.Weekday))
        return false;
    } else {
      d.Type = RuleDate::kZeroBased;
      if (!number(0, 365, d.Day)) return false;
    }
    // A transition happens at 02:00 local time unless a /time is given.
    d.Time = 7200;
    if (eat('/') && !hms(167, d.Time)) return false;
    return true;
  }

 private:
  static bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
  static bool isAlnum(char c) { return isAlpha(c) || (c >= '0' && c <= '9'); }

  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace

Result<PosixTZ> parsePosixTZ(std::string_view s) {
  auto bad = [&] { return Fail("bad TZ string " + Quote(s)); };
  TZParser p(s);
  PosixTZ tz;
  int32_t west = 0;
  // POSIX offsets count hours west of UTC, so the sign is flipped: EST5 gives -18000.
  if (!p.name(tz.Std.Abbrev) || !p.hms(167, west)) return bad();
  tz.Std.Offset = -west;
  if (p.done()) return tz;

  // Daylight time defaults to one hour ahead of standard time.
  TimeType dst{tz.Std.Offset + 3600, true, ""};
  if (!p.name(dst.Abbrev)) return bad();
  // Anything after the daylight name other than ',' or the end must be that name's own offset.
  if (!p.peek(',') && !p.done()) {
    if (!p.hms(167, west)) return bad();
    dst.Offset = -west;
  }
  tz.Dst = dst;
  if (p.done()) {
    // No rule given: the customary United States rule, as the reference implementation assumes.
    tz.Start = {RuleDate::kMonthWeekDay, 0, 3, 2, 0, 7200};
    tz.End = {RuleDate::kMonthWeekDay, 0, 11, 1, 0, 7200};
    return tz;
  }
  // After the names, either nothing follows or exactly two dates do; any leftover text fails.
  if (!p.eat(',') || !p.date(tz.Start) || !p.eat(',') || !p.date(tz.End) || !p.done()) return bad();
  return tz;
}

const TimeType& ruleTypeAt(const PosixTZ& rule, int64_t t) {
  if (!rule.Dst) return rule.Std;
  // The year is taken in standard local time. Events from the year before and the year after cover
  // instants near the year's edges, and rules whose end comes before their start.
  int year = civilFromDays(floorDiv(t + rule.Std.Offset, kDay)).Year;
  // The transitions of the year before, this one and the next, in order; on a tie the end of one
  // year's daylight time comes before the start of the next (all-year daylight time).
  struct Event {
    int64_t At;
    bool Dst;
  };
  std::array<Event, 6> ev;
  for (int k = 0; k < 3; ++k) {
    // Start is given in standard local time and end in daylight local time, so each is converted
    // to UTC with its own offset.
    ev[2 * k] = {transitionLocal(rule.Start, year - 1 + k) - rule.Std.Offset, true};
    ev[2 * k + 1] = {transitionLocal(rule.End, year - 1 + k) - rule.Dst->Offset, false};
  }
  std::stable_sort(ev.begin(), ev.end(), [](const Event& a, const Event& b) {
    return a.At != b.At ? a.At < b.At : (!a.Dst && b.Dst);
  });
  // Before the earliest event, the state is the opposite of what that event switches to.
  bool dst = !ev[0].Dst;
  for (const auto& e : ev) {
    // The last event at or before t decides, so an event exactly at t already applies.
    if (e.At > t) break;
    dst = e.Dst;
  }
  return dst ? *rule.Dst : rule.Std;
}

const TimeType& typeAt(const ZoneData& z, int64_t t) {
  // At or after the last transition, the footer rule decides if there is one. Otherwise the last
  // transition's type stays in force, or the first type when there are no transitions.
  if (z.Times.empty() || t >= z.Times.back()) {
    if (z.Rule) return ruleTypeAt(*z.Rule, t);
    return z.Times.empty() ? z.Types[0] : z.Types[z.TypeIdx.back()];
  }
  // The first type applies before the first transition.
  if (t < z.Times.front()) return z.Types[0];
  // upper_bound finds the first transition after t, and the one before it is in force. With times
  // {100, 200}, t = 150 gives index 0.
  size_t i = size_t(std::upper_bound(z.Times.begin(), z.Times.end(), t) - z.Times.begin()) - 1;
  return z.Types[z.TypeIdx[i]];
}

Result<std::shared_ptr<const ZoneData>> parseTZif(std::string_view name, std::string_view data) {
  auto z = std::make_shared<ZoneData>();
  z->Name = std::string(name);
  auto parse = [&]() -> Result<void> {
    Reader r(data);
    ASSIGN_OR_RETURN(Header h, readHeader(r));
    // A first-format file holds only 32-bit data.
    if (h.Version == 0) return readBlock(r, h, 4, *z);
    if (h.Version < '2') return Fail("unsupported version");
    std::string_view skip;
    // From version 2 on, the 32-bit block is skipped, and a second header describes the 64-bit
    // block that is read instead.
    if (!r.take(h.blockSize(4), skip)) return Fail("truncated data");
    ASSIGN_OR_RETURN(h, readHeader(r));
    RETURN_IF_ERROR(readBlock(r, h, 8, *z));
    std::string_view rest = r.rest();
    // The footer is a TZ string between two newlines, and find starts at 1 to skip the opening
    // one. An empty footer leaves the zone with no rule.
    size_t end = rest.find('\n', 1);
    if (rest.empty() || rest[0] != '\n' || end == std::string_view::npos) return Fail("no footer");
    std::string_view footer = rest.substr(1, end - 1);
    if (!footer.empty()) {
      ASSIGN_OR_RETURN(z->Rule, parsePosixTZ(footer), "footer");
    }
    return {};
  };
  // Every failure is prefixed with the quoted zone name.
  RETURN_IF_ERROR(parse(), "tz: zone " + Quote(name));
  return std::shared_ptr<const ZoneData>(std::move(z));
}

bool validZoneName(std::string_view name) {
  // A name passes only if made of non-empty segments separated by single slashes, with no '.'
  // segment. Any '..' fails, even inside a segment such as a..b, and so do a backslash or a NUL.
  if (name.empty() || name.front() == '/' || name.back() == '/') return false;
  if (name.find("..") != std::string_view::npos || name.find('\\') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos || name.find("//") != std::string_view::npos)
    return false;
  size_t start = 0;
  // The condition start <= size lets the last segment be checked too. end is clamped to size when
  // no slash remains.
  while (start <= name.size()) {
    size_t end = std::min(name.find('/', start), name.size());
    if (name.substr(start, end - start) == ".") return false;
    start = end + 1;
  }
  return true;
}

std::shared_ptr<const ZoneData> zoneFromSystemSettings(std::string name, const SystemZoneSettings& s) {
  auto z = std::make_shared<ZoneData>();
  z->Name = std::move(name);
  PosixTZ rule;
  // The offset is minus the summed biases, converted from minutes to seconds: Bias 300 with
  // StandardBias 0 gives -18000.
  rule.Std = {-(s.Bias + s.StandardBias) * 60, false, s.StandardName};
  auto valid = [](const SystemTransition& t) {
    // Year 0 means a recurring rule, where Day is the week of the month (1..5) and DayOfWeek is
    // 0..6. Otherwise Day must fit the month, checked against a leap year so that February 29
    // passes.
    bool day = t.Year == 0 ? t.Day >= 1 && t.Day <= 5 && t.DayOfWeek >= 0 && t.DayOfWeek <= 6
                           : t.Month >= 1 && t.Month <= 12 && t.Day >= 1 && t.Day <= monthLength(2000, t.Month);
    return day && t.Month >= 1 && t.Month <= 12 && t.Hour >= 0 && t.Hour <= 23 && t.Minute >= 0 && t.Minute <= 59 &&
           t.Second >= 0 && t.Second <= 59;
  };
  auto date = [](const SystemTransition& t) {
    // Windows ends some days at 23:59:59.999; that is midnight.
    int32_t time = t.Hour * 3600 + t.Minute * 60 + t.Second + (t.Milliseconds >= 500 ? 1 : 0);
    if (t.Year == 0) return RuleDate{RuleDate::kMonthWeekDay, 0, t.Month, t.Day, t.DayOfWeek, time};
    // An absolute date (Wine describes zones missing from its table this way, with this year's
    // dates): the same month and day every year, as Windows compares them. February 29 counts
    // as the 28th.
    int day = int(daysFromCivil(2001, t.Month, std::min(t.Day, monthLength(2001, t.Month))) - daysFromCivil(2001, 1, 1));
    return RuleDate{RuleDate::kJulian, day + 1, 0, 0, 0, time};
  };
  if (s.DaylightDisabled || s.DaylightDate.Month == 0 || s.StandardDate.Month == 0) {
    // No daylight saving time.
  } else if (valid(s.DaylightDate) && valid(s.StandardDate)) {
    rule.Dst = TimeType{-(s.Bias + s.DaylightBias) * 60, true, s.DaylightName};
    rule.Start = date(s.DaylightDate);
    rule.End = date(s.StandardDate);
  } else {
    // When the dates cannot be used, the current bias stands for the whole year. It is marked as
    // daylight time if it differs from the standard bias.
    rule.Std = {-s.CurrentBias * 60, s.CurrentBias != s.Bias + s.StandardBias, ""};
  }
  // typeAt falls back to the first type; with no transitions here, the rule decides every instant.
  z->Types.push_back(rule.Std);
  z->Rule = std::move(rule);
  return z;
}

Zone::Zone() : data_(utcData()) {}
Zone::Zone(std::shared_ptr<const ZoneData> data) : data_(std::move(data)) {}
Zone Zone::UTC() { return Zone(); }

const std::string& Zone::Name() const { return data_->Name; }

CivilTime Zone::At(const Time& t) const {
  const TimeType& tt = typeAt(*data_, t.unixSec());
  int64_t local = t.unixSec() + tt.Offset;
  // floorDiv keeps the time of day within 0..86399 before the epoch: local -1 gives day -1 and
  // 86399 seconds, which is 23:59:59.
  int64_t days = floorDiv(local, kDay);
  int64_t sec = local - days * kDay;
  CivilTime c;
  c.Date = civilFromDays(days);
  c.Hour = int(sec / 3600);
  c.Minute = int(sec / 60 % 60);
  c.Second = int(sec % 60);
  c.Weekday = weekdayOf(days);
  c.Offset = tt.Offset;
  c.IsDST = tt.IsDST;
  c.Abbrev = tt.Abbrev;
  return c;
}

Result<Zone> LoadZone(std::string_view name) {
  // UTC and Local are resolved before the name check.
  if (name == "UTC") return Zone::UTC();
  if (name == "Local") return loadLocalZone();
  if (!validZoneName(name)) return Fail("tz: invalid zone name " + Quote(name));
  return loadNamedZone(name);
}

}  // namespace ostrel::base
