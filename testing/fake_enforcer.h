// An enforcer for the agent's tests: records what it is asked and answers as scripted.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "enforce/enforce.h"

namespace ostrel::testing {

// Every member takes mu_, so a test can script and inspect the fake from its own thread while the
// agent calls it. Lock, Unlock and Close only record their call, EvaluateApp and EvaluateURL allow
// everything, and Events drains the queue that Observe fills.
class FakeEnforcer : public enforce::Enforcer {
 public:
  // What the fake was asked, in order: "apply v3", "lock remote command", "unlock", "close".
  std::vector<std::string> Calls() const {
    std::lock_guard lk(mu_);
    return calls_;
  }
  // Queues an observation for the next Events call.
  void Observe(enforce::Observation o) {
    std::lock_guard lk(mu_);
    events_.push_back(std::move(o));
  }
  void SetCapabilities(enforce::Capabilities c) {
    std::lock_guard lk(mu_);
    caps_ = c;
  }
  void SetNotEnforced(std::vector<std::string> features) {
    std::lock_guard lk(mu_);
    notEnforced_ = std::move(features);
  }

  base::Result<std::vector<std::string>> Apply(const base::Context&, const policy::Policy& p) override {
    std::lock_guard lk(mu_);
    // A policy whose Version is 3 is recorded as "apply v3".
    calls_.push_back("apply v" + std::to_string(p.Version));
    // Returns the features set by SetNotEnforced, empty until then.
    return notEnforced_;
  }
  enforce::Capabilities Capabilities() const override {
    std::lock_guard lk(mu_);
    return caps_;
  }
  base::Result<void> Close() override {
    record("close");
    return {};
  }
  enforce::Decision EvaluateApp(const std::string&, const std::string&, const std::string&,
                                const std::string&) override {
    return enforce::Decision::Allow;
  }
  enforce::Decision EvaluateURL(const std::string&, const std::string&) override { return enforce::Decision::Allow; }
  std::vector<enforce::Observation> Events() override {
    std::lock_guard lk(mu_);
    // exchange hands back the queued observations and leaves the queue empty, so each one is
    // returned once.
    return std::exchange(events_, {});
  }
  base::Result<void> Lock(const base::Context&, const std::string& reason) override {
    record("lock " + reason);
    return {};
  }
  std::string Platform() const override { return "fake"; }
  base::Result<void> Unlock(const base::Context&) override {
    record("unlock");
    return {};
  }

 private:
  void record(std::string call) {
    std::lock_guard lk(mu_);
    calls_.push_back(std::move(call));
  }

  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  std::vector<enforce::Observation> events_;
  std::vector<std::string> notEnforced_;
  // All seven initialised flags start true until SetCapabilities replaces them.
  enforce::Capabilities caps_{true, true, true, true, true, true, true};
};

}  // namespace ostrel::testing
