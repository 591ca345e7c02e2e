// The DNS bytes the proxy reads and writes (RFC 1035): the first question's name and the header
// of its own replies. Everything else in a message passes through untouched.
#include <algorithm>
#include <cstddef>

#include "base/text.h"
#include "dnsproxy/dnsproxy_internal.h"

namespace ostrel::dnsproxy {
namespace {

constexpr std::size_t kHeaderLen = 12;

}  // namespace

const base::Error& ErrMalformedQuery() {
  static const base::Error e("dnsproxy: malformed query");
  return e;
}

base::Result<std::string> parseQName(std::span<const std::uint8_t> msg) {
  if (msg.size() < kHeaderLen) return base::Fail(ErrMalformedQuery());
  // Checks the labels first, so that the name is built in one allocation of its final size.
  std::size_t pos = kHeaderLen;
  std::size_t nameLen = 0;
  for (;;) {
    if (pos >= msg.size()) return base::Fail(ErrMalformedQuery());
    std::size_t l = msg[pos];
    if (l == 0) break;
    // A compression pointer (0xC0) or an extended label type (0x40, 0x80).
    if (l & 0xC0) return base::Fail(ErrMalformedQuery());
    if (pos + 1 + l > msg.size()) return base::Fail(ErrMalformedQuery());
    nameLen += l + 1;
    pos += 1 + l;
  }
  std::string name(nameLen, '\0');
  char* out = name.data();
  for (pos = kHeaderLen; msg[pos] != 0; pos += 1 + msg[pos]) {
    out = std::copy_n(reinterpret_cast<const char*>(&msg[pos + 1]), msg[pos], out);
    *out++ = '.';
  }
  return name;
}

void normalizeName(std::string& name) {
  bool ascii = true;
  for (char& c : name) {
    auto u = static_cast<unsigned char>(c);
    if (u >= 0x80) {
      ascii = false;
      break;
    }
    if (u >= 'A' && u <= 'Z') c = static_cast<char>(u - 'A' + 'a');
  }
  if (!ascii) name = base::ToLower(name);
  if (name.ends_with('.')) name.pop_back();
}

std::vector<std::uint8_t> buildResponse(std::span<const std::uint8_t> query, std::uint8_t code) {
  std::vector<std::uint8_t> out(query.begin(), query.end());
  if (out.size() < kHeaderLen) return out;
  out[2] = 0x81;  // response, standard query, recursion desired
  out[3] = static_cast<std::uint8_t>(0x80 + code);  // recursion available, the response code
  std::fill(out.begin() + 6, out.begin() + kHeaderLen, 0);
  return out;
}

Verdict decide(std::span<const std::uint8_t> query, Resolver* res, const OnBlock& onBlock, const OnQuery& onQuery) {
  auto name = parseQName(query);
  if (!name) return Verdict::Drop;
  normalizeName(*name);
  if (res && res->Blocked(*name)) {
    if (onBlock) onBlock(*name);
    if (onQuery) onQuery(*name, true);
    return Verdict::Refuse;
  }
  if (onQuery) onQuery(*name, false);
  return Verdict::Forward;
}

}  // namespace ostrel::dnsproxy
