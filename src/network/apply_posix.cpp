#include "network/network.h"

namespace ostrel::network {

namespace {

// This platform has no Windows Firewall to set up: a policy's network section is not enforced.
class UnsupportedApplier final : public Applier {
 public:
  base::Result<void> Apply(const base::Context&, const Plan&, bool) override {
    return base::Fail("network: not supported on this platform");
  }
  std::vector<std::string> DetectedTunnels() override { return {}; }
};

}  // namespace

std::unique_ptr<Applier> NewApplier() { return std::make_unique<UnsupportedApplier>(); }

}  // namespace ostrel::network
