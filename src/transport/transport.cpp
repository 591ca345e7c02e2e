#include "transport/transport_internal.h"

#include <fmt/format.h>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/text.h"

namespace ostrel::transport {

using base::Fail;
using base::Result;

namespace {

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

void escapeByte(std::string& out, unsigned char c) {
  out += '%';
  base::AppendHex(out, c, true);
}

}  // namespace

std::string queryEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (unreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      escapeByte(out, c);
    }
  }
  return out;
}

std::string pathEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    // Sub-delimiters that are plain data inside one segment stay as they are.
    if (unreserved(c) || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@') {
      out += static_cast<char>(c);
    } else {
      escapeByte(out, c);
    }
  }
  return out;
}

Result<void> CheckBackendURL(std::string_view url) {
  auto u = base::ParseUrl(url);
  // A fresh error each time, not wrapping the parser's: nothing here is worth a retry.
  if (!u) return Fail(fmt::format("transport: backend URL: {}", u.error().text()));
  // Shown without any user name or password the URL may carry.
  const std::string shown = u->scheme + "://" + u->Authority();
  if (u->scheme == "https") return {};
  if (u->scheme != "http") return Fail(fmt::format("transport: backend URL {} is not https://", shown));
  if (u->host == "127.0.0.1" || u->host == "::1" || u->host == "localhost") return {};
  return Fail(fmt::format("transport: backend URL {} is plain http to another computer: only https:// is accepted "
                          "(plain http only to 127.0.0.1, ::1 or localhost)",
                          shown));
}

std::shared_ptr<Client> Client::New(std::string baseURL, std::string token, std::shared_ptr<base::HttpClient> http) {
  if (!http) http = base::NewHttpClient({.timeout = std::chrono::seconds(30)});
  return std::shared_ptr<Client>(new Client(std::move(baseURL), std::move(token), std::move(http)));
}

Result<base::HttpRequest> Client::newReq(const std::string& method, const std::string& path, const std::string* body,
                                         bool withToken) const {
  base::HttpRequest req;
  req.method = method;
  req.url = baseURL_ + path;
  RETURN_IF_ERROR(base::ParseUrl(req.url));
  RETURN_IF_ERROR(CheckBackendURL(baseURL_));
  if (body != nullptr) req.body = *body;
  req.headers.emplace_back("Content-Type", "application/json");
  if (withToken && !authToken_.empty()) req.headers.emplace_back("Authorization", "Bearer " + authToken_);
  return req;
}

// A backend that echoes what it was sent must not put a credential into our error texts.
std::string Client::redact(std::string text, const std::string& secret) const {
  for (const std::string* s : {&authToken_, &secret}) {
    if (s->empty()) continue;
    for (size_t p = 0; (p = text.find(*s, p)) != std::string::npos; p += 10) text.replace(p, s->size(), "[redacted]");
  }
  return text;
}

Result<base::HttpResponse> Client::send(const base::Context& ctx, const std::string& method, const std::string& path,
                                        const std::string* body, bool withToken, std::string_view failContext,
                                        const std::function<bool(std::string_view)>& bodySink) {
  ASSIGN_OR_RETURN(base::HttpRequest req, newReq(method, path, body, withToken));
  req.bodySink = bodySink;
  ASSIGN_OR_RETURN(base::HttpResponse resp, http_->Do(ctx, req), failContext);
  return resp;
}

template <class R>
Result<void> Client::doRequest(const base::Context& ctx, const std::string& method, const std::string& path,
                               const std::string* body, R* result, bool withToken, const std::string& secret) {
  ASSIGN_OR_RETURN(base::HttpResponse resp,
                   send(ctx, method, path, body, withToken, fmt::format("transport: {} {}", method, path)));
  if (resp.status >= 200 && resp.status <= 299) {
    // A decoding error goes up as the decoder gives it: callers match its text.
    if constexpr (!std::is_void_v<R>) {
      if (result != nullptr) return base::json::DecodeFirst(resp.body, *result);
    }
    return {};
  }
  return Fail(base::Error::WithHttpStatus(
      fmt::format("transport: {} {}: status {}: {}", method, path, resp.status, redact(resp.body, secret)), resp.status));
}

Result<EnrollResponse> Client::Enroll(const base::Context& ctx, const std::string& enrollToken,
                                      const std::string& platform, const std::string& hostname,
                                      const std::string& agentVersion, const std::map<std::string, bool>& caps,
                                      const std::map<std::string, std::string>& meta) {
  EnrollRequest req{enrollToken, platform, hostname, agentVersion, caps, meta};
  ASSIGN_OR_RETURN(std::string body, base::json::Marshal(req));
  EnrollResponse out;
  RETURN_IF_ERROR(doRequest(ctx, "POST", "/api/agent/enroll", &body, &out, false, enrollToken));
  return out;
}

Result<PolicyFetch> Client::FetchPolicy(const base::Context& ctx, const std::string& deviceID, std::int64_t since,
                                        const std::function<bool(std::string_view)>& bodySink) {
  std::string path = fmt::format("/api/agent/policy?device_id={}&since={}", queryEscape(deviceID), since);
  ASSIGN_OR_RETURN(base::HttpResponse resp, send(ctx, "GET", path, nullptr, true, "transport: fetch policy", bodySink));
  if (resp.status == 304) return PolicyFetch{};
  if (resp.status == 200) return PolicyFetch{std::move(resp.body), true};
  return Fail(base::Error::WithHttpStatus(fmt::format("transport: policy status {}", resp.status), resp.status));
}

Result<HeartbeatResponse> Client::SendHeartbeat(const base::Context& ctx, const Heartbeat& hb) {
  ASSIGN_OR_RETURN(std::string body, base::json::Marshal(hb));
  HeartbeatResponse out;
  RETURN_IF_ERROR(doRequest(ctx, "POST", "/api/agent/heartbeat", &body, &out, true));
  return out;
}

namespace {

struct ActivityBody {
  std::vector<ActivityApp> App;
  std::vector<ActivityWeb> Web;
};
constexpr auto JsonFields(const ActivityBody*) { return std::tuple{F("app", &ActivityBody::App), F("web", &ActivityBody::Web)}; }

struct EventsBody {
  std::vector<Event> Events;
};
constexpr auto JsonFields(const EventsBody*) { return std::tuple{F("events", &EventsBody::Events)}; }

struct MasterBody {
  std::string Action, Password;
};
constexpr auto JsonFields(const MasterBody*) {
  return std::tuple{F("action", &MasterBody::Action), F("password", &MasterBody::Password)};
}

struct AckBody {
  std::string Error, Status;
};
constexpr auto JsonFields(const AckBody*) { return std::tuple{Omit("error", &AckBody::Error), F("status", &AckBody::Status)}; }

}  // namespace

Result<void> Client::SendActivity(const base::Context& ctx, const std::vector<ActivityWeb>& web,
                                  const std::vector<ActivityApp>& app) {
  if (web.empty() && app.empty()) return {};
  ASSIGN_OR_RETURN(std::string body, base::json::Marshal(ActivityBody{app, web}));
  return doRequest<void>(ctx, "POST", "/api/agent/activity", &body, nullptr, true);
}

Result<void> Client::SendEvents(const base::Context& ctx, const std::vector<Event>& events) {
  ASSIGN_OR_RETURN(std::string body, base::json::Marshal(EventsBody{events}));
  return doRequest<void>(ctx, "POST", "/api/agent/events", &body, nullptr, true);
}

Result<bool> Client::VerifyMasterPassword(const base::Context& ctx, const std::string& password,
                                          const std::string& action) {
  ASSIGN_OR_RETURN(std::string body, base::json::Marshal(MasterBody{action, password}));
  ASSIGN_OR_RETURN(base::HttpResponse resp,
                   send(ctx, "POST", "/api/agent/master-password/verify", &body, true, "transport: master verify"));
  switch (resp.status) {
    case 200: {
      MasterVerifyResponse out;
      RETURN_IF_ERROR(base::json::DecodeFirst(resp.body, out));
      return out.OK;
    }
    case 403:
      return false;
    case 429:
      return Fail("transport: master verify: rate limited");
    default:
      return Fail(base::Error::WithHttpStatus(
          fmt::format("transport: master verify: status {}: {}", resp.status, redact(resp.body, password)), resp.status));
  }
}

Result<void> Client::AckCommand(const base::Context& ctx, const std::string& id, const std::string& status) {
  return AckCommandErr(ctx, id, status, "");
}

Result<void> Client::AckCommandErr(const base::Context& ctx, const std::string& id, const std::string& status,
                                   const std::string& errText) {
  ASSIGN_OR_RETURN(std::string body, base::json::Marshal(AckBody{errText, status}));
  return doRequest<void>(ctx, "POST", "/api/agent/commands/" + pathEscape(id) + "/ack", &body, nullptr, true);
}

}  // namespace ostrel::transport
