// URL parsing and the proxy rules: no crash, what parses reads back the same, and no password
// ever shows in an error.
//
// The input is read twice. As it is: a URL, a proxy and (its first line) NO_PROXY. And as up to
// four lines A, B, C, D built into A + ":" + B + "Zz" + C + "@" + D, where "Zz" sits between a
// ':' and the last '@' and so is password text by definition; every 'Z' is taken out of the
// lines (and '@' out of D), so a 'Z' in any error text can only come from the password.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/http.h"
#include "base/http_internal.h"

namespace {

using ostrel::base::Error;
using ostrel::base::ParseUrl;
using ostrel::base::ProxyConfig;
using ostrel::base::Url;

[[noreturn]] void finding(std::string_view what, std::string_view input, std::string_view detail) {
  std::fprintf(stderr, "%.*s\ninput:  %.*s\ndetail: %.*s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(input.size()), input.data(), static_cast<int>(detail.size()), detail.data());
  std::abort();
}

void noPassword(const Error& e, std::string_view input) {
  if (e.text().find('Z') != std::string::npos) finding("password text in an error", input, e.text());
}

void readsBack(const Url& u, std::string_view input) {
  auto again = ParseUrl(ostrel::base::httpinternal::RequestUrl(u));
  if (!again) finding("a parsed URL does not parse again", input, again.error().text());
  if (again->scheme != u.scheme || again->host != u.host || again->port != u.port || again->target != u.target) {
    finding("a parsed URL reads back different", input, ostrel::base::httpinternal::RequestUrl(u));
  }
}

void proxyRules(const std::string& proxy, const std::string& noProxy, std::string_view input, bool marked) {
  ProxyConfig cfg{proxy, proxy, noProxy};
  for (const char* target : {"http://backend.example/x", "https://backend.example:8443/", "http://10.1.2.3/"}) {
    auto p = cfg.ProxyFor(ParseUrl(target).value());
    if (!p) {
      if (marked) noPassword(p.error(), input);
      if (p.error().text().rfind("invalid proxy address ", 0) != 0) finding("unexpected proxy error", input, p.error().text());
      continue;
    }
    if (!p->has_value()) continue;
    const Url& u = **p;
    if (u.scheme != "http" && u.scheme != "https" && u.scheme != "socks5" && u.scheme != "socks5h") {
      finding("a proxy with an unsupported scheme", input, u.scheme);
    }
    if (!u.port_given || u.port == 0) finding("a proxy without a port", input, u.Authority());
  }
}

std::string without(std::string_view s, std::string_view drop) {
  std::string out;
  for (char c : s) {
    if (drop.find(c) == std::string_view::npos) out += c;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);

  if (auto u = ParseUrl(input)) readsBack(*u, input);
  proxyRules(std::string(input), std::string(input.substr(0, input.find('\n'))), input, false);
  (void)ostrel::base::httpinternal::RedactUserinfo(input);

  std::vector<std::string> parts;
  for (size_t start = 0; parts.size() < 4;) {
    size_t nl = input.find('\n', start);
    parts.push_back(without(input.substr(start, nl == std::string_view::npos ? nl : nl - start), "Z"));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  parts.resize(4);
  std::string marked = parts[0] + ":" + parts[1] + "Zz" + parts[2] + "@" + without(parts[3], "@");
  auto u = ParseUrl(marked);
  if (!u) noPassword(u.error(), marked);
  if (std::string shown = ostrel::base::httpinternal::RedactUserinfo(marked); shown.find('Z') != std::string::npos) {
    finding("password text in a redacted URL", marked, shown);
  }
  proxyRules(marked, "", marked, true);
  return 0;
}
