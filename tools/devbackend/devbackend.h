// A development backend: the agent's whole backend API on 127.0.0.1, for trying the agent on
// this machine. Never for production: it listens on loopback only, keeps everything in one
// folder and trusts whoever holds the folder's admin token.
//
// The folder holds devbackend.json (the signing key's seed, the admin token, the master
// password, enrollment codes and enrolled devices; mode 0600), url (where the running backend
// listens) and, unless another file is named, policy.json: the policy it serves, without a
// signature. The policy is read afresh at every fetch and heartbeat and signed as it is served,
// so raising its "version" hands the agent a new policy at its next heartbeat.
//
// It can also offer a new build: it serves the files itself over loopback HTTP (which the agent's
// download rule allows for 127.0.0.1), signs the offer with the policy key and puts it in every
// heartbeat answer until it is withdrawn. Heartbeats can be refused (HTTP 503) to play a backend
// that a new build cannot reach. Offers, the refusal and what the agents report live in memory
// only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "testing/fake_backend.h"
#include "testing/test_key.h"
#include "transport/transport.h"
#include "update/offer.h"

namespace ostrel::devbackend {

// Receives each line the backend prints (without a line feed).
using Print = std::function<void(std::string_view line)>;

struct Device {
  std::string ID;
  std::string Token;  // the device's bearer token
  std::string Hostname;
  base::Time EnrolledAt;
};

// What the folder keeps across starts.
struct Saved {
  std::string SeedB64;  // the policy key's Ed25519 seed
  std::string AdminToken;
  std::string MasterPassword;
  std::vector<std::string> Codes;  // enrollment codes not used yet
  std::vector<Device> Devices;
};

// What a device's heartbeats last said.
struct Seen {
  std::string AgentVersion;
  std::int64_t Heartbeats = 0;  // answered; refused ones are not counted
  std::int64_t Refused = 0;
  base::Time Last;
};

// An event as it arrived.
struct Received {
  std::string DeviceID;
  std::string Type;
  std::string Severity;
  base::json::Raw Meta;
};

// A file an offer points at, held as it was when offered so that it always matches its digest.
struct Served {
  std::string Path;  // under /files/
  std::string Data;
  std::int64_t Downloads = 0;
};

// One command queued for a device.
struct Queued {
  transport::Command Cmd;
  std::string DeviceID;
  bool Delivered = false;
  std::string Status;  // the agent's acknowledgement; empty until it arrives
  std::string Error;
};

class DevBackend {
 public:
  // Opens dir (made at first start, with a new key, admin token, master password and a demo
  // policy) and serves on 127.0.0.1 at an ephemeral port, written to dir/url. policyPath empty
  // means dir/policy.json.
  static base::Result<std::unique_ptr<DevBackend>> Start(const std::string& dir, std::string policyPath, Print print);
  ~DevBackend();

  std::string url() const { return server_->url(); }
  std::string PublicKeyBase64() const { return key_.PublicKeyBase64(); }

  // A new one-time enrollment code, "OSL-XXXX-XXXX-XXXX".
  base::Result<std::string> NewCode();
  // Queues a command for deviceID (the device enrolled last when empty); returns its id.
  base::Result<std::string> Queue(std::string deviceID, const std::string& type, const std::string& payload,
                                  const std::string& issuedBy);

  // Answers a child's request for more time with "grant_bonus": minutes for deviceID (the device
  // enrolled last when empty), or, when minutes is 0, the minutes of that device's latest
  // "time_requested" event. Returns the command's id and the minutes granted.
  base::Result<std::pair<std::string, std::int64_t>> Grant(std::string deviceID, std::int64_t minutes);

  // Offers the build in agentPath (and the tray in trayPath, when not empty) as version to every
  // device from its next heartbeat on, replacing an earlier offer. The files are read now and
  // served under /files/<version>/.
  base::Result<update::Offer> Offer(const std::string& version, const std::string& agentPath,
                                    const std::string& trayPath);
  // Takes the offer back; the files stay served.
  void Withdraw();
  // While on, heartbeats are answered with HTTP 503: all of them, or only those of agentVersion.
  void FailHeartbeats(bool on, const std::string& agentVersion);

  void Stop() { server_->Stop(); }

 private:
  DevBackend(std::string dir, std::string policyPath, Print print, testing::TestKey key, Saved saved)
      : dir_(std::move(dir)), policyPath_(std::move(policyPath)), print_(std::move(print)), key_(std::move(key)),
        saved_(std::move(saved)) {}

  void route();
  testing::Reply enroll(const testing::RecordedRequest& r);
  testing::Reply policy(const testing::RecordedRequest& r);
  testing::Reply heartbeat(const testing::RecordedRequest& r);
  testing::Reply events(const testing::RecordedRequest& r);
  testing::Reply activity(const testing::RecordedRequest& r);
  testing::Reply master(const testing::RecordedRequest& r);
  testing::Reply ack(const std::string& id, const testing::RecordedRequest& r);
  testing::Reply admin(const testing::RecordedRequest& r);
  testing::Reply file(const std::string& path);
  std::string statusLocked();

  // The device whose bearer token the request carries; empty when none.
  std::string deviceOf(const testing::RecordedRequest& r);
  bool isAdmin(const testing::RecordedRequest& r);
  // The policy file's text and version.
  base::Result<std::pair<std::string, std::int64_t>> readPolicy();
  base::Result<void> saveLocked();
  void say(const std::string& line);

  const std::string dir_;
  const std::string policyPath_;
  const Print print_;
  const testing::TestKey key_;
  std::unique_ptr<testing::FakeBackend> server_;

  std::mutex mu_;
  Saved saved_;                 // guarded by mu_
  std::vector<Queued> queue_;   // guarded by mu_
  std::int64_t nextCommand_ = 1;  // guarded by mu_
  std::optional<update::Offer> offer_;      // guarded by mu_
  std::map<std::string, Served> files_;     // by path; guarded by mu_
  std::map<std::string, Seen> seen_;        // by device; guarded by mu_
  std::vector<Received> events_;            // the latest kMaxEvents; guarded by mu_
  bool failHeartbeats_ = false;             // guarded by mu_
  std::string failVersion_;                 // guarded by mu_
  std::mutex printMu_;
};

// Asks the backend running for dir: method and path under /admin/, with the folder's admin token.
// Returns the answer's body.
base::Result<std::string> Admin(const std::string& dir, const std::string& method, const std::string& path,
                                const std::string& body);

}  // namespace ostrel::devbackend
