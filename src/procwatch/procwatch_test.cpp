#include "procwatch/procwatch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "base/crypto.h"
#include "base/fs.h"

#include "procwatch/procwatch_internal.h"
#include "procwatch/procwatch_testing.h"

namespace ostrel::procwatch {
namespace {

using testing::FakeCriticalKiller;
using testing::FakeKiller;
using testing::FakeLister;
using testing::NameEvaluator;
using testing::P;
using testing::Reports;
using Strings = std::vector<std::string>;

// PIDs no real process has here (above the largest pid_max Linux allows and what Windows hands out
// in practice), so the rule that spares the watcher's own process never meets them by chance.
constexpr std::uint32_t kBase = 4200000;

struct Rig {
  std::shared_ptr<FakeLister> lister = std::make_shared<FakeLister>();
  std::shared_ptr<FakeKiller> killer = std::make_shared<FakeKiller>();
  std::shared_ptr<NameEvaluator> eval;
  Reports reports;
  std::unique_ptr<Watcher> w;

  explicit Rig(std::set<std::string> blocked, std::shared_ptr<FakeKiller> k = nullptr) {
    if (k) killer = std::move(k);
    eval = std::make_shared<NameEvaluator>(std::move(blocked));
    w = NewWatcher(lister, killer, eval, reports.Callback());
  }
};

// Each step is one scan over a listing (or a failed listing), with the names the evaluator must
// be asked about in that scan.
struct Step {
  std::vector<Proc> listing;
  bool fail = false;
  Strings asked;
};

struct SeenCase {
  const char* what;
  std::vector<Step> steps;
  friend void PrintTo(const SeenCase& c, std::ostream* os) { *os << c.what; }
};

class SeenTest : public ::testing::TestWithParam<SeenCase> {};

TEST_P(SeenTest, EvaluatesEachProcessOnce) {
  Rig rig({});
  int i = 0;
  for (const Step& s : GetParam().steps) {
    if (s.fail)
      rig.lister->Set(base::Fail("CreateToolhelp32Snapshot: Access is denied."));
    else
      rig.lister->Set(s.listing);
    rig.eval->Clear();
    rig.w->Scan();
    EXPECT_EQ(rig.eval->Asked(), s.asked) << "scan " << i;
    ++i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Watcher, SeenTest,
    ::testing::Values(
        SeenCase{"a steady system is asked nothing after the first scan",
                 {{{P(kBase + 1, "a.exe"), P(kBase + 2, "b.exe")}, false, {"a.exe", "b.exe"}},
                  {{P(kBase + 1, "a.exe"), P(kBase + 2, "b.exe")}, false, {}},
                  {{P(kBase + 2, "b.exe"), P(kBase + 1, "a.exe")}, false, {}}}},
        SeenCase{"a new process is asked about, in listing order",
                 {{{P(kBase + 1, "a.exe")}, false, {"a.exe"}},
                  {{P(kBase + 3, "c.exe"), P(kBase + 1, "a.exe"), P(kBase + 2, "b.exe")}, false, {"c.exe", "b.exe"}}}},
        SeenCase{"a PID taken over by another program between two scans is asked about again",
                 {{{P(kBase + 1, "a.exe")}, false, {"a.exe"}},
                  {{P(kBase + 1, "game.exe")}, false, {"game.exe"}},
                  {{P(kBase + 1, "game.exe")}, false, {}}}},
        SeenCase{"a PID absent from one scan is forgotten and asked about when it comes back",
                 {{{P(kBase + 1, "a.exe")}, false, {"a.exe"}},
                  {{}, false, {}},
                  {{P(kBase + 1, "game.exe")}, false, {"game.exe"}}}},
        SeenCase{"a failed listing forgets nothing",
                 {{{P(kBase + 1, "a.exe")}, false, {"a.exe"}},
                  {{}, true, {}},
                  {{P(kBase + 1, "a.exe"), P(kBase + 2, "b.exe")}, false, {"b.exe"}}}},
        SeenCase{"a failed first listing leaves everything to the next",
                 {{{}, true, {}}, {{P(kBase + 1, "a.exe")}, false, {"a.exe"}}}},
        SeenCase{"a PID listed twice in one scan is asked about once",
                 {{{P(kBase + 1, "a.exe"), P(kBase + 1, "a.exe")}, false, {"a.exe"}}}}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

// What evaluate does with a blocked process under each setting.
struct ActionCase {
  const char* what;
  bool networkOnly;
  bool killOnLaunch;
  bool withKiller;
  bool failCut;
  bool failKill;
  Strings calls;
  Strings reports;
  friend void PrintTo(const ActionCase& c, std::ostream* os) { *os << c.what; }
};

class ActionTest : public ::testing::TestWithParam<ActionCase> {};

TEST_P(ActionTest, ActsAndReports) {
  const ActionCase& c = GetParam();
  auto lister = std::make_shared<FakeLister>();
  auto killer = std::make_shared<FakeKiller>();
  killer->FailCut = c.failCut;
  killer->FailKill = c.failKill;
  Reports reports;
  Watcher w(lister, c.withKiller ? killer : nullptr, std::make_shared<NameEvaluator>(std::set<std::string>{"game.exe"}),
            reports.Callback());
  w.SetNetworkOnly(c.networkOnly);
  w.SetKillOnLaunch(c.killOnLaunch);
  lister->Set(std::vector<Proc>{P(kBase + 1, "ok.exe"), P(kBase + 2, "game.exe")});
  w.Scan();
  w.Scan();  // a process acted on stays seen: nothing is tried twice, whatever the outcome
  EXPECT_EQ(killer->Calls(), c.calls);
  EXPECT_EQ(reports.Items(), c.reports);
}

const std::string kGame = "game.exe " + std::to_string(kBase + 2) + " ";
const std::string kKill = "kill " + std::to_string(kBase + 2);
const std::string kCut = "cut " + std::to_string(kBase + 2);

INSTANTIATE_TEST_SUITE_P(
    Watcher, ActionTest,
    ::testing::Values(
        ActionCase{"the enforcer's settings kill", false, true, true, false, false, {kKill}, {kGame + "killed"}},
        ActionCase{"a failed kill still reports killed", false, true, true, false, true, {kKill}, {kGame + "killed"}},
        ActionCase{"without kill-on-launch only flagged", false, false, true, false, false, {}, {kGame + "flagged"}},
        ActionCase{"without a killer only flagged", false, true, false, false, false, {}, {kGame + "flagged"}},
        ActionCase{"network-only cuts", true, true, true, false, false, {kCut}, {kGame + "network_blocked"}},
        ActionCase{"a failed cut falls back to a kill", true, true, true, true, false, {kCut, kKill}, {kGame + "killed"}},
        ActionCase{"a failed cut and a failed kill still report killed", true, true, true, true, true, {kCut, kKill},
                   {kGame + "killed"}},
        ActionCase{"a failed cut without kill-on-launch leaves it running", true, false, true, true, false, {kCut},
                   {kGame + "flagged"}},
        ActionCase{"network-only without a killer only flagged", true, true, false, false, false, {},
                   {kGame + "flagged"}}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

TEST(Watcher, WithoutEvaluatorNothingIsBlocked) {
  auto lister = std::make_shared<FakeLister>();
  auto killer = std::make_shared<FakeKiller>();
  Reports reports;
  Watcher w(lister, killer, nullptr, reports.Callback());
  lister->Set(std::vector<Proc>{P(kBase + 1, "game.exe")});
  w.Scan();
  EXPECT_TRUE(killer->Calls().empty());
  EXPECT_TRUE(reports.Items().empty());
}

TEST(Watcher, WithoutCallbackStillKills) {
  auto lister = std::make_shared<FakeLister>();
  auto killer = std::make_shared<FakeKiller>();
  Watcher w(lister, killer, std::make_shared<NameEvaluator>(std::set<std::string>{"game.exe"}), nullptr);
  lister->Set(std::vector<Proc>{P(kBase + 1, "game.exe")});
  w.Scan();
  EXPECT_EQ(killer->Calls(), Strings{"kill " + std::to_string(kBase + 1)});
}

TEST(Watcher, TwoProcessesOfOneNameAreBothKilled) {
  Rig rig({"game.exe"});
  rig.lister->Set(std::vector<Proc>{P(kBase + 5, "game.exe"), P(kBase + 9, "game.exe")});
  rig.w->Scan();
  EXPECT_EQ(rig.killer->Calls(), (Strings{"kill " + std::to_string(kBase + 5), "kill " + std::to_string(kBase + 9)}));
  EXPECT_EQ(rig.reports.Items().size(), 2u);
}

TEST(Watcher, PathRulesAreAskedWithThePath) {
  Rig rig({"c:\\games\\game.exe"});
  Proc p = P(kBase + 1, "game.exe");
  p.Path = "c:\\games\\game.exe";
  rig.lister->Set(std::vector<Proc>{p});
  rig.w->Scan();
  EXPECT_EQ(rig.reports.Items(), Strings{"game.exe " + std::to_string(kBase + 1) + " killed"});
}

// The agent, its tray program and the system's own processes survive any rule, and nothing is
// reported for them. The tray is known by its installed path and the agent by its image (another
// process started from it too), never by a file name: a program named like the tray elsewhere is
// killed like any other.
TEST(Watcher, NeverTouchesTheAgentTheTrayOrCriticalProcesses) {
  auto killer = std::make_shared<FakeCriticalKiller>(std::set<std::uint32_t>{kBase + 3});
  Rig rig({"ostrel.exe", "ostrel-tray.exe", "csrss.exe", "game.exe", "system", "init", "procwatch_test",
           "procwatch_test.exe"},
          killer);
  rig.w->SetSparedPaths({"C:\\Program Files\\Ostrel\\ostrel-tray.exe"});
  auto at = [](std::uint32_t pid, std::string path) {
    Proc p = P(pid, base::ImageName(path));
    p.Path = std::move(path);
    return p;
  };
  std::vector<Proc> listing = {P(ownPID(), "ostrel.exe"), at(kBase + 2, "c:/program files/ostrel/OSTREL-TRAY.exe"),
                               P(kBase + 3, "csrss.exe"), P(kBase + 4, "game.exe"),
                               at(kBase + 5, "C:\\Users\\kid\\ostrel-tray.exe"), P(kBase + 6, "ostrel-tray.exe"),
                               at(kBase + 7, OwnImagePath())};
  for (std::uint32_t pid : {0u, 1u, 4u})
    if (systemPID(pid)) listing.push_back(P(pid, pid == 1 ? "init" : "system"));
  rig.lister->Set(listing);
  rig.w->Scan();
  rig.w->Scan();
  EXPECT_FALSE(OwnImagePath().empty());
  EXPECT_EQ(killer->Calls(), (Strings{"kill " + std::to_string(kBase + 4), "kill " + std::to_string(kBase + 5),
                                      "kill " + std::to_string(kBase + 6)}));
  EXPECT_EQ(rig.reports.Items(), (Strings{"game.exe " + std::to_string(kBase + 4) + " killed",
                                          "ostrel-tray.exe " + std::to_string(kBase + 5) + " killed",
                                          "ostrel-tray.exe " + std::to_string(kBase + 6) + " killed"}));
  // Each was asked about once, like any other process, and stays seen.
  EXPECT_EQ(rig.eval->Asked().size(), listing.size());
}

TEST(Watcher, SystemPIDsOfThisPlatformAreNotEveryLowNumber) {
  EXPECT_FALSE(systemPID(2));
  EXPECT_FALSE(systemPID(8));
  EXPECT_FALSE(systemPID(ownPID()));
}

// A killed program started again at once may get its PID back before a pass misses it: its start
// time tells it from the process that was killed, which stays seen while it lingers.
TEST(Watcher, AKilledProgramsPIDTakenOverIsAskedAboutAgain) {
  auto lister = std::make_shared<testing::FakeIdentLister>();
  auto killer = std::make_shared<FakeKiller>();
  auto eval = std::make_shared<NameEvaluator>(std::set<std::string>{"game.exe"});
  Reports reports;
  Watcher w(lister, killer, eval, reports.Callback());
  lister->Set({P(kBase + 1, "game.exe"), P(kBase + 2, "ok.exe")});
  lister->SetStarted(kBase + 1, 100);
  lister->SetStarted(kBase + 2, 50);
  w.Scan();
  w.Scan();  // the killed process still listed: the same start, not tried again
  lister->SetStarted(kBase + 1, 200);
  lister->SetStarted(kBase + 2, 300);  // a process never acted on is not asked about its start
  w.Scan();
  const std::string kill = "kill " + std::to_string(kBase + 1);
  EXPECT_EQ(killer->Calls(), (Strings{kill, kill}));
  EXPECT_EQ(reports.Items().size(), 2u);
  // An allowed program is asked about twice: by name and path, then with its image read.
  EXPECT_EQ(eval->Asked(), (Strings{"game.exe", "ok.exe", "ok.exe", "game.exe"}));
}

TEST(Watcher, ReevaluateAsksAboutEveryProcessOnce) {
  Rig rig({});
  rig.lister->Set(std::vector<Proc>{P(kBase + 1, "a.exe"), P(kBase + 2, "b.exe")});
  rig.w->Scan();
  rig.eval->Clear();
  rig.w->Reevaluate();
  rig.w->Scan();
  EXPECT_EQ(rig.eval->Asked(), (Strings{"a.exe", "b.exe"}));
  rig.eval->Clear();
  rig.w->Scan();
  EXPECT_TRUE(rig.eval->Asked().empty());
}

TEST(Watcher, ReevaluateCatchesAProgramBlockedWhileItRuns) {
  struct Switchable final : Evaluator {
    std::atomic<bool> block{false};
    std::string AppBlocked(const Proc& p) override { return block && p.Name == "game.exe" ? "name" : ""; }
  };
  auto eval = std::make_shared<Switchable>();
  auto lister = std::make_shared<FakeLister>();
  auto killer = std::make_shared<FakeKiller>();
  Watcher w(lister, killer, eval, nullptr);
  lister->Set(std::vector<Proc>{P(kBase + 1, "game.exe")});
  w.Scan();
  eval->block = true;
  w.Scan();
  EXPECT_TRUE(killer->Calls().empty());  // seen already: the new rule alone does not reach it
  w.Reevaluate();
  w.Scan();
  EXPECT_EQ(killer->Calls(), Strings{"kill " + std::to_string(kBase + 1)});
}

TEST(Run, WithoutListerReturnsAtOnce) {
  Watcher w(nullptr, nullptr, nullptr, nullptr);
  EXPECT_TRUE(w.Run(base::Context::Background()));
}

// The first scan runs before the first tick; cancelling ends Run during a long wait.
TEST(Run, ScansAtOnceAndEndsWithTheContext) {
  Rig rig({"game.exe"});
  rig.w->SetInterval(std::chrono::hours(1));
  rig.lister->Set(std::vector<Proc>{P(kBase + 1, "game.exe")});
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::jthread t([&, c = ctx] { EXPECT_TRUE(rig.w->Run(c)); });
  EXPECT_TRUE(rig.reports.WaitFor(1, std::chrono::seconds(20)));
  cancel();
  t.join();
  EXPECT_EQ(rig.reports.Items(), Strings{"game.exe " + std::to_string(kBase + 1) + " killed"});
}

// A program started while the watcher runs is caught by a later tick.
TEST(Run, CatchesAProgramStartedLater) {
  Rig rig({"game.exe"});
  rig.w->SetInterval(std::chrono::milliseconds(10));
  rig.lister->Set(std::vector<Proc>{P(kBase + 1, "ok.exe")});
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::ScopedCancel stop(cancel);
  std::jthread t([&, c = ctx] { rig.w->Run(c); });
  ASSERT_TRUE(rig.lister->WaitCalls(3));  // a few passes over the system as it was
  rig.lister->Set(std::vector<Proc>{P(kBase + 1, "ok.exe"), P(kBase + 2, "game.exe")});
  EXPECT_TRUE(rig.reports.WaitFor(1, std::chrono::seconds(20)));
  cancel();
  t.join();
  EXPECT_EQ(rig.reports.Items(), Strings{"game.exe " + std::to_string(kBase + 2) + " killed"});
}

// A program started again and again is read once; a file changed in place (size or last-write
// time) is read again; a failed read is not kept; the least recently used image goes first.
TEST(ImageCache, ReadsEachImageOnce) {
  ImageCache cache;
  int reads = 0;
  auto reader = [&](std::string digest) {
    return [&reads, digest](bool withDigest) -> std::optional<Image> {
      ++reads;
      if (digest.empty()) return std::nullopt;
      Image i;
      i.OriginalName = "game.exe";
      if (withDigest) i.SHA256 = digest;
      return i;
    };
  };
  ImageCache::Key game{"c:\\games\\game.exe", 100, 7};
  EXPECT_EQ(cache.Get(game, true, reader("aa"))->SHA256, "aa");
  EXPECT_EQ(cache.Get(game, true, reader("bb"))->SHA256, "aa");
  EXPECT_EQ(reads, 1);
  ImageCache::Key grown = game, touched = game;
  grown.size = 101;
  touched.modified = 8;
  EXPECT_EQ(cache.Get(grown, true, reader("cc"))->SHA256, "cc");
  EXPECT_EQ(cache.Get(touched, true, reader("dd"))->SHA256, "dd");
  EXPECT_EQ(cache.Get(touched, true, reader("ee"))->SHA256, "dd");
  EXPECT_EQ(reads, 3);
  ImageCache::Key gone{"c:\\gone.exe", 1, 1};
  EXPECT_FALSE(cache.Get(gone, true, reader("")));
  EXPECT_EQ(cache.Get(gone, true, reader("ff"))->SHA256, "ff");
  EXPECT_EQ(cache.Reads(), 5u);

  // Full: the image not asked for the longest goes, the one just asked for stays.
  for (std::size_t i = 0; i < ImageCache::kMaxImages; ++i) {
    (void)cache.Get(touched, true, reader("never"));
    (void)cache.Get({"p" + std::to_string(i), 1, 1}, true, reader("x"));
  }
  std::uint64_t before = cache.Reads();
  EXPECT_EQ(cache.Get(touched, true, reader("zz"))->SHA256, "dd");
  EXPECT_EQ(cache.Get(gone, true, reader("yy"))->SHA256, "yy");
  EXPECT_EQ(cache.Reads(), before + 1);

  // Read without its digest, an image is read again when the digest is wanted, and not after.
  ImageCache::Key notes{"c:\\notes.exe", 5, 5};
  EXPECT_EQ(cache.Get(notes, false, reader("n1"))->SHA256, "");
  EXPECT_EQ(cache.Get(notes, false, reader("n2"))->OriginalName, "game.exe");
  EXPECT_EQ(cache.Get(notes, true, reader("n3"))->SHA256, "n3");
  EXPECT_EQ(cache.Get(notes, false, reader("n4"))->SHA256, "n3");
  EXPECT_EQ(cache.Get(notes, true, reader("n5"))->SHA256, "n3");
  EXPECT_EQ(cache.Reads(), before + 3);
}

TEST(Sha256Stream, DigestsInPiecesOrFails) {
  std::string data(200000, 'x');
  std::size_t at = 0;
  std::string got = sha256Stream([&](char* buf, std::size_t n) -> std::ptrdiff_t {
    std::size_t k = std::min<std::size_t>(n, std::min<std::size_t>(data.size() - at, 1000));
    data.copy(buf, k, at);
    at += k;
    return static_cast<std::ptrdiff_t>(k);
  });
  EXPECT_EQ(got, base::HexEncode(base::Sha256(data)));
  EXPECT_EQ(sha256Stream([](char*, std::size_t) -> std::ptrdiff_t { return 0; }),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  int calls = 0;
  EXPECT_EQ(sha256Stream([&](char*, std::size_t n) -> std::ptrdiff_t { return ++calls == 1 ? static_cast<std::ptrdiff_t>(n) : -1; }),
            "");
}

TEST(PathKey, FoldsCaseAndSlashes) {
  EXPECT_EQ(PathKey("C:/Program Files\\Ostrel/OSTREL-TRAY.exe"), "c:\\program files\\ostrel\\ostrel-tray.exe");
  EXPECT_EQ(PathKey("/opt/Ostrel/ÉCOLE"), "\\opt\\ostrel\\école");
}

TEST(ImageName, Cases) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"/usr/bin/sleep", "sleep"},
      {"/tmp/x/Game.EXE", "game.exe"},
      {"/tmp/x/game (deleted)", "game"},
      {"/tmp/x/ (deleted)", " (deleted)"},  // a file of that name, still there
      {" (deleted)", " (deleted)"},  // nothing but the marker: a name of its own
      {"C:\\Games\\App.EXE", "app.exe"},
      {"plain", "plain"},
      {"/tmp/ÉCOLE.exe", "école.exe"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(base::ImageName(withoutDeleted(c.in)), c.want) << c.in;
}

}  // namespace
}  // namespace ostrel::procwatch
