/*
 * Converts test vectors between hex and bytes and builds simple byte patterns.
 */
#pragma once
// Helpers shared by the crypto tests.

#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "crypto/encoding.hpp"

namespace vumo::crypto::testing {

// Text that does not decode gives empty bytes and no failure at this point.
inline Bytes Hex(std::string_view hex) {
  auto r = HexDecode(hex);
  return r.ok() ? *r : Bytes{};
}

template <class T>
std::string ToHex(const T& bytes) {
  return HexEncode(ByteView(bytes.data(), bytes.size()));
}

inline Bytes Repeat(std::uint8_t b, std::size_t n) { return Bytes(n, b); }

inline Bytes Range(std::uint8_t from, std::size_t n) {
  Bytes out(n);
  // Values wrap after 255: from 254 with n = 4 gives 254, 255, 0, 1.
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(from + i);
  return out;
}

}  // namespace vumo::crypto::testing
