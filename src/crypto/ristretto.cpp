/*
 * Wraps libsodium's ristretto255 functions so that a bad encoding comes back as an error, while a
 * wrong length for a uniform input ends the program. Mul puts its element through ValidElement,
 * which also refuses the identity. Add and Sub test just the length and the top bit and leave the
 * other decoding checks to libsodium, so the identity is allowed there, both as an operand and as
 * a result.
 */
#include "crypto/ristretto.hpp"

#include <sodium.h>

#include <cstdlib>
#include <cstring>

namespace vumo::crypto::ristretto {
namespace {

// sodium_init returns 1 when the library was already set up, so just a negative value is a
// failure. The static runs it once, even when several threads arrive together.
void EnsureInit() {
  static const bool ok = sodium_init() >= 0;
  if (!ok) std::abort();
}

// libsodium 1.0.18 ignores the top bit of an encoding, so a share with it
// set would decode to the same element as the canonical one; RFC 9496 refuses
// it (the value is not below p), and so do we.
bool TopBitClear(ByteView e) { return e.size() == 32 && (e[31] & 0x80) == 0; }

bool ValidElement(ByteView e) {
  // TopBitClear has to come first: it also proves that there are 32 bytes for libsodium to read.
  return TopBitClear(e) && crypto_core_ristretto255_is_valid_point(e.data()) == 1 && !IsIdentity(e);
}

}  // namespace

bool IsIdentity(ByteView element) {
  if (element.size() != 32) return false;
  static const std::uint8_t kZero[32] = {};
  // Compares in constant time, so the duration does not tell how many bytes matched.
  return sodium_memcmp(element.data(), kZero, 32) == 0;
}

bool IsValidNonIdentity(ByteView element) {
  EnsureInit();
  return ValidElement(element);
}

Element FromUniform(ByteView bytes64) {
  EnsureInit();
  if (bytes64.size() != 64) std::abort();
  Element e;
  crypto_core_ristretto255_from_hash(e.data(), bytes64.data());
  return e;
}

Scalar ReduceScalar(ByteView bytes64) {
  EnsureInit();
  // The library call reads 64 bytes whatever the view holds. With uniform input of that length,
  // reducing by an order near 2^252 leaves only a negligible bias.
  if (bytes64.size() != 64) std::abort();
  Scalar s;
  crypto_core_ristretto255_scalar_reduce(s.data(), bytes64.data());
  return s;
}

Scalar RandomScalar() {
  EnsureInit();
  Scalar s;
  // Never zero, so MulBase can take the result. The bytes come from libsodium's own generator and
  // not from RandomFill, so ScopedRandomOverride has no effect on them.
  crypto_core_ristretto255_scalar_random(s.data());
  return s;
}

Scalar ScalarMul(const Scalar& a, const Scalar& b) {
  Scalar s;
  crypto_core_ristretto255_scalar_mul(s.data(), a.data(), b.data());
  return s;
}

Scalar ScalarAdd(const Scalar& a, const Scalar& b) {
  Scalar s;
  crypto_core_ristretto255_scalar_add(s.data(), a.data(), b.data());
  return s;
}

Scalar ScalarNegate(const Scalar& a) {
  Scalar s;
  crypto_core_ristretto255_scalar_negate(s.data(), a.data());
  return s;
}

Result<Element> Mul(const Scalar& scalar, ByteView element) {
  EnsureInit();
  if (!ValidElement(element)) return Error("ristretto_invalid");
  Element out;
  // libsodium refuses an identity result itself (return -1).
  if (crypto_scalarmult_ristretto255(out.data(), scalar.data(), element.data()) != 0) {
    return Error("ristretto_invalid");
  }
  return out;
}

Result<Element> MulBase(const Scalar& scalar) {
  EnsureInit();
  Element out;
  if (crypto_scalarmult_ristretto255_base(out.data(), scalar.data()) != 0) return Error("ristretto_invalid");
  return out;
}

Result<Element> Add(ByteView p, ByteView q) {
  EnsureInit();
  if (!TopBitClear(p) || !TopBitClear(q)) return Error("ristretto_invalid");
  Element out;
  if (crypto_core_ristretto255_add(out.data(), p.data(), q.data()) != 0) return Error("ristretto_invalid");
  return out;
}

Result<Element> Sub(ByteView p, ByteView q) {
  EnsureInit();
  if (!TopBitClear(p) || !TopBitClear(q)) return Error("ristretto_invalid");
  Element out;
  if (crypto_core_ristretto255_sub(out.data(), p.data(), q.data()) != 0) return Error("ristretto_invalid");
  return out;
}

}  // namespace vumo::crypto::ristretto
