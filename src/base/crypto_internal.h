// The Ed25519 arithmetic behind the signature check, on libgcrypt's integers and points; also what
// the tests' signer (testing/ed25519.h) builds on.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include <gcrypt.h>

namespace ostrel::base::ed25519 {

struct MpiDeleter {
  void operator()(gcry_mpi_t m) const { gcry_mpi_release(m); }
};
using Mpi = std::unique_ptr<std::remove_pointer_t<gcry_mpi_t>, MpiDeleter>;

Mpi mpi(unsigned long v = 0);
// An integer from little-endian bytes.
Mpi fromLittleEndian(std::string_view le);
// n (below 2^256) as 32 little-endian bytes.
std::string toLittleEndian32(gcry_mpi_t n);
// The order L of the base point.
const Mpi& groupOrder();
// SHA-512 of the parts in order, streamed so that a message of any length can be hashed.
std::string sha512(std::initializer_list<std::string_view> parts);
// The digest as an integer modulo L (RFC 8032 reads SHA-512 output little-endian).
Mpi sha512ModL(std::initializer_list<std::string_view> parts);

struct PointDeleter {
  void operator()(gcry_mpi_point_t p) const { gcry_mpi_point_release(p); }
};
using Point = std::unique_ptr<std::remove_pointer_t<gcry_mpi_point_t>, PointDeleter>;

// libgcrypt's Ed25519 group, for point arithmetic. A context keeps scratch values: one per call.
class Group {
 public:
  Group() {
    if (gcry_mpi_ec_new(&ctx_, nullptr, "Ed25519") != 0) std::abort();
    base_ = Point(gcry_mpi_ec_get_point("g", ctx_, 1));
    if (!base_) std::abort();
  }
  ~Group() { gcry_ctx_release(ctx_); }
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;

  gcry_mpi_point_t base() const { return base_.get(); }
  Point point(gcry_mpi_t x, gcry_mpi_t y) const {
    Mpi one = mpi(1);
    return Point(gcry_mpi_point_set(nullptr, x, y, one.get()));
  }
  Point mul(gcry_mpi_t n, gcry_mpi_point_t p) const {
    Point r(gcry_mpi_point_new(0));
    gcry_mpi_ec_mul(r.get(), n, p, ctx_);
    return r;
  }
  Point add(gcry_mpi_point_t a, gcry_mpi_point_t b) const {
    Point r(gcry_mpi_point_new(0));
    gcry_mpi_ec_add(r.get(), a, b, ctx_);
    return r;
  }
  // The RFC 8032 encoding: y little-endian, the low bit of x in the top bit.
  std::string encode(gcry_mpi_point_t p) const {
    Mpi x = mpi(), y = mpi();
    if (gcry_mpi_ec_get_affine(x.get(), y.get(), p, ctx_) != 0) return std::string(32, '\0');
    std::string enc = toLittleEndian32(y.get());
    if (gcry_mpi_test_bit(x.get(), 0) != 0) enc[31] = static_cast<char>(enc[31] | 0x80);
    return enc;
  }

 private:
  gcry_ctx_t ctx_ = nullptr;
  Point base_;
};

}  // namespace ostrel::base::ed25519
