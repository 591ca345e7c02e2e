#include "base/text.h"

#include <gtest/gtest.h>

#include <regex>

#include "base/log.h"
#include "base/text_internal.h"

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
      // Mapped the same on both builds (the Windows invariant locale under Wine leaves these).
      {"\xc4\xb0", "i"},              // U+0130 capital I with dot above
      {"\xe2\x84\xaa", "k"},          // U+212A Kelvin sign
      {"\xe2\x84\xa6", "\xcf\x89"},  // U+2126 Ohm sign -> omega
      {"\xe1\xba\x9e", "\xc3\x9f"},  // U+1E9E capital sharp s
      {"\xe2\x84\xab", "\xc3\xa5"},  // U+212B Angstrom sign -> a with ring
      {"\xef\xbc\xa1", "\xef\xbd\x81"},  // U+FF21 fullwidth A
      {"\xf0\x90\x90\x80", "\xf0\x90\x90\xa8"},  // U+10400 Deseret long I, four bytes
      {"\xc3\x9f\xe2\x98\x83", "\xc3\x9f\xe2\x98\x83"},  // no mapping: kept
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

// A quoted name cannot hide what it is: every character that does not show as itself is escaped,
// as Go's strconv.Quote does.
TEST(Text, QuoteEscapesEverythingNotPrintable) {
  using namespace std::string_literals;
  struct Case {
    std::string in, want;
  } cases[] = {
      {"\a\b\f\n\r\t\v\x00\x1b"s, R"("\a\b\f\n\r\t\v\x00\x1b")"},
      {"game\u00a0.exe", R"("game\u00a0.exe")"},            // no-break space (Zs)
      {"game\u200b.exe", R"("game\u200b.exe")"},            // zero-width space (Cf)
      {"soft\u00adhyphen", R"("soft\u00adhyphen")"},        // soft hyphen (Cf)
      {"exe.\u202egnp", R"("exe.\u202egnp")"},              // right-to-left override (Cf)
      {"\ufeffbom", R"("\ufeffbom")"},                      // byte order mark (Cf)
      {"\u3000\u2028\u2029", R"("\u3000\u2028\u2029")"},  // ideographic space, line/para separators
      {"\u0085", R"("\u0085")"},                            // C1 control
      {"\u0378", R"("\u0378")"},                            // unassigned
      {"\ue000", R"("\ue000")"},                            // private use
      {"\U000e0001\U0010ffff", R"("\U000e0001\U0010ffff")"},  // language tag, noncharacter
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},                // an encoded surrogate is invalid UTF-8
      {"\xe2\x82", R"("\xe2\x82")"},                        // truncated sequence
      {"\xc0\xaf", R"("\xc0\xaf")"},                        // overlong encoding
      {" ~\u00a1", "\" ~\u00a1\""},                         // ASCII space, tilde, inverted exclamation
      {"e\u0301 \ufffd \U0001f600 \u4e2d", "\"e\u0301 \ufffd \U0001f600 \u4e2d\""},  // mark, symbols, letter
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

TEST(Text, IsPrintAtTheEdgesOfItsTable) {
  struct Case {
    char32_t r;
    bool want;
  } cases[] = {
      {0x00, false},   {0x1f, false},   {0x20, true},     {0x7e, true},     {0x7f, false},
      {0x9f, false},   {0xa0, false},   {0xa1, true},     {0xac, true},     {0xad, false},
      {0xae, true},    {0x377, true},   {0x378, false},   {0x200b, false},  {0xd800, false},
      {0xfffd, true},  {0xffff, false}, {0x1f600, true},  {0x10ffff, false}, {0x110000, false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsPrint(c.r), c.want) << std::hex << static_cast<unsigned>(c.r);

  // The generated table must stay sorted and disjoint, or the search above goes wrong.
  auto ranges = PrintableRanges();
  ASSERT_FALSE(ranges.empty());
  for (size_t i = 0; i < ranges.size(); ++i) {
    EXPECT_LE(ranges[i].lo, ranges[i].hi) << i;
    if (i > 0) {
      EXPECT_GT(ranges[i].lo, ranges[i - 1].hi + 1) << i;
    }
  }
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
