#pragma once
// SHA-256 whose running state can be saved as bytes and restored later, so
// that an interrupted transfer resumes hashing where it stopped instead of
// re-reading what it already has. OpenSSL's own block function does the
// work (the same code as Sha256); only the state's storage differs.
//
// Saved form (ours; only this program reads it back): "vsh1", the eight
// chaining words (4 bytes each, big endian), the number of bytes hashed
// (8 bytes, big endian), the pending bytes of the last partial block (that
// number modulo 64 of them), then the first 8 bytes of the SHA-256 of all
// that, which catches a damaged or cut state.

#include <cstdint>
#include <memory>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "crypto/hash.hpp"

struct SHA256state_st;

namespace vumo::crypto {

class ResumableSha256 {
 public:
  ResumableSha256();
  ~ResumableSha256();
  ResumableSha256(ResumableSha256&& other) noexcept;
  ResumableSha256& operator=(ResumableSha256&& other) noexcept;
  ResumableSha256(const ResumableSha256& other);
  ResumableSha256& operator=(const ResumableSha256& other);

  void Update(ByteView data);
  void Update(std::string_view data) { Update(AsBytes(data)); }
  // The digest of everything hashed so far; the state is left as it was, so
  // hashing may go on.
  Digest256 Sum() const;
  // Back to the empty state.
  void Reset();
  // Bytes hashed since the empty state.
  std::uint64_t Size() const;

  // The saved form of the current state.
  Bytes Marshal() const;
  // A hash in the saved state; "hash_state_invalid" for bytes that are not a
  // whole, undamaged saved form.
  static Result<ResumableSha256> Restore(ByteView state);

 private:
  std::unique_ptr<SHA256state_st> ctx_;
};

}  // namespace vumo::crypto
