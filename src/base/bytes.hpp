/*
 * Converts between text and bytes and stores integers in big-endian order, whatever the byte order
 * of the machine. The view helpers share the caller's memory while the others copy. The Put and
 * Get functions check no bounds, so the pointer must have room for the full width.
 */
#pragma once
// Byte buffers and views used across the program.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vumo {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using MutByteView = std::span<std::uint8_t>;

// The view does not own its bytes: the text must outlive it.
inline ByteView AsBytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline std::string_view AsChars(ByteView b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }
inline Bytes ToBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
inline std::string ToString(ByteView b) { return std::string(AsChars(b)); }

// `b` must not point into `out`, since inserting may move the buffer it is read from.
inline void Append(Bytes& out, ByteView b) { out.insert(out.end(), b.begin(), b.end()); }
inline void Append(Bytes& out, std::string_view s) { Append(out, AsBytes(s)); }

inline void PutU16BE(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
inline void PutU32BE(std::uint8_t* p, std::uint32_t v) {
  // Fills from the last byte backwards, taking the low 8 bits each time: 0x01020304 puts 04 in
  // p[3] and 01 in p[0].
  for (int i = 3; i >= 0; --i, v >>= 8) p[i] = static_cast<std::uint8_t>(v);
}
inline void PutU64BE(std::uint8_t* p, std::uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<std::uint8_t>(v);
}
inline std::uint16_t GetU16BE(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
inline std::uint32_t GetU32BE(const std::uint8_t* p) {
  // Each byte is widened to unsigned first; as a plain int, a top byte of 0x80 or more shifted by
  // 24 would not fit.
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
inline std::uint64_t GetU64BE(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

}  // namespace vumo
