// Documents signed the way the backend signs them, for tests that play the backend.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "testing/test_key.h"

namespace ostrel::testing {

// doc (a JSON object without a "signature" member) with the member "signature" added first,
// holding key's signature over the policy's canonical body.
base::Result<std::string> SignPolicy(const TestKey& key, std::string_view doc);

// The signature of an update offer: "ostrel-update|v1|" version "|" agent digest "|" tray digest,
// the digests lower-cased.
std::string SignOffer(const TestKey& key, std::string_view version, std::string_view sha256,
                      std::string_view traySha256 = "");

}  // namespace ostrel::testing
