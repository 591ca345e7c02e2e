// Ed25519 signing, which the agent never does: the development backend and the tests sign
// policies and offers with a 32-byte RFC 8032 secret (seed). Deterministic, as RFC 8032 requires,
// and for messages of any length (libgcrypt's own signing stops at 64 KiB).
#pragma once

#include <string>
#include <string_view>

namespace ostrel::testing {

std::string Ed25519PublicKey(std::string_view seed);
std::string Ed25519Sign(std::string_view seed, std::string_view msg);

}  // namespace ostrel::testing
