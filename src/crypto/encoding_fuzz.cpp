// The text decoders read what other devices and the relay send (keys, tokens,
// signatures). Whatever one accepts must be the canonical text of what it
// decoded to (so two texts never stand for the same bytes), and every byte
// string must survive its encoder and decoder unchanged.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "crypto/encoding.hpp"

namespace {

using vumo::Bytes;
using vumo::ByteView;
using vumo::Result;

void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// decode(text) accepted means encode(decode(text)) == canonical(text); a
// refusal is always "encoding_invalid".
template <class Decode, class Encode>
void Canonical(std::string_view text, std::string_view canonical, Decode decode, Encode encode,
               const char* name) {
  Result<Bytes> bytes = decode(text);
  if (!bytes.ok()) {
    Check(bytes.error().code() == "encoding_invalid", name);
    return;
  }
  Check(encode(ByteView(*bytes)) == canonical, name);
}

template <class Decode, class Encode>
void RoundTrip(ByteView data, Decode decode, Encode encode, const char* name) {
  const std::string text = encode(data);
  Result<Bytes> back = decode(text);
  Check(back.ok() && Bytes(data.begin(), data.end()) == *back, name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vumo::crypto;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const ByteView bytes(data, size);

  // Base32 and hexadecimal accept upper case; the canonical form is lower.
  Canonical(text, Lower(text), Base32Decode, Base32Encode, "base32 not canonical");
  Canonical(text, Lower(text), HexDecode, HexEncode, "hex not canonical");
  Canonical(text, text, Base64Decode, Base64Encode, "base64 not canonical");
  Canonical(text, text, Base64UrlDecode, Base64UrlEncode, "base64url not canonical");

  RoundTrip(bytes, Base32Decode, Base32Encode, "base32 round trip");
  RoundTrip(bytes, HexDecode, HexEncode, "hex round trip");
  RoundTrip(bytes, Base64Decode, Base64Encode, "base64 round trip");
  RoundTrip(bytes, Base64UrlDecode, Base64UrlEncode, "base64url round trip");

  // The encoded lengths are what fixed-size fields are checked against.
  Check(Base64UrlEncode(bytes).size() == (size * 4 + 2) / 3, "base64url length");
  Check(Base32Encode(bytes).size() == (size * 8 + 4) / 5, "base32 length");
  Check(Base64Encode(bytes).size() == (size + 2) / 3 * 4, "base64 length");

  // The length prefix either carries the field whole or refuses it.
  Bytes lp;
  auto st = AppendLp(lp, bytes);
  if (size > 0xFFFF) {
    Check(!st.ok() && lp.empty(), "lp over the limit");
  } else {
    Check(st.ok() && lp.size() == size + 2 && vumo::GetU16BE(lp.data()) == size &&
              Bytes(lp.begin() + 2, lp.end()) == Bytes(bytes.begin(), bytes.end()),
          "lp");
  }
  return 0;
}
