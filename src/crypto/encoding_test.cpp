/*
 * Checks the text encodings against published vectors, against malformed text and by round trip,
 * then the comparison and the length-prefixed framing. Expected values are written out as literals
 * where possible, so an error made alike in an encoder and its decoder still shows.
 */
#include "crypto/encoding.hpp"

#include <gtest/gtest.h>

namespace vumo::crypto {
namespace {

struct EncodingCase {
  std::string plain, base32, base64, base64url, hex;
};

// RFC 4648 §10, in the forms this program uses (base32 lower case and unpadded).
const EncodingCase kRfc4648[] = {
    {"", "", "", "", ""},
    {"f", "my", "Zg==", "Zg", "66"},
    {"fo", "mzxq", "Zm8=", "Zm8", "666f"},
    {"foo", "mzxw6", "Zm9v", "Zm9v", "666f6f"},
    {"foob", "mzxw6yq", "Zm9vYg==", "Zm9vYg", "666f6f62"},
    {"fooba", "mzxw6ytb", "Zm9vYmE=", "Zm9vYmE", "666f6f6261"},
    {"foobar", "mzxw6ytboi", "Zm9vYmFy", "Zm9vYmFy", "666f6f626172"},
};

// Tests both directions separately against the table. Inputs of 0 to 6 bytes reach each base64
// remainder (0, 1, 2) and each base32 remainder (0 to 4).
TEST(EncodingTest, Rfc4648VectorsRoundTrip) {
  for (const auto& c : kRfc4648) {
    SCOPED_TRACE(c.plain);
    auto plain = AsBytes(c.plain);
    EXPECT_EQ(Base32Encode(plain), c.base32);
    EXPECT_EQ(Base64Encode(plain), c.base64);
    EXPECT_EQ(Base64UrlEncode(plain), c.base64url);
    EXPECT_EQ(HexEncode(plain), c.hex);
    EXPECT_EQ(ToString(*Base32Decode(c.base32)), c.plain);
    EXPECT_EQ(ToString(*Base64Decode(c.base64)), c.plain);
    EXPECT_EQ(ToString(*Base64UrlDecode(c.base64url)), c.plain);
    EXPECT_EQ(ToString(*HexDecode(c.hex)), c.plain);
  }
}

TEST(EncodingTest, DecodersAcceptOnlyCanonicalText) {
  EXPECT_EQ(ToString(*Base32Decode("MZXW6YTBOI")), "foobar");  // upper case is read too
  EXPECT_EQ(ToString(*HexDecode("666F6F")), "foo");
  // The entries fail for different reasons: "m", "mzx" and "mzxw6y" by length, "mz" by trailing
  // bits, "mzxw1" because 1 is not in the alphabet, and the two with "=" because padding is not
  // read.
  const char* bad_base32[] = {"m", "mzx", "mzxw6y", "mz", "mzxw6ytb=", "mzxw1", "my======"};
  for (auto t : bad_base32) EXPECT_FALSE(Base32Decode(t).ok()) << t;
  // "mz" leaves non-zero trailing bits; "my" is the canonical form of "f".
  const char* bad_base64[] = {"Zg", "Zg=", "Zh==", "Zm9v\n", "Z===", "Zm9vYg=a", "Zm-v", "Zm9vYmFy===="};
  for (auto t : bad_base64) EXPECT_FALSE(Base64Decode(t).ok()) << t;
  // Padding, a character of the standard alphabet, an impossible length, and non-zero trailing
  // bits, in that order.
  const char* bad_base64url[] = {"Zg==", "Zm+v", "Z", "Zh"};
  for (auto t : bad_base64url) EXPECT_FALSE(Base64UrlDecode(t).ok()) << t;
  const char* bad_hex[] = {"6", "6g", " 66", "0x66"};
  for (auto t : bad_hex) EXPECT_FALSE(HexDecode(t).ok()) << t;
}

TEST(EncodingTest, AllByteValuesRoundTrip) {
  Bytes all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  // A step of 37 gives lengths 0, 37, 74 and so on to 222, which cover each remainder modulo 3 and
  // modulo 5, and so each shape of final group in base64 and base32.
  for (std::size_t n = 0; n <= all.size(); n += 37) {
    ByteView v(all.data(), n);
    EXPECT_EQ(*Base32Decode(Base32Encode(v)), Bytes(v.begin(), v.end()));
    EXPECT_EQ(*Base64Decode(Base64Encode(v)), Bytes(v.begin(), v.end()));
    EXPECT_EQ(*Base64UrlDecode(Base64UrlEncode(v)), Bytes(v.begin(), v.end()));
  }
}

TEST(EncodingTest, ConstantTimeEqual) {
  EXPECT_TRUE(ConstantTimeEqual(AsBytes("abc"), AsBytes("abc")));
  EXPECT_TRUE(ConstantTimeEqual(AsBytes(""), AsBytes("")));
  EXPECT_FALSE(ConstantTimeEqual(AsBytes("abc"), AsBytes("abd")));
  EXPECT_FALSE(ConstantTimeEqual(AsBytes("abc"), AsBytes("ab")));
}

TEST(EncodingTest, LengthPrefixFramesEachField) {
  auto framed = Lp({AsBytes("ab"), AsBytes(""), AsBytes("c")});
  ASSERT_TRUE(framed.ok());
  // The empty middle field still leaves its 0000, so the number of fields can be read back from
  // the bytes.
  EXPECT_EQ(HexEncode(*framed),
            "0002616200000001"
            "63");

  // 65,535 is the largest length two bytes can hold; it must pass with the prefix FF FF, and one
  // byte more must fail.
  Bytes max(0xFFFF, 7);
  Bytes out;
  ASSERT_TRUE(AppendLp(out, max).ok());
  EXPECT_EQ(out.size(), 2u + 0xFFFF);
  EXPECT_EQ(out[0], 0xFF);
  EXPECT_EQ(out[1], 0xFF);

  Bytes over(0x10000, 7);
  Bytes untouched;
  auto st = AppendLp(untouched, over);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().code(), "field_too_long");
  // A refused field must leave no stray prefix in the output.
  EXPECT_TRUE(untouched.empty());
  EXPECT_FALSE(Lp({AsBytes("x"), over}).ok());
}

}  // namespace
}  // namespace vumo::crypto
