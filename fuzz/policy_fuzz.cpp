// The policy on arbitrary bytes (links policy and ostrel_testing): parsing, the canonical body and
// Verify never crash; a document signed as the backend signs it verifies, and verifies to the same
// policy however its top level is ordered or spaced.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json_reader.h"
#include "base/json_text.h"
#include "base/json_writer.h"
#include "policy/policy.h"
#include "testing/test_key.h"

namespace json = ostrel::base::json;
namespace policy = ostrel::policy;

namespace {

#define CHECK(cond)                                                      \
  do {                                                                   \
    if (!(cond)) {                                                       \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                      \
    }                                                                    \
  } while (false)

const ostrel::testing::TestKey& key() {
  static const auto k = ostrel::testing::TestKey::FromSeed(std::string(32, '\x07'));
  return k;
}

// The policy's own reading, with the signature left out, as comparable text.
std::string reading(policy::Policy p) {
  p.Signature.clear();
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

void checkSame(const ostrel::base::Result<policy::Policy>& want, std::string_view doc) {
  auto got = policy::Verify(doc, key().PublicKey());
  CHECK(got.has_value() == want.has_value());
  if (want) CHECK(reading(*got) == reading(*want));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto body = policy::canonicalBody(text);
  if (body) CHECK(json::Validate(*body));
  auto plain = policy::Verify(text, key().PublicKey());
  CHECK(!plain || body);

  // Sign the document as the backend would: the signature over its canonical body, put in front.
  auto members = json::SplitObject(text);
  if (!members || !body) return 0;
  for (const auto& m : *members) {
    if (m.name == "signature") return 0;
  }
  std::string_view rest = text.substr(text.find('{') + 1);
  std::string signed_ = "{\"signature\":\"" + key().Sign(*body) + "\"";
  if (!members->empty()) signed_ += ",";
  signed_ += rest;

  auto verified = policy::Verify(signed_, key().PublicKey());
  if (verified) {
    policy::Policy direct;
    CHECK(json::Unmarshal(text, direct));
    CHECK(reading(*verified) == reading(direct));
  } else {
    // A genuine signature is never the reason for a refusal.
    const std::string& e = verified.error().text();
    CHECK(e.rfind("policy: parse: ", 0) == 0);
  }
  checkSame(verified, json::Indent(signed_));
  checkSame(verified, json::Compact(signed_));
  checkSame(verified, reversed(signed_));
  return 0;
}
