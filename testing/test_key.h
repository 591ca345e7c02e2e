// An Ed25519 key pair for tests that need signed documents (policies, update offers).
#pragma once

#include <string>
#include <string_view>

namespace ostrel::testing {

class TestKey {
 public:
  // A fresh random key.
  static TestKey Generate();
  // The key of a 32-byte RFC 8032 secret (seed), for fixed test data.
  static TestKey FromSeed(std::string_view seed);

  // The signature of msg: standard Base64 of the 64 bytes, and the raw bytes.
  std::string Sign(std::string_view msg) const;
  std::string SignRaw(std::string_view msg) const;

  const std::string& PublicKey() const { return pub_; }  // 32 raw bytes
  std::string PublicKeyBase64() const;

 private:
  TestKey(std::string seed, std::string pub) : seed_(std::move(seed)), pub_(std::move(pub)) {}
  std::string seed_;
  std::string pub_;
};

}  // namespace ostrel::testing
