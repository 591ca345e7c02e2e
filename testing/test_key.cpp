#include "testing/test_key.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <gcrypt.h>

#include "base/crypto.h"

namespace ostrel::testing {
namespace {

[[noreturn]] void die(const char* what, gcry_error_t err) {
  std::fprintf(stderr, "test key: %s: %s\n", what, gcry_strerror(err));
  std::abort();
}

struct SexpDeleter {
  void operator()(gcry_sexp_t s) const { gcry_sexp_release(s); }
};
using Sexp = std::unique_ptr<std::remove_pointer_t<gcry_sexp_t>, SexpDeleter>;

Sexp privateKey(const std::string& seed) {
  gcry_sexp_t s = nullptr;
  if (auto err = gcry_sexp_build(&s, nullptr, "(private-key (ecc (curve Ed25519) (flags eddsa) (d %b)))",
                                 static_cast<int>(seed.size()), seed.data())) {
    die("build key", err);
  }
  return Sexp(s);
}

// The data element of a sexp token as exactly n bytes: libgcrypt may drop leading zero bytes.
std::string tokenBytes(gcry_sexp_t parent, const char* name, size_t n) {
  Sexp tok(gcry_sexp_find_token(parent, name, 0));
  if (!tok) die(name, GPG_ERR_NO_OBJ);
  size_t len = 0;
  const char* data = gcry_sexp_nth_data(tok.get(), 1, &len);
  if (data == nullptr || len > n) die(name, GPG_ERR_INV_LENGTH);
  return std::string(n - len, '\0') + std::string(data, len);
}

}  // namespace

TestKey TestKey::FromSeed(std::string_view seed) {
  base::CryptoInit();
  if (seed.size() != 32) die("seed", GPG_ERR_INV_LENGTH);
  std::string s(seed);
  Sexp key = privateKey(s);
  gcry_ctx_t ctx = nullptr;
  if (auto err = gcry_mpi_ec_new(&ctx, key.get(), nullptr)) die("key context", err);
  gcry_mpi_t q = gcry_mpi_ec_get_mpi("q@eddsa", ctx, 1);
  if (q == nullptr) die("public key", GPG_ERR_NO_OBJ);
  unsigned int bits = 0;
  const void* p = gcry_mpi_get_opaque(q, &bits);
  std::string pub(static_cast<const char*>(p), bits / 8);
  gcry_mpi_release(q);
  gcry_ctx_release(ctx);
  if (pub.size() != 32) die("public key", GPG_ERR_INV_LENGTH);
  return TestKey(std::move(s), std::move(pub));
}

TestKey TestKey::Generate() {
  base::CryptoInit();
  std::string seed(32, '\0');
  gcry_randomize(seed.data(), seed.size(), GCRY_STRONG_RANDOM);
  return FromSeed(seed);
}

std::string TestKey::SignRaw(std::string_view msg) const {
  Sexp key = privateKey(seed_);
  gcry_sexp_t data = nullptr;
  if (auto err = gcry_sexp_build(&data, nullptr, "(data (flags eddsa) (hash-algo sha512) (value %b))",
                                 static_cast<int>(msg.size()), msg.data())) {
    die("build data", err);
  }
  Sexp d(data);
  gcry_sexp_t sig = nullptr;
  if (auto err = gcry_pk_sign(&sig, d.get(), key.get())) die("sign", err);
  Sexp s(sig);
  return tokenBytes(s.get(), "r", 32) + tokenBytes(s.get(), "s", 32);
}

std::string TestKey::Sign(std::string_view msg) const { return base::Base64Encode(SignRaw(msg)); }

std::string TestKey::PublicKeyBase64() const { return base::Base64Encode(pub_); }

}  // namespace ostrel::testing
