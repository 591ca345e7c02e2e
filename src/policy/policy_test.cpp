/*
 * Tests signed policy reading: Verify, VerifyLean with and without beside, the canonical body the
 * signature covers, the rollback check and the schema's field names. The VerifyTest fixture signs
 * one hand-written canonical body once, then builds documents around that signature. A document
 * built this way verifies only when its canonical body is those exact bytes, and any other
 * document must fail. Failing documents go through all three verify entry points, and their error
 * texts must match. Lean and typed readings of the same signed documents must give the same rules.
 * Copies cached through the state file are checked to verify again after they are rewritten.
 */
#include "policy/policy.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "base/json_reader.h"
#include "base/json_text.h"
#include "config/config.h"
#include "testing/signing.h"
#include "testing/temp_dir.h"
#include "testing/test_key.h"

namespace ostrel::policy {
namespace {

// The canonical body is written out by hand here, not taken from the code under test: it is
// what a backend signs.
constexpr std::string_view kCanonical =
    R"({"big":12345678901234567890,"note":"caf\u00e9 \ud83d\ude00 \u003ctag\u003e",)"
    R"("policy_id":"p1","signature":"","version":3,)"
    R"("web_filter":{"mode":"strict","custom_rules":[{"type":"domain","value":"a\u0026b.com","mode":"block"}]}})";

// Members are initialized in declaration order, so key is built before sig signs with it; putting
// sig above key would sign with a key not yet constructed.
class VerifyTest : public ::testing::Test {
 protected:
  // A fixed seed gives the same key every run, and Ed25519 signing is deterministic, so sig is
  // also fixed; Failures relies on it holding '+' or '/'.
  testing::TestKey key = testing::TestKey::FromSeed(std::string(32, '\x07'));
  // One signature for every document of the fixture: doc() only places it, so a document verifies
  // exactly when its canonical body is kCanonical.
  std::string sig = key.Sign(kCanonical);

  // Members out of sorted order and '<' and '&' written literally, unlike kCanonical, which
  // escapes them; the head ends with the separator that comes before the signature.
  std::string good() const {
    return doc(R"({"policy_id":"p1","version":3,"big":12345678901234567890,"note":"caf\u00e9 \ud83d\ude00 <tag>",)"
               R"("web_filter":{"mode":"strict","custom_rules":[{"type":"domain","value":"a&b.com","mode":"block"}]},)",
               "}");
  }

  // A document with the given parts around the signature.
  std::string doc(std::string_view head, std::string_view tail = "") const {
    // head must end where a member may begin (after ',' or '{'), and tail must close the object.
    return std::string(head) + "\"signature\":\"" + sig + "\"" + std::string(tail);
  }
};

// Both documents reduce to kCanonical: top-level order, blanks and escapes of characters are
// outside the signed bytes.
TEST_F(VerifyTest, SameSignatureSurvivesFormattingOrderAndEscapes) {
  // The second document also puts the signature member in the middle of the object, which does not
  // matter because the top-level members are sorted.
  const std::string docs[] = {
      good(),
      // re-indented, reordered at the top level, '&' and '<' written as escapes
      doc("{\n\t\"web_filter\" : {\n  \"mode\" : \"strict\" ,\r\n  \"custom_rules\" : [ { \"type\":\"domain\", "
          "\"value\":\"a\\u0026b.com\", \"mode\":\"block\" } ] },\n  ",
          ",\n  \"version\": 3, \"note\": \"caf\\u00e9 \\ud83d\\ude00 \\u003ctag\\u003e\",\n  "
          "\"big\": 12345678901234567890, \"policy_id\": \"p1\"\n}\n"),
  };
  for (const auto& d : docs) {
    // Each document goes through the full typed reading, so the rule's value decodes to "a&b.com"
    // from either the literal or the escaped spelling.
    auto p = Verify(d, key.PublicKey());
    ASSERT_TRUE(p) << p.error().text() << "\n" << d;
    EXPECT_EQ(p->Version, 3);
    EXPECT_EQ(p->PolicyID, "p1");
    // at(0) throws if the rule list came out empty, so this also checks that the rule was read.
    EXPECT_EQ(p->WebFilter.CustomRules.at(0).Value, "a&b.com");
  }
}

// Each case must fail with the given error prefix under Verify, and must fail with Verify's exact
// text under both VerifyLean forms.
TEST_F(VerifyTest, Failures) {
  // The members shared by most cases; each case adds web_filter and the signature in its own way.
  const std::string body =
      R"("policy_id":"p1","version":3,"big":12345678901234567890,"note":"caf\u00e9 \ud83d\ude00 <tag>",)";
  // Written literally; the canonical body escapes '&', so the case rests on that escaping.
  const std::string rule = R"({"type":"domain","value":"a&b.com","mode":"block"})";
  // Swap to the URL-safe Base64 alphabet; Base64Decode must reject it before any verification.
  std::string urlsafe = sig;
  for (char& c : urlsafe) c = c == '+' ? '-' : c == '/' ? '_' : c;
  // If the seed changes and the signature holds neither character, the URL-safe case would test
  // nothing, so the test stops here.
  ASSERT_NE(urlsafe, sig) << "pick a seed whose signature has '+' or '/'";
  // want is a prefix of the error because parse errors go on with the reader's own message.
  struct Case {
    std::string name, doc, want;
  } cases[] = {
      {"nested member order", doc("{" + body + R"("web_filter":{"custom_rules":[)" + rule + R"(],"mode":"strict"},)", "}"),
       "policy: signature verification failed"},
      {"member added after signing", doc("{" + body + R"("web_filter":{"mode":"strict","custom_rules":[)" + rule + "]},",
                                         R"(,"extra":1})"),
       "policy: signature verification failed"},
      {"escape written as the character", doc(R"({"policy_id":"p1","version":3,"big":12345678901234567890,"note":"café \ud83d\ude00 <tag>","web_filter":{"mode":"strict","custom_rules":[)" + rule + "]},", "}"),
       "policy: signature verification failed"},
      {"number respelled", doc(R"({"policy_id":"p1","version":3,"big":1.2345678901234567890e19,"note":"caf\u00e9 \ud83d\ude00 <tag>","web_filter":{"mode":"strict","custom_rules":[)" + rule + "]},", "}"),
       "policy: signature verification failed"},
      {"missing signature", "{" + body + R"("web_filter":{"mode":"strict","custom_rules":[)" + rule + "]}}",
       "policy: signature verification failed"},
      {"URL-safe signature", "{" + body + R"("signature":")" + urlsafe + "\"}", "policy: decode signature: "},
      {"short signature", "{" + body + R"("signature":"AAAA"})", "policy: signature verification failed"},
      {"array", "[" + body.substr(0, 4) + "]", "policy: parse: "},
      {"wrong member type", R"({"version":"3"})", "policy: parse: "},
      {"not JSON", "{", "policy: parse: "},
      {"empty", "", "policy: parse: "},
      {"null", "null", "policy: parse: "},
      // Members added to a signed document in front of its own: the canonical body would keep the
      // signed ones, the reading would merge both.
      {"repeated member",
       R"({"screen_time":{"daily_limits_min":{"sat":1440},"bonus_grant_min":600},"web_filter":{"categories":{"gambling":"allow"}},)" +
           good().substr(1),
       R"(policy: parse: json: duplicate member name "web_filter")"},
      {"repeated member, minimal", R"({"broker":{"enabled":true},"broker":{}})",
       R"(policy: parse: json: duplicate member name "broker")"},
      {"repeated member spelt with an escape", R"({"vers\u0069on":4,)" + good().substr(1),
       R"(policy: parse: json: duplicate member name "version")"},
      {"repeated member deep outside the schema", R"({"x":{"y":[{"z":1,"z":1}]},)" + good().substr(1),
       R"(policy: parse: json: duplicate member name "z")"},
      {"members equal but for case", R"({"Version":9,)" + good().substr(1),
       R"(policy: parse: members "Version" and "version" differ only in letter case)"},
      {"rule holders equal but for case", R"({"Web_Filter":{"custom_rules":[{"value":"x.test"}]},)" + good().substr(1),
       R"(policy: parse: members "Web_Filter" and "web_filter" differ only in letter case)"},
      {"NUL after the document", good() + std::string("\0\"junk", 6),
       R"(policy: parse: json: invalid character '\x00' after top-level value)"},
      {"nested too deeply", R"({"x":)" + std::string(64, '[') + std::string(64, ']') + "," + good().substr(1),
       "policy: parse: json: nested deeper than 64 levels"},
      {"number too large for its field", R"({"version":6e414})",
       "policy: parse: json: cannot unmarshal number 6e414 into field version of type int64"},
  };
  // Verify sets the expected text; the two lean forms must reproduce it exactly, including type
  // errors that readLean defers to typeErrors.
  for (const auto& c : cases) {
    auto p = Verify(c.doc, key.PublicKey());
    // ASSERT stops at the first case that verifies, since the checks after it read p.error().
    ASSERT_FALSE(p) << c.name;
    EXPECT_EQ(p.error().text().substr(0, c.want.size()), c.want) << c.name << ": " << p.error().text();
    // Errors are compared whole here, not by prefix, so the lean reading cannot word a failure
    // differently.
    auto lean = VerifyLean(base::SharedText::Of(c.doc), key.PublicKey());
    ASSERT_FALSE(lean) << c.name;
    EXPECT_EQ(lean.error().text(), p.error().text()) << c.name;
    // A policy that beside read while it was checked fails all the same.
    auto besideLean = VerifyLean(base::SharedText::Of(c.doc), key.PublicKey(), [](const Policy&) {});
    // beside runs while the second thread checks; a document that fails must still fail, with the
    // same text.
    ASSERT_FALSE(besideLean) << c.name;
    EXPECT_EQ(besideLean.error().text(), p.error().text()) << c.name;
  }
  // An empty key is refused before the document is read.
  auto nokey = Verify(good(), "");
  ASSERT_FALSE(nokey);
  EXPECT_EQ(nokey.error().text(), "policy: no verification key configured");
  // A key from another seed: the document parses but the signature does not verify.
  auto other = Verify(good(), testing::TestKey::FromSeed(std::string(32, '\x08')).PublicKey());
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text(), "policy: signature verification failed");
}

// beside reads the policy as read while a second thread checks it, and VerifyLean waits for both:
// the rules beside saw are the verified ones, and a failure or a throw on either side is the result.
TEST_F(VerifyTest, BesideReadsThePolicyWhileItIsChecked) {
  // Values are copied into strings, since a RuleView that is not Lasting holds text valid only
  // during the call.
  std::vector<std::string> seen;
  // beside gets the policy before it is verified; its rules come from Lists, because VerifyLean
  // leaves CustomRules empty.
  auto p = VerifyLean(base::SharedText::Of(good()), key.PublicKey(), [&](const Policy& read) {
    ForEachWebRule(read, [&](const RuleView& r) { seen.emplace_back(r.Value); });
  });
  ASSERT_TRUE(p) << p.error().text();
  std::vector<std::string> verified;
  ForEachWebRule(*p, [&](const RuleView& r) { verified.emplace_back(r.Value); });
  EXPECT_FALSE(seen.empty());
  // The rules beside saw before the checks finished are exactly the verified policy's rules.
  EXPECT_EQ(seen, verified);

  // Tampered with, as written ('&' is escaped in the canonical body) and as its own compact form
  // (hashed as it is).
  auto compactDoc = testing::SignPolicy(key, R"({"version":2,"web_filter":{"custom_rules":[{"type":"domain","value":"ab.com"}]}})");
  // Signed by the test helper; the next assertion requires the result to be its own compact form.
  ASSERT_TRUE(compactDoc);
  // A compact document takes checkSigned's path that hashes raw values unchanged, so this edit
  // exercises that path and the edit on good() exercises the CompactTo path.
  ASSERT_EQ(base::json::Compact(*compactDoc), *compactDoc);
  ASSERT_TRUE(VerifyLean(base::SharedText::Of(*compactDoc), key.PublicKey(), [](const Policy&) {}));
  // Each pair is a document and the rule value where two bytes are changed.
  const std::pair<std::string, std::string> edits[] = {{good(), "a&b.com"}, {*compactDoc, "ab.com"}};
  for (const auto& [doc, value] : edits) {
    std::string tampered = doc;
    // Two bytes become "ac": "a&b.com" becomes "acb.com" and "ab.com" becomes "ac.com". The JSON
    // and its types stay valid, so only the signature can catch the change.
    tampered.replace(tampered.find(value), 2, "ac");
    bool ran = false;
    // beside runs even when the checks fail, which is why whatever it builds must be dropped
    // unless VerifyLean succeeds.
    auto bad = VerifyLean(base::SharedText::Of(tampered), key.PublicKey(), [&](const Policy&) { ran = true; });
    ASSERT_FALSE(bad) << tampered;
    EXPECT_EQ(bad.error().text(), "policy: signature verification failed");
    EXPECT_TRUE(ran);
    // The typed reading refuses the same edits with the same text.
    auto typed = Verify(tampered, key.PublicKey());
    ASSERT_FALSE(typed);
    EXPECT_EQ(typed.error().text(), "policy: signature verification failed");
  }

  // A throw from beside must leave VerifyLean as the same exception type, after the verifier
  // thread has been waited for.
  EXPECT_THROW((void)VerifyLean(base::SharedText::Of(good()), key.PublicKey(),
                                [](const Policy&) { throw std::runtime_error("beside"); }),
               std::runtime_error);
}

// The rule lists read from the text one rule at a time are the lists the typed reading decodes:
// escapes, names in other letter case, nulls, repeated lists; and a list of the wrong shape fails
// with the same error.
TEST(VerifyLeanTest, RulesReadFromTheTextAreTheDecodedOnes) {
  // A separate seed; every document here is signed by SignPolicy, so only reading differences can
  // make a case fail.
  auto key = testing::TestKey::FromSeed(std::string(32, '\x09'));
  struct Case {
    const char* name;
    std::string doc;
  } cases[] = {
      {"plain", R"({"version":1,"web_filter":{"custom_rules":[{"type":"domain","value":"a.test","mode":"block"},)"
                R"({"type":"keyword","value":"casino","mode":"block","note":"n"}]},)"
                R"("app_control":{"mode":"blocklist","rules":[{"match":"name","value":"game.exe","mode":"block"}]}})"},
      {"escapes and other letters", R"({"version":1,"web_filter":{"custom_rules":[{"type":"dom\u0061in","value":"\u00e9t\u00e9.test",)"
                                    R"("mode":"allow"},{"type":"url","value":"caf)" "\xc3\xa9" R"(\/x","mode":"block"},)"
                                    R"({"type":"domain","value":"bad)" "\xff" R"(.test","mode":"block"}]}})"},
      {"names in other letter case", R"({"version":1,"web_filter":{"Custom_Rules":[{"TYPE":"domain","Value":"b.test",)"
                                     R"("mode":"block"}]},"App_Control":{"RULES":[{"Match":"path","value":"x","Mode":"block"}]}})"},
      {"nulls", R"({"version":1,"web_filter":{"custom_rules":[null,{"type":null,"value":"c.test","mode":"block"},)"
                R"({"type":"domain","value":"d.test","mode":null}]},"app_control":{"rules":null}})"},
      {"twins, the last not null counts", R"({"version":1,"web_filter":{"custom_rules":[{"type":"domain","value":"e.test"}],)"
                                          R"("Custom_rules":[{"type":"domain","value":"f.test"}],"CUSTOM_RULES":null,)"
                                          R"("mode":"m"}})"},
      {"empty and absent", R"({"version":1,"web_filter":{"custom_rules":[]},"app_control":{"mode":"x"}})"},
      {"blanks", "{ \"version\" : 1 , \"web_filter\" : { \"custom_rules\" : [ { \"type\" : \"domain\" , "
                 "\"value\" : \"g.test\" } , {\n} ] } }"},
      {"members the rules do not read", R"({"version":1,"web_filter":{"custom_rules":[{"type":"domain","extra":{"a":"}]\"{",)"
                                        R"("b":[1,{"c":null},"]"]},"value":"h.test","n":-1.5e3,"t":true,"va\"lue":"x",)"
                                        R"("mode":"block"},{"note":"\\","value":"i.test","type":"domain"}]}})"},
      {"escaped member names", R"({"\u0076ersion":1,"w\u0065b_filter":{"c\u0075stom_rules":[{"typ\u0065":"domain",)"
                               R"("value":"j.test","mod\u0065":"allow"}]}})"},
  };
  // Collects Kind, Value and Mode for either list. For the typed policy they come from the
  // records; for the lean policy they come from the document text.
  auto views = [](const Policy& p, bool web) {
    std::vector<std::tuple<std::string, std::string, std::string>> out;
    auto f = [&](const RuleView& r) { out.emplace_back(r.Kind, r.Value, r.Mode); };
    // The same collector serves both lists, so both readings are compared on identical terms.
    web ? ForEachWebRule(p, f) : ForEachAppRule(p, f);
    return out;
  };
  for (const auto& c : cases) {
    // The documents include escaped names, a raw 0xff byte, nulls and case twins; signing makes
    // them acceptable, so any divergence is a reading difference.
    auto signedDoc = testing::SignPolicy(key, c.doc);
    ASSERT_TRUE(signedDoc) << c.name;
    auto full = Verify(*signedDoc, key.PublicKey());
    ASSERT_TRUE(full) << c.name << ": " << full.error().text();
    auto lean = VerifyLean(base::SharedText::Of(*signedDoc), key.PublicKey());
    ASSERT_TRUE(lean) << c.name << ": " << lean.error().text();
    // The lean policy must hold no rule records; its rules live only in Lists.
    EXPECT_TRUE(lean->WebFilter.CustomRules.empty() && lean->AppControl.Rules.empty()) << c.name;
    EXPECT_EQ(views(*lean, true), views(*full, true)) << c.name;
    EXPECT_EQ(views(*lean, false), views(*full, false)) << c.name;
    // Stripping the rule lists from web_filter and app_control must leave their other members
    // read; in the twins case, mode comes after three variants of the list.
    EXPECT_EQ(lean->WebFilter.Mode, full->WebFilter.Mode) << c.name;
    EXPECT_EQ(lean->AppControl.Mode, full->AppControl.Mode) << c.name;
  }

  // Each document is validly signed, so both readings must refuse it on types with the same text.
  // Cases include a rule value that is an object holding "}" in a string, an escaped name matching
  // "value", and "MODE" given an array beside a valid "mode". The last four each have two wrong
  // parts; there typeErrors asks the typed reading which part comes first.
  const char* wrong[] = {
      R"({"version":1,"web_filter":{"custom_rules":{"type":"domain"}}})",
      R"({"version":1,"web_filter":{"custom_rules":["a.test"]}})",
      R"({"version":1,"web_filter":{"custom_rules":[{"type":"domain","value":7}]}})",
      R"({"version":1,"web_filter":{"custom_rules":[{"type":"domain","note":false}]}})",
      R"({"version":1,"app_control":{"rules":[{"Match":["name"]}]}})",
      R"({"version":1,"web_filter":{"custom_rules":[{"type":"domain","value":"x"}],"mode":3}})",
      R"({"version":1,"web_filter":{"custom_rules":[{"type":"domain"},5]}})",
      R"({"version":1,"web_filter":{"custom_rules":[null,true]}})",
      R"({"version":1,"web_filter":{"custom_rules":[{"v\u0061lue":{"x":"}"}}]}})",
      R"({"version":1,"app_control":{"rules":[{"mode":"block","MODE":[]}]}})",
      // Two wrong parts: the one the typed reading meets first is the one named.
      R"({"version":1,"web_filter":{"custom_rules":[{"value":7}]},"network":{"dns":{"resolver":9}}})",
      R"({"version":"1","web_filter":{"custom_rules":[{"value":7}]}})",
      R"({"version":1,"app_control":{"rules":[5]},"web_filter":{"custom_rules":[5]}})",
      R"({"version":1,"web_filter":{"custom_rules":[5],"mode":3}})",
  };
  // Lean and typed errors must match exactly; none of these may pass either reading.
  for (const char* doc : wrong) {
    auto signedDoc = testing::SignPolicy(key, doc);
    ASSERT_TRUE(signedDoc) << doc;
    auto full = Verify(*signedDoc, key.PublicKey());
    ASSERT_FALSE(full) << doc;
    auto lean = VerifyLean(base::SharedText::Of(*signedDoc), key.PublicKey());
    ASSERT_FALSE(lean) << doc;
    EXPECT_EQ(lean.error().text(), full.error().text()) << doc;
  }
}

// The state file stores the cached policy in its own formatting; the reread copy must still verify
// because the canonical body does not depend on blanks or escapes.
TEST_F(VerifyTest, SurvivesTheStateFile) {
  testing::TempDir dir;
  auto store = config::Store::Open((dir / "agent-state.json").string()).value();
  ASSERT_TRUE(store->Update([&](config::State& st) { st.CachedPolicy = base::SharedText::Of(good()); }));
  auto reopened = config::Store::Open((dir / "agent-state.json").string()).value();
  std::string cached(reopened->CachedPolicy().value()->View());
  // Confirms the copy really was rewritten, or the test would only repeat
  // SameSignatureSurvivesFormattingOrderAndEscapes.
  ASSERT_NE(cached, good());  // re-indented, with '&' and '<' escaped
  auto p = Verify(cached, key.PublicKey());
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->Version, 3);
}

// The values in extra go into the signed bytes as spelled, since no field reads them and nothing
// converts them to double.
TEST(VerifyDocument, HugeNumbersAndOddStringsAsTheBackendSignedThem) {
  // Numbers no double holds, where no field reads them, and strings that are not Unicode: the
  // body is signed as it stands and the strings read with U+FFFD in place of what is not Unicode.
  const std::string digits(310, '7');
  // Top-level names sorted (extra, policy_id, signature, signed_by, version), numbers and the lone
  // surrogate escape kept as written, and the raw 0xff byte left in place.
  const std::string canonical = R"({"extra":{"deep":[[1.8e308],{"n":6e414,"m":-)" + digits +
                                "E-7}]},\"policy_id\":\"p\\ud800\",\"signature\":\"\",\"signed_by\":\"b\xff\",\"version\":5}";
  auto key = testing::TestKey::FromSeed(std::string(32, '\x07'));
  // The same members in another order and with blanks; key.Sign(canonical) must match what
  // canonicalBody derives from this text.
  const std::string doc = "{\"version\": 5, \"signed_by\": \"b\xff\", \"extra\": {\"deep\": [[1.8e308], {\"n\": 6e414, \"m\": -" +
                          digits + "E-7}]},\n \"policy_id\": \"p\\ud800\", \"signature\": \"" + key.Sign(canonical) + "\"}";
  // value() throws if canonicalization fails, ending the test there.
  ASSERT_EQ(canonicalBody(doc).value(), canonical);
  auto p = Verify(doc, key.PublicKey());
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->Version, 5);
  // The lone surrogate escape reads as U+FFFD, whose UTF-8 bytes are EF BF BD.
  EXPECT_EQ(p->PolicyID, "p\xef\xbf\xbd");
  // The 0xff byte that is not UTF-8 also reads as U+FFFD.
  EXPECT_EQ(p->SignedBy, "b\xef\xbf\xbd");

  // Cached in the state file and read back, it still verifies.
  testing::TempDir dir;
  auto store = config::Store::Open((dir / "agent-state.json").string()).value();
  ASSERT_TRUE(store->Update([&](config::State& st) { st.CachedPolicy = base::SharedText::Of(doc); }));
  auto reopened = config::Store::Open((dir / "agent-state.json").string());
  ASSERT_TRUE(reopened) << reopened.error().text();
  // The state file may rewrite these strings and numbers, but the signed bytes must survive.
  auto again = Verify((*reopened)->CachedPolicy().value()->View(), key.PublicKey());
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->PolicyID, p->PolicyID);
}

// A policy of many rules is a long signed message: it verifies whole, and one changed rule deep
// inside it is caught.
TEST(VerifyDocument, LongPolicies) {
  auto key = testing::TestKey::FromSeed(std::string(32, '\x07'));
  std::string rules;
  for (int i = 0; i < 5000; ++i) {
    if (i > 0) rules += ',';
    rules += R"({"type":"domain","value":"site)" + std::to_string(i) + R"(.example","mode":"block"})";
  }
  const std::string doc = R"({"policy_id":"big","version":9,"web_filter":{"mode":"strict","custom_rules":[)" + rules + "]}}";
  auto signedDoc = testing::SignPolicy(key, doc);
  ASSERT_TRUE(signedDoc) << signedDoc.error().text();
  // Makes sure the signed message really is long, over 250,000 bytes.
  ASSERT_GT(signedDoc->size(), 250'000u);
  auto p = Verify(*signedDoc, key.PublicKey());
  ASSERT_TRUE(p) << p.error().text();
  // The typed reading decodes every rule as a record.
  EXPECT_EQ(p->WebFilter.CustomRules.size(), 5000u);

  std::string tampered = *signedDoc;
  // A same-length edit deep inside: "site3137." occurs once, since each value is followed by ".",
  // and the result stays valid JSON.
  tampered.replace(tampered.find("site3137."), 9, "site3138.");
  auto bad = Verify(tampered, key.PublicKey());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "policy: signature verification failed");
}

TEST(CanonicalBody, SortsNamesAndBlanksTheSignature) {
  // Leading blanks, a repeated "version" (canonicalBody allows repeats, and the last value, 4, is
  // kept), an escaped name and nested objects.
  auto body = canonicalBody(R"( { "version" : 3, "signature": "abc=", "policy_id": "p1", "\u00e9": 1, "z": [1, {"b":2, "a":1}], "version": 4 } )");
  ASSERT_TRUE(body) << body.error().text();
  // "é" sorts last because its first byte, 0xC3, is above 'z'; nested member order {"b","a"} is
  // kept, and the signature is blanked.
  EXPECT_EQ(*body, R"({"policy_id":"p1","signature":"","version":4,"z":[1,{"b":2,"a":1}],"é":1})");
  auto missing = canonicalBody(R"({"a":"<>&"})");
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, R"({"a":"\u003c\u003e\u0026","signature":""})");
  auto bad = canonicalBody("[1]");
  ASSERT_FALSE(bad);
  // rfind at position 0 tests that the error starts with the prefix.
  EXPECT_EQ(bad.error().text().rfind("policy: canonicalize: ", 0), 0u);
}

TEST(CheckRollback, OnlyStrictlyNewer) {
  struct Case {
    std::int64_t held, incoming;
    bool ok;
  } cases[] = {{5, 6, true}, {5, 5, false}, {5, 4, false}, {0, 0, false}, {0, -1, false}, {0, 1, true}};
  for (const auto& c : cases) {
    auto r = CheckRollback(c.held, c.incoming);
    EXPECT_EQ(r.has_value(), c.ok) << c.held << " " << c.incoming;
    if (!r) {
      EXPECT_EQ(r.error().text(), "policy: version is not newer than the held version");
    }
  }
}

TEST(PolicySchema, DNSRedirectIsOnUnlessSaidOff) {
  struct Case {
    const char* webFilter;
    std::optional<bool> want;
  } cases[] = {{"{}", std::nullopt}, {R"({"dns_redirect":null})", std::nullopt}, {R"({"dns_redirect":false})", false},
               {R"({"dns_redirect":true})", true}};
  for (const auto& c : cases) {
    Policy p;
    ASSERT_TRUE(base::json::Unmarshal(std::string(R"({"web_filter":)") + c.webFilter + "}", p)) << c.webFilter;
    EXPECT_EQ(p.WebFilter.DNSRedirect, c.want) << c.webFilter;
    EXPECT_EQ(p.WebFilter.DNSRedirect.value_or(true), c.want.value_or(true)) << c.webFilter;
  }
  Policy p;
  // A string where a bool or null is expected is a type error.
  EXPECT_FALSE(base::json::Unmarshal(R"({"web_filter":{"dns_redirect":"no"}})", p));
}

// Reads one document naming every member, including those whose field names differ from their JSON
// names, such as grace_warning_min and redact_private_browsing.
TEST(PolicySchema, ReadsEveryMember) {
  Policy p;
  auto r = base::json::Unmarshal(R"({"policy_id":"p","version":9,"updated_at":"t","signed_by":"s","signature":"x",
    "applies_to":{"type":"device","id":"d1"},
    "web_filter":{"mode":"m","safe_search":true,"https_inspection":true,"categories":{"adult":"block"},
      "custom_rules":[{"type":"keyword","value":"v","mode":"block","note":"n"}]},
    "app_control":{"mode":"block","kill_on_launch":true,"block_network_only":true,"rules":[{"match":"name","value":"game.exe","mode":"block"}]},
    "network":{"vpn":{"mode":"block","exceptions":["10.0.0.1"]},"doh_dot":{"mode":"block"},
      "dns":{"resolver":"1.1.1.3","fallback":"f","lock":true},"proxy_lock":true,"detect_tunnels":true},
    "screen_time":{"timezone":"Europe/Paris","daily_limits_min":{"mon":60},"bedtime":{"mon":{"from":"07:00","to":"21:00"}},
      "per_app_limits_min":[{"match":"name","value":"a.exe","minutes":30}],
      "schedules":[{"name":"school","days":["mon"],"from":"08:00","to":"12:00","action":"block","allow_exceptions":["x"]}],
      "on_limit_reached":"lock","bonus_grant_min":15,"grace_warning_min":5},
    "broker":{"enabled":true,"per_user_installs":"ask","system_installs":"block","approval_timeout_sec":60,
      "default_on_timeout":"deny","notify":["parent"],"auto_rules":[{"match":"publisher","value":"p","action":"allow"}]},
    "tamper":{"child_visible":true,"require_master_password_for":["uninstall"],"master_password_verify":"online",
      "watchdog":true,"acl_lock":true,"config_signature_required":true,
      "protect":{"block_safe_mode_stop":true,"block_task_manager_kill":true,"block_new_admin_account":true,"kernel_self_protect":true},
      "alert_on":["stop"]},
    "reporting":{"activity_web":true,"activity_app":true,"screenshots":{"enabled":true,"interval_sec":300},
      "keystroke_log":true,"retention_days":30,"upload_interval_sec":120,"redact_private_browsing":true},
    "alerts":[{"event":"e","severity":"warning","channels":["push"]}]})",
                                   p);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(p.AppliesTo.ID, "d1");
  EXPECT_EQ(p.WebFilter.Categories.at("adult"), "block");
  EXPECT_EQ(p.WebFilter.CustomRules.at(0).Note, "n");
  EXPECT_EQ(p.AppControl.Rules.at(0).Value, "game.exe");
  EXPECT_EQ(p.Network.VPN.Exceptions.at(0), "10.0.0.1");
  EXPECT_TRUE(p.Network.DNS.Lock);
  EXPECT_TRUE(p.Network.DetectTunnels);
  EXPECT_EQ(p.ScreenTime.Bedtime.at("mon").To, "21:00");
  EXPECT_EQ(p.ScreenTime.Schedules.at(0).AllowExceptions.at(0), "x");
  EXPECT_EQ(p.ScreenTime.GraceWarnMin, 5);
  EXPECT_EQ(p.Broker.AutoRules.at(0).Action, "allow");
  EXPECT_TRUE(p.Tamper.Protect.KernelSelfProtect);
  EXPECT_EQ(p.Reporting.Screenshots.IntervalSec, 300);
  EXPECT_TRUE(p.Reporting.RedactPrivate);
  EXPECT_EQ(p.Alerts.at(0).Channels.at(0), "push");
}

}  // namespace
}  // namespace ostrel::policy
