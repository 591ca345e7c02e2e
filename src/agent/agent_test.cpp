/*
 * Tests the agent's whole service run and its single operations against a fake backend, an
 * enforcer that records what it is asked, and a captured log. The fixture opens a state store in a
 * temporary folder with a device already enrolled and trusting key's public key. It answers
 * heartbeat, events and activity with 200 and policy with 304, and pins the agent's wall clock to
 * an atomic seconds counter that tests advance by hand. newAgent keeps every timer at an hour so
 * that only what a test shortens fires. readyAgent also wires the client, collector, broker and
 * monotonic clock, so heartbeat, syncPolicy, tickScreenTime and handleCommand can be called
 * directly, while Running drives Run on a thread of its own. Assertions read the backend's request
 * trail, the enforcer's calls, notes and screen messages, and the log lines.
 */
#include "agent/agent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <thread>

#include "enforce/abilities.h"
#include "agent/agent_internal.h"
#include "base/crypto.h"
#include "base/fs.h"
#include "base/json_reader.h"
#include "base/json_text.h"
#include "base/json_writer.h"
#include "base/version.h"
#include "base/text.h"
#include "enroll/enroll.h"
#include "svc/svc.h"
#include "testing/fake_backend.h"
#include "testing/fake_enforcer.h"
#include "testing/signing.h"
#include "testing/temp_dir.h"
#include "testing/test_key.h"

namespace ostrel::agent {
namespace {

using namespace std::chrono_literals;
using testing::RecordedRequest;
using testing::Reply;
// The root context for direct calls. Nothing in these tests cancels it, so a run that must be
// stopped gets a cancellable child from Running instead.
const base::Context bg = base::Context::Background();

// The log as lines without their date and time, which tests can wait for.
class LogCapture {
 public:
  // The line callback strips the fixed-width prefix and one trailing newline, so tests compare
  // bare messages. It appends under the lock and then wakes every WaitFor. std::min keeps substr
  // from throwing on a line shorter than the prefix; such a line becomes empty.
  LogCapture()
      : logger([this](std::string_view line) {
          // "2006/01/02 15:04:05 ostrel " precedes the message.
          std::string msg(line.substr(std::min(line.size(), size_t{27})));
          // Only a single trailing newline is dropped, so a message with inner newlines stays one
          // entry, and tests must match it whole.
          if (!msg.empty() && msg.back() == '\n') msg.pop_back();
          {
            // The scope ends before notify_all, so the lock is already free when a waiter in
            // WaitFor wakes and rechecks its predicate.
            std::lock_guard lk(mu_);
            lines_.push_back(std::move(msg));
          }
          cv_.notify_all();
        }) {
    // A second sink sees each message with its severity. Only warnings are kept, and tests check
    // them with the same bare text they give Has, so Warned tells a warning apart from an ordinary
    // line with equal words.
    logger.AddSink([this](base::Severity sev, std::string_view msg) {
      std::lock_guard lk(mu_);
      if (sev == base::Severity::Warning) warnings_.emplace_back(msg);
    });
  }

  // Whether the line was logged as a warning (an entry of that type in the Windows event log).
  bool Warned(std::string_view line) const {
    std::lock_guard lk(mu_);
    // Exact comparison against whole warning texts; a substring does not count.
    return std::find(warnings_.begin(), warnings_.end(), line) != warnings_.end();
  }

  // Returns a copy taken under the lock, so callers can scan it while the agent's threads go on
  // logging.
  std::vector<std::string> Lines() const {
    std::lock_guard lk(mu_);
    return lines_;
  }
  // Exact whole-line match, unlike WaitFor, which accepts any line containing its needle.
  bool Has(std::string_view line) const {
    auto ls = Lines();
    return std::find(ls.begin(), ls.end(), line) != ls.end();
  }
  // Waits for a line that contains needle.
  bool WaitFor(std::string_view needle, std::chrono::milliseconds max = 10s) const {
    // wait_for with a predicate tests the lines already logged before it sleeps, so a line logged
    // before the call returns true at once. It returns false only when max passes with no match.
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, max, [&] {
      return std::any_of(lines_.begin(), lines_.end(), [&](const std::string& l) { return l.find(needle) != std::string::npos; });
    });
  }
  // Joins all lines with newlines for the failure messages of assertions.
  std::string Dump() const { return fmt::format("{}", fmt::join(Lines(), "\n")); }

  // Public so the fixture can hand it to each agent. Both callbacks capture this, so the capture
  // must outlive everything that logs through it and must not be copied.
  base::Logger logger;

 private:
  // Guards lines_ and warnings_. Both are mutable so that the const readers can lock.
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::vector<std::string> warnings_;
};

// An enforcer with every optional ability, recording what it is asked.
class AbleEnforcer : public testing::FakeEnforcer,
                     public enforce::Notifier,
                     public enforce::Messenger,
                     public enforce::StatusSink,
                     public enforce::Uninstaller,
                     public enforce::ScreenTimeNotices,
                     public enforce::ActivitySource {
 public:
  // onApply runs before the fake's own Apply, so a hook sees the world as the policy reaches the
  // enforcer. applyErr replaces the result only after the fake has run, so a failed apply is still
  // recorded among the calls.
  base::Result<std::vector<std::string>> Apply(const base::Context& ctx, const policy::Policy& p) override {
    if (onApply) onApply();
    auto r = FakeEnforcer::Apply(ctx, p);
    std::lock_guard lk(mu_);
    if (applyErr) return base::Fail(*applyErr);
    return r;
  }
  // The fake's close always runs and its own result is dropped. closeErr, when set, becomes the
  // result, and the stop test expects Run to return exactly that error.
  base::Result<void> Close() override {
    (void)FakeEnforcer::Close();
    if (closeErr) return base::Fail(*closeErr);
    return {};
  }
  // Recorded as "notify title|body|warn" or "...|info" and always succeeds, so tests see both the
  // text and whether it was a warning.
  base::Result<void> Notify(const base::Context&, const std::string& title, const std::string& body,
                            bool warn) override {
    return note(fmt::format("notify {}|{}|{}", title, body, warn ? "warn" : "info"));
  }
  // The message is recorded even when messageErr makes the call fail, so a test sees both the
  // attempt and the error sent in the acknowledgement.
  base::Result<void> ShowMessage(const base::Context&, const std::string& text) override {
    note("message " + text);
    if (messageErr) return base::Fail(*messageErr);
    return {};
  }
  // Recorded as "status device|minutes|version". The heartbeat test expects the host name, the
  // minutes used today and the held policy version here.
  void SetStatus(const std::string& device, std::int64_t minutes, std::int64_t version) override {
    note(fmt::format("status {}|{}|{}", device, minutes, version));
  }
  // onUninstall runs first, letting a test capture the request trail at the moment removal begins.
  // The call is recorded even when uninstallErr makes it fail.
  base::Result<void> Uninstall(const base::Context&) override {
    if (onUninstall) onUninstall();
    note("uninstall");
    if (uninstallErr) return base::Fail(*uninstallErr);
    return {};
  }
  // Hands out the collector set in SetUp, the same object tests feed with AddWeb and readyAgent
  // gives the agent.
  std::shared_ptr<activity::Collector> ActivityCollector() override { return collector; }
  // The lock screen's "when" text and the countdown share the screen list with Lock and Unlock, so
  // their relative order can be asserted.
  void SetLockWhen(const std::string& when) override { screen("when " + when); }
  void SetCountdown(std::int64_t minutes) override { screen(fmt::format("countdown {}", minutes)); }

  std::vector<std::string> Notes() const {
    std::lock_guard lk(mu_);
    return notes_;
  }
  // What the lock screen and the countdown were told, with the locks and unlocks among them.
  std::vector<std::string> Screen() const {
    std::lock_guard lk(mu_);
    return screen_;
  }
  // Recorded on the screen list before the fake records it, so the screen list interleaves "when",
  // "lock" and "countdown" entries in the order the agent issued them.
  base::Result<void> Lock(const base::Context& ctx, const std::string& reason) override {
    screen("lock " + reason);
    return FakeEnforcer::Lock(ctx, reason);
  }
  base::Result<void> Unlock(const base::Context& ctx) override {
    screen("unlock");
    return FakeEnforcer::Unlock(ctx);
  }

  // Hooks and injected failures. Tests set them before the agent calls in; none is reset by the
  // enforcer itself.
  std::function<void()> onApply, onUninstall;
  std::optional<base::Error> applyErr, closeErr, messageErr, uninstallErr;
  std::shared_ptr<activity::Collector> collector;

 private:
  // Returns success, so Notify can hand back its result unchanged.
  base::Result<void> note(std::string s) {
    std::lock_guard lk(mu_);
    notes_.push_back(std::move(s));
    return {};
  }
  void screen(std::string s) {
    std::lock_guard lk(mu_);
    screen_.push_back(std::move(s));
  }
  // One mutex guards both notes_ and screen_; agent threads and the test thread read and write
  // them concurrently.
  mutable std::mutex mu_;
  std::vector<std::string> notes_;
  std::vector<std::string> screen_;
};

// Builds an unsigned policy document with screenTime and reporting spliced in raw, so callers pass
// JSON objects. Doubled braces are fmt's escape for a literal brace. For example, policyDoc(3)
// gives {"policy_id":"pol-1","version":3,"screen_time":{},"reporting":{}}.
std::string policyDoc(std::int64_t version, std::string_view screenTime = "{}", std::string_view reporting = "{}") {
  return fmt::format(R"({{"policy_id":"pol-1","version":{},"screen_time":{},"reporting":{}}})", version, screenTime,
                     reporting);
}

// Screen-time settings with the same daily limit on every day.
std::string everyDay(int limit, int grace) {
  // Positional argument {0} repeats the limit under all seven day keys and {1} sets the warning.
  // everyDay(60, 5) allows 60 minutes each day and warns during the last 5.
  return fmt::format(
      R"({{"daily_limits_min":{{"sun":{0},"mon":{0},"tue":{0},"wed":{0},"thu":{0},"fri":{0},"sat":{0}}},)"
      R"("grace_warning_min":{1}}})",
      limit, grace);
}

// .value() throws on text that does not parse, which fails the test where the time is set up.
base::Time at(std::string_view rfc3339) { return base::ParseRFC3339(rfc3339).value(); }

// Runs an agent's Run on a thread of its own.
class Running {
 public:
  // The cancellable context exists before the thread starts, so cancel_ is set before Stop or the
  // destructor can call it. The thread holds a by reference, so the agent must outlive this
  // object; tests declare the agent first so it is destroyed last.
  explicit Running(AgentImpl& a) {
    auto [ctx, cancel] = base::WithCancel(bg);
    cancel_ = cancel;
    thread_ = std::jthread([this, &a, ctx = ctx] {
      auto r = a.Run(ctx);
      // The result is stored under the lock and waiters are woken, so Wait sees it whether it
      // began waiting before or after Run returned.
      std::lock_guard lk(mu_);
      result_ = std::move(r);
      cv_.notify_all();
    });
  }
  // Cancelling here lets a test that failed before Stop still end: thread_, declared last, is
  // destroyed first and joins a Run that is already winding down, while mu_, cv_ and result_ still
  // exist for it to write.
  ~Running() {
    cancel_();
  }
  // Cancels the run's context and waits for Run's result.
  base::Result<void> Stop() {
    // value() throws if Run has not returned within 30 s, so a run that ignores cancellation fails
    // the test rather than hanging it.
    cancel_();
    return Wait(30s).value();
  }
  // Returns an empty optional if Run is still going after max. The result stays stored, so later
  // waits return it again at once.
  std::optional<base::Result<void>> Wait(std::chrono::milliseconds max) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, max, [&] { return result_.has_value(); });
    return result_;
  }

 private:
  base::CancelFunc cancel_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<base::Result<void>> result_;
  std::jthread thread_;
};

class AgentTest : public ::testing::Test {
 protected:
  // Each test starts enrolled: the state points at this test's backend, holds a device id and
  // token, and trusts key's public key, so documents signed with key verify.
  void SetUp() override {
    backend = testing::FakeBackend::Start().value();
    store = config::Store::Open((dir / "agent-state.json").string()).value();
    ASSERT_TRUE(store->Update([&](config::State& st) {
      st.BackendURL = backend->url();
      st.DeviceID = "dev-1";
      st.AuthToken = "tok-1";
      st.PubKeyB64 = key.PublicKeyBase64();
    }));
    // Default answers, so requests a running loop makes on its own succeed quietly; 304 on the
    // policy route means nothing newer than the held version.
    for (const char* p : {"/api/agent/heartbeat", "/api/agent/events", "/api/agent/activity"})
      backend->On("POST", p, Reply{200, "{}"});
    backend->On("GET", "/api/agent/policy", Reply{304, ""});
    // A fresh collector per test, shared by the enforcer and by every agent readyAgent builds.
    enf->collector = activity::NewCollector();
  }

  // An agent whose timers stay quiet unless a test shortens them.
  std::unique_ptr<AgentImpl> newAgent(std::shared_ptr<enforce::Enforcer> e = nullptr) {
    // Falls back to the fixture's enforcer when none is given, so most tests read enf's records.
    auto a = std::make_unique<AgentImpl>(store, e ? e : enf, logs.logger);
    a->heartbeatEvery = a->policyEvery = a->screenEvery = a->activityEvery = 1h;
    // Read at every call, so the agent's wall time moves as soon as a test adds seconds to clock.
    a->now = [this] { return base::Time::FromUnix(clock.load()); };
    a->newSampler = nullptr;
    // Scheduling a service start only increments a counter here, so restart and rollback tests can
    // count how many starts were asked for.
    a->platform.ScheduleServiceStart = [this] { ++startsScheduled; };
    return a;
  }
  // An agent ready for its operations to be called one by one, as the loop would.
  std::unique_ptr<AgentImpl> readyAgent(std::shared_ptr<enforce::Enforcer> e = nullptr) {
    auto a = newAgent(e);
    a->cli = transport::Client::New(backend->url(), "tok-1");
    a->act = enf->collector;
    a->broker = broker::NewManager(nullptr);
    // The monotonic clock goes with the test's clock, and counting began a minute ago, as if the
    // loop had been running for one tick.
    a->mono = [this] { return std::chrono::steady_clock::time_point(std::chrono::seconds(clock.load())); };
    // Example: with clock at some second S, mono() is S and countedTo is S − 60 s, so the first
    // tickScreenTime finds one minute to count.
    a->countedTo = a->mono() - 60s;
    return a;
  }

  // Signed with the key the state trusts, so the result verifies unless the state's key is
  // changed.
  std::string signedDoc(std::int64_t version, std::string_view screenTime = "{}", std::string_view reporting = "{}") {
    return testing::SignPolicy(key, policyDoc(version, screenTime, reporting)).value();
  }
  // Writes the held version and cached document straight into the state, as if an earlier run had
  // accepted them, without any fetch.
  void hold(std::int64_t version, const std::string& doc) {
    ASSERT_TRUE(store->Update([&](config::State& st) {
      st.HeldPolicyVer = version;
      st.CachedPolicy = base::SharedText::Of(doc);
    }));
  }
  // The policy route answers doc for every fetch below its version, and 304 afterwards.
  void serve(std::int64_t version, const std::string& doc) {
    // Reads the number after since= in the fetch's target. For example, serve(2, doc) answers
    // since=1 with doc and since=2 with 304, so a held version at or above version stops further
    // downloads.
    backend->On("GET", "/api/agent/policy", [version, doc](const RecordedRequest& r) {
      auto pos = r.target.find("since=");
      std::int64_t since = std::stoll(r.target.substr(pos + 6));
      return since < version ? Reply{200, doc} : Reply{304, ""};
    });
  }
  // Filters the backend's log by path without the query, so policy fetches match whatever since=
  // they carry.
  std::vector<RecordedRequest> requestsTo(std::string_view path) const {
    std::vector<RecordedRequest> out;
    for (auto& r : backend->Requests())
      if (r.path == path) out.push_back(r);
    return out;
  }
  // "METHOD target" of every request, in order of arrival.
  std::vector<std::string> trail() const {
    std::vector<std::string> out;
    for (auto& r : backend->Requests()) out.push_back(r.method + " " + r.target);
    return out;
  }

  // Declared first so that it is destroyed last, after the store and agents that keep files in it.
  testing::TempDir dir;
  // A new key pair per test; its public key goes into the state in SetUp, and documents and offers
  // are signed with it.
  testing::TestKey key = testing::TestKey::Generate();
  std::unique_ptr<testing::FakeBackend> backend;
  std::shared_ptr<config::Store> store;
  std::shared_ptr<AbleEnforcer> enf = std::make_shared<AbleEnforcer>();
  LogCapture logs;
  // Unix seconds behind the agent's now() and, in readyAgent, its monotonic clock too. It is
  // atomic because loop threads read it while the test moves it.
  std::atomic<std::int64_t> clock{at("2025-03-07T12:00:00Z").unixSec()};
  // Counts ScheduleServiceStart calls from the agent's platform hooks.
  std::atomic<int> startsScheduled{0};
};

// ---- Start and stop.

TEST_F(AgentTest, CachedPolicyIsAppliedBeforeAnyRequestLeaves) {
  // A held, validly signed version 3, so Run has something to apply from the cache before it
  // reaches the backend.
  hold(3, signedDoc(3));
  // A backend that does not answer: the cached policy must not wait for it.
  backend->On("GET", "/api/agent/policy", Reply{200, "", {}, 60s});
  std::optional<size_t> requestsAtApply;
  // Records the backend's request count only at the first apply; zero there proves the cached
  // policy went in before any request was sent.
  enf->onApply = [&] {
    if (!requestsAtApply) requestsAtApply = backend->Requests().size();
  };
  auto a = newAgent();
  Running run(*a);
  ASSERT_TRUE(logs.WaitFor("policy v3 applied")) << logs.Dump();
  EXPECT_EQ(requestsAtApply, 0u);
  // The hanging fetch must be in flight before the stop, so the stop is tested against a request
  // that never answers.
  ASSERT_TRUE(backend->WaitForRequests(1));
  // A stop while the first fetch hangs still ends the run.
  ASSERT_TRUE(run.Stop());
  // Only the cached apply and the close: the hanging fetch never produced a second policy.
  EXPECT_EQ(enf->Calls(), (std::vector<std::string>{"apply v3", "close"}));
  EXPECT_TRUE(logs.Has("policy v3 applied")) << logs.Dump();
}

TEST_F(AgentTest, StopMakesTheLastUploadAfterTheContextEnded) {
  // A failing close, so the test can check that Close's error is what Run returns after a stop.
  enf->closeErr = base::Error("enforce: close failed");
  auto a = newAgent();
  Running run(*a);
  ASSERT_TRUE(backend->WaitForRequests(1));  // the first policy fetch: the loop is being entered
  // Collected after the loop began and with all timers at an hour, so only the upload made on the
  // way out can carry it.
  enf->collector->AddWeb("late.example", "", "allow", "");
  auto r = run.Stop();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "enforce: close failed");  // Close's result is the run's
  auto uploads = requestsTo("/api/agent/activity");
  // Exactly one upload: the one made during the stop, after the context was cancelled.
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_NE(uploads[0].body.find(R"("domain":"late.example")"), std::string::npos) << uploads[0].body;
  EXPECT_EQ(enf->Calls().back(), "close");
}

TEST_F(AgentTest, RestartMakesTheLastUploadAndSchedulesAStart) {
  auto a = newAgent();
  Running run(*a);
  ASSERT_TRUE(backend->WaitForRequests(1));
  enf->collector->AddWeb("before-restart.example", "", "allow", "");
  // A restart request ends the run with ErrRestartRequested and asks the platform to schedule a
  // start; the second request must not schedule another.
  a->requestRestart();
  a->requestRestart();  // closed once only
  auto r = run.Wait(30s);
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(*r);
  EXPECT_TRUE(base::Is(r->error(), svc::ErrRestartRequested()));
  // One start for two requests.
  EXPECT_EQ(startsScheduled.load(), 1);
  EXPECT_EQ(enf->Calls().back(), "close");
  // The restart flushes collected activity just as a stop does.
  EXPECT_EQ(requestsTo("/api/agent/activity").size(), 1u);
}

// ---- Self-update.

// The body of "/api/agent/events".
struct SentEvents {
  // Only the list is read back; the test turns each event into a "type severity meta" line.
  std::vector<transport::Event> Events;
};
// Maps the "events" key onto Events so base::json::Unmarshal can read an events request body.
constexpr auto JsonFields(const SentEvents*) { return std::tuple{base::json::F("events", &SentEvents::Events)}; }

class UpdateTest : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    // The download's body is the text offerAnswer hashes by default, so the SHA-256 in an offer
    // matches what is served.
    backend->On("GET", "/dl/ostrel.exe", Reply{200, "agent 9.9.9"});
  }
  // A platform that can update, recording what it is asked.
  void installed() {
    // Supported returns true and Dir points inside the temp folder, so staging writes real files
    // that the test can read back.
    platform.Supported = [] { return true; };
    platform.Dir = [this] { return (dir / "updates").string(); };
    platform.Stage = [this](const std::string& agent, const std::string& tray) -> base::Result<void> {
      std::lock_guard lk(mu);
      calls.push_back("stage " + agent + "|" + tray);
      return {};
    };
    platform.Prepare = [this](const std::string& agent, const std::string& tray) -> base::Result<void> {
      std::lock_guard lk(mu);
      calls.push_back("prepare " + agent + "|" + tray);
      return {};
    };
    platform.Rollback = [this]() -> base::Result<void> {
      std::lock_guard lk(mu);
      // What the record says while the files move: a stop here must roll back again.
      calls.push_back("rollback (pending " + store->Get().Update.Pending + ")");
      if (rollbackErr) return base::Fail(*rollbackErr);
      return {};
    };
    platform.RefreshRegistryVersion = [this] {
      std::lock_guard lk(mu);
      calls.push_back("registry");
    };
  }
  // The fixture's counting ScheduleServiceStart is copied into the test platform before that
  // platform replaces the agent's own, so starts are still counted.
  std::unique_ptr<AgentImpl> updAgent() {
    auto a = newAgent();
    platform.ScheduleServiceStart = a->platform.ScheduleServiceStart;
    a->platform = platform;
    return a;
  }
  // Writes update state straight into the store, as a previous start or a staged update would have
  // left it.
  void stage(update::State u) {
    ASSERT_TRUE(store->Update([&](config::State& st) { st.Update = u; }));
  }
  // A heartbeat answer that offers version.
  std::string offerAnswer(const std::string& version, std::string_view body = "agent 9.9.9") {
    // The offer names the version, the fixture's download URL and the hex SHA-256 of body; a
    // different body makes the hash disagree with the download.
    update::Offer o{.Version = version, .URL = backend->url() + "/dl/ostrel.exe",
                    .SHA256 = base::HexEncode(base::Sha256(body))};
    // The signature covers the version and the hash and is made with the key the state trusts.
    o.Signature = testing::SignOffer(key, o.Version, o.SHA256);
    // A heartbeat answer with no commands and the offer under "update".
    return R"({"commands":[],"policy_version":0,"update":)" + base::json::Marshal(o).value() + "}";
  }
  // The events sent, as "type severity meta".
  std::vector<std::string> events() const {
    std::vector<std::string> out;
    for (auto& r : requestsTo("/api/agent/events")) {
      SentEvents evs;
      EXPECT_TRUE(base::json::Unmarshal(r.body, evs)) << r.body;
      for (auto& e : evs.Events) out.push_back(e.Type + " " + e.Severity + " " + e.Meta.text);
    }
    return out;
  }
  std::vector<std::string> Calls() {
    std::lock_guard lk(mu);
    return calls;
  }

  UpdatePlatform platform;
  std::mutex mu;
  std::vector<std::string> calls;
  std::optional<base::Error> rollbackErr;
  // The build's own version: a pending update naming it means this build is the new one on trial.
  const std::string running = std::string(base::AgentVersion);
};

TEST_F(UpdateTest, RollbackAtBootEndsTheRunBeforeAnythingElse) {
  installed();
  // Three starts already counted with no confirming heartbeat: the allowance is used up, so this
  // start rolls back rather than run. With two counted, the next case runs as start 3 of 3.
  stage({.Pending = running, .Previous = "0.2.9", .Boots = 3});
  auto a = updAgent();
  // Called directly rather than through Running because Run returns at once here.
  auto r = a->Run(bg);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), svc::ErrRestartRequested()));
  EXPECT_EQ(Calls(), std::vector<std::string>{"rollback (pending " + running + ")"});
  EXPECT_EQ(startsScheduled.load(), 1);
  EXPECT_EQ(trail(), std::vector<std::string>{"POST /api/agent/events"});  // no policy, no heartbeat
  // The enforcer is never touched: the rollback comes before any policy work.
  EXPECT_TRUE(enf->Calls().empty());
  EXPECT_EQ(events(), std::vector<std::string>{
                          "agent_update_rolled_back critical "
                          R"({"back_to":"0.2.9","error":"crash loop: 3 starts without a heartbeat","version":")" +
                          running + R"("})"});
  EXPECT_TRUE(logs.Has("update: crash loop: 3 starts without a heartbeat \u2014 rolling back to 0.2.9")) << logs.Dump();
  // The pending version is cleared and recorded as failed, while the previous version stays known.
  auto u = store->Get().Update;
  EXPECT_EQ(u.Pending, "");
  EXPECT_EQ(u.FailedVersion, running);
  EXPECT_EQ(u.Previous, "0.2.9");
}

TEST_F(UpdateTest, OtherBootOutcomesGoOnRunning) {
  installed();
  // Only the case whose allowance is used up tries a rollback, and here it fails.
  rollbackErr = base::Error("update: no previous agent to roll back to");
  struct Case {
    update::State st;
    std::string log, event;
  };
  // Two counted starts run as the third and last; three counted try a rollback, which fails, and
  // the build keeps running; a pending 9.9.9 with this build as previous means the new build never
  // started, which is reported once as a failed update.
  const Case cases[] = {
      {{.Pending = running, .Previous = "0.2.9", .Boots = 2},
       "update: running new build " + running + " (start 3 of 3 before confirmation)", ""},
      {{.Pending = running, .Previous = "0.2.9", .Boots = 3},
       "update: rollback failed: update: no previous agent to roll back to", ""},
      {{.Pending = "9.9.9", .Previous = running},
       "",
       "agent_update_failed warning {\"error\":\"new build did not start (still running " + running +
           ")\",\"version\":\"9.9.9\"}"},
  };
  for (const auto& c : cases) {
    // Store, backend and log are shared across cases, so each case compares against the event
    // count it found before.
    stage(c.st);
    size_t before = events().size();
    auto a = updAgent();
    Running run(*a);
    // One request more than before: this run has reached the loop.
    ASSERT_TRUE(backend->WaitForRequests(backend->Requests().size() + 1));
    ASSERT_TRUE(run.Stop());
    if (!c.log.empty()) {
      EXPECT_TRUE(logs.Has(c.log)) << logs.Dump();
    }
    auto evs = events();
    if (c.event.empty()) {
      EXPECT_EQ(evs.size(), before) << c.log;
    } else {
      ASSERT_EQ(evs.size(), before + 1);
      EXPECT_EQ(evs.back(), c.event);
    }
  }
  // No case scheduled a start, and after the last case the pending 9.9.9 is cleared.
  EXPECT_EQ(startsScheduled.load(), 0);
  EXPECT_EQ(store->Get().Update.Pending, "");
}

TEST_F(UpdateTest, FirstSuccessfulHeartbeatConfirms) {
  installed();
  const base::Time failedAt = at("2025-03-01T00:00:00Z");
  // The same version already failed once; confirmation must clear the failure record but keep when
  // it happened.
  stage({.Pending = running, .Previous = "0.2.9", .Boots = 1, .FailedVersion = running, .FailedAt = failedAt,
         .LastError = "crash loop: 3 starts without a heartbeat"});
  auto a = updAgent();
  a->cli = transport::Client::New(backend->url(), "tok-1");
  // Run would set up the updater; a direct heartbeat needs it set up by hand.
  a->setupUpdater();

  // A failing heartbeat leaves the trial open.
  backend->On("POST", "/api/agent/heartbeat", Reply{503, "down"});
  a->heartbeat(bg);
  EXPECT_EQ(store->Get().Update.Pending, running);  // only a successful heartbeat confirms

  // The answer carries a command, so the order of the confirmation event and the command's
  // acknowledgement can be checked.
  backend->On("POST", "/api/agent/heartbeat", Reply{200, R"({"commands":[{"id":"c1","type":"screenshot"}]})"});
  backend->On("POST", "/api/agent/commands/c1/ack", Reply{200, "{}"});
  a->heartbeat(bg);
  a->heartbeat(bg);  // confirmed once
  // Pending, Boots, FailedVersion and LastError are cleared; Previous and FailedAt stay.
  EXPECT_EQ(store->Get().Update, (update::State{.Previous = "0.2.9", .FailedAt = failedAt}));
  EXPECT_EQ(events(), std::vector<std::string>{R"(agent_updated info {"from":"0.2.9","version":")" + running + R"("})"});
  // The registry version is refreshed once, and nothing is staged or rolled back.
  EXPECT_EQ(Calls(), std::vector<std::string>{"registry"});
  EXPECT_TRUE(logs.Has("update: " + running + " confirmed")) << logs.Dump();
  // Before the answer's commands.
  auto t = trail();
  // Position of the confirmation event in the trail; it must come before the acknowledgement found
  // below.
  auto confirmAt = std::find(t.begin(), t.end(), "POST /api/agent/events");
  auto ackAt = std::find_if(t.begin(), t.end(), [](const std::string& l) { return l.find("/ack") != std::string::npos; });
  ASSERT_NE(ackAt, t.end());
  EXPECT_LT(confirmAt, ackAt) << fmt::format("{}", fmt::join(t, "\n"));
}

TEST_F(UpdateTest, TheOldBuildLeavesThePendingOneAlone) {
  installed();
  // Another version is pending and this build is the previous one, as when the new build never
  // took over.
  stage({.Pending = "9.9.9", .Previous = running});
  auto a = updAgent();
  a->cli = transport::Client::New(backend->url(), "tok-1");
  // The old build's good heartbeat neither confirms nor reports the other build.
  a->heartbeat(bg);
  EXPECT_EQ(store->Get().Update.Pending, "9.9.9");
  EXPECT_TRUE(events().empty());
}

TEST_F(UpdateTest, OfferIsDownloadedStagedAndTheAgentRestarts) {
  installed();
  // Every heartbeat offers 9.9.9, and a 20 ms heartbeat brings the offer almost at once.
  backend->On("POST", "/api/agent/heartbeat", Reply{200, offerAnswer("9.9.9")});
  auto a = updAgent();
  a->heartbeatEvery = 20ms;
  Running run(*a);
  // Run ends by itself, with a restart request, once the update is staged.
  auto r = run.Wait(30s);
  ASSERT_TRUE(r.has_value()) << logs.Dump();
  ASSERT_FALSE(*r);
  EXPECT_TRUE(base::Is(r->error(), svc::ErrRestartRequested()));

  // The download is saved under the platform's folder, in a subfolder named after the version. The
  // tray argument to Prepare and Stage is empty here, after the "|".
  const auto file = dir / "updates" / "9.9.9" / "ostrel.exe";
  // The displayed version is put right at the start; the copy is made before the pending build
  // is recorded.
  EXPECT_EQ(Calls(), (std::vector<std::string>{"registry", "prepare " + file.string() + "|",
                                               "stage " + file.string() + "|"}));
  EXPECT_EQ(base::ReadFile(file.string()).value(), "agent 9.9.9");
  EXPECT_EQ(startsScheduled.load(), 1);
  EXPECT_EQ(enf->Calls().back(), "close");
  auto u = store->Get().Update;
  EXPECT_EQ(u.Pending, "9.9.9");
  EXPECT_EQ(u.Previous, running);
  // The new build's starts are not yet counted; its first start will count the first one.
  EXPECT_EQ(u.Boots, 0);
  EXPECT_EQ(events().front(), R"(agent_update_started info {"from":")" + running + R"(","to":"9.9.9"})");
  EXPECT_TRUE(logs.Has("update 9.9.9 staged (from " + running + ") \u2014 restarting")) << logs.Dump();
}

TEST_F(UpdateTest, OfferWithoutSupportIsLoggedAndNotRecorded) {
  backend->On("POST", "/api/agent/heartbeat", Reply{200, offerAnswer("9.9.9")});
  // UpdatePlatform's default does not support updates; this test never calls installed().
  auto a = updAgent();  // the default platform: not supported
  a->cli = transport::Client::New(backend->url(), "tok-1");
  // Run would set up the updater; here it is done by hand before the direct heartbeat.
  a->setupUpdater();
  a->heartbeat(bg);
  // The update task runs apart from heartbeat, so the test waits for its log line.
  ASSERT_TRUE(logs.WaitFor("update 9.9.9: update: self-update not supported on this platform")) << logs.Dump();
  a.reset();  // joins the task
  // An unsupported platform leaves no trace in the update state and sends no event.
  EXPECT_EQ(store->Get().Update, update::State{});
  EXPECT_TRUE(events().empty());
}

TEST_F(UpdateTest, StopEndsADownloadInFlight) {
  installed();
  // The download answers only after 60 s, so the stop must end it rather than wait.
  backend->On("GET", "/dl/ostrel.exe", Reply{200, "agent 9.9.9", {}, 60s});
  backend->On("POST", "/api/agent/heartbeat", Reply{200, offerAnswer("9.9.9")});
  auto a = updAgent();
  a->heartbeatEvery = 20ms;
  Running run(*a);
  // Wait for the download to be asked for, then stop.
  for (int i = 0; i < 1000 && requestsTo("/dl/ostrel.exe").empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(requestsTo("/dl/ostrel.exe").empty());
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(run.Stop());
  // Well under the 60 s delay: the download was cancelled, not waited out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  EXPECT_EQ(store->Get().Update, update::State{});  // not a failed attempt
  // Only the refresh done at start: nothing was prepared or staged.
  EXPECT_EQ(Calls(), std::vector<std::string>{"registry"});
  EXPECT_EQ(startsScheduled.load(), 0);
}

// The start is counted before enrollment, so a build that never gets past it is still rolled
// back; and a start that cannot be written down is not run on trust.
TEST_F(UpdateTest, StartsAreCountedBeforeEnrollmentAndAnUnsavedCountRollsBack) {
  installed();
  // One start already counted for this pending build.
  stage({.Pending = running, .Previous = "0.2.9", .Boots = 1});
  // No device id or token, only a code, so Run must enroll, and the 401 below makes that a final
  // failure.
  ASSERT_TRUE(store->Update([](config::State& st) {
    st.DeviceID.clear();
    st.AuthToken.clear();
    st.EnrollToken = "OSL-AAAA-BBBB-CCCC";
  }));
  backend->On("POST", "/api/agent/enroll", Reply{401, "bad code"});
  auto a = updAgent();
  ASSERT_FALSE(a->Run(bg));
  // A store reopened from disk shows the count went from 1 to 2 even though the run failed before
  // it enrolled.
  EXPECT_EQ(config::Store::Open((dir / "agent-state.json").string()).value()->Get().Update.Boots, 2);

  // The state's temporary file cannot be written: the third start is not on the disk.
  std::filesystem::create_directories(dir / "agent-state.json.tmp");
  auto b = updAgent();
  auto r = b->Run(bg);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), svc::ErrRestartRequested()));
  EXPECT_EQ(Calls(), std::vector<std::string>{"rollback (pending " + running + ")"});
  EXPECT_EQ(startsScheduled.load(), 1);
  auto u = store->Get().Update;
  EXPECT_EQ(u.Pending, "");
  EXPECT_EQ(u.FailedVersion, running);
  // rfind at position 0 is a prefix test: the reason names the uncounted start and the store's
  // write error.
  EXPECT_EQ(u.LastError.rfind("start 3 not counted: config: write tmp: ", 0), 0u) << u.LastError;
}

// ---- Enrollment.

class EnrollTest : public AgentTest {
 protected:
  // Wipes the enrolled state down to a backend URL and an enrollment code, as on a fresh install.
  void SetUp() override {
    AgentTest::SetUp();
    ASSERT_TRUE(store->Update([&](config::State& st) {
      st = config::State{};
      st.BackendURL = backend->url();
      st.EnrollToken = "OSL-AAAA-BBBB-CCCC";
    }));
  }
  // Retry pauses start at 10 ms and grow up to 25 ms, so retry tests finish quickly.
  std::unique_ptr<AgentImpl> retryingAgent() {
    auto a = newAgent();
    a->enrollRetryFirst = 10ms;
    a->enrollRetryMax = 25ms;
    return a;
  }
};

TEST_F(EnrollTest, BackendDownIsRetriedWithGrowingPauses) {
  std::atomic<int> calls{0};
  backend->On("POST", "/api/agent/enroll", [&](const RecordedRequest&) {
    // Four 503 answers, then an enrollment that hands over a device id, token and the test key.
    if (++calls <= 4) return Reply{503, "down"};
    return Reply{201, fmt::format(R"({{"device_id":"dev-7","auth_token":"tok-7","policy_pubkey_b64":"{}"}})",
                                  key.PublicKeyBase64())};
  });
  auto a = retryingAgent();
  Running run(*a);
  ASSERT_TRUE(backend->WaitForRequests(6));  // five enrollments, then the first policy fetch
  ASSERT_TRUE(run.Stop());
  const std::string err = "enroll: enroll: transport: POST /api/agent/enroll: status 503: down";
  std::vector<std::string> retries;
  for (auto& l : logs.Lines())
    if (l.starts_with("enroll: ")) retries.push_back(l);
  // Pauses double from 10 ms and are capped at 25: 10, 20, then 40 is held to 25, then 25 again.
  EXPECT_EQ(retries, (std::vector<std::string>{err + " (retrying in 10ms)", err + " (retrying in 20ms)",
                                               err + " (retrying in 25ms)", err + " (retrying in 25ms)"}));
  // Enrollment keeps the device id and clears the spent code.
  EXPECT_EQ(store->Get().DeviceID, "dev-7");
  EXPECT_EQ(store->Get().EnrollToken, "");
}

TEST_F(EnrollTest, UnreachableBackendIsRetriedUntilStopped) {
  // A backend started and then stopped leaves a URL where connections are refused.
  auto gone = testing::FakeBackend::Start().value();
  std::string url = gone->url();
  gone->Stop();
  gone.reset();
  ASSERT_TRUE(store->Update([&](config::State& st) { st.BackendURL = url; }));
  auto a = retryingAgent();
  Running run(*a);
  // Waiting for the capped pause proves several refused attempts were retried.
  ASSERT_TRUE(logs.WaitFor("(retrying in 25ms)")) << logs.Dump();
  ASSERT_TRUE(run.Stop());  // a stop while waiting to retry is a clean stop
  // Only the close: no policy was ever applied.
  EXPECT_EQ(enf->Calls(), std::vector<std::string>{"close"});
  // The code is kept for the next run, since it was never used.
  EXPECT_EQ(store->Get().EnrollToken, "OSL-AAAA-BBBB-CCCC");
}

TEST_F(EnrollTest, OtherFailuresEndTheRunAtOnce) {
  struct Case {
    std::function<void(config::State&)> stage;
    Reply reply;
    std::string want;
  };
  // 400 and 429 answers, a missing URL, a missing code and plain http to another host all end the
  // run on the first failure.
  Case cases[] = {
      {[](config::State&) {}, Reply{400, "bad code"}, "enroll: transport: POST /api/agent/enroll: status 400: bad code"},
      {[](config::State&) {}, Reply{429, "slow down"}, "enroll: transport: POST /api/agent/enroll: status 429: slow down"},
      {[](config::State& st) { st.BackendURL.clear(); }, Reply{503, ""}, "enroll: backend_url not configured"},
      {[](config::State& st) { st.EnrollToken.clear(); }, Reply{503, ""}, "enroll: no enroll_token and not yet enrolled"},
      // Whoever sits on the path of plain http could answer in the backend's name: neither an
      // enrollment nor an enrolled device's requests go there.
      {[](config::State& st) { st.BackendURL = "http://backend.example"; }, Reply{503, ""},
       "enroll: transport: backend URL http://backend.example is plain http to another computer: only https:// is "
       "accepted (plain http only to 127.0.0.1, ::1 or localhost)"},
      {[](config::State& st) {
         // Already enrolled, so no enrollment is tried, yet plain http to another host is still
         // refused and the error still starts with "enroll:".
         st.BackendURL = "http://192.0.2.7:8080";
         st.DeviceID = "dev-1";
         st.AuthToken = "tok";
       },
       Reply{503, ""},
       "enroll: transport: backend URL http://192.0.2.7:8080 is plain http to another computer: only https:// is "
       "accepted (plain http only to 127.0.0.1, ::1 or localhost)"},
  };
  // Each case first restores a working URL and code, then applies its own change.
  for (auto& c : cases) {
    ASSERT_TRUE(store->Update([&](config::State& st) {
      st.BackendURL = backend->url();
      st.EnrollToken = "OSL-AAAA-BBBB-CCCC";
      c.stage(st);
    }));
    backend->On("POST", "/api/agent/enroll", c.reply);
    size_t before = backend->Requests().size();
    auto a = retryingAgent();
    auto r = a->Run(bg);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().text(), c.want);
    EXPECT_LE(backend->Requests().size(), before + 1) << c.want;  // no second attempt
    EXPECT_TRUE(logs.Has("enroll: giving up: " + c.want)) << logs.Dump();  // said where someone reads it
  }
  EXPECT_TRUE(enf->Calls().empty());  // nothing was started
}

TEST(TransientEnrollError, TellsFailuresThatMayHealFromFinalOnes) {
  auto backend = testing::FakeBackend::Start().value();
  auto client = transport::Client::New(backend->url(), "");
  // Returns the error of one enrollment against a given status, wrapped as the agent wraps it.
  auto enrollError = [&](int status) {
    backend->On("POST", "/api/agent/enroll", Reply{status, "x"});
    auto r = client->Enroll(bg, "OSL-1", "windows", "pc", "0.3.1", {}, {});
    return base::Wrap("enroll: ", r.error());
  };
  // Every status from 500 through 599 may heal and is retried.
  for (int s : {500, 502, 503, 599}) EXPECT_TRUE(TransientEnrollError(enrollError(s))) << s;
  // 4xx answers, 429 included, and a status past 599 are final.
  for (int s : {400, 401, 404, 409, 429, 600}) EXPECT_FALSE(TransientEnrollError(enrollError(s))) << s;

  std::string url = backend->url();
  backend->Stop();
  backend.reset();
  // Refused connections count as transient, like a backend that is down.
  auto refused = transport::Client::New(url, "")->Enroll(bg, "OSL-1", "windows", "pc", "0.3.1", {}, {});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(TransientEnrollError(base::Wrap("enroll: ", refused.error()))) << refused.error().text();

  // Missing settings, a failed save and an undecodable answer carry no status and are final.
  EXPECT_FALSE(TransientEnrollError(base::Error("enroll: backend_url not configured")));
  EXPECT_FALSE(TransientEnrollError(base::Wrap("enroll: persist: ", base::Error("config: write tmp: disk full"))));
  EXPECT_FALSE(TransientEnrollError(base::Error("enroll: json: cannot decode")));
  // The status decides, not the text: a body that reads like a server error is not one.
  EXPECT_FALSE(TransientEnrollError(base::Error("transport: POST /api/agent/enroll: status 503: busy")));
  // The attached status 403 decides, even though the text mentions 503.
  EXPECT_FALSE(TransientEnrollError(base::Wrap("enroll: ", base::Error::WithHttpStatus("status 403: see status 503", 403))));
  // An attached 503 makes any text transient.
  EXPECT_TRUE(TransientEnrollError(base::Wrap("enroll: ", base::Error::WithHttpStatus("unavailable", 503))));
}

// ---- The loop.

TEST_F(AgentTest, LoopRunsOneHandlerAtATimeAndServesEveryTimer) {
  hold(1, signedDoc(1, everyDay(1000, 0), R"({"activity_web":true})"));
  // inFlight counts handlers running at this moment; most keeps the highest count ever seen.
  std::atomic<int> inFlight{0}, most{0};
  std::map<std::string, int> seen;
  std::mutex mu;
  // Wraps a reply in a handler that raises most when needed and holds each request for 5 ms, so
  // two overlapping requests would be caught.
  auto slow = [&](Reply reply) {
    return [&, reply](const RecordedRequest& r) {
      int now = ++inFlight;
      int prev = most.load();
      // compare_exchange_weak reloads prev on failure and retries until most is at least now, even
      // when another handler raised it meanwhile.
      while (now > prev && !most.compare_exchange_weak(prev, now)) {
      }
      std::this_thread::sleep_for(5ms);
      {
        std::lock_guard lk(mu);
        ++seen[r.path];
      }
      --inFlight;
      return reply;
    };
  };
  backend->On("POST", "/api/agent/heartbeat", slow(Reply{200, "{}"}));
  backend->On("GET", "/api/agent/policy", slow(Reply{304, ""}));
  backend->On("POST", "/api/agent/activity", slow(Reply{200, "{}"}));
  auto a = newAgent();
  // Every timer fires every 2 ms and a minute lasts 1 ms, so all handlers compete for the one
  // loop.
  a->heartbeatEvery = a->policyEvery = a->screenEvery = a->activityEvery = 2ms;
  a->minute = 1ms;
  Running run(*a);
  // A new site each round keeps activity to upload; the loop stops once each route has five hits,
  // or after 2000 rounds.
  for (int i = 0; i < 2000; ++i) {
    enf->collector->AddWeb(fmt::format("site{}.example", i), "", "allow", "");
    std::lock_guard lk(mu);
    if (seen["/api/agent/heartbeat"] >= 5 && seen["/api/agent/policy"] >= 5 && seen["/api/agent/activity"] >= 5) break;
    std::this_thread::sleep_for(2ms);
  }
  // Taken before the stop: a request the stop abandons can still be in the server's hands when
  // the last upload arrives, which is two at the server but never two at once in the loop.
  const int mostWhileRunning = most.load();
  ASSERT_TRUE(run.Stop());
  // Never more than one request at a time while the loop ran.
  EXPECT_EQ(mostWhileRunning, 1);
  std::lock_guard lk(mu);
  EXPECT_GE(seen["/api/agent/heartbeat"], 5);
  EXPECT_GE(seen["/api/agent/policy"], 5);
  EXPECT_GE(seen["/api/agent/activity"], 5);
  EXPECT_GT(a->usage.DeviceMinutes, 0);  // the screen-time timer had its turns too
}

// The next tick is due plus the smallest whole number of periods, at least one, that lands after
// now. Example: due 30 s, now 100 s, every 30 s gives 30 + 3 × 30 = 120 s.
TEST(NextTick, OneTickWaitsAndTheMissedOnesAreDropped) {
  using T = std::chrono::steady_clock::time_point;
  // A zero time point, so each case gives offsets as durations.
  const T t0{};
  struct Case {
    Duration due, now, every, want;
  } cases[] = {
      {30s, 30s, 30s, 60s},    // taken on time
      {30s, 59s, 30s, 60s},    // taken late, within the period
      {30s, 60s, 30s, 90s},    // the tick at 60 s fell while the one at 30 s waited
      {30s, 100s, 30s, 120s},  // 60 and 90 dropped
      {30s, 10s, 30s, 60s},    // not yet due
  };
  for (auto& c : cases) EXPECT_EQ(NextTick(t0 + c.due, t0 + c.now, c.every), t0 + c.want) << c.now.count();
}

// Hours, minutes and seconds are written with zero parts in between kept, as in 5m0s and 1h0m0s.
// Below a second the largest fitting unit is used, with a decimal fraction (1.5ms, 250µs); single
// nanoseconds print as ns, and a negative duration keeps its sign.
TEST(DurationText, WritesDurationsAsTheLogShowsThem) {
  struct Case {
    Duration d;
    std::string want;
  } cases[] = {
      {0s, "0s"},        {5s, "5s"},           {10s, "10s"},           {80s, "1m20s"},          {160s, "2m40s"},
      {300s, "5m0s"},    {3600s, "1h0m0s"},    {3723s, "1h2m3s"},      {10ms, "10ms"},          {1500ms, "1.5s"},
      {250us, "250\u00b5s"}, {1500us, "1.5ms"}, {Duration(7), "7ns"}, {-5s, "-5s"},
  };
  for (auto& c : cases) EXPECT_EQ(DurationText(c.d), c.want);
}

// ---- Heartbeat.

TEST_F(AgentTest, HeartbeatSendsTheStateAndTellsTheTray) {
  // Held version 3 is reported as policy_version.
  hold(3, signedDoc(3));
  auto a = readyAgent();
  // The lock state and today's minutes go into the metrics.
  a->locked = true;
  a->usage.DeviceMinutes = 42;
  a->heartbeat(bg);
  auto hb = requestsTo("/api/agent/heartbeat");
  ASSERT_EQ(hb.size(), 1u);
  // sent_at is the test clock, and tamper_state is "ok" with nothing reported.
  EXPECT_EQ(hb[0].body, R"({"device_id":"dev-1","agent_version":"0.3.1","policy_version":3,"tamper_state":"ok",)"
                        R"("sent_at":"2025-03-07T12:00:00Z","metrics":{"device_minutes_today":42,"locked":true}})");
  // The tray is given the host name, today's minutes and the held version.
  EXPECT_EQ(enf->Notes(), std::vector<std::string>{fmt::format("status {}|42|3", enroll::Hostname())});
  // An enforcer without the optional abilities is simply not asked.
  auto plain = std::make_shared<testing::FakeEnforcer>();
  auto b = readyAgent(plain);
  b->heartbeat(bg);
  EXPECT_EQ(requestsTo("/api/agent/heartbeat").size(), 2u);
  // A missing ability is not logged either.
  EXPECT_TRUE(logs.Lines().empty()) << logs.Dump();
}

TEST_F(AgentTest, ObservationsWaitForAGoodHeartbeatAndAreStampedWhenShipped) {
  std::atomic<int> calls{0};
  backend->On("POST", "/api/agent/heartbeat", [&](const RecordedRequest&) {
    // The first heartbeat fails and every later one succeeds.
    return ++calls == 1 ? Reply{500, "down"} : Reply{200, "{}"};
  });
  // Two observations queued in the enforcer before the agent exists.
  enf->Observe({"app_blocked", "warning", {{"name", "game.exe"}, {"action", "killed"}}});
  enf->Observe({"session_locked", "info", {}});
  auto a = readyAgent();
  a->heartbeat(bg);
  EXPECT_TRUE(logs.Has("heartbeat: transport: POST /api/agent/heartbeat: status 500: down")) << logs.Dump();
  // A failed heartbeat ships nothing, and the observations wait.
  EXPECT_TRUE(requestsTo("/api/agent/events").empty());

  // The next heartbeat is 90 s later, so the "at" stamps show shipping time, not observation time.
  // Meta keys come out in sorted order.
  clock += 90;
  a->heartbeat(bg);
  auto events = requestsTo("/api/agent/events");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].body,
            R"({"events":[{"device_id":"dev-1","type":"app_blocked","severity":"warning","at":"2025-03-07T12:01:30Z",)"
            R"("meta":{"action":"killed","name":"game.exe"}},)"
            R"({"device_id":"dev-1","type":"session_locked","severity":"info","at":"2025-03-07T12:01:30Z","meta":{}}]})");
  // Shipping failures lose the events, and say so.
  backend->On("POST", "/api/agent/events", Reply{502, "gateway"});
  enf->Observe({"vpn_detected", "warning", {{"adapters", "wg0"}}});
  a->heartbeat(bg);
  EXPECT_TRUE(logs.Has("events: transport: POST /api/agent/events: status 502: gateway")) << logs.Dump();
  backend->On("POST", "/api/agent/events", Reply{200, "{}"});
  a->heartbeat(bg);
  // Still two: the good request and the failed one. The lost vpn_detected event is not sent again.
  EXPECT_EQ(requestsTo("/api/agent/events").size(), 2u);
}

// An enforcer that had to drop observations, counting since the last question.
class DroppingEnforcer : public testing::FakeEnforcer, public enforce::DropReporter {
 public:
  // Returns the counts and leaves an empty map behind, so each call reports only what was dropped
  // since the previous one.
  std::map<std::string, std::uint64_t> DroppedEvents() override {
    std::lock_guard lk(mu);
    return std::exchange(dropped, {});
  }
  void drop(std::map<std::string, std::uint64_t> d) {
    std::lock_guard lk(mu);
    dropped = std::move(d);
  }
  std::mutex mu;
  std::map<std::string, std::uint64_t> dropped;
};

TEST_F(AgentTest, DroppedObservationsAreLoggedOncePerHeartbeatAndToldToTheBackendPerType) {
  auto e = std::make_shared<DroppingEnforcer>();
  auto a = readyAgent(e);
  backend->On("POST", "/api/agent/heartbeat", Reply{503, "down"});
  // Seven dropped while heartbeats fail.
  e->drop({{"adult_site_blocked", 7}});
  a->heartbeat(bg);
  e->drop({{"adult_site_blocked", 1}, {"app_blocked", 1}});
  // One of each type: the log gives the total, 2, in one line.
  a->heartbeat(bg);
  a->heartbeat(bg);  // nothing dropped since: nothing said
  std::vector<std::string> said;
  for (auto& l : logs.Lines())
    if (l.starts_with("events: ")) said.push_back(l);
  EXPECT_EQ(said, (std::vector<std::string>{"events: 7 oldest observations dropped, too many were waiting",
                                            "events: 2 oldest observations dropped, too many were waiting"}))
      << logs.Dump();
  EXPECT_TRUE(logs.Warned("events: 7 oldest observations dropped, too many were waiting"));
  // While heartbeats fail, the drops are not reported to the backend.
  EXPECT_TRUE(requestsTo("/api/agent/events").empty());

  // The first good heartbeat tells the backend every type's count since the last one told.
  backend->On("POST", "/api/agent/heartbeat", Reply{200, "{}"});
  a->heartbeat(bg);
  // The second good heartbeat has nothing new to report.
  a->heartbeat(bg);
  auto events = requestsTo("/api/agent/events");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].body,
            R"({"events":[{"device_id":"dev-1","type":"observations_dropped","severity":"warning","at":"2025-03-07T12:00:00Z",)"
            R"("meta":{"count":"8","type":"adult_site_blocked"}},)"
            R"({"device_id":"dev-1","type":"observations_dropped","severity":"warning","at":"2025-03-07T12:00:00Z",)"
            R"("meta":{"count":"1","type":"app_blocked"}}]})");
}

// An enforcer that reports tamper as scripted.
class TamperingEnforcer : public testing::FakeEnforcer, public enforce::TamperReporter {
 public:
  // Returns the set and clears it, so the enforcer reports each tamper once; carrying it across
  // heartbeats is the agent's job.
  std::set<std::string> Tamper() override {
    std::lock_guard lk(mu);
    return std::exchange(seen, {});
  }
  void see(std::set<std::string> s) {
    std::lock_guard lk(mu);
    seen = std::move(s);
  }
  std::mutex mu;
  std::set<std::string> seen;
};

// The heartbeat says the worst tamper seen since the last one that got through; each tamper that
// the one before did not report is one "tamper_detected" event.
TEST_F(AgentTest, TamperReachesTheHeartbeatAndEachNewOneIsAnEvent) {
  hold(1, signedDoc(1, everyDay(600, 0)));
  auto e = std::make_shared<TamperingEnforcer>();
  auto a = readyAgent(e);
  a->applyCachedPolicy(bg);
  // A monotonic clock of the test's own, so the wall clock can jump while monotonic time moves by
  // exactly 60 s.
  std::int64_t monoSec = clock.load();
  a->mono = [&] { return std::chrono::steady_clock::time_point(std::chrono::seconds(monoSec)); };
  a->countedTo = a->mono();
  // Both baselines start at the same instant, so any later gap between wall and monotonic time is
  // a change of the wall clock.
  a->wallAt = a->now();
  // A tick a minute later on both clocks, or with the wall clock set an hour ahead.
  auto tick = [&](std::int64_t wallJump) {
    monoSec += 60;
    clock += 60 + wallJump;
    a->tickScreenTime(bg);
  };
  // Extracts the tamper_state value; 16 is the length of the key with its quotes and colon, and
  // the whole body is returned if the key is absent.
  auto state = [&] {
    auto body = requestsTo("/api/agent/heartbeat").back().body;
    auto at = body.find(R"("tamper_state":")");
    return at == std::string::npos ? body : body.substr(at + 16, body.find('"', at + 16) - at - 16);
  };
  struct Step {
    const char* name;
    std::set<std::string> enforcerSaw;
    std::int64_t wallJump;
    bool heartbeatFails;
    std::string wantState;
    std::vector<std::string> wantNewEvents;
  };
  const Step steps[] = {
      {"nothing", {}, 0, false, "ok", {}},
      {"a tray gone while locked", {"tray_missing"}, 0, false, "tray_missing", {"tray_missing"}},
      {"still gone: no new event", {"tray_missing"}, 0, false, "tray_missing", {}},
      {"the clock set ahead too", {"tray_missing"}, 3600, false, "tray_missing", {"clock_changed"}},
      {"the pipe taken, heartbeat lost", {"pipe_squatted"}, 0, true, "pipe_squatted", {}},
      {"reported with the next that gets through", {}, 0, false, "pipe_squatted", {"pipe_squatted"}},
      {"over", {}, 0, false, "ok", {}},
      {"the clock set back", {}, -3600, false, "clock_changed", {"clock_changed"}},
      {"within two minutes is drift", {}, 110, false, "ok", {}},
  };
  std::size_t eventsBefore = 0;
  for (const auto& st : steps) {
    SCOPED_TRACE(st.name);
    e->see(st.enforcerSaw);
    // Ticks before the heartbeat, so a clock change is detected in time to be reported.
    tick(st.wallJump);
    backend->On("POST", "/api/agent/heartbeat", st.heartbeatFails ? Reply{503, "down"} : Reply{200, "{}"});
    a->heartbeat(bg);
    EXPECT_EQ(state(), st.wantState);
    auto events = requestsTo("/api/agent/events");
    std::vector<std::string> got;
    // Only events that arrived in this step; each must be a tamper_detected warning, and its
    // "what" value is cut out (8 is the length of the prefix searched for).
    for (std::size_t i = eventsBefore; i < events.size(); ++i) {
      EXPECT_NE(events[i].body.find(R"("type":"tamper_detected","severity":"warning")"), std::string::npos);
      auto w = events[i].body.find(R"("what":")");
      got.push_back(events[i].body.substr(w + 8, events[i].body.find('"', w + 8) - w - 8));
    }
    eventsBefore = events.size();
    EXPECT_EQ(got, st.wantNewEvents);
  }
}

TEST_F(AgentTest, CommandsRunInOrderAndThePolicyCheckComesAfterThem) {
  // Held version 1 with a large daily limit, so no budget lock gets in the way of the lock
  // commands.
  hold(1, signedDoc(1, everyDay(1000, 0)));
  // The backend holds version 2, which the answer announces and c10 fetches.
  serve(2, signedDoc(2));
  backend->On("POST", "/api/agent/heartbeat", Reply{200, R"({"policy_version":2,"commands":[
      {"id":"c1","type":"lock"},
      {"id":"c2","type":"unlock"},
      {"id":"c3","type":"message","payload":{"text":"dinner is ready"}},
      {"id":"c4","type":"message","payload":{"text":""}},
      {"id":"c5","type":"screenshot"},
      {"id":"c6","type":"grant_bonus","payload":{"minutes":15}},
      {"id":"c7","type":"reset_usage"},
      {"id":"c8","type":"broker_approve","payload":{"request_id":"r1","remember":true}},
      {"id":"c9","type":"broker_deny","payload":"not an object"},
      {"id":"c10","type":"refetch_policy"},
      {"id":"c11","type":"LOCK"},
      {"id":"c12","type":"uninstall","issued_by":"mum"}]})"});
  // Every command has an acknowledgement route that accepts.
  for (int i = 1; i <= 12; ++i)
    backend->On("POST", fmt::format("/api/agent/commands/c{}/ack", i), Reply{200, "{}"});
  std::vector<std::string> trailAtUninstall;
  // The trail at the moment removal begins, compared below with everything but the last fetch.
  enf->onUninstall = [&] { trailAtUninstall = trail(); };

  auto a = readyAgent();
  a->applyCachedPolicy(bg);
  a->usage.DeviceMinutes = 30;
  a->heartbeat(bg);

  const std::vector<std::string> want = {
      "POST /api/agent/heartbeat",
      "POST /api/agent/commands/c1/ack",
      "POST /api/agent/commands/c2/ack",
      "POST /api/agent/commands/c3/ack",
      "POST /api/agent/commands/c4/ack",
      "POST /api/agent/commands/c5/ack",
      "POST /api/agent/commands/c6/ack",
      "POST /api/agent/commands/c7/ack",
      "POST /api/agent/commands/c8/ack",
      "POST /api/agent/commands/c9/ack",
      "GET /api/agent/policy?device_id=dev-1&since=1",
      "POST /api/agent/commands/c10/ack",
      "POST /api/agent/commands/c11/ack",
      "POST /api/agent/events",
      "POST /api/agent/commands/c12/ack",
      // The backend's version is compared with the held version from before the commands.
      "GET /api/agent/policy?device_id=dev-1&since=2",
  };
  EXPECT_EQ(trail(), want);
  // The removal starts only after the backend has the event and the answer.
  EXPECT_EQ(trailAtUninstall, std::vector<std::string>(want.begin(), want.end() - 1));

  std::map<std::string, std::string> acks;
  for (auto& r : backend->Requests())
    if (r.path.starts_with("/api/agent/commands/")) acks[r.path.substr(20, r.path.size() - 24)] = r.body;
  const std::string done = R"({"status":"done"})";
  // Both broker commands get this answer: c8 because the broker has no request r1, c9 because its
  // payload is not an object.
  const std::string notPending = R"j({"error":"request not pending (expired or already decided)","status":"error"})j";
  EXPECT_EQ(acks, (std::map<std::string, std::string>{
                      {"c1", done},
                      {"c2", done},
                      {"c3", done},
                      {"c4", R"({"error":"messages not supported on fake","status":"rejected"})"},
                      {"c5", R"({"error":"screenshots not implemented yet","status":"rejected"})"},
                      {"c6", done},
                      {"c7", done},
                      {"c8", notPending},
                      {"c9", notPending},
                      {"c10", done},
                      {"c11", R"({"status":"unknown"})"},
                      {"c12", done},
                  }));
  auto events = requestsTo("/api/agent/events");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].body, R"({"events":[{"device_id":"dev-1","type":"uninstall_requested","severity":"info",)"
                            R"("at":"2025-03-07T12:00:00Z","meta":{"by":"mum"}}]})");

  // The lock gives "remote command" as its reason, c11 is not treated as a lock, and version 2 is
  // applied once.
  EXPECT_EQ(enf->Calls(), (std::vector<std::string>{"apply v1", "lock remote command", "unlock", "apply v2"}));
  auto notes = enf->Notes();
  // The first note is the tray status from the heartbeat; after it come the message and the
  // removal, while the empty message was never shown.
  EXPECT_EQ(std::vector<std::string>(notes.begin() + 1, notes.end()),
            (std::vector<std::string>{"message dinner is ready", "uninstall"}));
  EXPECT_TRUE(logs.Has("command: unknown type \"LOCK\"")) << logs.Dump();
  EXPECT_TRUE(logs.Warned("command: unknown type \"LOCK\""));
  // c7's reset came after c6's bonus, leaving no minutes used, and c2 unlocked the device.
  EXPECT_EQ(a->usage.DeviceMinutes, 0);
  EXPECT_FALSE(a->locked);
  EXPECT_EQ(store->Get().HeldPolicyVer, 2);
}

TEST_F(AgentTest, CommandFailuresAreLoggedAndAcknowledged) {
  hold(1, signedDoc(1));
  // A plain fake with no uninstall ability.
  auto plain = std::make_shared<testing::FakeEnforcer>();
  auto a = readyAgent(plain);
  a->applyCachedPolicy(bg);
  backend->On("POST", "/api/agent/commands/u1/ack", Reply{200, "{}"});
  // A command's fields: id, type, payload, issuer and one left empty.
  a->handleCommand(bg, transport::Command{"u1", "uninstall", {}, "dad", {}});
  const std::string notSupported =
      "uninstall: not supported on fake \u2014 device retired server-side, agent keeps last policy";
  EXPECT_TRUE(logs.Has(notSupported)) << logs.Dump();
  EXPECT_EQ(requestsTo("/api/agent/commands/u1/ack").size(), 1u);  // one acknowledgement only

  // An enforcer that offers the ability but cannot use it takes the same way, and keeps enforcing.
  enf->uninstallErr = enforce::ErrUninstallNotSupported();
  auto u = readyAgent();
  backend->On("POST", "/api/agent/commands/u2/ack", Reply{200, "{}"});
  u->handleCommand(bg, transport::Command{"u2", "uninstall", {}, "dad", {}});
  auto lines = logs.Lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), notSupported), 2) << logs.Dump();

  // An enforcer that can show messages, failing to.
  enf->messageErr = base::Error("ipc: no tray connected");
  auto b = readyAgent();
  backend->On("POST", "/api/agent/commands/m1/ack", Reply{200, "{}"});
  b->handleCommand(bg, transport::Command{"m1", "message", base::json::Raw{R"({"text":"hi"})"}, "", {}});
  // A failing message is acknowledged with status "error" and the enforcer's text.
  EXPECT_EQ(requestsTo("/api/agent/commands/m1/ack").at(0).body, R"({"error":"ipc: no tray connected","status":"error"})");

  // A failed acknowledgement is logged, not retried.
  backend->On("POST", "/api/agent/commands/l1/ack", Reply{500, "nope"});
  b->handleCommand(bg, transport::Command{"l1", "lock", {}, "", {}});
  EXPECT_TRUE(logs.Has("command ack: transport: POST /api/agent/commands/l1/ack: status 500: nope")) << logs.Dump();
  EXPECT_EQ(requestsTo("/api/agent/commands/l1/ack").size(), 1u);

  // A bonus with no policy held changes nothing and is still done.
  auto c = readyAgent();
  backend->On("POST", "/api/agent/commands/b1/ack", Reply{200, "{}"});
  c->handleCommand(bg, transport::Command{"b1", "grant_bonus", base::json::Raw{R"({"minutes":15})"}, "", {}});
  EXPECT_EQ(requestsTo("/api/agent/commands/b1/ack").at(0).body, R"({"status":"done"})");
  // A bonus with nothing held leaves lastPolicy empty.
  EXPECT_FALSE(c->lastPolicy);
}

// ---- Activity.

TEST_F(AgentTest, FailedUploadsAreRequeuedAndSentWithTheNextOne) {
  auto a = readyAgent();
  // With an empty collector, no request is made.
  a->flushActivity(bg);
  EXPECT_TRUE(requestsTo("/api/agent/activity").empty());  // nothing collected, nothing sent

  backend->On("POST", "/api/agent/activity", Reply{503, "busy"});
  enf->collector->AddWeb("first.example", "", "block", "adult");
  enf->collector->AddAppSeconds("game.exe", "Game", 5);
  a->flushActivity(bg);
  // A failed upload puts its entries back in the collector and says how many.
  EXPECT_TRUE(logs.Has("activity: transport: POST /api/agent/activity: status 503: busy (requeued 1 web, 1 app)"))
      << logs.Dump();

  backend->On("POST", "/api/agent/activity", Reply{200, "{}"});
  enf->collector->AddWeb("second.example", "", "allow", "");
  // The next upload carries the requeued entries first, then the new ones.
  a->flushActivity(bg);
  auto uploads = requestsTo("/api/agent/activity");
  ASSERT_EQ(uploads.size(), 2u);
  const std::string& body = uploads[1].body;
  auto first = body.find("first.example"), second = body.find("second.example");
  EXPECT_NE(first, std::string::npos) << body;
  EXPECT_NE(second, std::string::npos) << body;
  EXPECT_LT(first, second);
  EXPECT_NE(body.find(R"("process":"game.exe")"), std::string::npos) << body;
  // Nothing left, so nothing is sent.
  a->flushActivity(bg);
  EXPECT_EQ(requestsTo("/api/agent/activity").size(), 2u);
}

// ---- Policy synchronisation.

TEST_F(AgentTest, AcceptedPolicyIsAppliedHeldAndCached) {
  std::string doc = signedDoc(6);
  serve(6, doc);
  auto a = readyAgent();
  // The held version is 0 from SetUp, so the fetch asks since=0 and gets version 6.
  a->syncPolicy(bg);
  EXPECT_EQ(enf->Calls(), std::vector<std::string>{"apply v6"});
  EXPECT_TRUE(logs.Has("policy v6 applied")) << logs.Dump();
  config::State st = store->Get();
  EXPECT_EQ(st.HeldPolicyVer, 6);
  auto cached = store->CachedPolicy().value();
  ASSERT_TRUE(cached);
  // Compared in compact form, so a change of whitespace alone would not fail.
  EXPECT_EQ(base::json::Compact(cached->View()), base::json::Compact(doc));
  // The document came through a file beside the state, gone once read.
  const auto folder = std::filesystem::path(store->Path()).parent_path();
  EXPECT_FALSE(std::filesystem::exists(folder / "policy.download"));
  // Nothing newer: silent.
  a->syncPolicy(bg);
  EXPECT_EQ(enf->Calls().size(), 1u);
  // One line so far: the v6 apply.
  EXPECT_EQ(logs.Lines().size(), 1u) << logs.Dump();

  // Partly enforced: accepted and held, the log says what is not enforced.
  enf->SetNotEnforced({"network", "web_filter.dns_redirect"});
  serve(7, signedDoc(7));
  a->syncPolicy(bg);
  EXPECT_TRUE(logs.Has("policy v7 applied; not enforced on fake: [network web_filter.dns_redirect]")) << logs.Dump();
  // Not applied at all: still held, so it is not fetched again.
  enf->applyErr = base::Error("enforce: broken");
  serve(8, signedDoc(8));
  a->syncPolicy(bg);
  EXPECT_TRUE(logs.Has("policy: apply: enforce: broken")) << logs.Dump();
  EXPECT_EQ(store->Get().HeldPolicyVer, 8);
  // Held and in lastPolicy despite the failed apply, so version 8 is not downloaded again.
  EXPECT_EQ(a->lastPolicy->Version, 8);
}

TEST_F(AgentTest, RefusedPoliciesLeaveTheHeldOneInForce) {
  testing::TestKey other = testing::TestKey::Generate();
  // Signed with a key the state does not trust; the expected log text is whatever Verify says
  // about it.
  std::string forged = testing::SignPolicy(other, policyDoc(9)).value();
  std::string forgedErr = policy::Verify(forged, key.PublicKey()).error().text();
  struct Case {
    std::string name;
    std::int64_t held;
    std::string doc;
    std::string want;
  };
  const std::string notNewer = "policy: policy: version is not newer than the held version";
  // A forged, an older, an equal and a zero version are each refused with one log line; the case
  // that is not JSON is checked only by the line's start and end.
  Case cases[] = {
      {"forged", 5, forged, "policy: verify: " + forgedErr + " (ignored)"},
      {"stale", 5, signedDoc(4), notNewer + " (held=5 incoming=4)"},
      {"equal", 5, signedDoc(5), notNewer + " (held=5 incoming=5)"},
      {"zero on a fresh state", 0, signedDoc(0), notNewer + " (held=0 incoming=0)"},
      {"not JSON", 5, "<html>", ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case holds its own version's document, signed with the trusted key.
    std::string heldDoc = signedDoc(c.held);
    hold(c.held, heldDoc);
    backend->On("GET", "/api/agent/policy", Reply{200, c.doc});
    // A new enforcer per case, so its calls list only this case's apply.
    auto e = std::make_shared<AbleEnforcer>();
    auto a = readyAgent(e);
    a->applyCachedPolicy(bg);
    size_t before = logs.Lines().size();
    a->syncPolicy(bg);
    auto lines = logs.Lines();
    ASSERT_EQ(lines.size(), before + 1) << logs.Dump();
    if (c.want.empty()) {
      EXPECT_TRUE(lines.back().starts_with("policy: verify: ")) << lines.back();
      EXPECT_TRUE(lines.back().ends_with(" (ignored)")) << lines.back();
    } else {
      EXPECT_EQ(lines.back(), c.want);
    }
    // Only the held policy was applied, and it remains lastPolicy, held version and cache alike.
    EXPECT_EQ(e->Calls(), std::vector<std::string>{fmt::format("apply v{}", c.held)});
    EXPECT_EQ(a->lastPolicy->Version, c.held);
    config::State st = store->Get();
    EXPECT_EQ(st.HeldPolicyVer, c.held);
    EXPECT_EQ(base::json::Compact(store->CachedPolicy().value()->View()), base::json::Compact(heldDoc));
  }
}

TEST_F(AgentTest, SyncFailuresAreLoggedAndChangeNothing) {
  auto a = readyAgent();
  // A 500 on fetch is logged and nothing else happens.
  backend->On("GET", "/api/agent/policy", Reply{500, "oops"});
  a->syncPolicy(bg);
  EXPECT_TRUE(logs.Has("policy fetch: transport: policy status 500")) << logs.Dump();

  // A document that cannot be put down where it lands is not read at all.
  serve(2, signedDoc(2));
  // A folder in the way of the landing file makes the save fail before the document is read.
  const auto landing = std::filesystem::path(store->Path()).parent_path() / "policy.download";
  std::filesystem::create_directory(landing);
  a->syncPolicy(bg);
  EXPECT_TRUE(logs.Lines().back().starts_with("policy fetch: save: open " + landing.string() + ": "))
      << logs.Dump();
  std::filesystem::remove(landing);

  // A key that is not base64 fails before verification; serve(2) is still active, so the fetch
  // itself succeeds.
  ASSERT_TRUE(store->Update([](config::State& st) { st.PubKeyB64 = "not base64!"; }));
  a->syncPolicy(bg);
  auto lines = logs.Lines();
  EXPECT_TRUE(lines.back().starts_with("policy: pubkey: config: decode pubkey: ")) << logs.Dump();
  EXPECT_TRUE(enf->Calls().empty());
  EXPECT_FALSE(a->lastPolicy);
}

TEST_F(AgentTest, CachedPolicyThatNoLongerVerifiesIsNotApplied) {
  testing::TestKey other = testing::TestKey::Generate();
  // A cached document signed with another key is refused at start.
  hold(4, testing::SignPolicy(other, policyDoc(4)).value());
  auto a = readyAgent();
  a->applyCachedPolicy(bg);
  auto lines = logs.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("cached policy: verify failed: ")) << lines[0];
  EXPECT_FALSE(a->lastPolicy);

  // With no key at all, the cache is not applied either.
  ASSERT_TRUE(store->Update([](config::State& st) { st.PubKeyB64.clear(); }));
  a->applyCachedPolicy(bg);
  EXPECT_EQ(logs.Lines().back(), "cached policy: no pubkey: config: no policy public key set");
  EXPECT_TRUE(enf->Calls().empty());
}

TEST_F(AgentTest, PolicySettingsReachZoneReportingAndUploadInterval) {
  auto a = readyAgent();
  // Starts from the built-in interval so the test can see which values replace it.
  a->activityEvery = kActivityEvery;
  auto apply = [&](std::string_view zone, std::string_view reporting) {
    // setPolicy takes a verified policy directly, with timezone and reporting from the arguments.
    a->setPolicy(bg, policy::Verify(signedDoc(1, fmt::format(R"({{"timezone":"{}"}})", zone), reporting),
                                    key.PublicKey())
                         .value());
  };
  // An empty zone with no zone in use gives UTC; 4 s is too short and keeps the interval.
  apply("", R"({"activity_web":true,"activity_app":false,"upload_interval_sec":4})");
  EXPECT_EQ(a->loc.Name(), "UTC");
  EXPECT_TRUE(a->act->WebEnabled());
  EXPECT_FALSE(a->act->AppEnabled());
  EXPECT_EQ(a->activityEvery, kActivityEvery);

  // 5 s is the shortest interval accepted.
  apply("Asia/Tokyo", R"({"activity_web":false,"activity_app":true,"upload_interval_sec":5})");
  EXPECT_EQ(a->loc.Name(), "Asia/Tokyo");
  EXPECT_FALSE(a->act->WebEnabled());
  EXPECT_TRUE(a->act->AppEnabled());
  EXPECT_EQ(a->activityEvery, 5s);

  // An empty or unknown zone keeps the one in use; 4 or less keeps the interval.
  apply("", R"({"upload_interval_sec":0})");
  EXPECT_EQ(a->loc.Name(), "Asia/Tokyo");
  apply("Nowhere/Atlantis", R"({"upload_interval_sec":-3})");
  EXPECT_EQ(a->loc.Name(), "Asia/Tokyo");
  EXPECT_EQ(a->activityEvery, 5s);
  // The largest int64 second count still yields an interval longer than a year, not a wrapped or
  // negative one.
  apply("UTC", R"({"upload_interval_sec":9223372036854775807})");
  EXPECT_EQ(a->loc.Name(), "UTC");
  EXPECT_GT(a->activityEvery, 24h * 365);
}

// ---- Screen time.

TEST_F(AgentTest, GraceWarningsCountDownThenTheBudgetLocksOnce) {
  hold(1, signedDoc(1, everyDay(60, 5)));
  auto a = readyAgent();
  a->applyCachedPolicy(bg);
  // 53 minutes used, and a day that matches the test clock's day, so the first tick does not start
  // a new day and reset them.
  a->usage.DeviceMinutes = 53;
  a->usage.Day = {2025, 3, 7};
  // Trace: with 60 allowed and a 5-minute warning, the tick that reaches 55 warns 5 left, and the
  // ones at 56 to 59 warn 4 to 1. The seventh tick reaches 60 and locks, and the last two count
  // nothing while locked.
  for (int i = 0; i < 9; ++i) {
    a->tickScreenTime(bg);
    clock += 60;
  }
  EXPECT_EQ(enf->Notes(), (std::vector<std::string>{
                              "notify Screen time|Time is almost up: 5 min left|warn",
                              "notify Screen time|Time is almost up: 4 min left|warn",
                              "notify Screen time|Time is almost up: 3 min left|warn",
                              "notify Screen time|Time is almost up: 2 min left|warn",
                              "notify Screen time|Time is almost up: 1 min left|warn",
                          }));
  EXPECT_EQ(enf->Calls(), (std::vector<std::string>{"apply v1", "lock Daily time limit reached"}));
  EXPECT_EQ(a->usage.DeviceMinutes, 60);  // not counted while locked
  auto events = requestsTo("/api/agent/events");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].body, R"({"events":[{"device_id":"dev-1","type":"limit_reached","severity":"info",)"
                            R"("at":"2025-03-07T12:06:00Z","meta":{"reason":"Daily time limit reached","trigger":"daily_budget"}}]})");

  // A bonus lifts the lock at the next tick and counting resumes.
  backend->On("POST", "/api/agent/commands/b1/ack", Reply{200, "{}"});
  a->handleCommand(bg, transport::Command{"b1", "grant_bonus", base::json::Raw{R"({"minutes":15})"}, "", {}});
  // Clock unchanged, so the tick that unlocks counts no minute.
  a->tickScreenTime(bg);
  EXPECT_EQ(enf->Calls().back(), "unlock");
  EXPECT_FALSE(a->locked);
  EXPECT_EQ(a->usage.DeviceMinutes, 60);
  clock += 60;
  a->tickScreenTime(bg);
  EXPECT_EQ(a->usage.DeviceMinutes, 61);
  // The next policy brings back its own bonus.
  a->applyCachedPolicy(bg);
  EXPECT_EQ(a->lastPolicy->ScreenTime.BonusGrantMin, 0);
}

// The lock screen says until when a lock lasts, told before the lock and again when a new policy
// moves it; the trays count down the last five minutes before a lock.
TEST_F(AgentTest, TheLockScreenSaysWhenAndTheLastMinutesAreCountedDown) {
  backend->On("POST", "/api/agent/commands/c/ack", Reply{200, "{}"});
  hold(1, signedDoc(1, everyDay(60, 5)));
  auto a = readyAgent();
  a->applyCachedPolicy(bg);
  a->usage.DeviceMinutes = 53;
  a->usage.Day = {2025, 3, 7};
  // The same trace as the grace test over eight ticks: countdown 5 to 1, then the lock's "when",
  // the lock itself, and a countdown of 0 after it.
  for (int i = 0; i < 8; ++i) {
    a->tickScreenTime(bg);
    clock += 60;
  }
  EXPECT_EQ(enf->Screen(), (std::vector<std::string>{"countdown 5", "countdown 4", "countdown 3", "countdown 2",
                                                     "countdown 1", "when Available again tomorrow",
                                                     "lock Daily time limit reached", "countdown 0"}));

  // The parent's lock lasts until the parent lifts it.
  a->handleCommand(bg, transport::Command{"c", "lock", {}, "", {}});
  a->handleCommand(bg, transport::Command{"c", "unlock", {}, "", {}});
  const auto told = enf->Screen();
  ASSERT_GE(told.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(told.end() - 3, told.end()),
            (std::vector<std::string>{"when Until a parent unlocks", "lock remote command", "unlock"}));

  // Bedtime at 21:30: use comes back in the morning; a new policy that moves the morning moves the
  // lock screen's "when" without a second lock.
  auto bedtime = [](std::string from) {
    std::string days;
    for (const char* d : {"sun", "mon", "tue", "wed", "thu", "fri", "sat"}) {
      days += fmt::format(R"({}"{}":{{"from":"{}","to":"21:00"}})", days.empty() ? "" : ",", d, from);
    }
    return "{\"bedtime\":{" + days + "}}";
  };
  auto b = readyAgent(std::make_shared<AbleEnforcer>());
  // The new agent's enforcer, reached through its pointer to read its screen records.
  auto* bedEnf = dynamic_cast<AbleEnforcer*>(b->enf.get());
  clock = at("2025-03-07T21:30:00Z").unixSec();
  hold(1, signedDoc(1, bedtime("07:00")));
  b->applyCachedPolicy(bg);
  b->tickScreenTime(bg);
  // The same lock, with a later morning: only the "when" changes.
  hold(2, signedDoc(2, bedtime("08:00")));
  b->applyCachedPolicy(bg);
  clock += 60;
  b->tickScreenTime(bg);
  // One lock only; the second policy moves the "when" without locking again.
  EXPECT_EQ(bedEnf->Screen(), (std::vector<std::string>{"when Available again at 07:00", "lock Outside allowed hours",
                                                        "when Available again at 08:00"}));
}

TEST_F(AgentTest, RemoteLocksHoldUntilUnlockAndRuleLocksLiftThemselves) {
  backend->On("POST", "/api/agent/commands/c/ack", Reply{200, "{}"});
  auto command = [](std::string type) { return transport::Command{"c", std::move(type), {}, "", {}}; };
  auto a = readyAgent();
  auto tick = [&] {
    clock += 60;
    a->tickScreenTime(bg);
  };

  // With no policy held nothing is counted and a remote lock stays.
  a->handleCommand(bg, command("lock"));
  tick();
  EXPECT_TRUE(a->locked);
  EXPECT_EQ(a->usage.DeviceMinutes, 0);
  EXPECT_EQ(enf->Calls(), std::vector<std::string>{"lock remote command"});

  // A policy that allows use does not lift the parent's lock, tick after tick; its unlock does,
  // and counting resumes.
  hold(1, signedDoc(1, everyDay(10, 0)));
  a->applyCachedPolicy(bg);
  // Three ticks under a policy that allows use leave the parent's lock and count nothing.
  for (int i = 0; i < 3; ++i) tick();
  EXPECT_TRUE(a->locked);
  EXPECT_EQ(a->usage.DeviceMinutes, 0);
  EXPECT_EQ(enf->Calls().back(), "apply v1");
  a->handleCommand(bg, command("unlock"));
  EXPECT_FALSE(a->locked);
  EXPECT_EQ(enf->Calls().back(), "unlock");
  tick();
  EXPECT_EQ(a->usage.DeviceMinutes, 1);

  // An unlock while the budget calls for a lock is followed by a new lock and a new event.
  a->usage.DeviceMinutes = 10;
  tick();
  EXPECT_TRUE(a->locked);
  a->handleCommand(bg, command("unlock"));
  // The budget locks again right after the unlock, and a second limit_reached is sent.
  tick();
  EXPECT_TRUE(a->locked);
  EXPECT_EQ(requestsTo("/api/agent/events").size(), 2u);

  // Usage reset while locked by the budget: the next tick finds 0 minutes used and unlocks.
  a->handleCommand(bg, command("reset_usage"));
  // The reset takes the budget's reason away, so the next tick unlocks.
  tick();
  EXPECT_FALSE(a->locked);
  EXPECT_EQ(a->usage.DeviceMinutes, 0);

  // The parent's lock over a rule's lock is the parent's: the rules allowing use again leave it.
  a->usage.DeviceMinutes = 10;
  tick();
  EXPECT_TRUE(a->locked);
  a->handleCommand(bg, command("lock"));
  // The reset would lift a budget lock, but the lock is now the parent's.
  a->handleCommand(bg, command("reset_usage"));
  tick();
  EXPECT_TRUE(a->locked);
  EXPECT_EQ(enf->Calls().back(), "lock remote command");
}

// The day lives in its own file: a restart (even a kill) keeps today's minutes and the lock; a
// parent's lock outlives the day, a rule's lock and the minutes do not.
TEST_F(AgentTest, ARestartKeepsTheDaysMinutesAndTheLock) {
  backend->On("POST", "/api/agent/commands/c/ack", Reply{200, "{}"});
  struct Case {
    const char* name;
    int limit;                  // the daily limit; 6 minutes are used before the restart
    bool parentLocks;           // the parent's "lock" after the minutes
    std::int64_t restartAfter;  // seconds between the last tick and the restart
    std::int64_t wantMinutes;
    bool wantLocked;
    std::vector<std::string> wantCalls;  // the new agent's enforcer, through its first tick
  };
  const Case cases[] = {
      {"parent's lock, same day", 60, true, 600, 6, true, {"apply v1", "lock remote command"}},
      {"parent's lock, next day", 60, true, 86400, 0, true, {"apply v1", "lock remote command"}},
      {"rule's lock, same day", 6, false, 600, 6, true, {"apply v1", "lock Daily time limit reached"}},
      {"rule's lock, next day", 6, false, 86400, 1, false, {"apply v1"}},
      {"no lock, same day", 60, false, 600, 7, false, {"apply v1"}},
  };
  hold(1, signedDoc(1, everyDay(60, 0)));
  // The state file as it is now, compared at the end to show that ticks and locks never rewrote
  // it.
  const std::string stateBefore = base::ReadFile((dir / "agent-state.json").string()).value();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without a saved day.
    std::filesystem::remove(dir / "screen-time.json");
    hold(1, signedDoc(1, everyDay(c.limit, 0)));
    clock = at("2025-03-07T12:00:00Z").unixSec();
    {
      auto first = std::make_shared<AbleEnforcer>();
      // The first agent counts six minutes over six ticks and then goes out of scope before the
      // second is built.
      auto a = readyAgent(first);
      a->applyCachedPolicy(bg);
      for (int i = 0; i < 6; ++i) {
        a->tickScreenTime(bg);
        clock += 60;
      }
      ASSERT_EQ(a->usage.DeviceMinutes, 6);
      if (c.parentLocks) a->handleCommand(bg, transport::Command{"c", "lock", {}, "", {}});
    }
    // 600 s keeps the same day and 86400 s moves to the next.
    clock += c.restartAfter;
    auto second = std::make_shared<AbleEnforcer>();
    auto b = readyAgent(second);
    b->applyCachedPolicy(bg);
    // The second agent restores the saved day and then ticks once. Its countedTo lies a minute
    // back, so the tick adds one minute when nothing blocks it: 6 + 1 = 7 the same day, 0 + 1 = 1
    // the next day after a rule's lock lapsed.
    b->restoreDay(bg);
    b->tickScreenTime(bg);
    EXPECT_EQ(b->usage.DeviceMinutes, c.wantMinutes);
    EXPECT_EQ(b->locked, c.wantLocked);
    EXPECT_EQ(second->Calls(), c.wantCalls);
  }
  // Minutes and locks never rewrite the state file with its cached policy.
  hold(1, signedDoc(1, everyDay(60, 0)));
  EXPECT_EQ(base::ReadFile((dir / "agent-state.json").string()).value(), stateBefore);
  // One "limit_reached" for each rule's lock, none for a lock brought back.
  EXPECT_EQ(requestsTo("/api/agent/events").size(), 2u);
}

// Minutes are the time that passed between ticks, in parts of a minute too, and a computer that
// slept is charged two tick intervals at most.
TEST_F(AgentTest, MinutesAreMeasuredAndASleepIsNotCharged) {
  hold(1, signedDoc(1, everyDay(600, 0)));
  auto a = readyAgent();
  // Ticks every 60 s, so at most 120 s is charged between two ticks.
  a->screenEvery = 60s;
  a->applyCachedPolicy(bg);
  // Three hours plus the minute readyAgent set back, capped at two intervals: two minutes.
  clock += 3 * 3600;  // asleep
  a->tickScreenTime(bg);
  EXPECT_EQ(a->usage.DeviceMinutes, 2);
  // Three half minutes: 90 s gives one minute, and 30 s is carried over.
  for (int i = 0; i < 3; ++i) {
    clock += 30;
    a->tickScreenTime(bg);
  }
  EXPECT_EQ(a->usage.DeviceMinutes, 3);  // and half a minute toward the next
  clock += 30;
  // The carried 30 s and these 30 s make the fourth minute.
  a->tickScreenTime(bg);
  EXPECT_EQ(a->usage.DeviceMinutes, 4);
}

// The screen-time tick has its own task: a backend that takes every request and never answers
// holds up the loop, not the minutes or the lock they bring.
TEST_F(AgentTest, AStalledBackendDoesNotSlowTheMinutes) {
  hold(1, signedDoc(1, everyDay(10, 0)));
  // Longer than the client's request time-out; cut short by the backend's Stop.
  const Reply stall{.status = 200, .body = "{}", .delay = 60s};
  backend->On("POST", "/api/agent/heartbeat", stall);
  backend->On("GET", "/api/agent/policy", stall);
  auto a = newAgent();
  a->heartbeatEvery = a->policyEvery = 1ms;
  a->screenEvery = 2ms;
  // Each 2 ms tick counts one minute, so the 10-minute limit is reached in about 20 ms.
  a->minute = 2ms;  // ten minutes of use in 20 ms
  Running run(*a);
  bool locked = false;
  for (int i = 0; i < 2000 && !locked; ++i) {
    std::this_thread::sleep_for(5ms);
    auto calls = enf->Calls();
    locked = std::find(calls.begin(), calls.end(), "lock Daily time limit reached") != calls.end();
  }
  EXPECT_TRUE(locked) << "the loop waits on the backend while the minutes run";
  EXPECT_GE(backend->Requests().size(), 1u);
  // Stopping the backend releases the stalled requests, so the run's stop does not wait the 60 s.
  backend->Stop();
  ASSERT_TRUE(run.Stop());
  // A tick may credit two intervals: the limit is reached, perhaps by a minute more.
  EXPECT_GE(a->usage.DeviceMinutes, 10);
  EXPECT_LE(a->usage.DeviceMinutes, 11);
}

TEST_F(AgentTest, CountsStartAgainWhenTheDayChangesInThePolicysZone) {
  // Tokyo is nine hours ahead: 14:59 UTC is 23:59 there, 15:00 UTC is midnight.
  hold(1, signedDoc(1, R"({"timezone":"Asia/Tokyo","daily_limits_min":{"fri":2,"sat":2}})"));
  // 23:57 Friday in Tokyo, where Friday allows 2 minutes: the first tick counts 1, the second
  // reaches 2 and locks, and the third counts nothing.
  clock = at("2025-03-07T14:57:00Z").unixSec();
  auto a = readyAgent();
  a->applyCachedPolicy(bg);
  for (int i = 0; i < 3; ++i) {
    a->tickScreenTime(bg);
    clock += 60;
  }
  EXPECT_TRUE(a->locked);
  EXPECT_EQ(a->usage.DeviceMinutes, 2);
  // Midnight in Tokyo (still Friday in UTC): a new day ends the day's lock.
  a->tickScreenTime(bg);
  EXPECT_FALSE(a->locked);
  EXPECT_EQ(a->usage.DeviceMinutes, 0);
  clock += 60;
  a->tickScreenTime(bg);
  // Saturday's count starts again from the new day.
  EXPECT_EQ(a->usage.DeviceMinutes, 1);
  EXPECT_EQ(enf->Calls(), (std::vector<std::string>{"apply v1", "lock Daily time limit reached", "unlock"}));

  // The heartbeat reports the new day's minutes.
  a->heartbeat(bg);
  EXPECT_NE(requestsTo("/api/agent/heartbeat").back().body.find(R"("device_minutes_today":1)"), std::string::npos);
}

TEST_F(AgentTest, ClockRulesUseThePolicysZone) {
  // 22:30 UTC on Friday is 07:30 on Saturday in Tokyo: inside the allowed hours there.
  std::string bedtime = R"("bedtime":{"fri":{"from":"07:00","to":"21:00"},"sat":{"from":"07:00","to":"21:00"}})";
  clock = at("2025-03-07T22:30:00Z").unixSec();
  hold(1, signedDoc(1, "{" + bedtime + "}"));
  auto a = readyAgent();
  a->applyCachedPolicy(bg);
  // No zone in the policy means UTC, where 22:30 is outside the window.
  a->tickScreenTime(bg);
  EXPECT_TRUE(a->locked);  // in UTC, 22:30 is past bedtime

  // Same version, different document; applying from the cache does not compare versions.
  hold(1, signedDoc(1, R"({"timezone":"Asia/Tokyo",)" + bedtime + "}"));
  a->applyCachedPolicy(bg);
  a->tickScreenTime(bg);
  EXPECT_FALSE(a->locked);
}

// ---- The broker's side.

TEST_F(AgentTest, RememberedPublishersAreKeptOnceBySpelling) {
  // Saved at once; an exact repeat is not added again, but another spelling is.
  ASSERT_TRUE(RememberPublisher(*store, "Acme Soft"));
  ASSERT_TRUE(RememberPublisher(*store, "Acme Soft"));
  ASSERT_TRUE(RememberPublisher(*store, "ACME SOFT"));
  EXPECT_EQ(store->Get().RememberedPublishers, (std::vector<std::string>{"Acme Soft", "ACME SOFT"}));
}

TEST_F(AgentTest, BrokerNotifierTellsTheParentAndTheChild) {
  auto cli = transport::Client::New(backend->url(), "tok-1");
  // The notifier takes the client, the store, an enforcer for the child's notices and a clock for
  // the event stamps.
  brokerNotifier n(cli, store, enf.get(), [this] { return base::Time::FromUnix(clock.load()); });
  // Fields: request id, install kind, name, publisher, category, hash and path.
  broker::Request req{"r-1", broker::InstallKind::PerUser, "Paint Pro", "Acme Soft", "graphics", "ab12", "C:\\dl\\setup.exe"};
  ASSERT_TRUE(n.NotifyPending(bg, req));
  ASSERT_TRUE(n.NotifyResolved(bg, req, broker::Outcome::Denied, false));
  ASSERT_TRUE(n.NotifyResolved(bg, req, broker::Outcome::Allowed, true));
  auto events = requestsTo("/api/agent/events");
  ASSERT_EQ(events.size(), 3u);
  // The pending event carries every field, with the path's backslashes escaped in JSON.
  EXPECT_EQ(events[0].body,
            R"({"events":[{"device_id":"dev-1","type":"install_approval_requested","severity":"info","at":"2025-03-07T12:00:00Z",)"
            R"("meta":{"category":"graphics","hash":"ab12","name":"Paint Pro","path":"C:\\dl\\setup.exe","publisher":"Acme Soft","request_id":"r-1"}}]})");
  // The outcome and the remember flag go into the meta, the flag written as a string.
  EXPECT_NE(events[1].body.find(R"("meta":{"name":"Paint Pro","outcome":"denied","publisher":"Acme Soft","remember":"false","request_id":"r-1"})"),
            std::string::npos)
      << events[1].body;
  EXPECT_NE(events[2].body.find(R"("outcome":"allowed","publisher":"Acme Soft","remember":"true")"), std::string::npos);
  // The child is told of each step; a refusal is a warning.
  EXPECT_EQ(enf->Notes(), (std::vector<std::string>{
                              "notify Waiting for approval|Paint Pro needs a parent's approval before it installs.|info",
                              "notify Installation not approved|Paint Pro was not approved by your parent.|warn",
                              "notify Installation approved|Paint Pro may be installed now.|info",
                          }));
  // Without a toast ability the parent is still told; a backend failure is returned.
  backend->On("POST", "/api/agent/events", Reply{500, "down"});
  // No enforcer, so there is no notice for the child, but the backend is still told, and its
  // failure comes back wrapped.
  brokerNotifier quiet(cli, store, nullptr, [] { return base::Time::Now(); });
  auto r = quiet.NotifyPending(bg, req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "broker: report request: transport: POST /api/agent/events: status 500: down");
}

}  // namespace
}  // namespace ostrel::agent
