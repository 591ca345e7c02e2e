/*
 * Checks the Windows zone data three ways. Every embedded entry is uniquely named, lies inside the
 * blob and loads. Under Wine, each packed zone matches the host's zoneinfo file in its
 * transitions, types and sampled lookups. The "Local" zone turns instants into the same civil time
 * as Windows's own conversion.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <tuple>

#include "base/fs.h"
#include "base/tz.h"
#include "base/tz_internal.h"
#include "base/win.h"

namespace ostrel::base {
namespace {

TEST(TZWindows, EmbeddedZonesAllParse) {
  EXPECT_FALSE(kEmbeddedTzVersion.empty());
  ASSERT_GT(kEmbeddedZoneCount, 500u);
  std::set<std::string> names;
  for (size_t i = 0; i < kEmbeddedZoneCount; ++i) {
    const EmbeddedZone& e = kEmbeddedZones[i];
    SCOPED_TRACE(e.Name);
    std::string_view name(e.Name);
    EXPECT_TRUE(names.insert(e.Name).second);
    EXPECT_TRUE(validZoneName(name));
    EXPECT_FALSE(name.starts_with("posix/") || name.starts_with("right/"));
    // The sum is done in 64 bits so Offset plus Size cannot wrap before the bounds check.
    ASSERT_LE(std::uint64_t(e.Offset) + e.Size, kEmbeddedZoneBlob.size());
    auto z = LoadZone(name);
    EXPECT_TRUE(z.has_value()) << z.error().text();
  }
}

// The packed copy says exactly what the original files say. Wine shows the host's files on Z:.
TEST(TZWindows, EmbeddedZonesMatchTheOriginals) {
  const std::string root = "Z:/usr/share/zoneinfo/";
  // tzdata.zi is taken as the sign that the host's zone files are visible; without it the test is
  // skipped, not failed.
  if (!ReadFile(root + "tzdata.zi")) GTEST_SKIP() << "no zone files at " << root;
  for (size_t i = 0; i < kEmbeddedZoneCount; ++i) {
    const EmbeddedZone& e = kEmbeddedZones[i];
    SCOPED_TRACE(e.Name);
    auto raw = ReadFile(root + e.Name);
    ASSERT_TRUE(raw.has_value()) << raw.error().text();
    auto orig = parseTZif(e.Name, *raw);
    auto packed = parseTZif(e.Name, kEmbeddedZoneBlob.substr(e.Offset, e.Size));
    ASSERT_TRUE(orig.has_value() && packed.has_value());
    const ZoneData &a = **orig, &b = **packed;
    EXPECT_EQ(a.Times, b.Times);
    EXPECT_EQ(a.TypeIdx, b.TypeIdx);
    ASSERT_EQ(a.Types.size(), b.Types.size());
    for (size_t k = 0; k < a.Types.size(); ++k) {
      EXPECT_EQ(a.Types[k].Offset, b.Types[k].Offset);
      EXPECT_EQ(a.Types[k].IsDST, b.Types[k].IsDST);
      EXPECT_EQ(a.Types[k].Abbrev, b.Types[k].Abbrev);
    }
    ASSERT_EQ(a.Rule.has_value(), b.Rule.has_value());
    // A stride of 97 days plus 5 hours keeps successive samples from landing on the same date or
    // the same hour of day.
    for (std::int64_t t = -3'786'825'600; t < 7'258'118'400; t += 97 * 86400 + 5 * 3600) {
      const TimeType &x = typeAt(a, t), &y = typeAt(b, t);
      ASSERT_EQ(std::tie(x.Offset, x.IsDST, x.Abbrev), std::tie(y.Offset, y.IsDST, y.Abbrev)) << t;
    }
  }
}

SYSTEMTIME systemTime(std::int64_t unix) {
  ULARGE_INTEGER u;
  // Unix seconds are moved to the FILETIME epoch of 1601 and scaled to its 100-nanosecond units.
  u.QuadPart = std::uint64_t(unix + 11644473600LL) * 10000000ULL;
  FILETIME ft{u.LowPart, u.HighPart};
  SYSTEMTIME st{};
  EXPECT_TRUE(::FileTimeToSystemTime(&ft, &st));
  return st;
}

// "Local" says what Windows's own conversion says, in winter, in summer and now.
TEST(TZWindows, LocalAgreesWithTheSystem) {
  auto local = LoadZone("Local");
  ASSERT_TRUE(local.has_value()) << local.error().text();
  std::int64_t now = Time::Now().unixSec();
  // The samples are now, midnight UTC today moved back 170 days and ahead 90 days, and two fixed
  // instants, so they spread over different parts of the year.
  for (std::int64_t t : {now, now - now % 86400 - 170 * 86400, now - now % 86400 + 90 * 86400, std::int64_t(1704067200),
                         std::int64_t(1720000000)}) {
    SYSTEMTIME utc = systemTime(t), want{};
    // A null zone argument asks for the system's current zone.
    ASSERT_TRUE(::SystemTimeToTzSpecificLocalTime(nullptr, &utc, &want));
    CivilTime got = local->At(Time::FromUnix(t));
    EXPECT_EQ(got.Date, (CivilDate{want.wYear, want.wMonth, want.wDay})) << t;
    EXPECT_EQ(got.Hour, want.wHour) << t;
    EXPECT_EQ(got.Minute, want.wMinute) << t;
    EXPECT_EQ(got.Weekday, want.wDayOfWeek) << t;
  }
}

}  // namespace
}  // namespace ostrel::base
