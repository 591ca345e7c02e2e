/*
 * A development backend that answers an agent the way the real server would, over a
 * testing::FakeBackend. It keeps a signing seed, admin token, master password, unused enrollment
 * codes and enrolled devices in devbackend.json in its folder, and keeps commands, heartbeat
 * counts, received events and the update offer in memory under mu_. Agent routes enroll devices,
 * serve the signed policy, hand out queued commands and the offer on heartbeats, and take events,
 * activity, master-password checks and command acks. Admin routes, guarded by the admin token,
 * drive the same methods a host program can call directly. Admin() is the client side: it reads
 * the saved token and the url file that Start wrote, and calls the running backend.
 */
#include "devbackend.h"

#include <algorithm>

#include <gcrypt.h>

#include "activity/wire.h"
#include "base/crypto.h"
#include "base/fs.h"
#include "base/http.h"
#include "base/json_reader.h"
#include "base/json_text.h"
#include "base/json_writer.h"
#include "base/text.h"
#include "testing/signing.h"

namespace ostrel::devbackend {

using base::Fail;
using base::Result;
using testing::RecordedRequest;
using testing::Reply;
namespace json = base::json;

// Maps Device fields to JSON keys for json::Marshal and Unmarshal; the pointer is never read and
// only picks the overload by type.
constexpr auto JsonFields(const Device*) {
  using json::F;
  return std::tuple{F("device_id", &Device::ID), F("token", &Device::Token), F("hostname", &Device::Hostname),
                    F("enrolled_at", &Device::EnrolledAt)};
}

// A received event as kept in events_ and listed in the status answer.
constexpr auto JsonFields(const Received*) {
  using json::F;
  return std::tuple{F("device_id", &Received::DeviceID), F("type", &Received::Type), F("severity", &Received::Severity),
                    F("meta", &Received::Meta)};
}

// The whole persistent file; these keys are what Start and Admin read back, so renaming one
// changes the file format.
constexpr auto JsonFields(const Saved*) {
  using json::F;
  return std::tuple{F("seed_b64", &Saved::SeedB64), F("admin_token", &Saved::AdminToken),
                    F("master_password", &Saved::MasterPassword), F("codes", &Saved::Codes),
                    F("devices", &Saved::Devices)};
}

namespace {

// The policy a new folder starts with: two hours a day, with warnings over the last ten minutes.
constexpr std::string_view kDemoPolicy = R"({
  "policy_id": "dev-policy",
  "version": 1,
  "updated_at": "2025-01-01T00:00:00Z",
  "signed_by": "devbackend",
  "screen_time": {
    "timezone": "UTC",
    "daily_limits_min": {"sun": 120, "mon": 120, "tue": 120, "wed": 120, "thu": 120, "fri": 120, "sat": 120},
    "grace_warning_min": 10
  },
  "reporting": {"activity_web": true, "activity_app": true, "upload_interval_sec": 60}
}
)";

// Raw bytes that may include zeros; callers hex- or base64-encode them before storing or sending.
// CryptoInit runs first so libgcrypt is ready before gcry_randomize.
std::string randomBytes(size_t n) {
  base::CryptoInit();
  std::string b(n, '\0');
  gcry_randomize(b.data(), b.size(), GCRY_STRONG_RANDOM);
  return b;
}

// 12 random bytes, each reduced mod 32 to one alphabet letter, with a dash before every fourth. So
// a code looks like OSL-XXXX-XXXX-XXXX, 18 characters. Since 256 is a multiple of 32, every letter
// is equally likely.
std::string randomCode() {
  static constexpr char kAlphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";  // nothing to misread
  std::string raw = randomBytes(12), code = "OSL";
  for (size_t i = 0; i < raw.size(); ++i) {
    if (i % 4 == 0) code += '-';
    code += kAlphabet[static_cast<unsigned char>(raw[i]) % 32];
  }
  return code;
}

// The saved state's path, shared by Start, saveLocked and the out-of-process Admin.
std::string savedPath(const std::string& dir) { return dir + "/devbackend.json"; }

Reply jsonReply(int status, std::string body) { return Reply{status, std::move(body), {{"Content-Type", "application/json"}}}; }

// The text goes through json::WriteString instead of plain concatenation, so a message with quotes
// still gives a valid JSON body.
Reply errorReply(int status, std::string_view text) {
  std::string body = "{\"error\":";
  json::WriteString(body, text);
  return jsonReply(status, body + "}");
}

// Local wall time, zero-padded: 9:05:03 prints as 09:05:03.
std::string clockNow() {
  auto t = base::LocalNow();
  return fmt::format("{:02}:{:02}:{:02}", t.hour, t.minute, t.second);
}

// The body of POST /api/agent/events.
struct EventsBody {
  std::vector<transport::Event> Events;
};
constexpr auto JsonFields(const EventsBody*) { return std::tuple{json::F("events", &EventsBody::Events)}; }

// The body of POST /api/agent/activity; it is only logged, never stored.
struct ActivityBody {
  std::vector<activity::App> App;
  std::vector<activity::Web> Web;
};
constexpr auto JsonFields(const ActivityBody*) {
  return std::tuple{json::F("app", &ActivityBody::App), json::F("web", &ActivityBody::Web)};
}

// The body an agent sends when it acknowledges a command.
struct AckBody {
  std::string Error, Status;
};
constexpr auto JsonFields(const AckBody*) {
  return std::tuple{json::F("error", &AckBody::Error), json::F("status", &AckBody::Status)};
}

// The body of a master-password check: the action it is for and the password typed.
struct MasterBody {
  std::string Action, Password;
};
constexpr auto JsonFields(const MasterBody*) {
  return std::tuple{json::F("action", &MasterBody::Action), json::F("password", &MasterBody::Password)};
}

// The body of /admin/offer: the version, plus paths on this machine to the agent file and an
// optional tray file.
struct OfferRequest {
  std::string Version, File, Tray;
};
constexpr auto JsonFields(const OfferRequest*) {
  return std::tuple{json::F("version", &OfferRequest::Version), json::F("file", &OfferRequest::File),
                    json::F("tray", &OfferRequest::Tray)};
}

// The body of /admin/heartbeats: whether to refuse heartbeats, and optionally only those of one
// agent version.
struct HeartbeatsRequest {
  bool Fail = false;
  std::string AgentVersion;
};
constexpr auto JsonFields(const HeartbeatsRequest*) {
  return std::tuple{json::F("fail", &HeartbeatsRequest::Fail),
                    json::F("agent_version", &HeartbeatsRequest::AgentVersion)};
}

// What /admin/status answers.
struct StatusDevice {
  std::string ID, Hostname, AgentVersion;
  // Accepted and refused heartbeat counts, both taken from seen_.
  std::int64_t Heartbeats = 0, Refused = 0;
  base::Time LastHeartbeat;
};
constexpr auto JsonFields(const StatusDevice*) {
  return std::tuple{json::F("device_id", &StatusDevice::ID), json::F("hostname", &StatusDevice::Hostname),
                    json::F("agent_version", &StatusDevice::AgentVersion),
                    json::F("heartbeats", &StatusDevice::Heartbeats), json::F("refused", &StatusDevice::Refused),
                    json::F("last_heartbeat", &StatusDevice::LastHeartbeat)};
}
// A queued command with whether a heartbeat has carried it yet and the status from its ack.
struct StatusCommand {
  std::string ID, DeviceID;
  bool Delivered = false;
  std::string Status, Type;
};
constexpr auto JsonFields(const StatusCommand*) {
  return std::tuple{json::F("id", &StatusCommand::ID), json::F("device_id", &StatusCommand::DeviceID),
                    json::F("delivered", &StatusCommand::Delivered), json::F("status", &StatusCommand::Status),
                    json::F("type", &StatusCommand::Type)};
}
// A served update file with how many times it was fetched.
struct StatusFile {
  std::string Path;
  std::int64_t Downloads = 0;
};
constexpr auto JsonFields(const StatusFile*) {
  return std::tuple{json::F("path", &StatusFile::Path), json::F("downloads", &StatusFile::Downloads)};
}
// The full /admin/status answer, built by statusLocked.
struct StatusBody {
  std::vector<StatusDevice> Devices;
  std::vector<StatusCommand> Commands;
  std::optional<update::Offer> Offer;
  std::vector<StatusFile> Files;
  bool FailHeartbeats = false;
  std::string FailVersion;
  std::vector<Received> Events;
};
constexpr auto JsonFields(const StatusBody*) {
  return std::tuple{json::F("devices", &StatusBody::Devices), json::F("commands", &StatusBody::Commands),
                    json::F("offer", &StatusBody::Offer), json::F("files", &StatusBody::Files),
                    json::F("fail_heartbeats", &StatusBody::FailHeartbeats),
                    json::F("fail_agent_version", &StatusBody::FailVersion), json::F("events", &StatusBody::Events)};
}

// The events kept for the status answer.
constexpr size_t kMaxEvents = 1000;

// A version names a folder of the download path: one plain path segment.
bool usableVersion(std::string_view v) {
  // "." and ".." pass the character check, so they are refused here. Any slash fails the check. So
  // "1.2.0-rc1" is usable and "1.2/../x" is not, and a version stays inside /files/<version>/.
  if (v.empty() || v == "." || v == "..") return false;
  return std::all_of(v.begin(), v.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-' ||
           c == '+' || c == '_';
  });
}

// Reads only the version number out of the policy text.
struct VersionOnly {
  std::int64_t Version = 0;
};
constexpr auto JsonFields(const VersionOnly*) { return std::tuple{json::F("version", &VersionOnly::Version)}; }

// The body of /admin/grant; minutes 0 asks Grant to use the device's latest request.
struct GrantRequest {
  std::string DeviceID;
  std::int64_t Minutes = 0;
};
constexpr auto JsonFields(const GrantRequest*) {
  return std::tuple{json::F("device_id", &GrantRequest::DeviceID), json::F("minutes", &GrantRequest::Minutes)};
}
// What /admin/grant answers: the queued command id and the minutes granted.
struct GrantAnswer {
  std::string ID;
  std::int64_t Minutes = 0;
};
constexpr auto JsonFields(const GrantAnswer*) {
  return std::tuple{json::F("id", &GrantAnswer::ID), json::F("minutes", &GrantAnswer::Minutes)};
}

// The payload stays raw JSON, so any value passes through to Queue, which compacts and validates
// it.
struct CommandRequest {
  std::string Type;
  json::Raw Payload;
  std::string DeviceID;
  std::string IssuedBy;
};
constexpr auto JsonFields(const CommandRequest*) {
  return std::tuple{json::F("type", &CommandRequest::Type), json::F("payload", &CommandRequest::Payload),
                    json::F("device_id", &CommandRequest::DeviceID), json::F("issued_by", &CommandRequest::IssuedBy)};
}

// "a=1 b=\"two words\"" from a JSON object of strings; the raw text when it is something else.
std::string metaText(const json::Raw& meta) {
  // Absent or JSON null meta gives nothing. Anything that does not parse as an object of strings
  // is shown raw after one space. Each part starts with a space so the result can be appended
  // straight after the event text.
  if (meta.empty() || meta.text == "null") return "";
  std::map<std::string, std::string> m;
  if (!json::Unmarshal(meta.text, m)) return " " + meta.text;
  std::string out;
  for (const auto& [k, v] : m) {
    // Empty values and values holding a space or quote are quoted; std::map sorts the keys. For
    // example {"minutes":"30","app":"a b"} gives ` app="a b" minutes=30`.
    bool plain = !v.empty() && std::none_of(v.begin(), v.end(), [](char c) { return c == ' ' || c == '"'; });
    out += " " + k + "=" + (plain ? v : base::Quote(v));
  }
  return out;
}

// The since value from the request target, up to the next & or the end. For
// "/api/agent/policy?since=3&x=1" it is "3". It is "0" when absent, so any policy version above 0
// counts as newer.
std::string sinceOf(const std::string& target) {
  auto p = target.find("since=");
  if (p == std::string::npos) return "0";
  auto e = target.find('&', p);
  return target.substr(p + 6, e == std::string::npos ? std::string::npos : e - p - 6);
}

}  // namespace

// In order: make the folder, load any saved state, create secrets if fresh, check the seed, ensure
// a policy file, save, start the server, add routes, and write the url file. The url file comes
// last, so Admin finds a url only once the routes answer.
Result<std::unique_ptr<DevBackend>> DevBackend::Start(const std::string& dir, std::string policyPath, Print print) {
  RETURN_IF_ERROR(base::MkdirAll(dir, 0700), "devbackend");
  Saved saved;
  auto text = base::ReadFile(savedPath(dir));
  if (text) {
    RETURN_IF_ERROR(json::Unmarshal(*text, saved), "devbackend: " + savedPath(dir));
  } else if (!base::Is(text.error(), base::ErrNotExist())) {
    return Fail(base::Wrap("devbackend: ", text.error()));
  }
  // A missing seed_b64 counts as fresh, and then the admin token and master password are replaced
  // too.
  bool fresh = saved.SeedB64.empty();
  if (fresh) {
    saved.SeedB64 = base::Base64Encode(randomBytes(32));
    saved.AdminToken = base::HexEncode(randomBytes(16));
    // 6 random bytes give a 12-character hex master password.
    saved.MasterPassword = base::HexEncode(randomBytes(6));
  }
  ASSIGN_OR_RETURN(std::string seed, base::Base64Decode(saved.SeedB64), "devbackend: seed");
  // The signing key needs exactly 32 seed bytes; a hand-edited seed of another length is refused.
  if (seed.size() != 32) return Fail("devbackend: seed: not 32 bytes");
  if (policyPath.empty()) policyPath = dir + "/policy.json";
  if (auto p = base::ReadFile(policyPath); !p) {
    if (!base::Is(p.error(), base::ErrNotExist())) return Fail(base::Wrap("devbackend: ", p.error()));
    // The demo policy is written only when no file exists; an existing policy is never
    // overwritten.
    RETURN_IF_ERROR(base::WriteFileSync(policyPath, kDemoPolicy, 0644), "devbackend");
  }

  // The signing key is built from the saved seed, not fresh randomness, so reusing a folder reuses
  // its key.
  std::unique_ptr<DevBackend> b(
      new DevBackend(dir, std::move(policyPath), std::move(print), testing::TestKey::FromSeed(seed), std::move(saved)));
  {
    std::lock_guard lk(b->mu_);
    // Saving here puts freshly made secrets on disk before any request can use them; saveLocked
    // expects mu_ held.
    RETURN_IF_ERROR(b->saveLocked());
  }
  // The server must exist before route() registers handlers on it.
  ASSIGN_OR_RETURN(b->server_, testing::FakeBackend::Start(), "devbackend");
  b->route();
  RETURN_IF_ERROR(base::WriteFileSync(dir + "/url", b->url() + "\n", 0644), "devbackend");
  return b;
}

// Handlers capture this, so the server is stopped before the members they touch go away.
DevBackend::~DevBackend() {
  if (server_) server_->Stop();
}

// printMu_ keeps lines whole when handlers run on several threads. enroll calls this while holding
// mu_, so printMu_ may be taken after mu_.
void DevBackend::say(const std::string& line) {
  std::lock_guard lk(printMu_);
  print_(clockNow() + " " + line);
}

// Caller holds mu_. The state goes to a .tmp file that then replaces the real one, so a reader
// sees either the old or the new state. Mode 0600 because the file holds the admin token and
// master password.
Result<void> DevBackend::saveLocked() {
  ASSIGN_OR_RETURN(std::string text, json::MarshalIndent(saved_), "devbackend: save");
  std::string tmp = savedPath(dir_) + ".tmp";
  RETURN_IF_ERROR(base::WriteFileSync(tmp, text + "\n", 0600), "devbackend: save");
  RETURN_IF_ERROR(base::ReplaceFile(tmp, savedPath(dir_)), "devbackend: save");
  return {};
}

Result<std::string> DevBackend::NewCode() {
  // The code is drawn outside the lock; only the list update and the save need mu_.
  std::string code = randomCode();
  std::lock_guard lk(mu_);
  saved_.Codes.push_back(code);
  // On a save error the code still sits in saved_.Codes, so it can enroll until the process ends.
  RETURN_IF_ERROR(saveLocked());
  return code;
}

// An empty deviceID means the most recently enrolled device. The payload must be valid JSON when
// given. Commands live only in memory, so a restart forgets them.
Result<std::string> DevBackend::Queue(std::string deviceID, const std::string& type, const std::string& payload,
                                      const std::string& issuedBy) {
  if (type.empty()) return Fail("devbackend: a command needs a type");
  if (!payload.empty()) RETURN_IF_ERROR(json::Validate(payload), "devbackend: payload");
  std::string id;
  {
    std::lock_guard lk(mu_);
    if (deviceID.empty()) {
      if (saved_.Devices.empty()) return Fail("devbackend: no device enrolled yet");
      // Devices are appended on enroll, so back() is the newest.
      deviceID = saved_.Devices.back().ID;
    } else if (std::none_of(saved_.Devices.begin(), saved_.Devices.end(),
                            [&](const Device& d) { return d.ID == deviceID; })) {
      return Fail("devbackend: unknown device " + base::Quote(deviceID));
    }
    // Ids count up from nextCommand_ for this process's lifetime.
    id = fmt::format("cmd-{}", nextCommand_++);
    Queued q;
    q.Cmd = transport::Command{id, type, json::Raw{payload}, issuedBy, base::Time::Now()};
    q.DeviceID = deviceID;
    queue_.push_back(std::move(q));
  }
  // Each command gets its own ack route, registered after mu_ is released.
  server_->On("POST", "/api/agent/commands/" + id + "/ack",
              [this, id](const RecordedRequest& r) { return ack(id, r); });
  say(fmt::format("queued    {} {}{} for {}", id, type, payload.empty() ? "" : " " + payload, deviceID));
  return id;
}

// With minutes 0, the newest time_requested event from the device supplies the amount. For example
// meta {"minutes":"30"} grants 30. Negative minutes are refused outright.
Result<std::pair<std::string, std::int64_t>> DevBackend::Grant(std::string deviceID, std::int64_t minutes) {
  if (minutes < 0) return Fail("devbackend: grant: minutes must be 0 or more");
  if (minutes == 0) {
    std::lock_guard lk(mu_);
    // As in Queue, no device id means the newest device.
    if (deviceID.empty() && !saved_.Devices.empty()) deviceID = saved_.Devices.back().ID;
    for (auto e = events_.rbegin(); e != events_.rend() && minutes == 0; ++e) {
      if (e->DeviceID != deviceID || e->Type != "time_requested") continue;
      std::map<std::string, std::string> meta;
      // A missing minutes key reads as "" and so 0, which keeps the search going to older events.
      if (json::Unmarshal(e->Meta.text, meta)) minutes = std::strtoll(meta["minutes"].c_str(), nullptr, 10);
    }
    // Also fails when no device is enrolled, since no event has an empty device id.
    if (minutes <= 0) return Fail("devbackend: grant: no request for more time from " + base::Quote(deviceID));
  }
  // The doubled braces are fmt escapes: 30 becomes {"minutes":30}.
  ASSIGN_OR_RETURN(std::string id, Queue(deviceID, "grant_bonus", fmt::format("{{\"minutes\":{}}}", minutes), "parent"));
  return std::pair{id, minutes};
}

Result<update::Offer> DevBackend::Offer(const std::string& version, const std::string& agentPath,
                                        const std::string& trayPath) {
  // The version is checked first because it becomes part of the download URLs and served paths.
  if (!usableVersion(version)) return Fail("devbackend: offer: unusable version " + base::Quote(version));
  if (agentPath.empty()) return Fail("devbackend: offer: no agent file");
  // Both files are read whole into memory and served from there, so later changes on disk do not
  // affect this offer.
  ASSIGN_OR_RETURN(std::string agent, base::ReadFile(agentPath), "devbackend: offer");
  std::string tray;
  if (!trayPath.empty()) {
    ASSIGN_OR_RETURN(tray, base::ReadFile(trayPath), "devbackend: offer");
  }

  update::Offer o;
  o.Version = version;
  o.URL = url() + "/files/" + version + "/ostrel.exe";
  // The hash is of the exact bytes served, so an agent can check what it downloads.
  o.SHA256 = base::HexEncode(base::Sha256(agent));
  if (!trayPath.empty()) {
    o.TrayURL = url() + "/files/" + version + "/ostrel-tray.exe";
    o.TraySHA256 = base::HexEncode(base::Sha256(tray));
  }
  o.Notes = "offered by the development backend";
  // The signature covers the version and both hashes; the tray hash is empty when no tray file is
  // offered.
  o.Signature = testing::SignOffer(key_, o.Version, o.SHA256, o.TraySHA256);

  std::vector<std::pair<std::string, std::string>> served{{"/files/" + version + "/ostrel.exe", std::move(agent)}};
  if (!trayPath.empty()) served.emplace_back("/files/" + version + "/ostrel-tray.exe", std::move(tray));
  {
    std::lock_guard lk(mu_);
    // Re-offering a version replaces its data and resets its download count to 0.
    for (auto& [path, data] : served) files_[path] = Served{path, std::move(data), 0};
    // Only one offer exists at a time; files of earlier offers stay in files_ and remain
    // downloadable.
    offer_ = o;
  }
  // Routes are added outside mu_; each looks its data up in files_ at request time.
  for (const auto& [path, data] : served)
    server_->On("GET", path, [this, path](const RecordedRequest&) { return file(path); });
  say(fmt::format("offer     {}: agent sha256 {}{}", version, o.SHA256,
                  o.TraySHA256.empty() ? "" : ", tray sha256 " + o.TraySHA256));
  return o;
}

// Only the offer is cleared; its files stay served.
void DevBackend::Withdraw() {
  std::string was;
  {
    std::lock_guard lk(mu_);
    if (offer_) was = offer_->Version;
    offer_.reset();
  }
  say(was.empty() ? "offer     none to withdraw" : "offer     " + was + " withdrawn");
}

void DevBackend::FailHeartbeats(bool on, const std::string& agentVersion) {
  {
    std::lock_guard lk(mu_);
    failHeartbeats_ = on;
    // An empty agentVersion refuses every agent; turning refusal off also clears the version
    // filter.
    failVersion_ = on ? agentVersion : "";
  }
  if (!on) {
    say("heartbeats answered again");
  } else {
    say(agentVersion.empty() ? "heartbeats refused (503) from now on"
                             : "heartbeats of agent " + agentVersion + " refused (503) from now on");
  }
}

// The data is copied under mu_ and sent after the lock is released. Every request counts as one
// download.
Reply DevBackend::file(const std::string& path) {
  std::string data;
  std::int64_t n;
  {
    std::lock_guard lk(mu_);
    auto it = files_.find(path);
    // Only paths that Offer stored are found here.
    if (it == files_.end()) return Reply{404, "no route"};
    data = it->second.Data;
    n = ++it->second.Downloads;
  }
  say(fmt::format("download  {} ({} bytes, download {})", path, data.size(), n));
  return Reply{200, std::move(data), {{"Content-Type", "application/octet-stream"}}};
}

void DevBackend::route() {
  // Wraps a member function as a route handler bound to this.
  auto h = [this](Reply (DevBackend::*f)(const RecordedRequest&)) {
    return [this, f](const RecordedRequest& r) { return (this->*f)(r); };
  };
  server_->On("POST", "/api/agent/enroll", h(&DevBackend::enroll));
  server_->On("GET", "/api/agent/policy", h(&DevBackend::policy));
  server_->On("POST", "/api/agent/heartbeat", h(&DevBackend::heartbeat));
  server_->On("POST", "/api/agent/events", h(&DevBackend::events));
  server_->On("POST", "/api/agent/activity", h(&DevBackend::activity));
  server_->On("POST", "/api/agent/master-password/verify", h(&DevBackend::master));
  // Every admin POST and GET /admin/status go to the same admin handler, which dispatches on the
  // path.
  for (const char* p : {"/admin/code", "/admin/command", "/admin/grant", "/admin/offer", "/admin/withdraw", "/admin/heartbeats"})
    server_->On("POST", p, h(&DevBackend::admin));
  server_->On("GET", "/admin/status", h(&DevBackend::admin));
}

// The device whose token follows "Bearer " (7 characters), or "" for no header or an unknown
// token, which callers answer with 401.
std::string DevBackend::deviceOf(const RecordedRequest& r) {
  std::string auth = r.Header("Authorization");
  if (!auth.starts_with("Bearer ")) return "";
  std::string token = auth.substr(7);
  std::lock_guard lk(mu_);
  for (const auto& d : saved_.Devices)
    if (!token.empty() && d.Token == token) return d.ID;
  return "";
}

bool DevBackend::isAdmin(const RecordedRequest& r) {
  std::lock_guard lk(mu_);
  // An exact match of the whole header is required.
  return r.Header("Authorization") == "Bearer " + saved_.AdminToken;
}

// The policy file is read on every call, so edits take effect on the next request without a
// restart.
Result<std::pair<std::string, std::int64_t>> DevBackend::readPolicy() {
  ASSIGN_OR_RETURN(std::string text, base::ReadFile(policyPath_), "devbackend: policy");
  VersionOnly v;
  RETURN_IF_ERROR(json::Unmarshal(text, v), "devbackend: policy " + policyPath_);
  return std::pair{std::move(text), v.Version};
}

// Enrollment codes are single-use: a matching code is erased before the device is made. The new id
// is dev- plus 8 hex characters and the token is 48 hex characters.
Reply DevBackend::enroll(const RecordedRequest& r) {
  transport::EnrollRequest req;
  if (!json::Unmarshal(r.body, req)) return errorReply(400, "bad request");
  Device d;
  {
    std::lock_guard lk(mu_);
    auto it = std::find(saved_.Codes.begin(), saved_.Codes.end(), req.EnrollToken);
    if (req.EnrollToken.empty() || it == saved_.Codes.end()) {
      say(fmt::format("enroll    refused from {}: unknown or used enrollment code", base::Quote(req.Hostname)));
      return errorReply(403, "unknown or used enrollment code");
    }
    saved_.Codes.erase(it);
    d = Device{"dev-" + base::HexEncode(randomBytes(4)), base::HexEncode(randomBytes(24)), req.Hostname,
               base::Time::Now()};
    saved_.Devices.push_back(d);
    // A save error is only logged; the device stays in memory and still gets its 201 answer.
    if (auto s = saveLocked(); !s) say("enroll    cannot save: " + s.error().text());
  }
  std::vector<std::string> caps;
  // Only capabilities reported as true are listed.
  for (const auto& [k, v] : req.Caps)
    if (v) caps.push_back(k);
  say(fmt::format("enroll    {} enrolled: host {}, agent {}, platform {}, capabilities {}", d.ID, base::Quote(req.Hostname),
                  req.AgentVer, req.Platform, base::ListText(caps)));
  // The answer carries the public key the agent needs to check signed policies and offers.
  transport::EnrollResponse resp{d.ID, d.Token, key_.PublicKeyBase64()};
  // value_or("{}") keeps the reply valid JSON if marshalling fails.
  return jsonReply(201, json::Marshal(resp).value_or("{}"));
}

Reply DevBackend::policy(const RecordedRequest& r) {
  std::string dev = deviceOf(r);
  if (dev.empty()) return errorReply(401, "unknown device token");
  auto p = readPolicy();
  if (!p) {
    say("policy    cannot serve: " + p.error().text());
    return errorReply(500, p.error().text());
  }
  std::int64_t since = std::strtoll(sinceOf(r.target).c_str(), nullptr, 10);
  // For example, a file at version 1 answers 304 to since=1 but sends the signed policy to
  // since=0.
  if (p->second <= since) {
    say(fmt::format("policy    {} holds v{}: nothing newer", dev, since));
    return Reply{304, ""};
  }
  // The policy text is signed again on every request rather than stored signed.
  auto doc = testing::SignPolicy(key_, p->first);
  if (!doc) {
    say("policy    cannot sign: " + doc.error().text());
    return errorReply(500, doc.error().text());
  }
  say(fmt::format("policy    v{} signed and sent to {}", p->second, dev));
  return jsonReply(200, std::move(*doc));
}

Reply DevBackend::heartbeat(const RecordedRequest& r) {
  std::string dev = deviceOf(r);
  if (dev.empty()) return errorReply(401, "unknown device token");
  transport::Heartbeat hb;
  if (auto ok = json::Unmarshal(r.body, hb); !ok) return errorReply(400, ok.error().text());
  transport::HeartbeatResponse resp;
  resp.ServerTime = base::Time::Now();
  // An unreadable policy leaves PolicyVersion unset instead of failing the heartbeat.
  if (auto p = readPolicy()) resp.PolicyVersion = p->second;
  bool refuse;
  {
    std::lock_guard lk(mu_);
    // seen_ is updated for refused heartbeats too, so status shows when a refused agent last
    // called.
    Seen& seen = seen_[dev];
    seen.AgentVersion = hb.AgentVer;
    seen.Last = resp.ServerTime;
    // Refused when the switch is on and either no version filter is set or the agent's version
    // matches it.
    refuse = failHeartbeats_ && (failVersion_.empty() || failVersion_ == hb.AgentVer);
    if (refuse) {
      ++seen.Refused;
    } else {
      ++seen.Heartbeats;
      for (auto& q : queue_) {
        // Each command goes out in one accepted heartbeat only, since it is marked delivered as it
        // is added.
        if (q.DeviceID != dev || q.Delivered) continue;
        q.Delivered = true;
        resp.Commands.push_back(q.Cmd);
      }
      // The current offer rides on every accepted heartbeat until it is withdrawn.
      resp.Update = offer_;
    }
  }
  if (refuse) {
    say(fmt::format("heartbeat {}: agent {} refused (503)", dev, hb.AgentVer));
    return errorReply(503, "heartbeats switched off");
  }
  // "?" for a metric the agent did not send.
  auto metric = [&](const std::string& k) { return hb.Metrics.count(k) ? hb.Metrics[k].text() : "?"; };
  std::string cmds;
  for (const auto& c : resp.Commands) cmds += (cmds.empty() ? "" : ", ") + c.ID + " " + c.Type;
  say(fmt::format("heartbeat {}: agent {}, policy v{}, locked={}, {} min today, tamper {}{}{}", dev, hb.AgentVer,
                  hb.PolicyVersion, metric("locked"), metric("device_minutes_today"), hb.TamperState,
                  cmds.empty() ? "" : "; sent " + cmds, resp.Update ? "; offered " + resp.Update->Version : ""));
  return jsonReply(200, json::Marshal(resp).value_or("{}"));
}

Reply DevBackend::events(const RecordedRequest& r) {
  std::string dev = deviceOf(r);
  if (dev.empty()) return errorReply(401, "unknown device token");
  EventsBody body;
  if (auto ok = json::Unmarshal(r.body, body); !ok) return errorReply(400, ok.error().text());
  {
    std::lock_guard lk(mu_);
    for (const auto& e : body.Events) events_.push_back(Received{dev, e.Type, e.Severity, e.Meta});
    // Only the newest kMaxEvents are kept: 990 held plus 20 new makes 1010, and the oldest 10 are
    // dropped.
    if (events_.size() > kMaxEvents) events_.erase(events_.begin(), events_.end() - kMaxEvents);
  }
  for (const auto& e : body.Events)
    say(fmt::format("event     {}: {} ({}){}", dev, e.Type, e.Severity, metaText(e.Meta)));
  return jsonReply(200, "{}");
}

Reply DevBackend::activity(const RecordedRequest& r) {
  std::string dev = deviceOf(r);
  if (dev.empty()) return errorReply(401, "unknown device token");
  ActivityBody body;
  if (auto ok = json::Unmarshal(r.body, body); !ok) return errorReply(400, ok.error().text());
  // At most four items of each kind are logged, then "...": six web entries log as count 6 with
  // four shown.
  constexpr size_t kShown = 4;
  std::vector<std::string> web, apps;
  for (size_t i = 0; i < body.Web.size() && i < kShown; ++i) web.push_back(body.Web[i].Domain + " " + body.Web[i].Action);
  if (body.Web.size() > kShown) web.push_back("...");
  for (size_t i = 0; i < body.App.size() && i < kShown; ++i)
    apps.push_back(fmt::format("{} {} {}s", body.App[i].Process, base::Quote(body.App[i].WindowTitle), body.App[i].ActiveSec));
  if (body.App.size() > kShown) apps.push_back("...");
  say(fmt::format("activity  {}: {} web [{}], {} app [{}]", dev, body.Web.size(), fmt::join(web, ", "), body.App.size(),
                  fmt::join(apps, ", ")));
  return jsonReply(200, "{}");
}

Reply DevBackend::master(const RecordedRequest& r) {
  std::string dev = deviceOf(r);
  if (dev.empty()) return errorReply(401, "unknown device token");
  MasterBody body;
  if (auto ok = json::Unmarshal(r.body, body); !ok) return errorReply(400, ok.error().text());
  bool ok;
  {
    std::lock_guard lk(mu_);
    // The check is a plain string compare with the saved password.
    ok = body.Password == saved_.MasterPassword;
  }
  say(fmt::format("master    {}: password for {} {}", dev, body.Action, ok ? "accepted" : "refused"));
  if (!ok) return errorReply(403, "wrong master password");
  // The answer confirms the action with a time five minutes after now.
  transport::MasterVerifyResponse resp{true, body.Action, base::Time::Now().Add(std::chrono::minutes(5))};
  return jsonReply(200, json::Marshal(resp).value_or("{}"));
}

// The id comes from the route that Queue registered for this command. Any known device token is
// accepted here.
Reply DevBackend::ack(const std::string& id, const RecordedRequest& r) {
  std::string dev = deviceOf(r);
  if (dev.empty()) return errorReply(401, "unknown device token");
  AckBody body;
  if (auto ok = json::Unmarshal(r.body, body); !ok) return errorReply(400, ok.error().text());
  std::string type;
  {
    std::lock_guard lk(mu_);
    for (auto& q : queue_) {
      // queue_ is never pruned, so a registered id is always found and its type filled in.
      if (q.Cmd.ID != id) continue;
      q.Status = body.Status;
      q.Error = body.Error;
      type = q.Cmd.Type;
    }
  }
  say(fmt::format("ack       {} {} from {}: {}{}", id, type, dev, body.Status,
                  body.Error.empty() ? "" : " (" + body.Error + ")"));
  return jsonReply(200, "{}");
}

// Checks the admin token, then dispatches on the path. Any path not listed falls through to the
// status answer.
Reply DevBackend::admin(const RecordedRequest& r) {
  if (!isAdmin(r)) return errorReply(401, "admin token required");
  if (r.path == "/admin/code") {
    auto code = NewCode();
    if (!code) return errorReply(500, code.error().text());
    return jsonReply(200, "{\"code\":\"" + *code + "\"}");
  }
  if (r.path == "/admin/command") {
    CommandRequest req;
    if (auto ok = json::Unmarshal(r.body, req); !ok) return errorReply(400, ok.error().text());
    // An absent payload parses as null and is passed as empty, so Queue sends none. Other payloads
    // are compacted, and issuer defaults to "parent".
    auto id = Queue(req.DeviceID, req.Type, req.Payload.text == "null" ? "" : json::Compact(req.Payload.text),
                    req.IssuedBy.empty() ? "parent" : req.IssuedBy);
    if (!id) return errorReply(400, id.error().text());
    return jsonReply(200, "{\"id\":\"" + *id + "\"}");
  }
  if (r.path == "/admin/grant") {
    GrantRequest req;
    if (auto ok = json::Unmarshal(r.body, req); !ok) return errorReply(400, ok.error().text());
    auto granted = Grant(req.DeviceID, req.Minutes);
    if (!granted) return errorReply(400, granted.error().text());
    return jsonReply(200, json::Marshal(GrantAnswer{granted->first, granted->second}).value_or("{}"));
  }
  if (r.path == "/admin/offer") {
    OfferRequest req;
    if (auto ok = json::Unmarshal(r.body, req); !ok) return errorReply(400, ok.error().text());
    auto o = Offer(req.Version, req.File, req.Tray);
    if (!o) return errorReply(400, o.error().text());
    return jsonReply(200, json::Marshal(*o).value_or("{}"));
  }
  if (r.path == "/admin/withdraw") {
    Withdraw();
    return jsonReply(200, "{}");
  }
  if (r.path == "/admin/heartbeats") {
    HeartbeatsRequest req;
    if (auto ok = json::Unmarshal(r.body, req); !ok) return errorReply(400, ok.error().text());
    FailHeartbeats(req.Fail, req.AgentVersion);
    return jsonReply(200, "{}");
  }
  // statusLocked reads all guarded state and expects mu_ held.
  std::lock_guard lk(mu_);
  return jsonReply(200, statusLocked());
}

// The devices with what their heartbeats said, the commands with their acknowledgements, the
// offer and its downloads, and the events received.
std::string DevBackend::statusLocked() {
  // A device with no heartbeat yet shows an empty version and zero counts.
  StatusBody st;
  for (const auto& d : saved_.Devices) {
    StatusDevice sd{d.ID, d.Hostname};
    if (auto it = seen_.find(d.ID); it != seen_.end()) {
      sd.AgentVersion = it->second.AgentVersion;
      sd.Heartbeats = it->second.Heartbeats;
      sd.Refused = it->second.Refused;
      sd.LastHeartbeat = it->second.Last;
    }
    st.Devices.push_back(std::move(sd));
  }
  for (const auto& q : queue_) st.Commands.push_back(StatusCommand{q.Cmd.ID, q.DeviceID, q.Delivered, q.Status, q.Cmd.Type});
  st.Offer = offer_;
  for (const auto& [path, f] : files_) st.Files.push_back(StatusFile{path, f.Downloads});
  st.FailHeartbeats = failHeartbeats_;
  st.FailVersion = failVersion_;
  // The events are copied, at most kMaxEvents of them.
  st.Events = events_;
  return json::Marshal(st).value_or("{}");
}

// Runs in a separate process from the backend: it takes the admin token from the saved file and
// the base url from the url file. path is relative to /admin/, so "status" calls
// <url>/admin/status.
Result<std::string> Admin(const std::string& dir, const std::string& method, const std::string& path,
                          const std::string& body) {
  ASSIGN_OR_RETURN(std::string text, base::ReadFile(savedPath(dir)), "devbackend: no backend set up in " + dir);
  Saved saved;
  RETURN_IF_ERROR(json::Unmarshal(text, saved), "devbackend: " + savedPath(dir));
  ASSIGN_OR_RETURN(std::string url, base::ReadFile(dir + "/url"), "devbackend: no backend running for " + dir);
  base::HttpRequest req;
  req.method = method;
  // TrimSpace drops the newline that Start wrote after the url.
  req.url = std::string(base::TrimSpace(url)) + "/admin/" + path;
  req.body = body;
  req.headers = {{"Authorization", "Bearer " + saved.AdminToken}, {"Content-Type", "application/json"}};
  auto http = base::NewHttpClient({.timeout = std::chrono::seconds(10)});
  ASSIGN_OR_RETURN(base::HttpResponse resp, http->Do(base::Context::Background(), req),
                   "devbackend: the backend for " + dir + " does not answer");
  // Any status other than 200 becomes an error that includes the backend's body, such as its JSON
  // error text.
  if (resp.status != 200) return Fail(fmt::format("devbackend: {} {}: status {}: {}", method, path, resp.status, resp.body));
  return resp.body;
}

}  // namespace ostrel::devbackend
