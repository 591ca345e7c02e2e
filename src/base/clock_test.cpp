/*
 * Checks Time's RFC 3339 writing and parsing against fixed strings, and its saturating arithmetic.
 * Each parse row either comes back as a canonical UTC string or must fail, some with the exact
 * out-of-range message.
 */
#include "base/clock.h"

#include <gtest/gtest.h>

namespace ostrel::base {
namespace {

TEST(Time, RFC3339Writing) {
  struct Case {
    Time t;
    std::string want;
  } cases[] = {
      {Time{}, "0001-01-01T00:00:00Z"},
      {Time::FromUnix(0), "1970-01-01T00:00:00Z"},
      {Time::FromUnix(1700000000, 100000000), "2023-11-14T22:13:20.1Z"},
      {Time::FromUnix(1700000000, 123456789), "2023-11-14T22:13:20.123456789Z"},
      {Time::FromUnix(1700000000, 1000), "2023-11-14T22:13:20.000001Z"},
      {Time::FromUnix(951782400), "2000-02-29T00:00:00Z"},
      {Time::FromUnix(-1), "1969-12-31T23:59:59Z"},
      {Time::FromUnix(253402300799), "9999-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.t.RFC3339(), c.want);
  EXPECT_TRUE(Time{}.IsZero());
}

TEST(Time, RFC3339Parsing) {
  struct Case {
    std::string in;
    std::string want;  // empty: must fail
    bool outOfRange = false;
  } cases[] = {
      {"2023-11-14T22:13:20Z", "2023-11-14T22:13:20Z"},
      {"2023-11-14T22:13:20.5Z", "2023-11-14T22:13:20.5Z"},
      {"2023-11-14T23:13:20.1234567891+01:00", "2023-11-14T22:13:20.123456789Z"},
      {"2023-11-14t20:13:20-02:00", "2023-11-14T22:13:20Z"},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {"2023-02-29T00:00:00Z", ""},
      {"2023-11-14 22:13:20Z", ""},
      {"2023-11-14T22:13:20", ""},
      {"2023-11-14T22:13:20.Z", ""},
      {"2023-11-14T22:13:20Zjunk", ""},
      {"2023-11-14T22:13:20+0100", ""},
      // The edges of years 0001-9999, in UTC.
      {"0001-01-01T05:30:00+05:30", "0001-01-01T00:00:00Z"},
      {"9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59.999999999Z"},
      {"9999-12-31T22:59:59-01:00", "9999-12-31T23:59:59Z"},
      {"0000-01-01T00:00:00Z", "", true},
      {"0000-01-01T00:00:06+05:30", "", true},
      {"0000-12-31T23:59:59-00:01", "", true},
      {"0001-01-01T00:00:00+00:01", "", true},
      {"0001-01-01T00:00:00.5+00:01", "", true},
      {"9999-12-31T23:59:59-01:00", "", true},
      {"9999-12-31T23:59:00-00:01", "", true},
  };
  for (const auto& c : cases) {
    auto t = ParseRFC3339(c.in);
    if (c.want.empty()) {
      // The streamed value is evaluated only when the assertion fails, that is when parsing
      // wrongly succeeded, so *t is valid there.
      ASSERT_FALSE(t) << c.in << " gave " << t->RFC3339();
      if (c.outOfRange) {
        // Only the range rows check the text, which tells the two error messages of ParseRFC3339
        // apart.
        EXPECT_EQ(t.error().text(), "parsing time \"" + c.in + "\": year outside 0001-9999 in UTC");
      }
    } else {
      ASSERT_TRUE(t) << c.in;
      EXPECT_EQ(t->RFC3339(), c.want);
    }
  }
  // The zero time parsed back equals the default Time.
  EXPECT_TRUE(ParseRFC3339("0001-01-01T00:00:00Z")->IsZero());
}

TEST(Time, ArithmeticSaturatesFarFromNow) {
  using namespace std::chrono_literals;
  Time a = Time::FromUnix(100, 900000000);
  // 100.9 s plus 0.2 s carries into the seconds: 101.1 s, written as 00:01:41.1.
  EXPECT_EQ(a.Add(200ms).RFC3339(), "1970-01-01T00:01:41.1Z");
  EXPECT_EQ(a.Add(-1s).Sub(a), -1s);
  // Now is about 63 billion seconds after the zero time, far beyond the roughly 9.2 billion
  // seconds that int64 nanoseconds hold, so Sub saturates in both directions.
  EXPECT_EQ(Time::Now().Sub(Time{}), std::chrono::nanoseconds::max());
  EXPECT_EQ(Time{}.Sub(Time::Now()), std::chrono::nanoseconds::min());
}

}  // namespace
}  // namespace ostrel::base
