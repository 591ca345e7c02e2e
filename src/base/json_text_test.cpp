/*
 * Exercises the byte-level JSON layer through its public calls: Compact and CompactTo, Indent,
 * Validate with its name and compact options, FirstValueEnd, Unquote, SplitObject and SplitArray.
 * Most cases pin exact output bytes or exact error texts, so a change to any message or escape
 * shows up here. The helpers nested, many and kDigits310 build deep, wide and huge-number inputs
 * shared by several tests.
 */
#include "base/json_text.h"

#include <gtest/gtest.h>

#include "base/text.h"

namespace ostrel::base::json {
namespace {

TEST(JsonCompact, KeepsNumbersAndEscapesAndEscapesHTML) {
  // White space, commas and colons inside the "a" string must survive while those between tokens
  // go; 1.50, -0 and the 23-digit integer come out as written because no number is parsed.
  std::string in = "{ \"b\" : [ 1.50 , 1e5, -0, 12345678901234567890123 ],\n \"a\":\"\\u00e9 & <x> \\ud83d\\ude00 \\\" , :\"\t}";
  EXPECT_EQ(Compact(in),
            R"({"b":[1.50,1e5,-0,12345678901234567890123],"a":"\u00e9 \u0026 \u003cx\u003e \ud83d\ude00 \" , :"})");
  EXPECT_EQ(Compact("\"a\xe2\x80\xa8 b\""), R"("a\u2028 b")");
  // The escaped backslash is copied with the byte after it, so the second backslash does not hide
  // the closing quote; the string then ends and the trailing space is dropped.
  EXPECT_EQ(Compact("\"\\\\\" "), R"("\\")");
}

// Long runs are copied whole: every byte that is rewritten or dropped must still be found where
// it falls, piece boundaries included.
TEST(JsonCompact, InPiecesAtEveryOffset) {
  // Pad lengths cycle through 0 to 12, so the rewritten bytes land at shifting offsets against the
  // 64 KiB piece boundary that bounds each copied run.
  std::string in = "[", want = "[";
  for (int i = 0; i < 20000; ++i) {
    std::string pad(static_cast<std::size_t>(i % 13), 'p');
    in += (i ? " ,\n " : "") + ("\"" + pad + "<&>\xe2\x80\xa9 \\\"\xe2\x80\xa7\"");
    want += (i ? "," : "") + ("\"" + pad + "\\u003c\\u0026\\u003e\\u2029 \\\"\xe2\x80\xa7\"");
  }
  in += " ]";
  want += "]";
  EXPECT_EQ(Compact(in), want);
  std::string joined;
  int pieces = 0;
  CompactTo(in, [&](std::string_view piece) {
    joined += piece;
    ++pieces;
  });
  EXPECT_EQ(joined, want);
  // About 33 output bytes per element, 20000 elements, is well over three 64 KiB pieces.
  EXPECT_GT(pieces, 2);
}

TEST(JsonIndent, NestedAndEmpty) {
  // The string "x:,{[" holds structural bytes that Indent must copy without acting on them.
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
  // White space around an empty array is dropped and the delayed indent keeps it as [].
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

// For example nested(2, "1") is "[[1]]".
std::string nested(int levels, std::string_view inner = "") {
  return std::string(levels, '[') + std::string(inner) + std::string(levels, ']');
}

// A 310-digit integer, far beyond the range of a double; it is valid because its value is never
// computed.
const std::string kDigits310 = "1" + std::string(309, '7');

// Out-of-range numbers, lone surrogate escapes and non-UTF-8 bytes are all grammatical;
// nested(kMaxDepth) is the deepest accepted, and an enclosing object takes one of those levels.
TEST(JsonValidate, AcceptsTheWholeGrammar) {
  const std::string docs[] = {
      "1.8e308",
      "6e414",
      "-6E-414",
      kDigits310,
      "[-0, 0.5e+3, 1E2, -12.25e-1]",
      " \t\r\n{ \"a\" : [ true , false , null ] } \n",
      R"("\ud800 \udc00 \ud83d\ude00 \u0000 \/")",
      "\"bytes that are not UTF-8: \xff\xfe \xed\xa0\x80 \xe2\x82\"",
      R"({"a":1,"a":2})",  // repeated names are grammatical
      nested(kMaxDepth),
      "{\"x\":" + nested(kMaxDepth - 1) + "}",
  };
  for (const auto& d : docs) {
    auto r = Validate(d);
    EXPECT_TRUE(r) << d.substr(0, 80) << ": " << r.error().text();
  }
}

// Depth is checked before each object or array is scanned, so nested(100000) fails at level 65
// rather than recursing; "01" scans as 0 and then fails on the trailing 1, and a byte order mark
// is refused.
TEST(JsonValidate, RefusesWithAClearError) {
  struct Case {
    std::string doc, want;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {" \n", "unexpected end of JSON input"},
      {R"({"a":)", "unexpected end of JSON input"},
      {"\"abc", "unexpected end of JSON input"},
      {"-", "unexpected end of JSON input"},
      {"tru", "unexpected end of JSON input"},
      // A NUL ends nothing: it is never valid outside a string, nor raw inside one.
      {std::string("{}\0{", 4), "json: invalid character '\\x00' after top-level value"},
      {std::string("1 \0", 3), "json: invalid character '\\x00' after top-level value"},
      {std::string("\"a\0b\"", 5), "json: invalid character '\\x00' in string literal"},
      {std::string("[1,\0]", 5), "json: invalid character '\\x00' looking for beginning of value"},
      {"\"tab\there\"", "json: invalid character '\\x09' in string literal"},
      {nested(kMaxDepth + 1), "json: nested deeper than 64 levels"},
      {"{\"x\":" + nested(kMaxDepth) + "}", "json: nested deeper than 64 levels"},
      {nested(100000), "json: nested deeper than 64 levels"},
      {"01", "json: invalid character '1' after top-level value"},
      {"1.", "unexpected end of JSON input"},
      {"1.e3", "json: invalid character 'e' after decimal point in numeric literal"},
      {"1e+", "unexpected end of JSON input"},
      {"-x", "json: invalid character 'x' in numeric literal"},
      {"+1", "json: invalid character '+' looking for beginning of value"},
      {"trux", "json: invalid character 'x' in literal true (expecting 'e')"},
      {"nul", "unexpected end of JSON input"},
      {R"("\x")", "json: invalid character 'x' in string escape code"},
      {R"("\u12g4")", "json: invalid character 'g' in \\u hexadecimal character escape"},
      {R"({"a" 1})", "json: invalid character '1' after object key"},
      {R"({"a":1 "b":2})", "json: invalid character '\"' after object key:value pair"},
      {R"({"a":1,})", "json: invalid character '}' looking for beginning of object key string"},
      {"{'a':1}", "json: invalid character '\\'' looking for beginning of object key string"},
      {"[1 2]", "json: invalid character '2' after array element"},
      {"[1,]", "json: invalid character ']' looking for beginning of value"},
      {"{} x", "json: invalid character 'x' after top-level value"},
      {"\xef\xbb\xbf{}", "json: invalid character '\\xef' looking for beginning of value"},
  };
  for (const auto& c : cases) {
    auto r = Validate(c.doc);
    ASSERT_FALSE(r) << c.doc.substr(0, 80);
    EXPECT_EQ(r.error().text(), c.want) << c.doc.substr(0, 80);
  }
}

// An object of n members "m0" ... "m<n-1>", then more.
std::string many(int n, std::string_view more) {
  std::string out = "{";
  for (int i = 0; i < n; ++i) out += (i ? "," : "") + ("\"m" + std::to_string(i) + "\":" + std::to_string(i));
  return out + std::string(more) + "}";
}

// Cases cover both checks in uniqueObject: up to 16 plain names compared pairwise, more sorted,
// and any escaped or non-ASCII name forcing decoded comparison; many(16, ...) gives 17 names, the
// first to spill into the vector.
TEST(JsonValidate, UniqueNamesAtEveryDepth) {
  struct Case {
    std::string doc, want;  // want empty: valid
  } cases[] = {
      {R"({"a":{"a":1},"b":[{"a":1},{"a":2}]})", ""},
      {R"({"a":1,"A":2})", ""},
      {R"({"broker":{"enabled":true},"broker":{}})", R"(json: duplicate member name "broker")"},
      {R"({"x":[1,{"b":1,"c":{},"b":2}]})", R"(json: duplicate member name "b")"},
      {R"({"vers\u0069on":1,"version":2})", R"(json: duplicate member name "version")"},
      // Both lone surrogates read as U+FFFD, so a reader could not tell the two apart.
      {R"({"\ud800":1,"\udbff":2})", "json: duplicate member name \"\xef\xbf\xbd\""},
      {"{\"a\xff\":1,\"a\xfe\":2}", "json: duplicate member name \"a\xef\xbf\xbd\""},
      {R"({"a":1,"b":2,"\u0062":3})", R"(json: duplicate member name "b")"},
      {many(40, ""), ""},
      {many(40, R"(,"m7":0)"), R"(json: duplicate member name "m7")"},
      {many(16, R"(,"m15":0)"), R"(json: duplicate member name "m15")"},
      {many(40, R"(,"m3":0,"m\u0031":0)"), R"(json: duplicate member name "m1")"},
      {"[" + many(20, "") + "," + many(20, R"(,"m0":[])") + "]", R"(json: duplicate member name "m0")"},
  };
  for (const auto& c : cases) {
    auto r = Validate(c.doc, Names::kUnique);
    if (c.want.empty()) {
      EXPECT_TRUE(r) << c.doc << ": " << r.error().text();
      continue;
    }
    ASSERT_FALSE(r) << c.doc;
    EXPECT_EQ(r.error().text(), c.want) << c.doc;
    // A repeated name is grammatical, so every text refused with kUnique passes the default check.
    EXPECT_TRUE(Validate(c.doc)) << c.doc;
  }
}

// A text Validate calls compact is its own Compact form: a signed body is then hashed as it is.
TEST(JsonValidate, SaysWhenTheTextIsCompactAlready) {
  // Escapes already written as Compact writes them keep the flag; a raw '<', '>', '&' or any 0xE2
  // byte clears it, even a character Compact would keep.
  struct Case {
    std::string text;
    bool compact;
  } cases[] = {
      {R"({"a":[1,2.5e3,true,null],"b":"x y\t","c":{}})", true},
      {" {\"a\":1} \n", true},  // white space around the value is not part of it
      {R"({"a":"\u003c\u2028\\","b\"":"\/"})", true},
      {R"({"a": 1})", false},
      {"[1 ,2]", false},
      {"{\"a\":[\n1]}", false},
      {R"({"a":"<"})", false},
      {R"(["x&y"])", false},
      {R"({">":1})", false},
      {"[\"\xe2\x80\xa8\"]", false},
      {"[\"\xe2\x82\xac\"]", false},  // any 0xE2 is left to Compact, which keeps this one
  };
  for (const auto& c : cases) {
    // Starting from the opposite value shows Validate actually wrote the flag.
    bool compact = !c.compact;
    ASSERT_TRUE(Validate(c.text, Names::kUnique, &compact)) << c.text;
    EXPECT_EQ(compact, c.compact) << c.text;
    // The flag ignores white space around the value, so Compact is compared against the trimmed
    // text.
    std::string_view trimmed = TrimSpace(c.text);
    if (compact) {
      EXPECT_EQ(Compact(trimmed), trimmed) << c.text;
    }
  }
}

TEST(JsonFirstValueEnd, StopsAfterTheFirstValue) {
  // The leading space plus the 9-byte object gives 10; the trailing word is never looked at.
  EXPECT_EQ(FirstValueEnd(" {\"a\":[1]} trailing").value(), 10u);
  // The NUL after the number is past the value and so not examined.
  EXPECT_EQ(FirstValueEnd(std::string("6e414\0junk", 10)).value(), 5u);
  auto cut = FirstValueEnd("{\"a\":");
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().text(), "unexpected end of JSON input");
  // The depth limit holds here as well.
  EXPECT_FALSE(FirstValueEnd(nested(kMaxDepth + 1)));
}

TEST(JsonUnquote, ReplacesWhatIsNotUnicode) {
  // The UTF-8 bytes of U+FFFD, the replacement each invalid input yields.
  const std::string fffd = "\xef\xbf\xbd";
  struct Case {
    std::string token, want;
  } cases[] = {
      {R"("plain")", "plain"},
      {R"("\"\\\/\b\f\n\r\t\u00e9\u0000")", std::string("\"\\/\b\f\n\r\t\xc3\xa9\0", 11)},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\ud800")", fffd},
      {R"("\udc00")", fffd},
      {R"("\ud800\u0041")", fffd + "A"},
      {R"("\ud800\ud800\udc00")", fffd + "\xf0\x90\x80\x80"},
      {R"("x\ud800\"")", "x" + fffd + "\""},
      {"\"a\xff" "b\"", "a" + fffd + "b"},
      {"\"cut\xe2\x82\"", "cut" + fffd + fffd},
      {"\"\xed\xa0\x80\"", fffd + fffd + fffd},  // an encoded surrogate is not UTF-8
      {"\"\xe2\x98\x83\"", "\xe2\x98\x83"},
  };
  for (const auto& c : cases) {
    auto r = Unquote(c.token);
    ASSERT_TRUE(r) << c.token << ": " << r.error().text();
    EXPECT_EQ(*r, c.want) << c.token;
  }
  const std::string bad[] = {"", "\"", "\"a", "\"\\\"", "\"a\"b\"", "\"\\q\"", "\"\\u12\"", "x\"\"", std::string("\"\0\"", 3)};
  for (const auto& b : bad) {
    EXPECT_FALSE(Unquote(b)) << b;
  }
}

TEST(JsonSplit, OddStringsAndHugeNumbersKeepTheirBytes) {
  // The document is already compact, so Compact must return it byte for byte despite the invalid
  // byte and huge numbers.
  std::string doc = "{\"s\":\"x\xffy\",\"\\ud800\":\"\\ud800\",\"n\":[1.8e308,6e414," + kDigits310 + "]}";
  auto m = SplitObject(doc);
  ASSERT_TRUE(m) << m.error().text();
  ASSERT_EQ(m->size(), 3u);
  EXPECT_EQ((*m)[0].raw, "\"x\xffy\"");
  // A lone surrogate name decodes to U+FFFD while its raw value stays escaped.
  EXPECT_EQ((*m)[1].name, "\xef\xbf\xbd");
  EXPECT_EQ((*m)[1].raw, R"("\ud800")");
  EXPECT_EQ((*m)[2].raw, "[1.8e308,6e414," + kDigits310 + "]");
  EXPECT_EQ(Compact(doc), doc);

  struct Case {
    std::string doc, want;
  } cases[] = {
      {std::string("{\"a\":1}\0", 8), "json: invalid character '\\x00' after top-level value"},
      {"{\"a\":" + nested(kMaxDepth) + "}", "json: nested deeper than 64 levels"},
      {R"({"a":[1,}])", "json: invalid character '}' looking for beginning of value"},
      {R"({"a":1)", "unexpected end of JSON input"},
      {"[1]", "json: not an object"},
  };
  for (const auto& c : cases) {
    auto r = SplitObject(c.doc);
    ASSERT_FALSE(r) << c.doc.substr(0, 80);
    EXPECT_EQ(r.error().text(), c.want);
  }
  // Trailing bytes after the array, even a NUL, are refused.
  EXPECT_FALSE(SplitArray(std::string("[1]\0", 4)));
  EXPECT_FALSE(SplitArray(nested(kMaxDepth + 1)));
}

TEST(JsonIndent, DeepInputCostsLinearAndCompactsBack) {
  // The third input never closes, so Indent must cope with cut text as well.
  for (const std::string& in : {nested(kMaxDepth, "1"), nested(40000, "1"), std::string(40000, '{')}) {
    std::string out = Indent(in);
    // At most one line per byte, each indented at most kMaxDepth levels of two spaces.
    EXPECT_LE(out.size(), in.size() * (2 * kMaxDepth + 2));
    // Indent only adds white space outside strings, so compacting its output restores the
    // compacted input.
    EXPECT_EQ(Compact(out), Compact(in));
  }
}

}  // namespace
}  // namespace ostrel::base::json
