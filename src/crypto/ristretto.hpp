#pragma once
// The ristretto255 prime-order group (libsodium), for the code-based key
// agreement. Elements and scalars are 32-byte canonical encodings.

#include <array>
#include <cstdint>

#include "base/bytes.hpp"
#include "base/error.hpp"

namespace vumo::crypto::ristretto {

using Element = std::array<std::uint8_t, 32>;
using Scalar = std::array<std::uint8_t, 32>;

// The one-way map of 64 uniform bytes to an element (RFC 9496 §4.3.4).
Element FromUniform(ByteView bytes64);
// A 64-byte value reduced modulo the group order.
Scalar ReduceScalar(ByteView bytes64);
Scalar RandomScalar();
Scalar ScalarMul(const Scalar& a, const Scalar& b);
Scalar ScalarAdd(const Scalar& a, const Scalar& b);
Scalar ScalarNegate(const Scalar& a);

// True for a canonical encoding of an element other than the identity.
// (libsodium's own validity check accepts the identity, 32 zero bytes.)
bool IsValidNonIdentity(ByteView element);
bool IsIdentity(ByteView element);

// scalar * element; fails with "ristretto_invalid" for a non-canonical or
// identity input and for an identity result.
Result<Element> Mul(const Scalar& scalar, ByteView element);
// scalar * generator; fails with "ristretto_invalid" for a zero scalar.
Result<Element> MulBase(const Scalar& scalar);
Result<Element> Add(ByteView p, ByteView q);
Result<Element> Sub(ByteView p, ByteView q);

}  // namespace vumo::crypto::ristretto
