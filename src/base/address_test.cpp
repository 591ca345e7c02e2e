/*
 * Table-driven checks of ParseIPv4 and SplitHostPort: each row gives an input and either the
 * expected result or, for the host-port rows, the exact error text.
 */
#include "base/address.h"

#include <gtest/gtest.h>

namespace ostrel::base {
namespace {

TEST(ParseIPv4, Cases) {
  struct {
    const char* in;
    std::optional<std::uint32_t> want;
  } cases[] = {
      {"127.0.0.1", 0x7f000001},
      {"0.0.0.0", 0},
      {"255.255.255.255", 0xffffffff},
      {"192.0.2.53", 0xc0000235},
      {"256.0.0.1", std::nullopt},
      {"010.0.0.1", std::nullopt},  // a leading zero reads as octal elsewhere
      {"1.2.3", std::nullopt},
      {"1.2.3.4.5", std::nullopt},
      {"1.2.3.4 ", std::nullopt},
      {"1..2.3", std::nullopt},
      {"1.2.3.", std::nullopt},
      {"1000.2.3.4", std::nullopt},
      {"::1", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseIPv4(c.in), c.want) << c.in;
}

TEST(SplitHostPort, Cases) {
  struct {
    const char* in;
    const char* host;
    const char* port;
    const char* err;
  } cases[] = {
      {"127.0.0.1:53", "127.0.0.1", "53", ""},
      {"[::1]:5353", "::1", "5353", ""},
      {":53", "", "53", ""},
      {"dns.example:domain", "dns.example", "domain", ""},
      {"127.0.0.1", "", "", "address 127.0.0.1: missing port in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"[::1:53", "", "", "address [::1:53: missing ']' in address"},
      {"::1:53", "", "", "address ::1:53: too many colons in address"},
  };
  for (const auto& c : cases) {
    auto r = SplitHostPort(c.in);
    // An empty err marks a row that must succeed; any other row must fail with exactly that text.
    if (*c.err != '\0') {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().text(), c.err);
      continue;
    }
    // On an unexpected failure the message shows the error text next to the input.
    ASSERT_TRUE(r) << c.in << ": " << r.error().text();
    EXPECT_EQ(r->first, c.host) << c.in;
    EXPECT_EQ(r->second, c.port) << c.in;
  }
}

}  // namespace
}  // namespace ostrel::base
