#include "broker/broker.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace ostrel::broker {

// The filing side has no operation yet; tests file and inspect entries through this seam.
struct ManagerTestPeer {
  // Files a waiting request whose slot has room for one outcome.
  static std::shared_ptr<outcomeSlot> file(Manager& m, Request req) {
    auto slot = std::make_shared<outcomeSlot>();
    std::lock_guard lk(m.mu_);
    std::string id = req.ID;
    m.items_[id] = pending{std::move(req), slot, std::chrono::steady_clock::now() + std::chrono::minutes(5)};
    return slot;
  }
  static std::set<std::string> remembered(Manager& m) {
    std::lock_guard lk(m.mu_);
    return m.remembered_;
  }
  static size_t items(Manager& m) {
    std::lock_guard lk(m.mu_);
    return m.items_.size();
  }
};

namespace {

using Peer = ManagerTestPeer;
using Set = std::set<std::string>;

// Records the callback's calls; read it after the manager is gone (its tasks are joined then).
struct Calls {
  std::mutex mu;
  std::vector<std::string> publishers;
  std::vector<std::thread::id> threads;
  std::function<void(const std::string&)> fn() {
    return [this](const std::string& p) {
      std::lock_guard lk(mu);
      publishers.push_back(p);
      threads.push_back(std::this_thread::get_id());
    };
  }
};

std::optional<Outcome> take(outcomeSlot& s) {
  return s.receive(base::Context::Background(), std::chrono::steady_clock::now());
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
  for (auto c : cases) EXPECT_EQ(String(static_cast<Outcome>(c.value)), c.want) << c.value;
}

TEST(Manager, RememberLowerCasesSkipsEmptyAndDoesNotCallBack) {
  Calls calls;
  {
    auto m = NewManager(nullptr);
    m->OnRemember = calls.fn();
    m->Remember({"ACME", "", "acme", "Acme Soft", "\xc3\x84RGER GmbH"});
    EXPECT_EQ(Peer::remembered(*m), (Set{"acme", "acme soft", "\xc3\xa4rger gmbh"}));
  }
  EXPECT_TRUE(calls.publishers.empty());
}

TEST(Manager, UnknownRequest) {
  Calls calls;
  {
    auto m = NewManager(nullptr);
    m->OnRemember = calls.fn();
    Peer::file(*m, req("other", "Acme Soft"));
    EXPECT_FALSE(m->ResolveRemember("missing", true, true));
    EXPECT_TRUE(Peer::remembered(*m).empty());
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
      auto m = NewManager(nullptr);
      m->OnRemember = calls.fn();
      auto slot = Peer::file(*m, req("r1", c.publisher));
      EXPECT_TRUE(m->ResolveRemember("r1", c.allow, c.remember));
      EXPECT_EQ(take(*slot), c.delivered);
      EXPECT_EQ(Peer::remembered(*m), c.remembered);
      EXPECT_EQ(Peer::items(*m), 1u);  // removing the entry is the waiting side's business
    }
    EXPECT_EQ(calls.publishers, c.callbacks);
    for (auto t : calls.threads) EXPECT_NE(t, std::this_thread::get_id());
  }
}

TEST(Manager, UndeliverableApprovalStillRemembers) {
  Calls calls;
  {
    auto m = NewManager(nullptr);
    m->OnRemember = calls.fn();
    auto slot = Peer::file(*m, req("r1", "Acme Soft"));
    ASSERT_TRUE(slot->offer(Outcome::Denied));  // no room left: nobody is taking outcomes
    EXPECT_FALSE(m->ResolveRemember("r1", true, true));
    EXPECT_EQ(Peer::remembered(*m), Set{"acme soft"});
    EXPECT_EQ(take(*slot), Outcome::Denied);  // the earlier outcome is untouched
  }
  EXPECT_EQ(calls.publishers, std::vector<std::string>{"Acme Soft"});
}

TEST(Manager, SecondDecisionIsNotDelivered) {
  auto m = NewManager(nullptr);
  auto slot = Peer::file(*m, req("r1", "Acme Soft"));
  EXPECT_TRUE(m->ResolveRemember("r1", false, false));
  EXPECT_FALSE(m->ResolveRemember("r1", true, false));
  EXPECT_EQ(take(*slot), Outcome::Denied);
}

TEST(Manager, WithoutCallbackStillRemembers) {
  auto m = NewManager(nullptr);
  Peer::file(*m, req("r1", "Acme Soft"));
  EXPECT_TRUE(m->ResolveRemember("r1", true, true));
  EXPECT_EQ(Peer::remembered(*m), Set{"acme soft"});
}

// The decision does not wait for the callback, the callback may use the manager, and the
// manager's end waits for the callback.
TEST(Manager, CallbackRunsOnItsOwnAndIsWaitedForAtTheEnd) {
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> finished{false};
  auto m = NewManager(nullptr);
  Manager* raw = m.get();
  m->OnRemember = [&, released](const std::string& p) {
    released.wait();
    raw->Remember({p + " again"});
    finished = true;
  };
  Peer::file(*m, req("r1", "Acme Soft"));
  EXPECT_TRUE(m->ResolveRemember("r1", true, true));
  EXPECT_FALSE(finished);
  release.set_value();
  m.reset();
  EXPECT_TRUE(finished);
}

TEST(Manager, ManyDecisionsAtOnce) {
  constexpr int kThreads = 4, kEach = 25;
  Calls calls;
  {
    auto m = NewManager(nullptr);
    m->OnRemember = calls.fn();
    for (int i = 0; i < kThreads * kEach; ++i) Peer::file(*m, req("r" + std::to_string(i), "P" + std::to_string(i)));
    std::vector<std::jthread> deciders;
    for (int t = 0; t < kThreads; ++t) {
      deciders.emplace_back([&, t] {
        for (int i = t * kEach; i < (t + 1) * kEach; ++i)
          EXPECT_TRUE(m->ResolveRemember("r" + std::to_string(i), true, true));
      });
    }
    deciders.clear();
    EXPECT_EQ(Peer::remembered(*m).size(), static_cast<size_t>(kThreads * kEach));
  }
  EXPECT_EQ(calls.publishers.size(), static_cast<size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace ostrel::broker
