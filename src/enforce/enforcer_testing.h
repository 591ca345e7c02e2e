// Fakes shared by the enforcer's tests.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "network/network.h"

namespace ostrel::enforce::testing {

// A firewall applier that keeps every plan it is given and answers as scripted.
class RecordingApplier final : public network::Applier {
 public:
  std::optional<base::Error> Fail;   // Apply's answer when set
  std::vector<std::string> Tunnels;  // DetectedTunnels' answer

  base::Result<void> Apply(const base::Context&, const network::Plan& plan, bool detectTunnels) override {
    std::lock_guard lk(mu_);
    calls_.push_back("apply " + std::to_string(plan.Rules.size()) + " rules, tunnels " + (detectTunnels ? "on" : "off"));
    plans_.push_back(plan);
    if (Fail) return base::Fail(*Fail);
    return {};
  }
  std::vector<std::string> DetectedTunnels() override { return Tunnels; }

  // "apply 7 rules, tunnels on", one per Apply.
  std::vector<std::string> Calls() const {
    std::lock_guard lk(mu_);
    return calls_;
  }
  std::vector<network::Plan> Plans() const {
    std::lock_guard lk(mu_);
    return plans_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  std::vector<network::Plan> plans_;
};

}  // namespace ostrel::enforce::testing
