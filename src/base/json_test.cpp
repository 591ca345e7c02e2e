/*
 * Tests pin down the JSON writer and reader through two small records, Inner and Rec. They cover
 * string escaping, the written order of fields and the omit rules, and the reading conventions:
 * case folding, null, exact 64-bit integers and duplicate names. Further tests check the exact
 * error texts, numbers too large or too small for their field, strings that are not valid Unicode,
 * DecodeFirst, Any values, double formatting and indented output. Several tests write a value and
 * read it back to show that the two sides agree.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include "base/json_reader.h"
#include "base/json_writer.h"

namespace ostrel::base::json {
namespace {

// A nested record whose tags are left out when empty, which is why MarshalIndent prints only the
// label.
struct Inner {
  std::string Label;
  std::vector<std::string> Tags;
};
constexpr auto JsonFields(const Inner*) { return std::tuple{F("label", &Inner::Label), Omit("tags", &Inner::Tags)}; }

struct Rec {
  std::string Name;
  std::string Note;
  std::int64_t Big = 0;
  std::int32_t Small = 0;
  bool Flag = false;
  Raw Doc;
  std::map<std::string, std::string> Meta;
  Inner In;
  Time At;
  std::optional<Inner> Maybe;
  double Ratio = 0;
};
// Fields are written in this tuple's order. With default values, the Omit fields note, small, doc,
// meta and ratio disappear, while big, flag, at and maybe are still written.
constexpr auto JsonFields(const Rec*) {
  return std::tuple{F("name", &Rec::Name),  Omit("note", &Rec::Note), F("big", &Rec::Big),
                    Omit("small", &Rec::Small), F("flag", &Rec::Flag), Omit("doc", &Rec::Doc),
                    Omit("meta", &Rec::Meta), F("in", &Rec::In),   F("at", &Rec::At),
                    F("maybe", &Rec::Maybe), Omit("ratio", &Rec::Ratio)};
}

TEST(JsonWriteString, Escaping) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain é ☃", "\"plain é ☃\""},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"back\\slash", R"("back\\slash")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"line\xe2\x80\xa8sep\xe2\x80\xa9", R"("line\u2028sep\u2029")"},
      {"bad\xff\xfe", R"("bad\ufffd\ufffd")"},
      {"cut\xe2\x82", R"("cut\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // an encoded surrogate is not valid UTF-8
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
  };
  for (const auto& c : cases) {
    std::string out;
    WriteString(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

TEST(JsonMarshal, RecordOrderAndOmitRules) {
  Rec r;
  r.Name = "n";
  r.Big = 9007199254740993;  // not representable as a double
  // Map keys are written in byte order: "B" (0x42) sorts before "a", and "é" (0xc3) sorts last.
  r.Meta = {{"z", "1"}, {"a", "2"}, {"\xc3\xa9", "3"}, {"B", "4"}};
  r.In.Label = "<in>";
  auto out = Marshal(r);
  ASSERT_TRUE(out);
  // The zero Time is written as year one at midnight UTC, and the absent optional as null, because
  // both use F.
  EXPECT_EQ(*out,
            R"({"name":"n","big":9007199254740993,"flag":false,"meta":{"B":"4","a":"2","z":"1","é":"3"},)"
            R"("in":{"label":"\u003cin\u003e"},"at":"0001-01-01T00:00:00Z","maybe":null})");
  r.Note = "x";
  r.Small = -1;
  // The Raw text is compacted and its & escaped, but 1.0 keeps its spelling, as the next
  // expectation shows.
  r.Doc = Raw{"{ \"k\" : 1.0 , \"h\":\"&\" }"};
  r.Maybe = Inner{"m", {"t"}};
  // The 0.12-second fraction is written as .12, with its trailing zeros dropped.
  r.At = Time::FromUnix(1700000000, 120000000);
  out = Marshal(r);
  ASSERT_TRUE(out);
  EXPECT_NE(out->find(R"("note":"x","big":9007199254740993,"small":-1,"flag":false,"doc":{"k":1.0,"h":"\u0026"},)"),
            std::string::npos)
      << *out;
  EXPECT_NE(out->find(R"("at":"2023-11-14T22:13:20.12Z","maybe":{"label":"m","tags":["t"]})"), std::string::npos) << *out;
  // A Raw value that is not valid JSON makes the whole Marshal fail.
  r.Doc = Raw{"{broken"};
  EXPECT_FALSE(Marshal(r));
}

TEST(JsonUnmarshal, ConventionsOfTypedReading) {
  Rec r;
  // NAME matches by case folding and is read first; the exact name comes later and overwrites it.
  // "unknown" is skipped, and "note":null leaves Note untouched.
  auto ok = Unmarshal(R"({"NAME":"folded","name":"exact","BIG":9223372036854775807,"unknown":{"x":[1]},
      "note":null,"flag":true,"doc":{"k" : 1.50},"meta":{"b":"1","a":null},"in":{"Label":"L","tags":["a","b"]},
      "at":"2024-02-29T23:59:59.5+01:00","maybe":{"label":"m"}})",
                      r);
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(r.Name, "exact");  // the later member wins, as each is read in turn
  EXPECT_EQ(r.Big, INT64_MAX);
  EXPECT_TRUE(r.Note.empty());
  EXPECT_TRUE(r.Flag);
  // Raw keeps the spacing inside its value exactly as given.
  EXPECT_EQ(r.Doc.text, "{\"k\" : 1.50}");
  EXPECT_EQ(r.Meta.at("b"), "1");
  // A null map entry is still inserted, holding a default-constructed string.
  EXPECT_EQ(r.Meta.at("a"), "");
  EXPECT_EQ(r.In.Label, "L");
  EXPECT_EQ(r.In.Tags, (std::vector<std::string>{"a", "b"}));
  // The +01:00 offset is folded into UTC, so 23:59:59.5 becomes 22:59:59.5Z.
  EXPECT_EQ(r.At.RFC3339(), "2024-02-29T22:59:59.5Z");
  ASSERT_TRUE(r.Maybe);
  EXPECT_EQ(r.Maybe->Label, "m");

  Rec n;
  // A top-level null succeeds and leaves every field as it was.
  EXPECT_TRUE(Unmarshal("null", n));
  EXPECT_TRUE(n.Name.empty());
}

// The path in each message comes from Join, as in "in.tags" and "meta.a"; at the top level, "value
// of type" appears instead of a field name.
TEST(JsonUnmarshal, WrongTypesFailTheWholeParse) {
  struct Case {
    std::string doc, want;
  } cases[] = {
      {R"({"name":1})", "json: cannot unmarshal number into field name of type string"},
      {R"({"big":"1"})", "json: cannot unmarshal string into field big of type int64"},
      {R"({"big":1.0})", "json: cannot unmarshal number 1.0 into field big of type int64"},
      {R"({"big":1e3})", "json: cannot unmarshal number 1e3 into field big of type int64"},
      {R"({"big":9223372036854775808})", "json: cannot unmarshal number 9223372036854775808 into field big of type int64"},
      {R"({"small":2147483648})", "json: cannot unmarshal number 2147483648 into field small of type int32"},
      {R"({"flag":"true"})", "json: cannot unmarshal string into field flag of type bool"},
      {R"({"in":{"tags":"a"}})", "json: cannot unmarshal string into field in.tags of type array"},
      {R"({"meta":{"a":1}})", "json: cannot unmarshal number into field meta.a of type string"},
      {R"([1])", "json: cannot unmarshal array into value of type object"},
      {"", "unexpected end of JSON input"},
      {R"({"name":"x")", "unexpected end of JSON input"},
      // Any number of the grammar reads; only a field that cannot hold it fails, as a wrong type.
      {R"({"big":1.8e308})", "json: cannot unmarshal number 1.8e308 into field big of type int64"},
      {R"({"big":6e414})", "json: cannot unmarshal number 6e414 into field big of type int64"},
      {"{\"big\":" + std::string(310, '9') + "}",
       "json: cannot unmarshal number " + std::string(310, '9') + " into field big of type int64"},
      {R"({"ratio":1.8e308})", "json: cannot unmarshal number 1.8e308 into field ratio of type float64"},
      {R"({"ratio":"0.5"})", "json: cannot unmarshal string into field ratio of type float64"},
      // A name given twice would be read twice, the second merged into the first.
      {R"({"name":"a","name":"b"})", R"(json: duplicate member name "name")"},
      {R"({"in":{"label":"a","tags":[],"lab\u0065l":"b"}})", R"(json: duplicate member name "label" in field in)"},
      {R"({"meta":{"a":"1","b":"2","a":"3"}})", R"(json: duplicate member name "a" in field meta)"},
      {std::string("{\"name\":\"x\"}\0", 13), "json: invalid character '\\x00' after top-level value"},
      {std::string("{\"name\":\"x\0\"}", 13), "json: invalid character '\\x00' in string literal"},
      {"{\"doc\":" + std::string(64, '[') + std::string(64, ']') + "}", "json: nested deeper than 64 levels"},
  };
  for (const auto& c : cases) {
    Rec r;
    auto res = Unmarshal(c.doc, r);
    ASSERT_FALSE(res) << c.doc;
    EXPECT_EQ(res.error().text(), c.want) << c.doc;
  }
  // Trailing text must fail with an error starting with "json: "; the rest of the message is not
  // checked.
  Rec r;
  auto res = Unmarshal("{\"name\":\"x\"} trailing", r);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().text().rfind("json: ", 0), 0u) << res.error().text();
}

// The huge numbers and repeated names sit only in a skipped member and in a Raw field, so they are
// never converted or checked for duplicates.
TEST(JsonUnmarshal, HugeNumbersAndRepeatsWhereNoFieldReadsThem) {
  Rec r;
  std::string huge = "[1.8e308,6e414,-" + std::string(310, '1') + "e-99999999999999999999]";
  auto ok = Unmarshal(R"({"unknown":{"n":)" + huge + R"(,"n":{"x":1,"x":2}},"doc":{"n":)" + huge +
                          R"(,"d":{"y":1,"y":2}},"ratio":1e-400,"name":"x"})",
                      r);
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(r.Name, "x");
  EXPECT_EQ(r.Doc.text, R"({"n":)" + huge + R"(,"d":{"y":1,"y":2}})");  // Raw keeps its text as it is
  // 1e-400 is out of range, and tooSmall sends it to 0.0 instead of an error.
  EXPECT_EQ(r.Ratio, 0.0);  // too small for a double: as close as one gets
  ASSERT_TRUE(Unmarshal(R"({"ratio":-2.5e-3})", r));
  EXPECT_EQ(r.Ratio, -0.0025);
}

TEST(JsonUnmarshal, StringsThatAreNotUnicodeReadAsReplacementCharacters) {
  const std::string fffd = "\xef\xbf\xbd";
  Rec r;
  std::string doc = "{\"name\":\"bad\xff byte\",\"note\":\"\\ud800 lone \\udc00\",\"in\":{\"tags\":[\"\\ud83d\\ude00\\ud83d\"]},"
                    "\"meta\":{\"k\\udfff\":\"\xc3\"},\"doc\":{\"s\":\"\\ud800\xff\"}}";
  auto ok = Unmarshal(doc, r);
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(r.Name, "bad" + fffd + " byte");
  EXPECT_EQ(r.Note, fffd + " lone " + fffd);
  EXPECT_EQ(r.In.Tags, std::vector<std::string>{"\xf0\x9f\x98\x80" + fffd});
  EXPECT_EQ(r.Meta.at("k" + fffd), fffd);
  EXPECT_EQ(r.Doc.text, "{\"s\":\"\\ud800\xff\"}");  // raw member text byte for byte

  // What the writer writes, the reader reads back unchanged.
  auto out = Marshal(r);
  ASSERT_TRUE(out) << out.error().text();
  Rec again;
  ASSERT_TRUE(Unmarshal(*out, again));
  EXPECT_EQ(again.Name, r.Name);
  EXPECT_EQ(again.Note, r.Note);
  EXPECT_EQ(again.In.Tags, r.In.Tags);
  EXPECT_EQ(again.Meta, r.Meta);
  EXPECT_EQ(again.Doc, r.Doc);
  // Writing the reread record again gives the same bytes, so the output is stable under a round
  // trip.
  EXPECT_EQ(Marshal(again).value(), *out);
}

TEST(JsonDecodeFirst, IgnoresWhatFollows) {
  Inner in;
  // The blanks before the first value are dropped; the second value and the garbage after it are
  // never examined.
  ASSERT_TRUE(DecodeFirst(" {\"label\":\"a\"} {\"label\":\"b\"} garbage", in));
  EXPECT_EQ(in.Label, "a");
  auto empty = DecodeFirst("", in);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "unexpected end of JSON input");
  // A first value that is cut short still fails.
  EXPECT_FALSE(DecodeFirst("{\"label\":", in));
}

TEST(JsonAny, MapsSortedAndMixedValues) {
  std::map<std::string, Any> m{{"locked", true}, {"device_minutes_today", 42}, {"a", Any::Parse(R"({"z":1,"b":"<"})").value()}};
  auto out = Marshal(m);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, R"({"a":{"b":"\u003c","z":1},"device_minutes_today":42,"locked":true})");
}

TEST(JsonAny, ScalarsAndParsedValues) {
  struct Case {
    Any v;
    std::string want;
  } cases[] = {
      {Any(), "null"},
      {Any(nullptr), "null"},
      {Any(false), "false"},
      {Any(-42), "-42"},
      {Any(std::uint64_t{18446744073709551615u}), "18446744073709551615"},
      {Any(0.5), "0.5"},
      {Any("a<b\xff"), "\"a\\u003cb\xef\xbf\xbd\""},  // stored as written, re-read when written
      {Any(std::string("s")), R"("s")"},
      {Any::Parse(R"( [ {"b":[1.50, "\u00e9"], "a":null} , 6e414 ] )").value(), R"([{"a":null,"b":[1.50,"é"]},6e414])"},
  };
  for (const auto& c : cases) {
    auto out = Marshal(c.v);
    ASSERT_TRUE(out) << c.want;
    EXPECT_EQ(*out, c.want);
  }
  // Any::Parse rejects repeated member names even where Unmarshal's plain validation would not.
  EXPECT_FALSE(Any::Parse(R"({"a":1,"a":2})"));
  EXPECT_FALSE(Any::Parse("[1"));

  std::map<std::string, Any> read;
  ASSERT_TRUE(Unmarshal(R"({"x":{"z":true,"y":[1]},"n":null})", read));
  // A null member read into Any stays null because Any is handled before the rule that null leaves
  // a field unchanged.
  EXPECT_EQ(Marshal(read).value(), R"({"n":null,"x":{"y":[1],"z":true}})");
}

TEST(JsonWriteDouble, ShortestFormAsTheBackendWritesIt) {
  struct Case {
    double v;
    std::string want;
  } cases[] = {
      {0, "0"},         {-0.0, "-0"},      {0.5, "0.5"},          {3, "3"},
      {0.1 + 0.2, "0.30000000000000004"},  {1e20, "100000000000000000000"},
      {1e21, "1e+21"},  {1e-6, "0.000001"}, {1e-7, "1e-7"},        {-1.5e-300, "-1.5e-300"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},         {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    std::string out;
    WriteDouble(out, c.v);
    EXPECT_EQ(out, c.want) << c.v;
    double back = -1;
    // The null case is skipped because reading null would succeed and leave back at -1.
    if (c.want != "null") {
      ASSERT_TRUE(Unmarshal(out, back)) << out;
      EXPECT_EQ(back, c.v) << out;
    }
  }
}

TEST(JsonMarshalIndent, TwoSpacesNoTrailingNewline) {
  Inner in{"x", {}};
  auto out = MarshalIndent(in);
  ASSERT_TRUE(out);
  // Each level is indented by two spaces and ": " separates a key from its value; the empty tags
  // are left out and no newline follows the closing brace.
  EXPECT_EQ(*out, "{\n  \"label\": \"x\"\n}");
}

}  // namespace
}  // namespace ostrel::base::json
