#pragma once
// Text encodings of bytes, constant-time comparison and length-prefixed
// framing of signed and hashed byte strings.

#include <initializer_list>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/error.hpp"

namespace vumo::crypto {

// RFC 4648 base32 alphabet in lower case, without padding.
std::string Base32Encode(ByteView data);
// Accepts lower or upper case, no padding; "encoding_invalid" otherwise
// (including non-zero trailing bits).
Result<Bytes> Base32Decode(std::string_view text);

// Standard base64 with padding; decoding is strict (padding required,
// canonical trailing bits, no white space).
std::string Base64Encode(ByteView data);
Result<Bytes> Base64Decode(std::string_view text);

// URL-safe base64 without padding.
std::string Base64UrlEncode(ByteView data);
Result<Bytes> Base64UrlDecode(std::string_view text);

// Lower-case hexadecimal; decoding accepts either case.
std::string HexEncode(ByteView data);
Result<Bytes> HexDecode(std::string_view text);

// Compares in time that depends only on the lengths.
bool ConstantTimeEqual(ByteView a, ByteView b);

// Appends a 2-byte big-endian length and the bytes. A field over 65,535
// bytes is an error ("field_too_long"), never truncated.
Status AppendLp(Bytes& out, ByteView field);
inline Status AppendLp(Bytes& out, std::string_view field) { return AppendLp(out, AsBytes(field)); }
// The concatenation of each field's length-prefixed form.
Result<Bytes> Lp(std::initializer_list<ByteView> fields);

}  // namespace vumo::crypto
