// Fakes shared by the watcher's tests: a scripted lister, a recording killer, an evaluator that
// blocks by name and a recorder of what the watcher reported.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "procwatch/procwatch.h"

namespace ostrel::procwatch::testing {

inline Proc P(std::uint32_t pid, std::string name) {
  Proc p;
  p.PID = pid;
  p.Path = name;
  p.Name = std::move(name);
  return p;
}

// Answers every List with the result last set (an empty list at first).
class FakeLister : public Lister {
 public:
  void Set(base::Result<std::vector<Proc>> r) {
    std::lock_guard lock(mu_);
    current_ = std::move(r);
  }
  base::Result<std::vector<Proc>> List() override {
    std::lock_guard lock(mu_);
    ++calls_;
    cv_.notify_all();
    return current_;
  }
  std::size_t Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Waits until the list has been asked for n times in all (a watcher's n-th pass has begun).
  bool WaitCalls(std::size_t n, std::chrono::milliseconds max = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, max, [&] { return calls_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t calls_ = 0;
  base::Result<std::vector<Proc>> current_ = std::vector<Proc>{};
};

// A FakeLister that also answers Identifier: paths, digests and start times as set, by PID.
class FakeIdentLister final : public Lister, public Identifier {
 public:
  void Set(std::vector<Proc> procs) { inner_.Set(std::move(procs)); }
  base::Result<std::vector<Proc>> List() override { return inner_.List(); }
  void SetStarted(std::uint32_t pid, std::uint64_t started) {
    std::lock_guard lock(mu_);
    started_[pid] = started;
  }
  void Locate(Proc&) override {}
  void Identify(Proc&, bool) override {}
  std::uint64_t Started(std::uint32_t pid) override {
    std::lock_guard lock(mu_);
    auto it = started_.find(pid);
    return it == started_.end() ? 0 : it->second;
  }

 private:
  FakeLister inner_;
  std::mutex mu_;
  std::map<std::uint32_t, std::uint64_t> started_;
};

// Records every call in order ("kill 7", "cut 7"); fails the operations it is told to.
class FakeKiller : public Killer {
 public:
  bool FailKill = false;
  bool FailCut = false;

  base::Result<void> CutNetwork(std::uint32_t pid) override {
    note("cut " + std::to_string(pid));
    if (FailCut) return base::Fail("procwatch: operation not supported on this platform");
    return {};
  }
  base::Result<void> Kill(std::uint32_t pid) override {
    note("kill " + std::to_string(pid));
    if (FailKill) return base::Fail("OpenProcess: Access is denied.");
    return {};
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  void note(std::string s) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(s));
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
};

// A killer that also says which PIDs the system marks critical.
class FakeCriticalKiller final : public FakeKiller, public CriticalProbe {
 public:
  explicit FakeCriticalKiller(std::set<std::uint32_t> critical) : critical_(std::move(critical)) {}
  bool Critical(std::uint32_t pid) override { return critical_.contains(pid); }

 private:
  std::set<std::uint32_t> critical_;
};

// Blocks the names, paths or digests it holds, saying which matched; remembers the names it was
// asked about, in order.
class NameEvaluator final : public Evaluator {
 public:
  explicit NameEvaluator(std::set<std::string> blocked) : blocked_(std::move(blocked)) {}
  std::string AppBlocked(const Proc& p) override {
    std::lock_guard lock(mu_);
    asked_.push_back(p.Name);
    if (blocked_.contains(p.Name)) return "name";
    if (blocked_.contains(p.Path)) return "path";
    if (!p.SHA256.empty() && blocked_.contains(p.SHA256)) return "hash";
    return {};
  }
  std::vector<std::string> Asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    asked_.clear();
  }

 private:
  std::mutex mu_;
  std::set<std::string> blocked_;
  std::vector<std::string> asked_;
};

// What the watcher reported, as "name pid action", and which identity matched; waitable from
// another thread.
class Reports {
 public:
  OnBlock Callback() {
    return [this](const Proc& p, const std::string& action, const std::string& matched) {
      std::lock_guard lock(mu_);
      items_.push_back(p.Name + " " + std::to_string(p.PID) + " " + action);
      matched_.push_back(matched);
      procs_.push_back(p);
      cv_.notify_all();
    };
  }
  std::vector<std::string> Items() {
    std::lock_guard lock(mu_);
    return items_;
  }
  std::vector<std::string> Matched() {
    std::lock_guard lock(mu_);
    return matched_;
  }
  // The processes as the watcher knew them when it acted.
  std::vector<Proc> Procs() {
    std::lock_guard lock(mu_);
    return procs_;
  }
  // True when at least n reports arrived within d.
  bool WaitFor(size_t n, std::chrono::milliseconds d) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [&] { return items_.size() >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> items_;
  std::vector<std::string> matched_;
  std::vector<Proc> procs_;
};

}  // namespace ostrel::procwatch::testing
