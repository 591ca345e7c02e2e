/*
 * Checks FromSeed and SignRaw against fixed expected public-key and signature bytes for a known
 * seed and two-byte message, and that generated keys differ, round-trip through Base64 and give
 * verifiable signatures.
 */
#include "testing/test_key.h"

#include <gtest/gtest.h>

#include "base/crypto.h"

namespace ostrel::testing {
namespace {

TEST(TestKey, SeedGivesTheRfc8032KeyAndSignature) {
  auto seed = base::HexDecode("c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7").value();
  auto key = TestKey::FromSeed(seed);
  EXPECT_EQ(base::HexEncode(key.PublicKey()), "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025");
  EXPECT_EQ(base::HexEncode(key.SignRaw(std::string("\xaf\x82", 2))),
            "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e97"
            "16ed28dc027beceea1ec40a");
}

TEST(TestKey, SignaturesVerify) {
  auto key = TestKey::Generate();
  // Two separately generated keys must differ, which shows that Generate draws fresh randomness.
  EXPECT_NE(key.PublicKey(), TestKey::Generate().PublicKey());
  auto pub = base::Base64Decode(key.PublicKeyBase64()).value();
  EXPECT_EQ(pub, key.PublicKey());
  // Enough signatures that some r or s begins with a zero byte.
  for (int i = 0; i < 300; ++i) {
    std::string msg = "message " + std::to_string(i);
    auto sig = base::Base64Decode(key.Sign(msg)).value();
    // A size of exactly 64 shows a signature whose r or s starts with a zero byte is not
    // shortened.
    ASSERT_EQ(sig.size(), 64u);
    ASSERT_TRUE(base::Ed25519Verify(pub, msg, sig)) << i;
  }
}

}  // namespace
}  // namespace ostrel::testing
