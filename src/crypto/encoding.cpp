/*
 * Converts byte strings to base32, base64, base64url and hexadecimal text and back, compares
 * buffers in constant time, and frames fields with a length. The base32 and base64 decoders look
 * each character up in a table built at compile time from the alphabet the encoder writes, so the
 * two directions can't drift apart. Bits pass through a small integer accumulator and leave it in
 * groups of 5, 6 or 8. A decoder never skips a character it doesn't know: it refuses the whole
 * text. No function here keeps state between calls.
 */
#include "crypto/encoding.hpp"

#include <openssl/crypto.h>

#include <array>
#include <cstdint>

namespace vumo::crypto {
namespace {

constexpr char kBase32[] = "abcdefghijklmnopqrstuvwxyz234567";
constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kBase64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

using Table = std::array<std::int8_t, 256>;

// Inverts an alphabet: the entry at a character's code is its digit value, and -1 marks characters
// outside it. With fold_case a capital shares the value of its small letter, so 'b' and 'B' both
// give 1 in base32.
constexpr Table MakeTable(const char* alphabet, int size, bool fold_case) {
  Table t{};
  // Zero is the value of the first digit, so a table left zero-filled would read unknown
  // characters as that digit.
  for (auto& v : t) v = -1;
  for (int i = 0; i < size; ++i) {
    auto c = static_cast<unsigned char>(alphabet[i]);
    t[c] = static_cast<std::int8_t>(i);
    if (fold_case && c >= 'a' && c <= 'z') t[c - 'a' + 'A'] = static_cast<std::int8_t>(i);
  }
  return t;
}

constexpr Table kBase32Table = MakeTable(kBase32, 32, true);
// No case folding here: 'A' is 0 and 'a' is 26, so case carries data.
constexpr Table kBase64Table = MakeTable(kBase64, 64, false);
constexpr Table kBase64UrlTable = MakeTable(kBase64Url, 64, false);

// Turns each 3 bytes into 4 digits, then handles 1 or 2 leftover bytes. For "fo", v is 0x666F00
// and the digits are 25, 38 and 60, giving "Zm8", plus one "=" when pad is set.
std::string Base64With(ByteView data, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  std::size_t rest = data.size() - i;
  if (rest > 0) {
    // The unused low bits stay zero, which Base64Digits insists on when it reads the text back.
    std::uint32_t v = std::uint32_t{data[i]} << 16;
    if (rest == 2) v |= std::uint32_t{data[i + 1]} << 8;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (rest == 2) out += alphabet[(v >> 6) & 63];
    if (pad) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

// Decodes unpadded base64 digits; trailing bits must be zero.
Result<Bytes> Base64Digits(std::string_view text, const Table& table) {
  // One digit beyond whole groups of four holds 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return Error("encoding_invalid");
  Bytes out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char ch : text) {
    // The cast keeps the index within 0 to 255 where char is signed.
    int v = table[static_cast<unsigned char>(ch)];
    if (v < 0) return Error("encoding_invalid");
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      // Keeps just the bits not yet written. For "Zg" the accumulator is 1632 with 12 bits: 1632
      // >> 4 is 0x66 and nothing remains. "Zh" gives 1633, which leaves 1 behind and is refused
      // after the loop.
      acc &= (1u << bits) - 1;
    }
  }
  if (acc != 0) return Error("encoding_invalid");
  return out;
}

}  // namespace

// Writes a digit whenever 5 bits are ready. For "f" (0x66) the top five bits are 12, "m"; the
// remaining three, 110, are filled with zeros on the right to 24, "y".
std::string Base32Encode(ByteView data) {
  std::string out;
  out.reserve((data.size() * 8 + 4) / 5);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::uint8_t b : data) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out += kBase32[(acc >> bits) & 31];
    }
    // Fewer than 5 bits remain here, so the accumulator never needs more than 12, however long the
    // input.
    acc &= (1u << bits) - 1;
  }
  if (bits > 0) out += kBase32[(acc << (5 - bits)) & 31];
  return out;
}

Result<Bytes> Base32Decode(std::string_view text) {
  // Valid unpadded lengths leave 0, 2, 4, 5 or 7 digits in the last group.
  std::size_t rem = text.size() % 8;
  // These lengths would leave 5 or more spare bits, so the last digit would add no byte: 3 digits
  // make 15 bits, one byte and 7 over.
  if (rem == 1 || rem == 3 || rem == 6) return Error("encoding_invalid");
  Bytes out;
  out.reserve(text.size() * 5 / 8);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char ch : text) {
    int v = kBase32Table[static_cast<unsigned char>(ch)];
    if (v < 0) return Error("encoding_invalid");
    acc = (acc << 5) | static_cast<std::uint32_t>(v);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  if (acc != 0) return Error("encoding_invalid");
  return out;
}

std::string Base64Encode(ByteView data) { return Base64With(data, kBase64, true); }

// Strips at most two "=" and leaves the rest to Base64Digits. In "Z===" a third "=" stays behind,
// isn't in the table and is refused.
Result<Bytes> Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return Error("encoding_invalid");
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  return Base64Digits(text.substr(0, text.size() - pad), kBase64Table);
}

std::string Base64UrlEncode(ByteView data) { return Base64With(data, kBase64Url, false); }

Result<Bytes> Base64UrlDecode(std::string_view text) { return Base64Digits(text, kBase64UrlTable); }

std::string HexEncode(ByteView data) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (std::uint8_t b : data) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

Result<Bytes> HexDecode(std::string_view text) {
  if (text.size() % 2 != 0) return Error("encoding_invalid");
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Bytes out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = nibble(text[2 * i]);
    int lo = nibble(text[2 * i + 1]);
    // Both digits are checked before they are combined, so a -1 never reaches the shift.
    if (hi < 0 || lo < 0) return Error("encoding_invalid");
    out[i] = static_cast<std::uint8_t>((hi << 4) | lo);
  }
  return out;
}

bool ConstantTimeEqual(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  // An empty view may have a null data pointer, so it is answered without the library call.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Checks the size before writing, so out is unchanged on failure. The field "ab" is appended as 00
// 02 61 62.
Status AppendLp(Bytes& out, ByteView field) {
  if (field.size() > 0xFFFF) return Error("field_too_long");
  std::uint8_t len[2];
  PutU16BE(len, static_cast<std::uint16_t>(field.size()));
  out.insert(out.end(), len, len + 2);
  out.insert(out.end(), field.begin(), field.end());
  return Ok();
}

// The lengths keep field boundaries distinct: {"ab", "c"} and {"a", "bc"} give different bytes,
// though their plain concatenations are equal.
Result<Bytes> Lp(std::initializer_list<ByteView> fields) {
  Bytes out;
  std::size_t total = 0;
  for (auto f : fields) total += 2 + f.size();
  out.reserve(total);
  for (auto f : fields) VUMO_TRY_STATUS(AppendLp(out, f));
  return out;
}

}  // namespace vumo::crypto
