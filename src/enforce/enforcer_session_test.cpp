// The enforcer's session side over the real tray pipe (a Unix-domain socket on the host, a named
// pipe under Windows), with real tray connections; session control and msg.exe are fakes that
// record what Windows would be asked.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "enforce/enforcer_internal.h"
#include "enforce/enforcer_testing.h"
#include "ipc/pipe.h"
#include "testing/temp_dir.h"
#include "testing/tray_client.h"

namespace ostrel::enforce {
namespace {

using namespace std::chrono_literals;
using ostrel::testing::TrayClient;
using Meta = std::map<std::string, std::string>;
const base::Context bg = base::Context::Background();

template <class F>
bool eventually(F f, std::chrono::milliseconds max = 10s) {
  for (auto end = std::chrono::steady_clock::now() + max; std::chrono::steady_clock::now() < end;) {
    if (f()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return f();
}

// Session control as Windows would be asked, one line per call.
class FakeSessions final : public SessionControl {
 public:
  base::Result<std::vector<session::Info>> Active() override {
    std::lock_guard lk(mu_);
    calls_.push_back("active");
    if (listErr) return base::Fail(*listErr);
    return list;
  }
  base::Result<void> Disconnect(std::uint32_t s) override {
    std::lock_guard lk(mu_);
    calls_.push_back(fmt::format("disconnect {}", s));
    // What it answers is not the caller's concern.
    return base::Fail(fmt::format("WTSDisconnectSession({}): The request is not supported.", s));
  }
  base::Result<void> Launch(std::uint32_t s, const std::string& exe, const std::vector<std::string>& args) override {
    std::lock_guard lk(mu_);
    calls_.push_back(fmt::format("launch {} {} [{}]", s, exe, fmt::join(args, " ")));
    if (launchErr) return base::Fail(*launchErr);
    return {};
  }

  // The calls since the last Take.
  std::vector<std::string> Take() {
    std::lock_guard lk(mu_);
    return std::exchange(calls_, {});
  }
  std::size_t Count(const std::string& call) {
    std::lock_guard lk(mu_);
    return std::count(calls_.begin(), calls_.end(), call);
  }

  // Set before the enforcer runs.
  std::vector<session::Info> list;
  std::optional<base::Error> listErr, launchErr;

 private:
  std::mutex mu_;
  std::vector<std::string> calls_;
};

// msg.exe as run: "program|arg|arg|...", answered as scripted.
class FakeRunner {
 public:
  base::RunResult Run(const base::Context&, std::string_view program, const std::vector<std::string>& args) {
    std::lock_guard lk(mu_);
    calls_.push_back(fmt::format("{}|{}", program, fmt::join(args, "|")));
    return answer;
  }
  std::vector<std::string> Take() {
    std::lock_guard lk(mu_);
    return std::exchange(calls_, {});
  }
  base::RunResult answer{"", 0, {}};

 private:
  std::mutex mu_;
  std::vector<std::string> calls_;
};

std::string text(const base::Result<ipc::Message>& m) {
  if (!m) return "error: " + m.error().text();
  auto line = ipc::Line(*m);
  return line ? line->substr(0, line->size() - 1) : "error: " + line.error().text();
}

class SessionDutiesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(trayPath) << "tray";
    sessions->list = {{own, true}, {bare, true}, {away, false}};
  }
  void TearDown() override {
    if (enf) {
      EXPECT_TRUE(enf->Close());
    }
  }

  // The enforcer on the test's pipe, its guardian quiet unless adjust makes it tick.
  void start(const std::function<void(Pieces&)>& adjust = {}) {
    Pieces pc;
    pc.Platform = "test";
    pc.Applier = applier;
    pc.PipeName = pipe;
    pc.Sessions = sessions;
    pc.TrayPath = trayPath;
    pc.TrayImage = ostrel::testing::OwnImage();  // the test's own tray clients are trays
    pc.Run = [r = runner](const base::Context& ctx, std::string_view program, const std::vector<std::string>& args) {
      return r->Run(ctx, program, args);
    };
    pc.GuardEvery = 24h;
    pc.Now = [this] { return std::chrono::steady_clock::time_point(1h + std::chrono::milliseconds(clockMs.load())); };
    if (adjust) adjust(pc);
    enf = std::make_shared<PlatformEnforcer>(std::move(pc), [this](base::Severity, const std::string& line) {
      std::lock_guard lk(logMu);
      logLines.push_back(line);
    });
  }

  // A tray in session s that said hello and was heard: the server counts it from here on.
  std::unique_ptr<TrayClient> tray(std::uint32_t s) {
    auto c = TrayClient::Connect(pipe);
    EXPECT_TRUE(c) << c.error().text();
    if (!c) return nullptr;
    auto first = (*c)->Next();
    EXPECT_TRUE(first && first->Type == "lock") << text(first);
    EXPECT_TRUE((*c)->Hello("kid", s));
    EXPECT_TRUE((*c)->Send(ipc::Message{.Type = "ping"}));
    // Messages on one connection are handled in order: the pong comes after the hello was taken.
    EXPECT_EQ(text((*c)->Next()), R"({"type":"pong"})");
    return std::move(*c);
  }

  // A tick of the guardian at the given time since the start, and what session control was asked.
  std::vector<std::string> tickAt(std::chrono::milliseconds at) {
    clockMs = at.count();
    enf->guardTick();
    return sessions->Take();
  }

  ostrel::testing::TempDir dir;
  const std::string pipe = ostrel::testing::TestPipeName(dir);
  const std::string trayPath = (dir / "ostrel-tray.exe").string();
  // The trays' session is this process's own: under Windows the pipe tells the server which
  // session a tray really runs in.
  const std::uint32_t own = ostrel::testing::OwnSession();
  const std::uint32_t bare = own + 1;  // active, no tray
  const std::uint32_t away = own + 2;  // disconnected
  std::shared_ptr<FakeSessions> sessions = std::make_shared<FakeSessions>();
  std::shared_ptr<FakeRunner> runner = std::make_shared<FakeRunner>();
  std::shared_ptr<testing::RecordingApplier> applier = std::make_shared<testing::RecordingApplier>();
  std::atomic<std::int64_t> clockMs{0};
  std::shared_ptr<PlatformEnforcer> enf;
  std::mutex logMu;
  std::vector<std::string> logLines;  // guarded by logMu
  std::size_t logged(const std::string& line) {
    std::lock_guard lk(logMu);
    return std::count(logLines.begin(), logLines.end(), line);
  }
};

TEST_F(SessionDutiesTest, WithoutATrayNoticesAndMessagesGoToMsgExeAsOneLine) {
  start();
  struct Case {
    const char* name;
    std::function<base::Result<void>()> call;
    std::string arg;  // the last argument msg.exe gets
  };
  Case cases[] = {
      {"notice", [&] { return enf->Notify(bg, "Screen time", "Time is almost up: 2 min left", true); },
       "Ostrel: Screen time: Time is almost up: 2 min left"},
      {"two-line message", [&] { return enf->ShowMessage(bg, "Dinner is ready.\nCome downstairs."); },
       "Ostrel: Dinner is ready. Come downstairs."},
      {"carriage returns stay", [&] { return enf->ShowMessage(bg, "a\r\nb\n"); }, "Ostrel: a\r b "},
      {"one argument, never a shell", [&] { return enf->ShowMessage(bg, R"(say "hi" & exit)"); },
       R"(Ostrel: say "hi" & exit)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.call());
    EXPECT_EQ(runner->Take(), std::vector<std::string>{"msg.exe|*|/TIME:120|" + c.arg});
  }

  runner->answer = base::RunResult{"\r\nError 1825 getting session names\r\n", 1, base::Fail("exit status 1")};
  auto r = enf->ShowMessage(bg, "Home by six");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "msg.exe: exit status 1: Error 1825 getting session names");
  EXPECT_TRUE(enf->Events().empty());
}

TEST_F(SessionDutiesTest, WithATrayNoticesAndMessagesAreToastsAndMsgExeIsNotRun) {
  start();
  auto t = tray(own);
  ASSERT_TRUE(t);
  ASSERT_TRUE(enf->ShowMessage(bg, "Home by six\nplease"));
  EXPECT_EQ(text(t->Next()),
            R"({"type":"toast","title":"Message from your parent","body":"Home by six\nplease","level":"info"})");
  ASSERT_TRUE(enf->Notify(bg, "Screen time", "5 min left", true));
  EXPECT_EQ(text(t->Next()), R"({"type":"toast","title":"Screen time","body":"5 min left","level":"warning"})");
  ASSERT_TRUE(enf->Notify(bg, "Screen time", "Bedtime soon", false));
  EXPECT_EQ(text(t->Next()), R"({"type":"toast","title":"Screen time","body":"Bedtime soon","level":"info"})");
  // One toast each: the status comes next.
  enf->SetStatus("kid-pc", 42, 7);
  EXPECT_EQ(text(t->Next()), R"({"type":"status","device":"kid-pc","minutes":42,"policy_version":7})");
  EXPECT_TRUE(runner->Take().empty());

  // The tray goes: back to msg.exe.
  t.reset();
  ASSERT_TRUE(eventually([&] {
    (void)enf->Notify(bg, "Screen time", "gone", false);
    return !runner->Take().empty();
  }));
}

TEST_F(SessionDutiesTest, LockDisconnectsOnlyActiveSessionsWithoutATray) {
  start();
  auto t = tray(own);
  ASSERT_TRUE(t);
  ASSERT_TRUE(enf->Lock(bg, "Bedtime"));
  EXPECT_EQ(text(t->Next()), R"({"type":"lock","locked":true,"reason":"Bedtime"})");
  EXPECT_EQ(sessions->Take(), (std::vector<std::string>{"active", fmt::format("disconnect {}", bare)}));
  auto obs = enf->Events();
  ASSERT_EQ(obs.size(), 1u);
  EXPECT_EQ(obs[0].Type, "session_locked");
  EXPECT_EQ(obs[0].Severity, "info");
  EXPECT_EQ(obs[0].Meta, (Meta{{"reason", "Bedtime"}}));

  // A tray that connects later learns the lock at once.
  auto late = TrayClient::Connect(pipe).value();
  EXPECT_EQ(text(late->Next()), R"({"type":"lock","locked":true,"reason":"Bedtime"})");

  // Unlock tells the trays and leaves the sessions as they are.
  ASSERT_TRUE(enf->Unlock(bg));
  EXPECT_EQ(text(t->Next()), R"({"type":"lock"})");
  EXPECT_EQ(text(late->Next()), R"({"type":"lock"})");
  EXPECT_TRUE(sessions->Take().empty());
  EXPECT_TRUE(enf->Events().empty());

  // Without a session list nothing is disconnected, and the lock is still recorded.
  sessions->listErr = base::Error("WTSEnumerateSessions: Access is denied.");
  ASSERT_TRUE(enf->Lock(bg, "remote command"));
  EXPECT_EQ(sessions->Take(), std::vector<std::string>{"active"});
  obs = enf->Events();
  ASSERT_EQ(obs.size(), 1u);
  EXPECT_EQ(obs[0].Meta, (Meta{{"reason", "remote command"}}));
}

// The lock screen is told until when the lock lasts, with the lock and whenever it changes, and
// the trays the minutes left before a lock.
TEST_F(SessionDutiesTest, TheLocksWhenAndTheCountdownReachTheTrays) {
  start();
  auto t = tray(own);
  ASSERT_TRUE(t);
  enf->SetCountdown(2);
  EXPECT_EQ(text(t->Next()), R"({"type":"countdown","minutes":2})");
  enf->SetCountdown(0);
  EXPECT_EQ(text(t->Next()), R"({"type":"countdown"})");
  enf->SetLockWhen("Available again tomorrow");
  ASSERT_TRUE(enf->Lock(bg, "Daily time limit reached"));
  EXPECT_EQ(text(t->Next()),
            R"({"type":"lock","locked":true,"reason":"Daily time limit reached","when":"Available again tomorrow"})");
  enf->SetLockWhen("Until a parent unlocks");
  EXPECT_EQ(text(t->Next()),
            R"({"type":"lock","locked":true,"reason":"Daily time limit reached","when":"Until a parent unlocks"})");
  ASSERT_TRUE(enf->Unlock(bg));
  EXPECT_EQ(text(t->Next()), R"({"type":"lock"})");
  // The when went with the unlock: a lock without a new one says none.
  ASSERT_TRUE(enf->Lock(bg, "remote command"));
  EXPECT_EQ(text(t->Next()), R"({"type":"lock","locked":true,"reason":"remote command"})");
}

// The child asks for more time: the parent hears of it as "time_requested" with the minutes and
// the user, at most once in ten minutes for a session; a request within that time is answered
// with the one that went and how long until another can.
TEST_F(SessionDutiesTest, ARequestForMoreTimeGoesToTheParentAtMostOnceInTenMinutes) {
  start();
  auto t = tray(own);
  ASSERT_TRUE(t);
  auto ask = [&](std::int64_t minutes, std::chrono::seconds at) {
    clockMs = std::chrono::duration_cast<std::chrono::milliseconds>(at).count();
    EXPECT_TRUE(t->Send(ipc::Message{.Type = "ask", .Minutes = minutes}));
    return text(t->Next());
  };
  auto requests = [&] {
    std::vector<Meta> out;
    for (const auto& o : enf->Events()) {
      EXPECT_EQ(o.Type, "time_requested");
      EXPECT_EQ(o.Severity, "info");
      out.push_back(o.Meta);
    }
    return out;
  };
  EXPECT_EQ(ask(30, 0s), R"({"type":"asked","minutes":30})");
  EXPECT_EQ(requests(), (std::vector<Meta>{{{"minutes", "30"}, {"user", "kid"}}}));
  EXPECT_EQ(logged("tray: kid asks for 30 more minutes"), 1u);
  struct Case {
    std::int64_t minutes;
    std::chrono::seconds at;
    std::string answer;
    std::vector<Meta> sent;
  } cases[] = {
      {60, 1s, R"({"type":"asked","minutes":30,"wait":10})", {}},
      {15, 301s, R"({"type":"asked","minutes":30,"wait":5})", {}},
      {15, 599s, R"({"type":"asked","minutes":30,"wait":1})", {}},
      {60, 600s, R"({"type":"asked","minutes":60})", {{{"minutes", "60"}, {"user", "kid"}}}},
      {15, 900s, R"({"type":"asked","minutes":60,"wait":5})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.at.count());
    EXPECT_EQ(ask(c.minutes, c.at), c.answer);
    EXPECT_EQ(requests(), c.sent);
  }
}

// Anyone may open the pipe and say hello: only a client running the installed tray is a tray.
TEST_F(SessionDutiesTest, AClientThatIsNotTheInstalledTrayIsToldNothingAndNotCounted) {
  start([&](Pieces& pc) { pc.TrayImage = trayPath; });
  auto impostor = TrayClient::Connect(pipe).value();
  ASSERT_TRUE(impostor->Hello("kid", own));
  ASSERT_TRUE(impostor->Send(ipc::Message{.Type = "foreground", .Process = "winword.exe", .Title = "Homework", .Sec = 60}));
  ASSERT_TRUE(impostor->Send(ipc::Message{.Type = "ask", .Minutes = 60}));
  ASSERT_TRUE(impostor->Send(ipc::Message{.Type = "ping"}));
  const std::string ignored =
      fmt::format("ipc: lines ignored from {}: not the installed tray", ostrel::testing::OwnImage());
  ASSERT_TRUE(eventually([&] { return logged(ignored) == 1; }));

  // The lock disconnects the impostor's session as one without a tray, and the guardian launches
  // the real tray there.
  ASSERT_TRUE(enf->Lock(bg, "Bedtime"));
  EXPECT_EQ(sessions->Take(), (std::vector<std::string>{"active", fmt::format("disconnect {}", own),
                                                        fmt::format("disconnect {}", bare)}));
  EXPECT_EQ(tickAt(0s), (std::vector<std::string>{"active", fmt::format("disconnect {}", own),
                                                  fmt::format("launch {} {} []", own, trayPath),
                                                  fmt::format("disconnect {}", bare),
                                                  fmt::format("launch {} {} []", bare, trayPath)}));
  // Its foreground report went nowhere, it heard neither the lock state, a pong nor an answer to
  // its request, and it was logged once.
  ASSERT_TRUE(impostor->Send(ipc::Message{.Type = "ping"}));
  EXPECT_TRUE(enf->ActivityCollector()->Drain().second.empty());
  EXPECT_TRUE(base::Is(impostor->Next(200ms).error(), ostrel::testing::ErrNoMessage()));
  EXPECT_EQ(logged(ignored), 1u);
  // Nor did its request for more time reach the parent.
  for (const auto& o : enf->Events()) EXPECT_NE(o.Type, "time_requested");
}

// A locked session that no tray shows is tamper once it lasts a guardian period, told for as
// long as it lasts.
TEST_F(SessionDutiesTest, ALockedSessionWithoutATrayPastAGuardianPeriodIsTamper) {
  start();
  auto t = tray(own);
  ASSERT_TRUE(t);
  (void)tickAt(0s);
  EXPECT_TRUE(enf->Tamper().empty()) << "unlocked";
  ASSERT_TRUE(enf->Lock(bg, "Bedtime"));
  (void)tickAt(1h);
  EXPECT_TRUE(enf->Tamper().empty()) << "missing since this tick only";
  (void)tickAt(24h + 1h - 1ms);
  EXPECT_TRUE(enf->Tamper().empty()) << "not yet a guardian period";
  (void)tickAt(24h + 1h);
  EXPECT_EQ(enf->Tamper(), std::set<std::string>{"tray_missing"});
  EXPECT_EQ(enf->Tamper(), std::set<std::string>{"tray_missing"}) << "told while it lasts";
  (void)tickAt(48h + 1h);
  EXPECT_EQ(enf->Tamper(), std::set<std::string>{"tray_missing"});
  // Every active session has its tray again: no tamper, and the count starts anew.
  sessions->list = {{own, true}, {away, false}};
  (void)tickAt(72h + 1h);
  sessions->list = {{own, true}, {bare, true}};
  (void)tickAt(96h);
  EXPECT_TRUE(enf->Tamper().empty());
}

// A computer that is one session no list names (the host): locked with no tray at all, past a
// guardian period, is tamper.
TEST_F(SessionDutiesTest, OnAComputerOfOneSessionATrayAnywhereCounts) {
  sessions->list = {};
  start([](Pieces& pc) { pc.OneSession = true; });
  auto t = tray(own);
  ASSERT_TRUE(t);
  ASSERT_TRUE(enf->Lock(bg, "Bedtime"));
  (void)tickAt(0s);
  (void)tickAt(24h);
  EXPECT_TRUE(enf->Tamper().empty()) << "its tray is there";
  t.reset();
  std::int64_t day = 1;
  EXPECT_TRUE(eventually([&] {
    (void)tickAt(24h * ++day);
    return enf->Tamper() == std::set<std::string>{"tray_missing"};
  }));
}

// A pipe name another process holds is tamper, told on every try, and tried again every guardian
// period until the agent has it; the listen error is recorded once.
TEST_F(SessionDutiesTest, ATakenPipeNameIsTamperAndTriedAgainEveryPeriod) {
  auto squatter = ipc::Listen(pipe);
  ASSERT_TRUE(squatter) << squatter.error().text();
  // Wine lets a second server take a pipe name in use: there a squatter cannot be told apart.
  if (auto second = ipc::Listen(pipe)) GTEST_SKIP() << "this channel lets a second server take a name in use";
  start();
  auto obs = enf->Events();
  ASSERT_EQ(obs.size(), 1u);
  EXPECT_EQ(obs[0].Type, "ipc_listen_error");
  EXPECT_EQ(enf->Tamper(), std::set<std::string>{"pipe_squatted"});
  (void)tickAt(10s);
  EXPECT_EQ(enf->Tamper(), std::set<std::string>{"pipe_squatted"});
  EXPECT_TRUE(enf->Events().empty());
  EXPECT_TRUE(logged("tray pipe: listening") == 0);

  squatter->reset();  // the name is free
  (void)tickAt(20s);
  EXPECT_TRUE(enf->Tamper().empty());
  EXPECT_EQ(logged("tray pipe: listening"), 1u);
  auto t = tray(own);
  ASSERT_TRUE(t);
  ASSERT_TRUE(enf->Lock(bg, "Bedtime"));
  EXPECT_EQ(text(t->Next()), R"({"type":"lock","locked":true,"reason":"Bedtime"})");
}

TEST_F(SessionDutiesTest, GuardianDisconnectsWhileLockedAndLaunchesEveryThirtySeconds) {
  start();
  auto t = tray(own);
  ASSERT_TRUE(t);
  ASSERT_TRUE(enf->Lock(bg, "Bedtime"));
  (void)sessions->Take();
  (void)enf->Events();
  const std::string disconnect = fmt::format("disconnect {}", bare);
  const std::string launch = fmt::format("launch {} {} []", bare, trayPath);

  struct Step {
    std::chrono::milliseconds at;
    bool unlockFirst;
    std::vector<std::string> want;
  };
  // The tray's own session and the disconnected one are never touched.
  const Step steps[] = {
      {0s, false, {"active", disconnect, launch}},
      {10s, false, {"active", disconnect}},  // launched 10 s ago: not again yet
      {20s, true, {"active"}},               // unlocked: nothing to disconnect, still too soon
      {29999ms, false, {"active"}},
      {30s, false, {"active", launch}},
      {40s, false, {"active"}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.at.count());
    if (s.unlockFirst) {
      ASSERT_TRUE(enf->Unlock(bg));
    }
    EXPECT_EQ(tickAt(s.at), s.want);
  }
  EXPECT_TRUE(enf->Events().empty());
}

TEST_F(SessionDutiesTest, AFailedLaunchIsRecordedAndTriedAgainNoSoonerThanThirtySeconds) {
  sessions->launchErr = base::Error(fmt::format("WTSQueryUserToken({}): A required privilege is not held by the client.", bare));
  start();
  auto t = tray(own);
  ASSERT_TRUE(t);
  int launches = 0;
  for (auto at : {0s, 10s, 20s, 30s, 40s, 50s, 60s}) {
    for (const auto& c : tickAt(at)) launches += c.starts_with("launch ");
  }
  EXPECT_EQ(launches, 3);  // at 0, 30 and 60 s
  auto obs = enf->Events();
  ASSERT_EQ(obs.size(), 3u);
  for (const auto& o : obs) {
    EXPECT_EQ(o.Type, "tray_launch_error");
    EXPECT_EQ(o.Severity, "info");
    EXPECT_EQ(o.Meta, (Meta{{"session", std::to_string(bare)}, {"err", sessions->launchErr->text()}}));
  }
}

TEST_F(SessionDutiesTest, NoLaunchWhileTheTrayProgramIsMissing) {
  start([&](Pieces& pc) { pc.TrayPath = (dir / "missing" / "ostrel-tray.exe").string(); });
  auto t = tray(own);
  ASSERT_TRUE(t);
  ASSERT_TRUE(enf->Lock(bg, "Bedtime"));
  (void)sessions->Take();
  (void)enf->Events();
  // Still locked: the session is disconnected again, nothing is launched or recorded.
  EXPECT_EQ(tickAt(0s), (std::vector<std::string>{"active", fmt::format("disconnect {}", bare)}));
  EXPECT_TRUE(enf->Events().empty());
  sessions->listErr = base::Error("WTSEnumerateSessions: Access is denied.");
  EXPECT_EQ(tickAt(10s), std::vector<std::string>{"active"});
}

TEST_F(SessionDutiesTest, TheGuardianTicksOnItsOwnUntilClose) {
  start([](Pieces& pc) { pc.GuardEvery = 20ms; });
  ASSERT_TRUE(enf->Lock(bg, "Bedtime"));
  const std::string disconnect = fmt::format("disconnect {}", bare);
  ASSERT_TRUE(eventually([&] { return sessions->Count(disconnect) >= 3; }));
  ASSERT_TRUE(enf->Close());
  (void)sessions->Take();
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(sessions->Take().empty());
}

TEST_F(SessionDutiesTest, WithoutThePipeNoticesGoToMsgExeAndLockDisconnectsEveryActiveSession) {
  // A name no platform takes: too long for a socket path or a pipe name.
  const std::string bad = pipe + std::string(300, 'x');
  auto refused = ipc::Listen(bad);
  ASSERT_FALSE(refused);
  start([&](Pieces& pc) {
    pc.PipeName = bad;
    pc.GuardEvery = 1ms;
  });
  auto obs = enf->Events();
  ASSERT_EQ(obs.size(), 1u);
  EXPECT_EQ(obs[0].Type, "ipc_listen_error");
  EXPECT_EQ(obs[0].Severity, "warning");
  EXPECT_EQ(obs[0].Meta, (Meta{{"err", refused.error().text()}}));

  ASSERT_TRUE(enf->Lock(bg, "Bedtime"));
  EXPECT_EQ(sessions->Take(), (std::vector<std::string>{"active", fmt::format("disconnect {}", own),
                                                        fmt::format("disconnect {}", bare)}));
  ASSERT_TRUE(enf->Notify(bg, "Screen time", "Locked", true));
  EXPECT_EQ(runner->Take(), std::vector<std::string>{"msg.exe|*|/TIME:120|Ostrel: Screen time: Locked"});
  enf->SetStatus("kid-pc", 1, 1);
  ASSERT_TRUE(enf->Unlock(bg));
  // No guardian: nothing asks for the sessions again.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(sessions->Take().empty());
}

TEST_F(SessionDutiesTest, UninstallRecordsItStopsEverythingAndAsksForTheSelfUninstall) {
  std::optional<std::string> reason;
  std::vector<Observation> seen;
  std::vector<std::string> applied;
  start([&](Pieces& pc) {
    pc.RequestSelfUninstall = [&](const std::string& why) -> base::Result<void> {
      reason = why;
      seen = enf->Events();
      applied = applier->Calls();
      return base::Fail("uninstall: start ostrel.exe: Access is denied.");
    };
  });
  auto t = tray(own);
  ASSERT_TRUE(t);
  auto r = enf->Uninstall(bg);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "uninstall: start ostrel.exe: Access is denied.");
  EXPECT_EQ(reason, "parent_retire");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Type, "uninstall_started");
  EXPECT_EQ(seen[0].Severity, "info");
  EXPECT_EQ(seen[0].Meta, (Meta{{"by", "parent"}}));
  EXPECT_EQ(applied, std::vector<std::string>{"apply 0 rules, tunnels off"});
  // The enforcer's tasks have stopped: the pipe takes no new tray.
  EXPECT_TRUE(eventually([&] { return !TrayClient::Connect(pipe); }));
}

// Without a self-uninstall nothing is stopped: the enforcer says so and keeps enforcing.
TEST_F(SessionDutiesTest, WithoutASelfUninstallEverythingKeepsRunning) {
  start();  // the default
  auto r = enf->Uninstall(bg);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrUninstallNotSupported())) << r.error().text();
  EXPECT_TRUE(enf->Events().empty());
  EXPECT_TRUE(applier->Calls().empty());
  auto t = tray(own);
  ASSERT_TRUE(t) << "the pipe still takes trays";
}

}  // namespace
}  // namespace ostrel::enforce
