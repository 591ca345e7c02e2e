// The policy on arbitrary bytes: parsing, the canonical body, Verify and VerifyLean never crash and
// refuse alike, and a document that gets as far as its signature check has the same canonical body
// and the same reading however its top level is ordered or spaced: the signature covers exactly
// what is applied.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/crypto.h"
#include "base/json_reader.h"
#include "base/json_text.h"
#include "base/json_writer.h"
#include "check.h"
#include "policy/policy.h"

namespace json = ostrel::base::json;
namespace policy = ostrel::policy;

namespace {

// The public key of RFC 8032's first test vector: nothing here is signed with its secret.
const std::string& key() {
  static const std::string k = ostrel::base::HexDecode("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a").value();
  return k;
}

// The typed reading as comparable text.
std::string reading(std::string_view doc) {
  policy::Policy p;
  FUZZ_CHECK(json::Unmarshal(doc, p));
  return json::Marshal(p).value_or("unwritable");
}

// The same object with its top-level members in reverse order.
std::string reversed(std::string_view doc) {
  auto members = json::SplitObject(doc).value();
  std::reverse(members.begin(), members.end());
  std::string out = "{";
  for (const auto& m : members) {
    if (out.size() > 1) out += ',';
    json::WriteString(out, m.name);
    out += ':';
    out += m.raw;
  }
  return out + "}";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto body = policy::canonicalBody(text);
  if (body) FUZZ_CHECK(json::Validate(*body));
  auto verified = policy::Verify(text, key());
  FUZZ_CHECK(!verified);
  const std::string& why = verified.error().text();
  FUZZ_CHECK(why.rfind("policy: ", 0) == 0);
  // The agent's own check, which keeps the rule lists as text, refuses with the same words.
  auto lean = policy::VerifyLean(ostrel::base::SharedText::Of(std::string(text)), key());
  FUZZ_CHECK(!lean && lean.error().text() == why);
  if (why.rfind("policy: parse: ", 0) == 0) return 0;

  // Past the parse: the same document respaced or reordered at the top level (which the canonical
  // body ignores) verifies no differently and reads the same.
  FUZZ_CHECK(body);
  const std::string want = reading(text);
  for (const std::string& variant : {json::Indent(text), json::Compact(text), reversed(text)}) {
    auto again = policy::Verify(variant, key());
    FUZZ_CHECK(!again && again.error().text() == why);
    auto variantBody = policy::canonicalBody(variant);
    FUZZ_CHECK(variantBody && *variantBody == *body);
    FUZZ_CHECK(reading(variant) == want);
  }
  return 0;
}
