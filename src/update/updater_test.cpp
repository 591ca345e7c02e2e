/*
 * Tests the three pure rules with tables of cases, and Consider end to end against a faked store,
 * a faked platform and a local HTTP backend serving the downloads. ConsiderTest wires one Updater
 * to a MemStore, a FakeApplier sharing that store, a fixed clock, a generated signing key, a list
 * of raised events and a logger whose lines are kept. FakeApplier notes each step with the pending
 * version read from the store at that moment, so the order of copying, recording and staging can
 * be checked. Each case checks the record left in the store, the events, the log lines and the
 * requests made.
 */
#include "update/updater.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/crypto.h"
#include "testing/fake_backend.h"
#include "testing/signing.h"
#include "testing/temp_dir.h"
#include "testing/test_key.h"

namespace ostrel::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
// A context that is never canceled, used by every call except the stop test.
const base::Context bg = base::Context::Background();

// These tests pass only well-formed times, so the value is taken without checking.
base::Time at(std::string_view rfc3339) { return base::ParseRFC3339(rfc3339).value(); }
// Offers carry digests as hex SHA-256, so expected digests of the backend bodies are made this
// way.
std::string hexOf(std::string_view data) { return base::HexEncode(base::Sha256(data)); }

// u.Now always returns kNow, so every time in an expected record is kNow or an offset from it.
const base::Time kNow = at("2025-03-07T12:00:00Z");

// ---- The pure rules.

TEST(ShouldTryTest, Reasons) {
  struct Case {
    std::string name;
    State st;
    std::string offer;
    bool want;
    std::string reason;
  };
  // Every case runs against running version 0.3.1. The 23, 24 and 25 hour cases pin the boundary:
  // a gap of exactly kRetryAfter is no longer recent.
  const Case cases[] = {
      {"newer", {}, "0.4.0", true, ""},
      {"same version", {}, "0.3.1", false, "not newer"},
      {"same version with a v", {}, "v0.3.1", false, "not newer"},
      {"older", {}, "0.3.0", false, "not newer"},
      {"pre-release of the running version", {}, "0.3.1-rc1", false, "not newer"},
      {"not newer comes before pending", {.Pending = "0.4.0"}, "0.3.0", false, "not newer"},
      {"pending", {.Pending = "0.4.0"}, "0.4.0", false, "an update is already pending"},
      {"another pending", {.Pending = "0.5.0"}, "0.4.0", false, "an update is already pending"},
      {"failed 23 h ago", {.FailedVersion = "0.4.0", .FailedAt = kNow.Add(-23h)}, "0.4.0", false,
       "this version failed recently"},
      {"failed 25 h ago", {.FailedVersion = "0.4.0", .FailedAt = kNow.Add(-25h)}, "0.4.0", true, ""},
      {"failed exactly 24 h ago", {.FailedVersion = "0.4.0", .FailedAt = kNow.Add(-24h)}, "0.4.0", true, ""},
      {"failed as v0.4.0.0", {.FailedVersion = "v0.4.0.0", .FailedAt = kNow.Add(-1h)}, "0.4.0", false,
       "this version failed recently"},
      {"another version failed", {.FailedVersion = "0.4.1", .FailedAt = kNow.Add(-1h)}, "0.4.0", true, ""},
      {"failed in the clock's future", {.FailedVersion = "0.4.0", .FailedAt = kNow.Add(2h)}, "0.4.0", false,
       "this version failed recently"},
  };
  for (const auto& c : cases) {
    // ShouldTry reads only the version of the offer, so the other fields stay empty.
    auto [ok, reason] = ShouldTry(c.st, "0.3.1", Offer{.Version = c.offer}, kNow);
    EXPECT_EQ(ok, c.want) << c.name;
    EXPECT_EQ(reason, c.reason) << c.name;
  }
}

TEST(OnBootTest, CountsStartsAndRollsBackAtTheFourth) {
  const State staged{.Pending = "0.4.0", .Previous = "0.3.1", .StartedAt = kNow.Add(-1h)};
  State st = staged;
  const BootResult want[] = {BootTrial, BootTrial, BootTrial, BootRollback};
  for (int boot = 1; boot <= 4; ++boot) {
    // ASSERT stops the loop at the first wrong result, since each later start depends on the
    // record the previous one left.
    ASSERT_EQ(OnBoot(st, "0.4.0", kNow), want[boot - 1]) << "start " << boot;
    if (boot <= 3) {
      EXPECT_EQ(st.Boots, boot);
      EXPECT_EQ(st.Pending, "0.4.0");
      EXPECT_EQ(st.FailedVersion, "");
    }
  }
  // After the fourth start the record should match the staged one with Pending cleared, Boots back
  // at 0 and the failure at kNow. The message counts 3 starts, not 4.
  State rolled = staged;
  rolled.FailedVersion = "0.4.0";
  rolled.FailedAt = kNow;
  rolled.LastError = "crash loop: 3 starts without a heartbeat";
  rolled.Pending.clear();
  EXPECT_EQ(st, rolled);  // Previous and StartedAt stay
  // A second call after the rollback finds nothing pending and changes nothing.
  EXPECT_EQ(OnBoot(st, "0.4.0", kNow), BootNone);  // nothing pending any more
}

TEST(OnBootTest, OtherCases) {
  struct Case {
    std::string name;
    State st;
    std::string running;
    BootResult want;
    State after;
  };
  // The last case shows that v0.4.0 and 0.4 are the same build to OnBoot: the start is counted,
  // and Pending keeps its own spelling.
  const Case cases[] = {
      {"nothing pending", {.Previous = "0.3.0", .FailedVersion = "x"}, "0.3.1", BootNone,
       {.Previous = "0.3.0", .FailedVersion = "x"}},
      {"the old build still runs", {.Pending = "0.4.0", .Previous = "0.3.1", .Boots = 2}, "0.3.1", BootNotStarted,
       {.Previous = "0.3.1", .FailedVersion = "0.4.0", .FailedAt = kNow,
        .LastError = "new build did not start (still running 0.3.1)"}},
      {"a build the same by value", {.Pending = "v0.4.0"}, "0.4", BootTrial, {.Pending = "v0.4.0", .Boots = 1}},
  };
  // Each case is copied, so OnBoot can change c.st although the table is const.
  for (auto c : cases) {
    EXPECT_EQ(OnBoot(c.st, c.running, kNow), c.want) << c.name;
    EXPECT_EQ(c.st, c.after) << c.name;
  }
}

TEST(ConfirmTest, ClearsTheFailureOfTheConfirmedVersionOnly) {
  const base::Time failedAt = kNow.Add(-30h);
  struct Case {
    std::string name;
    State st;
    std::pair<std::string, std::string> want;
    State after;
  };
  // Each failure in the first case is 30 hours old. The message is cleared on confirmation, but
  // FailedAt stays and FailedVersion becomes empty; the other cases keep their failure because the
  // version or its spelling differs.
  const Case cases[] = {
      {"earlier failure of the same version",
       {.Pending = "0.4.0", .Previous = "0.3.1", .Boots = 2, .StartedAt = kNow, .FailedVersion = "0.4.0",
        .FailedAt = failedAt, .LastError = "crash loop: 3 starts without a heartbeat"},
       {"0.4.0", "0.3.1"},
       {.Previous = "0.3.1", .StartedAt = kNow, .FailedAt = failedAt}},
      {"failure of another version",
       {.Pending = "0.4.0", .Previous = "0.3.1", .Boots = 1, .FailedVersion = "0.3.9", .FailedAt = failedAt, .LastError = "e"},
       {"0.4.0", "0.3.1"},
       {.Previous = "0.3.1", .FailedVersion = "0.3.9", .FailedAt = failedAt, .LastError = "e"}},
      {"same value, other spelling",
       {.Pending = "0.4.0", .FailedVersion = "v0.4.0", .FailedAt = failedAt, .LastError = "e"},
       {"0.4.0", ""},
       {.FailedVersion = "v0.4.0", .FailedAt = failedAt, .LastError = "e"}},
      {"nothing pending", {.Previous = "0.3.0", .Boots = 1, .LastError = "e"}, {"", "0.3.0"},
       {.Previous = "0.3.0", .LastError = "e"}},
  };
  // Each case is copied again, because Confirm changes the record.
  for (auto c : cases) {
    EXPECT_EQ(Confirm(c.st), c.want) << c.name;
    EXPECT_EQ(c.st, c.after) << c.name;
  }
}

// ---- Consider, with the platform and the state faked and downloads over real HTTP.

class MemStore final : public StateStore {
 public:
  // Load hands back a copy, so a caller cannot change the stored record behind the lock.
  State Load() override {
    std::lock_guard lk(mu);
    return st;
  }
  base::Result<void> Save(const std::function<void(State&)>& change) override {
    std::lock_guard lk(mu);
    // Every call is counted, including one that then fails, so a refused pending save shows as
    // exactly one save.
    ++saves;
    // On saveErr the change is never applied, and the record stays as it was.
    if (saveErr) return base::Fail(*saveErr);
    change(st);
    return {};
  }
  std::mutex mu;
  State st;
  int saves = 0;
  std::optional<base::Error> saveErr;
};

// Records each step with the pending version recorded at that moment: "prepare (pending )".
class FakeApplier final : public Applier {
 public:
  // The applier reads the shared store in each step, to note what was pending when it ran.
  explicit FakeApplier(std::shared_ptr<MemStore> store) : store_(std::move(store)) {}
  base::Result<void> Rollback() override { return {}; }
  base::Result<void> Stage(const std::string& agent, const std::string& tray) override {
    // The call is noted before stageErr is checked, so a failing stage still appears in staged.
    staged.push_back({agent, tray});
    steps.push_back("stage (pending " + store_->Load().Pending + ")");
    if (stageErr) return base::Fail(*stageErr);
    return {};
  }
  base::Result<void> Prepare(const std::string& agent, const std::string& tray) override {
    // Only file names are noted; an empty tray path leaves nothing after the bar.
    steps.push_back("prepare " + fs::path(agent).filename().string() + "|" + fs::path(tray).filename().string() +
                    " (pending " + store_->Load().Pending + ")");
    if (prepareErr) return base::Fail(*prepareErr);
    return {};
  }
  bool Supported() override { return supported; }

  bool supported = true;
  std::optional<base::Error> stageErr, prepareErr;
  std::vector<std::pair<std::string, std::string>> staged;
  std::vector<std::string> steps;

 private:
  std::shared_ptr<MemStore> store_;
};

struct Event {
  std::string type, severity;
  std::map<std::string, std::string> meta;
  bool operator==(const Event&) const = default;
};

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  // Reads the whole file as bytes, and gives an empty string when the file is missing.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class ConsiderTest : public ::testing::Test {
 protected:
  // Client is left null, so each attempt builds its own client, and the bodies served here are the
  // ones the default offers' digests match.
  void SetUp() override {
    backend = testing::FakeBackend::Start().value();
    backend->On("GET", "/ostrel.exe", testing::Reply{200, "agent 0.4.0"});
    backend->On("GET", "/ostrel-tray.exe", testing::Reply{200, "tray 0.4.0"});
    u.Running = "0.3.1";
    u.Dir = (dir / "updates").string();
    // The key is read on each call, as Updater does for each attempt.
    u.PubKey = [this] { return key.PublicKey(); };
    u.Apply = apply;
    u.Store = store;
    // Events and log lines are guarded by mu, because in OneAttemptAtATime they are written from
    // another thread.
    u.Emit = [this](const std::string& t, const std::string& s, const std::map<std::string, std::string>& m) {
      std::lock_guard lk(mu);
      events.push_back({t, s, m});
    };
    u.Log = &logger;
    u.Now = [] { return kNow; };
  }

  Offer offer(std::string version = "0.4.0", bool tray = false) {
    // The agent digest is always that of the body served, whatever the version, so a 0.5.0 offer
    // downloads the same file.
    Offer o{.Version = version, .URL = backend->url() + "/ostrel.exe", .SHA256 = hexOf("agent 0.4.0")};
    if (tray) {
      o.TrayURL = backend->url() + "/ostrel-tray.exe";
      o.TraySHA256 = hexOf("tray 0.4.0");
    }
    // The signature covers the version and the two digests, so cases that change any of these sign
    // again. Changes to a URL leave the signature valid.
    o.Signature = testing::SignOffer(key, o.Version, o.SHA256, o.TraySHA256);
    return o;
  }
  std::vector<Event> Events() {
    std::lock_guard lk(mu);
    return events;
  }
  // The folder that Consider downloads the given version into.
  fs::path attempt(std::string_view version = "0.4.0") const { return dir / "updates" / version; }

  testing::TempDir dir;
  testing::TestKey key = testing::TestKey::Generate();
  std::unique_ptr<testing::FakeBackend> backend;
  std::shared_ptr<MemStore> store = std::make_shared<MemStore>();
  std::shared_ptr<FakeApplier> apply = std::make_shared<FakeApplier>(store);
  std::mutex mu;
  std::vector<Event> events;
  std::vector<std::string> lines;
  base::Logger logger{[this](std::string_view line) {
    std::lock_guard lk(mu);
    // Each line is kept from its 28th character on, with a trailing newline dropped; a line of 27
    // characters or fewer becomes empty.
    lines.emplace_back(line.substr(std::min(line.size(), size_t{27})));
    if (!lines.back().empty() && lines.back().back() == '\n') lines.back().pop_back();
  }};
  Updater u;
};

TEST_F(ConsiderTest, StagesAndAsksForARestart) {
  // An old failure of another version, and a Previous that the attempt should overwrite.
  store->st = {.Previous = "0.2.0", .FailedVersion = "0.3.5", .FailedAt = kNow.Add(-48h), .LastError = "old"};
  auto r = u.Consider(bg, offer("0.4.0", true));  // Client is null: a client of its own
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(*r);

  const std::string agent = (attempt() / "ostrel.exe").string(), tray = (attempt() / "ostrel-tray.exe").string();
  ASSERT_EQ(apply->staged, (std::vector<std::pair<std::string, std::string>>{{agent, tray}}));
  // Copied beside the installed builds before the pending build is recorded; then only renames.
  EXPECT_EQ(apply->steps, (std::vector<std::string>{"prepare ostrel.exe|ostrel-tray.exe (pending )",
                                                    "stage (pending 0.4.0)"}));
  EXPECT_EQ(readAll(agent), "agent 0.4.0");
  EXPECT_EQ(readAll(tray), "tray 0.4.0");
  // Previous becomes the running version and StartedAt becomes kNow. The old failure stays, while
  // its message is cleared by the pending save.
  EXPECT_EQ(store->st, (State{.Pending = "0.4.0", .Previous = "0.3.1", .StartedAt = kNow, .FailedVersion = "0.3.5",
                              .FailedAt = kNow.Add(-48h)}));
  EXPECT_EQ(Events(), (std::vector<Event>{{"agent_update_started", "info", {{"from", "0.3.1"}, {"to", "0.4.0"}}}}));
  EXPECT_EQ(lines, std::vector<std::string>{"update 0.4.0 staged (from 0.3.1) \u2014 restarting"});
}

TEST_F(ConsiderTest, SkipsWhatShouldNotBeTried) {
  auto r = u.Consider(bg, offer("0.3.1"));
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  // The pending version is set straight in the store, as a staged build would leave it.
  store->st.Pending = "0.5.0";
  ASSERT_TRUE(u.Consider(bg, offer("0.4.0")));
  EXPECT_EQ(lines, (std::vector<std::string>{"update 0.3.1 skipped: not newer",
                                             "update 0.4.0 skipped: an update is already pending"}));
  // A skipped offer downloads nothing, raises nothing and saves nothing.
  EXPECT_TRUE(backend->Requests().empty());
  EXPECT_TRUE(Events().empty());
  EXPECT_EQ(store->saves, 0);
}

TEST_F(ConsiderTest, NotSupportedRecordsNothing) {
  // An applier that reports no support and an absent applier give the same error.
  for (bool absent : {false, true}) {
    apply->supported = false;
    if (absent) u.Apply = nullptr;
    auto r = u.Consider(bg, offer());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "update: self-update not supported on this platform");
  }
  EXPECT_EQ(store->saves, 0);
  EXPECT_TRUE(Events().empty());
  EXPECT_TRUE(lines.empty());
  EXPECT_TRUE(backend->Requests().empty());
}

TEST_F(ConsiderTest, FailedAttemptsAreRecordedAndReported) {
  backend->On("GET", "/missing", testing::Reply{404, "no"});
  struct Case {
    std::string name;
    std::function<Offer(Offer)> change;
    std::string want;
    bool started;  // "agent_update_started" was raised first
  };
  auto resign = [this](Offer o) {
    o.Signature = testing::SignOffer(key, o.Version, o.SHA256, o.TraySHA256);
    return o;
  };
  // Only the bad signature fails before the started event; every other case fails after it.
  const Case cases[] = {
      {"bad signature", [](Offer o) { o.Signature = testing::TestKey::Generate().Sign(o.Message()); return o; },
       "update: offer signature invalid", false},
      {"agent missing", [](Offer o) { o.URL += "-gone"; return o; }, "update: download: HTTP 404", true},
      {"agent digest differs", [&](Offer o) { o.SHA256 = hexOf("x"); return resign(o); }, "update: checksum mismatch", true},
      {"tray missing", [&](Offer o) { o.TrayURL = backend->url() + "/missing"; o.TraySHA256 = hexOf("t"); return resign(o); },
       "update: download: HTTP 404", true},
      {"plain http elsewhere", [](Offer o) { o.URL = "http://10.0.0.1/ostrel.exe"; return o; },
       "update: refusing non-https url \"http://10.0.0.1/ostrel.exe\"", true},
      {"a version that cannot name a folder", [&](Offer o) { o.Version = "9.0/x"; return resign(o); },
       "update: version \"9.0/x\" cannot name a folder", true},
  };
  for (const auto& c : cases) {
    store->st = {.Previous = "0.2.0"};
    apply->staged.clear();
    {
      std::lock_guard lk(mu);
      events.clear();
    }
    // Each case starts from a freshly signed default offer, with a store and event list reset
    // above.
    Offer o = c.change(offer());
    auto r = u.Consider(bg, o);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), c.want) << c.name;
    // Each failure keeps Previous and records the version, kNow and the returned error text.
    EXPECT_EQ(store->st, (State{.Previous = "0.2.0", .FailedVersion = o.Version, .FailedAt = kNow, .LastError = c.want}))
        << c.name;
    std::vector<Event> want;
    if (c.started) want.push_back({"agent_update_started", "info", {{"from", "0.3.1"}, {"to", o.Version}}});
    want.push_back({"agent_update_failed", "warning", {{"version", o.Version}, {"error", c.want}}});
    EXPECT_EQ(Events(), want) << c.name;
    EXPECT_TRUE(apply->staged.empty()) << c.name;
    // No partial download may be left behind by any of the failures.
    EXPECT_FALSE(fs::exists(attempt() / "ostrel.exe.part")) << c.name;
    EXPECT_FALSE(fs::exists(attempt() / "ostrel-tray.exe.part")) << c.name;
  }
  // The failed version waits a day; another may be tried at once.
  auto again = u.Consider(bg, offer("9.0/x"));
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_EQ(lines.back(), "update 9.0/x skipped: this version failed recently");
}

TEST_F(ConsiderTest, FailedStagePutsPendingBack) {
  apply->stageErr = base::Error("update: keep previous agent: access denied");
  // A stale StartedAt and Previous, which the pending save should replace before Stage fails.
  store->st = {.Previous = "0.2.0", .StartedAt = kNow.Add(-100h)};
  auto r = u.Consider(bg, offer());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "stage: update: keep previous agent: access denied");
  // Stage was reached exactly once, so the failure came from Stage itself.
  EXPECT_EQ(apply->staged.size(), 1u);
  // Previous and StartedAt tell of the attempt; nothing is pending.
  EXPECT_EQ(store->st, (State{.Previous = "0.3.1", .StartedAt = kNow, .FailedVersion = "0.4.0", .FailedAt = kNow,
                              .LastError = "stage: update: keep previous agent: access denied"}));
  EXPECT_EQ(Events(), (std::vector<Event>{
                          {"agent_update_started", "info", {{"from", "0.3.1"}, {"to", "0.4.0"}}},
                          {"agent_update_failed", "warning",
                           {{"version", "0.4.0"}, {"error", "stage: update: keep previous agent: access denied"}}}}));
  EXPECT_TRUE(fs::exists(attempt() / "ostrel.exe"));  // the download stays for the next try
}

TEST_F(ConsiderTest, FailedCopyIsAFailedAttemptWithNothingPending) {
  // Prepare fails before the pending build is saved, so the record holds only the failure.
  apply->prepareErr = base::Error("update: install new agent: write C:\\x.new: disk full");
  auto r = u.Consider(bg, offer());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "stage: update: install new agent: write C:\\x.new: disk full");
  EXPECT_TRUE(apply->staged.empty());
  EXPECT_EQ(store->st, (State{.FailedVersion = "0.4.0", .FailedAt = kNow,
                              .LastError = "stage: update: install new agent: write C:\\x.new: disk full"}));
  ASSERT_EQ(Events().size(), 2u);
  EXPECT_EQ(Events()[1].type, "agent_update_failed");
}

TEST_F(ConsiderTest, UnsavedPendingStopsWithoutRecording) {
  // Every save fails. One save and one event show that fail was never called after the pending
  // save.
  store->saveErr = base::Error("config: write: disk full");
  auto r = u.Consider(bg, offer());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "config: write: disk full");
  EXPECT_TRUE(apply->staged.empty());
  EXPECT_EQ(store->saves, 1);
  EXPECT_EQ(Events().size(), 1u);  // started only
}

TEST_F(ConsiderTest, OneAttemptAtATime) {
  std::mutex gate;
  std::condition_variable cv;
  bool release = false, entered = false;
  // The handler blocks the first download until release, which keeps that attempt busy for as long
  // as the test needs.
  backend->On("GET", "/ostrel.exe", [&](const testing::RecordedRequest&) {
    std::unique_lock lk(gate);
    entered = true;
    cv.notify_all();
    cv.wait(lk, [&] { return release; });
    return testing::Reply{200, "agent 0.4.0"};
  });
  u.Client = base::NewHttpClient();
  // Written by the thread, and read only after join.
  base::Result<bool> first = false;
  std::jthread t([&] { first = u.Consider(bg, offer()); });
  {
    std::unique_lock lk(gate);
    // Waits for the download to begin, so the first attempt is surely holding busy_.
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return entered; }));
  }
  // While the first downloads, others return at once and say nothing.
  for (auto o : {offer(), offer("0.3.1"), offer("0.5.0")}) {
    auto r = u.Consider(bg, o);
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
  }
  // There are no lines yet, since the first attempt logs only once staged. The one event is its
  // start.
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(Events().size(), 1u);
  {
    std::lock_guard lk(gate);
    release = true;
  }
  cv.notify_all();
  t.join();
  ASSERT_TRUE(first);
  EXPECT_TRUE(*first);
  // One request: the calls turned away never downloaded.
  EXPECT_EQ(backend->Requests().size(), 1u);
  // The attempt is over: the next offer is looked at again.
  ASSERT_TRUE(u.Consider(bg, offer("0.5.0")));
  // 0.4.0 is now pending, so 0.5.0 is looked at and skipped, which shows that busy_ was reset.
  EXPECT_EQ(lines.back(), "update 0.5.0 skipped: an update is already pending");
}

TEST_F(ConsiderTest, AStopDuringTheDownloadIsNoFailedAttempt) {
  auto [ctx, cancel] = base::WithCancel(bg);
  backend->On("GET", "/ostrel.exe", [cancel = cancel](const testing::RecordedRequest&) {
    // The handler cancels the context before it replies, so the download ends with the context
    // canceled.
    cancel();
    return testing::Reply{200, "agent 0.4.0", {}, 5s};
  });
  auto r = u.Consider(ctx, offer());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "update: download: context canceled");
  // The record is untouched: a stop is no failed attempt, so the version may be tried again at
  // once.
  EXPECT_EQ(store->st, State{});
  EXPECT_EQ(Events().size(), 1u);  // started only
  EXPECT_TRUE(apply->staged.empty());
}

}  // namespace
}  // namespace ostrel::update
