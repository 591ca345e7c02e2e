#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/text.h"
#include "enforce/enforcer.h"
#include "enforce/enforcer_internal.h"
#include "enforce/enforcer_testing.h"
#include "ipc/pipe.h"
#include "product/product.h"
#include "testing/child_program.h"
#include "testing/dns_upstream.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "testing/tray_client.h"


namespace ostrel::enforce {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
const base::Context bg = base::Context::Background();

using Sleeper = ostrel::testing::ChildProgram;

// The host's own pieces (the /proc lister and the kill(2) killer) against a real child process.
TEST(HostEnforcer, KillsARealProcessNamedLikeABlockedProgram) {
  ostrel::testing::TempDir dir;
  Sleeper blocked(dir.path(), "blockedgame"), other(dir.path(), "othergame");
  ASSERT_GT(blocked.Start(), 0);
  ASSERT_GT(other.Start(), 0);

  Pieces pc = platformPieces();
  pc.PipeName.clear();  // no tray socket in the machine's data folder
  pc.DNSListen = "127.0.0.1:0";
  pc.Applier = std::make_shared<testing::RecordingApplier>();
  pc.ScanEvery = 100ms;
  PlatformEnforcer e(std::move(pc), {});
  policy::Policy p;
  p.AppControl.Rules.push_back({"name", "BlockedGame", "block"});
  ASSERT_TRUE(e.Apply(bg, p));

  EXPECT_EQ(blocked.EndedBy(10s), SIGKILL);
  EXPECT_EQ(other.EndedBy(300ms), 0) << "a program that is not blocked keeps running";
  ASSERT_TRUE(e.Close());
  auto obs = e.Events();
  ASSERT_EQ(obs.size(), 1u);
  EXPECT_EQ(obs[0].Type, "app_blocked");
  EXPECT_EQ(obs[0].Severity, "warning");
  EXPECT_EQ(obs[0].Meta, (std::map<std::string, std::string>{{"action", "killed"}, {"matched", "name"}, {"name", "blockedgame"}}));
}

// Rule kinds against what the host knows of a program: copies of one real program under other
// names and in other folders, each started, and which of them the enforcer kills, saying which
// identity matched. The tray's installed path and the test's own process are never killed.
struct IdentityCase {
  const char* what;
  // In the value "{sleep}" stands for the programs' digest ("{SLEEP}" in capitals), "{self}" for this
  // test's, "{dir}" for the folder of the programs.
  policy::AppRule rule;
  std::vector<std::string> killed;  // programs (folder/name) that die
  std::string matched;              // the identity each was killed by
};

class HostIdentity : public ::testing::TestWithParam<IdentityCase> {};

TEST_P(HostIdentity, KillsWhatTheRuleNamesAndNothingElse) {
  const IdentityCase& c = GetParam();
  ostrel::testing::TempDir dir;
  // Named as no other test's programs are: ctest runs test programs side by side, and these rules
  // reach every process on the machine.
  const std::vector<std::string> programs = {"ostrel-games/ostrel-homework", "ostrel-games/Ostrel-Game",
                                             "ostrel-school/ostrel-homework", "ostrel-school/ostrel-notes",
                                             "tray/ostrel-tray"};
  // sleep with bytes of its own after its end, so that no other sleep on the machine shares the
  // copies' digest.
  std::string image = base::ReadFile("/bin/sleep").value() + dir.path().string();
  // Named as no other program on the machine is: a name rule for it must not reach beyond this test.
  ASSERT_TRUE(base::WriteFileSync((dir / "ostrel-identity-image").string(), image, 0700));
  std::vector<std::unique_ptr<Sleeper>> running;
  for (const std::string& prog : programs) {
    fs::path p = dir / prog;
    fs::create_directories(p.parent_path());
    running.push_back(std::make_unique<Sleeper>(p.parent_path(), p.filename().string(), dir / "ostrel-identity-image"));
    ASSERT_GT(running.back()->Start(), 0);
  }
  auto upper = [](std::string v) {
    for (char& ch : v) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return v;
  };
  std::string sleepDigest = base::HexEncode(base::Sha256(image));
  std::string ownDigest = base::HexEncode(base::Sha256(base::ReadFile("/proc/self/exe").value()));
  auto expand = [&](std::string v) {
    for (auto [from, to] : {std::pair<std::string, std::string>{"{sleep}", sleepDigest}, {"{self}", ownDigest},
                            {"{SLEEP}", upper(sleepDigest)},
                            {"{dir}", dir.path().string()}}) {
      if (auto at = v.find(from); at != std::string::npos) v.replace(at, from.size(), to);
    }
    return v;
  };

  Pieces pc = platformPieces();
  pc.PipeName.clear();
  pc.DNSListen = "127.0.0.1:0";
  pc.Applier = std::make_shared<testing::RecordingApplier>();
  pc.ScanEvery = 20ms;
  pc.TrayPath = (dir / "tray" / "ostrel-tray").string();
  PlatformEnforcer e(std::move(pc), {});
  policy::Policy p;
  p.AppControl.Rules.push_back({c.rule.Match, expand(c.rule.Value), c.rule.Mode});
  ASSERT_TRUE(e.Apply(bg, p));

  for (std::size_t i = 0; i < programs.size(); ++i) {
    bool blocked = std::find(c.killed.begin(), c.killed.end(), programs[i]) != c.killed.end();
    if (!blocked) continue;
    EXPECT_EQ(running[i]->EndedBy(20s), SIGKILL) << programs[i];
  }
  // The rest outlive several more scans.
  std::this_thread::sleep_for(150ms);
  for (std::size_t i = 0; i < programs.size(); ++i) {
    if (std::find(c.killed.begin(), c.killed.end(), programs[i]) != c.killed.end()) continue;
    EXPECT_EQ(running[i]->EndedBy(0ms), 0) << programs[i] << " keeps running";
  }
  ASSERT_TRUE(e.Close());
  std::vector<std::string> names;
  for (const Observation& o : e.Events()) {
    EXPECT_EQ(o.Type, "app_blocked");
    EXPECT_EQ(o.Meta.at("matched"), c.matched) << o.Meta.at("name");
    names.push_back(o.Meta.at("name"));
  }
  std::vector<std::string> want;
  for (const std::string& k : c.killed) want.push_back(base::ToLower(fs::path(k).filename().string()));
  std::sort(names.begin(), names.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(names, want);
}

const std::vector<std::string> kEveryCopy = {"ostrel-games/ostrel-homework", "ostrel-games/Ostrel-Game",
                                             "ostrel-school/ostrel-homework", "ostrel-school/ostrel-notes"};

INSTANTIATE_TEST_SUITE_P(
    Rules, HostIdentity,
    ::testing::Values(
        IdentityCase{"a name rule: the file name, in any folder, any case",
                     {"name", "OSTREL-HOMEWORK", "block"},
                     {"ostrel-games/ostrel-homework", "ostrel-school/ostrel-homework"},
                     "name"},
        IdentityCase{"a hash rule: every copy, whatever its name, but the tray", {"hash", "{sleep}", "block"},
                     kEveryCopy, "hash"},
        IdentityCase{"a hash rule with its prefix and in capitals", {"hash", "sha256:{SLEEP}", "block"}, kEveryCopy,
                     "hash"},
        IdentityCase{"a path rule: a folder", {"path", "{dir}/OSTREL-GAMES/", "block"},
                     {"ostrel-games/ostrel-homework", "ostrel-games/Ostrel-Game"}, "path"},
        IdentityCase{"a path rule with the other slashes", {"path", "\\ostrel-games\\", "block"},
                     {"ostrel-games/ostrel-homework", "ostrel-games/Ostrel-Game"}, "path"},
        IdentityCase{"a path rule naming the tray", {"path", "ostrel-tray", "block"}, {}, ""},
        IdentityCase{"a name rule naming the image the copies were made from, which the host cannot read",
                     {"name", "ostrel-identity-image", "block"}, {}, ""},
        IdentityCase{"a publisher rule: the host reads no signatures", {"publisher", "Free Software Foundation", "block"}, {}, ""},
        IdentityCase{"this test's own image", {"hash", "{self}", "block"}, {}, ""}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

TEST(HostEnforcer, SaysWhatTheHostEnforces) {
  ostrel::testing::TempDir dir;
  auto e = [&] {
    ostrel::testing::ScopedEnv data("OSTREL_DATA_DIR", dir.path().string());
    return NewEnforcer().value();
  }();
  EXPECT_EQ(e->Platform(), "linux");
  EXPECT_EQ(e->Capabilities().Map(),
            (std::map<std::string, bool>{{"app_control", true}, {"broker", false}, {"network", false},
                                         {"screen_time", false}, {"screenshots", false}, {"tamper", false},
                                         {"web_filter", true}}));
  EXPECT_TRUE(e->Close());
}

// OSTREL_DNS_LISTEN and OSTREL_DNS_UPSTREAM place the proxy; the host has no firewall, and the
// network is reported as not enforced.
TEST(HostEnforcer, TakesTheProxyAddressesFromTheEnvironment) {
  auto upstream = ostrel::testing::DnsUpstream::Start().value();
  auto pc = [&] {
    ostrel::testing::ScopedEnv listen("OSTREL_DNS_LISTEN", "127.0.0.1:0"), up("OSTREL_DNS_UPSTREAM", upstream->Addr());
    return platformPieces();
  }();
  EXPECT_EQ(pc.DNSListen, "127.0.0.1:0");
  EXPECT_EQ(pc.DNSUpstream, upstream->Addr());
  EXPECT_EQ(platformPieces().DNSListen, "127.0.0.1:53535");
  EXPECT_EQ(platformPieces().DNSUpstream, "1.1.1.1:53");

  pc.PipeName.clear();
  PlatformEnforcer e(std::move(pc), {});
  policy::Policy p;
  p.Network.VPN.Mode = "block";
  EXPECT_EQ(e.Apply(bg, p).value(),
            (std::vector<std::string>{"network", "web_filter.dns_redirect", "app_control.applocker"}));
  auto obs = e.Events();
  ASSERT_EQ(obs.size(), 1u);
  EXPECT_EQ(obs[0].Type, "network_apply_error");
  EXPECT_EQ(obs[0].Meta["err"], "network: not supported on this platform");
  ASSERT_TRUE(e.Close());
}

// The trays' socket in the data folder; no sessions, no tray program, no msg.exe.
TEST(HostEnforcer, ServesTraysOnTheDataFoldersSocketAndHasNoMsgExe) {
  ostrel::testing::TempDir dir;
  std::optional<ostrel::testing::ScopedEnv> data(std::in_place, "OSTREL_DATA_DIR", dir.path().string());
  // The installed tray is this test program, so that its tray client counts.
  fs::create_symlink(ostrel::testing::OwnImage(), dir / "ostrel-tray.exe");
  std::optional<ostrel::testing::ScopedEnv> install(std::in_place, "OSTREL_INSTALL_DIR", dir.path().string());
  auto e = NewEnforcer().value();
  auto* m = dynamic_cast<enforce::Messenger*>(e.get());
  ASSERT_NE(m, nullptr);
  auto r = m->ShowMessage(bg, "Home by six");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("msg.exe: start msg.exe: ")) << r.error().text();

  EXPECT_TRUE(fs::exists(dir / "ostrel-agent.sock"));
  auto tray = ostrel::testing::TrayClient::Connect(product::kPipeName);
  data.reset();
  install.reset();
  ASSERT_TRUE(tray) << tray.error().text();
  EXPECT_EQ((*tray)->Next().value().Type, "lock");
  ASSERT_TRUE(e->Lock(bg, "Bedtime"));
  EXPECT_EQ(e->Events().back().Type, "session_locked");
  EXPECT_TRUE(e->Close());
  EXPECT_FALSE(fs::exists(dir / "ostrel-agent.sock"));
}

}  // namespace
}  // namespace ostrel::enforce
