#include "base/crypto.h"

#include <array>
#include <cstdlib>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <utility>

#include <gcrypt.h>

#include "base/crypto_internal.h"
#include "base/text.h"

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

// The order L of the Ed25519 base point, little-endian.
constexpr unsigned char kGroupOrder[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                           0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                           0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};

}  // namespace

namespace ed25519 {

Mpi mpi(unsigned long v) {
  Mpi m(gcry_mpi_new(0));
  gcry_mpi_set_ui(m.get(), v);
  return m;
}

Mpi fromLittleEndian(std::string_view le) {
  std::string be(le.rbegin(), le.rend());
  gcry_mpi_t raw = nullptr;
  if (gcry_mpi_scan(&raw, GCRYMPI_FMT_USG, be.data(), be.size(), nullptr) != 0) std::abort();
  return Mpi(raw);
}

std::string toLittleEndian32(gcry_mpi_t n) {
  unsigned char be[32];
  size_t written = 0;
  if (gcry_mpi_print(GCRYMPI_FMT_USG, be, sizeof be, &written, n) != 0) std::abort();
  std::string le(32, '\0');
  for (size_t i = 0; i < written; ++i) le[i] = static_cast<char>(be[written - 1 - i]);
  return le;
}

const Mpi& groupOrder() {
  static const Mpi l = fromLittleEndian({reinterpret_cast<const char*>(kGroupOrder), sizeof kGroupOrder});
  return l;
}

std::string sha512(std::initializer_list<std::string_view> parts) {
  gcry_md_hd_t h = nullptr;
  if (gcry_md_open(&h, GCRY_MD_SHA512, 0) != 0) std::abort();
  for (auto part : parts) gcry_md_write(h, part.data(), part.size());
  std::string out(reinterpret_cast<const char*>(gcry_md_read(h, GCRY_MD_SHA512)), 64);
  gcry_md_close(h);
  return out;
}

Mpi sha512ModL(std::initializer_list<std::string_view> parts) {
  Mpi k = fromLittleEndian(sha512(parts));
  gcry_mpi_mod(k.get(), k.get(), groupOrder().get());
  return k;
}

}  // namespace ed25519

namespace {

using namespace ed25519;

// RFC 8032 5.1.7 requires S < L; libgcrypt does not check it, which would let anyone derive a
// second valid signature from a given one.
bool scalarIsCanonical(std::string_view s) {
  for (int i = 31; i >= 0; --i) {
    auto b = static_cast<unsigned char>(s[static_cast<size_t>(i)]);
    if (b != kGroupOrder[i]) return b < kGroupOrder[i];
  }
  return false;  // equal to L
}

// Arithmetic modulo p = 2^255 - 19 with libgcrypt's general MPI functions. Its curve contexts
// reduce modulo this prime with code that assumes full-size operands, which is the fault the
// public key check keeps away from them; so the check itself does not use them.
class Field {
 public:
  Field() : p_(mpi(1)), d_(mpi()), sqrtM1_(mpi()) {
    gcry_mpi_mul_2exp(p_.get(), p_.get(), 255);
    gcry_mpi_sub_ui(p_.get(), p_.get(), 19);
    // d = -121665 / 121666
    Mpi den = mpi(121666);
    gcry_mpi_invm(d_.get(), den.get(), p_.get());
    d_ = mul(sub(mpi(0).get(), mpi(121665).get()).get(), d_.get());
    // sqrt(-1) = 2^((p-1)/4)
    Mpi e = sub(p_.get(), mpi(1).get());
    gcry_mpi_rshift(e.get(), e.get(), 2);
    gcry_mpi_powm(sqrtM1_.get(), mpi(2).get(), e.get(), p_.get());
  }

  gcry_mpi_t p() const { return p_.get(); }
  gcry_mpi_t d() const { return d_.get(); }
  gcry_mpi_t sqrtM1() const { return sqrtM1_.get(); }

  Mpi add(gcry_mpi_t a, gcry_mpi_t b) const { return op(gcry_mpi_addm, a, b); }
  Mpi sub(gcry_mpi_t a, gcry_mpi_t b) const { return op(gcry_mpi_subm, a, b); }
  Mpi mul(gcry_mpi_t a, gcry_mpi_t b) const { return op(gcry_mpi_mulm, a, b); }
  Mpi pow(gcry_mpi_t a, gcry_mpi_t e) const { return op(gcry_mpi_powm, a, e); }
  Mpi div(gcry_mpi_t a, gcry_mpi_t b) const {
    Mpi inv = mpi();
    gcry_mpi_invm(inv.get(), b, p_.get());
    return mul(a, inv.get());
  }

 private:
  Mpi op(void (*f)(gcry_mpi_t, gcry_mpi_t, gcry_mpi_t, gcry_mpi_t), gcry_mpi_t a, gcry_mpi_t b) const {
    Mpi r = mpi();
    f(r.get(), a, b, p_.get());
    return r;
  }

  Mpi p_, d_, sqrtM1_;
};

// The point doubled on -x^2 + y^2 = 1 + d x^2 y^2 (affine; the denominators equal 1 +- d x^2 y^2,
// which never vanish as d is not a square).
void doublePoint(const Field& f, Mpi& x, Mpi& y) {
  Mpi xx = f.mul(x.get(), x.get()), yy = f.mul(y.get(), y.get());
  Mpi xy = f.mul(x.get(), y.get());
  Mpi nx = f.div(f.add(xy.get(), xy.get()).get(), f.sub(yy.get(), xx.get()).get());
  Mpi ny = f.div(f.add(yy.get(), xx.get()).get(), f.sub(f.add(mpi(2).get(), xx.get()).get(), yy.get()).get());
  x = std::move(nx);
  y = std::move(ny);
}

// A point of the curve from its RFC 8032 encoding (section 5.1.3): y little-endian in the low 255
// bits, the sign of x in the top bit. Refuses y >= p and encodings of no point.
Result<std::pair<Mpi, Mpi>> decodePoint(const Field& f, std::string_view enc) {
  unsigned char be[32];
  for (size_t i = 0; i < 32; ++i) be[i] = static_cast<unsigned char>(enc[31 - i]);
  const bool xOdd = (be[0] & 0x80) != 0;
  be[0] &= 0x7f;
  gcry_mpi_t raw = nullptr;
  if (gcry_mpi_scan(&raw, GCRYMPI_FMT_USG, be, sizeof be, nullptr) != 0) return Fail("ed25519: public key unreadable");
  Mpi y(raw);
  const Error notOnCurve("ed25519: public key is not a point of the curve");
  if (gcry_mpi_cmp(y.get(), f.p()) >= 0) return Fail(notOnCurve);

  // x^2 = (y^2 - 1) / (d y^2 + 1); a root candidate is (x^2)^((p+3)/8), else that times sqrt(-1).
  Mpi yy = f.mul(y.get(), y.get());
  Mpi one = mpi(1);
  Mpi x2 = f.div(f.sub(yy.get(), one.get()).get(), f.add(f.mul(f.d(), yy.get()).get(), one.get()).get());
  Mpi e = mpi();
  gcry_mpi_add_ui(e.get(), f.p(), 3);
  gcry_mpi_rshift(e.get(), e.get(), 3);
  Mpi x = f.pow(x2.get(), e.get());
  if (gcry_mpi_cmp(f.mul(x.get(), x.get()).get(), x2.get()) != 0) x = f.mul(x.get(), f.sqrtM1());
  if (gcry_mpi_cmp(f.mul(x.get(), x.get()).get(), x2.get()) != 0) return Fail(notOnCurve);
  if (gcry_mpi_cmp_ui(x.get(), 0) == 0 && xOdd) return Fail(notOnCurve);
  if ((gcry_mpi_test_bit(x.get(), 0) != 0) != xOdd) x = f.sub(mpi(0).get(), x.get());
  return std::pair{std::move(x), std::move(y)};
}

const Field& field() {
  static const Field f;
  return f;
}

}  // namespace

namespace {

// The key's point, when the key passes Ed25519CheckPublicKey.
Result<std::pair<Mpi, Mpi>> checkedKeyPoint(std::string_view pub) {
  if (pub.size() != kEd25519PublicKeySize) return Fail(Errorf("ed25519: public key is {} bytes, want 32", pub.size()));
  CryptoInit();
  const Field& f = field();
  ASSIGN_OR_RETURN(auto xy, decodePoint(f, pub));
  const auto& [x, y] = xy;

  // Small order: [8]P is the neutral point (0, 1).
  Mpi x8 = f.add(x.get(), mpi(0).get()), y8 = f.add(y.get(), mpi(0).get());
  for (int i = 0; i < 3; ++i) doublePoint(f, x8, y8);
  if (gcry_mpi_cmp_ui(x8.get(), 0) == 0 && gcry_mpi_cmp_ui(y8.get(), 1) == 0)
    return Fail("ed25519: public key is of small order");

  if (gcry_mpi_get_nbits(x.get()) <= 192 || gcry_mpi_get_nbits(y.get()) <= 192)
    return Fail("ed25519: public key not supported: a coordinate below 2^192");
  return xy;
}

}  // namespace

Result<void> Ed25519CheckPublicKey(std::string_view pub) {
  RETURN_IF_ERROR(checkedKeyPoint(pub));
  return {};
}

bool Ed25519Verify(std::string_view pub, std::string_view msg, std::string_view sig) {
  return Ed25519VerifyPieces(pub, [msg](const std::function<void(std::string_view)>& write) { write(msg); }, sig);
}

bool Ed25519VerifyPieces(std::string_view pub,
                         const std::function<void(const std::function<void(std::string_view)>&)>& message,
                         std::string_view sig) {
  if (pub.size() != kEd25519PublicKeySize || sig.size() != kEd25519SignatureSize) return false;
  if (!scalarIsCanonical(sig.substr(32))) return false;
  auto a = checkedKeyPoint(pub);
  if (!a) return false;
  // RFC 8032 section 5.1.7, cofactorless: [S]B - [k]A must encode to R, with k = SHA-512(R || A || M).
  // The message is hashed in one stream, so its length has no limit.
  const std::string_view r = sig.substr(0, 32);
  Mpi s = fromLittleEndian(sig.substr(32));
  gcry_md_hd_t h = nullptr;
  if (gcry_md_open(&h, GCRY_MD_SHA512, 0) != 0) std::abort();
  gcry_md_write(h, r.data(), r.size());
  gcry_md_write(h, pub.data(), pub.size());
  message([h](std::string_view piece) { gcry_md_write(h, piece.data(), piece.size()); });
  Mpi k = fromLittleEndian(std::string_view(reinterpret_cast<const char*>(gcry_md_read(h, GCRY_MD_SHA512)), 64));
  gcry_md_close(h);
  gcry_mpi_mod(k.get(), k.get(), groupOrder().get());
  const Group g;
  Mpi negX = field().sub(mpi(0).get(), a->first.get());
  Point minusA = g.point(negX.get(), a->second.get());
  Point q = g.add(g.mul(s.get(), g.base()).get(), g.mul(k.get(), minusA.get()).get());
  return g.encode(q.get()) == r;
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

std::string Sha256Stream(const std::function<std::ptrdiff_t(char* buf, std::size_t n)>& read) {
  Sha256Hasher h;
  std::string buf(std::size_t{1} << 16, '\0');
  for (;;) {
    std::ptrdiff_t n = read(buf.data(), buf.size());
    if (n < 0) return {};
    if (n == 0) return HexEncode(h.Sum());
    h.Update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
  }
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
  std::string out;
  out.reserve(data.size() * 2);
  for (char c : data) AppendHex(out, static_cast<unsigned char>(c));
  return out;
}

Result<std::string> HexDecode(std::string_view text) {
  auto val = HexValue;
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
