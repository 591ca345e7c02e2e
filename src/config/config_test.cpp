/*
 * Tests the state store against files in a fresh temporary folder. They check the exact file
 * format, the errors when opening malformed files, what survives a rewrite and reopen, that a
 * failed save leaves the file as it was and keeps the change in memory, that snapshots stand apart
 * from the store, and that the cached policy stays in the file and is found again after another
 * store moves it. Each test opens a Store on a path in the fixture's folder and checks the text
 * read back from disk.
 */
#include "config/config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/fs.h"
#include "base/json_text.h"
#include "testing/temp_dir.h"

namespace ostrel::config {
namespace {

namespace fs = std::filesystem;

// Gives each test its own temporary folder. dir_ is initialised from tmp_, so tmp_ must stay
// declared before it.
class StoreTest : public ::testing::Test {
 protected:
  std::string path(const std::string& rel) const { return (dir_ / rel).string(); }
  // Writes the text exactly as given, in binary, so a NUL or stray byte in a case reaches the
  // file. The temporary stream closes at the end of the statement, before the store opens the
  // file.
  void write(const std::string& rel, const std::string& text) const { std::ofstream(dir_ / rel, std::ios::binary) << text; }
  // Uses value(), so a missing or unreadable file fails the test rather than giving an empty
  // string.
  std::string read(const std::string& rel) const { return base::ReadFile(path(rel)).value(); }

  testing::TempDir tmp_;
  const fs::path dir_ = tmp_.path();
};

// This is the text an empty state gives. Members declared with Omit are left out, while the four
// declared with F appear even when empty or zero.
constexpr const char* kFresh = R"({
  "backend_url": "",
  "policy_pubkey_b64": "",
  "held_policy_version": 0,
  "update": {
    "started_at": "0001-01-01T00:00:00Z",
    "failed_at": "0001-01-01T00:00:00Z"
  }
})";

// Opening creates nothing. The first update, even one that changes nothing, creates both folders
// and the file, and the rename leaves no temporary file behind.
TEST_F(StoreTest, MissingFileAndFolderGiveEmptyStateUntilTheFirstUpdate) {
  std::string p = path("a/b/agent-state.json");
  auto s = Store::Open(p);
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_FALSE(fs::exists(dir_ / "a"));
  ASSERT_TRUE((*s)->Update([](State&) {}));
  EXPECT_EQ(read("a/b/agent-state.json"), kFresh);
  EXPECT_FALSE(fs::exists(p + ".tmp"));
}

TEST_F(StoreTest, FileFormatIsExact) {
  // Every field of State is set, so the exact text checks member order, indentation, which members
  // appear, and how the cached policy is indented at depth one.
  auto s = Store::Open(path("agent-state.json")).value();
  // A signed document as the backend sends it: its escapes, numbers and nested order must survive.
  std::string policy =
      "{\"version\":12345678901234567,\"signature\":\"c2ln\",\"web_filter\":{\"z\":1.50,\"a\":[],\"e\":{}},"
      "\"note\":\"Tom & Jerry <3 \\u00e9 \\ud83d\\ude00 \xe2\x80\xa8\"}";
  ASSERT_TRUE(s->Update([&](State& st) {
    st.BackendURL = "https://backend.example/";
    st.EnrollToken = "OSL-AAAA-BBBB-CCCC";
    st.DeviceID = "dev-1";
    st.AuthToken = "tok";
    st.PubKeyB64 = "a2V5";
    st.HeldPolicyVer = 7;
    st.CachedPolicy = base::SharedText::Of(policy);
    st.RememberedPublishers = {"Acme Soft"};
    st.Update.Pending = "0.3.2";
    st.Update.Boots = 2;
    st.Update.StartedAt = base::Time::FromUnix(1700000000, 500000000);
    st.DNSRedirect = {{"{A1}", "Wi-Fi", {"192.168.1.1", "fe80::1"}, {}}};
  }));
  EXPECT_EQ(read("agent-state.json"), R"({
  "backend_url": "https://backend.example/",
  "enroll_token": "OSL-AAAA-BBBB-CCCC",
  "device_id": "dev-1",
  "auth_token": "tok",
  "policy_pubkey_b64": "a2V5",
  "held_policy_version": 7,
  "cached_policy": {
    "version": 12345678901234567,
    "signature": "c2ln",
    "web_filter": {
      "z": 1.50,
      "a": [],
      "e": {}
    },
    "note": "Tom \u0026 Jerry \u003c3 \u00e9 \ud83d\ude00 \u2028"
  },
  "remembered_publishers": [
    "Acme Soft"
  ],
  "update": {
    "pending": "0.3.2",
    "boots": 2,
    "started_at": "2023-11-14T22:13:20.5Z",
    "failed_at": "0001-01-01T00:00:00Z"
  },
  "dns_redirect": [
    {
      "id": "{A1}",
      "name": "Wi-Fi",
      "servers": [
        "192.168.1.1",
        "fe80::1"
      ],
      "static": []
    }
  ]
})");
  // And it reads back to the same state.
  auto again = Store::Open(path("agent-state.json")).value();
  // Fields are compared one by one because neither snapshot still holds the cached policy after a
  // save. The policy is checked through CachedPolicy and compacted, since the file holds it
  // indented.
  State a = s->Get(), b = again->Get();
  EXPECT_EQ(b.EnrollToken, a.EnrollToken);
  EXPECT_EQ(b.HeldPolicyVer, 7);
  EXPECT_EQ(b.RememberedPublishers, a.RememberedPublishers);
  EXPECT_EQ(b.Update, a.Update);
  ASSERT_EQ(b.DNSRedirect.size(), 1u);
  EXPECT_EQ(b.DNSRedirect[0].Servers, a.DNSRedirect[0].Servers);
  EXPECT_EQ(b.DNSRedirect[0].ID, "{A1}");
  EXPECT_EQ(base::json::Compact(again->CachedPolicy().value()->View()), base::json::Compact(policy));
}

// A top-level null opens as an empty state. Every other case fails with the reader's error behind
// the config: parse prefix.
TEST_F(StoreTest, OpenErrors) {
  write("null.json", "null");
  auto n = Store::Open(path("null.json"));
  ASSERT_TRUE(n);
  EXPECT_EQ((*n)->Get().BackendURL, "");

  // The NUL case passes a length of 20 so the NUL after the 19-character object is written. The
  // nesting case puts 64 arrays inside the outer object, 65 levels in all, one past the limit.
  // Duplicate names in the same letter case are refused.
  struct Case {
    std::string text, want;
  } cases[] = {
      {"", "config: parse: unexpected end of JSON input"},
      {"{\"held_policy_version\":\"7\"}",
       "config: parse: json: cannot unmarshal string into field held_policy_version of type int64"},
      {"{\"update\":{\"boots\":1.5}}", "config: parse: json: cannot unmarshal number 1.5 into field update.boots of type int64"},
      {"[]", "config: parse: json: cannot unmarshal array into value of type object"},
      {std::string("{\"backend_url\":\"u\"}\0", 20), "config: parse: json: invalid character '\\x00' after top-level value"},
      {"{\"cached_policy\":" + std::string(64, '[') + std::string(64, ']') + "}",
       "config: parse: json: nested deeper than 64 levels"},
      {R"({"backend_url":"a","backend_url":"b"})", R"(config: parse: json: duplicate member name "backend_url")"},
      {R"({"held_policy_version":6e414})",
       "config: parse: json: cannot unmarshal number 6e414 into field held_policy_version of type int64"},
  };
  for (const auto& c : cases) {
    write("bad.json", c.text);
    auto s = Store::Open(path("bad.json"));
    ASSERT_FALSE(s) << c.text;
    EXPECT_EQ(s.error().text(), c.want);
  }

  // A folder at the path fails as a read error; it is not taken as a missing file.
  fs::create_directories(dir_ / "isdir");
  auto d = Store::Open(path("isdir"));
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().text().rfind("config: read: ", 0), 0u) << d.error().text();
}

// Names match regardless of letter case and the last match wins, so BACKEND_URL overrides
// backend_url and Device_ID fills device_id. The unknown member is dropped by the next write,
// which happens even for an update that changes nothing.
TEST_F(StoreTest, UnknownMembersVanishAndNoOpUpdatesStillWrite) {
  write("s.json", R"({"backend_url":"u","BACKEND_URL":"U2","extra":{"x":1},"Device_ID":"d"})");
  auto s = Store::Open(path("s.json")).value();
  EXPECT_EQ(s->Get().BackendURL, "U2");
  EXPECT_EQ(s->Get().DeviceID, "d");
  ASSERT_TRUE(s->Update([](State&) {}));
  std::string text = read("s.json");
  EXPECT_EQ(text.find("extra"), std::string::npos);
  EXPECT_NE(text.find("\"device_id\": \"d\""), std::string::npos);
}

// Bad UTF-8 and lone surrogates in ordinary strings open with the replacement character in their
// place. The cached policy is not decoded, so its bytes, including numbers beyond double range,
// come back exactly as the file holds them.
TEST_F(StoreTest, OddStringsOpenAndTheCachedPolicyKeepsItsBytes) {
  const std::string cached = "{\"s\":\"\\ud800\xff\",\"n\":[6e414,1.8e308]}";
  write("s.json", "{\"device_id\":\"d\xff\",\"auth_token\":\"\\udc00\",\"cached_policy\":" + cached + "}");
  auto s = Store::Open(path("s.json"));
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ((*s)->Get().DeviceID, "d\xef\xbf\xbd");
  EXPECT_EQ((*s)->Get().AuthToken, "\xef\xbf\xbd");
  EXPECT_EQ((*s)->CachedPolicy().value()->View(), cached);
  ASSERT_TRUE((*s)->Update([](State&) {}));
  auto again = Store::Open(path("s.json"));
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ((*again)->Get().DeviceID, "d\xef\xbf\xbd");
  // This store did not write the policy's bytes, so the update re-indented them; compacting
  // removes that difference.
  EXPECT_EQ(base::json::Compact((*again)->CachedPolicy().value()->View()), cached);
}

// A cached policy that cannot be read back inside the state file is refused before the file is
// replaced. The file keeps its earlier text and the rejected value stays in memory.
TEST_F(StoreTest, NeverWritesAFileItCouldNotOpen) {
  auto s = Store::Open(path("s.json")).value();
  ASSERT_TRUE(s->Update([](State& st) { st.CachedPolicy = base::SharedText::Of("{\"version\":1}"); }));
  const std::string before = read("s.json");
  struct Case {
    std::string cached, want;
  } cases[] = {
      // The bytes after a NUL once passed as part of a valid document, and the file then
      // stopped every start.
      {std::string("{\"version\":2}\0\"junk", 19),
       "config: marshal: json: invalid raw value: json: invalid character '\\x00' after top-level value"},
      // Valid alone, one level too deep inside the state file.
      {std::string(64, '[') + std::string(64, ']'), "config: marshal: cannot read back: json: nested deeper than 64 levels"},
  };
  // The first case fails when the raw value is validated. The second passes validation alone and
  // fails only while it is indented into the temporary file, where it sits one level deeper.
  for (const auto& c : cases) {
    auto r = s->Update([&](State& st) { st.CachedPolicy = base::SharedText::Of(c.cached); });
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().text(), c.want);
    EXPECT_EQ(read("s.json"), before);
    EXPECT_EQ(s->Get().CachedPolicy->View(), c.cached);  // kept in memory, as after any failed save
  }
  // The file that was left untouched still opens.
  ASSERT_TRUE(Store::Open(path("s.json")));
}

// A plain file named blocker2 where the folder belongs makes the folder creation fail. Once it is
// removed, a no-op update writes the change kept from the failed one.
TEST_F(StoreTest, FailedSaveKeepsTheChangeInMemory) {
  auto s = Store::Open(path("blocker2/agent-state.json"));
  ASSERT_TRUE(s);
  write("blocker2", "now a file");
  auto r = (*s)->Update([](State& st) { st.DeviceID = "kept"; });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text().rfind("config: mkdir: ", 0), 0u) << r.error().text();
  EXPECT_EQ((*s)->Get().DeviceID, "kept");
  fs::remove(dir_ / "blocker2");
  ASSERT_TRUE((*s)->Update([](State&) {}));
  EXPECT_NE(read("blocker2/agent-state.json").find("\"kept\""), std::string::npos);
}

// The rename's error is the system's own and already names both paths; the change stays in memory.
TEST_F(StoreTest, FailedRenameKeepsTheChangeInMemory) {
  // A non-empty folder where the file belongs lets the temporary file be written but makes the
  // rename fail. The folder is left in place.
  std::string p = path("agent-state.json");
  auto s = Store::Open(p).value();
  fs::create_directories(dir_ / "agent-state.json" / "in-the-way");
  auto r = s->Update([](State& st) { st.DeviceID = "kept"; });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text().rfind("rename " + p + ".tmp " + p + ": ", 0), 0u) << r.error().text();
  EXPECT_EQ(s->Get().DeviceID, "kept");
  EXPECT_TRUE(fs::is_directory(dir_ / "agent-state.json" / "in-the-way"));
}

// Get returns a copy, so a later update, even one that appends to a vector, leaves the earlier
// snapshot unchanged. Changing the copy does not reach the store either.
TEST_F(StoreTest, SnapshotsNeverSeeLaterChanges) {
  auto s = Store::Open(path("s.json")).value();
  ASSERT_TRUE(s->Update([](State& st) {
    st.RememberedPublishers = {"a"};
    st.CachedPolicy = base::SharedText::Of("{\"version\":1}");
  }));
  State snap = s->Get();
  ASSERT_TRUE(s->Update([](State& st) {
    st.RememberedPublishers.push_back("b");
    st.CachedPolicy = base::SharedText::Of("{\"version\":2}");
    st.Update.Boots = 3;
  }));
  snap.DeviceID = "changed in the copy";
  EXPECT_EQ(snap.RememberedPublishers, std::vector<std::string>{"a"});
  // The file holds the policy text, not the snapshots; the store reads it back.
  EXPECT_FALSE(snap.CachedPolicy);
  EXPECT_FALSE(s->Get().CachedPolicy);
  // The second update's policy is the one the file holds now.
  EXPECT_EQ(base::json::Compact(s->CachedPolicy().value()->View()), "{\"version\":2}");
  EXPECT_EQ(snap.Update.Boots, 0);
  EXPECT_EQ(s->Get().DeviceID, "");
}

// The cached policy stays in the file, not in memory: later updates copy it over as the file
// holds it, a store opened on the file finds it, and one that another store's write moved finds
// it again.
TEST_F(StoreTest, CachedPolicyLivesInTheFile) {
  // The characters <, > and & in the policy make the file hold escaped text, so the byte-for-byte
  // comparison below shows the copy is exact.
  const std::string policy = "{\"version\":3,\"web_filter\":{\"custom_rules\":[{\"value\":\"a<b\"}]}}";
  auto s = Store::Open(path("s.json")).value();
  EXPECT_EQ(s->CachedPolicy().value(), nullptr);
  ASSERT_TRUE(s->Update([&](State& st) {
    st.HeldPolicyVer = 3;
    st.CachedPolicy = base::SharedText::Of(policy);
  }));
  const std::string first = read("s.json");
  ASSERT_TRUE(s->Update([](State& st) { st.RememberedPublishers = {"Acme"}; }));
  ASSERT_TRUE(s->Update([](State& st) { st.RememberedPublishers.clear(); }));
  // After the first save the policy is copied over from the file in pieces, so two updates that
  // undo each other leave byte-identical text.
  EXPECT_EQ(read("s.json"), first);
  EXPECT_EQ(base::json::Compact(s->CachedPolicy().value()->View()), base::json::Compact(policy));

  // Another store writes the file, its own cached policy in another place; this one's next write
  // keeps that copy.
  auto other = Store::Open(path("s.json")).value();
  // The longer device ID moves the policy and changes the file's size. The file no longer ends
  // where s last left it, so s searches the file again. Because s did not write those bytes, it
  // reads the other store's policy and writes it anew rather than its own older one.
  ASSERT_TRUE(other->Update([](State& st) {
    st.DeviceID = "a longer device identifier moves everything after it";
    st.CachedPolicy = base::SharedText::Of("{\"version\":4}");
  }));
  ASSERT_TRUE(s->Update([](State& st) { st.Update.Boots = 1; }));
  auto again = Store::Open(path("s.json")).value();
  EXPECT_EQ(again->Get().Update.Boots, 1);
  EXPECT_EQ(base::json::Compact(again->CachedPolicy().value()->View()), "{\"version\":4}");

  // A file whose cached policy is not indented as the file's format wants is written anew.
  write("c.json", "{\"held_policy_version\":1,\"cached_policy\":{\"version\":1,\"a\":[1,2]}}");
  auto c = Store::Open(path("c.json")).value();
  ASSERT_TRUE(c->Update([](State&) {}));
  EXPECT_NE(read("c.json").find("\"cached_policy\": {\n    \"version\": 1,\n    \"a\": [\n      1,"), std::string::npos)
      << read("c.json");
}

// Each bad key is saved by a successful update and then refused by PubKey. Only the start of the
// error is compared, since the decoder and the Ed25519 check add their own text after the prefix.
TEST_F(StoreTest, PubKey) {
  auto s = Store::Open(path("s.json")).value();
  struct Case {
    std::string b64, want;
  } cases[] = {
      {"", "config: no policy public key set"},
      {"11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo=", "config: decode pubkey: "},
      {"11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo", "config: decode pubkey: "},
      {"11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHUQ==", "config: bad pubkey size 31"},
      {"AQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", "config: bad pubkey: ed25519: public key is of small order"},
      {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", "config: bad pubkey: ed25519: public key is of small order"},
      {"7f///////////////////////////////////////38=", "config: bad pubkey: ed25519: public key is not a point of the curve"},
      {"11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlAAAAAAAAAAA=",
       "config: bad pubkey: ed25519: public key not supported: a coordinate below 2^192"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(s->Update([&](State& st) { st.PubKeyB64 = c.b64; }));
    auto k = s->PubKey();
    ASSERT_FALSE(k) << c.b64;
    EXPECT_EQ(k.error().text().substr(0, c.want.size()), c.want);
  }
  // The CR and LF inside the text are accepted by the decoder, so a key broken across lines still
  // decodes. Its first and last bytes are checked.
  ASSERT_TRUE(s->Update([&](State& st) { st.PubKeyB64 = "11qYAYKxCrfVS/7TyWQH\r\nOg7hcvPapiMlrwIaaPcHURo="; }));
  auto k = s->PubKey();
  ASSERT_TRUE(k) << k.error().text();
  EXPECT_EQ((*k)[0], 0xd7);
  EXPECT_EQ((*k)[31], 0x1a);
}

}  // namespace
}  // namespace ostrel::config
