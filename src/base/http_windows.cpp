// The Windows HTTP transport on WinHTTP.
//
// The session runs in asynchronous mode: every step of an exchange completes through the status
// callback while the calling thread waits for it, for the context's end (an event set by an
// OnDone callback) or for the deadline, whichever comes first. Leaving early closes the request
// handle, which aborts whatever is pending; the per-request state is freed only by the handle's
// closing notification, the last callback WinHTTP makes for it. Sessions live as long as the
// client (one per proxy), so connections are pooled.
#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/http_internal.h"
#include "base/win.h"
// winhttp.h needs the Windows types first.
#include <winhttp.h>

namespace ostrel::base::httpinternal {
namespace {

struct InternetTraits {
  using Handle = HINTERNET;
  static Handle Invalid() { return nullptr; }
  static void Close(Handle h) { ::WinHttpCloseHandle(h); }
};
using Internet = win::Scoped<InternetTraits>;

// WinHTTP keeps its messages in winhttp.dll rather than the system table; where that module has
// none (Wine), the documented meanings stand in.
std::string_view knownMeaning(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT: return "The operation timed out";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED: return "The server name or address could not be resolved";
    case ERROR_WINHTTP_OPERATION_CANCELLED: return "The operation was canceled";
    case ERROR_WINHTTP_CANNOT_CONNECT: return "A connection with the server could not be established";
    case ERROR_WINHTTP_CONNECTION_ERROR: return "The connection with the server was terminated abnormally";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE: return "The server returned an invalid or unrecognized response";
    case ERROR_WINHTTP_SECURE_FAILURE: return "A security error occurred";
    case ERROR_WINHTTP_SECURE_INVALID_CA: return "The certificate authority is invalid or incorrect";
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID: return "The certificate's host name does not match";
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID: return "The certificate has expired or is not yet valid";
    case ERROR_WINHTTP_SECURE_INVALID_CERT: return "The certificate is invalid";
    case ERROR_WINHTTP_SECURE_CERT_REVOKED: return "The certificate has been revoked";
    case ERROR_WINHTTP_INVALID_URL: return "The URL is invalid";
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME: return "The URL does not use a recognized protocol";
    default: return {};
  }
}

std::string secureFlagsText(DWORD flags) {
  std::string out;
  auto add = [&](DWORD bit, const char* text) {
    if ((flags & bit) == 0) return;
    if (!out.empty()) out += ", ";
    out += text;
  };
  add(WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA, "certificate authority not trusted");
  add(WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID, "certificate name does not match the host");
  add(WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID, "certificate expired or not yet valid");
  add(WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT, "invalid certificate");
  add(WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED, "certificate revoked");
  add(WINHTTP_CALLBACK_STATUS_FLAG_CERT_REV_FAILED, "revocation check failed");
  add(WINHTTP_CALLBACK_STATUS_FLAG_SECURITY_CHANNEL_ERROR, "secure channel error");
  return out;
}

// "call: text" with the code kept, as win::ErrorFrom, but from WinHTTP's own messages and with
// the reasons a certificate was refused.
Error callError(std::string_view call, DWORD code, DWORD secureFlags = 0) {
  std::string text = win::ErrorText(code, GetModuleHandleW(L"winhttp.dll"), knownMeaning(code));
  if (secureFlags != 0) text += " (" + secureFlagsText(secureFlags) + ")";
  return Wrap(std::string(call) + ": ", Error(text, static_cast<long>(code)));
}

Error lastError(std::string_view call) { return callError(call, GetLastError()); }

const char* apiName(DWORD_PTR api) {
  switch (api) {
    case API_RECEIVE_RESPONSE: return "WinHttpReceiveResponse";
    case API_QUERY_DATA_AVAILABLE: return "WinHttpQueryDataAvailable";
    case API_READ_DATA: return "WinHttpReadData";
    case API_WRITE_DATA: return "WinHttpWriteData";
    case API_SEND_REQUEST: return "WinHttpSendRequest";
    default: return "WinHTTP";
  }
}

// The state one request shares with the status callback. Written by the callback before it sets
// done, read by the waiting thread after; freed by the handle's closing notification.
struct Call {
  win::Handle done{CreateEventW(nullptr, FALSE, FALSE, nullptr)};
  DWORD error = 0;
  DWORD_PTR api = 0;
  DWORD bytes = 0;
  DWORD secureFlags = 0;
  std::array<char, 64 * 1024> buf{};
};

void CALLBACK onStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD len) {
  auto* c = reinterpret_cast<Call*>(context);
  if (c == nullptr) return;
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
      c->error = 0;
      SetEvent(c->done.get());
      break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      c->error = 0;
      c->bytes = len;
      SetEvent(c->done.get());
      break;
    case WINHTTP_CALLBACK_STATUS_SECURE_FAILURE:
      if (info != nullptr && len >= sizeof(DWORD)) c->secureFlags = *static_cast<DWORD*>(info);
      break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR: {
      auto* r = static_cast<WINHTTP_ASYNC_RESULT*>(info);
      c->api = r->dwResult;
      c->error = r->dwError != 0 ? r->dwError : ERROR_WINHTTP_INTERNAL_ERROR;
      SetEvent(c->done.get());
      break;
    }
    case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
      delete c;
      break;
    default:
      break;
  }
}

// One exchange: its handles (the request closes before its connection) and the state its status
// callbacks share.
struct Exchange {
  Internet connect;
  Internet request;
  Call* call = nullptr;  // once attached, freed by the request handle's closing notification
  win::Handle ended{CreateEventW(nullptr, TRUE, FALSE, nullptr)};  // set when the context ends
};

// Hands the request its callback state.
Result<void> attach(Exchange& x) {
  auto call = std::make_unique<Call>();
  if (!call->done) return Fail(win::LastError("CreateEventW"));
  auto context = reinterpret_cast<DWORD_PTR>(call.get());
  if (!WinHttpSetOption(x.request.get(), WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context)) {
    return Fail(lastError("WinHttpSetOption"));
  }
  x.call = call.release();
  return {};
}

Result<void> open(Exchange& x, HINTERNET session, const HttpRequest& req, const Url& u,
                  const std::optional<Url>& proxy, const Context& ctx) {
  if (!x.ended) return Fail(win::LastError("CreateEventW"));
  x.connect.reset(WinHttpConnect(session, win::Widen(u.host).c_str(), u.port, 0));
  if (!x.connect) return Fail(lastError("WinHttpConnect"));
  DWORD flags = WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY;
  if (u.scheme == "https") flags |= WINHTTP_FLAG_SECURE;
  x.request.reset(WinHttpOpenRequest(x.connect.get(), win::Widen(req.method).c_str(), win::Widen(u.target).c_str(),
                                     nullptr, WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, flags));
  if (!x.request) return Fail(lastError("WinHttpOpenRequest"));
  RETURN_IF_ERROR(attach(x));
  HINTERNET r = x.request.get();
  DWORD disable = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES;
  if (!WinHttpSetOption(r, WINHTTP_OPTION_DISABLE_FEATURE, &disable, sizeof disable)) {
    return Fail(lastError("WinHttpSetOption"));
  }
  // Never offer the machine's Windows credentials to a server.
  DWORD logon = WINHTTP_AUTOLOGON_SECURITY_LEVEL_HIGH;
  WinHttpSetOption(r, WINHTTP_OPTION_AUTOLOGON_POLICY, &logon, sizeof logon);
  if (proxy && !proxy->userinfo.empty()) {
    auto [user, pass] = ProxyCredentials(*proxy);
    std::wstring wuser = win::Widen(user), wpass = win::Widen(pass);
    WinHttpSetOption(r, WINHTTP_OPTION_PROXY_USERNAME, wuser.data(), static_cast<DWORD>(wuser.size()));
    WinHttpSetOption(r, WINHTTP_OPTION_PROXY_PASSWORD, wpass.data(), static_cast<DWORD>(wpass.size()));
  }
  // WinHTTP's own timeouts only back up the waits in step(), which normally end first.
  auto left = MillisLeft(ctx, INT_MAX - 1000);
  int limit = left ? static_cast<int>(*left) + 1000 : 0;
  WinHttpSetTimeouts(r, limit, limit, limit, limit);
  std::wstring headers;
  for (const auto& [k, v] : req.headers) headers += win::Widen(k) + L": " + win::Widen(v) + L"\r\n";
  if (!headers.empty() && !WinHttpAddRequestHeaders(r, headers.c_str(), static_cast<DWORD>(-1L), WINHTTP_ADDREQ_FLAG_ADD)) {
    return Fail(lastError("WinHttpAddRequestHeaders"));
  }
  return {};
}

// Waits for the pending step; fails when the step failed, the context ended or its deadline passed.
Result<void> step(Exchange& x, const Context& ctx) {
  if (ctx.done()) return Fail(ctx.err().value_or(ErrCanceled()));
  HANDLE waits[2] = {x.call->done.get(), x.ended.get()};
  auto left = MillisLeft(ctx, INFINITE - 1);
  DWORD r = WaitForMultipleObjects(2, waits, FALSE, left ? static_cast<DWORD>(*left) : INFINITE);
  if (r == WAIT_OBJECT_0 + 1 || (r == WAIT_TIMEOUT && ctx.done())) return Fail(ctx.err().value_or(ErrCanceled()));
  if (r == WAIT_TIMEOUT) return Fail(ErrDeadlineExceeded());
  if (r != WAIT_OBJECT_0) return Fail(win::LastError("WaitForMultipleObjects"));
  if (x.call->error != 0) return Fail(callError(apiName(x.call->api), x.call->error, x.call->secureFlags));
  return {};
}

Result<void> send(Exchange& x, const HttpRequest& req, const Context& ctx) {
  if (req.body.size() > MAXDWORD) return Fail(Error("http: request body too large"));
  DWORD len = SendsBody(req) ? static_cast<DWORD>(req.body.size()) : 0;
  if (!WinHttpSendRequest(x.request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                          len > 0 ? const_cast<char*>(req.body.data()) : WINHTTP_NO_REQUEST_DATA, len, len,
                          reinterpret_cast<DWORD_PTR>(x.call))) {
    return Fail(lastError("WinHttpSendRequest"));
  }
  return step(x, ctx);
}

Result<HttpResponse> receive(Exchange& x, const Context& ctx) {
  if (!WinHttpReceiveResponse(x.request.get(), nullptr)) return Fail(lastError("WinHttpReceiveResponse"));
  RETURN_IF_ERROR(step(x, ctx));
  HttpResponse resp;
  DWORD status = 0, size = sizeof status;
  if (!WinHttpQueryHeaders(x.request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
    return Fail(lastError("WinHttpQueryHeaders"));
  }
  resp.status = static_cast<int>(status);
  size = 0;
  WinHttpQueryHeaders(x.request.get(), WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &size,
                      WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() == ERROR_INSUFFICIENT_BUFFER && size > 0) {
    std::wstring raw(size / sizeof(wchar_t), L'\0');
    if (WinHttpQueryHeaders(x.request.get(), WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, raw.data(),
                            &size, WINHTTP_NO_HEADER_INDEX)) {
      raw.resize(size / sizeof(wchar_t));
      resp.headers = ParseHeaderBlock(win::Narrow(raw));
    }
  }
  return resp;
}

Result<void> readBody(Exchange& x, const HttpRequest& req, HttpResponse& resp, const Context& ctx) {
  BodyReceiver body(req, resp);
  if (std::string length = HeaderValue(resp.headers, "Content-Length"); !length.empty()) {
    body.Expect(std::strtoll(length.c_str(), nullptr, 10));
  }
  for (;;) {
    if (!WinHttpReadData(x.request.get(), x.call->buf.data(), static_cast<DWORD>(x.call->buf.size()), nullptr)) {
      return Fail(lastError("WinHttpReadData"));
    }
    RETURN_IF_ERROR(step(x, ctx));
    if (x.call->bytes == 0) return {};
    if (!body.Take(std::string_view(x.call->buf.data(), x.call->bytes))) return Fail(*body.failure());
  }
}

class WinHttpTransport final : public Transport {
 public:
  explicit WinHttpTransport(const HttpOptions& opts) : agent_(win::Widen(opts.userAgent)) {}

  Result<HttpResponse> RoundTrip(const Context& ctx, const HttpRequest& req, const Url& u,
                                 const std::optional<Url>& proxy) override {
    if (proxy && proxy->scheme != "http") {
      return Fail(Errorf("proxy scheme {} is not supported on this platform", proxy->scheme));
    }
    ASSIGN_OR_RETURN(HINTERNET session, sessionFor(proxy));
    if (ctx.done()) return Fail(ctx.err().value_or(ErrCanceled()));
    Exchange x;
    RETURN_IF_ERROR(open(x, session, req, u, proxy, ctx));
    // Declared after x, so it is gone before x's handles close.
    OnDone wake(ctx, [&x] { SetEvent(x.ended.get()); });
    RETURN_IF_ERROR(send(x, req, ctx));
    ASSIGN_OR_RETURN(HttpResponse resp, receive(x, ctx));
    RETURN_IF_ERROR(readBody(x, req, resp, ctx));
    return resp;
  }

 private:
  // WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3, newer than the headers at hand.
  static constexpr DWORD kTls13 = 0x00002000;

  // The session for a proxy ("" for direct connections), made on first use. A proxy is set per
  // session because a proxy set on a single request is not honoured everywhere (Wine).
  Result<HINTERNET> sessionFor(const std::optional<Url>& proxy) {
    std::wstring name = proxy ? win::Widen(proxy->Authority()) : std::wstring();
    std::lock_guard lk(mu_);
    if (auto it = sessions_.find(name); it != sessions_.end()) return it->second.get();
    Internet s(WinHttpOpen(agent_.empty() ? nullptr : agent_.c_str(),
                           proxy ? WINHTTP_ACCESS_TYPE_NAMED_PROXY : WINHTTP_ACCESS_TYPE_NO_PROXY,
                           proxy ? name.c_str() : WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC));
    if (!s) return Fail(lastError("WinHttpOpen"));
    if (WinHttpSetStatusCallback(s.get(), &onStatus,
                                 WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES |
                                     WINHTTP_CALLBACK_FLAG_SECURE_FAILURE,
                                 0) == WINHTTP_INVALID_STATUS_CALLBACK) {
      return Fail(lastError("WinHttpSetStatusCallback"));
    }
    // TLS 1.2 and later where the system knows them; older systems keep their defaults.
    DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | kTls13;
    if (!WinHttpSetOption(s.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols)) {
      protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
      WinHttpSetOption(s.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols);
    }
    HINTERNET h = s.get();
    sessions_.emplace(name, std::move(s));
    return h;
  }

  const std::wstring agent_;
  std::mutex mu_;
  std::map<std::wstring, Internet> sessions_;  // guarded by mu_
};

}  // namespace

std::unique_ptr<Transport> NewPlatformTransport(const HttpOptions& opts) {
  return std::make_unique<WinHttpTransport>(opts);
}

}  // namespace ostrel::base::httpinternal
