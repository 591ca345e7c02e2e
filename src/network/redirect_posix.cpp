/*
 * Backs the redirect on platforms other than Windows. Both the DNS client and the policy registry
 * fail every call with the same "not supported" error. As a result, Ensure fails at listing
 * adapters, and Restore with nothing saved fails at removing the browser policies.
 */
#include "network/redirect.h"

namespace ostrel::network {
namespace {

base::Error unsupported() { return base::Error("network: not supported on this platform"); }

// No adapters' DNS settings or browser policies to set on this platform.
class UnsupportedDNS final : public DNSClient {
 public:
  base::Result<std::vector<Adapter>> Adapters(const base::Context&) override { return base::Fail(unsupported()); }
  base::Result<void> SetServers(const base::Context&, const Adapter&, const std::vector<std::string>&) override {
    return base::Fail(unsupported());
  }
};

// Deletes fail here too, unlike the Windows registry, which counts a missing value as already
// removed.
class UnsupportedRegistry final : public PolicyRegistry {
 public:
  base::Result<void> SetString(const std::string&, const std::string&, const std::string&) override {
    return base::Fail(unsupported());
  }
  base::Result<void> SetDword(const std::string&, const std::string&, std::uint32_t) override {
    return base::Fail(unsupported());
  }
  base::Result<void> DeleteValue(const std::string&, const std::string&) override { return base::Fail(unsupported()); }
  base::Result<void> DeleteKey(const std::string&) override { return base::Fail(unsupported()); }
};

}  // namespace

// The Runner is ignored, since nothing is ever run here.
std::shared_ptr<DNSClient> NewDNSClient(std::shared_ptr<Runner>) { return std::make_shared<UnsupportedDNS>(); }
std::shared_ptr<PolicyRegistry> NewPolicyRegistry() { return std::make_shared<UnsupportedRegistry>(); }

}  // namespace ostrel::network
