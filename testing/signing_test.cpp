/*
 * Checks that signed policies pass policy::Verify with the key, including an empty object and one
 * padded with spaces, and that an offer's signature covers lower-cased digests.
 */
#include "testing/signing.h"

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "policy/policy.h"

namespace ostrel::testing {
namespace {

TEST(Signing, PoliciesVerifyAndOffersCoverTheirDigests) {
  TestKey key = TestKey::Generate();
  for (std::string_view doc : {std::string_view(R"( {"version": 4, "policy_id": "p"} )"), std::string_view("{}")}) {
    auto signed_ = SignPolicy(key, doc);
    ASSERT_TRUE(signed_) << signed_.error().text();
    auto p = policy::Verify(*signed_, key.PublicKey());
    EXPECT_TRUE(p) << *signed_;
  }
  std::string sig = SignOffer(key, "1.4.0", "ABCDEF");
  // "ABCDEF" is signed as "abcdef", and the tray digest defaults to empty, leaving the trailing
  // '|'.
  EXPECT_TRUE(base::Ed25519Verify(key.PublicKey(), "ostrel-update|v1|1.4.0|abcdef|", base::Base64Decode(sig).value()));
}

}  // namespace
}  // namespace ostrel::testing
