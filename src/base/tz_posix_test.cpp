/*
 * Checks the host's zone reading against the C library. ScopedTZ sets TZ and calls tzset so that
 * localtime_r converts in the zone under test. systemZones lists every TZif file below
 * /usr/share/zoneinfo. Each test then compares the CivilTime that a loaded zone gives with the
 * struct tm the C library fills in. The first test sweeps every zone; the others check that
 * "Local" follows TZ and, with TZ unset, the machine's own zone.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/tz.h"
#include "base/tz_internal.h"
#include "testing/scoped_env.h"

namespace ostrel::base {
namespace {

// Sets TZ for the C library and puts the old value back.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* value) {
    // A null value reaches ScopedEnv as std::nullopt, which keeps it apart from the empty string
    // that LocalFollowsTZ also tries.
    env_.emplace("TZ", value != nullptr ? std::optional<std::string>(value) : std::nullopt);
    ::tzset();
  }
  ~ScopedTZ() {
    env_.reset();  // the old TZ back before the C library reads it again
    ::tzset();
  }

 private:
  // Kept in an optional so the destructor can drop it before calling tzset; a plain member would
  // be destroyed only after the destructor body had run.
  std::optional<testing::ScopedEnv> env_;
};

std::vector<std::string> systemZones() {
  namespace fs = std::filesystem;
  const fs::path root = "/usr/share/zoneinfo";
  std::vector<std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = it->path().lexically_relative(root).string();
    if (it->is_directory() && (rel == "posix" || rel == "right")) {
      // Stops the iterator entering only this folder; its siblings are still walked.
      it.disable_recursion_pending();
      continue;
    }
    // is_regular_file follows symbolic links, so linked zone names stay in the list.
    if (!it->is_regular_file() || rel == "localtime") continue;
    auto data = ReadFile(it->path().string());
    if (data && data->starts_with("TZif")) out.push_back(rel);
  }
  return out;
}

// Our reading of every zone of the system against the C library's, at every transition of the
// file (and a second either side) and every 61 days and a few hours from 1850 to 2200.
TEST(TZPosix, AgreesWithTheCLibraryOnEveryZone) {
  auto zones = systemZones();
  // A floor of 400 zones makes a missing or near-empty zone folder fail, instead of passing with
  // nothing checked.
  ASSERT_GT(zones.size(), 400u);
  for (const auto& name : zones) {
    SCOPED_TRACE(name);
    auto zone = LoadZone(name);
    ASSERT_TRUE(zone.has_value()) << zone.error().text();
    auto data = parseTZif(name, *ReadFile("/usr/share/zoneinfo/" + name));
    ASSERT_TRUE(data.has_value());
    std::vector<std::int64_t> instants;
    // Each transition is checked together with the seconds on both sides, where choosing the wrong
    // type would show first.
    for (std::int64_t t : (*data)->Times)
      if (t > -3'786'825'600) instants.insert(instants.end(), {t - 1, t, t + 1});  // after 1850
    // The stride of 61 days, 3 h 17 min 7 s shifts the time of day at each step, so the samples do
    // not all land on one hour.
    for (std::int64_t t = -3'786'825'600; t < 7'258'118'400; t += 61 * 86400 + 3 * 3600 + 17 * 60 + 7)
      instants.push_back(t);

    ScopedTZ tz(name.c_str());
    int failures = 0;
    for (std::int64_t t : instants) {
      std::time_t tt = t;
      std::tm want{};
      ASSERT_NE(::localtime_r(&tt, &want), nullptr);
      CivilTime got = zone->At(Time::FromUnix(t));
      // tm_year counts from 1900 and tm_mon from 0; tm_isdst is compared only as positive or not.
      bool same = got.Date == CivilDate{want.tm_year + 1900, want.tm_mon + 1, want.tm_mday} &&
                  got.Hour == want.tm_hour && got.Minute == want.tm_min && got.Second == want.tm_sec &&
                  got.Weekday == want.tm_wday && got.Offset == want.tm_gmtoff && got.IsDST == (want.tm_isdst > 0) &&
                  got.Abbrev == want.tm_zone;
      // At most three mismatches are reported per zone, though every instant is still compared.
      if (!same && ++failures <= 3)
        ADD_FAILURE() << "at " << t << ": got " << got.Date.Year << "-" << got.Date.Month << "-" << got.Date.Day << " "
                      << got.Hour << ":" << got.Minute << ":" << got.Second << " " << got.Offset << " " << got.IsDST
                      << " " << got.Abbrev << ", C library " << want.tm_year + 1900 << "-" << want.tm_mon + 1 << "-"
                      << want.tm_mday << " " << want.tm_hour << ":" << want.tm_min << ":" << want.tm_sec << " "
                      << want.tm_gmtoff << " " << want.tm_isdst << " " << want.tm_zone;
    }
  }
}

TEST(TZPosix, LocalFollowsTZ) {
  const std::int64_t summer = 1720000000, winter = 1704067200;  // 2024-07-03, 2024-01-01
  // The rows reach each branch of loadLocalZone: a zone name, a leading colon, an absolute path, a
  // POSIX rule, an empty value and a value that is none of these.
  struct Case {
    const char* tz;
    std::int32_t summer, winter;
  } cases[] = {
      {"America/New_York", -14400, -18000},
      {":Europe/Paris", 7200, 3600},
      {"/usr/share/zoneinfo/Asia/Kathmandu", 20700, 20700},
      {"EST5EDT,M3.2.0,M11.1.0", -14400, -18000},
      {"<+0330>-3:30", 12600, 12600},
      {"", 0, 0},
      {"Nowhere/Nothing", 0, 0},  // like the C library: neither a zone nor a rule is UTC
  };
  for (const auto& c : cases) {
    ScopedTZ tz(c.tz);
    auto local = LoadZone("Local");
    ASSERT_TRUE(local.has_value()) << c.tz << ": " << local.error().text();
    EXPECT_EQ(local->Name(), "Local");
    EXPECT_EQ(local->At(Time::FromUnix(summer)).Offset, c.summer) << c.tz;
    EXPECT_EQ(local->At(Time::FromUnix(winter)).Offset, c.winter) << c.tz;
  }
}

TEST(TZPosix, LocalWithoutTZIsTheSystemZone) {
  // With TZ unset, both sides read the machine's own zone, so the test holds whatever that zone
  // is; the current time is among the instants.
  ScopedTZ tz(nullptr);
  auto local = LoadZone("Local");
  ASSERT_TRUE(local.has_value()) << local.error().text();
  for (std::time_t t : {std::time_t(1704067200), std::time_t(1720000000), std::time(nullptr)}) {
    std::tm want{};
    ::localtime_r(&t, &want);
    CivilTime got = local->At(Time::FromUnix(t));
    EXPECT_EQ(got.Offset, want.tm_gmtoff);
    EXPECT_EQ(got.Hour, want.tm_hour);
  }
}

}  // namespace
}  // namespace ostrel::base
