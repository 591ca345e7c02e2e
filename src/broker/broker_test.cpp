/*
 * Exercises ManagerImpl through its filing side: requests are filed, decided with ResolveRemember,
 * and their outcomes read from the slot. Calls records what OnRemember was given and on which
 * thread. Most tests scope the manager so that its destruction joins the remember tasks before the
 * records are read.
 */
#include "broker/broker_internal.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace ostrel::broker {

namespace {

using Set = std::set<std::string>;

// Records the callback's calls; read it after the manager is gone (its tasks are joined then).
struct Calls {
  std::mutex mu;
  std::vector<std::string> publishers;
  std::vector<std::thread::id> threads;
  // The lock is needed because several remember tasks may record at once.
  std::function<base::Result<void>(const std::string&)> fn() {
    return [this](const std::string& p) -> base::Result<void> {
      std::lock_guard lk(mu);
      publishers.push_back(p);
      threads.push_back(std::this_thread::get_id());
      return {};
    };
  }
};

std::optional<Outcome> take(OutcomeSlot& s) {
  // A deadline of now makes receive return at once, with either an outcome already offered or
  // nothing.
  return s.receive(base::Context::Background(), std::chrono::steady_clock::now());
}

std::chrono::steady_clock::time_point inFiveMinutes() {
  return std::chrono::steady_clock::now() + std::chrono::minutes(5);
}

// A manager with the filing side's operations, logging nowhere.
std::unique_ptr<ManagerImpl> newManager() {
  // It is static, so it outlives every manager that points at it, and it drops every line.
  static base::Logger quiet([](std::string_view) {});
  // A null notifier is enough, since filing and resolving never use it.
  return std::make_unique<ManagerImpl>(nullptr, &quiet);
}

Request req(std::string id, std::string publisher) {
  Request r;
  r.ID = std::move(id);
  r.Kind = InstallKind::PerUser;
  r.Name = "Tool";
  r.Publisher = std::move(publisher);
  return r;
}

TEST(Outcome, String) {
  struct {
    int value;
    const char* want;
  } cases[] = {{0, "allowed"}, {1, "denied"}, {2, "pending"}, {7, "pending"}, {-1, "pending"}};
  // 7 and -1 have no name in the enum and must still read as pending.
  for (auto c : cases) EXPECT_EQ(String(static_cast<Outcome>(c.value)), c.want) << c.value;
}

TEST(Manager, RememberLowerCasesSkipsEmptyAndDoesNotCallBack) {
  Calls calls;
  {
    auto m = newManager();
    m->OnRemember = calls.fn();
    m->Remember({"ACME", "", "acme", "Acme Soft", "\xc3\x84RGER GmbH"});
    EXPECT_EQ(m->remembered(), (Set{"acme", "acme soft", "\xc3\xa4rger gmbh"}));
  }
  EXPECT_TRUE(calls.publishers.empty());
}

TEST(Manager, UnknownRequest) {
  Calls calls;
  {
    auto m = newManager();
    m->OnRemember = calls.fn();
    m->file(req("other", "Acme Soft"), inFiveMinutes());
    EXPECT_FALSE(m->ResolveRemember("missing", true, true));
    // An unknown ID trusts nothing, even though a filed request has a publisher.
    EXPECT_TRUE(m->remembered().empty());
  }
  EXPECT_TRUE(calls.publishers.empty());
}

TEST(Manager, Decisions) {
  struct Case {
    const char* name;
    bool allow, remember;
    std::string publisher;
    Outcome delivered;
    Set remembered;
    std::vector<std::string> callbacks;
  } cases[] = {
      {"approve and remember", true, true, "Acme Soft", Outcome::Allowed, {"acme soft"}, {"Acme Soft"}},
      {"approve only", true, false, "Acme Soft", Outcome::Allowed, {}, {}},
      {"approve and remember, no publisher", true, true, "", Outcome::Allowed, {}, {}},
      {"deny with remember", false, true, "Acme Soft", Outcome::Denied, {}, {}},
      {"deny", false, false, "Acme Soft", Outcome::Denied, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Calls calls;
    {
      auto m = newManager();
      m->OnRemember = calls.fn();
      auto slot = m->file(req("r1", c.publisher), inFiveMinutes());
      EXPECT_TRUE(m->ResolveRemember("r1", c.allow, c.remember));
      EXPECT_EQ(take(*slot), c.delivered);
      EXPECT_EQ(m->remembered(), c.remembered);
      EXPECT_EQ(m->waiting(), 1u);  // removing the entry is the waiting side's business
    }
    // Only an approval with remember and a non-empty publisher reaches the callback; denials and
    // an empty publisher persist nothing, whatever remember says.
    EXPECT_EQ(calls.publishers, c.callbacks);
    // Each callback ran in a task, not on the deciding thread.
    for (auto t : calls.threads) EXPECT_NE(t, std::this_thread::get_id());
  }
}

TEST(Manager, UndeliverableApprovalStillRemembers) {
  Calls calls;
  {
    auto m = newManager();
    m->OnRemember = calls.fn();
    auto slot = m->file(req("r1", "Acme Soft"), inFiveMinutes());
    ASSERT_TRUE(slot->offer(Outcome::Denied));  // no room left: nobody is taking outcomes
    // This returns false because the slot is full, yet the publisher is still trusted and
    // persisted, since trusting comes before the offer.
    EXPECT_FALSE(m->ResolveRemember("r1", true, true));
    EXPECT_EQ(m->remembered(), Set{"acme soft"});
    EXPECT_EQ(take(*slot), Outcome::Denied);  // the earlier outcome is untouched
  }
  EXPECT_EQ(calls.publishers, std::vector<std::string>{"Acme Soft"});
}

TEST(Manager, SecondDecisionIsNotDelivered) {
  auto m = newManager();
  auto slot = m->file(req("r1", "Acme Soft"), inFiveMinutes());
  EXPECT_TRUE(m->ResolveRemember("r1", false, false));
  // Nothing has received the first outcome, so the slot is still full and the second decision is
  // refused.
  EXPECT_FALSE(m->ResolveRemember("r1", true, false));
  EXPECT_EQ(take(*slot), Outcome::Denied);
}

TEST(Manager, WithoutCallbackStillRemembers) {
  auto m = newManager();
  m->file(req("r1", "Acme Soft"), inFiveMinutes());
  // With OnRemember unset no task starts, and the decision and the trust still happen.
  EXPECT_TRUE(m->ResolveRemember("r1", true, true));
  EXPECT_EQ(m->remembered(), Set{"acme soft"});
}

// The decision does not wait for the callback, the callback may use the manager, and the
// manager's end waits for the callback.
TEST(Manager, CallbackRunsOnItsOwnAndIsWaitedForAtTheEnd) {
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> finished{false};
  auto m = newManager();
  Manager* raw = m.get();
  m->OnRemember = [&, released](const std::string& p) -> base::Result<void> {
    // Holds the callback until released, so the test can see it unfinished after the decision has
    // returned.
    released.wait();
    // Re-entering the manager from the task works because mu_ was released before the task
    // started.
    raw->Remember({p + " again"});
    finished = true;
    return {};
  };
  m->file(req("r1", "Acme Soft"), inFiveMinutes());
  EXPECT_TRUE(m->ResolveRemember("r1", true, true));
  EXPECT_FALSE(finished);
  release.set_value();
  // Destroying the manager joins the task, so the released callback has finished by the next line.
  m.reset();
  EXPECT_TRUE(finished);
}

TEST(Manager, ManyDecisionsAtOnce) {
  constexpr int kThreads = 4, kEach = 25;
  Calls calls;
  {
    auto m = newManager();
    m->OnRemember = calls.fn();
    // 100 requests with distinct IDs and publishers, so every approval adds one trusted entry and
    // one callback.
    for (int i = 0; i < kThreads * kEach; ++i)
      m->file(req("r" + std::to_string(i), "P" + std::to_string(i)), inFiveMinutes());
    std::vector<std::jthread> deciders;
    for (int t = 0; t < kThreads; ++t) {
      deciders.emplace_back([&, t] {
        // Each thread decides its own 25 IDs, so no ID is decided twice.
        for (int i = t * kEach; i < (t + 1) * kEach; ++i)
          EXPECT_TRUE(m->ResolveRemember("r" + std::to_string(i), true, true));
      });
    }
    // Clearing joins the jthreads, so every decision is made before the count.
    deciders.clear();
    EXPECT_EQ(m->remembered().size(), static_cast<size_t>(kThreads * kEach));
  }
  // Counted after the manager is gone. The callbacks ran either in tasks, which are now joined, or
  // on a decider's thread when no task was free.
  EXPECT_EQ(calls.publishers.size(), static_cast<size_t>(kThreads * kEach));
}

// A failed persist cannot be returned to anyone: it is logged, and the publisher stays trusted
// for this run.
TEST(Manager, CallbackFailureIsLogged) {
  std::mutex mu;
  std::vector<std::string> lines;
  base::Logger log([&](std::string_view l) {
    std::lock_guard lk(mu);
    lines.emplace_back(l);
  });
  {
    ManagerImpl m(nullptr, &log);
    m.OnRemember = [](const std::string&) -> base::Result<void> { return base::Fail("config: write tmp: disk full"); };
    // Quotes in the publisher check that the logged name is quoted with them escaped.
    m.file(req("r1", "Acme \"Soft\""), inFiveMinutes());
    m.file(req("r2", "Bolt"), inFiveMinutes());
    EXPECT_TRUE(m.ResolveRemember("r1", true, true));
    EXPECT_TRUE(m.ResolveRemember("r2", true, false));  // nothing to persist: nothing logged
    EXPECT_EQ(m.remembered(), Set{"acme \"soft\""});
  }
  ASSERT_EQ(lines.size(), 1u);
  const std::string want =
      R"(ostrel broker: remember "Acme \"Soft\"": config: write tmp: disk full)"
      "\n";
  ASSERT_GE(lines[0].size(), want.size());
  // Only the end of the line is compared, leaving the logger free to put more in front.
  EXPECT_EQ(lines[0].substr(lines[0].size() - want.size()), want);
}

}  // namespace
}  // namespace ostrel::broker
