#pragma once
// Ed25519 signatures and X25519 key exchange (OpenSSL 3).

#include <array>
#include <cstdint>

#include "base/bytes.hpp"
#include "base/error.hpp"

namespace vumo::crypto {

using Key32 = std::array<std::uint8_t, 32>;
using Signature64 = std::array<std::uint8_t, 64>;

// An Ed25519 key made from its 32-byte seed (the RFC 8032 private key).
class Ed25519Key {
 public:
  static Result<Ed25519Key> FromSeed(ByteView seed);
  static Ed25519Key Generate();

  const Key32& seed() const { return seed_; }
  const Key32& public_key() const { return public_; }
  Signature64 Sign(ByteView message) const;

 private:
  Ed25519Key() = default;
  Key32 seed_{};
  Key32 public_{};
};

// True when sig is a valid signature of message under the 32-byte public key.
bool Ed25519Verify(ByteView public_key, ByteView message, ByteView signature);

// An X25519 private key with its public value.
class X25519Key {
 public:
  static Result<X25519Key> FromPrivate(ByteView private_key);
  static X25519Key Generate();

  const Key32& private_key() const { return private_; }
  const Key32& public_key() const { return public_; }
  // The shared secret with a peer's public value; an all-zero result (a
  // low-order peer key) is refused with "kx_invalid", as is a key that is not
  // 32 bytes.
  Result<Key32> Shared(ByteView peer_public) const;

 private:
  X25519Key() = default;
  Key32 private_{};
  Key32 public_{};
};

}  // namespace vumo::crypto
