// Rule compilation and both verdicts over arbitrary rules and questions, checked against the plain
// algorithm (sets and lists, every parent-domain match a walk over a whole set).
//
// Input: lines. Up to a line "--", each line is a rule: its first byte picks the kind (d domain,
// u URL, k keyword, x an unknown web type; n name, p path, P publisher, h hash, y an unknown match),
// its second the mode (b "block", a "allow", B "Block", A "Allow", anything else ""), the rest of
// the line is the value. After it, each line is a question: a host name (also a URL and a DNS name)
// and a program "name|path|publisher|sha256" cut from the same line.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "check.h"
#include "enforce/rules.h"
#include "enforce/rules_internal.h"

using namespace ostrel;
using enforce::Decision;

namespace {

std::vector<std::string_view> lines(std::string_view in) {
  std::vector<std::string_view> out;
  while (!in.empty()) {
    size_t end = in.find('\n');
    out.push_back(in.substr(0, end));
    if (end == std::string_view::npos) break;
    in.remove_prefix(end + 1);
  }
  return out;
}

std::string modeOf(char c) {
  switch (c) {
    case 'b': return "block";
    case 'a': return "allow";
    case 'B': return "Block";
    case 'A': return "Allow";
    default: return "";
  }
}

struct Slow {
  std::map<std::string, bool> allow, block, names, pubs, hashes;
  std::vector<std::string> words, paths;
};

Slow slowCompile(const policy::Policy& p) {
  Slow s;
  for (const auto& r : p.WebFilter.CustomRules) {
    if (r.Value.empty()) continue;
    std::string v = base::ToLower(r.Value);
    if (r.Type == "domain") (r.Mode == "allow" ? s.allow : s.block)[v] = true;
    if ((r.Type == "url" || r.Type == "keyword") && r.Mode == "block") s.words.push_back(v);
  }
  for (const auto& r : p.AppControl.Rules) {
    if (r.Mode != "block") continue;
    std::string v = r.Value;
    if (r.Match == "hash" && v.starts_with("sha256:")) v = v.substr(7);
    if (v.empty()) continue;
    v = base::ToLower(v);
    if (r.Match == "hash") s.hashes[v] = true;
    if (r.Match == "name") s.names[v] = true;
    if (r.Match == "publisher") s.pubs[v] = true;
    if (r.Match == "path") s.paths.push_back(v);
  }
  return s;
}

bool inOrUnder(const std::string& host, const std::map<std::string, bool>& set) {
  if (set.contains(host)) return true;
  for (const auto& [d, on] : set)
    if (host.ends_with("." + d)) return true;
  return false;
}

bool containsAny(const std::string& text, const std::vector<std::string>& list) {
  for (const auto& e : list)
    if (text.find(e) != std::string::npos) return true;
  return false;
}

Decision slowURL(const Slow& s, std::string_view hostIn, std::string_view urlIn) {
  std::string host = base::ToLower(hostIn), url = base::ToLower(urlIn);
  if (inOrUnder(host, s.allow)) return Decision::Allow;
  if (inOrUnder(host, s.block)) return Decision::Block;
  return containsAny(url, s.words) ? Decision::Block : Decision::Allow;
}

Decision slowApp(const Slow& s, std::string_view name, std::string_view path, std::string_view pub,
                 std::string_view sha) {
  if (s.hashes.contains(base::ToLower(sha)) || s.names.contains(base::ToLower(name)) ||
      s.pubs.contains(base::ToLower(pub)) || containsAny(base::ToLower(path), s.paths))
    return Decision::Block;
  return Decision::Allow;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;  // the plain algorithm is quadratic
  auto all = lines(std::string_view(reinterpret_cast<const char*>(data), size));
  policy::Policy p;
  size_t i = 0;
  for (; i < all.size() && all[i] != "--"; ++i) {
    std::string_view l = all[i];
    if (l.size() < 2) continue;
    std::string mode = modeOf(l[1]);
    std::string value(l.substr(2));
    switch (l[0]) {
      case 'd': p.WebFilter.CustomRules.push_back({"domain", value, mode, ""}); break;
      case 'u': p.WebFilter.CustomRules.push_back({"url", value, mode, ""}); break;
      case 'k': p.WebFilter.CustomRules.push_back({"keyword", value, mode, ""}); break;
      case 'x': p.WebFilter.CustomRules.push_back({"Domain", value, mode, ""}); break;
      case 'n': p.AppControl.Rules.push_back({"name", value, mode}); break;
      case 'p': p.AppControl.Rules.push_back({"path", value, mode}); break;
      case 'P': p.AppControl.Rules.push_back({"publisher", value, mode}); break;
      case 'h': p.AppControl.Rules.push_back({"hash", value, mode}); break;
      case 'y': p.AppControl.Rules.push_back({"Name", value, mode}); break;
      default: break;
    }
  }
  auto fast = enforce::compile(p);
  // Every parent with a name under it laid out as deep: the other way a domain lookup walks.
  auto deep = enforce::compileWith(p, 0);
  const Slow slow = slowCompile(p);
  for (++i; i < all.size(); ++i) {
    std::string_view q = all[i];
    std::string url = "http://" + std::string(q);
    Decision want = slowURL(slow, q, url);
    FUZZ_CHECK(fast->evalURL(q, url) == want);
    FUZZ_CHECK(fast->evalDNSName(q) == want);
    FUZZ_CHECK(deep->evalDNSName(q) == want);
    FUZZ_CHECK(fast->evalURL(q, q) == slowURL(slow, q, q));

    std::string_view part[4];
    std::string_view rest = q;
    for (int k = 0; k < 4; ++k) {
      size_t bar = rest.find('|');
      part[k] = rest.substr(0, bar);
      rest = bar == std::string_view::npos ? std::string_view() : rest.substr(bar + 1);
    }
    FUZZ_CHECK(fast->evalApp(part[0], part[1], part[2], part[3]) == slowApp(slow, part[0], part[1], part[2], part[3]));
  }
  return 0;
}
