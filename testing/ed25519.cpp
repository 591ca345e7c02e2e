/*
 * Derives public keys and signatures from a 32-byte seed. expandSeed hashes the seed with SHA-512,
 * clamps the first half into the secret scalar a and keeps the second half as the nonce prefix.
 * The public key is a times the base point, encoded.
 */
#include "testing/ed25519.h"

#include <utility>

#include "base/crypto.h"
#include "base/crypto_internal.h"

namespace ostrel::testing {

using namespace base::ed25519;

namespace {

// The secret scalar and the nonce prefix of an RFC 8032 secret (section 5.1.5).
std::pair<Mpi, std::string> expandSeed(std::string_view seed) {
  std::string h = sha512({seed});
  // Clears the low three bits and the top bit and sets bit 254, the clamping RFC 8032 applies to
  // the scalar.
  h[0] = static_cast<char>(h[0] & 0xf8);
  h[31] = static_cast<char>((h[31] & 0x7f) | 0x40);
  return {fromLittleEndian(std::string_view(h).substr(0, 32)), h.substr(32)};
}

}  // namespace

std::string Ed25519PublicKey(std::string_view seed) {
  base::CryptoInit();
  const Group g;
  return g.encode(g.mul(expandSeed(seed).first.get(), g.base()).get());
}

std::string Ed25519Sign(std::string_view seed, std::string_view msg) {
  base::CryptoInit();
  const Group g;
  auto [a, prefix] = expandSeed(seed);
  const std::string pub = g.encode(g.mul(a.get(), g.base()).get());
  Mpi r = sha512ModL({prefix, msg});
  const std::string rEnc = g.encode(g.mul(r.get(), g.base()).get());
  Mpi k = sha512ModL({rEnc, pub, msg});
  // S = (r + k a) mod L
  Mpi s = mpi();
  gcry_mpi_mulm(s.get(), k.get(), a.get(), groupOrder().get());
  gcry_mpi_addm(s.get(), s.get(), r.get(), groupOrder().get());
  return rEnc + toLittleEndian32(s.get());
}

}  // namespace ostrel::testing
