#include "policy/policy.h"

#include "base/crypto.h"
#include "base/json_reader.h"
#include "base/json_text.h"
#include "base/json_writer.h"
#include "base/text.h"

namespace ostrel::policy {

using base::Fail;
using base::Result;

Result<std::string> canonicalBody(std::string_view doc) {
  if (auto ok = base::json::Validate(doc); !ok) return Fail(base::Wrap("policy: canonicalize: ", ok.error()));
  auto members = base::json::SplitObject(doc);
  if (!members) return Fail(base::Wrap("policy: canonicalize: ", members.error()));
  // Sorted by name bytes; a repeated name keeps its last value.
  std::map<std::string, std::string_view> sorted;
  for (const auto& m : *members) sorted[m.name] = m.raw;
  sorted["signature"] = "\"\"";
  std::string out = "{";
  for (const auto& [name, raw] : sorted) {
    if (out.size() > 1) out += ',';
    base::json::WriteString(out, name);
    out += ':';
    out += base::json::Compact(raw);
  }
  out += '}';
  return out;
}

Result<Policy> Verify(std::string_view doc, std::string_view pubkey) {
  if (pubkey.empty()) return Fail("policy: no verification key configured");
  Policy p;
  if (auto r = base::json::Unmarshal(doc, p); !r) return Fail(base::Wrap("policy: parse: ", r.error()));
  // null reads as an empty policy; it is not a policy anyone signed.
  if (base::TrimSpace(doc) == "null") return Fail("policy: parse: document is null, not an object");
  auto sig = base::Base64Decode(p.Signature);
  if (!sig) return Fail(base::Wrap("policy: decode signature: ", sig.error()));
  auto body = canonicalBody(doc);
  if (!body) return Fail(body.error());
  if (!base::Ed25519Verify(pubkey, *body, *sig)) return Fail("policy: signature verification failed");
  return p;
}

Result<void> CheckRollback(std::int64_t held, std::int64_t incoming) {
  if (incoming > held) return {};
  return Fail("policy: version is not newer than the held version");
}

}  // namespace ostrel::policy
