/*
 * Checks HMAC, HKDF and PBKDF2 against published vectors, and the length and iteration limits at
 * their edges. Where two functions should agree, both are held to the same expected value.
 */
#include "crypto/kdf.hpp"

#include <gtest/gtest.h>

#include "crypto/test_util.hpp"

namespace vumo::crypto {
namespace {
using testing::Hex;
using testing::Range;
using testing::Repeat;
using testing::ToHex;

// The 131-byte key is longer than SHA-256's 64-byte block, so HMAC must hash it first; the other
// two are shorter and are filled with zeros.
TEST(HmacTest, Rfc4231Cases) {
  struct Case {
    Bytes key;
    std::string data;
    std::string mac;
  } cases[] = {
      {Repeat(0x0b, 20), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {ToBytes("Jefe"), "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {Repeat(0xaa, 131), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    EXPECT_EQ(ToHex(HmacSha256(c.key, AsBytes(c.data))), c.mac);
    HmacSha256Stream s(c.key);
    // Splitting after 3 bytes shows that the stream's result doesn't depend on how the message is
    // cut.
    s.Update(std::string_view(c.data).substr(0, 3));
    s.Update(std::string_view(c.data).substr(3));
    EXPECT_EQ(ToHex(s.Final()), c.mac);
  }
}

// Covers outputs of 42 bytes (two blocks) and 82 bytes (three blocks, the last cut to 18), so the
// chaining and the final cut are both exercised. The last case has an empty salt and empty info.
TEST(HkdfTest, Rfc5869Cases) {
  struct Case {
    Bytes ikm, salt, info;
    std::size_t length;
    std::string prk, okm;
  } cases[] = {
      {Repeat(0x0b, 22), Range(0x00, 13), Range(0xf0, 10), 42,
       "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {Range(0x00, 80), Range(0x60, 80), Range(0xb0, 80), 82,
       "06a6b88c5853361a06104c9ceb35b45cef760014904671014a193f40c15fc244",
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09"
       "da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {Repeat(0x0b, 22),
       {},
       {},
       42,
       "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.okm);
    // The intermediate key is checked by itself, so a failure shows whether extraction or
    // expansion went wrong.
    EXPECT_EQ(ToHex(HkdfExtract(c.salt, c.ikm)), c.prk);
    auto okm = HkdfSha256(c.ikm, c.salt, c.info, c.length);
    ASSERT_TRUE(okm.ok());
    EXPECT_EQ(ToHex(*okm), c.okm);
    // The fixed-size form must equal the first 32 bytes of the longer output, which are 64 hex
    // digits.
    EXPECT_EQ(ToHex(HkdfSha256Key(c.ikm, c.salt, c.info)), c.okm.substr(0, 64));
  }
  // 8161 bytes would need a 256th block, which the one-byte counter can't number; 8160 is the last
  // length that works.
  EXPECT_FALSE(HkdfSha256(Repeat(1, 32), {}, {}, 255 * 32 + 1).ok());
  EXPECT_TRUE(HkdfSha256(Repeat(1, 32), {}, {}, 255 * 32).ok());
}

// 64 bytes need two 32-byte PBKDF2 blocks, so the block numbering is tested as well as the first
// block.
TEST(Pbkdf2Test, Rfc7914Vector) {
  auto dk = Pbkdf2Sha256(AsBytes("passwd"), AsBytes("salt"), 1, 64);
  ASSERT_TRUE(dk.ok());
  EXPECT_EQ(ToHex(*dk),
            "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
            "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783");
  // Zero iterations must give an error, not a key.
  EXPECT_FALSE(Pbkdf2Sha256(AsBytes("p"), AsBytes("s"), 0, 32).ok());
}

}  // namespace
}  // namespace vumo::crypto
