// The computer's DNS pointed at the agent's own proxy: every network adapter that is up (and not a
// loopback) gets 127.0.0.1 and ::1 as its DNS servers, what it had before is kept in the state file
// and becomes the proxy's upstreams, and the browsers are told by policy not to use DNS of their
// own. Ending the redirect puts every adapter's servers back and removes the browser policies.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"

namespace ostrel::network {

class Runner;

// The addresses the adapters are pointed at: the proxy's.
inline const std::vector<std::string> kProxyServers = {"127.0.0.1", "::1"};

struct Adapter {
  std::uint32_t Index = 0;  // the interface index
  std::string ID;           // the lasting identity (Windows: the interface GUID, "{...}")
  std::string Name;
  bool Up = false;
  bool Loopback = false;
  std::vector<std::string> Servers;  // in use now, IPv4 and IPv6
  std::vector<std::string> Static;   // set by hand; empty when the network hands them out
};

// The system's adapters and their DNS servers.
class DNSClient {
 public:
  virtual ~DNSClient() = default;
  virtual base::Result<std::vector<Adapter>> Adapters(const base::Context& ctx) = 0;
  // The adapter's DNS servers, IPv4 and IPv6; empty: back to the ones the network hands out.
  virtual base::Result<void> SetServers(const base::Context& ctx, const Adapter& a,
                                        const std::vector<std::string>& servers) = 0;
};

// Values under HKEY_LOCAL_MACHINE.
class PolicyRegistry {
 public:
  virtual ~PolicyRegistry() = default;
  virtual base::Result<void> SetString(const std::string& key, const std::string& name, const std::string& value) = 0;
  virtual base::Result<void> SetDword(const std::string& key, const std::string& name, std::uint32_t value) = 0;
  // A value or key that is not there is no error.
  virtual base::Result<void> DeleteValue(const std::string& key, const std::string& name) = 0;
  virtual base::Result<void> DeleteKey(const std::string& key) = 0;
};

// The browsers' enterprise policies that turn their own DNS-over-HTTPS off: Chrome and Edge
// "DnsOverHttpsMode" = "off", Firefox "DNSOverHTTPS" Enabled 0 and Locked 1.
base::Result<void> SetBrowserPolicies(PolicyRegistry& reg);
// Removes exactly those values (and Firefox's DNSOverHTTPS key, which holds only them).
base::Result<void> RemoveBrowserPolicies(PolicyRegistry& reg);

// Where the saved servers live.
class SavedStore {
 public:
  virtual ~SavedStore() = default;
  virtual std::vector<config::SavedDNS> Load() = 0;
  virtual base::Result<void> Save(const std::vector<config::SavedDNS>& saved) = 0;
};

// The state file as a SavedStore.
std::shared_ptr<SavedStore> StateSaved(std::shared_ptr<config::Store> store);

class Redirector {
 public:
  Redirector(std::shared_ptr<DNSClient> dns, std::shared_ptr<PolicyRegistry> reg, std::shared_ptr<SavedStore> saved)
      : dns_(std::move(dns)), reg_(std::move(reg)), saved_(std::move(saved)) {}

  // Points every adapter that is up and not a loopback at the proxy, saving first what it had;
  // sets the browser policies. Adapters already pointed at it are left alone. An adapter that
  // fails does not stop the others; the first failure is returned.
  base::Result<void> Ensure(const base::Context& ctx);
  // Puts every saved adapter's servers back (by hand as they were, or from the network), removes
  // the browser policies and forgets what was saved. Saved adapters that are gone are forgotten.
  base::Result<void> Restore(const base::Context& ctx);
  // The servers the adapters had, in order, each once, the proxy's own left out.
  std::vector<std::string> Upstreams();

 private:
  std::shared_ptr<DNSClient> dns_;
  std::shared_ptr<PolicyRegistry> reg_;
  std::shared_ptr<SavedStore> saved_;
  std::mutex mu_;  // one Ensure or Restore at a time
};

// The platform's: IP Helper (SetInterfaceDnsSettings, bound at run time) with
// Set-DnsClientServerAddress through run as the fallback, and the registry. Elsewhere both fail
// with "network: not supported on this platform".
std::shared_ptr<DNSClient> NewDNSClient(std::shared_ptr<Runner> run);
std::shared_ptr<PolicyRegistry> NewPolicyRegistry();

// Set-DnsClientServerAddress for one adapter by index: the servers, or -ResetServerAddresses when
// there are none. Every server must be an IPv4 or IPv6 address.
base::Result<std::string> setServersCommand(std::uint32_t index, const std::vector<std::string>& servers);

}  // namespace ostrel::network
