#include "procwatch/procwatch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <thread>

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

Proc PS(std::uint32_t pid, std::string name, std::uint64_t started) {
  Proc p = P(pid, std::move(name));
  p.Started = started;
  return p;
}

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
        SeenCase{"a PID listed again under its name with another start time is another process",
                 {{{PS(kBase + 1, "a.exe", 100)}, false, {"a.exe"}},
                  {{PS(kBase + 1, "a.exe", 100)}, false, {}},
                  {{PS(kBase + 1, "a.exe", 200)}, false, {"a.exe"}},
                  {{PS(kBase + 1, "a.exe", 200)}, false, {}}}},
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

// A lister with start notices: Look answers from the processes set, and the feed hands out the
// batches pushed, in order, one per Wait.
class NoticeLister final : public FakeLister, public StartNotices {
 public:
  class Feed final : public StartFeed {
   public:
    bool Wait(std::chrono::steady_clock::time_point until, std::vector<Start>& starts) override {
      std::unique_lock lock(mu_);
      waiting_ = true;
      cv_.notify_all();
      cv_.wait_until(lock, until, [&] { return !batches_.empty() || woken_; });
      waiting_ = false;
      if (std::exchange(woken_, false) || batches_.empty()) return true;
      auto [batch, lost] = std::move(batches_.front());
      batches_.pop_front();
      starts.insert(starts.end(), batch.begin(), batch.end());
      return !lost;
    }
    void Wake() override {
      std::lock_guard lock(mu_);
      woken_ = true;
      cv_.notify_all();
    }
    void Push(std::vector<Start> starts, bool lost = false) {
      std::lock_guard lock(mu_);
      batches_.emplace_back(std::move(starts), lost);
      cv_.notify_all();
    }
    // Waits until every batch was handled and the watcher waits for more.
    bool Idle() {
      std::unique_lock lock(mu_);
      return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return batches_.empty() && waiting_; });
    }

   private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::pair<std::vector<Start>, bool>> batches_;
    bool woken_ = false;
    bool waiting_ = false;
  };

  explicit NoticeLister(bool offer) : offer_(offer) {}
  std::unique_ptr<StartFeed> Subscribe() override {
    if (!offer_) return nullptr;
    auto feed = std::make_unique<Feed>();
    feed_ = feed.get();
    return feed;
  }
  std::optional<Proc> Look(std::uint32_t pid) override {
    std::lock_guard lock(mu_);
    auto it = procs_.find(pid);
    if (it == procs_.end()) return std::nullopt;
    return it->second;
  }
  void Running(const Proc& p) {
    std::lock_guard lock(mu_);
    procs_[p.PID] = p;
  }
  Feed* feed() { return feed_; }  // once Run subscribed

 private:
  bool offer_;
  std::atomic<Feed*> feed_{nullptr};
  std::mutex mu_;
  std::map<std::uint32_t, Proc> procs_;
};

struct NoticeRig {
  std::shared_ptr<NoticeLister> lister;
  std::shared_ptr<FakeKiller> killer = std::make_shared<FakeKiller>();
  std::shared_ptr<NameEvaluator> eval = std::make_shared<NameEvaluator>(std::set<std::string>{"game.exe"});
  Reports reports;
  Watcher w;
  base::Context ctx = base::Context::Background();
  base::CancelFunc cancel;
  std::jthread task;

  explicit NoticeRig(bool offer)
      : lister(std::make_shared<NoticeLister>(offer)), w(lister, killer, eval, reports.Callback()) {
    std::tie(ctx, cancel) = base::WithCancel(base::Context::Background());
  }
  void Start() {
    task = std::jthread([this] { EXPECT_TRUE(w.Run(ctx)); });
  }
  ~NoticeRig() {
    cancel();
  }
};

// Told of starts, the watcher judges each new program at once, with no listing: a fork of a
// program it left alone runs that program and is not asked about; an exec is; so is the child of
// a program it killed, or of one it never listed. A process gone before it is looked at is
// skipped, and an exec it already acted on under that name is not reported twice. Notices lost
// cost a full pass, and so does Reevaluate.
TEST(Run, JudgesProgramsAsTheyStart) {
  NoticeRig rig(true);
  rig.w.SetInterval(std::chrono::hours(1));
  rig.w.SetFullPassEvery(std::chrono::hours(1));
  rig.lister->Set(std::vector<Proc>{P(kBase + 1, "sh"), P(kBase + 2, "launcher.exe")});
  rig.Start();
  ASSERT_TRUE(rig.lister->WaitCalls(1));
  while (rig.lister->feed() == nullptr) std::this_thread::yield();
  NoticeLister::Feed& feed = *rig.lister->feed();
  ASSERT_TRUE(feed.Idle());
  EXPECT_EQ(rig.eval->Asked(), (Strings{"sh", "launcher.exe"}));
  rig.eval->Clear();

  rig.lister->Running(P(kBase + 3, "game.exe"));
  rig.lister->Running(P(kBase + 4, "game.exe"));
  rig.lister->Running(P(kBase + 5, "ok.exe"));
  feed.Push({{kBase + 3, kBase + 1},  // sh forks: a shell still
             {kBase + 3, 0},          // and execs the game
             {kBase + 4, kBase + 3},  // which forked before it died
             {kBase + 5, kBase + 99},
             {kBase + 6, 0},          // gone already
             {kBase + 3, 0}});        // told again: already killed
  ASSERT_TRUE(feed.Idle());
  EXPECT_EQ(rig.eval->Asked(), (Strings{"game.exe", "game.exe", "ok.exe"}));
  EXPECT_EQ(rig.reports.Items(), (Strings{"game.exe " + std::to_string(kBase + 3) + " killed",
                                          "game.exe " + std::to_string(kBase + 4) + " killed"}));
  EXPECT_EQ(rig.lister->Calls(), 1u);

  rig.eval->Clear();
  rig.lister->Set(std::vector<Proc>{P(kBase + 1, "sh"), P(kBase + 2, "launcher.exe"), P(kBase + 5, "ok.exe"),
                                    P(kBase + 7, "game.exe")});
  feed.Push({}, true);
  ASSERT_TRUE(feed.Idle());
  EXPECT_EQ(rig.lister->Calls(), 2u);
  EXPECT_EQ(rig.eval->Asked(), Strings{"game.exe"});
  EXPECT_EQ(rig.reports.Items().back(), "game.exe " + std::to_string(kBase + 7) + " killed");
  rig.w.Reevaluate();  // wakes the watcher for a pass
  EXPECT_TRUE(rig.lister->WaitCalls(3));
  rig.cancel();  // ends a wait on the feed
  rig.task.join();
}

// Where the system gives no notices, the watcher lists every interval.
TEST(Run, WithoutNoticesLists) {
  NoticeRig rig(false);
  rig.w.SetInterval(std::chrono::milliseconds(5));
  rig.w.SetFullPassEvery(std::chrono::hours(1));
  rig.Start();
  EXPECT_TRUE(rig.lister->WaitCalls(3));
}

// A lister whose change probe answers as set, counting the questions.
class ProbeLister final : public FakeLister, public ChangeProbe {
 public:
  bool Changed() override {
    probes.fetch_add(1);
    return changed.exchange(false);
  }
  // Waits for n more questions.
  void Probed(int n) {
    for (int at = probes.load() + n; probes.load() < at;) std::this_thread::yield();
  }
  std::atomic<bool> changed{false};
  std::atomic<int> probes{0};
};

// With a change probe the watcher lists only when it tells of a change, when Reevaluate asks
// for one, or when the full-pass period is over.
TEST(Run, ListsWhenTheProbeTellsOfAChange) {
  auto lister = std::make_shared<ProbeLister>();
  Watcher w(lister, nullptr, std::make_shared<NameEvaluator>(std::set<std::string>{}), nullptr);
  w.SetInterval(std::chrono::milliseconds(1));
  w.SetFullPassEvery(std::chrono::hours(1));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::ScopedCancel stop(cancel);
  std::jthread t([&w, c = ctx] { w.Run(c); });
  ASSERT_TRUE(lister->WaitCalls(1));  // the first pass, whatever the probe says
  lister->Probed(5);
  EXPECT_EQ(lister->Calls(), 1u);
  lister->changed = true;
  EXPECT_TRUE(lister->WaitCalls(2));
  w.Reevaluate();
  EXPECT_TRUE(lister->WaitCalls(3));
  lister->Probed(5);
  EXPECT_EQ(lister->Calls(), 3u);
  cancel();
  t.join();

  Watcher often(lister, nullptr, nullptr, nullptr);
  often.SetInterval(std::chrono::milliseconds(1));
  often.SetFullPassEvery(std::chrono::milliseconds(5));
  auto [ctx2, cancel2] = base::WithCancel(base::Context::Background());
  base::ScopedCancel stop2(cancel2);
  std::jthread t2([&often, c = ctx2] { often.Run(c); });
  EXPECT_TRUE(lister->WaitCalls(6));
  cancel2();
  t2.join();
}

// A killed program restarted as it goes can leave the listing's size as it was: while a killed
// program is still listed, every tick lists, whatever the probe says.
TEST(Run, ListsEveryTickWhileAKilledProgramLingers) {
  auto lister = std::make_shared<ProbeLister>();
  auto killer = std::make_shared<FakeKiller>();
  Watcher w(lister, killer, std::make_shared<NameEvaluator>(std::set<std::string>{"game.exe"}), nullptr);
  w.SetInterval(std::chrono::milliseconds(1));
  w.SetFullPassEvery(std::chrono::hours(1));
  lister->Set(std::vector<Proc>{P(kBase + 1, "game.exe")});
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::ScopedCancel stop(cancel);
  std::jthread t([&w, c = ctx] { w.Run(c); });
  EXPECT_TRUE(lister->WaitCalls(5));
  lister->Set(std::vector<Proc>{});
  lister->Probed(2);  // a pass has listed it gone
  std::size_t calls = lister->Calls();
  lister->Probed(5);
  EXPECT_EQ(lister->Calls(), calls);
  EXPECT_EQ(killer->Calls(), Strings{"kill " + std::to_string(kBase + 1)});
  cancel();
  t.join();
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
