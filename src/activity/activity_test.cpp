#include "activity/activity.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace ostrel::activity {
namespace {

using namespace std::chrono_literals;

// A wall clock the test moves by hand.
class FakeClock {
 public:
  static constexpr std::int64_t kStart = 1'700'000'000;
  base::NowFunc func() {
    return [this] { return base::Time::FromUnix(kStart).Add(std::chrono::nanoseconds(offset_.load())); };
  }
  // Sets the clock to start + d (d may be negative: the clock set back).
  void set(std::chrono::nanoseconds d) { offset_.store(d.count()); }
  base::Time at(std::chrono::nanoseconds d) const { return base::Time::FromUnix(kStart).Add(d); }

 private:
  std::atomic<std::int64_t> offset_{0};
};

std::vector<std::string> domains(const std::vector<Web>& web) {
  std::vector<std::string> out;
  for (const auto& w : web) out.push_back(w.Domain);
  return out;
}

App* findApp(std::vector<App>& apps, std::string_view process, std::string_view title) {
  for (auto& a : apps)
    if (a.Process == process && a.WindowTitle == title) return &a;
  return nullptr;
}

TEST(CollectorTest, WebRecordCarriesTextsAndTime) {
  FakeClock clock;
  clock.set(1500ms);
  Collector c(clock.func());
  c.AddWeb("example.com", "https://example.com/x", "allow", "news");
  auto [web, apps] = c.Drain();
  ASSERT_EQ(web.size(), 1u);
  EXPECT_EQ(web[0].Domain, "example.com");
  EXPECT_EQ(web[0].URL, "https://example.com/x");
  EXPECT_EQ(web[0].Action, "allow");
  EXPECT_EQ(web[0].Category, "news");
  EXPECT_EQ(web[0].At, clock.at(1500ms));
  EXPECT_EQ(web[0].At.RFC3339(), "2023-11-14T22:13:21.5Z");
  EXPECT_TRUE(apps.empty());
}

struct RepeatCase {
  const char* name;
  const char* firstDomain;
  const char* firstAction;
  const char* secondDomain;
  const char* secondAction;
  std::chrono::nanoseconds gap;
  size_t want;
};

class RepeatTest : public ::testing::TestWithParam<RepeatCase> {};

TEST_P(RepeatTest, SecondLookUp) {
  const auto& tc = GetParam();
  FakeClock clock;
  Collector c(clock.func());
  c.AddWeb(tc.firstDomain, "", tc.firstAction, "");
  clock.set(tc.gap);
  c.AddWeb(tc.secondDomain, "", tc.secondAction, "");
  EXPECT_EQ(c.Drain().first.size(), tc.want);
}

INSTANTIATE_TEST_SUITE_P(
    Collector, RepeatTest,
    ::testing::Values(RepeatCase{"AllowAllow59s", "a.com", "allow", "a.com", "allow", 59s, 1},
                      RepeatCase{"AllowAllowJustUnder60s", "a.com", "allow", "a.com", "allow", 60s - 1ns, 1},
                      RepeatCase{"AllowAllow60s", "a.com", "allow", "a.com", "allow", 60s, 2},
                      RepeatCase{"OtherDomain", "a.com", "allow", "b.com", "allow", 0s, 2},
                      RepeatCase{"BlockThenAllow", "a.com", "block", "a.com", "allow", 10s, 2},
                      RepeatCase{"AllowThenBlock", "a.com", "allow", "a.com", "block", 1s, 2},
                      RepeatCase{"BlockBlock", "a.com", "block", "a.com", "block", 0s, 2},
                      RepeatCase{"CapitalBlockIsNotBlock", "a.com", "allow", "a.com", "Block", 1s, 1},
                      RepeatCase{"EmptyActionIsNotBlock", "a.com", "allow", "a.com", "", 1s, 1},
                      RepeatCase{"KeyIsDomainWhateverAction", "a.com", "Block", "a.com", "allow", 1s, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CollectorTest, ClockSetBackKeepsSuppressingUntilPastStoredTimeBy60s) {
  FakeClock clock;
  Collector c(clock.func());
  c.AddWeb("a.com", "", "allow", "");
  clock.set(-300s);
  EXPECT_EQ(c.Drain().first.size(), 1u);  // the entry lies in the future: not pruned
  c.AddWeb("a.com", "", "allow", "");
  clock.set(59s);
  c.AddWeb("a.com", "", "allow", "");
  EXPECT_TRUE(c.Drain().first.empty());
  clock.set(60s);
  c.AddWeb("a.com", "", "allow", "");
  EXPECT_EQ(c.Drain().first.size(), 1u);
}

// Pruning shows only when the clock later goes back: a pruned domain is no longer suppressed.
TEST(CollectorTest, DrainForgetsRepeatTimesOlderThan120s) {
  struct Case {
    std::chrono::nanoseconds drainAt;
    size_t wantAfterSetBack;
  };
  for (auto tc : {Case{120s, 0}, Case{120s + 1ns, 1}}) {
    FakeClock clock;
    Collector c(clock.func());
    c.AddWeb("a.com", "", "allow", "");
    clock.set(tc.drainAt);
    c.Drain();
    clock.set(10s);
    c.AddWeb("a.com", "", "allow", "");
    EXPECT_EQ(c.Drain().first.size(), tc.wantAfterSetBack) << "drain at " << tc.drainAt.count() << "ns";
  }
}

// Between drains the repeat table holds the newest kMaxRepeats domains: one name more drops the
// oldest, whose next look-up is recorded again, while a domain refreshed since is kept.
TEST(CollectorTest, RepeatTableKeepsTheNewestDomains) {
  FakeClock clock;
  Collector c(clock.func());
  c.AddWeb("first.com", "", "allow", "");
  c.AddWeb("second.com", "", "allow", "");
  clock.set(61s);
  c.AddWeb("first.com", "", "allow", "");  // recorded again: now the newer of the two
  for (std::size_t i = 0; i + 1 < kMaxRepeats; ++i) c.AddWeb(fmt::format("d{}.com", i), "", "allow", "");
  c.Drain();
  clock.set(62s);
  c.AddWeb("first.com", "", "allow", "");   // kept: a repeat
  c.AddWeb(fmt::format("d{}.com", kMaxRepeats - 2), "", "allow", "");  // kept: a repeat
  c.AddWeb("second.com", "", "allow", "");  // dropped: recorded
  EXPECT_EQ(domains(c.Drain().first), std::vector<std::string>{"second.com"});
}

TEST(CollectorTest, WebIgnoredWhenDisabledOrDomainEmpty) {
  Collector c;
  c.AddWeb("kept.com", "", "allow", "");
  c.SetWebEnabled(false);
  EXPECT_FALSE(c.WebEnabled());
  c.AddWeb("off.com", "", "block", "");
  c.SetWebEnabled(true);
  c.AddWeb("", "", "block", "");
  // Switching off did not discard what was held.
  EXPECT_EQ(domains(c.Drain().first), std::vector<std::string>{"kept.com"});
  // A look-up ignored while off did not start a quiet period either.
  c.AddWeb("off.com", "", "allow", "");
  EXPECT_EQ(c.Drain().first.size(), 1u);
}

TEST(CollectorTest, WebListKeepsNewest5000) {
  Collector c;
  for (int i = 0; i < 5002; ++i) c.AddWeb("d" + std::to_string(i) + ".com", "", "block", "");
  auto web = c.Drain().first;
  ASSERT_EQ(web.size(), kMaxWeb);
  EXPECT_EQ(web.front().Domain, "d2.com");
  EXPECT_EQ(web.back().Domain, "d5001.com");
}

TEST(CollectorTest, AppSecondsAccumulatePerProcessAndTitle) {
  FakeClock clock;
  Collector c(clock.func());
  c.AddAppSeconds("app.exe", "One", 5);
  clock.set(5s);
  c.AddAppSeconds("app.exe", "One", 3);  // a tray report for the same window adds up
  c.AddAppSeconds("app.exe", "Two", 5);
  c.AddAppSeconds("app.exe", "", 1);
  auto apps = c.Drain().second;
  ASSERT_EQ(apps.size(), 3u);
  App* one = findApp(apps, "app.exe", "One");
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(one->ActiveSec, 8);
  EXPECT_EQ(one->At, clock.at(0s));  // first credit of the period
  App* two = findApp(apps, "app.exe", "Two");
  ASSERT_NE(two, nullptr);
  EXPECT_EQ(two->ActiveSec, 5);
  EXPECT_EQ(two->At, clock.at(5s));
  ASSERT_NE(findApp(apps, "app.exe", ""), nullptr);
}

TEST(CollectorTest, TitleWithBarIsKeptVerbatimAndMayShareAKey) {
  Collector c;
  c.AddAppSeconds("a", "b|c", 2);
  c.AddAppSeconds("a|b", "c", 3);
  auto apps = c.Drain().second;
  ASSERT_EQ(apps.size(), 1u);
  EXPECT_EQ(apps[0].Process, "a");
  EXPECT_EQ(apps[0].WindowTitle, "b|c");
  EXPECT_EQ(apps[0].ActiveSec, 5);
}

TEST(CollectorTest, AppSecondsIgnored) {
  struct Case {
    const char* name;
    const char* process;
    std::int64_t seconds;
    bool enabled;
  };
  for (auto tc : {Case{"zero seconds", "app.exe", 0, true}, Case{"negative seconds", "app.exe", -5, true},
                  Case{"empty process", "", 5, true}, Case{"switched off", "app.exe", 5, false}}) {
    Collector c;
    c.SetAppEnabled(tc.enabled);
    c.AddAppSeconds(tc.process, "t", tc.seconds);
    EXPECT_TRUE(c.Drain().second.empty()) << tc.name;
  }
}

TEST(CollectorTest, NewWindowsBeyond2000AreDroppedWhileExistingOnesGrow) {
  Collector c;
  for (size_t i = 0; i < kMaxApps; ++i) c.AddAppSeconds("p" + std::to_string(i), "t", 1);
  c.AddAppSeconds("new.exe", "t", 7);
  c.AddAppSeconds("p0", "t", 4);
  auto apps = c.Drain().second;
  EXPECT_EQ(apps.size(), kMaxApps);
  EXPECT_EQ(findApp(apps, "new.exe", "t"), nullptr);
  ASSERT_NE(findApp(apps, "p0", "t"), nullptr);
  EXPECT_EQ(findApp(apps, "p0", "t")->ActiveSec, 5);
  // A drain starts a new period with room again.
  c.AddAppSeconds("new.exe", "t", 7);
  EXPECT_EQ(c.Drain().second.size(), 1u);
}

TEST(CollectorTest, DrainEmptiesAndStartsANewPeriod) {
  FakeClock clock;
  Collector c(clock.func());
  c.AddWeb("a.com", "", "block", "");
  c.AddAppSeconds("app.exe", "t", 5);
  auto [web, apps] = c.Drain();
  EXPECT_EQ(web.size(), 1u);
  EXPECT_EQ(apps.size(), 1u);
  auto [web2, apps2] = c.Drain();
  EXPECT_TRUE(web2.empty());
  EXPECT_TRUE(apps2.empty());
  clock.set(60s);
  c.AddAppSeconds("app.exe", "t", 5);
  apps = c.Drain().second;
  ASSERT_EQ(apps.size(), 1u);
  EXPECT_EQ(apps[0].ActiveSec, 5);
  EXPECT_EQ(apps[0].At, clock.at(60s));
}

TEST(CollectorTest, RequeuePutsOldRecordsFirst) {
  Collector c;
  c.AddWeb("old1.com", "", "block", "");
  c.AddWeb("old2.com", "", "block", "");
  auto [web, apps] = c.Drain();
  c.AddWeb("new.com", "", "block", "");
  c.Requeue(std::move(web), std::move(apps));
  EXPECT_EQ(domains(c.Drain().first), (std::vector<std::string>{"old1.com", "old2.com", "new.com"}));
}

TEST(CollectorTest, RequeueKeepsNewest5000) {
  Collector c;
  std::vector<Web> old;
  for (int i = 0; i < 4000; ++i) old.push_back(Web{"old" + std::to_string(i), "", "block", "", {}});
  for (int i = 0; i < 2000; ++i) c.AddWeb("new" + std::to_string(i), "", "block", "");
  c.Requeue(std::move(old), {});
  auto web = c.Drain().first;
  ASSERT_EQ(web.size(), kMaxWeb);
  EXPECT_EQ(web.front().Domain, "old1000");
  EXPECT_EQ(web[2999].Domain, "old3999");
  EXPECT_EQ(web[3000].Domain, "new0");
  EXPECT_EQ(web.back().Domain, "new1999");
}

TEST(CollectorTest, RequeueMergesApps) {
  FakeClock clock;
  Collector c(clock.func());
  base::Time early = clock.at(-60s);
  clock.set(10s);
  c.AddAppSeconds("app.exe", "t", 5);
  c.Requeue({}, {App{"app.exe", "t", 30, early}, App{"other.exe", "", 12, early}});
  auto apps = c.Drain().second;
  ASSERT_EQ(apps.size(), 2u);
  App* app = findApp(apps, "app.exe", "t");
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(app->ActiveSec, 35);
  EXPECT_EQ(app->At, clock.at(10s));  // the held record keeps its own start
  App* other = findApp(apps, "other.exe", "");
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(other->ActiveSec, 12);
  EXPECT_EQ(other->At, early);
}

TEST(CollectorTest, RequeueDropsNewWindowsBeyond2000) {
  Collector c;
  for (size_t i = 0; i < kMaxApps; ++i) c.AddAppSeconds("p" + std::to_string(i), "t", 1);
  c.Requeue({}, {App{"p1", "t", 10, {}}, App{"extra.exe", "t", 10, {}}});
  auto apps = c.Drain().second;
  EXPECT_EQ(apps.size(), kMaxApps);
  EXPECT_EQ(findApp(apps, "extra.exe", "t"), nullptr);
  EXPECT_EQ(findApp(apps, "p1", "t")->ActiveSec, 11);
}

TEST(CollectorTest, RequeueIgnoresSwitchesAndRepeatTimes) {
  Collector c;
  c.SetWebEnabled(false);
  c.SetAppEnabled(false);
  c.Requeue({Web{"a.com", "", "allow", "", {}}}, {App{"app.exe", "t", 5, {}}});
  auto [web, apps] = c.Drain();
  EXPECT_EQ(web.size(), 1u);
  EXPECT_EQ(apps.size(), 1u);
  // The requeued allow record did not start a quiet period for its domain.
  c.SetWebEnabled(true);
  c.AddWeb("a.com", "", "allow", "");
  EXPECT_EQ(c.Drain().first.size(), 1u);
}

TEST(CollectorTest, NewCollectorStartsEmptyWithBothSwitchesOn) {
  auto c = NewCollector();
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(c->WebEnabled());
  EXPECT_TRUE(c->AppEnabled());
  auto [web, apps] = c->Drain();
  EXPECT_TRUE(web.empty());
  EXPECT_TRUE(apps.empty());
}

// Producers, an uploader that drains and requeues, and a policy task flipping switches, all at
// once: nothing is lost or counted twice (run under ThreadSanitizer by the tsan preset).
TEST(CollectorTest, ConcurrentProducersAndUploaderLoseNothing) {
  auto c = NewCollector();
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 1000;  // 4000 block records stay under the 5000 limit
  std::atomic<int> running{kProducers};
  std::vector<Web> gotWeb;
  std::int64_t gotSec = 0;
  {
    std::vector<std::jthread> threads;
    for (int p = 0; p < kProducers; ++p) {
      threads.emplace_back([&, p] {
        for (int i = 0; i < kPerProducer; ++i) {
          c->AddWeb("p" + std::to_string(p) + "-" + std::to_string(i), "", "block", "");
          c->AddAppSeconds("app" + std::to_string(i % 8) + ".exe", "t", 2);
          c->AddWeb("shared.com", "", "allow", "");
        }
        running.fetch_sub(1);
      });
    }
    threads.emplace_back([&] {
      bool requeue = false;
      while (running.load() > 0) {
        auto [web, apps] = c->Drain();
        if (requeue) {
          c->Requeue(std::move(web), std::move(apps));  // an upload that failed
        } else {
          for (auto& w : web) gotWeb.push_back(std::move(w));
          for (auto& a : apps) gotSec += a.ActiveSec;
        }
        requeue = !requeue;
      }
    });
    threads.emplace_back([&] {
      while (running.load() > 0) {
        c->SetWebEnabled(true);
        c->SetAppEnabled(c->AppEnabled());
      }
    });
  }
  auto [web, apps] = c->Drain();
  for (auto& w : web) gotWeb.push_back(std::move(w));
  for (auto& a : apps) gotSec += a.ActiveSec;

  EXPECT_EQ(gotSec, std::int64_t{kProducers} * kPerProducer * 2);
  std::vector<std::string> blocked;
  int shared = 0;
  for (const auto& w : gotWeb) {
    if (w.Domain == "shared.com")
      ++shared;
    else
      blocked.push_back(w.Domain);
  }
  std::sort(blocked.begin(), blocked.end());
  EXPECT_EQ(std::unique(blocked.begin(), blocked.end()), blocked.end());
  EXPECT_EQ(blocked.size(), size_t{kProducers} * kPerProducer);
  EXPECT_EQ(shared, 1);  // one allowed look-up within 60 s of real time
}

}  // namespace
}  // namespace ostrel::activity
