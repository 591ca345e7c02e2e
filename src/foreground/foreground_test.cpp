#include "foreground/foreground_internal.h"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

#include "activity/activity.h"

namespace ostrel::foreground {
namespace {

using namespace std::chrono_literals;

TEST(ForegroundTest, PeriodAndCredit) {
  struct Case {
    std::chrono::nanoseconds interval;
    std::chrono::nanoseconds period;
    std::int64_t credit;
  };
  for (auto tc : {Case{0s, 5s, 5}, Case{-3s, 5s, 5}, Case{5s, 5s, 5}, Case{2900ms, 2900ms, 2},
                  Case{500ms, 500ms, 0}, Case{999ms, 999ms, 0}, Case{1s, 1s, 1}}) {
    auto period = samplePeriod(tc.interval);
    EXPECT_EQ(period, tc.period) << tc.interval.count();
    EXPECT_EQ(wholeSeconds(period), tc.credit) << tc.interval.count();
  }
}

TEST(ForegroundTest, cutTitleKeepsFirst200Bytes) {
  EXPECT_EQ(cutTitle(""), "");
  EXPECT_EQ(cutTitle(std::string(200, 'a')), std::string(200, 'a'));
  EXPECT_EQ(cutTitle(std::string(300, 'a')), std::string(200, 'a'));
  // 100 three-byte characters: the cut falls inside the 67th.
  std::string euros;
  for (int i = 0; i < 100; ++i) euros += "€";
  EXPECT_EQ(cutTitle(euros), euros.substr(0, 200));
}

// Hands out scripted answers; the last call cancels the loop.
class ScriptedSampler : public Sampler {
 public:
  ScriptedSampler(std::vector<std::optional<Sample>> script, base::CancelFunc cancel)
      : script_(script.begin(), script.end()), cancel_(std::move(cancel)) {}
  std::optional<Sample> Current() override {
    std::lock_guard lk(mu_);
    ++calls_;
    if (script_.empty()) return std::nullopt;
    auto s = script_.front();
    script_.pop_front();
    if (script_.empty() && cancel_) cancel_();
    return s;
  }
  int calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::deque<std::optional<Sample>> script_;
  base::CancelFunc cancel_;
  int calls_ = 0;
};

class RecordingSink : public Sink {
 public:
  using Call = std::tuple<std::string, std::string, std::int64_t>;
  void AddAppSeconds(std::string_view process, std::string_view title, std::int64_t seconds) override {
    std::lock_guard lk(mu_);
    calls_.emplace_back(process, title, seconds);
  }
  std::vector<Call> calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::vector<Call> calls_;
};

TEST(ForegroundRunTest, ReturnsAtOnceWithoutSamplerOrSink) {
  // The context never ends: only an early return lets these calls finish.
  RecordingSink sink;
  ScriptedSampler sampler({Sample{"app.exe", "t", 1}}, nullptr);
  foreground::Run(base::Context::Background(), nullptr, &sink, 1ms);
  foreground::Run(base::Context::Background(), &sampler, nullptr, 1ms);
  EXPECT_EQ(sampler.calls(), 0);
  EXPECT_TRUE(sink.calls().empty());
}

TEST(ForegroundRunTest, CreditsOnlyObtainedSamplesWithAProcess) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  ScriptedSampler sampler({Sample{"a.exe", "A", 10}, std::nullopt, Sample{"", "no process", 11},
                           Sample{"b.exe", "", 12}},
                          cancel);
  RecordingSink sink;
  foreground::Run(ctx, &sampler, &sink, 1ms);
  EXPECT_EQ(sampler.calls(), 4);
  // Under a second per firing: whole seconds are 0, which the collector ignores.
  EXPECT_EQ(sink.calls(), (std::vector<RecordingSink::Call>{{"a.exe", "A", 0}, {"b.exe", "", 0}}));
}

TEST(ForegroundRunTest, CreditswholeSecondsIntoCollector) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  ScriptedSampler sampler({Sample{"app.exe", "Homework", 7}}, cancel);
  auto collector = activity::NewCollector();
  foreground::Run(ctx, &sampler, collector.get(), 1s);
  auto apps = collector->Drain().second;
  ASSERT_EQ(apps.size(), 1u);
  EXPECT_EQ(apps[0].Process, "app.exe");
  EXPECT_EQ(apps[0].WindowTitle, "Homework");
  EXPECT_EQ(apps[0].ActiveSec, 1);
}

TEST(ForegroundRunTest, CancelWhileWaitingReturns) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  ScriptedSampler sampler({Sample{"app.exe", "t", 1}}, nullptr);
  RecordingSink sink;
  std::jthread loop([&, ctx = ctx] { foreground::Run(ctx, &sampler, &sink, 1h); });
  cancel();
  loop.join();  // an hour-long wait would hold this (and the test) up
  EXPECT_EQ(sampler.calls(), 0);
  EXPECT_TRUE(sink.calls().empty());
}

TEST(ForegroundTest, NewSamplerExists) { EXPECT_NE(NewSampler(), nullptr); }

}  // namespace
}  // namespace ostrel::foreground
