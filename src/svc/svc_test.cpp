/*
 * Tests the service host: handler::Execute runs on its own thread, driven by a fake control queue,
 * a recording status sink and a fake run function, while the test thread acts as the service
 * manager, pushing requests and waiting for reports. FakeControls counts calls to Next, so the
 * test knows a request was handled before it sends the next one. kExecuteCases fixes the exact
 * report sequence, exit code and stop hook calls for each way out of Execute. Other tests cover
 * Run in the foreground, the restart sentinel's identity and the parent-process check on
 * snapshots.
 */
#include "svc/svc.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "svc/svc_internal.h"

namespace ostrel::svc {
namespace {

// Control requests as the service manager's handler would queue them.
class FakeControls : public ControlQueue {
 public:
  void push(ChangeRequest r) { Push(r); }

  // Counts the call before blocking in the base Next, so waitForCalls sees Execute come back for
  // more even while nothing is queued.
  std::optional<ChangeRequest> Next() override {
    {
      std::lock_guard lk(mu_);
      ++calls_;
    }
    cv_.notify_all();
    return ControlQueue::Next();
  }

  // Waits until Execute has asked for a request n times, so it has dealt with all earlier ones.
  void waitForCalls(int n) {
    std::unique_lock lk(mu_);
    // Example: after the first request (i = 0) the test waits for 2 calls. The first call received
    // that request, and the second shows it was handled, so reports keep the order the requests
    // were sent in.
    cv_.wait(lk, [&] { return calls_ >= n; });
  }

 private:
  // Separate from ControlQueue's own lock, so counting a call never holds the lock the base Next
  // waits on.
  std::mutex mu_;
  std::condition_variable cv_;
  int calls_ = 0;  // guarded by mu_
};

// Every status Execute reports, in order.
class RecordingSink : public StatusSink {
 public:
  // Execute reports from its own thread, so the list is guarded and each report wakes any waitFor.
  void Report(const Status& s) override {
    std::lock_guard lk(mu_);
    reports_.push_back(s);
    cv_.notify_all();
  }
  // Looks through every report so far, not just the latest, so a later report cannot hide the
  // state being waited for.
  void waitFor(State s) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] {
      for (const auto& r : reports_) {
        if (r.State == s) return true;
      }
      return false;
    });
  }
  std::vector<Status> reports() {
    std::lock_guard lk(mu_);
    return reports_;
  }
  // Needs at least one report, since back on an empty vector is undefined; the tests call it only
  // after waiting for Running.
  Status last() {
    std::lock_guard lk(mu_);
    return reports_.back();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Status> reports_;
};

// Waits for done, also noticing a context's end, which signals no condition variable. The
// fakes look at Context::done rather than waiting on its stop token, so these tests exercise
// the handler alone.
template <class Pred>
void waitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, Pred done) {
  while (!done()) cv.wait_for(lk, std::chrono::milliseconds(1));
}

// A run function that records its context and returns `result` when its context ends or the
// test lets it go, whichever comes first.
class FakeAgent {
 public:
  // With atOnce the function returns at once, before the test can send anything; otherwise it
  // blocks until released or until its context ends.
  explicit FakeAgent(base::Result<void> result, bool atOnce = false) : result_(std::move(result)), atOnce_(atOnce) {}

  // Captures this, so the agent must outlive every call; the tests declare it before the handler
  // and join the thread within its lifetime.
  RunFunc fn() {
    return [this](const base::Context& ctx) -> base::Result<void> {
      {
        std::lock_guard lk(mu_);
        // Kept so each test can check afterwards that the context Execute gave it has ended.
        ctx_ = ctx;
      }
      if (atOnce_) return result_;
      std::unique_lock lk(mu_);
      // Polls every millisecond, since a context ending signals no condition variable.
      waitUntil(lk, cv_, [&] { return released_ || ctx.done(); });
      return result_;
    };
  }
  void release() {
    std::lock_guard lk(mu_);
    released_ = true;
    cv_.notify_all();
  }
  std::optional<base::Context> ctx() {
    std::lock_guard lk(mu_);
    return ctx_;
  }

 private:
  base::Result<void> result_;
  bool atOnce_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  std::optional<base::Context> ctx_;
};

// These mirror Execute's own reports: Running accepts stop and shutdown (1 | 4 = 5), and Stopped
// carries exit code 0, or 1 after a restart request.
constexpr Status kStartPending{.State = State::StartPending};
constexpr Status kRunning{.State = State::Running, .Accepts = 5};
constexpr Status kStopPending{.State = State::StopPending};
constexpr Status kStopped{.State = State::Stopped};
constexpr Status kStoppedRestart{.State = State::Stopped, .Win32ExitCode = 1};
// Distinct from anything Execute makes itself, to show an interrogation passes it back unchanged.
constexpr Status kInterrogated{.State = State::Running, .Accepts = 5, .CheckPoint = 42};

// Results for the cases: success, a plain failure, and the restart sentinel wrapped once or twice,
// which base::Is must still find.
base::Result<void> ok() { return {}; }
base::Result<void> failed() { return base::Fail("enroll: backend said no"); }
base::Result<void> restart() { return base::Fail(base::Wrap("agent: ", ErrRestartRequested())); }
base::Result<void> restartTwice() {
  return base::Fail(base::Wrap("outer: ", base::Wrap("agent: ", ErrRestartRequested())));
}

// One way through Execute: what the function returns and when, the controls sent, and the reports,
// exit code and hook reasons expected.
struct ExecuteCase {
  const char* name;
  base::Result<void> (*result)();
  bool atOnce;                         // the function returns before the handler is running
  std::vector<std::uint32_t> controls;  // sent once the service runs; a stop or shutdown ends the list
  std::vector<Status> want;
  std::uint32_t wantExit;
  std::vector<std::string> wantHook;
};

// In "stop, function asks for restart" the stop path throws the function's result away, so the
// exit stays 0. A restart gives exit code 1 and kStoppedRestart only when the function ends by
// itself. A plain failure still gives 0, because only the sentinel sets the code. Codes 2, 3, 6
// and 0x20 fall through unanswered.
const ExecuteCase kExecuteCases[] = {
    {"stop", ok, false, {kControlStop}, {kStartPending, kRunning, kStopPending, kStopped}, 0, {"service_control"}},
    {"shutdown", ok, false, {kControlShutdown}, {kStartPending, kRunning, kStopPending, kStopped}, 0,
     {"service_control"}},
    {"stop, function fails", failed, false, {kControlStop}, {kStartPending, kRunning, kStopPending, kStopped}, 0,
     {"service_control"}},
    {"stop, function asks for restart", restart, false, {kControlStop},
     {kStartPending, kRunning, kStopPending, kStopped}, 0, {"service_control"}},
    {"interrogate then stop", ok, false, {kControlInterrogate, kControlStop},
     {kStartPending, kRunning, kInterrogated, kStopPending, kStopped}, 0, {"service_control"}},
    {"other controls ignored", ok, false, {2, 3, 6, 0x20}, {kStartPending, kRunning, kStopped}, 0, {}},
    {"ends by itself", ok, false, {}, {kStartPending, kRunning, kStopped}, 0, {}},
    {"fails by itself", failed, false, {}, {kStartPending, kRunning, kStopped}, 0, {}},
    {"fails at start", failed, true, {}, {kStartPending, kRunning, kStopped}, 0, {}},
    {"restart", restart, false, {}, {kStartPending, kRunning, kStoppedRestart}, 1, {}},
    {"restart wrapped twice", restartTwice, false, {}, {kStartPending, kRunning, kStoppedRestart}, 1, {}},
    {"restart at start", restart, true, {}, {kStartPending, kRunning, kStoppedRestart}, 1, {}},
    {"interrogate then restart", restart, false, {kControlInterrogate},
     {kStartPending, kRunning, kInterrogated, kStoppedRestart}, 1, {}},
};

// Each case gets a fresh agent, handler, queue and sink, so nothing carries over between cases.
TEST(HandlerTest, Execute) {
  for (const auto& c : kExecuteCases) {
    SCOPED_TRACE(c.name);
    FakeAgent agent(c.result(), c.atOnce);
    std::vector<std::string> hookCalls;
    handler h{agent.fn(), [&](std::string_view reason) { hookCalls.emplace_back(reason); }};
    FakeControls controls;
    RecordingSink sink;
    ExitCode got;
    {
      // Leaving the inner scope joins this thread, so got and the reports are complete before the
      // checks.
      std::jthread run([&] { got = h.Execute({"Ostrel"}, controls, sink); });
      // An atOnce function has already returned; Execute finds the result through Wake and ends
      // with no help from the test.
      if (!c.atOnce) {
        sink.waitFor(State::Running);
        bool stopped = false;
        for (size_t i = 0; i < c.controls.size(); ++i) {
          std::uint32_t code = c.controls[i];
          // An interrogation carries the distinct kInterrogated, so the reports show Execute
          // passed it back unchanged; other codes carry the last real report.
          Status current = code == kControlInterrogate ? kInterrogated : sink.last();
          controls.push(ChangeRequest{.Code = code, .Current = current});
          stopped = code == kControlStop || code == kControlShutdown;
          // Not done after a stop or shutdown, which ends Execute without another call to Next.
          if (!stopped) controls.waitForCalls(static_cast<int>(i) + 2);
        }
        // Without a stop the function must end by itself; releasing it lets the task post its
        // result and wake Execute into reporting Stopped.
        if (!stopped) agent.release();
      }
    }
    EXPECT_EQ(sink.reports(), c.want);
    EXPECT_EQ(got, (ExitCode{.ServiceSpecific = false, .Win32 = c.wantExit}));
    EXPECT_EQ(hookCalls, c.wantHook);
    auto ctx = agent.ctx();
    ASSERT_TRUE(ctx.has_value());
    EXPECT_TRUE(ctx->done()) << "the run context must end on every way out";
  }
}

// A stop while the agent is busy: the service manager sees STOP_PENDING until the function
// returns, and the stop hook runs while the agent is still running.
TEST(HandlerTest, StopWaitsForBusyFunction) {
  std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false, released = false;
  std::optional<base::Context> runCtx;
  // Atomic because the test reads it while Execute's thread may write it.
  std::atomic<bool> returned{false};
  bool hookSawRunning = false;

  // Waits for its context to end, signals cancelled, then blocks again until released, so the test
  // can look at the reports while the function still runs after a stop.
  handler h{[&](const base::Context& ctx) -> base::Result<void> {
              std::unique_lock lk(mu);
              runCtx = ctx;
              cv.notify_all();
              waitUntil(lk, cv, [&] { return ctx.done(); });
              cancelled = true;
              cv.notify_all();
              // Finishing a heartbeat that does not watch the context.
              cv.wait(lk, [&] { return released; });
              return restart();
            },
            [&](std::string_view) {
              std::lock_guard lk(mu);
              // True only if the hook ran before cancel ended the stored context.
              hookSawRunning = runCtx.has_value() && !runCtx->done();
            }};
  FakeControls controls;
  RecordingSink sink;
  ExitCode got;
  std::jthread run([&] {
    got = h.Execute({}, controls, sink);
    returned = true;
  });
  sink.waitFor(State::Running);
  {
    std::unique_lock lk(mu);
    // The function must have stored its context before the stop, or the hook would have nothing to
    // look at.
    cv.wait(lk, [&] { return runCtx.has_value(); });
  }
  controls.push(ChangeRequest{.Code = kControlStop, .Current = kRunning});
  {
    std::unique_lock lk(mu);
    // cancelled is set only after cancel() has run, and Execute reports StopPending before
    // cancelling, so it is now blocked taking the result.
    cv.wait(lk, [&] { return cancelled; });
  }
  EXPECT_EQ(sink.last(), kStopPending);
  EXPECT_FALSE(returned.load());
  {
    std::lock_guard lk(mu);
    released = true;
    cv.notify_all();
  }
  run.join();
  EXPECT_EQ(sink.reports(), (std::vector<Status>{kStartPending, kRunning, kStopPending, kStopped}));
  // The function returned a restart request, yet a stop still gives exit code 0.
  EXPECT_EQ(got, ExitCode{});
  EXPECT_TRUE(hookSawRunning);
}

// A null stop hook is skipped, and a shutdown still ends in a clean stop.
TEST(HandlerTest, EmptyStopHook) {
  FakeAgent agent(ok());
  handler h{agent.fn(), nullptr};
  FakeControls controls;
  RecordingSink sink;
  // Starts at 99 so the check shows Execute wrote got; leaving the scope below joins the thread
  // first.
  ExitCode got{.Win32 = 99};
  {
    std::jthread run([&] { got = h.Execute({}, controls, sink); });
    sink.waitFor(State::Running);
    controls.push(ChangeRequest{.Code = kControlShutdown, .Current = kRunning});
  }
  EXPECT_EQ(got, ExitCode{});
  EXPECT_EQ(sink.last(), kStopped);
}

// In the foreground Run returns fn's own result, the restart sentinel still findable in it, and
// never calls the stop hook.
TEST(RunTest, ForegroundFromConsole) {
  // This test binary is started from a console (or ctest), never by the service manager.
  struct RunCase {
    const char* name;
    base::Result<void> (*result)();
  };
  const RunCase cases[] = {{"ok", ok}, {"failed", failed}, {"restart", restart}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<base::Context> seen;
    bool runningDuringCall = false;
    int hookCalls = 0;
    auto r = svc::Run(
        "Ostrel",
        [&](const base::Context& ctx) {
          seen = ctx;
          runningDuringCall = !ctx.done();
          return c.result();
        },
        [&](std::string_view) { ++hookCalls; });
    // c.result() builds a fresh result on each call, so the two are compared by text and by
    // sentinel identity.
    auto want = c.result();
    ASSERT_EQ(r.has_value(), want.has_value());
    if (!r) {
      EXPECT_EQ(r.error().text(), want.error().text());
      EXPECT_EQ(base::Is(r.error(), ErrRestartRequested()), base::Is(want.error(), ErrRestartRequested()));
    }
    EXPECT_TRUE(runningDuringCall);
    ASSERT_TRUE(seen.has_value());
    // The foreground runner ends the context once fn has returned.
    EXPECT_TRUE(seen->done());
    EXPECT_EQ(hookCalls, 0);
  }
}

TEST(RunTest, ErrRestartRequested) {
  EXPECT_EQ(ErrRestartRequested().text(), "svc: restart requested");
  // Two wrappers deep, the sentinel is still found.
  EXPECT_TRUE(base::Is(restartTwice().error(), ErrRestartRequested()));
  // Same text, other identity: not the sentinel.
  EXPECT_FALSE(base::Is(base::Error("svc: restart requested"), ErrRestartRequested()));
}

// Self is PID 42 in every case; only a parent whose image, stripped of any path and lowercased, is
// exactly services.exe counts.
TEST(StartedByServiceManagerTest, Cases) {
  struct SnapshotCase {
    const char* name;
    std::vector<ProcessEntry> snapshot;
    bool want;
  };
  // "console start": 42's parent 77 is cmd.exe, so false though services.exe is present. "own
  // parent id": the only parent match is 42 itself, which the loop skips. "parent gone": no entry
  // has PID 77.
  const SnapshotCase cases[] = {
      {"child of services.exe", {{1, 0, "wininit.exe"}, {600, 1, "services.exe"}, {42, 600, "ostrel.exe"}}, true},
      {"upper case image", {{600, 4, "SERVICES.EXE"}, {42, 600, "ostrel.exe"}}, true},
      {"image with a path", {{600, 4, "C:\\Windows\\System32\\services.exe"}, {42, 600, "ostrel.exe"}}, true},
      {"console start", {{600, 4, "services.exe"}, {77, 4, "cmd.exe"}, {42, 77, "ostrel.exe"}}, false},
      {"similar name", {{600, 4, "myservices.exe"}, {42, 600, "ostrel.exe"}}, false},
      {"parent gone", {{600, 4, "services.exe"}, {42, 77, "ostrel.exe"}}, false},
      {"self missing", {{600, 4, "services.exe"}}, false},
      {"own parent id", {{42, 42, "services.exe"}}, false},
      {"empty snapshot", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(startedByServiceManager(c.snapshot, 42), c.want);
  }
}

}  // namespace
}  // namespace ostrel::svc
