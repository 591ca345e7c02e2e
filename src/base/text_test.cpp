#include "base/text.h"

#include <gtest/gtest.h>

#include <regex>

#include "base/log.h"

namespace ostrel::base {
namespace {

TEST(Text, ToLowerUsesFullUnicode) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"App.EXE", "app.exe"},
      {"ÉCOLE Ωmega ΣΑΣ", "école ωmega σασ"},
      {"Acme Soft", "acme soft"},
      {"bad\xffUP", "bad\xffup"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ToLower(c.in), c.want) << c.in;
}

TEST(Text, QuoteLikeTheMessagesDo) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"RUN", "\"RUN\""},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\there\n", R"("tab\there\n")"},
      {"\x01\x7f", R"("\x01\x7f")"},
      {"bad\xff", R"("bad\xff")"},
      {"é☃", "\"é☃\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want);
  EXPECT_EQ(TrimSpace(" \t OSL-1234 \r\n"), "OSL-1234");
  EXPECT_EQ(ListText({"network", "web_filter.dns_redirect"}), "[network web_filter.dns_redirect]");
  EXPECT_EQ(ListText({}), "[]");
}

TEST(Logger, LineFormat) {
  std::string out;
  Logger log([&](std::string_view s) { out += s; });
  log.Print("shutdown clean");
  log.Printf("policy v{} applied\n", 3);
  std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ostrel shutdown clean\n)"
                  R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ostrel policy v3 applied\n)");
  EXPECT_TRUE(std::regex_match(out, line)) << out;
}

}  // namespace
}  // namespace ostrel::base
