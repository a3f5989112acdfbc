#pragma once
// AES-256-GCM with a caller-supplied 12-byte nonce and additional data.
// One object holds the key schedule for both directions; each call only sets
// the nonce, so a transfer seals and opens every frame without re-keying,
// in place, without allocating.

#include <array>
#include <cstdint>
#include <memory>

#include "base/bytes.hpp"
#include "base/error.hpp"

namespace vumo::crypto {

inline constexpr std::size_t kAesKeySize = 32;
inline constexpr std::size_t kGcmNonceSize = 12;
inline constexpr std::size_t kGcmTagSize = 16;

using GcmNonce = std::array<std::uint8_t, kGcmNonceSize>;
using GcmTag = std::array<std::uint8_t, kGcmTagSize>;

class AesGcm {
 public:
  // Fails with "key_invalid" unless the key has 32 bytes.
  static Result<AesGcm> New(ByteView key);

  AesGcm(AesGcm&&) noexcept;
  AesGcm& operator=(AesGcm&&) noexcept;
  ~AesGcm();

  // Encrypts data in place and writes the tag.
  void Seal(const GcmNonce& nonce, ByteView aad, MutByteView data, GcmTag& tag);
  // Encrypts plain into out (of the same size; the two are the same bytes
  // or do not overlap at all), so that a frame is sealed where it is sent
  // from without copying the plaintext there first.
  void SealTo(const GcmNonce& nonce, ByteView aad, ByteView plain, MutByteView out, GcmTag& tag);
  // Decrypts data in place when the tag matches; otherwise fails with
  // "aead_open" and the contents of data are unspecified.
  Status Open(const GcmNonce& nonce, ByteView aad, MutByteView data, const GcmTag& tag);
  // Decrypts sealed into out (same size, same bytes or no overlap); on a
  // mismatch out's contents are unspecified.
  Status OpenTo(const GcmNonce& nonce, ByteView aad, ByteView sealed, MutByteView out, const GcmTag& tag);

  // Conveniences for small messages: ciphertext followed by the tag.
  Bytes SealToBytes(const GcmNonce& nonce, ByteView aad, ByteView plain);
  Result<Bytes> OpenFromBytes(const GcmNonce& nonce, ByteView aad, ByteView sealed);

 private:
  struct Impl;
  explicit AesGcm(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vumo::crypto
