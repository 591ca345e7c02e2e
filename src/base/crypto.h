// Signature checks, digests and the byte encodings the agent's wire formats use.
// Byte strings are carried in std::string / std::string_view. Everything here is built on libgcrypt.
#pragma once

#include <memory>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ostrel::base {

// Initialises libgcrypt once per process; safe from any thread. Every function here calls it;
// code that uses libgcrypt directly calls it first.
void CryptoInit();

inline constexpr size_t kEd25519PublicKeySize = 32;
inline constexpr size_t kEd25519SignatureSize = 64;

// Success when pub is a 32-byte Ed25519 public key that can verify anything: its canonical
// encoding (y < p) decodes to a point of the curve (RFC 8032 section 5.1.3) outside the subgroup
// of small order, and neither coordinate lies below 2^192 (libgcrypt aborts the process on such a
// point; an honestly generated key has one with probability 2^-63). Errors read "ed25519: ...".
Result<void> Ed25519CheckPublicKey(std::string_view pub);

// Plain Ed25519 (RFC 8032: no context, no pre-hashing). True only when sig is a valid 64-byte
// signature of msg under pub; a key that Ed25519CheckPublicKey refuses is false, never an abort.
// The message may be of any length.
bool Ed25519Verify(std::string_view pub, std::string_view msg, std::string_view sig);
// The same with the message in pieces: message(write) calls write with each piece in order, so a
// message of any size is verified without being held whole.
bool Ed25519VerifyPieces(std::string_view pub,
                         const std::function<void(const std::function<void(std::string_view)>&)>& message,
                         std::string_view sig);

inline constexpr size_t kSha256Size = 32;

// SHA-256 of data: 32 raw bytes.
std::string Sha256(std::string_view data);

// SHA-256 over data given in pieces (a download streamed to disk).
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(const Sha256Hasher&) = delete;
  Sha256Hasher& operator=(const Sha256Hasher&) = delete;

  void Update(std::string_view data);
  // The digest of everything given so far: 32 raw bytes. The hasher may keep being fed.
  std::string Sum() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// SHA-256, in lower-case hexadecimal, of what read gives (into buf, at most n bytes; 0 at the end,
// negative on failure) piece after piece; empty when a read fails.
std::string Sha256Stream(const std::function<std::ptrdiff_t(char* buf, std::size_t n)>& read);

// Standard Base64 (RFC 4648 section 4) with '=' padding.
std::string Base64Encode(std::string_view data);
// Strict standard Base64: the standard alphabet only ('-' and '_' are refused), '=' padding
// required, carriage returns and line feeds skipped anywhere. Errors read
// "illegal base64 data at input byte N" with N the offset into text.
Result<std::string> Base64Decode(std::string_view text);

// Lower-case hexadecimal.
std::string HexEncode(std::string_view data);
// Upper- or lower-case hexadecimal of even length. Errors read "hex: odd length hex string" or
// "hex: invalid byte at input byte N".
Result<std::string> HexDecode(std::string_view text);

}  // namespace ostrel::base
