#include "base/crypto.h"

#include <array>
#include <cstdlib>
#include <mutex>
#include <optional>

#include <gcrypt.h>

namespace ostrel::base {

void CryptoInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    gcry_check_version(GCRYPT_VERSION);
    // Only public values pass through here: no locked secure memory is needed.
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
  });
}

namespace {

struct SexpDeleter {
  void operator()(gcry_sexp_t s) const { gcry_sexp_release(s); }
};
using Sexp = std::unique_ptr<std::remove_pointer_t<gcry_sexp_t>, SexpDeleter>;

Sexp build(const char* format, auto... args) {
  gcry_sexp_t s = nullptr;
  if (gcry_sexp_build(&s, nullptr, format, args...) != 0) return nullptr;
  return Sexp(s);
}

// The order L of the Ed25519 base point, little-endian.
constexpr unsigned char kGroupOrder[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                           0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                           0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};

// RFC 8032 5.1.7 requires S < L; libgcrypt does not check it, which would let anyone derive a
// second valid signature from a given one.
bool scalarIsCanonical(std::string_view s) {
  for (int i = 31; i >= 0; --i) {
    auto b = static_cast<unsigned char>(s[static_cast<size_t>(i)]);
    if (b != kGroupOrder[i]) return b < kGroupOrder[i];
  }
  return false;  // equal to L
}

}  // namespace

bool Ed25519Verify(std::string_view pub, std::string_view msg, std::string_view sig) {
  if (pub.size() != kEd25519PublicKeySize || sig.size() != kEd25519SignatureSize) return false;
  if (!scalarIsCanonical(sig.substr(32))) return false;
  CryptoInit();
  auto key = build("(public-key (ecc (curve Ed25519) (flags eddsa) (q %b)))", static_cast<int>(pub.size()), pub.data());
  auto s = build("(sig-val (eddsa (r %b) (s %b)))", 32, sig.data(), 32, sig.data() + 32);
  // "flags eddsa" with SHA-512 is RFC 8032's pure Ed25519.
  auto data = build("(data (flags eddsa) (hash-algo sha512) (value %b))", static_cast<int>(msg.size()), msg.data());
  if (!key || !s || !data) return false;
  return gcry_pk_verify(s.get(), data.get(), key.get()) == 0;
}

struct Sha256Hasher::Impl {
  gcry_md_hd_t h = nullptr;
  ~Impl() {
    if (h != nullptr) gcry_md_close(h);
  }
};

Sha256Hasher::Sha256Hasher() : impl_(std::make_unique<Impl>()) {
  CryptoInit();
  // Opening a built-in digest only fails when the library is unusable.
  if (gcry_md_open(&impl_->h, GCRY_MD_SHA256, 0) != 0) std::abort();
}

Sha256Hasher::~Sha256Hasher() = default;

void Sha256Hasher::Update(std::string_view data) { gcry_md_write(impl_->h, data.data(), data.size()); }

std::string Sha256Hasher::Sum() const {
  gcry_md_hd_t copy = nullptr;
  if (gcry_md_copy(&copy, impl_->h) != 0) std::abort();
  const unsigned char* d = gcry_md_read(copy, GCRY_MD_SHA256);
  std::string out(reinterpret_cast<const char*>(d), kSha256Size);
  gcry_md_close(copy);
  return out;
}

std::string Sha256(std::string_view data) {
  CryptoInit();
  std::string out(kSha256Size, '\0');
  gcry_md_hash_buffer(GCRY_MD_SHA256, out.data(), data.data(), data.size());
  return out;
}

namespace {

constexpr std::string_view kB64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<unsigned char, 256> decodeMap() {
  std::array<unsigned char, 256> m{};
  for (auto& v : m) v = 0xFF;
  for (size_t i = 0; i < kB64.size(); ++i) m[static_cast<unsigned char>(kB64[i])] = static_cast<unsigned char>(i);
  return m;
}
constexpr auto kB64Map = decodeMap();

Error corrupt(size_t at) { return Errorf("illegal base64 data at input byte {}", at); }

bool isNewline(char c) { return c == '\n' || c == '\r'; }

// Decodes one group of four symbols starting at si (newlines skipped), appending up to three
// bytes to out. Returns the index after the group; sets err on malformed input.
size_t decodeQuantum(std::string_view src, size_t si, std::string& out, std::optional<Error>& err) {
  std::array<unsigned, 4> d{};
  int dlen = 4;
  for (int j = 0; j < 4; ++j) {
    if (si == src.size()) {
      if (j == 0) return si;
      // Unpadded tail.
      err = corrupt(si - static_cast<size_t>(j));
      return si;
    }
    char in = src[si++];
    unsigned char v = kB64Map[static_cast<unsigned char>(in)];
    if (v != 0xFF) {
      d[j] = v;
      continue;
    }
    if (isNewline(in)) {
      --j;
      continue;
    }
    if (in != '=') {
      err = corrupt(si - 1);
      return si;
    }
    // Padding: only after two or three symbols.
    if (j < 2) {
      err = corrupt(si - 1);
      return si;
    }
    if (j == 2) {
      while (si < src.size() && isNewline(src[si])) ++si;
      if (si == src.size()) {
        err = corrupt(src.size());
        return si;
      }
      if (src[si] != '=') {
        err = corrupt(si - 1);
        return si;
      }
      ++si;
    }
    while (si < src.size() && isNewline(src[si])) ++si;
    // Nothing may follow the padding.
    if (si < src.size()) err = corrupt(si);
    dlen = j;
    break;
  }
  unsigned val = d[0] << 18 | d[1] << 12 | d[2] << 6 | d[3];
  out += static_cast<char>(val >> 16);
  if (dlen >= 3) out += static_cast<char>(val >> 8);
  if (dlen == 4) out += static_cast<char>(val);
  return si;
}

}  // namespace

std::string Base64Encode(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  auto b = [&](size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(data[k])); };
  for (; i + 3 <= data.size(); i += 3) {
    unsigned v = b(i) << 16 | b(i + 1) << 8 | b(i + 2);
    out += kB64[v >> 18 & 63];
    out += kB64[v >> 12 & 63];
    out += kB64[v >> 6 & 63];
    out += kB64[v & 63];
  }
  size_t rest = data.size() - i;
  if (rest == 1) {
    unsigned v = b(i) << 16;
    out += kB64[v >> 18 & 63];
    out += kB64[v >> 12 & 63];
    out += "==";
  } else if (rest == 2) {
    unsigned v = b(i) << 16 | b(i + 1) << 8;
    out += kB64[v >> 18 & 63];
    out += kB64[v >> 12 & 63];
    out += kB64[v >> 6 & 63];
    out += '=';
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  size_t si = 0;
  while (si < text.size()) {
    std::optional<Error> err;
    si = decodeQuantum(text, si, out, err);
    if (err) return Fail(*err);
  }
  return out;
}

std::string HexEncode(std::string_view data) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (char c : data) {
    auto u = static_cast<unsigned char>(c);
    out += digits[u >> 4];
    out += digits[u & 15];
  }
  return out;
}

Result<std::string> HexDecode(std::string_view text) {
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size() / 2);
  size_t i = 0;
  for (; i + 1 < text.size(); i += 2) {
    int hi = val(text[i]);
    if (hi < 0) return Fail(Errorf("hex: invalid byte at input byte {}", i));
    int lo = val(text[i + 1]);
    if (lo < 0) return Fail(Errorf("hex: invalid byte at input byte {}", i + 1));
    out += static_cast<char>(hi << 4 | lo);
  }
  if (i < text.size()) {
    if (val(text[i]) < 0) return Fail(Errorf("hex: invalid byte at input byte {}", i));
    return Fail(Error("hex: odd length hex string"));
  }
  return out;
}

}  // namespace ostrel::base
