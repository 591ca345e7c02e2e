/*
 * Tests zone lookup and the parsers beneath it. The real-zone and name tests go through LoadZone,
 * so they run against whichever zone database the platform uses. The File helper builds TZif bytes
 * field by field, which lets parseTZif be fed both good and damaged data. The PosixTZ tests call
 * parsePosixTZ and ruleTypeAt directly. The last test builds Windows-style settings with
 * zoneFromSystemSettings and compares the result with the real New York zone.
 */
#include "base/tz.h"

#include <gtest/gtest.h>

#include <tuple>

#include "base/fs.h"
#include "base/tz_internal.h"

namespace ostrel::base {
namespace {

// The same table passes on the host (the system's zone files) and on Windows (the embedded copy).
TEST(LoadZone, CivilTimesOfRealZones) {
  // Each row fixes one instant and the whole civil time expected there. For the first row,
  // 1710053999 − 18000 = 1710035999, which is 7199 s into day 19792 after 1970-01-01, so 01:59:59;
  // and (4 + 19792) mod 7 = 0, a Sunday. The row at 1730613600 shows 01:00 again because the hour
  // after the autumn change repeats.
  struct Case {
    const char* zone;
    std::int64_t unix;
    CivilDate date;
    int hour, minute, second, weekday;
    std::int32_t offset;
    bool dst;
    const char* abbrev;
  } cases[] = {
      // New York across both clock changes of 2024, and far past the file's last transition (footer).
      {"America/New_York", 1710053999, {2024, 3, 10}, 1, 59, 59, 0, -18000, false, "EST"},
      {"America/New_York", 1710054000, {2024, 3, 10}, 3, 0, 0, 0, -14400, true, "EDT"},
      {"America/New_York", 1730613599, {2024, 11, 3}, 1, 59, 59, 0, -14400, true, "EDT"},
      {"America/New_York", 1730613600, {2024, 11, 3}, 1, 0, 0, 0, -18000, false, "EST"},
      {"America/New_York", 2540289600, {2050, 7, 1}, 8, 0, 0, 5, -14400, true, "EDT"},
      {"America/New_York", 2555582400, {2050, 12, 25}, 7, 0, 0, 0, -18000, false, "EST"},
      {"America/New_York", -5364662400, {1799, 12, 31}, 19, 3, 58, 2, -17762, false, "LMT"},  // before any transition
      {"US/Eastern", 1710054000, {2024, 3, 10}, 3, 0, 0, 0, -14400, true, "EDT"},  // a link
      // Lord Howe moves its clocks by 30 minutes.
      {"Australia/Lord_Howe", 1728142199, {2024, 10, 6}, 1, 59, 59, 0, 37800, false, "+1030"},
      {"Australia/Lord_Howe", 1728142200, {2024, 10, 6}, 2, 30, 0, 0, 39600, true, "+11"},
      {"Australia/Lord_Howe", 1712415599, {2024, 4, 7}, 1, 59, 59, 0, 39600, true, "+11"},
      {"Australia/Lord_Howe", 1712415600, {2024, 4, 7}, 1, 30, 0, 0, 37800, false, "+1030"},
      {"Australia/Lord_Howe", 4103654400, {2100, 1, 15}, 11, 0, 0, 5, 39600, true, "+11"},
      // Zones whose last transition is long past: the footer decides.
      {"Asia/Kathmandu", 1717200000, {2024, 6, 1}, 5, 45, 0, 6, 20700, false, "+0545"},
      {"America/Sao_Paulo", 1717200000, {2024, 5, 31}, 21, 0, 0, 5, -10800, false, "-03"},
      // Nuuk's rule changes clocks at -1:00 and 0:00 local time (version 3 footer).
      {"America/Nuuk", 2531955599, {2050, 3, 26}, 22, 59, 59, 6, -7200, false, "-02"},
      {"America/Nuuk", 2531955600, {2050, 3, 27}, 0, 0, 0, 0, -3600, true, "-01"},
      {"America/Nuuk", 2550704399, {2050, 10, 29}, 23, 59, 59, 6, -3600, true, "-01"},
      {"America/Nuuk", 2550704400, {2050, 10, 29}, 23, 0, 0, 6, -7200, false, "-02"},
      // Dublin's winter time is its daylight-saving time.
      {"Europe/Dublin", 2525860800, {2050, 1, 15}, 12, 0, 0, 6, 0, true, "GMT"},
      {"Europe/Dublin", 2541499200, {2050, 7, 15}, 13, 0, 0, 5, 3600, false, "IST"},
      {"Etc/GMT+5", 1717200000, {2024, 5, 31}, 19, 0, 0, 5, -18000, false, "-05"},
      {"UTC", 1717200000, {2024, 6, 1}, 0, 0, 0, 6, 0, false, "UTC"},
      {"Etc/UTC", 1717200000, {2024, 6, 1}, 0, 0, 0, 6, 0, false, "UTC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.zone << " at " << c.unix);
    auto z = LoadZone(c.zone);
    ASSERT_TRUE(z.has_value()) << z.error().text();
    EXPECT_EQ(z->Name(), c.zone);
    // The 999999999 nanoseconds must never carry into the seconds: each expected second is the
    // whole second of the instant.
    CivilTime t = z->At(Time::FromUnix(c.unix, 999'999'999));
    EXPECT_EQ(t.Date, c.date);
    EXPECT_EQ(std::tie(t.Hour, t.Minute, t.Second), std::tie(c.hour, c.minute, c.second));
    EXPECT_EQ(t.Weekday, c.weekday);
    EXPECT_EQ(t.Offset, c.offset);
    EXPECT_EQ(t.IsDST, c.dst);
    EXPECT_EQ(t.Abbrev, c.abbrev);
    EXPECT_EQ(t.MinuteOfDay(), c.hour * 60 + c.minute);
  }
}

TEST(LoadZone, RefusesUnsafeAndUnknownNames) {
  // Besides the rules LoadZone documents, a trailing slash, a "./" prefix and an empty component
  // are expected to be refused as invalid. "Amer..ica" shows that ".." is refused inside a
  // component, not only as a whole one. The last name is built with an explicit length so that its
  // NUL stays inside the string.
  const std::string invalid[] = {"", "/etc/passwd", "../../etc/passwd", "America/../../etc/passwd", "Amer..ica",
                                 "America\\New_York", "America/", "./UTC", "America//New_York",
                                 std::string("UTC\0/x", 6)};
  for (const auto& name : invalid) {
    auto z = LoadZone(name);
    ASSERT_FALSE(z.has_value()) << name;
    EXPECT_TRUE(z.error().text().starts_with("tz: invalid zone name \"")) << z.error().text();
  }
  struct Case {
    const char* name;
    const char* want;
  } unknown[] = {
      {"Mars/Olympus_Mons", "tz: unknown zone \"Mars/Olympus_Mons\""},
      {"America", "tz: unknown zone \"America\""},        // a folder
      {"zone.tab", "tz: unknown zone \"zone.tab\""},      // not a zone file
      {"america/new_york", "tz: unknown zone \"america/new_york\""},
  };
  // Every unknown name must also match ErrNotExist through Is, so callers can tell a missing zone
  // from a damaged file. "America" is a folder and "zone.tab" is no zone file. The lowercase name
  // must also come out unknown wherever the table runs.
  for (const auto& c : unknown) {
    auto z = LoadZone(c.name);
    ASSERT_FALSE(z.has_value()) << c.name;
    EXPECT_EQ(z.error().text(), c.want);
    EXPECT_TRUE(Is(z.error(), ErrNotExist()));
  }
}

TEST(LoadZone, UTCAndLocal) {
  // The default Zone is UTC. Unix second 0 is 1970-01-01, a Thursday (4), and the zero Time() maps
  // to 0001-01-01 rather than to the Unix epoch.
  Zone def;
  EXPECT_EQ(def.Name(), "UTC");
  EXPECT_EQ(def.At(Time::FromUnix(0)).Date, (CivilDate{1970, 1, 1}));
  EXPECT_EQ(def.At(Time::FromUnix(0)).Weekday, 4);
  EXPECT_EQ(def.At(Time()).Date, (CivilDate{1, 1, 1}));  // the zero time
  auto local = LoadZone("Local");
  ASSERT_TRUE(local.has_value()) << local.error().text();
  EXPECT_EQ(local->Name(), "Local");
}

// --- zone files built byte by byte ----------------------------------------------------------------

struct Type {
  std::int32_t off;
  bool dst;
  // The position in File::chars where this type's abbreviation starts.
  std::uint8_t abbr;
};

// Writes the low n bytes of v, most significant first: be(258, 2) gives the bytes 1 and 2.
// Negative times arrive as their two's complement in uint64_t, so their sign survives in 8 bytes.
std::string be(std::uint64_t v, int n) {
  std::string s;
  for (int i = n - 1; i >= 0; --i) s += char((v >> (8 * i)) & 0xff);
  return s;
}

// A TZif file described field by field. The defaults make a valid version 2 file with no
// transitions, one UTC type and the footer UTC0.
struct File {
  char version = '2';
  std::vector<std::int64_t> times;
  std::vector<std::uint8_t> idx;
  std::vector<Type> types{{0, false, 0}};
  std::string chars = std::string("UTC\0", 4);
  int leaps = 0;
  bool indicators = false;
  std::string footer = "\nUTC0\n";

  std::string block(int size) const {
    std::string b;
    std::uint64_t ind = indicators ? types.size() : 0;
    // The six counts, in the order the header lays them out: UT indicators, standard indicators,
    // leap records, transitions, types and abbreviation bytes.
    b += be(ind, 4) + be(ind, 4) + be(leaps, 4) + be(times.size(), 4) + be(types.size(), 4) + be(chars.size(), 4);
    for (auto t : times) b += be(std::uint64_t(t), size);
    for (auto i : idx) b += char(i);
    // Each type takes 6 bytes: a 4-byte offset, the daylight flag and the abbreviation index.
    for (auto t : types) b += be(std::uint32_t(t.off), 4) + char(t.dst) + char(t.abbr);
    b += chars;
    // Each leap record is a time of the block's width plus a 4-byte correction, so in the 64-bit
    // block the parser must step over 12 bytes per record.
    for (int i = 0; i < leaps; ++i) b += be(100000000ull * (i + 1), size) + be(i + 1, 4);
    if (indicators) b += std::string(2 * types.size(), '\0');
    return b;
  }
  std::string bytes() const {
    // The magic, the version byte and 15 reserved bytes make 20; with the six 4-byte counts, every
    // header is 44 bytes. Version '\0' stands for version 1, which has only the 32-bit block and
    // no footer.
    std::string head = std::string("TZif") + version + std::string(15, '\0');
    if (version == '\0') return head + block(4);
    // The 32-bit block as the compact copies carry it: no transitions, one type.
    std::string v1 = head + be(0, 4) + be(0, 4) + be(0, 4) + be(0, 4) + be(1, 4) + be(1, 4) + std::string(7, '\0');
    return v1 + head + block(8) + footer;
  }
};

// A zone with a transition from +1 h to +2 h at t=1000 and a fixed +2 h footer.
File twoTypes() {
  File f;
  f.times = {1000};
  f.idx = {1};
  // Index 4 skips the four bytes of "AAA\0", so the second type is named "BBB".
  f.types = {{3600, false, 0}, {7200, true, 4}};
  f.chars = std::string("AAA\0BBB\0", 8);
  // POSIX offsets count west, so -2 means 2 h east, 7200 s, the same as the last type.
  f.footer = "\n<+02>-2\n";
  return f;
}

std::int32_t offsetAt(const ZoneData& z, std::int64_t t) { return typeAt(z, t).Offset; }

TEST(ParseTZif, Versions) {
  File v1 = twoTypes();
  // With version '\0' only the 32-bit block is written, so these times must fit in 32 bits.
  v1.version = '\0';
  v1.times = {-5, 1000};
  v1.idx = {0, 1};
  auto z = parseTZif("v1", v1.bytes());
  ASSERT_TRUE(z.has_value()) << z.error().text();
  EXPECT_EQ(offsetAt(**z, -100), 3600);    // before the first transition: the first type
  EXPECT_EQ(offsetAt(**z, 999), 3600);
  EXPECT_EQ(offsetAt(**z, 1000), 7200);
  EXPECT_EQ(offsetAt(**z, 1LL << 40), 7200);  // no footer: the last type stays
  EXPECT_FALSE((*z)->Rule.has_value());

  for (char version : {'2', '3', '4'}) {
    File f = twoTypes();
    f.version = version;
    f.leaps = 2;           // skipped, but their bytes must be stepped over
    f.indicators = true;   // likewise
    // -(1 << 40) does not fit in 32 bits, so it is read correctly only when the 64-bit block is
    // used and the compact one skipped.
    f.times = {-(1LL << 40), 1000};  // 64-bit times
    f.idx = {0, 1};
    f.footer = "\n<+03>-3\n";
    auto z2 = parseTZif("v", f.bytes());
    ASSERT_TRUE(z2.has_value()) << version << ": " << z2.error().text();
    EXPECT_EQ(offsetAt(**z2, -(1LL << 41)), 3600);
    EXPECT_EQ(offsetAt(**z2, 0), 3600);
    EXPECT_EQ(offsetAt(**z2, 1000), 10800);  // from the last transition on, the footer decides
    EXPECT_EQ(typeAt(**z2, 1000).Abbrev, "+03");
  }

  File footerOnly;
  // There are no transitions by default; 5:45 east is 5 × 3600 + 45 × 60 = 20700 s.
  footerOnly.footer = "\n<+0545>-5:45\n";
  auto z3 = parseTZif("f", footerOnly.bytes());
  ASSERT_TRUE(z3.has_value()) << z3.error().text();
  EXPECT_EQ(offsetAt(**z3, -(1LL << 35)), 20700);  // without transitions the footer holds always

  File emptyFooter = twoTypes();
  // An empty footer between its newlines gives no rule, so the last type, +2 h, holds after the
  // last transition.
  emptyFooter.footer = "\n\n";
  auto z4 = parseTZif("e", emptyFooter.bytes());
  ASSERT_TRUE(z4.has_value()) << z4.error().text();
  EXPECT_EQ(offsetAt(**z4, 5000), 7200);
}

TEST(ParseTZif, RefusesDamagedFiles) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* want;
  };
  std::vector<Case> cases;
  // Each case starts from the good two-type file and changes one thing, so only that change can
  // cause the refusal.
  auto with = [](auto change) {
    File f = twoTypes();
    change(f);
    return f.bytes();
  };
  cases.push_back({"magic", "TZjf" + twoTypes().bytes().substr(4), "not a zone file"});
  // '1' is no version byte: version 1 is written as '\0'.
  cases.push_back({"version", with([](File& f) { f.version = '1'; }), "unsupported version"});
  cases.push_back({"order", with([](File& f) {
                     // Transitions must rise strictly, so two equal times count as out of order.
                     f.times = {1000, 1000};
                     f.idx = {0, 1};
                   }),
                   "transitions out of order"});
  cases.push_back({"index", with([](File& f) { f.idx = {2}; }), "bad local time type index"});
  cases.push_back({"no types", with([](File& f) {
                     f.types.clear();
                     f.times.clear();
                     f.idx.clear();
                   }),
                   "bad count of local time types"});
  cases.push_back({"no abbreviations", with([](File& f) {
                     f.chars.clear();
                   }),
                   "no abbreviations"});
  // Index 8 equals the eight bytes of chars, one past the last.
  cases.push_back({"abbreviation index", with([](File& f) { f.types[1].abbr = 8; }), "bad abbreviation index"});
  cases.push_back({"unterminated", with([](File& f) { f.chars = std::string("AAA\0BBB", 7); }),
                   "abbreviation not terminated"});
  cases.push_back({"offset", with([](File& f) { f.types[1].off = 93600; }), "offset out of range"});
  // The footer must start and end with a newline. This case lacks both; the next lacks only the
  // closing one.
  cases.push_back({"footer missing", with([](File& f) { f.footer = ""; }), "no footer"});
  cases.push_back({"footer open", with([](File& f) { f.footer = "\n<+02>-2"; }), "no footer"});
  // Month 13 makes the footer's TZ string fail, and its error is carried under "footer: ".
  cases.push_back({"footer bad", with([](File& f) { f.footer = "\nEST5EDT,M13.1.0,M1.1.0\n"; }),
                   "footer: bad TZ string \"EST5EDT,M13.1.0,M1.1.0\""});
  std::string badFlag = twoTypes().bytes();
  // The second type's daylight-saving flag: after the compact 32-bit part (51 bytes), the header,
  // one transition time, one index, the first type and the second type's offset.
  badFlag[51 + 44 + 8 + 1 + 6 + 4] = 2;
  cases.push_back({"dst flag 2", badFlag, "bad daylight-saving flag"});

  for (const auto& c : cases) {
    auto z = parseTZif("x", c.bytes);
    ASSERT_FALSE(z.has_value()) << c.name;
    EXPECT_EQ(z.error().text(), std::string("tz: zone \"x\": ") + c.want) << c.name;
  }

  // Every truncation of a good file is refused, never read past its end.
  std::string good = twoTypes().bytes();
  ASSERT_TRUE(parseTZif("x", good).has_value());
  for (size_t n = 0; n < good.size(); ++n) EXPECT_FALSE(parseTZif("x", good.substr(0, n)).has_value()) << n;
  // Counts far beyond the data are refused.
  std::string huge = good;
  // The 51-byte compact part is followed by 20 header bytes and three 4-byte counts, so this is
  // the top byte of the transition count, which then claims at least 0xff000000 transitions.
  huge[51 + 32] = '\xff';  // timecnt of the 64-bit header
  EXPECT_FALSE(parseTZif("x", huge).has_value());
}

// --- POSIX TZ strings ---------------------------------------------------------------------------

TEST(PosixTZ, Parses) {
  // Offsets are in seconds east, while POSIX strings count hours west, so "EST5" gives -18000.
  // Without an offset of its own, daylight time is one hour ahead of standard time, so "EST5EDT"
  // gives -14400. "AAA-1:30:15" gives 3600 + 1800 + 15 = 5415.
  struct Case {
    const char* in;
    std::int32_t std, dst;
    const char* stdName;
    const char* dstName;
  } cases[] = {
      {"EST5EDT,M3.2.0,M11.1.0", -18000, -14400, "EST", "EDT"},
      {"EST5EDT", -18000, -14400, "EST", "EDT"},
      {"<+0545>-5:45", 20700, 0, "+0545", nullptr},
      {"<-03>3", -10800, 0, "-03", nullptr},
      {"<-02>2<-01>,M3.5.0/-1,M10.5.0/0", -7200, -3600, "-02", "-01"},
      {"IST-1GMT0,M10.5.0,M3.5.0/1", 3600, 0, "IST", "GMT"},
      {"AAA-1:30:15", 5415, 0, "AAA", nullptr},
      {"AAA+3BBB+1,J60/2,300/4", -10800, -3600, "AAA", "BBB"},
      {"EST5EDT4,0/0,J365/25", -18000, -14400, "EST", "EDT"},
      {"XXX0YYY,M3.5.0/167,M10.5.0/-167", 0, 3600, "XXX", "YYY"},
  };
  for (const auto& c : cases) {
    auto tz = parsePosixTZ(c.in);
    ASSERT_TRUE(tz.has_value()) << c.in << ": " << tz.error().text();
    EXPECT_EQ(tz->Std.Offset, c.std) << c.in;
    EXPECT_EQ(tz->Std.Abbrev, c.stdName) << c.in;
    EXPECT_EQ(tz->Dst.has_value(), c.dstName != nullptr) << c.in;
    if (tz->Dst) {
      EXPECT_EQ(tz->Dst->Offset, c.dst) << c.in;
      EXPECT_EQ(tz->Dst->Abbrev, c.dstName) << c.in;
    }
  }
  // Among the refusals are names under three letters, a space in a quoted name, month 13 or 0,
  // week 6, weekday 7, a start without an end, transition hour 168, day J0 or 366, minute 60, a
  // 168 h offset and a trailing comma. Each error quotes the whole input.
  for (const char* bad : {"", "E5", "EST", "ES5", "<AB>5", "<A B>5", "EST5EDT,M13.1.0,M11.1.0", "EST5EDT,M3.6.0,M11.1.0",
                          "EST5EDT,M3.2.7,M11.1.0", "EST5EDT,M3.2.0", "EST5EDT,M3.2.0/168,M11.1.0", "EST5X",
                          "EST5EDT,J0,J365", "EST5EDT,366,0", "EST5EDT,M3.2.0,M11.1.0,", "EST5:60", "EST5EDT,M0.1.0,M1.1.0",
                          "EST168"}) {
    auto tz = parsePosixTZ(bad);
    ASSERT_FALSE(tz.has_value()) << bad;
    EXPECT_EQ(tz.error().text(), std::string("bad TZ string ") + '"' + bad + '"');
  }
}

TEST(PosixTZ, Rules) {
  // In the first rule, daylight time starts on day 0 at 00:00 and ends on J365 at 25:00, past the
  // year's end, so it holds all year.
  struct Case {
    const char* rule;
    std::int64_t unix;
    bool dst;
  } cases[] = {
      // Daylight time all year (start at the first instant, end after the last).
      {"EST5EDT4,0/0,J365/25", 1893456000, true},
      {"EST5EDT4,0/0,J365/25", 1909094400, true},
      {"EST5EDT4,0/0,J365/25", 1924991999, true},
      // n counts February 29, Jn never does (2024 is a leap year).
      {"XXX0YYY,59/0,J300/0", 1709164799, false},
      {"XXX0YYY,59/0,J300/0", 1709164800, true},  // 2024-02-29 00:00
      {"XXX0YYY,J60/0,J300/0", 1709208000, false},
      {"XXX0YYY,J60/0,J300/0", 1709251200, true},  // 2024-03-01 00:00
      // The United States rule when none is given.
      {"EST5EDT", 1720000000, true},
      {"EST5EDT", 1704067200, false},
      // Southern hemisphere: daylight time across the new year.
      {"AEST-10AEDT,M10.1.0,M4.1.0/3", 1704067200, true},
      {"AEST-10AEDT,M10.1.0,M4.1.0/3", 1720000000, false},
  };
  for (const auto& c : cases) {
    auto tz = parsePosixTZ(c.rule);
    ASSERT_TRUE(tz.has_value()) << c.rule;
    EXPECT_EQ(ruleTypeAt(*tz, c.unix).IsDST, c.dst) << c.rule << " at " << c.unix;
  }
}

// --- the system's settings (Windows) --------------------------------------------------------------

SystemZoneSettings eastern() {
  SystemZoneSettings s;
  // Biases count minutes west: 300 is -18000 s, and adding the daylight bias of -60 gives 240,
  // which is -14400 s.
  s.Bias = 300;
  s.StandardBias = 0;
  s.DaylightBias = -60;
  // The fields run Year, Month, DayOfWeek, Day, Hour, Minute, Second, Milliseconds; Year 0 selects
  // the weekday form.
  s.StandardDate = {0, 11, 0, 1, 2, 0, 0, 0};  // first Sunday of November, 02:00
  s.DaylightDate = {0, 3, 0, 2, 2, 0, 0, 0};   // second Sunday of March, 02:00
  s.CurrentBias = 300;
  s.StandardName = "Eastern Standard Time";
  s.DaylightName = "Eastern Daylight Time";
  return s;
}

TEST(SystemSettings, FollowTheYearlyRule) {
  auto ny = LoadZone("America/New_York");
  ASSERT_TRUE(ny.has_value()) << ny.error().text();
  Zone local(zoneFromSystemSettings("Local", eastern()));
  EXPECT_EQ(local.Name(), "Local");
  // These are the instants of the New York rows above: either side of each 2024 change, and two in
  // 2050. Abbreviations are checked separately, because the settings zone takes the long Windows
  // names.
  for (std::int64_t t : {1710053999LL, 1710054000LL, 1730613599LL, 1730613600LL, 2540289600LL, 2555582400LL}) {
    CivilTime a = local.At(Time::FromUnix(t)), b = ny->At(Time::FromUnix(t));
    EXPECT_EQ(std::tie(a.Date, a.Hour, a.Minute, a.Offset, a.IsDST), std::tie(b.Date, b.Hour, b.Minute, b.Offset, b.IsDST))
        << t;
  }
  EXPECT_EQ(local.At(Time::FromUnix(1720000000)).Abbrev, "Eastern Daylight Time");

  SystemZoneSettings off = eastern();
  off.DaylightDisabled = true;
  EXPECT_EQ(Zone(zoneFromSystemSettings("Local", off)).At(Time::FromUnix(1720000000)).Offset, -18000);

  SystemZoneSettings none = eastern();
  none.Bias = -345;  // +05:45, no daylight time
  none.DaylightDate = {};
  // With both dates zero there is no rule, so the fixed offset is -(-345) × 60 = 20700 s.
  none.StandardDate = {};
  EXPECT_EQ(Zone(zoneFromSystemSettings("Local", none)).At(Time::FromUnix(1720000000)).Offset, 20700);

  SystemZoneSettings unreadable = eastern();  // the bias in force now
  // Month 13 cannot be read, so CurrentBias 240 holds all year. That gives -14400 even on 1
  // January, when the rule would give -18000.
  unreadable.DaylightDate.Month = 13;
  unreadable.CurrentBias = 240;
  EXPECT_EQ(Zone(zoneFromSystemSettings("Local", unreadable)).At(Time::FromUnix(1704067200)).Offset, -14400);

  // Absolute dates (as Wine gives them for zones outside its table): the same days every year.
  SystemZoneSettings absolute;
  // Bias -630 is 10 h 30 min east, 37800 s; the daylight bias of -30 makes it 39600 s.
  absolute.Bias = -630;
  absolute.DaylightBias = -30;
  // A nonzero Year marks these as absolute dates, and the 2026 in them does not stop them applying
  // in 2024.
  absolute.StandardDate = {2026, 4, 0, 5, 2, 30, 0, 0};  // April 5, 02:30
  absolute.DaylightDate = {2026, 10, 0, 4, 2, 0, 0, 0};  // October 4, 02:00
  Zone a(zoneFromSystemSettings("Local", absolute));
  EXPECT_EQ(a.At(Time::FromUnix(1720000000)).Offset, 37800);  // 2024-07-03
  EXPECT_EQ(a.At(Time::FromUnix(1704067200)).Offset, 39600);  // 2024-01-01
  EXPECT_EQ(a.At(Time::FromUnix(1727969399)).Offset, 37800);  // 2024-10-04 01:59:59 local
  EXPECT_EQ(a.At(Time::FromUnix(1727969400)).Offset, 39600);  // 2024-10-04 02:00 local

  // A change at 23:59:59.999 on the last Thursday of March is a change at midnight.
  SystemZoneSettings endOfDay;
  endOfDay.Bias = -120;
  endOfDay.DaylightBias = -60;
  // Day 5 is the last week and DayOfWeek 4 a Thursday, which in March 2024 is the 28th. 1711663200
  // is 22:00 UTC that day, midnight at +2 h. From that instant the offset is +3 h, so the clock
  // reads 01:00.
  endOfDay.DaylightDate = {0, 3, 4, 5, 23, 59, 59, 999};
  endOfDay.StandardDate = {0, 10, 5, 5, 1, 0, 0, 0};
  Zone z(zoneFromSystemSettings("Local", endOfDay));
  EXPECT_EQ(z.At(Time::FromUnix(1711663199)).Offset, 7200);
  EXPECT_EQ(z.At(Time::FromUnix(1711663200)).Offset, 10800);
  EXPECT_EQ(z.At(Time::FromUnix(1711663200)).Hour, 1);
}

}  // namespace
}  // namespace ostrel::base
