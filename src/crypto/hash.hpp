#pragma once
// SHA-256 (incremental, OpenSSL) and SHA-512.

#include <array>
#include <cstdint>

#include "base/bytes.hpp"

struct evp_md_ctx_st;

namespace vumo::crypto {

using Digest256 = std::array<std::uint8_t, 32>;
using Digest512 = std::array<std::uint8_t, 64>;

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&& other) noexcept;
  Sha256& operator=(Sha256&& other) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Update(ByteView data);
  void Update(std::string_view data) { Update(AsBytes(data)); }
  // Returns the digest and starts over, so one object serves many files.
  Digest256 Final();
  void Reset();

 private:
  evp_md_ctx_st* ctx_;
};

Digest256 Sha256Digest(ByteView data);
inline Digest256 Sha256Digest(std::string_view data) { return Sha256Digest(AsBytes(data)); }
Digest512 Sha512Digest(ByteView data);

}  // namespace vumo::crypto
