// Recording fakes of the redirect's pieces, for the network's and the enforcer's tests.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "network/redirect.h"

namespace ostrel::network::testing {

// The adapters as the system would list them; records every change asked of it and, like the
// system, then lists the adapter with the servers it was given.
class FakeDNS final : public DNSClient {
 public:
  // Returns a copy, so a caller's list keeps its values when later SetServers calls change the
  // fake's adapters.
  base::Result<std::vector<Adapter>> Adapters(const base::Context&) override {
    std::lock_guard lk(mu_);
    return adapters_;
  }
  // The call is recorded before a set failure is returned, so failed attempts still appear in
  // Take. On success both Servers and Static become the given list: pointing makes the adapter
  // look redirected, and restoring an empty list makes it look network-assigned again.
  base::Result<void> SetServers(const base::Context&, const Adapter& a, const std::vector<std::string>& servers) override {
    std::lock_guard lk(mu_);
    std::string call = "set " + std::to_string(a.Index) + " " + a.ID + " [";
    for (std::size_t i = 0; i < servers.size(); ++i) call += (i ? " " : "") + servers[i];
    calls_.push_back(call + "]");
    if (auto it = failFor_.find(a.ID); it != failFor_.end()) return base::Fail(it->second);
    for (auto& ad : adapters_) {
      if (ad.ID == a.ID) ad.Servers = servers, ad.Static = servers;
    }
    return {};
  }

  void SetAdapters(std::vector<Adapter> a) {
    std::lock_guard lk(mu_);
    adapters_ = std::move(a);
  }
  std::vector<Adapter> Listed() {
    std::lock_guard lk(mu_);
    return adapters_;
  }
  // Failures are keyed by adapter ID, and a second call for the same ID replaces its error.
  void FailFor(const std::string& id, base::Error e) {
    std::lock_guard lk(mu_);
    failFor_.insert_or_assign(id, std::move(e));
  }
  void ClearFailures() {
    std::lock_guard lk(mu_);
    failFor_.clear();
  }
  // "set 7 {W} [127.0.0.1 ::1]", one per SetServers, since the last Take.
  std::vector<std::string> Take() {
    std::lock_guard lk(mu_);
    return std::exchange(calls_, {});
  }

 private:
  std::mutex mu_;
  std::vector<Adapter> adapters_;
  std::vector<std::string> calls_;
  std::map<std::string, base::Error> failFor_;
};

class FakeRegistry final : public PolicyRegistry {
 public:
  // Records each write or delete as one line in the shape used by kBrowserSet and kBrowserRemove,
  // and never fails.
  base::Result<void> SetString(const std::string& key, const std::string& name, const std::string& value) override {
    return add("sz " + key + " " + name + "=" + value);
  }
  base::Result<void> SetDword(const std::string& key, const std::string& name, std::uint32_t value) override {
    return add("dword " + key + " " + name + "=" + std::to_string(value));
  }
  base::Result<void> DeleteValue(const std::string& key, const std::string& name) override {
    return add("delete " + key + " " + name);
  }
  base::Result<void> DeleteKey(const std::string& key) override { return add("delete key " + key); }

  std::vector<std::string> Take() {
    std::lock_guard lk(mu_);
    return std::exchange(calls_, {});
  }

 private:
  base::Result<void> add(std::string call) {
    std::lock_guard lk(mu_);
    calls_.push_back(std::move(call));
    return {};
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
};

class MemSaved final : public SavedStore {
 public:
  std::vector<config::SavedDNS> Load() override {
    std::lock_guard lk(mu_);
    return saved_;
  }
  // While failing, the previous list is left as it was and the same disk-full text is returned
  // every time.
  base::Result<void> Save(const std::vector<config::SavedDNS>& s) override {
    std::lock_guard lk(mu_);
    if (fail_) return base::Fail("config: write tmp: disk full");
    saved_ = s;
    return {};
  }
  void SetFailing(bool fail) {
    std::lock_guard lk(mu_);
    fail_ = fail;
  }

 private:
  std::mutex mu_;
  std::vector<config::SavedDNS> saved_;
  bool fail_ = false;
};

// Loopback is always left false, so a test that needs a loopback adapter sets it afterwards.
inline Adapter MakeAdapter(std::uint32_t index, std::string id, std::string name, bool up,
                           std::vector<std::string> servers, std::vector<std::string> statics = {}) {
  Adapter a;
  a.Index = index;
  a.ID = std::move(id);
  a.Name = std::move(name);
  a.Up = up;
  a.Servers = std::move(servers);
  a.Static = std::move(statics);
  return a;
}

// Listed in the order SetBrowserPolicies makes its calls, so comparing whole vectors checks that
// order too.
inline const std::vector<std::string> kBrowserSet = {
    "sz SOFTWARE\\Policies\\Google\\Chrome DnsOverHttpsMode=off",
    "sz SOFTWARE\\Policies\\Microsoft\\Edge DnsOverHttpsMode=off",
    "dword SOFTWARE\\Policies\\Mozilla\\Firefox\\DNSOverHTTPS Enabled=0",
    "dword SOFTWARE\\Policies\\Mozilla\\Firefox\\DNSOverHTTPS Locked=1"};
// Listed in the order RemoveBrowserPolicies deletes, Firefox's whole key last.
inline const std::vector<std::string> kBrowserRemove = {
    "delete SOFTWARE\\Policies\\Google\\Chrome DnsOverHttpsMode",
    "delete SOFTWARE\\Policies\\Microsoft\\Edge DnsOverHttpsMode",
    "delete key SOFTWARE\\Policies\\Mozilla\\Firefox\\DNSOverHTTPS"};

}  // namespace ostrel::network::testing
