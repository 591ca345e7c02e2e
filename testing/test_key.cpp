/*
 * Makes Ed25519 test keys from a 32-byte seed or from libgcrypt's strong random source, and signs
 * messages as raw bytes or as Base64.
 */
#include "testing/test_key.h"

#include <cstdio>
#include <cstdlib>

#include <gcrypt.h>

#include "base/crypto.h"
#include "testing/ed25519.h"

namespace ostrel::testing {

TestKey TestKey::FromSeed(std::string_view seed) {
  // A seed of the wrong length aborts the process instead of returning an error.
  if (seed.size() != 32) {
    std::fprintf(stderr, "test key: seed is %zu bytes, want 32\n", seed.size());
    std::abort();
  }
  return TestKey(std::string(seed), Ed25519PublicKey(seed));
}

TestKey TestKey::Generate() {
  // libgcrypt is initialised before randomness is drawn from it.
  base::CryptoInit();
  std::string seed(32, '\0');
  gcry_randomize(seed.data(), seed.size(), GCRY_STRONG_RANDOM);
  return FromSeed(seed);
}

std::string TestKey::SignRaw(std::string_view msg) const { return Ed25519Sign(seed_, msg); }

std::string TestKey::Sign(std::string_view msg) const { return base::Base64Encode(SignRaw(msg)); }

std::string TestKey::PublicKeyBase64() const { return base::Base64Encode(pub_); }

}  // namespace ostrel::testing
