// The HTTP(S) client: libcurl on the host, WinHTTP on Windows, one behaviour on both.
//
// Every request is bounded by the client's overall timeout (connecting, sending, the headers and
// the whole body together) and by the caller's Context: when the context ends, the request in
// flight is abandoned at once. Proxies come from HTTPS_PROXY / HTTP_PROXY with NO_PROXY (read
// when the client is made; the Windows build speaks to http:// proxies only). Server certificates
// are always validated against the system store (the host build also honours SSL_CERT_FILE and
// SSL_CERT_DIR). Connections are kept and reused. One client serves any number of threads at once.
// Bodies are not decompressed and no cookies are kept.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace ostrel::base {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// The first value of a header, matched without regard to letter case; empty when absent.
std::string HeaderValue(const HttpHeaders& headers, std::string_view name);

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;  // sent in this order; a header the client would add itself is replaced
  std::string body;     // sent when not empty (and always for POST, PUT and PATCH)
  // When set, the body of a 2xx answer is handed over in pieces as it arrives instead of being
  // collected in HttpResponse::body; answers outside 2xx are still collected (their text makes
  // error messages). Returning false stops the transfer and Do fails with ErrBodySinkStopped();
  // an exception thrown by the sink also stops it, and Do fails with "http: body sink: <what>".
  std::function<bool(std::string_view chunk)> body_sink;
};

struct HttpResponse {
  int status = 0;
  HttpHeaders headers;  // as received, in order
  std::string body;     // empty when a body sink took it
};

// An absolute URL taken apart.
struct Url {
  std::string scheme;    // lower-cased
  std::string userinfo;  // as written, without '@'
  std::string host;      // as written; an IPv6 address without its brackets
  uint16_t port = 0;     // the given port, or the scheme's default (0 for schemes other than http(s))
  bool port_given = false;
  std::string target;    // path and query as written ("/" when the path is empty); no fragment

  // host, in brackets when it is an IPv6 address, with ":port" when the port was given.
  std::string Authority() const;
};

// Parses scheme://[userinfo@]host[:port][/path][?query][#fragment]. Fails with
// `parse "<url>": <reason>` on anything else, on bytes below 0x21 or 0x7F, or a bad port; the
// URL is shown with everything up to its last '@' masked, and the reason never quotes that part,
// so no password shows. Request URLs are sent without their userinfo.
Result<Url> ParseUrl(std::string_view url);

// Proxy settings as the environment gives them.
struct ProxyConfig {
  std::string http_proxy;   // HTTP_PROXY or http_proxy
  std::string https_proxy;  // HTTPS_PROXY or https_proxy
  std::string no_proxy;     // NO_PROXY or no_proxy

  static ProxyConfig FromEnvironment();

  // The proxy to use for u, or nothing for a direct connection. A proxy written without a scheme
  // is taken as http://; its port defaults to the scheme's (http 80, https 443, socks5 1080).
  // localhost and loopback addresses are never proxied. NO_PROXY holds comma-separated entries:
  // "*" (everything), an IP address, an IPv4 CIDR block, or a host name (matching itself and its
  // subdomains; with a leading "." or "*." only its subdomains), each optionally with ":port".
  // Fails with "invalid proxy address \"<value>\": <reason>" when the proxy does not parse; as in
  // ParseUrl, no password shows in either.
  Result<std::optional<Url>> ProxyFor(const Url& u) const;
};

struct HttpOptions {
  // Whole request, redirects included; zero leaves only the context to end it.
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
  // Redirects followed per request; zero hands 3xx answers back as they are. A redirect from
  // https to anything else is refused, and "Authorization" and "Cookie" are not carried to another
  // host or port.
  int max_redirects = 10;
  std::string user_agent;  // none sent when empty
  // Read from the environment when the client is made, unless given.
  std::optional<ProxyConfig> proxy;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Sends one request and returns the answer, whatever its status. Fails only when no answer
  // arrives: the context ended (the error is the context's, so Is(err, ErrCanceled()) or
  // Is(err, ErrDeadlineExceeded()) holds; the client's own timeout also counts as a deadline),
  // the request or URL is unusable, or connecting, TLS, sending or receiving failed (the text
  // says which).
  virtual Result<HttpResponse> Do(const Context& ctx, const HttpRequest& req) = 0;
};

std::unique_ptr<HttpClient> NewHttpClient(HttpOptions opts = {});

// Returned when a body sink asked to stop: "http: body sink stopped the transfer".
const Error& ErrBodySinkStopped();

}  // namespace ostrel::base
