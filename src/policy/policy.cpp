#include "policy/policy.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <exception>

#include "base/crypto.h"
#include "base/json_reader.h"
#include "base/json_text.h"
#include "base/json_writer.h"
#include "base/tasks.h"
#include "base/text.h"

namespace ostrel::policy {

namespace json = base::json;
using base::Fail;
using base::Result;

namespace {

// The canonical body sorts the top-level members, so their order is outside the signature. Two
// names the typed reading takes for one field (equal but for letter case) would let a reordering
// change what is read without touching the signature.
Result<void> noCaseTwins(const std::vector<json::Member>& members) {
  std::vector<std::pair<std::string, std::string_view>> folded;
  folded.reserve(members.size());
  for (const auto& m : members) folded.emplace_back(base::ToLower(m.name), m.name);
  std::sort(folded.begin(), folded.end());
  for (size_t i = 1; i < folded.size(); ++i) {
    if (folded[i].first == folded[i - 1].first) {
      return Fail(fmt::format("members {} and {} differ only in letter case", base::Quote(folded[i - 1].second),
                              base::Quote(folded[i].second)));
    }
  }
  return {};
}

bool named(std::string_view name, std::string_view key) {
  return name == key || json::detail::FoldEqual(name, key);
}

// The scanner of the rule lists. They come from a document that passed validation, so it only
// finds where things end; types are checked as the typed reading checks them.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skipBlanks(std::string_view t, std::size_t i) {
  while (i < t.size() && isBlank(t[i])) ++i;
  return i;
}

// Bytes that end a run inside a string: 1 the quote and the backslash, 2 bytes beyond ASCII.
constexpr std::array<std::uint8_t, 256> kStringStops = [] {
  std::array<std::uint8_t, 256> t{};
  t['"'] = t['\\'] = 1;
  for (int c = 0x80; c < 0x100; ++c) t[c] = 2;
  return t;
}();

// Past the string token that starts at i; plain when it holds no escape and no byte beyond ASCII,
// so that its text between the quotes is its value.
std::size_t skipString(std::string_view t, std::size_t i, bool& plain) {
  plain = true;
  for (++i;; ++i) {
    while (kStringStops[static_cast<unsigned char>(t[i])] == 0) ++i;
    char c = t[i];
    if (c == '"') return i + 1;
    plain = false;
    if (c == '\\') ++i;
  }
}

// Past the value that starts at i.
std::size_t skipValue(std::string_view t, std::size_t i) {
  bool plain = true;
  if (t[i] == '"') return skipString(t, i, plain);
  if (t[i] == '{' || t[i] == '[') {
    int depth = 0;
    for (;; ++i) {
      char c = t[i];
      if (c == '"') {
        i = skipString(t, i, plain) - 1;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        return i + 1;
      }
    }
  }
  while (i < t.size() && t[i] != ',' && t[i] != '}' && t[i] != ']' && !isBlank(t[i])) ++i;
  return i;
}

// A string token's text: in place when it is plain, else decoded into scratch.
Result<std::string_view> stringOf(std::string_view token, bool plain, std::string& scratch, bool& lasting) {
  if (plain) return token.substr(1, token.size() - 2);
  ASSIGN_OR_RETURN(scratch, json::Unquote(token));
  lasting = false;
  return std::string_view(scratch);
}

// Where splitValid puts the members of a member's object value, or null to skip over it.
using Nest = std::function<std::vector<json::Member>*(std::string_view name)>;

// The members of the object at text[i] == '{' of validated text, as json::SplitObject gives them,
// found without checking the text again; *end receives the index past the object. A member whose
// value is an object and for which nest gives a place has that object split there in the same
// pass, rather than skipped and split again later.
std::vector<json::Member> splitValid(std::string_view text, std::size_t i, std::size_t* end = nullptr,
                                     const Nest& nest = nullptr) {
  std::vector<json::Member> out;
  std::size_t j = skipBlanks(text, i + 1);
  while (text[j] != '}') {
    bool plain = true;
    std::size_t nameEnd = skipString(text, j, plain);
    std::string_view token = text.substr(j, nameEnd - j);
    std::string name = plain ? std::string(token.substr(1, token.size() - 2)) : json::Unquote(token).value_or("");
    j = skipBlanks(text, skipBlanks(text, nameEnd) + 1);
    std::vector<json::Member>* into = nest && text[j] == '{' ? nest(name) : nullptr;
    std::size_t valueEnd;
    if (into) {
      *into = splitValid(text, j, &valueEnd);
    } else {
      valueEnd = skipValue(text, j);
    }
    out.push_back({std::move(name), text.substr(j, valueEnd - j)});
    j = skipBlanks(text, valueEnd);
    if (text[j] == ',') j = skipBlanks(text, j + 1);
  }
  if (end) *end = j + 1;
  return out;
}

// Walks a rule list's text: each item as the typed reading would read it into a WebRule (web) or
// an AppRule, its members matched by name exactly or in other letter case, the last one that is
// not null counting. f may be null: then only the types are checked. One pass over the bytes.
Result<void> walkRules(std::string_view list, bool web, std::string_view path,
                       const std::function<void(const RuleView&)>* f) {
  if (list.empty() || list == "null") return {};
  if (list.front() != '[') return Fail(json::detail::TypeError(json::detail::KindOf(list), path, "array"));
  const std::string_view keys[] = {web ? "type" : "match", "value", "mode", "note"};
  const std::size_t nKeys = web ? 4 : 3;
  std::string paths[4];
  for (std::size_t k = 0; k < nKeys; ++k) paths[k] = json::detail::Join(path, keys[k]);
  std::string scratch[4], name;
  std::size_t i = skipBlanks(list, 1);
  while (list[i] != ']') {
    std::size_t end;
    RuleView view;
    if (list[i] == 'n') {
      end = i + 4;  // null
    } else if (list[i] != '{') {
      end = skipValue(list, i);
      return Fail(json::detail::TypeError(json::detail::KindOf(list.substr(i, end - i)), path, "object"));
    } else {
      std::string_view got[4];
      std::size_t j = skipBlanks(list, i + 1);
      while (list[j] != '}') {
        bool plain = true;
        std::size_t nameEnd = skipString(list, j, plain);
        bool ignored = true;
        ASSIGN_OR_RETURN(std::string_view n, stringOf(list.substr(j, nameEnd - j), plain, name, ignored));
        j = skipBlanks(list, skipBlanks(list, nameEnd) + 1);
        std::size_t k = 0;
        while (k < nKeys && n != keys[k]) ++k;
        if (k == nKeys) {
          k = 0;
          while (k < nKeys && !json::detail::FoldEqual(keys[k], n)) ++k;
        }
        std::size_t valueEnd;
        if (list[j] == '"') {
          valueEnd = skipString(list, j, plain);
          if (k < nKeys) {
            ASSIGN_OR_RETURN(got[k], stringOf(list.substr(j, valueEnd - j), plain, scratch[k], view.Lasting));
          }
        } else {
          valueEnd = skipValue(list, j);
          std::string_view raw = list.substr(j, valueEnd - j);
          if (k < nKeys && raw != "null") {
            return Fail(json::detail::TypeError(json::detail::KindOf(raw), paths[k], "string"));
          }
        }
        j = skipBlanks(list, valueEnd);
        if (list[j] == ',') j = skipBlanks(list, j + 1);
      }
      end = j + 1;
      view.Kind = got[0];
      view.Value = got[1];
      view.Mode = got[2];
    }
    if (f) (*f)(view);
    i = skipBlanks(list, end);
    if (list[i] == ',') i = skipBlanks(list, i + 1);
  }
  return {};
}

// An object's text, given its members, without those named key (or key in other letter case); the
// last of them that is not null goes to list.
std::string without(const std::vector<json::Member>& members, std::string_view key, std::string_view& list) {
  std::string out = "{";
  for (const auto& m : members) {
    if (named(m.name, key)) {
      if (m.raw != "null") list = m.raw;
      continue;
    }
    if (out.size() > 1) out += ',';
    json::WriteString(out, m.name);
    out += ':';
    out += m.raw;
  }
  out += '}';
  return out;
}

// The typed reading of doc into p, but for the two rule lists, which go to lists as text (their
// types not checked yet: typeErrors); the top-level members go to members.
Result<void> readLean(std::string_view doc, Policy& p, RuleText& lists, std::vector<json::Member>& members) {
  std::string_view trimmed = base::TrimSpace(doc);
  if (trimmed.empty() || trimmed.front() != '{') return json::Unmarshal(doc, p);
  // The members of web_filter and app_control objects, in document order.
  std::deque<std::vector<json::Member>> inner;
  members = splitValid(trimmed, 0, nullptr, [&](std::string_view name) -> std::vector<json::Member>* {
    return named(name, "web_filter") || named(name, "app_control") ? &inner.emplace_back() : nullptr;
  });
  std::string head = "{";
  std::size_t next = 0;
  for (const auto& m : members) {
    std::string_view raw = m.raw;
    std::string replaced;
    if (named(m.name, "web_filter") && raw.front() == '{') {
      replaced = without(inner[next++], "custom_rules", lists.web);
      raw = replaced;
    } else if (named(m.name, "app_control") && raw.front() == '{') {
      replaced = without(inner[next++], "rules", lists.app);
      raw = replaced;
    }
    if (head.size() > 1) head += ',';
    json::WriteString(head, m.name);
    head += ':';
    head += raw;
  }
  head += '}';
  return json::Unmarshal(head, p);
}

// The type error the typed reading of doc gives, if any, given how its lean reading went (head:
// readLean's result, which took the rule lists apart into lists). One failing part's error is the
// typed reading's own; of two or more, the typed reading would report the first in the document,
// so it is asked (a document that fails twice is refused anyway, and what it costs is no matter).
Result<void> typeErrors(std::string_view doc, Result<void> head, const RuleText& lists) {
  Result<void> web = walkRules(lists.web, true, "web_filter.custom_rules", nullptr);
  Result<void> app = walkRules(lists.app, false, "app_control.rules", nullptr);
  const int failed = !head + !web + !app;
  if (failed > 1) {
    Policy typed;
    if (auto r = json::Unmarshal(doc, typed); !r) return r;
  }
  return !head ? head : !web ? web : app;
}

// The canonical body of a document's top-level members, a piece at a time: a body of tens of
// megabytes is hashed without being held. compact: the document is its own Compact form already
// (as most are), so its values are written as they are.
void canonicalPieces(const std::vector<json::Member>& members, bool compact,
                     const std::function<void(std::string_view)>& write) {
  // Sorted by name bytes; a repeated name keeps its last value (Verify refuses such documents).
  std::map<std::string_view, std::string_view> sorted;
  for (const auto& m : members) sorted[m.name] = m.raw;
  sorted["signature"] = "\"\"";
  std::string head;
  bool first = true;
  for (const auto& [name, raw] : sorted) {
    head = first ? "{" : ",";
    first = false;
    json::WriteString(head, name);
    head += ':';
    write(head);
    if (compact) {
      write(raw);
    } else {
      json::CompactTo(raw, write);
    }
  }
  write("}");
}

// The checks and the signature of Verify, over a validated document already read into p; members
// are its top-level members when the reading split them already; compact as Validate found it.
Result<void> checkSigned(std::string_view doc, const Policy& p, std::string_view pubkey, bool compact,
                         const std::vector<json::Member>* members = nullptr) {
  // null reads as an empty policy; it is not a policy anyone signed.
  if (base::TrimSpace(doc) == "null") return Fail("policy: parse: document is null, not an object");
  std::vector<json::Member> own;
  if (!members) {
    ASSIGN_OR_RETURN(own, json::SplitObject(doc), "policy: parse");
    members = &own;
  }
  RETURN_IF_ERROR(noCaseTwins(*members), "policy: parse");
  ASSIGN_OR_RETURN(auto sig, base::Base64Decode(p.Signature), "policy: decode signature");
  auto body = [members, compact](const std::function<void(std::string_view)>& write) {
    canonicalPieces(*members, compact, write);
  };
  if (!base::Ed25519VerifyPieces(pubkey, body, sig)) return Fail("policy: signature verification failed");
  return {};
}

}  // namespace

Result<std::string> canonicalBody(std::string_view doc) {
  bool compact = false;
  RETURN_IF_ERROR(json::Validate(doc, json::Names::kMayRepeat, &compact), "policy: canonicalize");
  ASSIGN_OR_RETURN(auto members, json::SplitObject(doc), "policy: canonicalize");
  std::string out;
  canonicalPieces(members, compact, [&](std::string_view piece) { out += piece; });
  return out;
}

Result<Policy> Verify(std::string_view doc, std::string_view pubkey) {
  if (pubkey.empty()) return Fail("policy: no verification key configured");
  // Repeated names are refused at any depth: the canonical body keeps the last of them, a reader
  // may take another or merge them, and what is applied would not be what was signed.
  bool compact = false;
  RETURN_IF_ERROR(json::Validate(doc, json::Names::kUnique, &compact), "policy: parse");
  Policy p;
  RETURN_IF_ERROR(json::Unmarshal(doc, p), "policy: parse");
  RETURN_IF_ERROR(checkSigned(doc, p, pubkey, compact));
  return p;
}

Result<Policy> VerifyLean(std::shared_ptr<const base::SharedText> doc, std::string_view pubkey) {
  return VerifyLean(std::move(doc), pubkey, nullptr);
}

Result<Policy> VerifyLean(std::shared_ptr<const base::SharedText> doc, std::string_view pubkey,
                          const std::function<void(const Policy&)>& beside) {
  if (pubkey.empty()) return Fail("policy: no verification key configured");
  std::string_view text = doc->View();
  // Every pass below reads the text front to back.
  base::PageReleaser releasing(*doc);
  bool compact = false;
  RETURN_IF_ERROR(json::Validate(text, json::Names::kUnique, &compact), "policy: parse");
  Policy p;
  auto lists = std::make_shared<RuleText>();
  std::vector<json::Member> members;
  if (Result<void> head = readLean(text, p, *lists, members); !head) {
    RETURN_IF_ERROR(typeErrors(text, std::move(head), *lists), "policy: parse");
  }
  lists->doc = doc;
  p.Lists = std::move(lists);
  auto check = [&]() -> Result<void> {
    RETURN_IF_ERROR(typeErrors(text, {}, *p.Lists), "policy: parse");
    return checkSigned(text, p, pubkey, compact, members.empty() ? nullptr : &members);
  };
  if (!beside) {
    RETURN_IF_ERROR(check());
    return p;
  }
  // p is only read from here until both are done. The checks take the second thread: what beside
  // allocates (a compile's tables) stays with the caller's allocator arena, where it is returned
  // as it would be without a second thread.
  Result<void> checked;
  std::exception_ptr thrown;
  base::Tasks verifier("policy-verify", 1);  // waited for on every way out, a throw of beside's too
  auto started = verifier.Start([&] {
    try {
      checked = check();
    } catch (...) {
      thrown = std::current_exception();
    }
  });
  if (!started) {
    RETURN_IF_ERROR(check());  // no second thread to be had: one after the other
    beside(p);
    return p;
  }
  beside(p);
  verifier.Wait();
  if (thrown) std::rethrow_exception(thrown);
  RETURN_IF_ERROR(checked);
  return p;
}

void ForEachWebRule(const Policy& p, const std::function<void(const RuleView&)>& f) {
  if (p.Lists) {
    (void)walkRules(p.Lists->web, true, "", &f);  // checked by VerifyLean
  }
  for (const WebRule& r : p.WebFilter.CustomRules) f(RuleView{r.Type, r.Value, r.Mode});
}

void ForEachAppRule(const Policy& p, const std::function<void(const RuleView&)>& f) {
  if (p.Lists) {
    (void)walkRules(p.Lists->app, false, "", &f);
  }
  for (const AppRule& r : p.AppControl.Rules) f(RuleView{r.Match, r.Value, r.Mode});
}

Result<void> CheckRollback(std::int64_t held, std::int64_t incoming) {
  if (incoming > held) return {};
  return Fail("policy: version is not newer than the held version");
}

}  // namespace ostrel::policy
