// The portable half of the HTTP client: URLs, proxy choice, redirects and the overall timeout.
#include "base/http.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "base/env.h"
#include "base/http_internal.h"
#include "base/text.h"

namespace ostrel::base {

const Error& ErrBodySinkStopped() {
  static const Error e("http: body sink stopped the transfer");
  return e;
}

namespace {

bool equalFold(std::string_view a, std::string_view b) { return AsciiLower(a) == AsciiLower(b); }

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// RFC 9110 token characters (method and header names).
bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (isAlpha(c) || isDigit(c)) continue;
    if (std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos) return false;
  }
  return true;
}

uint16_t defaultPort(std::string_view scheme) {
  if (scheme == "http") return 80;
  if (scheme == "https") return 443;
  if (scheme == "socks5" || scheme == "socks5h") return 1080;
  return 0;
}

// Dotted-quad IPv4 address.
std::optional<uint32_t> parseIPv4(std::string_view s) {
  uint32_t v = 0;
  int parts = 0;
  size_t i = 0;
  while (parts < 4) {
    size_t j = i;
    while (j < s.size() && isDigit(s[j])) ++j;
    if (j == i || j - i > 3) return std::nullopt;
    unsigned part = 0;
    std::from_chars(s.data() + i, s.data() + j, part);
    if (part > 255) return std::nullopt;
    v = v << 8 | part;
    ++parts;
    if (parts < 4) {
      if (j >= s.size() || s[j] != '.') return std::nullopt;
      ++j;
    } else if (j != s.size()) {
      return std::nullopt;
    }
    i = j;
  }
  return v;
}

bool isLoopback(std::string_view host) {
  if (host == "localhost" || host == "::1") return true;
  auto ip = parseIPv4(host);
  return ip && (*ip >> 24) == 127;
}

bool isIPv6Literal(std::string_view s) { return s.find(':') != std::string_view::npos; }

Error parseError(std::string_view url, std::string_view why) {
  return Errorf("parse {}: {}", Quote(url), why);
}

}  // namespace

std::string HeaderValue(const HttpHeaders& headers, std::string_view name) {
  for (const auto& [k, v] : headers)
    if (equalFold(k, name)) return v;
  return {};
}

std::string Url::Authority() const {
  std::string a = isIPv6Literal(host) ? "[" + host + "]" : host;
  if (port_given) a += ":" + std::to_string(port);
  return a;
}

Result<Url> ParseUrl(std::string_view raw) {
  for (char c : raw) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x21 || u == 0x7F) return Fail(parseError(raw, "invalid character in URL"));
  }
  std::string_view s = raw;
  if (auto hash = s.find('#'); hash != std::string_view::npos) s = s.substr(0, hash);

  Url u;
  size_t colon = s.find(':');
  if (colon == std::string_view::npos || colon == 0 || !isAlpha(s[0])) {
    return Fail(parseError(raw, "missing protocol scheme"));
  }
  for (char c : s.substr(0, colon)) {
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') {
      return Fail(parseError(raw, "missing protocol scheme"));
    }
  }
  u.scheme = AsciiLower(s.substr(0, colon));
  s.remove_prefix(colon + 1);
  if (!s.starts_with("//")) return Fail(parseError(raw, "not an absolute URL with a host"));
  s.remove_prefix(2);

  size_t end = s.find_first_of("/?");
  std::string_view authority = s.substr(0, end);
  std::string_view rest = end == std::string_view::npos ? std::string_view() : s.substr(end);

  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    u.userinfo = std::string(authority.substr(0, at));
    for (char c : u.userinfo) {
      if (!isAlpha(c) && !isDigit(c) && std::string_view("-._~!$&'()*+,;=:%").find(c) == std::string_view::npos) {
        return Fail(parseError(raw, "invalid character in userinfo"));
      }
    }
    authority.remove_prefix(at + 1);
  }
  std::string_view port;
  bool has_port = false;
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return Fail(parseError(raw, "missing ']' in host"));
    u.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return Fail(parseError(raw, "invalid character after host"));
      port = after.substr(1), has_port = true;
    }
    for (char c : u.host) {
      if (!isDigit(c) && !(c >= 'a' && c <= 'f') && !(c >= 'A' && c <= 'F') && c != ':' && c != '.') {
        return Fail(parseError(raw, "invalid IPv6 address in host"));
      }
    }
    if (!isIPv6Literal(u.host)) return Fail(parseError(raw, "invalid IPv6 address in host"));
  } else {
    size_t c = authority.rfind(':');
    if (c != std::string_view::npos) port = authority.substr(c + 1), has_port = true;
    u.host = std::string(authority.substr(0, c));
    for (char ch : u.host) {
      if (!isAlpha(ch) && !isDigit(ch) && ch != '-' && ch != '.' && ch != '_' && ch != '~' &&
          static_cast<unsigned char>(ch) < 0x80) {
        return Fail(parseError(raw, fmt::format("invalid character {} in host name", Quote(std::string(1, ch)))));
      }
    }
  }
  if (u.host.empty()) return Fail(parseError(raw, "missing host"));
  u.port = defaultPort(u.scheme);
  if (has_port && !port.empty()) {
    unsigned p = 0;
    auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
    bool digits = std::all_of(port.begin(), port.end(), isDigit);
    if (!digits || ec != std::errc() || ptr != port.data() + port.size() || p == 0 || p > 65535) {
      return Fail(parseError(raw, fmt::format("invalid port {} after host", Quote(fmt::format(":{}", port)))));
    }
    u.port = static_cast<uint16_t>(p);
    u.port_given = true;
  }
  if (rest.empty()) {
    u.target = "/";
  } else if (rest[0] == '?') {
    u.target = "/" + std::string(rest);
  } else {
    u.target = std::string(rest);
  }
  return u;
}

ProxyConfig ProxyConfig::FromEnvironment() {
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
bool exempt(std::string_view no_proxy, const std::string& host, uint16_t port) {
  auto ip = parseIPv4(host);
  std::string port_text = std::to_string(port);
  size_t start = 0;
  while (start <= no_proxy.size()) {
    size_t comma = no_proxy.find(',', start);
    std::string entry = AsciiLower(TrimSpace(no_proxy.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start)));
    start = comma == std::string_view::npos ? no_proxy.size() + 1 : comma + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;

    // IPv4 CIDR block.
    if (auto slash = entry.find('/'); slash != std::string::npos) {
      auto net = parseIPv4(std::string_view(entry).substr(0, slash));
      std::string_view bits_text = std::string_view(entry).substr(slash + 1);
      unsigned bits = 0;
      auto [p, ec] = std::from_chars(bits_text.data(), bits_text.data() + bits_text.size(), bits);
      if (!net || ec != std::errc() || p != bits_text.data() + bits_text.size() || bits > 32) continue;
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
      size_t c = entry.find(':');
      ehost = entry.substr(0, c);
      eport = entry.substr(c + 1);
    }
    if (ehost.empty()) continue;
    bool port_ok = eport.empty() || eport == port_text;

    if (parseIPv4(ehost) || isIPv6Literal(ehost)) {
      if (ehost == host && port_ok) return true;
      continue;
    }
    if (ehost.starts_with("*.")) ehost.erase(0, 1);
    bool match_self = ehost[0] != '.';
    if (match_self) ehost.insert(0, ".");
    if ((host.ends_with(ehost) || (match_self && host == std::string_view(ehost).substr(1))) && port_ok) return true;
  }
  return false;
}

}  // namespace

Result<std::optional<Url>> ProxyConfig::ProxyFor(const Url& u) const {
  const std::string& raw = u.scheme == "https" ? https_proxy : u.scheme == "http" ? http_proxy : std::string();
  if (raw.empty()) return std::nullopt;
  std::string host = AsciiLower(u.host);
  if (isLoopback(host) || exempt(no_proxy, host, u.port)) return std::nullopt;

  std::string text = raw.find("://") == std::string::npos ? "http://" + raw : raw;
  // A proxy's password stays out of error texts (they end up in the log).
  std::string shown = raw;
  if (size_t at = shown.rfind('@'); at != std::string::npos) {
    size_t from = shown.find("://");
    from = from == std::string::npos || from > at ? 0 : from + 3;
    shown.replace(from, at - from, "***");
  }
  auto p = ParseUrl(text);
  if (!p) {
    std::string why = p.error().text();
    std::string prefix = "parse " + Quote(text) + ": ";
    if (why.starts_with(prefix)) why.erase(0, prefix.size());
    return Fail(Errorf("invalid proxy address {}: {}", Quote(shown), why));
  }
  if (p->scheme != "http" && p->scheme != "https" && p->scheme != "socks5" && p->scheme != "socks5h") {
    return Fail(Errorf("invalid proxy address {}: unsupported proxy scheme {}", Quote(shown), Quote(p->scheme)));
  }
  p->port_given = true;
  p->target = "/";
  return std::optional<Url>(std::move(*p));
}

namespace httpinternal {

std::string RequestUrl(const Url& u) { return u.scheme + "://" + u.Authority() + u.target; }

std::string PercentDecode(std::string_view s) {
  auto hex = [](char c) -> int {
    if (isDigit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) << 4 | hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

void ParseHeaderLine(std::string_view line, HttpHeaders& out) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return;
  out.emplace_back(std::string(TrimSpace(line.substr(0, colon))), std::string(TrimSpace(line.substr(colon + 1))));
}

}  // namespace httpinternal

namespace {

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
  if (loc.starts_with("//")) return ParseUrl(base.scheme + ":" + std::string(loc));
  std::string target;
  if (loc.starts_with('/')) {
    target = std::string(loc);
  } else {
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
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

class client final : public HttpClient {
 public:
  explicit client(HttpOptions opts)
      : opts_(std::move(opts)),
        proxy_(opts_.proxy ? *opts_.proxy : ProxyConfig::FromEnvironment()),
        t_(httpinternal::NewPlatformTransport(opts_)) {}

  Result<HttpResponse> Do(const Context& ctx, const HttpRequest& req) override {
    if (auto e = ctx.err()) return Fail(*e);
    if (!isToken(req.method)) return Fail(Errorf("http: invalid method {}", Quote(req.method)));
    for (const auto& [k, v] : req.headers) {
      if (!isToken(k)) return Fail(Errorf("http: invalid header name {}", Quote(k)));
      if (v.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
        return Fail(Errorf("http: invalid header value for {}", Quote(k)));
      }
    }
    if (opts_.timeout.count() <= 0) return follow(ctx, std::nullopt, req);

    // The client's own limit is a plain deadline handed down rather than a derived Context: a
    // request must not depend on stop callbacks running on other threads for its clean-up.
    auto own = Context::Clock::now() + opts_.timeout;
    bool caller_first = ctx.deadline() && *ctx.deadline() <= own;
    auto r = follow(ctx, own, req);
    if (!r && !caller_first && !ctx.done() && Is(r.error(), ErrDeadlineExceeded())) {
      return Fail(WrapText(fmt::format("{} (client timeout {})", ErrDeadlineExceeded().text(), durationText(opts_.timeout)),
                           ErrDeadlineExceeded()));
    }
    return r;
  }

 private:
  Result<HttpResponse> follow(const Context& ctx, httpinternal::Deadline deadline, const HttpRequest& first) {
    auto u = ParseUrl(first.url);
    if (!u) return Fail(u.error());
    HttpRequest req = first;
    for (int hops = 0;; ++hops) {
      if (u->scheme != "http" && u->scheme != "https") {
        return Fail(Errorf("unsupported protocol scheme {}", Quote(u->scheme)));
      }
      auto proxy = proxy_.ProxyFor(*u);
      if (!proxy) return Fail(proxy.error());
      auto r = t_->RoundTrip(ctx, deadline, req, *u, *proxy);
      if (!r || opts_.max_redirects <= 0 || !isRedirect(r->status)) return r;
      std::string loc = HeaderValue(r->headers, "Location");
      if (loc.empty()) return r;
      if (hops >= opts_.max_redirects) return Fail(Errorf("stopped after {} redirects", opts_.max_redirects));
      auto next = resolve(*u, loc);
      if (!next) return Fail(Wrap("redirect: ", next.error()));
      if (u->scheme == "https" && next->scheme != "https") {
        return Fail(Errorf("refusing redirect from https to {}", next->scheme));
      }
      // Credentials stay with the host they were meant for.
      if (AsciiLower(next->host) != AsciiLower(u->host) || next->port != u->port) {
        dropHeader(req.headers, "Authorization");
        dropHeader(req.headers, "Cookie");
      }
      if ((r->status == 301 || r->status == 302 || r->status == 303) && req.method != "GET" && req.method != "HEAD") {
        req.method = "GET";
        req.body.clear();
        dropHeader(req.headers, "Content-Type");
        dropHeader(req.headers, "Content-Length");
      }
      req.url = httpinternal::RequestUrl(*next);
      u = std::move(next);
    }
  }

  HttpOptions opts_;
  ProxyConfig proxy_;
  std::unique_ptr<httpinternal::Transport> t_;
};

}  // namespace

std::unique_ptr<HttpClient> NewHttpClient(HttpOptions opts) { return std::make_unique<client>(std::move(opts)); }

}  // namespace ostrel::base
