#include "enforce/rules.h"

#include <algorithm>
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

bool isAscii(std::string_view s) {
  for (unsigned char c : s)
    if (c & 0x80) return false;
  return true;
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

// A lower-cased view of a verdict's input. Lower-case ASCII is used as it is; other ASCII is
// copied to the stack (DNS names fit); only longer or non-ASCII text reaches the heap.
class Lowered {
 public:
  explicit Lowered(std::string_view s) {
    bool upper = false;
    for (unsigned char c : s) {
      if (c & 0x80) {
        heap_ = base::ToLower(s);
        view_ = heap_;
        return;
      }
      upper |= static_cast<unsigned>(c - 'A') < 26u;
    }
    if (!upper) {
      view_ = s;
      return;
    }
    char* out = small_;
    if (s.size() > sizeof(small_)) {
      heap_.resize(s.size());
      out = heap_.data();
    }
    for (std::size_t i = 0; i < s.size(); ++i) out[i] = static_cast<char>(kAsciiFold[static_cast<unsigned char>(s[i])]);
    view_ = std::string_view(out, s.size());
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
// "example.test" is a parent of "a.example.test" but not of "badexample.test".
std::uint8_t domainVerdict(const compiledRules::Data& d, std::string_view host) {
  std::uint8_t seen = 0;
  std::uint64_t acc = 0;
  for (std::size_t i = host.size(); i-- > 0;) {
    acc = NameIndex::Step(acc, static_cast<unsigned char>(host[i]));
    if (i != 0 && host[i - 1] != '.') continue;
    seen |= d.domains.FindHashed(host.substr(i), NameIndex::Finish(acc, host.size() - i));
    if (seen & kDomainAllow) return kDomainAllow;
    if ((seen & kDomainBlock) && !d.anyDomainAllow) return kDomainBlock;
  }
  return seen & kDomainBlock;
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

std::size_t homeSlot(std::uint64_t h, std::size_t cap) {
  return static_cast<std::size_t>(((h >> 32) * static_cast<std::uint64_t>(cap)) >> 32);
}

std::uint8_t tagOf(std::uint64_t h) { return static_cast<std::uint8_t>(0x80 | (h & 0x7F)); }

}  // namespace

// ---- NameIndex ----

std::uint64_t NameIndex::Finish(std::uint64_t acc, std::size_t len) {
  std::uint64_t x = acc ^ (static_cast<std::uint64_t>(len) * 0xC2B2AE3D27D4EB4Full);
  x ^= x >> 33;
  x *= 0xFF51AFD7ED558CCDull;
  x ^= x >> 33;
  x *= 0xC4CEB9FE1A85EC53ull;
  x ^= x >> 33;
  return x;
}

std::uint64_t NameIndex::Hash(std::string_view s) {
  std::uint64_t acc = 0;
  for (std::size_t i = s.size(); i-- > 0;) acc = Step(acc, static_cast<unsigned char>(s[i]));
  return Finish(acc, s.size());
}

NameIndex::Builder::Builder(std::size_t count, std::size_t bytes) {
  // Load at most 0.8: a missed lookup then scans a handful of tag bytes.
  std::size_t cap = count + count / 4 + 2;
  tags_.assign(cap, 0);
  offsets_.assign(cap, 0);
  arena_.reserve(std::min<std::size_t>(bytes + count, kMaxArena));
}

bool NameIndex::Builder::Add(std::string_view s, std::uint8_t flags) {
  if ((size_ + 2) * 5 > tags_.size() * 4) {
    // More strings than announced: grow, rehashing from the arena.
    std::vector<std::uint8_t> tags(tags_.size() * 2, 0);
    std::vector<std::uint32_t> offsets(tags.size(), 0);
    for (std::size_t i = 0; i < tags_.size(); ++i) {
      if (!tags_[i]) continue;
      std::uint64_t h = Hash(entryAt(arena_, offsets_[i]));
      std::size_t j = homeSlot(h, tags.size());
      while (tags[j]) j = j + 1 == tags.size() ? 0 : j + 1;
      tags[j] = tags_[i];
      offsets[j] = offsets_[i];
    }
    tags_ = std::move(tags);
    offsets_ = std::move(offsets);
  }
  std::uint64_t h = Hash(s);
  std::uint8_t tag = tagOf(h);
  std::size_t i = homeSlot(h, tags_.size());
  for (; tags_[i]; i = i + 1 == tags_.size() ? 0 : i + 1) {
    if (tags_[i] == tag && entryAt(arena_, offsets_[i]) == s) {
      arena_[offsets_[i]] = static_cast<char>(static_cast<unsigned char>(arena_[offsets_[i]]) | flags);
      return true;
    }
  }
  if (arena_.size() + s.size() + 11 > kMaxArena) return false;
  tags_[i] = tag;
  offsets_[i] = static_cast<std::uint32_t>(arena_.size());
  std::size_t len = s.size();
  arena_ += static_cast<char>(flags | (std::min<std::size_t>(len, kShortLen) << kFlagBits));
  if (len >= kShortLen) {
    std::size_t extra = len - kShortLen;
    do {
      unsigned char b = extra & 0x7F;
      extra >>= 7;
      arena_ += static_cast<char>(b | (extra ? 0x80 : 0));
    } while (extra);
  }
  arena_ += s;
  ++size_;
  return true;
}

NameIndex NameIndex::Builder::Finish() && {
  NameIndex idx;
  arena_.shrink_to_fit();
  idx.arena_ = std::move(arena_);
  idx.size_ = size_;
  if (size_ == 0) return idx;  // no index at all for an empty set
  idx.offsets_ = std::move(offsets_);
  idx.tags_ = std::move(tags_);
  return idx;
}

std::uint8_t NameIndex::FindHashed(std::string_view s, std::uint64_t h) const {
  if (size_ == 0) return 0;
  const std::uint8_t tag = tagOf(h);
  const std::size_t cap = tags_.size();
  for (std::size_t i = homeSlot(h, cap); tags_[i]; i = i + 1 == cap ? 0 : i + 1) {
    if (tags_[i] != tag) continue;
    std::uint32_t off = offsets_[i];
    if (entryAt(arena_, off) == s)
      return static_cast<std::uint8_t>(static_cast<unsigned char>(arena_[off]) & ((1u << kFlagBits) - 1));
  }
  return 0;
}

std::size_t NameIndex::ByteSize() const {
  return arena_.capacity() + offsets_.capacity() * sizeof(std::uint32_t) + tags_.capacity();
}

// ---- Automaton ----

Automaton Automaton::Build(std::vector<std::string> patterns) {
  Automaton a;
  patterns.erase(std::remove_if(patterns.begin(), patterns.end(), [](const std::string& p) { return p.empty(); }),
                 patterns.end());
  if (patterns.empty()) return a;
  std::sort(patterns.begin(), patterns.end());

  // A trie built in sorted order: a new node is always its parent's last child, so children come
  // out in byte order without searching. 0 is "none" for child links (the root is nobody's child).
  std::vector<std::uint32_t> firstChild{0}, nextSibling{0}, lastChild{0};
  std::vector<std::uint8_t> label{0};
  std::vector<bool> terminal{false};
  std::vector<std::uint32_t> path{0};  // nodes along the previous pattern, root first
  std::string_view prev;
  for (const std::string& p : patterns) {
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
  lastChild = {};
  patterns = {};

  // Breadth-first renumbering.
  const std::size_t n = label.size();
  std::vector<std::uint32_t> order;
  std::vector<std::uint32_t> parent;
  order.reserve(n);
  parent.reserve(n);
  order.push_back(0);
  parent.push_back(0);
  a.childBegin_.resize(n + 1);
  for (std::size_t q = 0; q < order.size(); ++q) {
    a.childBegin_[q] = static_cast<std::uint32_t>(order.size());
    for (std::uint32_t c = firstChild[order[q]]; c != 0; c = nextSibling[c]) {
      order.push_back(c);
      parent.push_back(static_cast<std::uint32_t>(q));
    }
  }
  a.childBegin_[n] = static_cast<std::uint32_t>(n);
  firstChild = {};
  nextSibling = {};
  a.label_.resize(n);
  std::vector<bool> term(n);
  for (std::size_t i = 0; i < n; ++i) {
    a.label_[i] = label[order[i]];
    term[i] = terminal[order[i]];
  }
  label = {};
  terminal = {};
  order = {};

  for (std::uint32_t c = a.childBegin_[0]; c < a.childBegin_[1]; ++c) a.rootNext_[a.label_[c]] = c;
  a.fail_.resize(n);
  a.fail_[0] = 0;
  for (std::size_t u = 1; u < n; ++u) {
    std::uint32_t f = 0;
    if (parent[u] != 0) {
      std::uint8_t c = a.label_[u];
      for (std::uint32_t s = a.fail_[parent[u]] & kIdMask;; s = a.fail_[s] & kIdMask) {
        if (s == 0) {
          f = a.rootNext_[c];
          break;
        }
        if (std::uint32_t t = a.child(s, c)) {
          f = t;
          break;
        }
      }
    }
    bool accept = term[u] || (a.fail_[f] & kAccept);
    a.fail_[u] = f | (accept ? kAccept : 0);
  }
  return a;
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
    for (;;) {
      if (s == 0) {
        s = rootNext_[c];
        break;
      }
      if (std::uint32_t t = child(s, c)) {
        s = t;
        break;
      }
      s = fail_[s] & kIdMask;
    }
    if (fail_[s] & kAccept) {
      state = s;
      return true;
    }
  }
  state = s;
  return false;
}

std::size_t Automaton::ByteSize() const {
  return sizeof(rootNext_) + childBegin_.capacity() * sizeof(std::uint32_t) + label_.capacity() +
         fail_.capacity() * sizeof(std::uint32_t);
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
  std::uint32_t state = 0;
  if (d.urlWords.Scan(state, "http://") || d.urlWords.Scan(state, h.view())) return Decision::Block;
  return Decision::Allow;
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

const std::vector<std::string>& compiledRules::CategoriesBlocked() const {
  static const std::vector<std::string> none;
  return data_ ? data_->categories : none;
}

bool compiledRules::AppBlocklist() const { return data_ && data_->appBlocklist; }

std::size_t compiledRules::DomainCount() const { return data_ ? data_->domains.size() : 0; }

std::size_t compiledRules::ByteSize() const {
  if (!data_) return 0;
  const Data& d = *data_;
  std::size_t n = sizeof(Data) + d.domains.ByteSize() + d.urlWords.ByteSize() + d.apps.ByteSize() + d.paths.ByteSize();
  n += d.categories.capacity() * sizeof(std::string);
  for (const auto& c : d.categories) n += c.capacity() + 1;
  return n;
}

// ---- compile ----

std::shared_ptr<const compiledRules> compile(const policy::Policy& p) {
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
  const auto& web = p.WebFilter.CustomRules;
  std::size_t count = 0, bytes = 0;
  for (const auto& r : web) {
    if (r.Type == "domain" && !r.Value.empty()) ++count, bytes += r.Value.size() + 1;
  }
  NameIndex::Builder domains(count, bytes);
  std::vector<std::string> urlWords;
  for (const auto& r : web) {
    if (r.Value.empty()) continue;
    if (r.Type == "url" || r.Type == "keyword") {
      if (r.Mode != "block") continue;
      lowerInto(r.Value, buf);
      urlWords.push_back(buf);
    } else if (r.Type == "domain") {
      // Only exactly "allow" allows; any other mode, misspelt or empty, blocks.
      bool allow = r.Mode == "allow";
      lowerInto(r.Value, buf);
      domains.Add(buf, allow ? kDomainAllow : kDomainBlock);
      d->anyDomainAllow |= allow;
    }
  }
  d->domains = std::move(domains).Finish();
  d->urlWords = Automaton::Build(std::move(urlWords));

  d->appBlocklist = p.AppControl.Mode == "blocklist";
  const auto& apps = p.AppControl.Rules;
  count = bytes = 0;
  for (const auto& r : apps) {
    if (r.Mode == "block" && r.Match != "path") ++count, bytes += r.Value.size() + 1;
  }
  NameIndex::Builder exact(count, bytes);
  std::vector<std::string> paths;
  for (const auto& r : apps) {
    if (r.Mode != "block") continue;
    std::string_view v = r.Value;
    if (r.Match == "hash") {
      // The prefix is recognised as written, before lower-casing: "SHA256:" stays part of the value.
      if (v.starts_with("sha256:")) v.remove_prefix(7);
      if (v.empty()) continue;
      lowerInto(v, buf);
      exact.Add(buf, kAppHash);
    } else if (v.empty()) {
      continue;
    } else if (r.Match == "name") {
      lowerInto(v, buf);
      exact.Add(buf, kAppName);
    } else if (r.Match == "publisher") {
      lowerInto(v, buf);
      exact.Add(buf, kAppPublisher);
    } else if (r.Match == "path") {
      lowerInto(v, buf);
      paths.push_back(buf);
    }
  }
  d->apps = std::move(exact).Finish();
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

Decision CurrentRules::EvaluateDNSName(std::string_view name) const { return Get()->evalDNSName(name); }

Decision CurrentRules::EvaluateApp(std::string_view name, std::string_view path, std::string_view publisher,
                                  std::string_view sha256) const {
  return Get()->evalApp(name, path, publisher, sha256);
}

}  // namespace ostrel::enforce
