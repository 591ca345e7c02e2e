/*
 * Points each live, non-loopback adapter's DNS at the local proxy addresses and later puts it
 * back, keeping the pre-redirect servers in a SavedStore so a later run can still restore them.
 * Ensure and Restore both read the full saved list, change it in memory and write the whole list
 * back. Upstreams reads the same list to tell the proxy where to forward. Browser DNS-over-HTTPS
 * policies go through a PolicyRegistry alongside the adapter changes, and setServersCommand builds
 * the cmdlet text that the Windows client falls back to.
 */
#include "network/redirect.h"

#include <algorithm>
#include <utility>

#include "base/text.h"
#include "network/network_internal.h"

namespace ostrel::network {
namespace {

constexpr const char* kChrome = "SOFTWARE\\Policies\\Google\\Chrome";
constexpr const char* kEdge = "SOFTWARE\\Policies\\Microsoft\\Edge";
constexpr const char* kFirefoxDoH = "SOFTWARE\\Policies\\Mozilla\\Firefox\\DNSOverHTTPS";

// True only when the text exactly equals one of kProxyServers; it is a plain string comparison, so
// no address is normalised first.
bool isProxy(const std::string& server) {
  return std::find(kProxyServers.begin(), kProxyServers.end(), server) != kProxyServers.end();
}

bool pointedAtProxy(const Adapter& a) {
  if (a.Servers.size() != kProxyServers.size()) return false;
  return std::all_of(a.Servers.begin(), a.Servers.end(), isProxy);
}

// Keeps the order. It is used so that a proxy address an adapter already had never becomes a saved
// server or an upstream.
std::vector<std::string> withoutProxy(const std::vector<std::string>& servers) {
  std::vector<std::string> out;
  for (const auto& s : servers)
    if (!isProxy(s)) out.push_back(s);
  return out;
}

class StateFileSaved final : public SavedStore {
 public:
  explicit StateFileSaved(std::shared_ptr<config::Store> s) : s_(std::move(s)) {}
  std::vector<config::SavedDNS> Load() override { return s_->Get().DNSRedirect; }
  // Replaces the state's whole DNSRedirect list inside one Update; Load hands back that same
  // field.
  base::Result<void> Save(const std::vector<config::SavedDNS>& saved) override {
    return s_->Update([&](config::State& st) { st.DNSRedirect = saved; });
  }

 private:
  std::shared_ptr<config::Store> s_;
};

}  // namespace

base::Result<void> SetBrowserPolicies(PolicyRegistry& reg) {
  RETURN_IF_ERROR(reg.SetString(kChrome, "DnsOverHttpsMode", "off"), "browser policies");
  RETURN_IF_ERROR(reg.SetString(kEdge, "DnsOverHttpsMode", "off"), "browser policies");
  RETURN_IF_ERROR(reg.SetDword(kFirefoxDoH, "Enabled", 0), "browser policies");
  RETURN_IF_ERROR(reg.SetDword(kFirefoxDoH, "Locked", 1), "browser policies");
  return {};
}

base::Result<void> RemoveBrowserPolicies(PolicyRegistry& reg) {
  // Every one is tried; the first failure is reported.
  base::Result<void> first;
  // first starts as success, so only the first error is wrapped into it and later ones are
  // dropped.
  auto keep = [&](base::Result<void> r) {
    if (!r && first) first = base::Fail(base::Wrap("browser policies: ", r.error()));
  };
  keep(reg.DeleteValue(kChrome, "DnsOverHttpsMode"));
  keep(reg.DeleteValue(kEdge, "DnsOverHttpsMode"));
  keep(reg.DeleteKey(kFirefoxDoH));
  return first;
}

std::shared_ptr<SavedStore> StateSaved(std::shared_ptr<config::Store> store) {
  return std::make_shared<StateFileSaved>(std::move(store));
}

base::Result<void> Redirector::Ensure(const base::Context& ctx) {
  std::lock_guard lk(mu_);
  // A listing failure returns at once, before any adapter or browser policy is touched.
  ASSIGN_OR_RETURN(auto adapters, dns_->Adapters(ctx), "dns redirect: adapters");
  auto saved = saved_->Load();
  base::Result<void> first;
  for (const Adapter& a : adapters) {
    if (!a.Up || a.Loopback) continue;
    // Saved entries are matched by ID, the lasting identity, never by Index.
    auto it = std::find_if(saved.begin(), saved.end(), [&](const config::SavedDNS& s) { return s.ID == a.ID; });
    // Pointed and saved means nothing to do, so repeated checks issue no SetServers. An adapter
    // that is pointed but has no entry falls through and is saved with its proxy addresses
    // stripped, which may leave an empty list.
    if (pointedAtProxy(a) && it != saved.end()) continue;
    // What it has now is written down before it is changed: a crash in between loses nothing.
    config::SavedDNS entry{a.ID, a.Name, withoutProxy(a.Servers), withoutProxy(a.Static)};
    // New adapters are appended. For one already saved, reaching here means it is not pointed,
    // since the pointed case left above, so its entry is replaced by what it has now.
    if (it == saved.end()) {
      saved.push_back(entry);
    } else if (!pointedAtProxy(a)) {
      *it = entry;  // set again by someone else since
    }
    // The whole list is written before each adapter's change. If writing fails, that adapter is
    // skipped, so no adapter is redirected without its old servers on record.
    if (auto r = saved_->Save(saved); !r) {
      if (first) first = base::Fail(base::Wrap("dns redirect: save: ", r.error()));
      continue;
    }
    // After a failed SetServers the saved entry stays and the adapter is still not pointed, so the
    // next Ensure saves it again and retries it.
    if (auto r = dns_->SetServers(ctx, a, kProxyServers); !r && first) {
      first = base::Fail(base::Wrap("dns redirect: " + a.Name + ": ", r.error()));
    }
  }
  // Browser policies are set even when adapters failed; their error is only recorded if nothing
  // failed before.
  if (auto r = SetBrowserPolicies(*reg_); !r && first) first = base::Fail(base::Wrap("dns redirect: ", r.error()));
  return first;
}

base::Result<void> Redirector::Restore(const base::Context& ctx) {
  std::lock_guard lk(mu_);
  base::Result<void> first;
  auto saved = saved_->Load();
  // With nothing saved, the adapter list is not read at all; only the browser policies are
  // removed.
  if (!saved.empty()) {
    // A listing failure returns here, before the saved list or the browser policies change.
    ASSIGN_OR_RETURN(auto adapters, dns_->Adapters(ctx), "dns redirect: adapters");
    std::vector<config::SavedDNS> left;
    for (const auto& s : saved) {
      auto it = std::find_if(adapters.begin(), adapters.end(), [&](const Adapter& a) { return a.ID == s.ID; });
      // A saved adapter that is no longer listed is left out of left, so it is forgotten.
      if (it == adapters.end()) continue;
      if (auto r = dns_->SetServers(ctx, *it, s.Static); !r) {
        left.push_back(s);  // tried again at the next restore
        if (first) first = base::Fail(base::Wrap("dns redirect: " + s.Name + ": ", r.error()));
      }
    }
    // left holds only the failures, so a full success saves an empty list.
    if (auto r = saved_->Save(left); !r && first) first = base::Fail(base::Wrap("dns redirect: save: ", r.error()));
  }
  if (auto r = RemoveBrowserPolicies(*reg_); !r && first) first = base::Fail(base::Wrap("dns redirect: ", r.error()));
  return first;
}

std::vector<std::string> Redirector::Upstreams() {
  std::vector<std::string> out;
  for (const auto& s : saved_->Load()) {
    for (const auto& server : s.Servers) {
      if (!isProxy(server) && std::find(out.begin(), out.end(), server) == out.end()) out.push_back(server);
    }
  }
  return out;
}

base::Result<std::string> setServersCommand(std::uint32_t index, const std::vector<std::string>& servers) {
  std::string cmd = "Set-DnsClientServerAddress -InterfaceIndex " + std::to_string(index);
  if (servers.empty()) return cmd + " -ResetServerAddresses";
  cmd += " -ServerAddresses ";
  for (std::size_t i = 0; i < servers.size(); ++i) {
    // Each entry must pass isAddress before it is quoted into the text. The first that fails ends
    // the call, so no partial command is ever returned.
    if (!isAddress(servers[i]))
      return base::Fail(base::Errorf("network(win): Set-DnsClientServerAddress -InterfaceIndex: server {} is not an IPv4 or IPv6 address",
                                     base::Quote(servers[i])));
    cmd += (i ? "," : "") + psQuote(servers[i]);
  }
  return cmd;
}

}  // namespace ostrel::network
