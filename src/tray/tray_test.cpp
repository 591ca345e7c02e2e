// The tray's rules with explicit times, and its link against the real server over the real channel
// (a Unix-domain socket on the host, the named pipe under Wine).
#include "tray/tray.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "ipc/server.h"
#include "testing/temp_dir.h"
#include "testing/tray_client.h"
#include "tray/link.h"

namespace ostrel::tray {
namespace {

using namespace std::chrono_literals;
using ipc::Message;

Message lockMsg(bool locked, std::string reason = "") {
  return Message{.Type = "lock", .Locked = locked, .Reason = std::move(reason)};
}
Message statusMsg(std::string device, std::int64_t minutes, std::int64_t policy) {
  return Message{.Type = "status", .Device = std::move(device), .Minutes = minutes, .PolicyVersion = policy};
}

TEST(StateTest, Messages) {
  struct Case {
    const char* name;
    State before;
    Message m;
    Change want;
    bool locked;
    std::string reason;
  };
  const State unlocked{.Reachable = true};
  const State locked{.Reachable = true, .Locked = true, .Reason = "Daily time limit reached"};
  const Case cases[] = {
      {"lock", unlocked, lockMsg(true, "Daily time limit reached"), {.Lock = true, .Status = true}, true,
       "Daily time limit reached"},
      {"unlock", locked, lockMsg(false), {.Lock = true, .Status = true}, false, ""},
      {"same lock again", locked, lockMsg(true, "Daily time limit reached"), {}, true, "Daily time limit reached"},
      {"new reason", locked, lockMsg(true, "Outside allowed hours"), {.Lock = true}, true, "Outside allowed hours"},
      {"unlocked again", unlocked, lockMsg(false), {}, false, ""},
      {"reason without the lock is dropped", unlocked, lockMsg(false, "stray"), {}, false, ""},
      {"pong", locked, Message{.Type = "pong"}, {}, true, "Daily time limit reached"},
      {"unknown type", locked, Message{.Type = "lockdown", .Locked = false}, {}, true, "Daily time limit reached"},
  };
  for (const auto& c : cases) {
    State s = c.before;
    EXPECT_EQ(Apply(s, c.m), c.want) << c.name;
    EXPECT_EQ(s.Locked, c.locked) << c.name;
    EXPECT_EQ(s.Reason, c.reason) << c.name;
  }
}

// The lock's "when", the countdown and the answer to a request, as the service sends them.
TEST(StateTest, WhenCountdownAndAnswers) {
  struct Case {
    const char* name;
    State before;
    Message m;
    Change want;
    std::string when;
    std::int64_t countdown;
    Ask ask;
  };
  const State unlocked{.Reachable = true, .Countdown = 3};
  const State locked{.Reachable = true, .Locked = true, .Reason = "Outside allowed hours", .When = "Available again at 07:00",
                     .Ask = Ask::Waiting};
  Message lockWhen = lockMsg(true, "Outside allowed hours");
  lockWhen.When = "Available again at 08:00";
  Message unlockWhen = lockMsg(false);
  unlockWhen.When = "stray";
  const Case cases[] = {
      {"lock with when", unlocked, lockWhen, {.Lock = true, .Status = true}, "Available again at 08:00", 3, Ask::Idle},
      {"a new when", locked, lockWhen, {.Lock = true}, "Available again at 08:00", 0, Ask::Waiting},
      {"an older service says none", locked, lockMsg(true, "Outside allowed hours"), {.Lock = true}, "", 0, Ask::Waiting},
      {"unlock drops when and request", locked, unlockWhen, {.Lock = true, .Status = true}, "", 0, Ask::Idle},
      {"countdown", unlocked, Message{.Type = "countdown", .Minutes = 2}, {.Status = true}, "", 2, Ask::Idle},
      {"countdown over", unlocked, Message{.Type = "countdown"}, {.Status = true}, "", 0, Ask::Idle},
      {"same countdown", unlocked, Message{.Type = "countdown", .Minutes = 3}, {}, "", 3, Ask::Idle},
      {"sent", locked, Message{.Type = "asked", .Minutes = 30}, {.Lock = true}, "Available again at 07:00", 0, Ask::Sent},
      {"too soon", locked, Message{.Type = "asked", .Minutes = 30, .Wait = 4}, {.Lock = true}, "Available again at 07:00",
       0, Ask::TooSoon},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    State s = c.before;
    EXPECT_EQ(Apply(s, c.m), c.want);
    EXPECT_EQ(s.When, c.when);
    EXPECT_EQ(s.Countdown, c.countdown);
    EXPECT_EQ(s.Ask, c.ask);
  }
}

// The child's request on the lock screen: the button, a choice, the request, and what became of it.
TEST(StateTest, AskingForMoreTime) {
  State s{.Reachable = true};
  EXPECT_EQ(ChooseAsk(s), Change{});  // nothing to ask while unlocked
  Apply(s, lockMsg(true, "Daily time limit reached"));
  EXPECT_FALSE(AskFor(s, 30));  // no choice shown yet
  EXPECT_EQ(ChooseAsk(s), Change{.Lock = true});
  EXPECT_EQ(ChooseAsk(s), Change{});
  for (std::int64_t odd : {0, 10, 45, -15}) EXPECT_FALSE(AskFor(s, odd)) << odd;
  auto m = AskFor(s, 30);
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, (Message{.Type = "ask", .Minutes = 30}));
  EXPECT_EQ(AskText(s), "Sending the request…");
  EXPECT_FALSE(AskFor(s, 30));  // one request at a time
  EXPECT_EQ(ChooseAsk(s), Change{});

  struct Case {
    const char* name;
    std::function<Change(State&)> then;
    std::string text;
  } cases[] = {
      {"answered", [](State& s) { return Apply(s, Message{.Type = "asked", .Minutes = 30}); }, "Request sent to your parent"},
      {"asked already", [](State& s) { return Apply(s, Message{.Type = "asked", .Minutes = 15, .Wait = 7}); },
       "Your parent was asked already; you can ask again in 7 min"},
      {"no answer in time (an older service)", [](State& s) { return AskUnanswered(s); }, "The request could not be sent"},
      {"the service went", [](State& s) { return SetReachable(s, false); }, "The request could not be sent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    State waiting = s;
    EXPECT_TRUE(c.then(waiting).Lock);
    EXPECT_EQ(AskText(waiting), c.text);
    // A late answer or time-out changes nothing more; the button asks again.
    EXPECT_EQ(AskUnanswered(waiting), Change{});
    EXPECT_EQ(AskText(waiting), c.text);
    EXPECT_EQ(ChooseAsk(waiting), Change{.Lock = true});
  }
  EXPECT_EQ(AskChoice(15), "15 minutes");
}

TEST(StateTest, ToastLeavesTheLock) {
  State s{.Reachable = true, .Locked = true, .Reason = "Daily time limit reached"};
  Change c = Apply(s, Message{.Type = "toast", .Title = "Screen time", .Body = "5 minutes left", .Level = "warning"});
  ASSERT_TRUE(c.ShowToast.has_value());
  EXPECT_EQ(*c.ShowToast, (Toast{"Screen time", "5 minutes left", true}));
  EXPECT_FALSE(c.Lock || c.Status);
  EXPECT_TRUE(s.Locked);
}

TEST(StateTest, StatusAndReach) {
  State s;
  EXPECT_EQ(SetReachable(s, true), Change{.Status = true});
  EXPECT_EQ(SetReachable(s, true), Change{});
  EXPECT_EQ(Apply(s, statusMsg("KIDS-PC", 95, 7)), Change{.Status = true});
  EXPECT_TRUE(s.HasStatus);
  EXPECT_EQ(s.Device, "KIDS-PC");
  EXPECT_EQ(s.Minutes, 95);
  EXPECT_EQ(s.PolicyVersion, 7);

  // The lock outlives the connection: only the service says when it ends.
  Apply(s, lockMsg(true, "Outside allowed hours"));
  EXPECT_EQ(SetReachable(s, false), Change{.Status = true});
  EXPECT_TRUE(s.Locked);
  EXPECT_EQ(LockText(s), "Outside allowed hours");
  EXPECT_TRUE(s.HasStatus);  // the last status is still shown, marked unreachable
}

TEST(StateTest, ToastLevels) {
  for (auto [level, warn] : {std::pair{"warning", true}, {"info", false}, {"", false}, {"WARNING", false}}) {
    EXPECT_EQ(ToastOf(Message{.Type = "toast", .Title = "t", .Body = "b", .Level = level}).Warning, warn) << level;
  }
  std::string longBody(400, 'x');
  Toast t = ToastOf(Message{.Type = "toast", .Title = std::string(100, 'T'), .Body = longBody});
  EXPECT_EQ(t.Title, std::string(62, 'T') + "…");
  EXPECT_EQ(t.Body, std::string(254, 'x') + "…");
}

TEST(StateTest, Tooltip) {
  struct Case {
    const char* name;
    State s;
    std::string want;
  };
  const Case cases[] = {
      {"at start", State{}, "Ostrel: service not reachable"},
      {"reachable, no status yet", State{.Reachable = true}, "Ostrel: protected"},
      {"status", State{.Reachable = true, .HasStatus = true, .Device = "KIDS-PC", .Minutes = 42, .PolicyVersion = 3},
       "Ostrel: protected\nKIDS-PC\nToday: 42 min\nPolicy v3"},
      {"locked, no policy yet",
       State{.Reachable = true, .Locked = true, .Reason = "x", .HasStatus = true, .Device = "PC"},
       "Ostrel: screen locked\nPC\nToday: 0 min"},
      {"lost", State{.Reachable = false, .HasStatus = true, .Device = "PC", .Minutes = 5, .PolicyVersion = 1},
       "Ostrel: service not reachable\nPC\nToday: 5 min\nPolicy v1"},
      {"the last minutes", State{.Reachable = true, .HasStatus = true, .Device = "PC", .Minutes = 55, .Countdown = 5},
       "Ostrel: protected\nTime left: 5 min\nPC\nToday: 55 min"},
      {"no countdown on the lock", State{.Reachable = true, .Locked = true, .Countdown = 5}, "Ostrel: screen locked"},
  };
  for (const auto& c : cases) EXPECT_EQ(Tooltip(c.s), c.want) << c.name;

  // The system's field holds 127 units: a long device name is cut, never overflows it.
  State big{.Reachable = true, .HasStatus = true, .Device = std::string(200, 'D'), .Minutes = 1};
  std::string tip = Tooltip(big);
  EXPECT_EQ(tip.size(), 126 + std::string("…").size());
  EXPECT_TRUE(tip.ends_with("DD…"));
}

TEST(StateTest, StatusLines) {
  using Lines = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(StatusLines(State{}), (Lines{{"Device", "not known yet"},
                                          {"Used today", "not known yet"},
                                          {"Policy version", "not known yet"},
                                          {"Service", "not reachable"}}));
  State s{.Reachable = true, .Locked = true, .HasStatus = true, .Device = "KIDS-PC", .Minutes = 61};
  EXPECT_EQ(StatusLines(s), (Lines{{"Device", "KIDS-PC"},
                                   {"Used today", "61 min"},
                                   {"Policy version", "none"},
                                   {"Service", "reachable"},
                                   {"Screen", "locked"}}));
}

TEST(StateTest, FitUtf16) {
  struct Case {
    std::string in;
    std::size_t max;
    std::string want;
  };
  const std::string emoji = "\xF0\x9F\x98\x80";  // U+1F600: two UTF-16 units
  const Case cases[] = {
      {"", 5, ""},
      {"abcde", 5, "abcde"},
      {"abcdef", 5, "abcd…"},
      {"äöüßé", 5, "äöüßé"},
      {"äöüßéx", 5, "äöüß…"},
      {"ab" + emoji, 4, "ab" + emoji},
      {"abc" + emoji, 4, "abc…"},  // the pair is never split
      {"ab" + emoji + "c", 4, "ab…"},
      {"abc", 0, ""},
      {"abc", 1, "…"},
      {"ab\xFF" "cd", 4, "ab\xFF…"},  // an invalid byte counts as one unit
  };
  for (const auto& c : cases) EXPECT_EQ(FitUtf16(c.in, c.max), c.want) << c.in << " " << c.max;
}

TEST(BackoffTest, DoublesToTheMostAndStartsOver) {
  Backoff b;
  std::vector<std::chrono::nanoseconds> got;
  for (int i = 0; i < 8; ++i) got.push_back(b.Next());
  EXPECT_EQ(got, (std::vector<std::chrono::nanoseconds>{1s, 2s, 4s, 8s, 16s, 30s, 30s, 30s}));
  b.Reset();
  EXPECT_EQ(b.Next(), 1s);
  EXPECT_EQ(b.Next(), 2s);
}

// ForegroundReporter with explicit times.
class ReporterTest : public ::testing::Test {
 protected:
  static constexpr std::uint32_t kOwnPid = 77;
  ForegroundReporter r_{kOwnPid, 10s};
  ForegroundReporter::Clock::time_point t0_{};

  std::vector<Message> at(std::chrono::milliseconds t, std::optional<foreground::Sample> s) {
    return r_.Observe(s, t0_ + t);
  }
  static foreground::Sample win(std::string process, std::string title, std::uint32_t pid = 100) {
    return foreground::Sample{std::move(process), std::move(title), pid};
  }
  static Message fg(std::string process, std::string title, std::int64_t sec) {
    return Message{.Type = "foreground", .Process = std::move(process), .Title = std::move(title), .Sec = sec};
  }
  using Msgs = std::vector<Message>;
};

TEST_F(ReporterTest, ReportsOnSwitch) {
  EXPECT_EQ(at(0s, win("game.exe", "Level 1")), Msgs{});
  EXPECT_EQ(at(5s, win("game.exe", "Level 1")), Msgs{});
  EXPECT_EQ(at(10s, win("game.exe", "Level 1")), Msgs{});
  // A new title is a new window: the first one's 12.5 s go as 12.
  EXPECT_EQ(at(12500ms, win("game.exe", "Level 2")), (Msgs{fg("game.exe", "Level 1", 12)}));
  EXPECT_EQ(at(17500ms, std::nullopt), (Msgs{fg("game.exe", "Level 2", 5)}));
  // Time with no window counts for nothing.
  EXPECT_EQ(at(40s, win("editor.exe", "Homework")), Msgs{});
  EXPECT_EQ(at(43s, win("game.exe", "Level 2")), (Msgs{fg("editor.exe", "Homework", 3)}));
}

TEST_F(ReporterTest, LongStayReportsEverySixtySeconds) {
  Msgs all;
  for (int t = 0; t <= 150; t += 5) {
    for (auto& m : at(std::chrono::seconds(t), win("video.exe", "Film"))) all.push_back(m);
  }
  EXPECT_EQ(all, (Msgs{fg("video.exe", "Film", 60), fg("video.exe", "Film", 60)}));
  EXPECT_EQ(at(155s, std::nullopt), (Msgs{fg("video.exe", "Film", 35)}));
}

TEST_F(ReporterTest, SkipsOwnWindowsUnknownProgramsAndShortStays) {
  EXPECT_EQ(at(0s, win("ostrel-tray.exe", "Locked", kOwnPid)), Msgs{});
  EXPECT_EQ(at(30s, win("", "No program")), Msgs{});
  EXPECT_EQ(at(35s, win("game.exe", "x")), Msgs{});
  // Under a second is not reported.
  EXPECT_EQ(at(35900ms, win("ostrel-tray.exe", "Locked", kOwnPid)), Msgs{});
  EXPECT_EQ(at(50s, win("game.exe", "x")), Msgs{});
  EXPECT_EQ(at(52s, win("ostrel-tray.exe", "Locked", kOwnPid)), (Msgs{fg("game.exe", "x", 2)}));
}

TEST_F(ReporterTest, PauseCountsAtMostTheGap) {
  EXPECT_EQ(at(0s, win("game.exe", "x")), Msgs{});
  // The computer slept for an hour: 10 s count, not 3600.
  EXPECT_EQ(at(3600s, win("editor.exe", "y")), (Msgs{fg("game.exe", "x", 10)}));
  // A clock that went back counts nothing.
  EXPECT_EQ(at(3590s, win("game.exe", "x")), Msgs{});
}

// The link against the real server.
struct RecordingSink final : ipc::Sink {
  std::mutex mu;
  std::vector<Message> got;
  void AddAppSeconds(std::string_view process, std::string_view title, std::int64_t sec) override {
    std::lock_guard lk(mu);
    got.push_back(Message{.Type = "foreground", .Process = std::string(process), .Title = std::string(title), .Sec = sec});
  }
};

struct FakeSampler final : foreground::Sampler {
  std::mutex mu;
  std::optional<foreground::Sample> front;
  std::optional<foreground::Sample> Current() override {
    std::lock_guard lk(mu);
    return front;
  }
};

struct Recorder final : LinkEvents {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<bool> reach;
  std::vector<Message> got;
  void Reachable(bool r) override {
    std::lock_guard lk(mu);
    reach.push_back(r);
    cv.notify_all();
  }
  void Received(Message m) override {
    std::lock_guard lk(mu);
    got.push_back(std::move(m));
    cv.notify_all();
  }
  // Waits (a sync point, not a timing check) until cond holds under the lock.
  bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, limit, cond);
  }
  bool hasMessage(const Message& m) {
    return waitFor([&] { return std::find(got.begin(), got.end(), m) != got.end(); });
  }
};

bool eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 2000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

class LinkTest : public ::testing::Test {
 protected:
  void serve() {
    auto l = ipc::Listen(name_);
    ASSERT_TRUE(l.has_value()) << l.error().text();
    server_ = ipc::Serve(base::Context::Background(), std::move(*l), testing::OwnImage(), sink_);
  }
  LinkOptions opts() {
    return LinkOptions{.Pipe = name_,
                       .Hello = Hello("kid", testing::OwnSession(), "9.9.9"),
                       .PingEvery = 1h,
                       .SampleEvery = 1h,
                       .FirstRetry = 20ms,
                       .MaxRetry = 100ms};
  }

  testing::TempDir dir_;
  std::string name_ = testing::TestPipeName(dir_);
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  std::unique_ptr<ipc::Server> server_;
  Recorder events_;
};

TEST_F(LinkTest, HelloLockStatusToast) {
  serve();
  server_->SetStatus("KIDS-PC", 12, 4);
  server_->SetLocked(true, "Outside allowed hours");
  Link link(base::Context::Background(), opts(), events_);
  ASSERT_TRUE(events_.hasMessage(lockMsg(true, "Outside allowed hours")));
  ASSERT_TRUE(events_.hasMessage(statusMsg("KIDS-PC", 12, 4)));
  ASSERT_TRUE(eventually([&] { return server_->HasSession(testing::OwnSession()); }));
  EXPECT_TRUE(events_.waitFor([&] { return events_.reach == std::vector<bool>{true}; }, 0ms));

  server_->SetLocked(false, "");
  EXPECT_TRUE(events_.hasMessage(lockMsg(false)));
  ASSERT_TRUE(server_->Toast("Screen time", "5 minutes left", "warning").has_value());
  EXPECT_TRUE(events_.hasMessage(
      Message{.Type = "toast", .Title = "Screen time", .Body = "5 minutes left", .Level = "warning"}));
}

// The lock screen's request goes over the link, and the service's answer comes back; with nobody
// to send it to, Send says so.
TEST_F(LinkTest, AsksForMoreTime) {
  Link early(base::Context::Background(), opts(), events_);
  EXPECT_FALSE(early.Send(Message{.Type = "ask", .Minutes = 15}));
  auto l = ipc::Listen(name_);
  ASSERT_TRUE(l.has_value()) << l.error().text();
  std::atomic<int> asks{0};
  server_ = ipc::Serve(base::Context::Background(), std::move(*l), testing::OwnImage(), nullptr, {}, ipc::kSendTimeout,
                       [&](const ipc::ClientInfo& who, std::int64_t minutes) {
                         ++asks;
                         EXPECT_EQ(who.User, "kid");
                         return ipc::AskAnswer{minutes, 0};
                       });
  ASSERT_TRUE(eventually([&] { return server_->HasSession(testing::OwnSession()); }));
  EXPECT_TRUE(early.Send(Message{.Type = "ask", .Minutes = 60}));
  EXPECT_TRUE(events_.hasMessage(Message{.Type = "asked", .Minutes = 60}));
  EXPECT_EQ(asks.load(), 1);
}

// A server that is not in the session the tray expects (the service's) hears nothing and says
// nothing; one in that session is spoken to. The host's channel shows no session at all.
TEST_F(LinkTest, OnlyAServerInTheServicesSessionIsSpokenTo) {
  serve();
  server_->SetLocked(true, "Outside allowed hours");
  auto probe = ipc::Dial(name_);
  ASSERT_TRUE(probe) << probe.error().text();
  const std::optional<std::uint32_t> served = (*probe)->PeerSession();
  (*probe)->Close();

  auto o = opts();
  o.ServerSession = served.value_or(0) + 4242;
  {
    Link link(base::Context::Background(), o, events_);
    EXPECT_FALSE(events_.waitFor([&] { return !events_.reach.empty(); }, 500ms));
    EXPECT_FALSE(server_->HasSession(testing::OwnSession()));
  }
  if (!served) return;  // the host: no channel shows a session
  o.ServerSession = *served;
  Link link(base::Context::Background(), o, events_);
  EXPECT_TRUE(events_.hasMessage(lockMsg(true, "Outside allowed hours")));
}

TEST_F(LinkTest, PingsAndReportsTheForeground) {
  serve();
  FakeSampler sampler;
  sampler.front = foreground::Sample{"game.exe", "Level 1", 4242};
  auto o = opts();
  o.PingEvery = 100ms;
  o.SampleEvery = 300ms;
  o.Sampler = &sampler;
  o.OwnPid = 1;
  auto start = std::chrono::steady_clock::now();
  Link link(base::Context::Background(), o, events_);
  EXPECT_TRUE(events_.hasMessage(Message{.Type = "pong"}));
  // Once a second has gathered, a switch to the tray's own window sends it.
  ASSERT_TRUE(eventually([&] { return std::chrono::steady_clock::now() > start + 1500ms; }));
  {
    std::lock_guard lk(sampler.mu);
    sampler.front = foreground::Sample{"ostrel-tray.exe", "Locked", 1};
  }
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(sink_->mu);
    return !sink_->got.empty();
  }));
  std::lock_guard lk(sink_->mu);
  ASSERT_EQ(sink_->got.size(), 1u);
  EXPECT_EQ(sink_->got[0].Process, "game.exe");
  EXPECT_EQ(sink_->got[0].Title, "Level 1");
  EXPECT_GE(sink_->got[0].Sec, 1);
  EXPECT_LE(sink_->got[0].Sec, 60);
}

TEST_F(LinkTest, DialsAgainWhenTheServiceComesBack) {
  // No service yet: the link keeps trying.
  Link link(base::Context::Background(), opts(), events_);
  std::this_thread::sleep_for(150ms);
  EXPECT_FALSE(events_.waitFor([&] { return !events_.reach.empty(); }, 0ms));
  serve();
  ASSERT_TRUE(events_.waitFor([&] { return events_.reach == std::vector<bool>{true}; }));
  ASSERT_TRUE(eventually([&] { return server_->HasSession(testing::OwnSession()); }));

  // The service restarts.
  server_.reset();
  ASSERT_TRUE(events_.waitFor([&] { return events_.reach == std::vector<bool>{true, false}; }));
  serve();
  server_->SetLocked(true, "remote command");
  ASSERT_TRUE(events_.waitFor([&] { return events_.reach == std::vector<bool>{true, false, true}; }));
  EXPECT_TRUE(events_.hasMessage(lockMsg(true, "remote command")));
  EXPECT_TRUE(eventually([&] { return server_->HasSession(testing::OwnSession()); }));
}

TEST_F(LinkTest, EndsPromptlyWhenConnectedOrWaiting) {
  serve();
  {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    Link link(ctx, opts(), events_);
    ASSERT_TRUE(events_.waitFor([&] { return !events_.reach.empty(); }));
    cancel();  // the destructor then joins a link that is already ending
  }
  EXPECT_TRUE(events_.waitFor([&] { return events_.reach == std::vector<bool>{true, false}; }, 0ms));
  server_.reset();
  // Stopped, then destroyed, while it waits an hour to dial again: it must not wait that hour.
  auto o = opts();
  o.FirstRetry = o.MaxRetry = 1h;
  {
    Link link(base::Context::Background(), o, events_);
    EXPECT_FALSE(link.Ended());
    link.Stop();
    EXPECT_TRUE(eventually([&] { return link.Ended(); }));
  }
  { Link link(base::Context::Background(), o, events_); }
}

}  // namespace
}  // namespace ostrel::tray
