// The DNS bytes the proxy reads and writes (RFC 1035): the first question's name and the header
// of its own replies. Everything else in a message passes through untouched.
#include <algorithm>
#include <array>
#include <cstddef>
#include <utility>

#include "base/text.h"
#include "dnsproxy/dnsproxy_internal.h"

namespace ostrel::dnsproxy {
namespace {

constexpr std::size_t kHeaderLen = 12;
constexpr std::size_t kMaxName = 255;  // RFC 1035, the wire form
constexpr std::uint16_t kTypeCNAME = 5;
constexpr std::uint32_t kCNAMETTL = 300;

// ASCII A-Z folded to a-z, every other byte unchanged.
constexpr auto kAsciiLower = [] {
  std::array<std::uint8_t, 256> t{};
  for (int i = 0; i < 256; ++i) t[i] = static_cast<std::uint8_t>(i >= 'A' && i <= 'Z' ? i - 'A' + 'a' : i);
  return t;
}();

std::uint16_t get16(std::span<const std::uint8_t> m, std::size_t at) {
  return static_cast<std::uint16_t>(m[at] << 8 | m[at + 1]);
}

void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v >> 16));
  put16(out, static_cast<std::uint16_t>(v));
}

// Where the first question's name ends (past its zero), or 0 when it is malformed.
std::size_t nameEnd(std::span<const std::uint8_t> msg) {
  if (msg.size() < kHeaderLen) return 0;
  std::size_t pos = kHeaderLen;
  while (pos < msg.size() && msg[pos] != 0) {
    if (msg[pos] & 0xC0) return 0;
    pos += 1 + msg[pos];
  }
  return pos < msg.size() ? pos + 1 : 0;
}

// A dotted name in wire form, ended by the root's zero.
std::vector<std::uint8_t> wireName(std::string_view dotted) {
  std::vector<std::uint8_t> out;
  while (!dotted.empty()) {
    auto dot = dotted.find('.');
    auto label = dotted.substr(0, dot);
    out.push_back(static_cast<std::uint8_t>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
    if (dot == std::string_view::npos) break;
    dotted.remove_prefix(dot + 1);
  }
  out.push_back(0);
  return out;
}

// A name of a received message at pos, compression pointers followed, appended to out in wire
// form without compression; next is where the name's own bytes end. False when malformed.
bool readName(std::span<const std::uint8_t> msg, std::size_t pos, std::vector<std::uint8_t>& out, std::size_t& next) {
  bool jumped = false;
  std::size_t written = 0;
  for (int jumps = 0; jumps < 64;) {
    if (pos >= msg.size()) return false;
    std::size_t l = msg[pos];
    if ((l & 0xC0) == 0xC0) {
      if (pos + 1 >= msg.size()) return false;
      if (!jumped) next = pos + 2;
      jumped = true;
      pos = (l & 0x3F) << 8 | msg[pos + 1];
      ++jumps;
      continue;
    }
    if (l & 0xC0) return false;
    if (pos + 1 + l > msg.size() || written + 1 + l > kMaxName) return false;
    out.insert(out.end(), msg.begin() + static_cast<std::ptrdiff_t>(pos),
               msg.begin() + static_cast<std::ptrdiff_t>(pos + 1 + l));
    written += 1 + l;
    if (l == 0) {
      if (!jumped) next = pos + 1;
      return true;
    }
    pos += 1 + l;
  }
  return false;
}

// Google's search domains: google.com and the country domains (google.de, google.co.uk,
// google.com.au), with or without "www.".
bool isGoogleSearch(std::string_view n) {
  if (n.starts_with("www.")) n.remove_prefix(4);
  if (!n.starts_with("google.")) return false;
  n.remove_prefix(7);
  auto country = [](std::string_view s) {
    return s.size() == 2 && s[0] >= 'a' && s[0] <= 'z' && s[1] >= 'a' && s[1] <= 'z';
  };
  if (n == "com" || country(n)) return true;
  if (n.starts_with("com.")) return country(n.substr(4));
  if (n.starts_with("co.")) return country(n.substr(3));
  return false;
}

}  // namespace

std::string_view safeSearchTarget(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> kFixed[] = {
      {"www.youtube.com", "restrict.youtube.com"},
      {"m.youtube.com", "restrict.youtube.com"},
      {"youtubei.googleapis.com", "restrict.youtube.com"},
      {"youtube.googleapis.com", "restrict.youtube.com"},
      {"www.youtube-nocookie.com", "restrict.youtube.com"},
      {"bing.com", "strict.bing.com"},
      {"www.bing.com", "strict.bing.com"},
      {"duckduckgo.com", "safe.duckduckgo.com"},
      {"www.duckduckgo.com", "safe.duckduckgo.com"},
  };
  for (const auto& [from, to] : kFixed)
    if (name == from) return to;
  if (isGoogleSearch(name)) return "forcesafesearch.google.com";
  return {};
}

std::vector<std::uint8_t> buildTargetQuery(std::span<const std::uint8_t> query, std::string_view target) {
  std::size_t end = nameEnd(query);
  if (end == 0 || end + 4 > query.size()) return {};
  std::vector<std::uint8_t> out(query.begin(), query.begin() + kHeaderLen);
  out[4] = 0, out[5] = 1;
  std::fill(out.begin() + 6, out.end(), 0);
  auto name = wireName(target);
  out.insert(out.end(), name.begin(), name.end());
  out.insert(out.end(), query.begin() + static_cast<std::ptrdiff_t>(end),
             query.begin() + static_cast<std::ptrdiff_t>(end + 4));  // the type and class asked
  return out;
}

base::Result<std::vector<std::uint8_t>> buildSafeSearchReply(std::span<const std::uint8_t> query,
                                                              std::string_view target,
                                                              std::span<const std::uint8_t> reply) {
  const base::Error malformed("dnsproxy: malformed reply");
  std::size_t qEnd = nameEnd(query);
  if (qEnd == 0 || qEnd + 4 > query.size() || reply.size() < kHeaderLen) return base::Fail(malformed);
  std::uint8_t rcode = reply[3] & 0x0F;
  if (rcode != 0) return buildResponse(query.first(qEnd + 4), rcode);

  // The upstream's answers, their names written out whole.
  std::vector<std::uint8_t> answers;
  std::size_t pos = kHeaderLen, count = get16(reply, 6);
  for (std::size_t q = get16(reply, 4); q > 0; --q) {
    std::vector<std::uint8_t> ignored;
    if (!readName(reply, pos, ignored, pos) || pos + 4 > reply.size()) return base::Fail(malformed);
    pos += 4;
  }
  for (std::size_t a = 0; a < count; ++a) {
    if (!readName(reply, pos, answers, pos) || pos + 10 > reply.size()) return base::Fail(malformed);
    std::uint16_t type = get16(reply, pos);
    std::size_t rdlen = get16(reply, pos + 8), rdata = pos + 10;
    if (rdata + rdlen > reply.size()) return base::Fail(malformed);
    answers.insert(answers.end(), reply.begin() + static_cast<std::ptrdiff_t>(pos),
                   reply.begin() + static_cast<std::ptrdiff_t>(pos + 8));
    // Names inside the data of these types may be compressed: written out whole too.
    if (type == kTypeCNAME || type == 2 /* NS */ || type == 12 /* PTR */ || type == 39 /* DNAME */) {
      std::vector<std::uint8_t> name;
      std::size_t after = 0;
      if (!readName(reply, rdata, name, after) || after != rdata + rdlen) return base::Fail(malformed);
      put16(answers, static_cast<std::uint16_t>(name.size()));
      answers.insert(answers.end(), name.begin(), name.end());
    } else {
      put16(answers, static_cast<std::uint16_t>(rdlen));
      answers.insert(answers.end(), reply.begin() + static_cast<std::ptrdiff_t>(rdata),
                     reply.begin() + static_cast<std::ptrdiff_t>(rdata + rdlen));
    }
    pos = rdata + rdlen;
  }

  std::vector<std::uint8_t> out(query.begin(), query.begin() + static_cast<std::ptrdiff_t>(qEnd + 4));
  out[2] = 0x81;
  out[3] = 0x80;
  out[4] = 0, out[5] = 1;
  std::uint16_t an = static_cast<std::uint16_t>(count + 1);
  out[6] = static_cast<std::uint8_t>(an >> 8), out[7] = static_cast<std::uint8_t>(an);
  std::fill(out.begin() + 8, out.begin() + kHeaderLen, 0);
  // The asked name, a pointer to the question, is an alias of the engine's strict endpoint.
  out.insert(out.end(), {0xC0, 0x0C});
  put16(out, kTypeCNAME);
  put16(out, 1);
  put32(out, kCNAMETTL);
  auto name = wireName(target);
  put16(out, static_cast<std::uint16_t>(name.size()));
  out.insert(out.end(), name.begin(), name.end());
  out.insert(out.end(), answers.begin(), answers.end());
  return out;
}

const base::Error& ErrMalformedQuery() {
  static const base::Error e("dnsproxy: malformed query");
  return e;
}

base::Result<std::string> parseQName(std::span<const std::uint8_t> msg) {
  std::string name;
  if (!parseQNameInto(msg, name)) return base::Fail(ErrMalformedQuery());
  return name;
}

bool parseQNameInto(std::span<const std::uint8_t> msg, std::string& name) {
  if (msg.size() < kHeaderLen) return false;
  // Checks the labels first, so that the name is built in one allocation of its final size.
  std::size_t pos = kHeaderLen;
  std::size_t nameLen = 0;
  for (;;) {
    if (pos >= msg.size()) return false;
    std::size_t l = msg[pos];
    if (l == 0) break;
    // A compression pointer (0xC0) or an extended label type (0x40, 0x80).
    if (l & 0xC0) return false;
    if (pos + 1 + l > msg.size()) return false;
    nameLen += l + 1;
    pos += 1 + l;
  }
  name.resize(nameLen);
  char* out = name.data();
  for (pos = kHeaderLen; msg[pos] != 0; pos += 1 + msg[pos]) {
    out = std::copy_n(reinterpret_cast<const char*>(&msg[pos + 1]), msg[pos], out);
    *out++ = '.';
  }
  return true;
}

std::size_t questionEnd(std::span<const std::uint8_t> query) {
  std::size_t end = nameEnd(query);
  if (end == 0) return 0;
  return std::min(end + 4, query.size());
}

bool answersQuestion(std::span<const std::uint8_t> query, std::size_t qEnd, std::span<const std::uint8_t> reply) {
  if (qEnd < kHeaderLen || reply.size() < qEnd || reply[0] != query[0] || reply[1] != query[1]) return false;
  for (std::size_t i = kHeaderLen; i < qEnd; ++i) {
    if (kAsciiLower[reply[i]] != kAsciiLower[query[i]]) return false;
  }
  return true;
}

std::size_t writeResponse(std::span<const std::uint8_t> query, std::uint8_t code, std::span<std::uint8_t> out) {
  if (out.size() < query.size()) return 0;
  std::copy(query.begin(), query.end(), out.begin());
  if (query.size() < kHeaderLen) return query.size();
  out[2] = 0x81;  // response, standard query, recursion desired
  out[3] = static_cast<std::uint8_t>(0x80 + code);  // recursion available, the response code
  std::fill(out.begin() + 6, out.begin() + kHeaderLen, 0);
  return query.size();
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
  std::vector<std::uint8_t> out(query.size());
  writeResponse(query, code, out);
  return out;
}

Verdict decide(std::span<const std::uint8_t> query, Resolver* res, const OnBlock& onBlock, const OnQuery& onQuery,
               bool safeSearch, std::string_view* target) {
  // One name buffer per thread, kept: the listening path allocates nothing for a name.
  thread_local std::string buf;
  if (!parseQNameInto(query, buf)) return Verdict::Drop;
  normalizeName(buf);
  std::string* name = &buf;
  if (res && res->Blocked(*name)) {
    if (onBlock) onBlock(*name);
    if (onQuery) onQuery(*name, true);
    return Verdict::Refuse;
  }
  if (onQuery) onQuery(*name, false);
  if (*name == kCanary) return Verdict::Canary;
  if (safeSearch) {
    std::string_view to = safeSearchTarget(*name);
    std::size_t end = nameEnd(query);
    if (!to.empty() && end != 0 && end + 4 <= query.size()) {
      if (target) *target = to;
      return Verdict::SafeSearch;
    }
  }
  return Verdict::Forward;
}

}  // namespace ostrel::dnsproxy
