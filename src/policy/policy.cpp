#include "policy/policy.h"

#include <algorithm>

#include "base/crypto.h"
#include "base/json_reader.h"
#include "base/json_text.h"
#include "base/json_writer.h"
#include "base/text.h"

namespace ostrel::policy {

namespace json = base::json;
using base::Fail;
using base::Result;

namespace {

// The canonical body sorts the top-level members, so their order is outside the signature. Two
// names the typed reading takes for one field (equal but for letter case) would let a reordering
// change what is read without touching the signature.
Result<void> noCaseTwins(std::string_view doc) {
  ASSIGN_OR_RETURN(auto members, json::SplitObject(doc));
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

}  // namespace

Result<std::string> canonicalBody(std::string_view doc) {
  RETURN_IF_ERROR(json::Validate(doc), "policy: canonicalize");
  ASSIGN_OR_RETURN(auto members, json::SplitObject(doc), "policy: canonicalize");
  // Sorted by name bytes; a repeated name keeps its last value (Verify refuses such documents).
  std::map<std::string, std::string_view> sorted;
  for (const auto& m : members) sorted[m.name] = m.raw;
  sorted["signature"] = "\"\"";
  std::string out = "{";
  for (const auto& [name, raw] : sorted) {
    if (out.size() > 1) out += ',';
    json::WriteString(out, name);
    out += ':';
    out += json::Compact(raw);
  }
  out += '}';
  return out;
}

Result<Policy> Verify(std::string_view doc, std::string_view pubkey) {
  if (pubkey.empty()) return Fail("policy: no verification key configured");
  // Repeated names are refused at any depth: the canonical body keeps the last of them, a reader
  // may take another or merge them, and what is applied would not be what was signed.
  RETURN_IF_ERROR(json::Validate(doc, json::Names::kUnique), "policy: parse");
  Policy p;
  RETURN_IF_ERROR(json::Unmarshal(doc, p), "policy: parse");
  // null reads as an empty policy; it is not a policy anyone signed.
  if (base::TrimSpace(doc) == "null") return Fail("policy: parse: document is null, not an object");
  RETURN_IF_ERROR(noCaseTwins(doc), "policy: parse");
  ASSIGN_OR_RETURN(auto sig, base::Base64Decode(p.Signature), "policy: decode signature");
  ASSIGN_OR_RETURN(auto body, canonicalBody(doc));
  if (!base::Ed25519Verify(pubkey, body, sig)) return Fail("policy: signature verification failed");
  return p;
}

Result<void> CheckRollback(std::int64_t held, std::int64_t incoming) {
  if (incoming > held) return {};
  return Fail("policy: version is not newer than the held version");
}

}  // namespace ostrel::policy
