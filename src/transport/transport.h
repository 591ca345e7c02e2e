// The backend client: JSON over HTTPS under "/api/agent/", one operation per endpoint.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "activity/wire.h"
#include "base/context.h"
#include "base/http.h"
#include "base/json.h"
#include "update/offer.h"

namespace ostrel::transport {

using base::json::F;
using base::json::Omit;

struct EnrollRequest {
  std::string EnrollToken;  // credential
  std::string Platform;
  std::string Hostname;
  std::string AgentVer;
  std::map<std::string, bool> Caps;
  std::map<std::string, std::string> Meta;
};
constexpr auto JsonFields(const EnrollRequest*) {
  return std::tuple{F("enroll_token", &EnrollRequest::EnrollToken), F("platform", &EnrollRequest::Platform),
                    F("hostname", &EnrollRequest::Hostname),        F("agent_version", &EnrollRequest::AgentVer),
                    F("capabilities", &EnrollRequest::Caps),        Omit("meta", &EnrollRequest::Meta)};
}

struct EnrollResponse {
  std::string DeviceID;
  std::string AuthToken;  // credential
  std::string PubKeyB64;
};
constexpr auto JsonFields(const EnrollResponse*) {
  return std::tuple{F("device_id", &EnrollResponse::DeviceID), F("auth_token", &EnrollResponse::AuthToken),
                    F("policy_pubkey_b64", &EnrollResponse::PubKeyB64)};
}

struct Heartbeat {
  std::string DeviceID;
  std::string AgentVer;
  std::int64_t PolicyVersion = 0;
  std::string TamperState;
  base::Time SentAt;
  std::map<std::string, base::json::Any> Metrics;
};
constexpr auto JsonFields(const Heartbeat*) {
  return std::tuple{F("device_id", &Heartbeat::DeviceID),       F("agent_version", &Heartbeat::AgentVer),
                    F("policy_version", &Heartbeat::PolicyVersion), F("tamper_state", &Heartbeat::TamperState),
                    F("sent_at", &Heartbeat::SentAt),           Omit("metrics", &Heartbeat::Metrics)};
}

struct Command {
  std::string ID;
  std::string Type;
  base::json::Raw Payload;  // shape depends on Type
  std::string IssuedBy;
  base::Time IssuedAt;
};
constexpr auto JsonFields(const Command*) {
  return std::tuple{F("id", &Command::ID), F("type", &Command::Type), Omit("payload", &Command::Payload),
                    Omit("issued_by", &Command::IssuedBy), F("issued_at", &Command::IssuedAt)};
}

struct HeartbeatResponse {
  std::vector<Command> Commands;
  std::int64_t PolicyVersion = 0;
  base::Time ServerTime;
  std::optional<update::Offer> Update;
};
constexpr auto JsonFields(const HeartbeatResponse*) {
  return std::tuple{F("commands", &HeartbeatResponse::Commands), F("policy_version", &HeartbeatResponse::PolicyVersion),
                    F("server_time", &HeartbeatResponse::ServerTime), F("update", &HeartbeatResponse::Update)};
}

struct Event {
  std::string DeviceID;
  std::string Type;
  std::string Severity;
  base::Time At;
  base::json::Raw Meta;  // an object of strings sorted by name; null without details
};
constexpr auto JsonFields(const Event*) {
  return std::tuple{F("device_id", &Event::DeviceID), F("type", &Event::Type), F("severity", &Event::Severity),
                    F("at", &Event::At), F("meta", &Event::Meta)};
}

// The upload records are the collector's own.
using ActivityWeb = activity::Web;
using ActivityApp = activity::App;

struct MasterVerifyResponse {
  bool OK = false;
  std::string Action;
  base::Time ValidUntil;
};
constexpr auto JsonFields(const MasterVerifyResponse*) {
  return std::tuple{F("ok", &MasterVerifyResponse::OK), F("action", &MasterVerifyResponse::Action),
                    F("valid_until", &MasterVerifyResponse::ValidUntil)};
}

struct PolicyFetch {
  std::string Document;  // the body as received; empty when a body sink took it
  bool Changed = false;  // false for 304: nothing newer
};

// Whether url may be the backend's base URL: https:// to any host, or plain http:// only to this
// machine (127.0.0.1, ::1 or localhost, where the development backend and the tests listen).
// Anything else would let whoever sits on the path hand out the policy key at enrollment.
base::Result<void> CheckBackendURL(std::string_view url);

class Client {
 public:
  // A client of the backend at baseURL; http may be shared, otherwise one with a 30 s timeout.
  static std::shared_ptr<Client> New(std::string baseURL, std::string token,
                                     std::shared_ptr<base::HttpClient> http = nullptr);

  // Replaces the bearer token; only before the client is shared.
  void SetAuth(std::string token) { authToken_ = std::move(token); }

  base::Result<EnrollResponse> Enroll(const base::Context& ctx, const std::string& enrollToken,
                                      const std::string& platform, const std::string& hostname,
                                      const std::string& agentVersion, const std::map<std::string, bool>& caps,
                                      const std::map<std::string, std::string>& meta);
  // A new policy's document goes to bodySink in pieces as it arrives, when one is given (see
  // base::HttpRequest::bodySink).
  base::Result<PolicyFetch> FetchPolicy(const base::Context& ctx, const std::string& deviceID, std::int64_t since,
                                        const std::function<bool(std::string_view)>& bodySink = {});
  base::Result<HeartbeatResponse> SendHeartbeat(const base::Context& ctx, const Heartbeat& hb);
  base::Result<void> SendActivity(const base::Context& ctx, const std::vector<ActivityWeb>& web,
                                  const std::vector<ActivityApp>& app);
  base::Result<void> SendEvents(const base::Context& ctx, const std::vector<Event>& events);
  // True when the backend accepted the password; a 403 answer is a refusal, not an error.
  base::Result<bool> VerifyMasterPassword(const base::Context& ctx, const std::string& password,
                                          const std::string& action);
  base::Result<void> AckCommand(const base::Context& ctx, const std::string& id, const std::string& status);
  base::Result<void> AckCommandErr(const base::Context& ctx, const std::string& id, const std::string& status,
                                   const std::string& errText);

 private:
  Client(std::string baseURL, std::string token, std::shared_ptr<base::HttpClient> http)
      : baseURL_(std::move(baseURL)), authToken_(std::move(token)), http_(std::move(http)) {}

  base::Result<base::HttpRequest> newReq(const std::string& method, const std::string& path,
                                         const std::string* body, bool withToken) const;
  // Sends and, for a 2xx answer, decodes the body into *result when result is set.
  template <class R>
  base::Result<void> doRequest(const base::Context& ctx, const std::string& method, const std::string& path,
                               const std::string* body, R* result, bool withToken, const std::string& secret = {});
  // A 2xx answer's body goes to bodySink when one is given (see base::HttpRequest::bodySink).
  base::Result<base::HttpResponse> send(const base::Context& ctx, const std::string& method, const std::string& path,
                                        const std::string* body, bool withToken, std::string_view failContext,
                                        const std::function<bool(std::string_view)>& bodySink = {});
  std::string redact(std::string text, const std::string& secret) const;

  std::string baseURL_;
  std::string authToken_;
  std::shared_ptr<base::HttpClient> http_;
};

}  // namespace ostrel::transport
