/*
 * Checks the compiled rule set three ways: hand-written verdict tables, a plain transcription of
 * the same rules (SlowRules) run beside it, and random policies where both must agree on every
 * query. The tables run each case through the fast verdict and the transcription, so a wrong
 * expectation shows up as a disagreement with one of them. NameIndex and Automaton are also
 * exercised directly, at sizes and shapes that force index growth, shared homes and automaton
 * states without full rows. CurrentRules is checked for snapshot isolation and for concurrent
 * readers during repeated Set calls.
 */
#include "enforce/rules.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/text.h"
#include "enforce/rules_internal.h"
#include "testing/signing.h"

namespace ostrel::enforce {
namespace {

using policy::AppRule;
using policy::Policy;
using policy::WebRule;

constexpr auto kAllow = Decision::Allow;
constexpr auto kBlock = Decision::Block;

// Only custom web rules and app-control rules are filled; categories and the app-control mode keep
// their defaults, so tests that need those set the fields on a Policy directly.
Policy makePolicy(std::vector<WebRule> web, std::vector<AppRule> apps = {}) {
  Policy p;
  p.WebFilter.CustomRules = std::move(web);
  p.AppControl.Rules = std::move(apps);
  return p;
}

// ---- The rules in their plainest form, written as directly as possible: plain sets
// and lists, every parent-domain match a walk over a whole set. Empty values are dropped. ----

struct SlowRules {
  // Maps used as sets: slowCompile only ever stores true, and parentDomainMatch still checks the
  // value.
  std::map<std::string, bool> domainAllow, domainBlock, catBlock, appNameBlk, appPubBlk, appHashBlk;
  std::vector<std::string> urlBlock, keywordBlk, appPathBlk;
  bool appBlocklist = false;
};

// Transcribes compile's rules. Mode strings compare case-sensitively: a domain rule is an allow
// only for exactly "allow" and a block for any other mode, while URL, keyword and program rules
// count only with exactly "block". Unknown types and matches fall through every branch and are
// dropped.
SlowRules slowCompile(const Policy& p) {
  SlowRules r;
  for (const auto& [name, action] : p.WebFilter.Categories)
    if (action == "block") r.catBlock[base::ToLower(name)] = true;
  for (const auto& w : p.WebFilter.CustomRules) {
    // Empty values are dropped before the type is looked at, so an empty domain allow can never
    // shadow blocks (EmptyAllowDoesNotShadowBlocks).
    if (w.Value.empty()) continue;
    if (w.Type == "url") {
      if (w.Mode == "block") r.urlBlock.push_back(base::ToLower(w.Value));
    } else if (w.Type == "domain") {
      (w.Mode == "allow" ? r.domainAllow : r.domainBlock)[base::ToLower(w.Value)] = true;
    } else if (w.Type == "keyword") {
      if (w.Mode == "block") r.keywordBlk.push_back(base::ToLower(w.Value));
    }
  }
  r.appBlocklist = p.AppControl.Mode == "blocklist";
  for (const auto& a : p.AppControl.Rules) {
    // Program rules in any mode other than exactly "block" have no effect, whatever the
    // app-control mode.
    if (a.Mode != "block") continue;
    std::string v = a.Value;
    if (a.Match == "hash") {
      // Only the lower-case prefix is stripped, and before lower-casing: "SHA256:<digest>" keeps
      // its prefix, lowers to "sha256:<digest>", and matches only a digest passed in with that
      // prefix. The emptiness check follows the strip, so a bare "sha256:" is dropped.
      if (v.starts_with("sha256:")) v = v.substr(7);
      if (!v.empty()) r.appHashBlk[base::ToLower(v)] = true;
    } else if (v.empty()) {
      continue;
    } else if (a.Match == "name") {
      r.appNameBlk[base::ToLower(v)] = true;
    } else if (a.Match == "path") {
      r.appPathBlk.push_back(base::ToLower(v));
    } else if (a.Match == "publisher") {
      r.appPubBlk[base::ToLower(v)] = true;
    }
  }
  return r;
}

// Strict parents only; the exact name is checked separately. A host matches when it ends with "."
// plus the rule: "a.b.example.com" ends with ".example.com", "a.notexample.com" does not; a rule
// ".example.com" needs "..example.com", so only a host with a double dot matches.
bool parentDomainMatch(const std::string& host, const std::map<std::string, bool>& set) {
  for (const auto& [d, on] : set)
    if (on && host.ends_with("." + d)) return true;
  return false;
}

// Plain substring search; an empty list never matches.
bool containsAny(const std::string& text, const std::vector<std::string>& list) {
  for (const auto& e : list)
    if (text.find(e) != std::string::npos) return true;
  return false;
}

// The verdict order of evalURL: exact and parent allows, then exact and parent blocks, then URL
// and keyword substrings of the lower-cased URL. The host itself is never searched for URL or
// keyword values; only the URL is.
Decision slowEvalURL(const SlowRules& r, const std::string& hostIn, const std::string& urlIn) {
  std::string host = base::ToLower(hostIn), url = base::ToLower(urlIn);
  // Allows are checked first, so an allow on a parent beats a block on the child itself
  // (AllowBeatsMoreSpecificBlock).
  if (r.domainAllow.contains(host)) return kAllow;
  if (parentDomainMatch(host, r.domainAllow)) return kAllow;
  if (r.domainBlock.contains(host)) return kBlock;
  if (parentDomainMatch(host, r.domainBlock)) return kBlock;
  if (containsAny(url, r.urlBlock)) return kBlock;
  if (containsAny(url, r.keywordBlk)) return kBlock;
  return kAllow;
}

// Each input is lower-cased; an empty input finds nothing since no empty value is ever stored, and
// an empty path contains no non-empty pattern.
Decision slowEvalApp(const SlowRules& r, const std::string& name, const std::string& path, const std::string& pub,
                     const std::string& sha) {
  // The digest is lower-cased as well, so an upper-case digest matches a lower-case rule
  // (HashBare).
  if (r.appHashBlk.contains(base::ToLower(sha))) return kBlock;
  if (r.appNameBlk.contains(base::ToLower(name))) return kBlock;
  if (r.appPubBlk.contains(base::ToLower(pub))) return kBlock;
  if (containsAny(base::ToLower(path), r.appPathBlk)) return kBlock;
  return kAllow;
}

// ---- Verdict tables ----

struct URLCase {
  const char* name;
  std::vector<WebRule> rules;
  std::string host, url;
  Decision want;
};

class URLVerdict : public ::testing::TestWithParam<URLCase> {};

TEST_P(URLVerdict, MatchesTheRules) {
  const URLCase& c = GetParam();
  auto r = compile(makePolicy(c.rules));
  // The same URL the DNS path builds implicitly, so both entries must give one answer.
  std::string url = c.url.empty() ? "http://" + c.host : c.url;
  EXPECT_EQ(r->evalURL(c.host, url), c.want);
  // Checking the transcription too keeps the slow rules honest; the differential tests below rely
  // on them.
  EXPECT_EQ(slowEvalURL(slowCompile(makePolicy(c.rules)), c.host, url), c.want) << "the slow transcription disagrees";
  if (c.url.empty()) {
    EXPECT_EQ(r->evalDNSName(c.host), c.want) << "DNS path";
  }
}

// Shorthands for the three custom rule types; the fourth WebRule field stays empty throughout.
WebRule dom(std::string v, std::string mode = "block") { return {"domain", std::move(v), std::move(mode), ""}; }
WebRule kw(std::string v, std::string mode = "block") { return {"keyword", std::move(v), std::move(mode), ""}; }
WebRule url(std::string v, std::string mode = "block") { return {"url", std::move(v), std::move(mode), ""}; }

INSTANTIATE_TEST_SUITE_P(
    Rules, URLVerdict,
    ::testing::Values(
        URLCase{"ParentBlockedAnyCase", {dom("example.test")}, "Shop.Example.Test", "", kBlock},
        URLCase{"ParentAllowed", {dom("example.test", "allow")}, "Shop.Example.Test", "", kAllow},
        URLCase{"ExactBlocked", {dom("Example.TEST")}, "example.test", "", kBlock},
        URLCase{"ChildRuleDoesNotBlockParent", {dom("shop.example.test")}, "example.test", "", kAllow},
        URLCase{"ChildRuleFallsThroughToKeywords", {dom("shop.example.test"), kw("example")}, "example.test", "", kBlock},
        URLCase{"LabelBoundary", {dom("example.com")}, "notexample.com", "", kAllow},
        URLCase{"LabelBoundaryDeep", {dom("example.com")}, "a.notexample.com", "", kAllow},
        URLCase{"DeepChild", {dom("example.com")}, "a.b.c.example.com", "", kBlock},
        URLCase{"RuleIsNotAPrefix", {dom("example.com")}, "example.com.evil.test", "", kAllow},
        URLCase{"TrailingDotHostIsAnotherName", {dom("example.com")}, "example.com.", "", kAllow},
        URLCase{"RuleWithTrailingDot", {dom("com.")}, "example.com.", "", kBlock},
        URLCase{"RuleWithLeadingDot", {dom(".example.com")}, "a.example.com", "", kAllow},
        URLCase{"RuleWithLeadingDotDoubleDotHost", {dom(".example.com")}, "a..example.com", "", kBlock},
        URLCase{"TopLevelRule", {dom("test")}, "anything.test", "", kBlock},
        URLCase{"AllowBeatsMoreSpecificBlock", {dom("ads.example.test"), dom("example.test", "allow")},
                "ads.example.test", "", kAllow},
        URLCase{"AllowBeatsBlockOnSameName", {dom("example.test"), dom("example.test", "allow")}, "example.test", "",
                kAllow},
        URLCase{"SpecificAllowInsideBlockedParent", {dom("example.test"), dom("ok.example.test", "allow")},
                "ok.example.test", "", kAllow},
        URLCase{"SiblingOfAllowedStillBlocked", {dom("example.test"), dom("ok.example.test", "allow")},
                "bad.example.test", "", kBlock},
        URLCase{"AllowBeatsKeyword", {kw("casino"), dom("onlinecasino.test", "allow")}, "onlinecasino.test", "",
                kAllow},
        URLCase{"AllowBeatsURL", {url("http://onlinecasino"), dom("casino.test", "allow")}, "www.casino.test",
                "http://onlinecasino.casino.test/", kAllow},
        URLCase{"KeywordInName", {kw("casino")}, "onlinecasino.test", "", kBlock},
        URLCase{"KeywordAnyCase", {kw("CaSiNo")}, "ONLINECASINO.test", "", kBlock},
        URLCase{"AllowCapitalAIsABlock", {dom("example.test", "Allow")}, "example.test", "", kBlock},
        URLCase{"EmptyModeIsABlock", {dom("example.test", "")}, "example.test", "", kBlock},
        URLCase{"MisspeltModeIsABlock", {dom("example.test", "alow")}, "example.test", "", kBlock},
        URLCase{"KeywordCapitalBIgnored", {kw("casino", "Block")}, "onlinecasino.test", "", kAllow},
        URLCase{"URLCapitalBIgnored", {url("casino", "Block")}, "onlinecasino.test", "", kAllow},
        URLCase{"KeywordAllowIgnored", {kw("casino", "allow"), dom("onlinecasino.test")}, "onlinecasino.test", "",
                kBlock},
        URLCase{"UnknownTypeIgnored", {{"Domain", "example.test", "block", ""}, {"regex", ".*", "block", ""}},
                "example.test", "", kAllow},
        URLCase{"URLRuleSeesTheScheme", {url("http://bad")}, "bad.test", "", kBlock},
        URLCase{"URLRuleAcrossSchemeAndName", {url("tp://ba")}, "bad.test", "", kBlock},
        URLCase{"URLRuleOnPath", {url("/ads/")}, "cdn.test", "https://cdn.test/ads/x.js", kBlock},
        URLCase{"URLRuleOnPathNotInDNS", {url("/ads/")}, "cdn.test", "", kAllow},
        URLCase{"OverlappingKeywords", {kw("abcd"), kw("bce")}, "abce.test", "", kBlock},
        URLCase{"KeywordAfterFailedLongerMatch", {kw("aab"), kw("ab")}, "aaab.test", "", kBlock},
        URLCase{"EmptyKeywordDropped", {kw("")}, "example.test", "", kAllow},
        URLCase{"EmptyURLDropped", {url("")}, "example.test", "", kAllow},
        URLCase{"EmptyDomainDropped", {dom("")}, "example.test.", "", kAllow},
        URLCase{"EmptyAllowDoesNotShadowBlocks", {dom("", "allow"), dom("test.")}, "x.bad.test.", "", kBlock},
        URLCase{"UnicodeDomain", {dom("BÜCHER.de")}, "shop.bücher.DE", "", kBlock},
        URLCase{"UnicodeHostNoRuleMatch", {dom("bucher.de")}, "bücher.de", "", kAllow},
        URLCase{"UnicodeKeyword", {kw("ÜBER")}, "shop.über.test", "", kBlock},
        URLCase{"InvalidUTF8Kept", {dom("\xff.test")}, "a.\xff.TEST", "", kBlock},
        // The Kelvin sign lower-cases to a plain k on both builds.
        URLCase{"KelvinSignIsK", {dom("kids.test")}, "\u212Aids.test", "", kBlock},
        URLCase{"NoRules", {}, "example.test", "", kAllow},
        URLCase{"EmptyHost", {dom("example.test")}, "", "", kAllow}),
    [](const ::testing::TestParamInfo<URLCase>& i) { return std::string(i.param.name); });

// Twelve labels of sixty letters plus their dots make 732 bytes, and "Example.Test" brings the
// host to 744, all of it in need of lower-casing.
TEST(Rules, LongNamesTakeTheHeapPathAndStillMatch) {
  std::string label(60, 'A');
  std::string host;
  for (int i = 0; i < 12; ++i) host += label + ".";
  host += "Example.Test";  // over 700 bytes, upper case: lower-cased on the heap
  auto r = compile(makePolicy({dom("example.test")}));
  EXPECT_EQ(r->evalURL(host, "http://" + host), kBlock);
  EXPECT_EQ(r->evalDNSName(host), kBlock);
  // Forty 'a' and a dot occur where a lowered label ends, so the keyword blocks the long name;
  // "aaa.test" has only three.
  auto k = compile(makePolicy({kw(std::string(40, 'a') + ".")}));
  EXPECT_EQ(k->evalDNSName(host), kBlock);
  EXPECT_EQ(k->evalDNSName("aaa.test"), kAllow);
}

struct AppCase {
  const char* name;
  std::vector<AppRule> rules;
  // exe is evalApp's name argument; path, publisher and sha follow it in evalApp's order.
  std::string exe, path, publisher, sha;
  Decision want;
};

class AppVerdict : public ::testing::TestWithParam<AppCase> {};

TEST_P(AppVerdict, MatchesTheRules) {
  const AppCase& c = GetParam();
  auto r = compile(makePolicy({}, c.rules));
  EXPECT_EQ(r->evalApp(c.exe, c.path, c.publisher, c.sha), c.want);
  EXPECT_EQ(slowEvalApp(slowCompile(makePolicy({}, c.rules)), c.exe, c.path, c.publisher, c.sha), c.want)
      << "the slow transcription disagrees";
}

// An AppRule of match kind, value and mode, blocking unless told otherwise.
AppRule app(std::string match, std::string v, std::string mode = "block") {
  return {std::move(match), std::move(v), std::move(mode)};
}

// Sixty-four lower-case hex characters, the shape of a SHA-256 digest as the hash rules take it.
const std::string kDigest = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

// Name and publisher rules compare whole values, each only against its own input
// (NameMatchesNameOnly, NameAndPublisherShareAValue); path rules are substrings of the path alone,
// so PathPartOfFileName blocks only because its path is the bare file name.
INSTANTIATE_TEST_SUITE_P(
    Rules, AppVerdict,
    ::testing::Values(
        AppCase{"NameAnyCase", {app("name", "Game.EXE")}, "game.exe", "game.exe", "", "", kBlock},
        AppCase{"NameIsWhole", {app("name", "game")}, "game.exe", "game.exe", "", "", kAllow},
        AppCase{"NameMatchesNameOnly", {app("name", "game.exe")}, "other.exe", "c:\\game.exe", "game.exe", "game.exe",
                kAllow},
        AppCase{"PathSubstring", {app("path", "\\Games\\")}, "x.exe", "C:\\GAMES\\x.exe", "", "", kBlock},
        AppCase{"PathPartOfFileName", {app("path", "gam")}, "game.exe", "game.exe", "", "", kBlock},
        AppCase{"PathTwice", {app("path", "game"), app("path", "game")}, "game.exe", "game.exe", "", "", kBlock},
        AppCase{"Publisher", {app("publisher", "Evil Corp")}, "x.exe", "x.exe", "EVIL CORP", "", kBlock},
        AppCase{"PublisherIsWhole", {app("publisher", "Evil")}, "x.exe", "x.exe", "Evil Corp", "", kAllow},
        AppCase{"HashPrefixStripped", {app("hash", "sha256:9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08")},
                "x.exe", "x.exe", "", kDigest, kBlock},
        AppCase{"HashBare", {app("hash", kDigest)}, "x.exe", "x.exe", "", "9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08", kBlock},
        AppCase{"HashCapitalPrefixKept", {app("hash", "SHA256:" + kDigest)}, "x.exe", "x.exe", "", kDigest, kAllow},
        AppCase{"HashCapitalPrefixMatchesPrefixedDigest", {app("hash", "SHA256:" + kDigest)}, "x.exe", "x.exe", "",
                "sha256:" + kDigest, kBlock},
        AppCase{"HashOnlyPrefixDropped", {app("hash", "sha256:")}, "x.exe", "x.exe", "", "", kAllow},
        AppCase{"EmptyHashDropped", {app("hash", "")}, "x.exe", "x.exe", "", "", kAllow},
        AppCase{"EmptyPublisherDropped", {app("publisher", "")}, "x.exe", "x.exe", "", "", kAllow},
        AppCase{"EmptyPathDropped", {app("path", "")}, "x.exe", "x.exe", "", "", kAllow},
        AppCase{"EmptyNameDropped", {app("name", "")}, "", "", "", "", kAllow},
        AppCase{"AllowModeHasNoEffect", {app("name", "game.exe", "allow")}, "game.exe", "game.exe", "", "", kAllow},
        AppCase{"CapitalBlockModeHasNoEffect", {app("name", "game.exe", "Block")}, "game.exe", "game.exe", "", "", kAllow},
        AppCase{"UnknownMatchIgnored", {app("Name", "game.exe"), app("title", "game")}, "game.exe", "game.exe", "", "",
                kAllow},
        AppCase{"NameAndPublisherShareAValue", {app("publisher", "game.exe")}, "game.exe", "game.exe", "", "", kAllow},
        AppCase{"UnicodeName", {app("name", "SPIEL.exe"), app("name", "ÜBER.exe")}, "über.EXE", "über.exe", "", "",
                kBlock},
        AppCase{"NoRules", {}, "game.exe", "game.exe", "pub", kDigest, kAllow}),
    [](const ::testing::TestParamInfo<AppCase>& i) { return std::string(i.param.name); });

// Everything the watcher knows of a program against each rule kind, and which identity matched.
// A program seen only by its file name (the Windows snapshot's name as name and path) gets
// evalApp's verdict.
struct ProgramCase {
  // want is the identity matchProgram should report first, or None.
  const char* name;
  std::vector<AppRule> rules;
  Program prog;
  AppMatch want;
};

class ProgramMatch : public ::testing::TestWithParam<ProgramCase> {};

// Beyond the identity, programs that evalApp can see fully must get the same verdict from it.
TEST_P(ProgramMatch, SaysWhichIdentityMatched) {
  const ProgramCase& c = GetParam();
  auto r = compile(makePolicy({}, c.rules));
  EXPECT_EQ(r->matchProgram(c.prog), c.want);
  // The version-resource names and the reading of '/' as '\' exist only in matchProgram, so
  // evalApp is compared only where neither could make a difference.
  if (c.prog.OriginalName.empty() && c.prog.InternalName.empty() &&
      c.prog.Path.find_first_of("/\\") == std::string_view::npos) {
    EXPECT_EQ(r->evalApp(c.prog.Name, c.prog.Path, c.prog.Publisher, c.prog.SHA256),
              c.want == AppMatch::None ? kAllow : kBlock);
  }
}

// A renamed copy of game.exe: its file name is homework.exe, its version resource still says game.
Program renamed(std::string_view original = "GAME.EXE", std::string_view internal = "game") {
  // Every identity is filled, so each rule kind has something to match; cases pass empty version
  // names to take those out of play.
  return {"homework.exe", "C:\\Users\\Kid\\Downloads\\homework.exe", "Example Games Ltd", kDigest, original, internal};
}

// InternalNameWithoutExe and RuleWithoutExe rely on ".exe" being added or removed on the version
// names, and both report OriginalName. NothingButExe shows that ".exe" alone leaves nothing to
// match "x". PathOtherSlashes matches a '/' rule against a '\' path; PathIsNotAPublisher finds
// "example" only in the publisher, so a path rule misses it.
INSTANTIATE_TEST_SUITE_P(
    Rules, ProgramMatch,
    ::testing::Values(
        ProgramCase{"FileName", {app("name", "Homework.exe")}, renamed(), AppMatch::Name},
        ProgramCase{"OriginalName", {app("name", "game.exe")}, renamed("GAME.EXE", ""), AppMatch::OriginalName},
        ProgramCase{"InternalNameWithoutExe", {app("name", "game.exe")}, renamed("", "Game"), AppMatch::OriginalName},
        ProgramCase{"RuleWithoutExe", {app("name", "game")}, renamed("GAME.EXE", ""), AppMatch::OriginalName},
        ProgramCase{"VersionNameIsWhole", {app("name", "gam")}, renamed(), AppMatch::None},
        ProgramCase{"NothingButExe", {app("name", "x")}, renamed(".exe", ".EXE"), AppMatch::None},
        ProgramCase{"FileNameRuleIsWhole", {app("name", "homework")}, renamed("", ""), AppMatch::None},
        ProgramCase{"Publisher", {app("publisher", "example games ltd")}, renamed(), AppMatch::Publisher},
        ProgramCase{"Hash", {app("hash", "sha256:" + kDigest)}, renamed(), AppMatch::Hash},
        ProgramCase{"HashBeforeName", {app("name", "homework.exe"), app("hash", kDigest)}, renamed(), AppMatch::Hash},
        ProgramCase{"NameBeforeVersionNames", {app("name", "game.exe"), app("name", "homework.exe")}, renamed(),
                    AppMatch::Name},
        ProgramCase{"VersionNamesBeforePublisher", {app("publisher", "Example Games Ltd"), app("name", "game")},
                    renamed(), AppMatch::OriginalName},
        ProgramCase{"PathFolder", {app("path", "c:\\users\\kid\\downloads\\")}, renamed("", ""), AppMatch::Path},
        ProgramCase{"PathOtherSlashes", {app("path", "/Users/Kid/Downloads/")}, renamed("", ""), AppMatch::Path},
        ProgramCase{"PathForwardSlashesBothSides", {app("path", "users\\kid")},
                    {"homework.exe", "C:/Users/Kid/homework.exe", "", "", "", ""}, AppMatch::Path},
        ProgramCase{"PathIsNotAPublisher", {app("path", "Example")}, renamed("", ""), AppMatch::None},
        ProgramCase{"SnapshotNameOnly", {app("name", "game.exe")}, {"game.exe", "game.exe", "", "", "", ""},
                    AppMatch::Name},
        ProgramCase{"SnapshotNamePathPart", {app("path", "gam")}, {"game.exe", "game.exe", "", "", "", ""},
                    AppMatch::Path},
        ProgramCase{"SnapshotNameAllowed", {app("name", "game")}, {"game.exe", "game.exe", "", "", "", ""},
                    AppMatch::None},
        ProgramCase{"AllowRulesStillNothing", {app("name", "game.exe", "allow")}, renamed(), AppMatch::None},
        ProgramCase{"NoRules", {}, renamed(), AppMatch::None}),
    [](const ::testing::TestParamInfo<ProgramCase>& i) { return std::string(i.param.name); });

// Only a blocking hash rule with something left after the prefix counts: an allow hash rule, a
// bare "sha256:" and name or publisher rules leave it false, as does the default-constructed empty
// set.
TEST(Rules, AnyHashRuleOnlyWithABlockingHashRule) {
  EXPECT_FALSE(compile(makePolicy({}, {app("name", "game.exe"), app("publisher", "x"), app("hash", "sha256:")}))->AnyHashRule());
  EXPECT_FALSE(compile(makePolicy({}, {app("hash", kDigest, "allow")}))->AnyHashRule());
  EXPECT_TRUE(compile(makePolicy({}, {app("name", "game.exe"), app("hash", kDigest)}))->AnyHashRule());
  EXPECT_FALSE(compiledRules().AnyHashRule());
}

TEST(Rules, AppMatchNames) {
  EXPECT_EQ(AppMatchName(AppMatch::None), "");
  EXPECT_EQ(AppMatchName(AppMatch::Hash), "hash");
  EXPECT_EQ(AppMatchName(AppMatch::Name), "name");
  EXPECT_EQ(AppMatchName(AppMatch::OriginalName), "original_name");
  EXPECT_EQ(AppMatchName(AppMatch::Publisher), "publisher");
  EXPECT_EQ(AppMatchName(AppMatch::Path), "path");
}

// compile of a default policy and a default-constructed compiledRules must both allow everything,
// including empty inputs.
TEST(Rules, EmptyPolicyAllowsEverything) {
  auto r = compile(Policy{});
  EXPECT_EQ(r->evalURL("example.test", "http://example.test"), kAllow);
  EXPECT_EQ(r->evalDNSName(""), kAllow);
  EXPECT_EQ(r->evalApp("", "", "", ""), kAllow);
  EXPECT_EQ(r->evalApp("game.exe", "game.exe", "p", kDigest), kAllow);
  EXPECT_EQ(r->DomainCount(), 0u);
  EXPECT_TRUE(r->CategoriesBlocked().empty());
  EXPECT_FALSE(r->AppBlocklist());
  compiledRules none;
  EXPECT_EQ(none.evalURL("a", "b"), kAllow);
  EXPECT_EQ(none.evalApp("a", "b", "c", "d"), kAllow);
}

TEST(Rules, CategoriesAndModeAreCarriedWithoutEffect) {
  Policy p;
  // "Adult" and "adult" fold to one entry, "Games" is not a block, and "Ñews" lower-cases beyond
  // ASCII; the result is sorted and distinct.
  p.WebFilter.Categories = {{"Adult", "block"}, {"adult", "block"}, {"Games", "allow"}, {"Ñews", "block"}};
  p.AppControl.Mode = "blocklist";
  p.AppControl.Rules = {app("name", "game.exe")};
  auto r = compile(p);
  EXPECT_EQ(r->CategoriesBlocked(), (std::vector<std::string>{"adult", "ñews"}));
  EXPECT_TRUE(r->AppBlocklist());
  // A blocked category name used as a host still passes: categories reach no verdict.
  EXPECT_EQ(r->evalURL("adult", "http://adult"), kAllow);
  p.AppControl.Mode = "allowlist";
  r = compile(p);
  EXPECT_FALSE(r->AppBlocklist());
  // The verdict reads no mode, so an allowlist mode still lets name rules block.
  EXPECT_EQ(r->evalApp("game.exe", "game.exe", "", ""), kBlock) << "program rules block whatever the mode";
}

TEST(Rules, DomainCountIsDistinctValues) {
  // "a.test" blocked and "A.TEST" allowed fold into one value, "" is dropped and the keyword is no
  // domain: two values remain.
  auto r = compile(makePolicy({dom("a.test"), dom("A.TEST", "allow"), dom("b.test"), dom(""), kw("a.test")}));
  EXPECT_EQ(r->DomainCount(), 2u);
  EXPECT_GT(r->ByteSize(), 0u);
}

// ---- Snapshots ----

TEST(CurrentRules, VerdictsFollowTheLatestSetWhileOldSnapshotsStayIntact) {
  // A fresh CurrentRules already holds the empty set, so verdicts before any Set are Allow.
  CurrentRules cur;
  EXPECT_EQ(cur.EvaluateURL("bad.test", "http://bad.test"), kAllow);
  cur.Set(compile(makePolicy({dom("bad.test")}, {app("name", "game.exe")})));
  // Holding the shared_ptr keeps the old set alive and unchanged after later Set calls, as checked
  // further down.
  auto before = cur.Get();
  EXPECT_EQ(cur.EvaluateURL("x.bad.test", "http://x.bad.test"), kBlock);
  EXPECT_EQ(cur.EvaluateDNSName("x.bad.test"), kBlock);
  EXPECT_EQ(cur.EvaluateApp("game.exe", "game.exe", "", ""), kBlock);
  cur.Set(compile(makePolicy({dom("other.test")})));
  EXPECT_EQ(cur.EvaluateURL("x.bad.test", "http://x.bad.test"), kAllow);
  EXPECT_EQ(cur.EvaluateApp("game.exe", "game.exe", "", ""), kAllow);
  EXPECT_EQ(before->evalURL("x.bad.test", "http://x.bad.test"), kBlock) << "a snapshot never changes";
  // nullptr is replaced by the empty set, so Get stays non-null and every verdict allows.
  cur.Set(nullptr);
  ASSERT_NE(cur.Get(), nullptr);
  EXPECT_EQ(cur.EvaluateURL("other.test", "http://other.test"), kAllow);
}

// Both sets block x.a.test, so any answer other than Block would mean a reader saw a torn, freed
// or null set during the swaps.
TEST(CurrentRules, ReadersAndAWriterAtOnce) {
  CurrentRules cur;
  auto a = compile(makePolicy({dom("a.test")}));
  auto b = compile(makePolicy({dom("a.test"), dom("b.test")}));
  cur.Set(a);
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::vector<std::jthread> readers;
  for (int t = 0; t < 2; ++t) {
    readers.emplace_back([&] {
      while (!stop) {
        if (cur.EvaluateDNSName("x.a.test") != kBlock) ++wrong;  // blocked by both sets
        (void)cur.EvaluateDNSName("x.b.test");
      }
    });
  }
  // Alternating keeps the writer replacing the set the readers are holding.
  for (int i = 0; i < 2000; ++i) cur.Set(i % 2 ? a : b);
  stop = true;
  // jthread's destructor joins, so after clear every increment of wrong has happened.
  readers.clear();
  EXPECT_EQ(wrong, 0);
}

// ---- The compiled structures ----

TEST(NameIndex, FindsEveryStoredStringOfAnyLengthAndNothingElse) {
  std::vector<std::string> in;
  // Lengths include neighbours one byte apart and one very long string; the NUL string is built
  // with an explicit length so the byte after "nul" is kept.
  for (std::size_t len : {1u, 2u, 30u, 31u, 32u, 158u, 159u, 160u, 300u, 20000u}) in.push_back(std::string(len, 'x'));
  in.push_back(std::string("nul\0inside", 10));
  for (int i = 0; i < 5000; ++i) in.push_back("host" + std::to_string(i) + ".example.test");
  // 5011 strings against a guess of ten.
  NameIndex::Builder b(10, 100);  // announced far too few: it must grow
  for (std::size_t i = 0; i < in.size(); ++i) ASSERT_TRUE(b.Add(in[i], static_cast<std::uint8_t>(1 + i % 3)));
  // in[0] was added with flag 1; the second Add ORs in 4, so it reads back as 5 and the size does
  // not grow.
  ASSERT_TRUE(b.Add(in[0], 4));  // ORed into the existing entry
  NameIndex idx = std::move(b).Finish();
  EXPECT_EQ(idx.size(), in.size());
  for (std::size_t i = 0; i < in.size(); ++i)
    EXPECT_EQ(idx.Find(in[i]), (1 + i % 3) | (i == 0 ? 4 : 0)) << in[i].substr(0, 40);
  EXPECT_EQ(idx.Find(""), 0);
  // Lengths next to stored ones but never stored: a lookup must compare lengths, not just a prefix
  // of bytes.
  EXPECT_EQ(idx.Find(std::string(33, 'x')), 0);
  EXPECT_EQ(idx.Find(std::string(19999, 'x')), 0);
  // A prefix of the NUL-containing string, stopping where a C string would.
  EXPECT_EQ(idx.Find("nul"), 0);
  // Only host0 to host4999 were added.
  EXPECT_EQ(idx.Find("host5000.example.test"), 0);
  EXPECT_EQ(idx.Find("Host1.example.test"), 0) << "byte for byte: callers lower-case first";
}

TEST(NameIndex, StringsStayFindableUnderTheHomeTheyWereAddedWith) {
  // Many strings share a few homes, as the names under one parent domain do; growth must move
  // each with its home, not its own hash.
  NameIndex::Builder b(4, 16);
  // Three homes for 3000 strings, one of them a raw value no string hashes to.
  const std::uint64_t homes[] = {NameIndex::Hash("a.test"), NameIndex::Hash("b.test"), 7};
  for (int i = 0; i < 3000; ++i) {
    std::string s = "n" + std::to_string(i) + ".test";
    ASSERT_TRUE(b.Add(s, NameIndex::Hash(s), homes[i % 3], static_cast<std::uint8_t>(1 + i % 2)));
  }
  NameIndex idx = std::move(b).Finish();
  for (int i = 0; i < 3000; ++i) {
    std::string s = "n" + std::to_string(i) + ".test";
    EXPECT_EQ(idx.FindHashed(s, NameIndex::Hash(s), homes[i % 3]), 1 + i % 2) << s;
  }
  // n1.test was added under homes[1]; looked up under another home it is absent, so the home is
  // part of every lookup.
  EXPECT_EQ(idx.FindHashed("n1.test", NameIndex::Hash("n1.test"), homes[2]), 0) << "n1.test lives under another home";
}

TEST(NameIndex, SuffixHashesEqualTheHashesOfTheSuffixes) {
  // Covers empty input, a lone dot, empty labels at both ends, a long label and a NUL byte inside
  // a label.
  for (const std::string& s : std::vector<std::string>{"a.example.test", "", ".", "..x.", "x", "averyveryverylonglabel.b.c",
                                                    std::string("nul\0.x", 6)}) {
    std::vector<std::size_t> seen;
    // For "a.example.test" the calls come at 10 ("test"), 2 ("example.test") and 0; for "." they
    // come at 1 (the empty label) and 0.
    NameIndex::ForEachSuffix(s, [&](std::size_t pos, std::uint64_t h) {
      EXPECT_EQ(h, NameIndex::Hash(std::string_view(s).substr(pos))) << s << " at " << pos;
      EXPECT_TRUE(pos == 0 || s[pos - 1] == '.');
      seen.push_back(pos);
      return false;
    });
    // The last call is always at 0, the whole string.
    EXPECT_EQ(seen.back(), 0u) << s;
    // Shortest first means positions only decrease, so read backwards they are ascending.
    EXPECT_TRUE(std::is_sorted(seen.rbegin(), seen.rend())) << "shortest first: " << s;
  }
}

TEST(Automaton, AgreesWithPlainSearchOnRandomPatterns) {
  std::mt19937 rng(7);
  // Ten bytes with an embedded NUL, so the length is given; upper-case letters test folding, and
  // the bytes above 0x7F must pass unfolded.
  const std::string alphabet = std::string("abcAB.\0\xc3\xbc\xff", 10);
  auto randomText = [&](std::size_t maxLen) {
    std::string s;
    for (std::size_t n = rng() % (maxLen + 1); n > 0; --n) s += alphabet[rng() % alphabet.size()];
    return s;
  };
  for (int round = 0; round < 300; ++round) {
    std::vector<std::string> patterns;
    // Zero to eleven patterns; zero yields an empty automaton, which must find nothing.
    for (int n = static_cast<int>(rng() % 12); n > 0; --n) {
      std::string p = randomText(5);
      // Build takes only non-empty patterns.
      if (p.empty()) continue;
      // Patterns are folded as Automaton requires; the text below is left as it is, since Scan
      // folds it.
      for (char& c : p) c = static_cast<char>(kAsciiFold[static_cast<unsigned char>(c)]);
      patterns.push_back(p);
    }
    Automaton a = Automaton::Build(patterns);
    for (int t = 0; t < 40; ++t) {
      std::string text = randomText(16);
      std::string folded = text;
      for (char& c : folded) c = static_cast<char>(kAsciiFold[static_cast<unsigned char>(c)]);
      bool want = false;
      for (const auto& p : patterns) want |= folded.find(p) != std::string::npos;
      ASSERT_EQ(a.Contains(text), want) << "round " << round;
      // Fed in two pieces, it gives the same answer.
      std::size_t cut = text.empty() ? 0 : rng() % text.size();
      std::uint32_t s = 0;
      // If the first piece matches, the second is not scanned; otherwise the state left by the
      // first carries over.
      bool pieces = a.Scan(s, std::string_view(text).substr(0, cut)) || a.Scan(s, std::string_view(text).substr(cut));
      ASSERT_EQ(pieces, want);
    }
  }
}

TEST(Automaton, DeepStatesWithoutRowsAgreeToo) {
  // Enough patterns that most states have no full row and go through failure links.
  std::mt19937 rng(11);
  const std::string alphabet = "abcdefghijklmnopqrstuvwxyz0123456789.-/:";
  auto randomText = [&](std::size_t lo, std::size_t hi) {
    std::string s;
    for (std::size_t n = lo + rng() % (hi - lo + 1); n > 0; --n) s += alphabet[rng() % alphabet.size()];
    return s;
  };
  std::vector<std::string> patterns;
  // 4000 patterns of three to nine characters make far more states than the row budget covers.
  for (int i = 0; i < 4000; ++i) patterns.push_back(randomText(3, 9));
  Automaton a = Automaton::Build(patterns);
  // The assertion makes sure the failure-link path is what gets tested, not the dense rows.
  ASSERT_LT(a.DenseStates() * 4, a.States());
  int hits = 0;
  for (int t = 0; t < 400; ++t) {
    std::string text = randomText(10, 60);
    // Plant a pattern now and then so both answers occur.
    if (t % 2) text.insert(rng() % text.size(), patterns[rng() % patterns.size()]);
    bool want = false;
    for (const auto& p : patterns) want = want || text.find(p) != std::string::npos;
    hits += want;
    ASSERT_EQ(a.Contains(text), want) << text;
  }
  // The 200 planted texts all hit; the upper bound needs some unplanted texts to miss.
  EXPECT_GT(hits, 100);
  EXPECT_LT(hits, 400);
}

// ---- The fast verdicts against the slow transcription, on random rule sets ----

class Random {
 public:
  // A fixed seed, so a failing case repeats on every run.
  explicit Random(unsigned seed) : rng_(seed) {}
  // n must be non-zero.
  std::size_t below(std::size_t n) { return rng_() % n; }
  template <class T>
  const T& pick(const std::vector<T>& v) {
    return v[below(v.size())];
  }
  // Random case flips on ASCII letters, so the same name shows up spelt differently.
  std::string shuffleCase(std::string s) {
    // XOR with 0x20 swaps case only for ASCII letters, each with a one-in-three chance; other
    // bytes stay, so non-ASCII case differences come from the label list.
    for (char& c : s)
      if (below(3) == 0 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) c = static_cast<char>(c ^ 0x20);
    return s;
  }
  std::string name(std::size_t maxLabels) {
    // The empty label yields double dots or a leading or trailing dot; mixed-case and non-ASCII
    // labels exercise Unicode lower-casing.
    static const std::vector<std::string> labels = {"example", "test",  "ads",      "a",      "b",   "com",
                                                    "shop",    "x-y",   "bücher",   "BÜCHER", "",    "İ",
                                                    "casino",  "cdn",   "\xff",     "ex",     "1",   "Ωmega"};
    std::string s;
    std::size_t n = 1 + below(maxLabels);
    for (std::size_t i = 0; i < n; ++i) {
      if (i) s += '.';
      s += pick(labels);
    }
    // A leading or a trailing dot, each about one name in twelve.
    if (below(12) == 0) s = "." + s;
    if (below(12) == 0) s += ".";
    return shuffleCase(s);
  }
  std::string fragment() {
    // Used as URL, keyword and path values; the empty entry checks that empty values are dropped.
    static const std::vector<std::string> f = {"xam", "ads", "ü",   "http://a", "/p",  ".c",   "ple.t", "casino",
                                               "",    "://", "b.b", "ÜCH",      "sho", "\xff", "t",     "Ω"};
    return shuffleCase(pick(f));
  }

 private:
  std::mt19937 rng_;
};

Policy randomPolicy(Random& r, std::size_t maxRules) {
  // "block" and "allow" appear twice, so they are drawn more often than the variants that must be
  // ignored or read as a block.
  static const std::vector<std::string> modes = {"block", "block", "allow", "allow", "Block", "Allow", "", "blok"};
  static const std::vector<std::string> types = {"domain", "domain", "domain", "url", "keyword", "Domain", "regex"};
  static const std::vector<std::string> matches = {"name", "path", "publisher", "hash", "Name", "title"};
  static const std::vector<std::string> hashes = {"sha256:ab12", "SHA256:AB12", "ab12", "AB12", "sha256:", "",
                                                  "sha256:Ω",    "cd34"};
  static const std::vector<std::string> exes = {"game.exe", "Game.EXE", "steam.exe", "über.exe", "a", "", "ÜBER.EXE"};
  Policy p;
  for (std::size_t n = r.below(maxRules + 1); n > 0; --n) {
    const std::string& type = r.pick(types);
    // Domain-typed rules (including the ignored "Domain") get names; URL and keyword rules get
    // fragments.
    std::string value = type == "domain" || type == "Domain" ? r.name(3) : r.fragment();
    p.WebFilter.CustomRules.push_back({type, value, r.pick(modes), ""});
  }
  for (std::size_t n = r.below(maxRules / 2 + 1); n > 0; --n) {
    const std::string& m = r.pick(matches);
    // Hash rules take prefixed, bare, upper-case and empty digests; path rules take fragments;
    // name and publisher rules take file names in shuffled case.
    std::string value = m == "hash" ? r.pick(hashes) : m == "path" ? r.fragment() : r.shuffleCase(r.pick(exes));
    p.AppControl.Rules.push_back({m, value, r.pick(modes)});
  }
  return p;
}

TEST(RulesDifferential, FastVerdictsEqualTheSlowTranscription) {
  // 1500 rounds of six queries each, so the final count must be 9000.
  Random r(20240611);
  static const std::vector<std::string> paths = {"/", "", "/ads/x", "/Ü", "?q=casino"};
  static const std::vector<std::string> exes = {"game.exe", "GAME.exe", "steam.exe", "über.exe", "a", "", "x.exe"};
  static const std::vector<std::string> digests = {"ab12", "AB12", "sha256:ab12", "cd34", "", "sha256:ω"};
  int cases = 0;
  for (int round = 0; round < 1500; ++round) {
    Policy p = randomPolicy(r, 10);
    auto fast = compile(p);
    // Every parent with a name under it deep, or with two: each domain lookup walks a different way.
    auto deep0 = compileWith(p, 0), deep1 = compileWith(p, 1);
    SlowRules slow = slowCompile(p);
    for (int q = 0; q < 6; ++q, ++cases) {
      std::string host = r.name(4);
      // Either scheme, the second in upper case, which evalURL must lower-case.
      std::string u = (r.below(2) ? "http://" : "HTTPS://") + host + r.pick(paths);
      ASSERT_EQ(fast->evalURL(host, u), slowEvalURL(slow, host, u)) << "host " << host << " url " << u;
      ASSERT_EQ(fast->evalDNSName(host), slowEvalURL(slow, host, "http://" + host)) << "name " << host;
      // The deep thresholds change only where names are homed, never a verdict.
      ASSERT_EQ(deep0->evalURL(host, u), slowEvalURL(slow, host, u)) << "host " << host << " url " << u;
      ASSERT_EQ(deep1->evalDNSName(host), slowEvalURL(slow, host, "http://" + host)) << "name " << host;
      std::string exe = r.shuffleCase(r.pick(exes));
      // Half the paths are the bare file name, as a snapshot gives; the rest put a fragment as a
      // folder for path rules to find.
      std::string path = r.below(2) ? exe : "C:\\Program Files\\" + r.fragment() + "\\" + exe;
      std::string pub = r.below(2) ? "" : r.shuffleCase(r.pick(exes));
      std::string sha = r.pick(digests);
      ASSERT_EQ(fast->evalApp(exe, path, pub, sha), slowEvalApp(slow, exe, path, pub, sha))
          << exe << " | " << path << " | " << pub << " | " << sha;
    }
  }
  EXPECT_EQ(cases, 9000);
}

// From a verified document's text the values are read in place, but an escaped one is decoded into
// a copy elsewhere: the rules read from the text, back and forth between the two, are the rules
// the same document gives as records.
TEST(Rules, RulesReadFromTheTextEqualTheRecords) {
  // 300 domain rules, every seventh under deep.test so several names share one parent.
  std::string rules;
  std::vector<std::string> names;
  for (int i = 0; i < 300; ++i) {
    std::string name = "n" + std::to_string(i) + (i % 7 == 0 ? ".deep.test" : ".test");
    names.push_back(name);
    // Every third value escaped ("\u006e" is 'n'), every fifth allowed.
    std::string written = i % 3 == 0 ? "\\u006e" + name.substr(1) : name;
    if (i) rules += ',';
    rules += R"({"type":"domain","value":")" + written + R"(","mode":")" + (i % 5 == 0 ? "allow" : "block") + "\"}";
  }
  // A freshly generated key signs the document that both readers must verify.
  auto key = testing::TestKey::Generate();
  auto doc = testing::SignPolicy(key, R"({"version":1,"web_filter":{"custom_rules":[)" + rules + "]}}");
  ASSERT_TRUE(doc) << doc.error().text();
  std::shared_ptr<const compiledRules> fromText;
  // The set compiled from the lean reading is captured inside the callback.
  auto lean = policy::VerifyLean(base::SharedText::Of(*doc), key.PublicKey(),
                                 [&](const Policy& read) { fromText = compile(read); });
  ASSERT_TRUE(lean) << lean.error().text();
  auto records = policy::Verify(*doc, key.PublicKey());
  ASSERT_TRUE(records) << records.error().text();
  auto fromRecords = compile(*records);
  // All 300 names are distinct values.
  EXPECT_EQ(fromText->DomainCount(), 300u);
  for (int i = 0; i < 300; ++i) {
    Decision want = i % 5 == 0 ? kAllow : kBlock;
    EXPECT_EQ(fromText->evalDNSName(names[i]), want) << names[i];
    // A child name goes through the parent-domain lookup, which must agree between the two
    // readings.
    EXPECT_EQ(fromText->evalDNSName("www." + names[i]), fromRecords->evalDNSName("www." + names[i])) << names[i];
  }
  // No rule was written for n300.
  EXPECT_EQ(fromText->evalDNSName("n300.test"), kAllow);
}

TEST(RulesDifferential, LargeRuleSetsWithManyHits) {
  Random r(99);
  for (int round = 0; round < 4; ++round) {
    Policy p;
    // Up to 3000 domain rules drawn from 4000 ids, so ids repeat and many names share a parent;
    // every fiftieth rule also adds a two-fragment keyword.
    for (int i = 0; i < 3000; ++i) {
      std::string v = "h" + std::to_string(r.below(4000)) + "." + r.name(2);
      p.WebFilter.CustomRules.push_back({"domain", r.shuffleCase(v), r.below(5) ? "block" : "allow", ""});
      if (i % 50 == 0) p.WebFilter.CustomRules.push_back({"keyword", r.fragment() + r.fragment(), "block", ""});
    }
    auto fast = compile(p);
    auto deep0 = compileWith(p, 0), deep3 = compileWith(p, 3);
    SlowRules slow = slowCompile(p);
    // A name both allowed and blocked is one value, so the overlap is subtracted from the two map
    // sizes.
    EXPECT_EQ(fast->DomainCount(), slow.domainAllow.size() + slow.domainBlock.size() - [&] {
      std::size_t both = 0;  // a name both allowed and blocked is one value
      for (const auto& [d, on] : slow.domainAllow) both += slow.domainBlock.contains(d);
      return both;
    }());
    EXPECT_EQ(deep0->DomainCount(), fast->DomainCount()) << "parents stored for the layout are not rules";
    for (int q = 0; q < 300; ++q) {
      // Hosts follow the rules' own "h<n>." shape, so many fall under a rule; half lose their
      // first label and sit at or near rule names.
      std::string host = r.name(2) + ".h" + std::to_string(r.below(4000)) + "." + r.name(2);
      if (r.below(2)) host = host.substr(host.find('.') + 1);
      Decision want = slowEvalURL(slow, host, "http://" + host);
      ASSERT_EQ(fast->evalDNSName(host), want) << host;
      ASSERT_EQ(deep0->evalDNSName(host), want) << host;
      ASSERT_EQ(deep3->evalDNSName(host), want) << host;
    }
  }
}

}  // namespace
}  // namespace ostrel::enforce
