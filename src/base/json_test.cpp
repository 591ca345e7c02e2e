#include "base/json.h"

#include <gtest/gtest.h>

namespace ostrel::base::json {
namespace {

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
};
constexpr auto JsonFields(const Rec*) {
  return std::tuple{F("name", &Rec::Name),  Omit("note", &Rec::Note), F("big", &Rec::Big),
                    Omit("small", &Rec::Small), F("flag", &Rec::Flag), Omit("doc", &Rec::Doc),
                    Omit("meta", &Rec::Meta), F("in", &Rec::In),   F("at", &Rec::At),
                    F("maybe", &Rec::Maybe)};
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

TEST(JsonCompact, KeepsNumbersAndEscapesAndEscapesHTML) {
  std::string in = "{ \"b\" : [ 1.50 , 1e5, -0, 12345678901234567890123 ],\n \"a\":\"\\u00e9 & <x> \\ud83d\\ude00 \\\" , :\"\t}";
  EXPECT_EQ(Compact(in),
            R"({"b":[1.50,1e5,-0,12345678901234567890123],"a":"\u00e9 \u0026 \u003cx\u003e \ud83d\ude00 \" , :"})");
  EXPECT_EQ(Compact("\"a\xe2\x80\xa8 b\""), R"("a\u2028 b")");
  EXPECT_EQ(Compact("\"\\\\\" "), R"("\\")");
}

TEST(JsonIndent, NestedAndEmpty) {
  std::string in = R"({"a":{"b":[1,{"c":"x:,{["}],"e":{},"f":[]},"g":[]})";
  EXPECT_EQ(Indent(in), R"({
  "a": {
    "b": [
      1,
      {
        "c": "x:,{["
      }
    ],
    "e": {},
    "f": []
  },
  "g": []
})");
  EXPECT_EQ(Indent("{}"), "{}");
  EXPECT_EQ(Indent(" [ ] "), "[]");
  EXPECT_EQ(Indent("\"s\""), "\"s\"");
}

TEST(JsonSplit, RawMembersKeepTheirText) {
  auto m = SplitObject(R"( { "a\u0062" : { "z":1, "y" : [ 2 ] } , "n": 1.0e3, "a\u0062": "\u00e9" } )");
  ASSERT_TRUE(m) << m.error().text();
  ASSERT_EQ(m->size(), 3u);
  EXPECT_EQ((*m)[0].name, "ab");
  EXPECT_EQ((*m)[0].raw, R"({ "z":1, "y" : [ 2 ] })");
  EXPECT_EQ((*m)[1].raw, "1.0e3");
  EXPECT_EQ((*m)[2].raw, R"("\u00e9")");
  auto a = SplitArray("[ ]");
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->empty());
  EXPECT_FALSE(SplitObject("[1]"));
}

TEST(JsonMarshal, RecordOrderAndOmitRules) {
  Rec r;
  r.Name = "n";
  r.Big = 9007199254740993;  // not representable as a double
  r.Meta = {{"z", "1"}, {"a", "2"}, {"\xc3\xa9", "3"}, {"B", "4"}};
  r.In.Label = "<in>";
  auto out = Marshal(r);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out,
            R"({"name":"n","big":9007199254740993,"flag":false,"meta":{"B":"4","a":"2","z":"1","é":"3"},)"
            R"("in":{"label":"\u003cin\u003e"},"at":"0001-01-01T00:00:00Z","maybe":null})");
  r.Note = "x";
  r.Small = -1;
  r.Doc = Raw{"{ \"k\" : 1.0 , \"h\":\"&\" }"};
  r.Maybe = Inner{"m", {"t"}};
  r.At = Time::FromUnix(1700000000, 120000000);
  out = Marshal(r);
  ASSERT_TRUE(out);
  EXPECT_NE(out->find(R"("note":"x","big":9007199254740993,"small":-1,"flag":false,"doc":{"k":1.0,"h":"\u0026"},)"),
            std::string::npos)
      << *out;
  EXPECT_NE(out->find(R"("at":"2023-11-14T22:13:20.12Z","maybe":{"label":"m","tags":["t"]})"), std::string::npos) << *out;
  r.Doc = Raw{"{broken"};
  EXPECT_FALSE(Marshal(r));
}

TEST(JsonUnmarshal, ConventionsOfTypedReading) {
  Rec r;
  auto ok = Unmarshal(R"({"NAME":"folded","name":"exact","BIG":9223372036854775807,"unknown":{"x":[1]},
      "note":null,"flag":true,"doc":{"k" : 1.50},"meta":{"b":"1","a":null},"in":{"Label":"L","tags":["a","b"]},
      "at":"2024-02-29T23:59:59.5+01:00","maybe":{"label":"m"}})",
                      r);
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(r.Name, "exact");  // the later member wins, as each is read in turn
  EXPECT_EQ(r.Big, INT64_MAX);
  EXPECT_TRUE(r.Note.empty());
  EXPECT_TRUE(r.Flag);
  EXPECT_EQ(r.Doc.text, "{\"k\" : 1.50}");
  EXPECT_EQ(r.Meta.at("b"), "1");
  EXPECT_EQ(r.Meta.at("a"), "");
  EXPECT_EQ(r.In.Label, "L");
  EXPECT_EQ(r.In.Tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r.At.RFC3339(), "2024-02-29T22:59:59.5Z");
  ASSERT_TRUE(r.Maybe);
  EXPECT_EQ(r.Maybe->Label, "m");

  Rec n;
  EXPECT_TRUE(Unmarshal("null", n));
  EXPECT_TRUE(n.Name.empty());
}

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
  };
  for (const auto& c : cases) {
    Rec r;
    auto res = Unmarshal(c.doc, r);
    ASSERT_FALSE(res) << c.doc;
    EXPECT_EQ(res.error().text(), c.want) << c.doc;
  }
  Rec r;
  auto res = Unmarshal("{\"name\":\"x\"} trailing", r);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().text().rfind("json: ", 0), 0u) << res.error().text();
}

TEST(JsonDecodeFirst, IgnoresWhatFollows) {
  Inner in;
  ASSERT_TRUE(DecodeFirst(" {\"label\":\"a\"} {\"label\":\"b\"} garbage", in));
  EXPECT_EQ(in.Label, "a");
  auto empty = DecodeFirst("", in);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "unexpected end of JSON input");
  EXPECT_FALSE(DecodeFirst("{\"label\":", in));
}

TEST(JsonAny, MapsSortedAndMixedValues) {
  std::map<std::string, Any> m{{"locked", true}, {"device_minutes_today", 42}, {"a", Any::parse(R"({"z":1,"b":"<"})")}};
  auto out = Marshal(m);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, R"({"a":{"b":"\u003c","z":1},"device_minutes_today":42,"locked":true})");
}

TEST(JsonMarshalIndent, TwoSpacesNoTrailingNewline) {
  Inner in{"x", {}};
  auto out = MarshalIndent(in);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "{\n  \"label\": \"x\"\n}");
}

}  // namespace
}  // namespace ostrel::base::json
