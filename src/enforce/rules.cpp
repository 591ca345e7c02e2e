#include "enforce/rules.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <limits>
#include <utility>

#include "base/text.h"
#include "enforce/rules_internal.h"

namespace ostrel::enforce {

const std::array<std::uint8_t, 256> kAsciiFold = [] {
  std::array<std::uint8_t, 256> t{};
  for (unsigned c = 0; c < 256; ++c) t[c] = static_cast<std::uint8_t>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return t;
}();

namespace {

std::uint64_t load64(const unsigned char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

std::uint32_t load32(const unsigned char* p) {
  std::uint32_t w;
  std::memcpy(&w, p, 4);
  return w;
}

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;

// The top bit of every byte of w that is an ASCII capital; w must hold ASCII only.
std::uint64_t capitals(std::uint64_t w) {
  return (w + kOnes * (0x80 - 'A')) & ~(w + kOnes * (0x80 - 'Z' - 1)) & kHigh;
}

bool isAscii(std::string_view s) {
  const unsigned char* p = bytes(s);
  std::uint64_t any = 0;
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) any |= load64(p + i);
  for (; i < s.size(); ++i) any |= p[i];
  return !(any & kHigh);
}

// The same lower-casing for rule values and for the text they are matched against: ASCII by
// table, anything else through the platform's Unicode mapping.
void lowerInto(std::string_view s, std::string& out) {
  if (!isAscii(s)) {
    out = base::ToLower(s);
    return;
  }
  out.resize(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) out[i] = static_cast<char>(kAsciiFold[static_cast<unsigned char>(s[i])]);
}

// s lower-cased: s itself when it is lower-case ASCII already (most rule values), else lowerInto's
// copy in buf.
std::string_view lowered(std::string_view s, std::string& buf) {
  const unsigned char* p = bytes(s);
  std::uint64_t any = 0, caps = 0;
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w = load64(p + i);
    any |= w;
    caps |= capitals(w & ~kHigh);
  }
  for (; i < s.size(); ++i) {
    any |= p[i];
    caps |= static_cast<unsigned>(p[i] - 'A') < 26u;
  }
  if (!(any & kHigh) && caps == 0) return s;
  lowerInto(s, buf);
  return buf;
}

// A lower-cased view of a verdict's input. Lower-case ASCII is used as it is; other ASCII is
// copied to the stack (DNS names fit); only longer or non-ASCII text reaches the heap.
class Lowered {
 public:
  explicit Lowered(std::string_view s) {
    const unsigned char* p = bytes(s);
    const std::size_t n = s.size();
    std::uint64_t any = 0, caps = 0;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      std::uint64_t w = load64(p + i);
      any |= w;
      caps |= capitals(w & ~kHigh);
    }
    for (; i < n; ++i) {
      any |= p[i];
      caps |= static_cast<unsigned>(p[i] - 'A') < 26u;
    }
    if (any & kHigh) {
      heap_ = base::ToLower(s);
      view_ = heap_;
      return;
    }
    if (!caps) {
      view_ = s;
      return;
    }
    char* out = small_;
    if (n > sizeof(small_)) {
      heap_.resize(n);
      out = heap_.data();
    }
    for (i = 0; i + 8 <= n; i += 8) {
      std::uint64_t w = load64(p + i);
      w |= capitals(w) >> 2;  // 0x80 >> 2 is the 0x20 between 'A' and 'a'
      std::memcpy(out + i, &w, 8);
    }
    for (; i < n; ++i) out[i] = static_cast<char>(kAsciiFold[p[i]]);
    view_ = std::string_view(out, n);
  }
  Lowered(const Lowered&) = delete;
  Lowered& operator=(const Lowered&) = delete;

  std::string_view view() const { return view_; }

 private:
  char small_[512];
  std::string heap_;
  std::string_view view_;
};

// Matches text (in any case) against an automaton; ASCII text is folded by the automaton itself.
bool containsAny(const Automaton& a, std::string_view text) {
  if (a.empty() || text.empty()) return false;
  if (isAscii(text)) return a.Contains(text);
  return a.Contains(base::ToLower(text));
}

// kDomainAllow when the host or a parent domain of it is allowed, else kDomainBlock when one is
// blocked, else 0. The candidates are the host itself and every suffix that follows a dot, so
// "example.test" is a parent of "a.example.test" but not of "badexample.test". They are asked
// shortest first, each in its own home while the parents are deep; from the first parent that is
// not, every longer candidate is homed at that parent, so they all read the same bucket.
std::uint8_t domainVerdict(const compiledRules::Data& d, std::string_view host) {
  const NameIndex& idx = d.domains;
  std::uint8_t seen = 0;
  bool deep = true;
  std::uint64_t anchor = 0;
  std::size_t level = 0;
  std::uint64_t pending = 0;  // the previous suffix's hash, looked up one step late
  std::size_t pendingPos = 0;
  // Each candidate is looked up once the next one's hash is known. The top-level domain is
  // usually deep in a large set, so the next one's own bucket is fetched during its lookup;
  // further down a guess would more often fetch a line for nothing.
  auto lookUp = [&](std::size_t pos, std::uint64_t h) {
    std::string_view s = host.substr(pos);
    if (deep) {
      std::uint8_t f = idx.FindHashed(s, h, h);
      seen |= f;
      if (!(f & kDomainDeep)) deep = false, anchor = h;
    } else {
      seen |= idx.FindHashed(s, h, anchor);
    }
    return (seen & kDomainAllow) || ((seen & kDomainBlock) && !d.anyDomainAllow);
  };
  bool done = false;
  NameIndex::ForEachSuffix(host, [&](std::size_t pos, std::uint64_t h) {
    if (level++ != 0) {
      if (level == 2) idx.Prefetch(h);
      if (lookUp(pendingPos, pending)) return done = true;
    }
    pending = h;
    pendingPos = pos;
    return false;
  });
  if (!done) lookUp(pendingPos, pending);
  return (seen & kDomainAllow) ? kDomainAllow : seen & kDomainBlock;
}

constexpr std::uint32_t kMaxArena = std::numeric_limits<std::uint32_t>::max();
constexpr unsigned kShortLen = (1u << (8 - NameIndex::kFlagBits)) - 1;  // 31: longer ones continue

// Arena entry: [flags | min(len, 31) << 3][if len >= 31: len - 31 as a varint][bytes].
std::string_view entryAt(const std::string& arena, std::uint32_t off) {
  const auto* p = reinterpret_cast<const unsigned char*>(arena.data()) + off;
  std::size_t len = *p++ >> NameIndex::kFlagBits;
  if (len == kShortLen) {
    std::size_t extra = 0;
    for (unsigned shift = 0;; shift += 7) {
      unsigned char b = *p++;
      extra |= static_cast<std::size_t>(b & 0x7F) << shift;
      if (!(b & 0x80)) break;
    }
    len += extra;
  }
  return std::string_view(reinterpret_cast<const char*>(p), len);
}

std::size_t homeBucket(std::uint64_t h, std::size_t buckets) {
  return static_cast<std::size_t>(((h >> 32) * static_cast<std::uint64_t>(buckets)) >> 32);
}

std::uint8_t tagOf(std::uint64_t h) {
  auto t = static_cast<std::uint8_t>(h);
  return t ? t : 1;
}

// Buckets for count strings at a load of at most 0.85.
std::size_t bucketsFor(std::size_t count) {
  return std::max<std::size_t>(1, (count * 100 + NameIndex::kSlots * 85 - 1) / (NameIndex::kSlots * 85));
}

}  // namespace

// ---- NameIndex ----

namespace {

std::uint64_t mixStep(std::uint64_t h, std::uint64_t w) {
  h = (h ^ w) * 0x9E3779B97F4A7C15ull;
  return h ^ (h >> 32);
}

}  // namespace

std::uint64_t NameIndex::Chain(std::uint64_t parent, std::string_view label) {
  const auto* p = reinterpret_cast<const unsigned char*>(label.data());
  const std::size_t n = label.size();
  std::uint64_t h = static_cast<std::uint64_t>(n) * 0xC2B2AE3D27D4EB4Full;
  if (n >= 8) {
    for (std::size_t i = 0; i + 8 < n; i += 8) h = mixStep(h, load64(p + i));
    h = mixStep(h, load64(p + n - 8));  // the last eight, overlapping: the length tells them apart
  } else if (n >= 4) {
    h = mixStep(h, load32(p) | static_cast<std::uint64_t>(load32(p + n - 4)) << 32);
  } else if (n > 0) {
    h = mixStep(h, p[0] | static_cast<std::uint64_t>(p[n / 2]) << 8 | static_cast<std::uint64_t>(p[n - 1]) << 16);
  }
  // The label's hash does not wait for the parent's: only this last step does.
  return mixStep(parent + 0x9E3779B97F4A7C15ull, h);
}

std::uint64_t NameIndex::Hash(std::string_view s) {
  std::uint64_t out = 0;
  ForEachSuffix(s, [&](std::size_t, std::uint64_t h) {
    out = h;
    return false;
  });
  return out;
}

NameIndex::Builder::Builder(std::size_t count, std::size_t bytes) {
  const std::size_t n = bucketsFor(count);
  buckets_.reserve(n);
  adviseHugePages(buckets_.data(), n * sizeof(Bucket));
  buckets_.resize(n);
  homes_.resize(n);
  arena_.reserve(std::min<std::size_t>(bytes + count, kMaxArena));
  adviseHugePages(arena_.data(), arena_.capacity());
}

void NameIndex::Builder::grow() {
  std::vector<Bucket> old = std::move(buckets_);
  std::vector<std::array<std::uint32_t, kSlots>> oldHomes = std::move(homes_);
  buckets_.assign(old.size() * 2, Bucket{});
  homes_.assign(old.size() * 2, {});
  for (std::size_t ob = 0; ob < old.size(); ++ob) {
    for (int k = 0; k < kSlots && old[ob].tags[k]; ++k) {
      const std::uint32_t home = oldHomes[ob][k];
      for (std::size_t i = homeBucket(std::uint64_t{home} << 32, buckets_.size());;
           i = i + 1 == buckets_.size() ? 0 : i + 1) {
        Bucket& b = buckets_[i];
        int j = 0;
        while (j < kSlots && b.tags[j]) ++j;
        if (j == kSlots) {
          b.passed = true;
          continue;
        }
        b.tags[j] = old[ob].tags[k];
        b.offsets[j] = old[ob].offsets[k];
        homes_[i][j] = home;
        break;
      }
    }
  }
}

bool NameIndex::Builder::Add(std::string_view s, std::uint64_t h, std::uint64_t home, std::uint8_t flags,
                             std::uint8_t* before) {
  if ((size_ + 1) * 10 > buckets_.size() * kSlots * 9) grow();  // more strings than announced
  const std::uint8_t tag = tagOf(h);
  for (std::size_t i = homeBucket(home, buckets_.size());; i = i + 1 == buckets_.size() ? 0 : i + 1) {
    Bucket& b = buckets_[i];
    for (int k = 0; k < kSlots; ++k) {
      if (b.tags[k] == tag && entryAt(arena_, b.offsets[k]) == s) {
        auto& head = reinterpret_cast<unsigned char&>(arena_[b.offsets[k]]);
        if (before) *before = static_cast<std::uint8_t>(head & ((1u << kFlagBits) - 1));
        head = static_cast<unsigned char>(head | flags);
        return true;
      }
      if (b.tags[k] != 0) continue;
      if (arena_.size() + s.size() + 11 > kMaxArena) return false;
      for (std::size_t j = homeBucket(home, buckets_.size()); j != i; j = j + 1 == buckets_.size() ? 0 : j + 1)
        buckets_[j].passed = true;
      b.tags[k] = tag;
      b.offsets[k] = static_cast<std::uint32_t>(arena_.size());
      homes_[i][k] = static_cast<std::uint32_t>(home >> 32);
      std::size_t len = s.size();
      arena_ += static_cast<char>(flags | (std::min<std::size_t>(len, kShortLen) << kFlagBits));
      if (len >= kShortLen) {
        std::size_t extra = len - kShortLen;
        do {
          unsigned char c = extra & 0x7F;
          extra >>= 7;
          arena_ += static_cast<char>(c | (extra ? 0x80 : 0));
        } while (extra);
      }
      arena_ += s;
      ++size_;
      if (before) *before = 0;
      return true;
    }
  }
}

NameIndex NameIndex::Builder::Finish() && {
  NameIndex idx;
  // A copy would lose the huge pages: only a clearly oversized arena is shrunk.
  if (arena_.capacity() - arena_.size() > arena_.size() / 16) arena_.shrink_to_fit();
  idx.arena_ = std::move(arena_);
  idx.size_ = size_;
  if (size_ != 0) idx.buckets_ = std::move(buckets_);  // no index at all for an empty set
  return idx;
}

namespace {

// The top bit of every zero byte of w, and only of those.
std::uint64_t zeroBytes(std::uint64_t w) {
  constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full;
  return ~(((w & kLow7) + kLow7) | w | kLow7);
}

// Bit i set when byte i of m has its top bit set.
unsigned packBytes(std::uint64_t m) { return static_cast<unsigned>(((m >> 7) * 0x0102040810204080ull) >> 56); }

}  // namespace

std::uint8_t NameIndex::FindHashed(std::string_view s, std::uint64_t h, std::uint64_t home) const {
  if (size_ == 0) return 0;
  const std::uint64_t want = kOnes * tagOf(h);
  const std::size_t n = buckets_.size();
  for (std::size_t i = homeBucket(home, n);; i = i + 1 == n ? 0 : i + 1) {
    const Bucket& b = buckets_[i];
    const std::uint64_t lo = load64(b.tags);
    const std::uint64_t hi = load32(b.tags + 8);
    // All twelve slots at once: which hold this tag, which are free. Slots fill in order, so the
    // first free one ends the search.
    unsigned free = packBytes(zeroBytes(lo)) | (packBytes(zeroBytes(hi)) & 0x0F) << 8;
    unsigned match = packBytes(zeroBytes(lo ^ want)) | (packBytes(zeroBytes(hi ^ want)) & 0x0F) << 8;
    if (free) match &= (free & (0u - free)) - 1;
    for (; match; match &= match - 1) {
      const std::uint32_t off = b.offsets[__builtin_ctz(match)];
      if (entryAt(arena_, off) == s)
        return static_cast<std::uint8_t>(static_cast<unsigned char>(arena_[off]) & ((1u << kFlagBits) - 1));
    }
    if (free || !b.passed) return 0;
  }
}

void NameIndex::Builder::Prefetch(std::uint64_t home) const {
  __builtin_prefetch(&buckets_[homeBucket(home, buckets_.size())]);
}

void NameIndex::Prefetch(std::uint64_t home) const {
  if (size_ != 0) __builtin_prefetch(&buckets_[homeBucket(home, buckets_.size())]);
}

std::size_t NameIndex::ByteSize() const { return arena_.capacity() + buckets_.capacity() * sizeof(Bucket); }

// ---- Automaton ----

// A trie of the patterns, built in sorted order: a new node is always its parent's last child, so
// children come out in byte order without searching. 0 is "none" for child links (the root is
// nobody's child).
struct Automaton::Trie {
  std::vector<std::uint32_t> firstChild{0}, nextSibling{0};
  std::vector<std::uint8_t> label{0};
  std::vector<bool> terminal{false};

  explicit Trie(const std::vector<std::string>& sorted) {
    std::vector<std::uint32_t> lastChild{0};
    std::vector<std::uint32_t> path{0};  // nodes along the previous pattern, root first
    std::string_view prev;
    for (const std::string& p : sorted) {
      std::size_t lcp = 0;
      std::size_t most = std::min(prev.size(), p.size());
      while (lcp < most && prev[lcp] == p[lcp]) ++lcp;
      std::size_t r = std::min(lcp, path.size() - 1);
      path.resize(r + 1);
      prev = p;
      if (terminal[path[r]]) continue;  // a prefix of p is a pattern already
      if (label.size() + (p.size() - r) > kIdMask) break;  // 2^31 states: no room for more
      for (std::size_t k = r; k < p.size(); ++k) {
        auto id = static_cast<std::uint32_t>(label.size());
        std::uint32_t parent = path.back();
        label.push_back(static_cast<std::uint8_t>(p[k]));
        firstChild.push_back(0);
        nextSibling.push_back(0);
        lastChild.push_back(0);
        terminal.push_back(false);
        if (firstChild[parent] == 0) {
          firstChild[parent] = id;
        } else {
          nextSibling[lastChild[parent]] = id;
        }
        lastChild[parent] = id;
        path.push_back(id);
      }
      terminal[path.back()] = true;
    }
  }
};

Automaton Automaton::Build(std::vector<std::string> patterns) {
  Automaton a;
  patterns.erase(std::remove_if(patterns.begin(), patterns.end(), [](const std::string& p) { return p.empty(); }),
                 patterns.end());
  if (patterns.empty()) return a;
  std::sort(patterns.begin(), patterns.end());
  std::vector<std::uint32_t> parent;
  std::vector<bool> terminal;
  {
    Trie trie(patterns);
    patterns = {};
    a.renumber(trie, parent, terminal);
  }
  a.linkFailures(parent, terminal);
  a.fillRows();
  return a;
}

// The trie's states breadth-first, so that children are a run and failure links point back.
void Automaton::renumber(const Trie& trie, std::vector<std::uint32_t>& parent, std::vector<bool>& terminal) {
  const std::size_t n = trie.label.size();
  std::vector<std::uint32_t> order;
  order.reserve(n);
  parent.reserve(n);
  order.push_back(0);
  parent.push_back(0);
  childBegin_.resize(n + 1);
  for (std::size_t q = 0; q < order.size(); ++q) {
    childBegin_[q] = static_cast<std::uint32_t>(order.size());
    for (std::uint32_t c = trie.firstChild[order[q]]; c != 0; c = trie.nextSibling[c]) {
      order.push_back(c);
      parent.push_back(static_cast<std::uint32_t>(q));
    }
  }
  childBegin_[n] = static_cast<std::uint32_t>(n);
  label_.resize(n);
  terminal.assign(n, false);
  for (std::size_t i = 0; i < n; ++i) {
    label_[i] = trie.label[order[i]];
    terminal[i] = trie.terminal[order[i]];
  }
}

// Each state's failure link (the longest proper suffix that is a state) and whether a pattern
// ends there or along its links.
void Automaton::linkFailures(const std::vector<std::uint32_t>& parent, const std::vector<bool>& terminal) {
  const std::size_t n = label_.size();
  std::array<std::uint32_t, 256> rootNext{};
  for (std::uint32_t c = childBegin_[0]; c < childBegin_[1]; ++c) rootNext[label_[c]] = c;
  fail_.resize(n);
  fail_[0] = 0;
  for (std::size_t u = 1; u < n; ++u) {
    std::uint32_t f = 0;
    if (parent[u] != 0) {
      std::uint8_t c = label_[u];
      for (std::uint32_t s = fail_[parent[u]] & kIdMask;; s = fail_[s] & kIdMask) {
        if (s == 0) {
          f = rootNext[c];
          break;
        }
        if (std::uint32_t t = child(s, c)) {
          f = t;
          break;
        }
      }
    }
    bool accept = terminal[u] || (fail_[f] & kAccept);
    fail_[u] = f | (accept ? kAccept : 0);
  }
}

// Full rows for the first states. A failure link leads to a shallower state, which comes earlier
// breadth-first, so its row is complete before it is needed.
void Automaton::fillRows() {
  const std::size_t n = label_.size();
  std::uint32_t m = 0;
  std::array<bool, 256> present{};
  for (std::size_t i = 1; i < n; ++i) present[label_[i]] = true;
  std::array<std::uint8_t, 257> byteOf{};
  for (unsigned c = 0; c < 256; ++c) {
    if (!present[c]) continue;
    class_[c] = static_cast<std::uint16_t>(++m);
    byteOf[m] = static_cast<std::uint8_t>(c);
  }
  const std::uint32_t classes = m + 1;
  while ((1u << rowShift_) < classes) ++rowShift_;
  const std::size_t stride = std::size_t{1} << rowShift_;
  dense_ = static_cast<std::uint32_t>(std::min<std::size_t>(n, std::max<std::size_t>(1, kDenseBudget / stride)));
  rows_.assign(dense_ * stride, 0);  // class 0 (no pattern has the byte) always leads to the root
  for (std::uint32_t s = 0; s < dense_; ++s) {
    for (std::uint32_t x = 1; x < classes; ++x) {
      std::uint32_t t = child(s, byteOf[x]);
      if (t == 0 && s != 0) t = rows_[(fail_[s] & kIdMask) * stride + x] & kIdMask;
      rows_[s * stride + x] = t | (fail_[t] & kAccept);
    }
  }
}

std::uint32_t Automaton::child(std::uint32_t s, std::uint8_t c) const {
  std::uint32_t b = childBegin_[s], e = childBegin_[s + 1];
  if (e - b <= 8) {
    for (std::uint32_t i = b; i < e; ++i)
      if (label_[i] == c) return i;
    return 0;
  }
  auto first = label_.begin() + b, last = label_.begin() + e;
  auto it = std::lower_bound(first, last, c);
  return it != last && *it == c ? static_cast<std::uint32_t>(it - label_.begin()) : 0;
}

bool Automaton::Scan(std::uint32_t& state, std::string_view text) const {
  if (fail_.empty()) return false;
  std::uint32_t s = state;
  for (unsigned char ch : text) {
    const std::uint8_t c = kAsciiFold[ch];
    std::uint32_t next;
    for (;;) {
      if (s < dense_) {
        next = rows_[(static_cast<std::size_t>(s) << rowShift_) + class_[c]];
        break;
      }
      if (std::uint32_t t = child(s, c)) {
        next = t | (fail_[t] & kAccept);
        break;
      }
      s = fail_[s] & kIdMask;
    }
    s = next & kIdMask;
    if (next & kAccept) {
      state = s;
      return true;
    }
  }
  state = s;
  return false;
}

std::size_t Automaton::ByteSize() const {
  return sizeof(*this) + rows_.capacity() * sizeof(std::uint32_t) + childBegin_.capacity() * sizeof(std::uint32_t) +
         label_.capacity() + fail_.capacity() * sizeof(std::uint32_t);
}

// ---- compiledRules ----

compiledRules::compiledRules() = default;
compiledRules::compiledRules(std::unique_ptr<const Data> data) : data_(std::move(data)) {}
compiledRules::~compiledRules() = default;

Decision compiledRules::evalURL(std::string_view host, std::string_view url) const {
  if (!data_) return Decision::Allow;
  const Data& d = *data_;
  if (!d.domains.empty()) {
    Lowered h(host);
    if (std::uint8_t v = domainVerdict(d, h.view())) return v == kDomainAllow ? Decision::Allow : Decision::Block;
  }
  if (d.urlWords.empty()) return Decision::Allow;
  if (url.starts_with("http://") && isAscii(url)) {
    std::uint32_t state = d.afterScheme;
    return d.schemeMatches || d.urlWords.Scan(state, url.substr(7)) ? Decision::Block : Decision::Allow;
  }
  return containsAny(d.urlWords, url) ? Decision::Block : Decision::Allow;
}

Decision compiledRules::evalDNSName(std::string_view name) const {
  if (!data_) return Decision::Allow;
  const Data& d = *data_;
  if (d.domains.empty() && d.urlWords.empty()) return Decision::Allow;
  Lowered h(name);
  if (!d.domains.empty()) {
    if (std::uint8_t v = domainVerdict(d, h.view())) return v == kDomainAllow ? Decision::Allow : Decision::Block;
  }
  // "http://" is ASCII, so lower-casing the whole URL is the scheme followed by the lowered name.
  std::uint32_t state = d.afterScheme;
  return d.schemeMatches || d.urlWords.Scan(state, h.view()) ? Decision::Block : Decision::Allow;
}

Decision compiledRules::evalApp(std::string_view name, std::string_view path, std::string_view publisher,
                                std::string_view sha256) const {
  if (!data_) return Decision::Allow;
  const Data& d = *data_;
  if (!d.apps.empty()) {
    auto has = [&](std::string_view s, std::uint8_t flag) { return !s.empty() && (d.apps.Find(Lowered(s).view()) & flag); };
    if (has(sha256, kAppHash) || has(name, kAppName) || has(publisher, kAppPublisher)) return Decision::Block;
  }
  return containsAny(d.paths, path) ? Decision::Block : Decision::Allow;
}

namespace {

bool versionNameMatches(const NameIndex& apps, std::string_view value) {
  if (value.empty()) return false;
  Lowered low(value);
  std::string_view v = low.view();
  if (apps.Find(v) & kAppName) return true;
  constexpr std::string_view kExe = ".exe";
  if (v.ends_with(kExe)) {
    v.remove_suffix(kExe.size());
    return !v.empty() && (apps.Find(v) & kAppName);
  }
  return apps.Find(std::string(v) + std::string(kExe)) & kAppName;
}

}  // namespace

std::string_view AppMatchName(AppMatch m) {
  switch (m) {
    case AppMatch::Hash: return "hash";
    case AppMatch::Name: return "name";
    case AppMatch::OriginalName: return "original_name";
    case AppMatch::Publisher: return "publisher";
    case AppMatch::Path: return "path";
    case AppMatch::None: break;
  }
  return {};
}

AppMatch compiledRules::matchProgram(const Program& p) const {
  if (!data_) return AppMatch::None;
  const Data& d = *data_;
  if (!d.apps.empty()) {
    auto has = [&](std::string_view s, std::uint8_t flag) { return !s.empty() && (d.apps.Find(Lowered(s).view()) & flag); };
    if (has(p.SHA256, kAppHash)) return AppMatch::Hash;
    if (has(p.Name, kAppName)) return AppMatch::Name;
    if (versionNameMatches(d.apps, p.OriginalName) || versionNameMatches(d.apps, p.InternalName))
      return AppMatch::OriginalName;
    if (has(p.Publisher, kAppPublisher)) return AppMatch::Publisher;
  }
  if (d.paths.empty() || p.Path.empty()) return AppMatch::None;
  std::string folded;
  std::string_view path = p.Path;
  if (path.find('/') != std::string_view::npos) {
    folded.assign(path);
    std::replace(folded.begin(), folded.end(), '/', '\\');
    path = folded;
  }
  return containsAny(d.pathSlashes ? d.slashPaths : d.paths, path) ? AppMatch::Path : AppMatch::None;
}

const std::vector<std::string>& compiledRules::CategoriesBlocked() const {
  static const std::vector<std::string> none;
  return data_ ? data_->categories : none;
}

bool compiledRules::AnyHashRule() const { return data_ && data_->anyHash; }

bool compiledRules::AppBlocklist() const { return data_ && data_->appBlocklist; }

std::size_t compiledRules::DomainCount() const { return data_ ? data_->domainRules : 0; }

std::size_t compiledRules::ByteSize() const {
  if (!data_) return 0;
  const Data& d = *data_;
  std::size_t n = sizeof(Data) + d.domains.ByteSize() + d.urlWords.ByteSize() + d.apps.ByteSize() + d.paths.ByteSize() +
                  d.slashPaths.ByteSize();
  n += d.categories.capacity() * sizeof(std::string);
  for (const auto& c : d.categories) n += c.capacity() + 1;
  return n;
}

// ---- compile ----

namespace {

// The domain rules' index. A parent domain is deep when more than deepAfter names lie under it;
// a name is homed at its shortest parent that is not deep, or at itself when every parent is, and
// each deep parent is stored (flagged kDomainDeep) where a lookup walking down from the top finds
// it. So the names under one ordinary parent share a bucket, and a parent with many (a top-level
// domain, a hosting domain) does not pile them all onto one. The counts only steer the layout:
// they are taken in a small table of saturating counters, and a collision can only make a parent
// deep that need not be.
// The domain rules as read, two or three bytes each: a value stays where it was read (the policy's
// text, or a decoded copy) and is kept as its distance from the end of the one before and its
// length, as varints. A million rules as pointers and lengths would be 16 MB while they are read.
class DomainRules {
 public:
  void Add(std::string_view v, bool allow) {
    const auto at = reinterpret_cast<std::uintptr_t>(v.data());
    const auto delta = static_cast<std::int64_t>(at - last_);
    put(static_cast<std::uint64_t>(delta) << 1 ^ static_cast<std::uint64_t>(delta >> 63));
    put(std::uint64_t{v.size()} << 1 | (allow ? 1 : 0));
    last_ = at + v.size();
    ++count_;
    bytes_ += v.size() + 1;
  }
  // f(value, allow) for each rule in the order added.
  template <class F>
  void ForEach(F&& f) const {
    std::uintptr_t last = 0;
    for (std::size_t i = 0; i < packed_.size();) {
      const std::uint64_t zig = get(i);
      const std::uint64_t len = get(i);
      const std::uintptr_t at = last + static_cast<std::uintptr_t>(zig >> 1 ^ (0 - (zig & 1)));
      f(std::string_view(reinterpret_cast<const char*>(at), len >> 1), (len & 1) != 0);
      last = at + (len >> 1);
    }
  }
  std::size_t size() const { return count_; }
  std::size_t bytes() const { return bytes_; }  // the values' lengths, plus one each

 private:
  void put(std::uint64_t v) {
    for (; v >= 0x80; v >>= 7) packed_ += static_cast<char>(v | 0x80);
    packed_ += static_cast<char>(v);
  }
  std::uint64_t get(std::size_t& i) const {
    std::uint64_t v = 0;
    for (unsigned shift = 0;; shift += 7) {
      const auto c = static_cast<unsigned char>(packed_[i++]);
      v |= std::uint64_t{c & 0x7Fu} << shift;
      if (c < 0x80) return v;
    }
  }

  std::string packed_;
  std::uintptr_t last_ = 0;
  std::size_t count_ = 0, bytes_ = 0;
};

void compileDomains(const DomainRules& web, unsigned deepAfter, compiledRules::Data& d) {
  const std::size_t count = web.size(), bytes = web.bytes();
  if (count == 0) return;
  std::size_t slots = 1024;
  while (slots < count * 4) slots *= 2;
  std::vector<std::uint8_t> under(slots);
  auto counter = [&](std::uint64_t h) -> std::uint8_t& { return under[(h >> 8) & (slots - 1)]; };
  std::string buf;
  web.ForEach([&](std::string_view value, bool) {
    NameIndex::ForEachSuffix(lowered(value, buf), [&](std::size_t pos, std::uint64_t h) {
      if (pos != 0 && counter(h) != 0xFF) ++counter(h);
      return false;
    });
  });

  NameIndex::Builder b(count + count / 32 + 16, bytes);
  // The deep parents stored last, by hash: a parent shared by many names (a top-level domain) is
  // met once per name, and stored once.
  struct Stored {
    bool set = false;
    std::uint64_t hash = 0;
    std::string name;
  };
  std::array<Stored, 64> deepStored{};
  // Each name's layout (its hash, its home, the deep parents above it) is worked out a few names
  // ahead of storing it, and its home bucket fetched meanwhile: a million names land in buckets
  // all over the index, and each would otherwise wait for memory.
  struct Planned {
    std::string buf;  // the lower-cased copy, when the value needed one
    std::string_view name;
    std::uint64_t hash = 0, home = 0;
    std::vector<std::pair<std::size_t, std::uint64_t>> deep;  // position and hash of each deep parent
    std::uint8_t flag = 0;
  };
  constexpr std::size_t kAhead = 16;
  std::array<Planned, kAhead> ring;
  auto plan = [&](std::string_view value, bool allow, Planned& slot) {
    slot.flag = allow ? kDomainAllow : kDomainBlock;
    slot.name = lowered(value, slot.buf);
    slot.deep.clear();
    bool anchored = false;
    NameIndex::ForEachSuffix(slot.name, [&](std::size_t pos, std::uint64_t h) {
      if (pos == 0) {
        slot.hash = h;
        if (!anchored) slot.home = h;
      } else if (!anchored) {
        if (counter(h) > deepAfter) {
          slot.deep.emplace_back(pos, h);
        } else {
          anchored = true;
          slot.home = h;
        }
      }
      return false;
    });
    b.Prefetch(slot.home);
  };
  auto store = [&](const Planned& slot) {
    // Deep parents shortest first, then the name, as a walk from the top meets them.
    for (const auto& [pos, h] : slot.deep) {
      std::string_view parent = slot.name.substr(pos);
      auto& stored = deepStored[h & (deepStored.size() - 1)];
      if (!(stored.set && stored.hash == h && stored.name == parent) && b.Add(parent, h, h, kDomainDeep)) {
        stored = {true, h, std::string(parent)};
      }
    }
    std::uint8_t before = 0;
    if (b.Add(slot.name, slot.hash, slot.home, slot.flag, &before) && !(before & (kDomainAllow | kDomainBlock)))
      ++d.domainRules;
    d.anyDomainAllow |= slot.flag == kDomainAllow;
  };
  std::size_t planned = 0, stored = 0;
  web.ForEach([&](std::string_view value, bool allow) {
    if (planned - stored == kAhead) store(ring[stored++ % kAhead]);
    plan(value, allow, ring[planned++ % kAhead]);
  });
  while (stored < planned) store(ring[stored++ % kAhead]);
  d.domains = std::move(b).Finish();
}

}  // namespace

std::shared_ptr<const compiledRules> compile(const policy::Policy& p) { return compileWith(p, kDeepAfter); }

std::shared_ptr<const compiledRules> compileWith(const policy::Policy& p, unsigned deepAfter) {
  auto d = std::make_unique<compiledRules::Data>();
  std::string buf;

  for (const auto& [name, action] : p.WebFilter.Categories) {
    if (action != "block") continue;
    lowerInto(name, buf);
    d->categories.push_back(buf);
  }
  std::sort(d->categories.begin(), d->categories.end());
  d->categories.erase(std::unique(d->categories.begin(), d->categories.end()), d->categories.end());

  // Empty values are dropped throughout: an empty substring is in every URL and path, an empty
  // name equals every unknown publisher or digest.
  // The rules are read once, from the policy's records or its text; the domains' values stay
  // where they are unless reading them had to decode them.
  DomainRules domains;
  std::deque<std::string> decoded;
  std::vector<std::string> urlWords;
  policy::ForEachWebRule(p, [&](const policy::RuleView& r) {
    if (r.Value.empty()) return;
    if (r.Kind == "domain") {
      // Only exactly "allow" allows; any other mode, misspelt or empty, blocks.
      domains.Add(r.Lasting ? r.Value : std::string_view(decoded.emplace_back(r.Value)), r.Mode == "allow");
    } else if ((r.Kind == "url" || r.Kind == "keyword") && r.Mode == "block") {
      lowerInto(r.Value, buf);
      urlWords.push_back(buf);
    }
  });
  compileDomains(domains, deepAfter, *d);
  domains = DomainRules();
  decoded.clear();
  d->urlWords = Automaton::Build(std::move(urlWords));
  d->schemeMatches = d->urlWords.Scan(d->afterScheme, "http://");

  d->appBlocklist = p.AppControl.Mode == "blocklist";
  // Program rules are few: their texts are kept for the two passes.
  struct AppRule {
    std::string match, value;
  };
  std::vector<AppRule> apps;
  policy::ForEachAppRule(p, [&](const policy::RuleView& r) {
    if (r.Mode == "block") apps.push_back({std::string(r.Kind), std::string(r.Value)});
  });
  std::size_t count = 0, bytes = 0;
  for (const auto& r : apps) {
    if (r.match != "path") ++count, bytes += r.value.size() + 1;
  }
  NameIndex::Builder exact(count, bytes);
  std::vector<std::string> paths;
  for (const auto& r : apps) {
    std::string_view v = r.value;
    const std::string& match = r.match;
    if (match == "hash") {
      // The prefix is recognised as written, before lower-casing: "SHA256:" stays part of the value.
      if (v.starts_with("sha256:")) v.remove_prefix(7);
      if (v.empty()) continue;
      lowerInto(v, buf);
      exact.Add(buf, kAppHash);
      d->anyHash = true;
    } else if (v.empty()) {
      continue;
    } else if (match == "name") {
      lowerInto(v, buf);
      exact.Add(buf, kAppName);
    } else if (match == "publisher") {
      lowerInto(v, buf);
      exact.Add(buf, kAppPublisher);
    } else if (match == "path") {
      lowerInto(v, buf);
      paths.push_back(buf);
    }
  }
  d->apps = std::move(exact).Finish();
  std::vector<std::string> slashPaths;
  for (const std::string& v : paths) {
    if (v.find('/') == std::string::npos) continue;
    d->pathSlashes = true;
    slashPaths = paths;
    for (std::string& w : slashPaths) std::replace(w.begin(), w.end(), '/', '\\');
    break;
  }
  d->slashPaths = Automaton::Build(std::move(slashPaths));
  d->paths = Automaton::Build(std::move(paths));
  return std::make_shared<const compiledRules>(std::move(d));
}

// ---- CurrentRules ----

namespace {
const std::shared_ptr<const compiledRules>& emptyRules() {
  static const auto empty = std::make_shared<const compiledRules>();
  return empty;
}
}  // namespace

CurrentRules::CurrentRules() : rules_(emptyRules()) {}

void CurrentRules::Set(std::shared_ptr<const compiledRules> rules) {
  if (!rules) rules = emptyRules();
  std::lock_guard lock(mu_);
  rules_.swap(rules);
  // The old set, if this held the last handle, is freed here, outside the lock.
}

std::shared_ptr<const compiledRules> CurrentRules::Get() const {
  std::lock_guard lock(mu_);
  return rules_;
}

Decision CurrentRules::EvaluateURL(std::string_view host, std::string_view url) const { return Get()->evalURL(host, url); }

AppMatch CurrentRules::MatchProgram(const Program& p) const { return Get()->matchProgram(p); }

Decision CurrentRules::EvaluateDNSName(std::string_view name) const { return Get()->evalDNSName(name); }

Decision CurrentRules::EvaluateApp(std::string_view name, std::string_view path, std::string_view publisher,
                                  std::string_view sha256) const {
  return Get()->evalApp(name, path, publisher, sha256);
}

}  // namespace ostrel::enforce
