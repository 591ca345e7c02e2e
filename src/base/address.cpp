/*
 * Parses dotted-quad IPv4 text into one 32-bit value, first octet in the top byte, and splits
 * "host:port" text, bracketed IPv6 hosts included, into host and port.
 */
#include "base/address.h"

namespace ostrel::base {

std::optional<std::uint32_t> ParseIPv4(std::string_view s) {
  std::uint32_t v = 0;
  for (int part = 0; part < 4; ++part) {
    std::size_t n = 0;
    unsigned octet = 0;
    while (n < s.size() && n < 4 && s[n] >= '0' && s[n] <= '9') octet = octet * 10 + static_cast<unsigned>(s[n++] - '0');
    if (n == 0 || n > 3 || octet > 255 || (n > 1 && s[0] == '0')) return std::nullopt;
    s.remove_prefix(n);
    if (part < 3) {
      if (s.empty() || s[0] != '.') return std::nullopt;
      s.remove_prefix(1);
    }
    v = v << 8 | octet;
  }
  if (!s.empty()) return std::nullopt;
  return v;
}

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view addr) {
  auto fail = [&](std::string_view why) { return Fail(Errorf("address {}: {}", addr, why)); };
  std::string_view host;
  std::size_t colon;
  if (addr.starts_with('[')) {
    auto end = addr.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 >= addr.size() || addr[end + 1] != ':') return fail("missing port in address");
    // "[::1]:80" yields host "::1" and port "80".
    host = addr.substr(1, end - 1);
    colon = end + 1;
  } else {
    colon = addr.rfind(':');
    if (colon == std::string_view::npos) return fail("missing port in address");
    host = addr.substr(0, colon);
    // Any other colon in an unbracketed host is refused; the port itself is never checked, so
    // "host:" gives an empty port.
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
  }
  return std::pair{std::string(host), std::string(addr.substr(colon + 1))};
}

}  // namespace ostrel::base
