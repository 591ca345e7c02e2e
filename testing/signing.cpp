/*
 * Produces documents signed as the backend signs them: a policy gets a leading "signature" member
 * over its canonical body, and an offer's signature covers a pipe-joined message.
 */
#include "testing/signing.h"

#include "base/json.h"
#include "base/text.h"
#include "policy/policy.h"

namespace ostrel::testing {

base::Result<std::string> SignPolicy(const TestKey& key, std::string_view doc) {
  ASSIGN_OR_RETURN(std::string body, policy::canonicalBody(doc));
  std::string_view rest = base::TrimSpace(doc);
  // Expects the trimmed doc to start with '{'; for "{}" the rest is "}", so no comma is added and
  // the result is {"signature":"..."}.
  rest.remove_prefix(1);  // '{'
  std::string out = "{\"signature\":\"" + key.Sign(body) + "\"";
  if (base::TrimSpace(rest) != "}") out += ",";
  out += rest;
  return out;
}

std::string SignOffer(const TestKey& key, std::string_view version, std::string_view sha256,
                      std::string_view traySha256) {
  std::string msg = "ostrel-update|v1|" + std::string(version) + "|" + base::AsciiLower(sha256) + "|" +
                    base::AsciiLower(traySha256);
  return key.Sign(msg);
}

}  // namespace ostrel::testing
