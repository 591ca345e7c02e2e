/*
 * Tests for update offers: the signed message, the order of Verify's checks, version comparison,
 * folder-name screening, and Download against a real HTTP server on loopback. The download tests
 * share one fixture. Its backend serves "new agent" at /agent, and its destination lies two
 * folders deep with neither folder made beforehand. Each failure case also checks that no ".part"
 * file, and sometimes no folder, is left behind.
 */
#include "update/offer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>

#include "base/crypto.h"
#include "base/text.h"
#include "testing/fake_backend.h"
#include "testing/signing.h"
#include "testing/temp_dir.h"
#include "testing/test_key.h"
#include "update/update_internal.h"

namespace ostrel::update {
namespace {

namespace fs = std::filesystem;
const base::Context bg = base::Context::Background();

// HexEncode gives lower case here: the Message test expects Message() to contain kAgentHex
// unchanged after lower-casing an upper-cased copy.
std::string hexOf(std::string_view data) { return base::HexEncode(base::Sha256(data)); }

std::string upper(std::string s) {
  // The cast to unsigned char keeps toupper defined for bytes above 0x7f.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

const std::string kAgentHex = hexOf("agent");
const std::string kTrayHex = hexOf("tray");

// ---- The signed message and Verify.

TEST(OfferTest, MessageLowerCasesTheDigestsAndKeepsTheVersion) {
  // The version keeps its capitals (RC1); only the digests are lower-cased. With TraySHA256 empty,
  // the message ends in the last "|".
  Offer o{.Version = "1.4.0-RC1", .URL = "https://x/a", .SHA256 = upper(kAgentHex)};
  EXPECT_EQ(o.Message(), "ostrel-update|v1|1.4.0-RC1|" + kAgentHex + "|");
  // URL, tray URL, notes and Mandatory change, but only the tray digest shows up in the message.
  o.TraySHA256 = upper(kTrayHex);
  o.TrayURL = "https://x/t";
  o.Notes = "n";
  o.Mandatory = true;
  EXPECT_EQ(o.Message(), "ostrel-update|v1|1.4.0-RC1|" + kAgentHex + "|" + kTrayHex);
}

TEST(OfferTest, VerifyChecksInOrder) {
  testing::TestKey key = testing::TestKey::Generate();
  testing::TestKey other = testing::TestKey::Generate();
  const std::string pub = key.PublicKey();
  // A signed offer; each case changes it after signing unless it signs again.
  auto signedOffer = [&](Offer o) {
    o.Signature = testing::SignOffer(key, o.Version, o.SHA256, o.TraySHA256);
    return o;
  };
  const Offer good = signedOffer({.Version = "1.4.0", .URL = "https://dl/ostrel.exe", .SHA256 = kAgentHex});
  // One text for every signature failure: a key that is not 32 bytes, an empty or undecodable
  // signature, and a failed check all read the same.
  const std::string bad = "update: offer signature invalid";

  struct Case {
    std::string name;
    Offer offer;
    std::string key;
    std::string want;  // empty: accepted
  };
  // Works on a copy, so good is never altered by a case.
  auto with = [](Offer o, auto change) {
    change(o);
    return o;
  };
  // Changing the URL, or the case of a digest, after signing still verifies, because neither is
  // part of the lower-cased signed bytes. Changing the version or adding a tray digest breaks the
  // signature. The digest-length and completeness checks run only after the signature passes, so a
  // wrong signature hides a 63-character digest.
  std::vector<Case> cases = {
      {"good", good, pub, ""},
      {"upper-case digests, signed over the lower-case message",
       with(good, [](Offer& o) { o.SHA256 = upper(o.SHA256); }), pub, ""},
      {"the URL is not signed", with(good, [](Offer& o) { o.URL = "https://elsewhere/x"; }), pub, ""},
      {"tray digest without tray URL", signedOffer({.Version = "1.4.0", .URL = "u", .SHA256 = kAgentHex, .TraySHA256 = kTrayHex}),
       pub, ""},
      {"tray with both", signedOffer({.Version = "1.4.0", .URL = "u", .SHA256 = kAgentHex, .TrayURL = "t", .TraySHA256 = upper(kTrayHex)}),
       pub, ""},
      {"key of 31 bytes", good, pub.substr(0, 31), bad},
      {"no key", good, "", bad},
      {"no signature", with(good, [](Offer& o) { o.Signature.clear(); }), pub, bad},
      {"signature not base64", with(good, [](Offer& o) { o.Signature = "not base64!"; }), pub, bad},
      {"signature without padding", with(good, [](Offer& o) { o.Signature.pop_back(); o.Signature.pop_back(); }), pub, bad},
      {"signature of 63 bytes", with(good, [&](Offer& o) { o.Signature = base::Base64Encode(key.SignRaw(o.Message()).substr(0, 63)); }),
       pub, bad},
      {"another key's signature", good, other.PublicKey(), bad},
      {"version changed", with(good, [](Offer& o) { o.Version = "1.4.1"; }), pub, bad},
      {"tray digest added", with(good, [](Offer& o) { o.TraySHA256 = kTrayHex; }), pub, bad},
      {"wrong signature and a 63-character digest: the signature first",
       with(signedOffer({.Version = "1.4.0", .URL = "u", .SHA256 = kAgentHex.substr(1)}), [](Offer& o) { o.Version = "2"; }), pub,
       bad},
      {"63-character digest", signedOffer({.Version = "1.4.0", .URL = "u", .SHA256 = kAgentHex.substr(1)}), pub,
       "update: bad sha256 in offer"},
      {"65-character digest", signedOffer({.Version = "1.4.0", .URL = "u", .SHA256 = kAgentHex + "0"}), pub,
       "update: bad sha256 in offer"},
      {"bad digest and no URL: the digest first", signedOffer({.Version = "1.4.0", .SHA256 = "abc"}), pub,
       "update: bad sha256 in offer"},
      {"no URL", signedOffer({.Version = "1.4.0", .SHA256 = kAgentHex}), pub, "update: incomplete offer"},
      {"tray URL with an empty digest", signedOffer({.Version = "1.4.0", .URL = "u", .SHA256 = kAgentHex, .TrayURL = "t"}), pub,
       "update: incomplete offer"},
      {"tray URL with a short digest", signedOffer({.Version = "1.4.0", .URL = "u", .SHA256 = kAgentHex, .TrayURL = "t", .TraySHA256 = "ab"}),
       pub, "update: incomplete offer"},
  };
  for (const auto& c : cases) {
    auto r = Verify(c.key, c.offer);
    if (c.want.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().text();
    } else {
      // ASSERT stops the test before error() is read from an accepted result.
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().text(), c.want) << c.name;
    }
  }
}

// ---- Versions.

TEST(OfferTest, CompareVersions) {
  struct Case {
    std::string a, b;
    int want;
  };
  // Traces: "rc2" beats "rc10" because suffixes compare byte by byte and '2' > '1'. Only a
  // lower-case v is stripped, so "V1.0" reads as [0, 0]. "1.-2" cuts at '-', giving [1, 0] with
  // suffix "2", which is older than "1". Twenty nines overflow to INT64_MAX (9223372036854775807),
  // so they equal that value. "" splits to [0], so it equals "0".
  const Case cases[] = {
      {"v1.2.0", "1.2", 0},
      {"1.2.0-beta", "1.2.0", -1},
      {"1.2.0-rc2", "1.2.0-rc10", 1},
      {"0.3.1", "0.3.0", 1},
      {"", "", 0},
      {"1.0", "", 1},
      {"", "0.1", -1},
      {"", "0", 0},
      {" 1.0\t", "1.0", 0},
      {"V1.0", "1.0", -1},
      {"vv1.0", "1.0", -1},
      {"1.10", "1.9", 1},
      {"1.9", "1.10", -1},
      {"1.2", "1.2.0.0", 0},
      {"1.2.0.1", "1.2", 1},
      {"1.2+build5", "1.2", -1},
      {"1.2+b", "1.2-a", 1},
      {"1.2-", "1.2", 0},  // an empty suffix is no suffix
      {"1.x", "1.0", 0},
      {"1..2", "1.0.2", 0},
      {"1.-2", "1", -1},  // the '-' starts the suffix
      {"1.99999999999999999999", "1.9223372036854775807", 0},
      {"1.99999999999999999999", "1.9223372036854775806", 1},
      {"01.2", "1.2", 0},
      {"1.2.0-rc.1", "1.2.0-rc.1", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compare(c.a, c.b), c.want) << '"' << c.a << "\" vs \"" << c.b << '"';
    EXPECT_EQ(Newer(c.a, c.b), c.want == 1) << '"' << c.a << "\" vs \"" << c.b << '"';
    // Swapping is skipped when either side is blank: compare("0", "") is 1, because an empty b is
    // older than anything, while compare("", "0") is 0.
    if (!base::TrimSpace(c.b).empty() && !base::TrimSpace(c.a).empty()) {
      EXPECT_EQ(compare(c.b, c.a), -c.want) << '"' << c.b << "\" vs \"" << c.a << '"';
    }
  }
}

TEST(OfferTest, FolderNames) {
  // "..1" passes: only the exact names "." and ".." are refused, not dots elsewhere.
  for (std::string_view ok : {"1.4.0", "1.4.0-rc1+b.2", "..1", "v2"}) EXPECT_TRUE(usableFolderName(ok)) << ok;
  // The string_view with length 3 keeps the NUL byte, which is refused as a control character
  // below 0x20.
  for (std::string_view no : std::vector<std::string_view>{"", ".", "..", "a/b", "a\\b", "../x", "C:x", "1.0\n", std::string_view("1\0x", 3)}) {
    EXPECT_FALSE(usableFolderName(no)) << base::Quote(no);
  }
}

// ---- Download over real HTTP on loopback.

// The byte at offset i of a generated body.
char patternByte(std::uint64_t i) { return static_cast<char>((i * 2654435761u >> 13) & 0xff); }

// Each byte depends only on its offset, so the server can fill any piece on its own, and the test
// can recompute the digest and the final bytes without holding the body.
std::shared_ptr<testing::StreamedBody> generated(std::uint64_t size) {
  auto s = std::make_shared<testing::StreamedBody>();
  s->size = size;
  s->fill = [](std::uint64_t off, std::span<char> buf) {
    for (size_t i = 0; i < buf.size(); ++i) buf[i] = patternByte(off + i);
  };
  return s;
}

// The SHA-256 of a generated body, computed in pieces as it is streamed.
std::string generatedHex(std::uint64_t size) {
  base::Sha256Hasher h;
  std::vector<char> buf(1 << 16);
  auto body = generated(size);
  for (std::uint64_t off = 0; off < size;) {
    // Pieces of 64 KiB each; the last one is size - off bytes long.
    std::span<char> piece(buf.data(), static_cast<size_t>(std::min<std::uint64_t>(buf.size(), size - off)));
    body->fill(off, piece);
    h.Update(std::string_view(piece.data(), piece.size()));
    off += piece.size();
  }
  return base::HexEncode(h.Sum());
}

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeAll(const fs::path& p, std::string_view data) {
  std::ofstream out(p, std::ios::binary);
  out << data;
}

class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    backend = testing::FakeBackend::Start().value();
    backend->On("GET", "/agent", testing::Reply{200, "new agent"});
  }
  std::string url(std::string_view path) const { return backend->url() + std::string(path); }
  // The files left in the destination's folder.
  std::vector<std::string> leftIn(const fs::path& folder) const {
    std::vector<std::string> out;
    // A folder that was never made reads as empty, so "nothing left" also covers "nothing
    // created".
    if (!fs::exists(folder)) return out;
    for (auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  testing::TempDir dir;
  std::unique_ptr<testing::FakeBackend> backend;
  std::unique_ptr<base::HttpClient> client = base::NewHttpClient();
  // Neither "updates" nor "1.4.0" exists at first, so every successful download must make both.
  fs::path dest = dir / "updates" / "1.4.0" / "ostrel.exe";
};

TEST_F(DownloadTest, FetchesIntoANewFolderAndReplacesTheOldFile) {
  ASSERT_TRUE(Download(bg, *client, url("/agent"), upper(hexOf("new agent")), dest.string()));
  EXPECT_EQ(readAll(dest), "new agent");
  EXPECT_EQ(leftIn(dest.parent_path()), std::vector<std::string>{"ostrel.exe"});
  auto perms = fs::status(dest.parent_path()).permissions();
  // Only the owner bits are checked; the group and other bits depend on the umask applied to
  // MkdirAll's 0755.
  EXPECT_EQ(perms & fs::perms::owner_all, fs::perms::owner_all);

  // The second download goes over an existing dest; commit removes it before the ".part" replaces
  // it.
  backend->On("GET", "/agent", testing::Reply{200, "newer agent"});
  ASSERT_TRUE(Download(bg, *client, url("/agent"), hexOf("newer agent"), dest.string()));
  EXPECT_EQ(readAll(dest), "newer agent");
  EXPECT_EQ(leftIn(dest.parent_path()), std::vector<std::string>{"ostrel.exe"});
  auto req = backend->Requests().back();
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.target, "/agent");
}

// An empty body never calls the sink, so the file is opened only after the 200; the digest is that
// of zero bytes.
TEST_F(DownloadTest, EmptyBodyMakesAnEmptyFile) {
  backend->On("GET", "/empty", testing::Reply{200, ""});
  ASSERT_TRUE(Download(bg, *client, url("/empty"), hexOf(""), dest.string()));
  EXPECT_TRUE(fs::exists(dest));
  EXPECT_EQ(fs::file_size(dest), 0u);
}

TEST_F(DownloadTest, FailuresLeaveTheOldFileAndNoPart) {
  fs::create_directories(dest.parent_path());
  writeAll(dest, "old agent");
  writeAll(dest.string() + ".part", "stale");  // left by a process that died mid-download: replaced, then deleted
  backend->On("GET", "/missing", testing::Reply{404, "not here"});
  // A 203 body reaches the sink and is written to ".part"; the writer's destructor deletes that
  // file when Download returns the status error.
  backend->On("GET", "/partial", testing::Reply{203, "some body"});
  struct Case {
    std::string name, url, sha, want;
  };
  const Case cases[] = {
      {"digest differs", url("/agent"), hexOf("other"), "update: checksum mismatch"},
      {"digest not hex", url("/agent"), std::string(64, 'z'), "update: checksum mismatch"},
      {"404", url("/missing"), hexOf("not here"), "update: download: HTTP 404"},
      {"a 2xx other than 200", url("/partial"), hexOf("some body"), "update: download: HTTP 203"},
  };
  for (const auto& c : cases) {
    auto r = Download(bg, *client, c.url, c.sha, dest.string());
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), c.want) << c.name;
    EXPECT_EQ(readAll(dest), "old agent") << c.name;
    EXPECT_FALSE(fs::exists(dest.string() + ".part")) << c.name;
  }
}

// The folders are made only from the sink or after a 200, so a 404 leaves even "updates" unmade.
TEST_F(DownloadTest, NothingIsMadeForAnAnswerOtherThan200) {
  backend->On("GET", "/missing", testing::Reply{404, "not here"});
  auto r = Download(bg, *client, url("/missing"), hexOf(""), dest.string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "update: download: HTTP 404");
  EXPECT_FALSE(fs::exists(dest.parent_path()));
}

TEST_F(DownloadTest, OnlyHttpsOrLoopbackHttp) {
  const std::string port = std::to_string(backend->port());
  // Refused before any request.
  for (const std::string& u : std::vector<std::string>{"http://10.0.0.1/ostrel.exe", "http://LOCALHOST:" + port + "/agent", "http://Localhost/agent",
                        "ftp://127.0.0.1/ostrel.exe", "FTP://localhost/x", "http://example.com/ostrel.exe",
                        "http://127.0.0.1.example.com/x", "http://localhost.example.com/x", "http://[::1]:" + port + "/agent",
                        "http://127.0.0.2/x", "file:///etc/passwd", "ostrel.exe", "", "http://127.0.0.1:99999/x",
                        "http://local\thost/x\"q\""}) {
    auto r = Download(bg, *client, u, kAgentHex, dest.string());
    ASSERT_FALSE(r) << u;
    EXPECT_EQ(r.error().text(), "update: refusing non-https url " + base::Quote(u));
  }
  EXPECT_TRUE(backend->Requests().empty());
  // Quote escapes the tab and the quote inside the URL; the empty digest plays no part, because
  // the URL is refused first.
  EXPECT_EQ(Download(bg, *client, "http://local\thost/x\"", "", dest.string()).error().text(),
            "update: refusing non-https url \"http://local\\thost/x\\\"\"");

  // Accepted: fetched from loopback, or tried and failed at the connection.
  for (const std::string& u : std::vector<std::string>{"http://127.0.0.1:" + port + "/agent", "http://localhost:" + port + "/agent", "HTTP://localhost:" + port + "/agent"}) {
    EXPECT_TRUE(Download(bg, *client, u, hexOf("new agent"), dest.string())) << u;
  }
  for (std::string u : {std::string("HTTPS://127.0.0.1:1/ostrel.exe"), std::string("https://127.0.0.1:1/ostrel.exe"),
                        std::string("http://127.0.0.1:1/ostrel.exe")}) {
    auto r = Download(bg, *client, u, kAgentHex, dest.string());
    ASSERT_FALSE(r) << u;
    EXPECT_TRUE(r.error().text().starts_with("update: download: ")) << u << ": " << r.error().text();
  }
}

TEST_F(DownloadTest, FolderFailuresAreTheSystemsOwn) {
  writeAll(dir / "updates", "a file where the folder goes");
  auto r = Download(bg, *client, url("/agent"), hexOf("new agent"), dest.string());
  ASSERT_FALSE(r);
  // The file named "updates" makes MkdirAll fail, and its error is returned unchanged, without the
  // "update:" prefix.
  EXPECT_TRUE(r.error().text().starts_with("mkdir " + (dir / "updates").string())) << r.error().text();
}

TEST_F(DownloadTest, CancelledMidBodyLeavesNoPart) {
  auto [ctx, cancel] = base::WithCancel(bg);
  auto body = std::make_shared<testing::StreamedBody>();
  body->size = 64 << 20;
  body->fill = [cancel = cancel](std::uint64_t off, std::span<char> buf) {
    std::fill(buf.begin(), buf.end(), 'x');
    // Cancels once the server has produced 1 MiB of the 64 MiB body: well below the limit and with
    // no write error, so the transport error is wrapped as "update: download: ".
    if (off >= (1 << 20)) cancel();
  };
  backend->On("GET", "/slow", testing::Reply{.status = 200, .stream = body});
  auto r = Download(ctx, *client, url("/slow"), kAgentHex, dest.string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "update: download: context canceled");
  // The writer's destructor has already deleted the ".part"; the folder may remain, but it is
  // empty.
  EXPECT_EQ(leftIn(dest.parent_path()), std::vector<std::string>{});
}

// The largest file is taken; one byte more is refused without keeping anything. Both bodies are
// generated while they are sent.
TEST_F(DownloadTest, SizeLimit) {
  backend->On("GET", "/max", testing::Reply{.status = 200, .stream = generated(kMaxDownload)});
  backend->On("GET", "/over", testing::Reply{.status = 200, .stream = generated(kMaxDownload + 1)});
  const std::string maxHex = generatedHex(kMaxDownload);

  // The sink copies kMaxDownload + 1 bytes and then returns false; the copied count above the
  // limit, together with the stopped-sink error, gives the size failure, and the file is
  // discarded.
  auto r = Download(bg, *client, url("/over"), generatedHex(kMaxDownload + 1), dest.string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "update: file larger than 209715200 bytes");
  EXPECT_EQ(leftIn(dest.parent_path()), std::vector<std::string>{});

  // Exactly kMaxDownload bytes keeps copied below kMaxRead, so each take returns true and the file
  // is committed.
  ASSERT_TRUE(Download(bg, *client, url("/max"), maxHex, dest.string()));
  EXPECT_EQ(fs::file_size(dest), static_cast<std::uintmax_t>(kMaxDownload));
  EXPECT_EQ(leftIn(dest.parent_path()), std::vector<std::string>{"ostrel.exe"});
  {
    std::ifstream in(dest, std::ios::binary);
    // Reads the last three bytes to show the end of the body was written, not only the right
    // length.
    in.seekg(kMaxDownload - 3);
    char tail[3];
    in.read(tail, 3);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(tail[i], patternByte(kMaxDownload - 3 + i));
  }
  fs::remove(dest);
}

}  // namespace
}  // namespace ostrel::update
