// The portable half of the HTTP client: URLs, proxy choice, redirects and the overall timeout.
#include "base/http.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <expected>
#include <optional>

#include "base/env.h"
#include "base/http_internal.h"
#include "base/address.h"
#include "base/text.h"

namespace ostrel::base {

// One static Error, returned by reference each time, so a stopped transfer can be recognised with
// Is.
const Error& ErrBodySinkStopped() {
  static const Error e("http: body sink stopped the transfer");
  return e;
}

namespace {

// Compares after lowering both sides with AsciiLower; used for header names.
bool equalFold(std::string_view a, std::string_view b) { return AsciiLower(a) == AsciiLower(b); }

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// RFC 9110 token characters (method and header names).
bool isToken(std::string_view s) {
  // An empty name is not a token; otherwise each character must be a letter, a digit or one of the
  // listed punctuation marks.
  if (s.empty()) return false;
  for (char c : s) {
    if (isAlpha(c) || isDigit(c)) continue;
    if (std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos) return false;
  }
  return true;
}

// Proxy schemes share this table; an unknown scheme gets port 0.
uint16_t defaultPort(std::string_view scheme) {
  if (scheme == "http") return 80;
  if (scheme == "https") return 443;
  if (scheme == "socks5" || scheme == "socks5h") return 1080;
  return 0;
}

// Covers the name localhost, the IPv6 loopback and every IPv4 address whose top byte is 127, such
// as 127.0.0.2.
bool isLoopback(std::string_view host) {
  if (host == "localhost" || host == "::1") return true;
  auto ip = ParseIPv4(host);
  return ip && (*ip >> 24) == 127;
}

bool isIPv6Literal(std::string_view s) { return s.find(':') != std::string_view::npos; }

bool isSchemeChar(char c) { return isAlpha(c) || isDigit(c) || c == '+' || c == '-' || c == '.'; }

using Reason = std::unexpected<std::string>;

// Whether a part of the raw URL may be quoted in a reason: only what comes after its last '@',
// since anything before may be a password (one holding '/', '?' or '#' ends the authority early).
struct Shown {
  std::string_view raw;
  size_t lastAt;
  bool operator()(std::string_view part) const {
    return lastAt == std::string_view::npos || static_cast<size_t>(part.data() - raw.data()) > lastAt;
  }
};

// The scheme before ':', lower-cased; s is left after the "//" that must follow it.
std::expected<std::string, std::string> takeScheme(std::string_view& s) {
  size_t colon = s.find(':');
  if (colon == std::string_view::npos || colon == 0 || !isAlpha(s[0]) ||
      !std::all_of(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(colon), isSchemeChar)) {
    return Reason("missing protocol scheme");
  }
  std::string scheme = AsciiLower(s.substr(0, colon));
  s.remove_prefix(colon + 1);
  // A scheme without "//", such as "mailto:x", is refused, since a host is required.
  if (!s.starts_with("//")) return Reason("not an absolute URL with a host");
  s.remove_prefix(2);
  return scheme;
}

// The userinfo before the authority's last '@', checked; authority is left after it.
std::expected<std::string, std::string> takeUserinfo(std::string_view& authority) {
  // Splitting at the last '@' keeps the host free of '@'. A userinfo holding its own '@' is then
  // refused, as '@' is not among the allowed characters, so it must come percent-encoded. No '@'
  // gives an empty userinfo.
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string();
  std::string_view info = authority.substr(0, at);
  for (char c : info) {
    if (!isAlpha(c) && !isDigit(c) && std::string_view("-._~!$&'()*+,;=:%").find(c) == std::string_view::npos) {
      return Reason("invalid character in userinfo");
    }
  }
  authority.remove_prefix(at + 1);
  return std::string(info);
}

struct HostPort {
  std::string host;
  std::optional<std::string_view> port;  // the text after ':', when there is one
};

// "[v6]:port" or "name:port", the port optional; the host checked.
std::expected<HostPort, std::string> splitHost(std::string_view authority, const Shown& shown) {
  HostPort hp;
  if (authority.starts_with('[')) {
    // Bracketed form: "[::1]:8080" gives host "::1" and port "8080"; only ':' may follow the
    // bracket.
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return Reason("missing ']' in host");
    hp.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return Reason("invalid character after host");
      hp.port = after.substr(1);
    }
    for (char c : hp.host) {
      if (!isDigit(c) && !(c >= 'a' && c <= 'f') && !(c >= 'A' && c <= 'F') && c != ':' && c != '.') {
        return Reason("invalid IPv6 address in host");
      }
    }
    // Hex digits, dots and colons are not enough: at least one colon is required.
    if (!isIPv6Literal(hp.host)) return Reason("invalid IPv6 address in host");
    return hp;
  }
  // The last colon splits off the port; "h:" leaves an empty port, which parseUrl treats as none.
  size_t c = authority.rfind(':');
  if (c != std::string_view::npos) hp.port = authority.substr(c + 1);
  std::string_view host = authority.substr(0, c);
  for (size_t i = 0; i < host.size(); ++i) {
    char ch = host[i];
    // Letters, digits, '-', '.', '_', '~' and any byte from 0x80 up pass; the first other
    // character ends the parse.
    if (isAlpha(ch) || isDigit(ch) || ch == '-' || ch == '.' || ch == '_' || ch == '~' ||
        static_cast<unsigned char>(ch) >= 0x80) {
      continue;
    }
    // The bad character is quoted only when it lies after the last '@', so it cannot be a piece of
    // a password.
    if (!shown(host.substr(i))) return Reason("invalid character in host name");
    return Reason(fmt::format("invalid character {} in host name", Quote(std::string(1, ch))));
  }
  hp.host = std::string(host);
  return hp;
}

// A port of 1 to 65535 in decimal digits.
std::expected<uint16_t, std::string> parsePort(std::string_view port, const Shown& shown) {
  unsigned p = 0;
  // from_chars alone accepts a digit prefix such as "80x" and takes "0", so the digit, full-length
  // and range checks all apply: ":0" and ":65536" fail.
  auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  bool digits = std::all_of(port.begin(), port.end(), isDigit);
  if (!digits || ec != std::errc() || ptr != port.data() + port.size() || p == 0 || p > 65535) {
    if (!shown(port)) return Reason("invalid port after host");
    return Reason(fmt::format("invalid port {} after host", Quote(fmt::format(":{}", port))));
  }
  return static_cast<uint16_t>(p);
}

// ParseUrl without the "parse <url>: " prefix.
std::expected<Url, std::string> parseUrl(std::string_view raw) {
  for (char c : raw) {
    auto u = static_cast<unsigned char>(c);
    // Any control byte, space or DEL anywhere rejects the URL before parsing, so no later step
    // sees them.
    if (u < 0x21 || u == 0x7F) return Reason("invalid character in URL");
  }
  // Built over the untouched raw text, of which every later part is a view, so Shown can compare
  // positions.
  const Shown shown{raw, raw.rfind('@')};
  std::string_view s = raw;
  // The fragment is dropped first and never reaches the target.
  if (auto hash = s.find('#'); hash != std::string_view::npos) s = s.substr(0, hash);

  Url u;
  auto scheme = takeScheme(s);
  if (!scheme) return Reason(std::move(scheme.error()));
  u.scheme = std::move(*scheme);

  // The authority runs to the first '/' or '?'; rest keeps that character.
  size_t end = s.find_first_of("/?");
  std::string_view authority = s.substr(0, end);
  std::string_view rest = end == std::string_view::npos ? std::string_view() : s.substr(end);

  auto userinfo = takeUserinfo(authority);
  if (!userinfo) return Reason(std::move(userinfo.error()));
  u.userinfo = std::move(*userinfo);

  auto hp = splitHost(authority, shown);
  if (!hp) return Reason(std::move(hp.error()));
  u.host = std::move(hp->host);
  if (u.host.empty()) return Reason("missing host");
  // The scheme's default port stands unless a non-empty port is written; portGiven records that,
  // so Authority repeats only a written port.
  u.port = defaultPort(u.scheme);
  if (hp->port && !hp->port->empty()) {
    auto port = parsePort(*hp->port, shown);
    if (!port) return Reason(std::move(port.error()));
    u.port = *port;
    u.portGiven = true;
  }
  // The request target: the path and query, "/" when there is none.
  u.target = rest.empty() ? "/" : rest[0] == '?' ? "/" + std::string(rest) : std::string(rest);
  return u;
}

}  // namespace

std::string HeaderValue(const HttpHeaders& headers, std::string_view name) {
  // First match, ignoring case; a missing header and an empty value both give an empty string.
  for (const auto& [k, v] : headers)
    if (equalFold(k, name)) return v;
  return {};
}

std::string Url::Authority() const {
  // An IPv6 host gets its brackets back: host ::1 with port 8080 given gives "[::1]:8080", while
  // an unwritten default port is left out.
  std::string a = isIPv6Literal(host) ? "[" + host + "]" : host;
  if (portGiven) a += ":" + std::to_string(port);
  return a;
}

Result<Url> ParseUrl(std::string_view raw) {
  auto u = parseUrl(raw);
  // The URL is quoted with its userinfo replaced by ***, so a password does not reach the error
  // text.
  if (!u) return Fail(Errorf("parse {}: {}", Quote(httpinternal::RedactUserinfo(raw)), u.error()));
  return std::move(*u);
}

ProxyConfig ProxyConfig::FromEnvironment() {
  // The upper-case name is tried first; an empty value counts as unset and falls through to the
  // lower-case one.
  auto any = [](const char* a, const char* b) -> std::string {
    for (const char* name : {a, b}) {
      if (std::string v = Getenv(name); !v.empty()) return v;
    }
    return {};
  };
  return ProxyConfig{any("HTTP_PROXY", "http_proxy"), any("HTTPS_PROXY", "https_proxy"), any("NO_PROXY", "no_proxy")};
}

namespace {

// Whether NO_PROXY exempts host:port (host already lower-cased, brackets removed).
bool exempt(std::string_view noProxy, const std::string& host, uint16_t port) {
  // ip is the host as IPv4 when it is one; only then can a CIDR entry match.
  auto ip = ParseIPv4(host);
  std::string portText = std::to_string(port);
  size_t start = 0;
  // The size + 1 sentinel with start <= size gives the text after the last comma, even an empty
  // one, its turn; empty entries are then skipped.
  while (start <= noProxy.size()) {
    size_t comma = noProxy.find(',', start);
    std::string entry = AsciiLower(TrimSpace(noProxy.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start)));
    start = comma == std::string_view::npos ? noProxy.size() + 1 : comma + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;

    // IPv4 CIDR block.
    if (auto slash = entry.find('/'); slash != std::string::npos) {
      auto net = ParseIPv4(std::string_view(entry).substr(0, slash));
      std::string_view bitsText = std::string_view(entry).substr(slash + 1);
      unsigned bits = 0;
      auto [p, ec] = std::from_chars(bitsText.data(), bitsText.data() + bitsText.size(), bits);
      if (!net || ec != std::errc() || p != bitsText.data() + bitsText.size() || bits > 32) continue;
      uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
      if (ip && (*ip & mask) == (*net & mask)) return true;
      continue;
    }

    // Split off ":port" (an IPv6 entry carries it only after brackets).
    std::string ehost = entry, eport;
    if (entry.starts_with('[')) {
      size_t close = entry.find(']');
      if (close == std::string::npos) continue;
      ehost = entry.substr(1, close - 1);
      if (close + 1 < entry.size() && entry[close + 1] == ':') eport = entry.substr(close + 2);
    } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
      // Only an entry with exactly one colon is host:port; an unbracketed IPv6 entry keeps all its
      // colons as the host.
      size_t c = entry.find(':');
      ehost = entry.substr(0, c);
      eport = entry.substr(c + 1);
    }
    if (ehost.empty()) continue;
    // An entry without a port matches every port.
    bool portOk = eport.empty() || eport == portText;

    if (ParseIPv4(ehost) || isIPv6Literal(ehost)) {
      // IP entries must equal the host exactly; there is no suffix matching for them.
      if (ehost == host && portOk) return true;
      continue;
    }
    // "*.example.com" and ".example.com" match only names below example.com, while "example.com"
    // also matches itself; with the leading dot "api.example.com" matches but "badexample.com"
    // does not.
    if (ehost.starts_with("*.")) ehost.erase(0, 1);
    bool matchSelf = ehost[0] != '.';
    if (matchSelf) ehost.insert(0, ".");
    if ((host.ends_with(ehost) || (matchSelf && host == std::string_view(ehost).substr(1))) && portOk) return true;
  }
  return false;
}

}  // namespace

Result<std::optional<Url>> ProxyConfig::ProxyFor(const Url& u) const {
  // Only http and https requests can have a proxy; any other scheme gets none.
  const std::string& raw = u.scheme == "https" ? httpsProxy : u.scheme == "http" ? httpProxy : std::string();
  if (raw.empty()) return std::nullopt;
  std::string host = AsciiLower(u.host);
  // Loopback hosts are never sent through a proxy, whatever NO_PROXY says.
  if (isLoopback(host) || exempt(noProxy, host, u.port)) return std::nullopt;

  std::string text = raw.find("://") == std::string::npos ? "http://" + raw : raw;
  // A proxy's password stays out of error texts (they end up in the log).
  std::string shown = httpinternal::RedactUserinfo(raw);
  auto p = parseUrl(text);
  if (!p) return Fail(Errorf("invalid proxy address {}: {}", Quote(shown), p.error()));
  if (p->scheme != "http" && p->scheme != "https" && p->scheme != "socks5" && p->scheme != "socks5h") {
    return Fail(Errorf("invalid proxy address {}: unsupported proxy scheme {}", Quote(shown), Quote(p->scheme)));
  }
  p->portGiven = true;
  p->target = "/";
  return std::optional<Url>(std::move(*p));
}

namespace httpinternal {

// Rebuilds the absolute URL from its parts, leaving the userinfo out.
std::string RequestUrl(const Url& u) { return u.scheme + "://" + u.Authority() + u.target; }

std::string PercentDecode(std::string_view s) {
  auto hex = HexValue;
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // A '%' needs two hex digits after it, otherwise it is copied as it is: "%41" becomes "A",
    // while "%4" and "%zz" stay as written.
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) << 4 | hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

HttpHeaders ParseHeaderBlock(std::string_view text) {
  HttpHeaders out;
  while (!text.empty()) {
    // Lines end at LF and a trailing CR is dropped; the last line may lack its LF.
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // A new status line starts a new head (after "100 Continue", or a proxy's CONNECT answer).
    if (line.starts_with("HTTP/")) {
      out.clear();
      continue;
    }
    size_t colon = line.find(':');
    // Lines without a colon, or with nothing before it, are skipped; repeated names are all kept,
    // in order.
    if (colon == std::string_view::npos || colon == 0) continue;
    out.emplace_back(std::string(TrimSpace(line.substr(0, colon))), std::string(TrimSpace(line.substr(colon + 1))));
  }
  return out;
}

bool SendsBody(const HttpRequest& req) {
  // POST, PUT and PATCH count as sending a body even when it is empty.
  return !req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
}

std::optional<long long> MillisLeft(const Context& ctx, long long max) {
  auto d = ctx.deadline();
  if (!d) return std::nullopt;
  // Rounds up, so 0.2 ms left gives 1 rather than 0; a passed deadline clamps to 0, and the result
  // never exceeds max.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*d - Context::Clock::now()).count();
  return std::clamp<long long>(left, 0, max);
}

std::string ProxyUrl(const Url& proxy) {
  // Unlike RequestUrl, this keeps the still-encoded userinfo in the URL.
  return proxy.scheme + "://" + (proxy.userinfo.empty() ? "" : proxy.userinfo + "@") + proxy.Authority();
}

std::pair<std::string, std::string> ProxyCredentials(const Url& proxy) {
  std::string_view ui = proxy.userinfo;
  // Splits at the first colon, so a password may hold colons: "u%40x:p:q" gives user "u@x" and
  // password "p:q"; with no colon the password is empty.
  size_t colon = ui.find(':');
  if (colon == std::string_view::npos) return {PercentDecode(ui), ""};
  return {PercentDecode(ui.substr(0, colon)), PercentDecode(ui.substr(colon + 1))};
}

std::string RedactUserinfo(std::string_view url) {
  size_t start = 0;
  if (size_t sep = url.find("://"); sep != std::string_view::npos && sep > 0 && isAlpha(url[0]) &&
                                    std::all_of(url.begin(), url.begin() + static_cast<std::ptrdiff_t>(sep), isSchemeChar)) {
    start = sep + 3;
  }
  size_t at = url.rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(url);
  return std::string(url.substr(0, start)) + "***" + std::string(url.substr(at));
}

void BodyReceiver::Expect(std::int64_t length) {
  // A sink takes only 2xx bodies; other bodies are kept in resp_.body.
  bool sunk = req_.bodySink && resp_.status >= 200 && resp_.status <= 299;
  // Reserves once, only while the body is still empty and only for a declared length up to
  // kMaxExpected, so a large Content-Length does not allocate that much up front.
  if (!sunk && length > 0 && length <= kMaxExpected && resp_.body.empty()) {
    resp_.body.reserve(static_cast<std::size_t>(length));
  }
}

bool BodyReceiver::Take(std::string_view piece) {
  // The same split as in Expect: without a sink, or for a non-2xx status, the piece is appended
  // and the transfer goes on.
  if (!req_.bodySink || resp_.status < 200 || resp_.status > 299) {
    resp_.body.append(piece);
    return true;
  }
  // The sink is the caller's code: whatever it throws ends this transfer, not the program.
  try {
    if (req_.bodySink(piece)) return true;
    // A sink that returns false stops the transfer; failure_ keeps the reason.
    failure_ = ErrBodySinkStopped();
  } catch (const std::exception& e) {
    failure_ = Errorf("http: body sink: {}", e.what());
  } catch (...) {
    failure_ = Error("http: body sink: unknown exception");
  }
  return false;
}

}  // namespace httpinternal

namespace {

// 300 and 304 are not followed; they come back as ordinary responses.
bool isRedirect(int status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

void dropHeader(HttpHeaders& h, std::string_view name) {
  std::erase_if(h, [&](const auto& kv) { return equalFold(kv.first, name); });
}

// The target of a Location header, resolved against the URL that answered.
Result<Url> resolve(const Url& base, std::string_view loc) {
  size_t colon = loc.find(':');
  size_t slash = loc.find('/');
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash) && colon > 0 &&
      isAlpha(loc[0])) {
    return ParseUrl(loc);
  }
  // "//host/p" keeps the answering URL's scheme.
  if (loc.starts_with("//")) return ParseUrl(base.scheme + ":" + std::string(loc));
  std::string target;
  if (loc.starts_with('/')) {
    target = std::string(loc);
  } else {
    // Relative forms: "?q" keeps the base path, and "c" replaces the last segment, so base target
    // "/a/b?x" with "c" gives "/a/c".
    std::string_view path = std::string_view(base.target).substr(0, base.target.find('?'));
    if (loc.starts_with('?')) {
      target = std::string(path) + std::string(loc);
    } else {
      target = std::string(path.substr(0, path.rfind('/') + 1)) + std::string(loc);
    }
  }
  return ParseUrl(base.scheme + "://" + base.Authority() + target);
}

std::string durationText(std::chrono::milliseconds d) {
  // 30000 ms prints as "30s", 1500 ms as "1500ms".
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

class Client final : public HttpClient {
 public:
  // The proxy settings are read once here, from the options when given, else from the environment.
  explicit Client(HttpOptions opts)
      : opts_(std::move(opts)),
        proxy_(opts_.proxy ? *opts_.proxy : ProxyConfig::FromEnvironment()),
        t_(httpinternal::NewPlatformTransport(opts_)) {}

  Result<HttpResponse> Do(const Context& ctx, const HttpRequest& req) override {
    // A context that already reports an error fails before any validation or network use.
    if (auto e = ctx.err()) return Fail(*e);
    if (!isToken(req.method)) return Fail(Errorf("http: invalid method {}", Quote(req.method)));
    for (const auto& [k, v] : req.headers) {
      if (!isToken(k)) return Fail(Errorf("http: invalid header name {}", Quote(k)));
      // CR, LF or NUL in a value is refused, so a value cannot add header lines of its own.
      if (v.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
        return Fail(Errorf("http: invalid header value for {}", Quote(k)));
      }
    }
    // A zero or negative timeout means no client limit; only the caller's context applies.
    if (opts_.timeout.count() <= 0) return follow(ctx, req);

    auto [limited, cancel] = WithTimeout(ctx, opts_.timeout);
    ScopedCancel end(cancel);
    // callerFirst holds when the limited context kept the caller's own deadline; an expiry then
    // keeps the plain error.
    bool callerFirst = ctx.deadline() && limited.deadline() == ctx.deadline();
    auto r = follow(limited, req);
    // Only the client's own limit running out, with the caller's context still live, is reworded
    // to name the timeout; the result still Is ErrDeadlineExceeded.
    if (!r && !callerFirst && !ctx.done() && Is(r.error(), ErrDeadlineExceeded())) {
      return Fail(WrapText(fmt::format("{} (client timeout {})", ErrDeadlineExceeded().text(), durationText(opts_.timeout)),
                           ErrDeadlineExceeded()));
    }
    return r;
  }

 private:
  Result<HttpResponse> follow(const Context& ctx, const HttpRequest& first) {
    ASSIGN_OR_RETURN(auto u, ParseUrl(first.url));
    // A copy, changed across hops, so the caller's request stays as it was.
    HttpRequest req = first;
    for (int hops = 0;; ++hops) {
      // Checked on each hop, so a redirect to another scheme also fails here.
      if (u.scheme != "http" && u.scheme != "https") {
        return Fail(Errorf("unsupported protocol scheme {}", Quote(u.scheme)));
      }
      // The proxy is chosen again on each hop, since the host may change.
      ASSIGN_OR_RETURN(auto proxy, proxy_.ProxyFor(u));
      auto r = t_->RoundTrip(ctx, req, u, proxy);
      // Errors, disabled redirects, non-redirect statuses and redirects without Location all come
      // back as they are.
      if (!r || opts_.maxRedirects <= 0 || !isRedirect(r->status)) return r;
      std::string loc = HeaderValue(r->headers, "Location");
      if (loc.empty()) return r;
      // With maxRedirects 5, the redirects at hops 0 to 4 are followed and a sixth redirect
      // response fails.
      if (hops >= opts_.maxRedirects) return Fail(Errorf("stopped after {} redirects", opts_.maxRedirects));
      ASSIGN_OR_RETURN(Url next, resolve(u, loc), "redirect");
      // Leaving https for any other scheme is refused.
      if (u.scheme == "https" && next.scheme != "https") {
        return Fail(Errorf("refusing redirect from https to {}", next.scheme));
      }
      // Credentials stay with the host they were meant for.
      if (AsciiLower(next.host) != AsciiLower(u.host) || next.port != u.port) {
        // A change of host, compared without case, or of port drops both headers for this and all
        // later hops.
        dropHeader(req.headers, "Authorization");
        dropHeader(req.headers, "Cookie");
      }
      // 301, 302 and 303 turn any other method into GET without a body or body headers; 307 and
      // 308 resend the method and body.
      if ((r->status == 301 || r->status == 302 || r->status == 303) && req.method != "GET" && req.method != "HEAD") {
        req.method = "GET";
        req.body.clear();
        dropHeader(req.headers, "Content-Type");
        dropHeader(req.headers, "Content-Length");
      }
      // req.url is rebuilt from the parsed URL, so userinfo does not follow a redirect.
      req.url = httpinternal::RequestUrl(next);
      u = std::move(next);
    }
  }

  // opts_ must stay declared before proxy_ and t_: their initialisers read opts_, which by then
  // holds the moved options.
  HttpOptions opts_;
  ProxyConfig proxy_;
  std::unique_ptr<httpinternal::Transport> t_;
};

}  // namespace

std::unique_ptr<HttpClient> NewHttpClient(HttpOptions opts) { return std::make_unique<Client>(std::move(opts)); }

}  // namespace ostrel::base
