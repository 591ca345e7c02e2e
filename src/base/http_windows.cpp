// The Windows HTTP transport on WinHTTP.
//
// The session runs in asynchronous mode: every step of an exchange completes through the status
// callback while the calling thread waits for it in short slices, checking the context and the
// deadline in between. (No stop callback wakes it: with MinGW's libstdc++ a std::stop_callback
// whose callback ran on another thread can hang in its destructor.) Leaving early closes the
// request handle, which aborts whatever is pending; the per-request state is freed only by the
// handle's closing notification, the last callback WinHTTP makes for it. Sessions live as long as
// the client (one per proxy), so connections are pooled.
#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <map>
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
std::string winhttpText(DWORD code) {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS,
                           GetModuleHandleW(L"winhttp.dll"), code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  if (n != 0 && buf != nullptr) {
    std::string text = win::Narrow(std::wstring_view(buf, n));
    LocalFree(buf);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    if (!text.empty()) return text;
  }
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
    default: return win::ErrorText(code);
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

Error callError(std::string_view call, DWORD code, DWORD secure_flags = 0) {
  std::string text = winhttpText(code);
  if (secure_flags != 0) text += " (" + secureFlagsText(secure_flags) + ")";
  return Wrap(std::string(call) + ": ", Error(text));
}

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
  DWORD secure_flags = 0;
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
      if (info != nullptr && len >= sizeof(DWORD)) c->secure_flags = *static_cast<DWORD*>(info);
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

class winhttpTransport final : public Transport {
 public:
  explicit winhttpTransport(const HttpOptions& opts) : agent_(win::Widen(opts.user_agent)) {}

  Result<HttpResponse> RoundTrip(const Context& ctx, Deadline deadline, const HttpRequest& req, const Url& u,
                                 const std::optional<Url>& proxy) override {
    if (proxy && proxy->scheme != "http") {
      return Fail(Errorf("proxy scheme {} is not supported on this platform", proxy->scheme));
    }
    auto session = sessionFor(proxy);
    if (!session) return Fail(session.error());
    if (ctx.done()) return Fail(ctx.err().value_or(ErrCanceled()));
    // The earlier of the two limits, for WinHTTP's own timeouts.
    Deadline limit_at = deadline;
    if (auto d = ctx.deadline(); d && (!limit_at || *d < *limit_at)) limit_at = d;

    Internet connect(WinHttpConnect(*session, win::Widen(u.host).c_str(), u.port, 0));
    if (!connect) return Fail(callError("WinHttpConnect", GetLastError()));
    DWORD flags = WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY;
    if (u.scheme == "https") flags |= WINHTTP_FLAG_SECURE;
    Internet request(WinHttpOpenRequest(connect.get(), win::Widen(req.method).c_str(), win::Widen(u.target).c_str(),
                                        nullptr, WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, flags));
    if (!request) return Fail(callError("WinHttpOpenRequest", GetLastError()));

    auto* call = new Call();
    if (!call->done) {
      delete call;
      return Fail(win::CallError("CreateEvent"));
    }
    auto context = reinterpret_cast<DWORD_PTR>(call);
    if (!WinHttpSetOption(request.get(), WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context)) {
      DWORD code = GetLastError();
      delete call;
      return Fail(callError("WinHttpSetOption", code));
    }
    // From here on the request handle's closing notification frees call: every return path closes
    // the handle (request is destroyed first), and nothing touches call after that.

    DWORD disable = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES;
    if (!WinHttpSetOption(request.get(), WINHTTP_OPTION_DISABLE_FEATURE, &disable, sizeof disable)) {
      return Fail(callError("WinHttpSetOption", GetLastError()));
    }
    // Never offer the machine's Windows credentials to a server.
    DWORD logon = WINHTTP_AUTOLOGON_SECURITY_LEVEL_HIGH;
    WinHttpSetOption(request.get(), WINHTTP_OPTION_AUTOLOGON_POLICY, &logon, sizeof logon);

    if (proxy && !proxy->userinfo.empty()) {
      std::string_view ui = proxy->userinfo;
      size_t colon = ui.find(':');
      std::wstring user = win::Widen(PercentDecode(ui.substr(0, colon)));
      std::wstring pass = colon == std::string_view::npos ? L"" : win::Widen(PercentDecode(ui.substr(colon + 1)));
      WinHttpSetOption(request.get(), WINHTTP_OPTION_PROXY_USERNAME, user.data(), static_cast<DWORD>(user.size()));
      WinHttpSetOption(request.get(), WINHTTP_OPTION_PROXY_PASSWORD, pass.data(), static_cast<DWORD>(pass.size()));
    }

    // WinHTTP's own timeouts only back up the waits below, which normally end first.
    int limit = 0;
    if (limit_at) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*limit_at - Context::Clock::now()).count() + 1000;
      limit = static_cast<int>(std::clamp<long long>(left, 1, INT_MAX));
    }
    WinHttpSetTimeouts(request.get(), limit, limit, limit, limit);

    std::wstring headers;
    for (const auto& [k, v] : req.headers) headers += win::Widen(k) + L": " + win::Widen(v) + L"\r\n";
    if (!headers.empty() &&
        !WinHttpAddRequestHeaders(request.get(), headers.c_str(), static_cast<DWORD>(-1L), WINHTTP_ADDREQ_FLAG_ADD)) {
      return Fail(callError("WinHttpAddRequestHeaders", GetLastError()));
    }

    // Waits for the pending step; false when the context ended or the deadline passed first.
    auto wait = [&]() -> bool {
      for (;;) {
        if (ctx.done()) return false;
        DWORD slice = kSliceMs;
        if (deadline) {
          auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Context::Clock::now()).count();
          if (left <= 0) return false;
          slice = static_cast<DWORD>(std::min<long long>(left, kSliceMs));
        }
        if (WaitForSingleObject(call->done.get(), slice) == WAIT_OBJECT_0) return true;
      }
    };
    auto ended = [&] {
      if (ctx.done()) return Fail(ctx.err().value_or(ErrCanceled()));
      return Fail(ErrDeadlineExceeded());
    };

    bool send_body = !req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
    auto len = static_cast<DWORD>(req.body.size());
    if (req.body.size() > MAXDWORD) return Fail(Error("http: request body too large"));
    if (!WinHttpSendRequest(request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                            send_body && len > 0 ? const_cast<char*>(req.body.data()) : WINHTTP_NO_REQUEST_DATA,
                            send_body ? len : 0, send_body ? len : 0, context)) {
      return Fail(callError("WinHttpSendRequest", GetLastError()));
    }
    if (!wait()) return ended();
    if (call->error != 0) return Fail(callError(apiName(call->api), call->error, call->secure_flags));

    if (!WinHttpReceiveResponse(request.get(), nullptr)) {
      return Fail(callError("WinHttpReceiveResponse", GetLastError()));
    }
    if (!wait()) return ended();
    if (call->error != 0) return Fail(callError(apiName(call->api), call->error, call->secure_flags));

    HttpResponse resp;
    DWORD status = 0, size = sizeof status;
    if (!WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
      return Fail(callError("WinHttpQueryHeaders", GetLastError()));
    }
    resp.status = static_cast<int>(status);
    size = 0;
    WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &size,
                        WINHTTP_NO_HEADER_INDEX);
    if (GetLastError() == ERROR_INSUFFICIENT_BUFFER && size > 0) {
      std::wstring raw(size / sizeof(wchar_t), L'\0');
      if (WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, raw.data(),
                              &size, WINHTTP_NO_HEADER_INDEX)) {
        raw.resize(size / sizeof(wchar_t));
        std::string text = win::Narrow(raw);
        size_t pos = text.find("\r\n");  // the status line
        while (pos != std::string::npos && pos + 2 < text.size()) {
          size_t next = text.find("\r\n", pos + 2);
          ParseHeaderLine(std::string_view(text).substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2),
                          resp.headers);
          pos = next;
        }
      }
    }

    bool stream = req.body_sink && resp.status >= 200 && resp.status <= 299;
    for (;;) {
      if (!WinHttpReadData(request.get(), call->buf.data(), static_cast<DWORD>(call->buf.size()), nullptr)) {
        return Fail(callError("WinHttpReadData", GetLastError()));
      }
      if (!wait()) return ended();
      if (call->error != 0) return Fail(callError(apiName(call->api), call->error, call->secure_flags));
      if (call->bytes == 0) break;
      std::string_view chunk(call->buf.data(), call->bytes);
      if (stream) {
        if (!req.body_sink(chunk)) return Fail(ErrBodySinkStopped());
      } else {
        resp.body.append(chunk);
      }
    }
    return resp;
  }

 private:
  // WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3, newer than the headers at hand.
  static constexpr DWORD kTls13 = 0x00002000;
  static constexpr DWORD kSliceMs = 20;

  // The session for a proxy ("" for direct connections), made on first use. A proxy is set per
  // session because a proxy set on a single request is not honoured everywhere (Wine).
  Result<HINTERNET> sessionFor(const std::optional<Url>& proxy) {
    std::wstring name = proxy ? win::Widen(proxy->Authority()) : std::wstring();
    std::lock_guard lk(mu_);
    if (auto it = sessions_.find(name); it != sessions_.end()) return it->second.get();
    Internet s(WinHttpOpen(agent_.empty() ? nullptr : agent_.c_str(),
                           proxy ? WINHTTP_ACCESS_TYPE_NAMED_PROXY : WINHTTP_ACCESS_TYPE_NO_PROXY,
                           proxy ? name.c_str() : WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC));
    if (!s) return Fail(win::CallError("WinHttpOpen"));
    if (WinHttpSetStatusCallback(s.get(), &onStatus,
                                 WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES |
                                     WINHTTP_CALLBACK_FLAG_SECURE_FAILURE,
                                 0) == WINHTTP_INVALID_STATUS_CALLBACK) {
      return Fail(win::CallError("WinHttpSetStatusCallback"));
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
  return std::make_unique<winhttpTransport>(opts);
}

}  // namespace ostrel::base::httpinternal
