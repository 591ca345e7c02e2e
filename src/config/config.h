// The agent state file: everything the agent remembers across restarts, owned by one Store.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "update/state.h"

namespace ostrel::config {

// One network adapter's DNS servers from before the agent pointed it at its own proxy.
struct SavedDNS {
  std::string ID;    // the adapter's lasting identity (on Windows its GUID)
  std::string Name;  // for people reading the file
  std::vector<std::string> Servers;  // in use then, IPv4 and IPv6: the proxy's upstreams
  std::vector<std::string> Static;   // set by hand then; empty: handed out by the network
};

constexpr auto JsonFields(const SavedDNS*) {
  using base::json::F;
  return std::tuple{F("id", &SavedDNS::ID), F("name", &SavedDNS::Name), F("servers", &SavedDNS::Servers),
                    F("static", &SavedDNS::Static)};
}

struct State {
  std::string BackendURL;
  std::string EnrollToken;  // credential: never logged
  std::string DeviceID;
  std::string AuthToken;    // credential: never logged
  std::string PubKeyB64;
  std::int64_t HeldPolicyVer = 0;
  // The signed policy text, embedded as a JSON value. Shared, never changed in place: a snapshot
  // of the state does not copy a policy of megabytes. The store keeps it in memory only from an
  // update that sets it until the file holds it, and leaves it empty in its snapshots after that:
  // Store::CachedPolicy reads it back from the file. An update that leaves it empty keeps the
  // file's copy.
  std::shared_ptr<const base::SharedText> CachedPolicy;
  std::vector<std::string> RememberedPublishers;
  update::State Update;
  // The adapters pointed at the agent's DNS proxy, with what they had before; put back when the
  // redirect ends.
  std::vector<SavedDNS> DNSRedirect;
};

constexpr auto JsonFields(const State*) {
  using base::json::F;
  using base::json::Omit;
  return std::tuple{F("backend_url", &State::BackendURL),
                    Omit("enroll_token", &State::EnrollToken),
                    Omit("device_id", &State::DeviceID),
                    Omit("auth_token", &State::AuthToken),
                    F("policy_pubkey_b64", &State::PubKeyB64),
                    F("held_policy_version", &State::HeldPolicyVer),
                    Omit("cached_policy", &State::CachedPolicy),
                    Omit("remembered_publishers", &State::RememberedPublishers),
                    F("update", &State::Update),
                    Omit("dns_redirect", &State::DNSRedirect)};
}

// The file's text for a state: two-space indented, members in declaration order.
base::Result<std::string> Serialize(const State& st);

// The screen-time day, in a small file of its own beside the state file, so that a minute
// counted never rewrites a large cached policy.
struct Day {
  std::string Date;  // the local date the counts belong to, as "2026-12-14"; empty when none
  std::int64_t DeviceMinutes = 0;
  std::map<std::string, std::int64_t> AppMinutes;   // lower-case application name to minutes
  std::map<std::string, std::int64_t> AppCategory;  // lower-case category name to minutes
  std::string Lock;        // who holds the session locked: "" (nobody), "rule" or "remote"
  std::string LockReason;  // the reason shown on the lock screen

  bool operator==(const Day&) const = default;
};

constexpr auto JsonFields(const Day*) {
  using base::json::F;
  using base::json::Omit;
  return std::tuple{F("date", &Day::Date),
                    F("device_minutes", &Day::DeviceMinutes),
                    Omit("app_minutes", &Day::AppMinutes),
                    Omit("app_category", &Day::AppCategory),
                    Omit("lock", &Day::Lock),
                    Omit("lock_reason", &Day::LockReason)};
}

// The day file's name, in the state file's folder.
inline constexpr std::string_view kDayFile = "screen-time.json";

// The day file at path; a missing file (or folder) gives an empty day.
base::Result<Day> LoadDay(const std::string& path);
// Writes the day file as the state file is written: a crash leaves the old file or the new one.
base::Result<void> SaveDay(const std::string& path, const Day& day);

class Store {
 public:
  // Loads the file at path; a missing file (or folder) gives an empty state and creates nothing.
  static base::Result<std::unique_ptr<Store>> Open(std::string path);

  // A snapshot: later changes never show through it.
  State Get() const;
  // Runs change on the state under the lock, then rewrites the whole file. A failed save keeps
  // the change in memory; the next successful save writes it.
  base::Result<void> Update(const std::function<void(State&)>& change);
  // The state file's path.
  const std::string& Path() const { return path_; }
  // The decoded Ed25519 policy key, decoded afresh on every call.
  base::Result<std::array<std::uint8_t, 32>> PubKey() const;
  // The cached policy: the one an unsaved update set, else the file's copy (as the file holds it,
  // indented; its signature covers it all the same; mapped, not read); null when there is none.
  base::Result<std::shared_ptr<const base::SharedText>> CachedPolicy() const;

 private:
  explicit Store(std::string path) : path_(std::move(path)) {}
  base::Result<void> saveLocked();
  // Finds the cached policy in the file's text: where it starts and how long it is.
  void locateCached(std::string_view text);

  std::string path_;
  mutable std::mutex mu_;
  State st_;
  // Where the file holds the cached policy, and the file's size then (a file written by another
  // store is searched again). cachedLen_ is 0 when it holds none; cachedOwn_ says whether this
  // store wrote those bytes, indented as the file's format wants them.
  std::uint64_t cachedAt_ = 0;
  std::size_t cachedLen_ = 0;
  std::uint64_t fileSize_ = 0;
  bool cachedOwn_ = false;
};

}  // namespace ostrel::config
