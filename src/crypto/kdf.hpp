#pragma once
// HMAC-SHA256, HKDF-SHA256 (RFC 5869) and PBKDF2-HMAC-SHA256.

#include <cstddef>
#include <cstdint>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "crypto/hash.hpp"

namespace vumo::crypto {

Digest256 HmacSha256(ByteView key, ByteView data);

// Incremental HMAC for messages built from several pieces.
class HmacSha256Stream {
 public:
  explicit HmacSha256Stream(ByteView key);
  ~HmacSha256Stream();
  HmacSha256Stream(const HmacSha256Stream&) = delete;
  HmacSha256Stream& operator=(const HmacSha256Stream&) = delete;
  void Update(ByteView data);
  void Update(std::string_view data) { Update(AsBytes(data)); }
  Digest256 Final();

 private:
  struct Impl;
  Impl* impl_;
};

Digest256 HkdfExtract(ByteView salt, ByteView ikm);
// Fails with "kdf_length" above 255 * 32 bytes, the HKDF limit.
Result<Bytes> HkdfExpand(ByteView prk, ByteView info, std::size_t length);
Result<Bytes> HkdfSha256(ByteView ikm, ByteView salt, ByteView info, std::size_t length);
// For the common fixed 32-byte output.
Digest256 HkdfSha256Key(ByteView ikm, ByteView salt, ByteView info);

Result<Bytes> Pbkdf2Sha256(ByteView password, ByteView salt, std::uint32_t iterations, std::size_t length);

}  // namespace vumo::crypto
