// Ed25519 with arbitrary keys and signatures: every call ends in an answer (never the crypto
// library's abort), and only a key that passes the public key check can verify anything.
// Input: 32 bytes of key, 64 of signature, the rest the message (shorter inputs give short keys
// and signatures). The first 32 bytes also serve as a secret: what it signs verifies under its key.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/crypto.h"
#include "check.h"
#include "testing/ed25519.h"

using namespace ostrel::base;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string_view pub = in.substr(0, std::min<size_t>(in.size(), kEd25519PublicKeySize));
  in.remove_prefix(pub.size());
  std::string_view sig = in.substr(0, std::min<size_t>(in.size(), kEd25519SignatureSize));
  std::string_view msg = in.substr(sig.size());

  auto keyOk = Ed25519CheckPublicKey(pub);
  FUZZ_CHECK(keyOk || keyOk.error().text().rfind("ed25519: public key ", 0) == 0);
  bool good = Ed25519Verify(pub, msg, sig);
  FUZZ_CHECK(!good || keyOk);
  // The signature binds the message: one more byte never verifies as well.
  if (good) FUZZ_CHECK(!Ed25519Verify(pub, std::string(msg) + '\0', sig));
  if (pub.size() == kEd25519PublicKeySize) {
    std::string derived = ostrel::testing::Ed25519PublicKey(pub);
    std::string own = ostrel::testing::Ed25519Sign(pub, msg);
    FUZZ_CHECK(!Ed25519CheckPublicKey(derived) || Ed25519Verify(derived, msg, own));
  }
  return 0;
}
