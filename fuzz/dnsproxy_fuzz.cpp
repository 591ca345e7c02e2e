// The DNS proxy's handling of one datagram, short of its sockets: parseQName against a plain
// transcription of the label walk, handle's decision with the names and callbacks it produces,
// and the refusal and failure replies built from any bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "check.h"
#include "dnsproxy/dnsproxy_internal.h"

using namespace ostrel::dnsproxy;

namespace {

// The label walk as plainly as it can be written; nullopt when malformed.
std::optional<std::string> plainQName(std::span<const std::uint8_t> m) {
  if (m.size() < 12) return std::nullopt;
  std::string name;
  std::size_t pos = 12;
  for (;;) {
    if (pos >= m.size()) return std::nullopt;
    std::size_t l = m[pos];
    if (l == 0) return name;
    if (l >= 64) return std::nullopt;
    if (pos + 1 + l > m.size()) return std::nullopt;
    for (std::size_t i = 0; i < l; ++i) name.push_back(static_cast<char>(m[pos + 1 + i]));
    name.push_back('.');
    pos += 1 + l;
  }
}

bool isAscii(const std::string& s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

// Blocks by a bit of the name, so both paths are taken; records what it was asked.
class Recorder : public Resolver {
 public:
  bool Blocked(const std::string& name) override {
    asked.push_back(name);
    return name.size() % 2 == 1;
  }
  std::vector<std::string> asked;
};

void checkReply(std::span<const std::uint8_t> q, const std::vector<std::uint8_t>& r, std::uint8_t code) {
  FUZZ_CHECK(r.size() == q.size());
  if (q.size() < 12) {
    FUZZ_CHECK(std::equal(r.begin(), r.end(), q.begin()));
    return;
  }
  FUZZ_CHECK(r[0] == q[0] && r[1] == q[1] && r[4] == q[4] && r[5] == q[5]);
  FUZZ_CHECK(r[2] == 0x81 && r[3] == 0x80 + code);
  for (std::size_t i = 6; i < 12; ++i) FUZZ_CHECK(r[i] == 0);
  FUZZ_CHECK(std::equal(r.begin() + 12, r.end(), q.begin() + 12));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> q(data, size);

  auto parsed = parseQName(q);
  auto plain = plainQName(q);
  FUZZ_CHECK(parsed.has_value() == plain.has_value());
  if (parsed) {
    FUZZ_CHECK(*parsed == *plain);
  } else {
    FUZZ_CHECK(parsed.error().same(ErrMalformedQuery()));
  }

  Recorder res;
  std::vector<std::string> blocks;
  std::vector<std::pair<std::string, bool>> queries;
  auto verdict = decide(
      q, &res, [&](const std::string& n) { blocks.push_back(n); },
      [&](const std::string& n, bool b) { queries.emplace_back(n, b); });

  if (!plain) {
    FUZZ_CHECK(verdict == Verdict::Drop);
    FUZZ_CHECK(res.asked.empty() && blocks.empty() && queries.empty());
  } else {
    FUZZ_CHECK(res.asked.size() == 1);
    const std::string& name = res.asked[0];
    std::string want = *plain;
    normalizeName(want);
    FUZZ_CHECK(name == want);
    if (isAscii(*plain)) {
      // ASCII names: only letters change, and exactly the one trailing dot goes.
      FUZZ_CHECK(name.size() == (plain->empty() ? 0 : plain->size() - 1));
      for (std::size_t i = 0; i < name.size(); ++i) {
        char c = (*plain)[i];
        FUZZ_CHECK(name[i] == (c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
      }
    }
    bool blocked = name.size() % 2 == 1;
    FUZZ_CHECK(verdict == (blocked ? Verdict::Refuse : name == kCanary ? Verdict::Canary : Verdict::Forward));
    FUZZ_CHECK(queries.size() == 1 && queries[0].first == name && queries[0].second == blocked);
    FUZZ_CHECK(blocks.size() == (blocked ? 1u : 0u));
    if (blocked) FUZZ_CHECK(blocks[0] == name);
  }

  // Without a resolver nothing is refused.
  auto open = decide(q, nullptr, nullptr, nullptr);
  FUZZ_CHECK(open == (!plain ? Verdict::Drop : res.asked[0] == kCanary ? Verdict::Canary : Verdict::Forward));

  // With safe search, a search engine's name is answered with its endpoint; whatever the reply
  // from upstream, building the answer never reads outside it.
  std::string_view target;
  if (decide(q, nullptr, nullptr, nullptr, true, &target) == Verdict::SafeSearch) {
    FUZZ_CHECK(!target.empty());
    auto tq = buildTargetQuery(q, target);
    FUZZ_CHECK(!tq.empty());
    (void)buildSafeSearchReply(q, target, q);
  }

  // Any bytes as the upstream's reply to a search engine's name: the answer is built or refused,
  // never read outside the reply, and keeps the client's identifier and question.
  static const std::vector<std::uint8_t> search = {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0,
                                                   3, 'w', 'w', 'w', 6, 'g', 'o', 'o', 'g', 'l', 'e',
                                                   3, 'c', 'o', 'm', 0, 0, 1, 0, 1};
  if (auto r = buildSafeSearchReply(search, "forcesafesearch.google.com", q)) {
    FUZZ_CHECK(r->size() >= search.size());
    FUZZ_CHECK((*r)[0] == 0x12 && (*r)[1] == 0x34);
    FUZZ_CHECK(std::equal(search.begin() + 12, search.end(), r->begin() + 12));
  }

  checkReply(q, buildNXDOMAIN(q), 3);
  checkReply(q, buildServFail(q), 2);
  return 0;
}
