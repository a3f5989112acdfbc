/*
 * Checks the ristretto255 wrapper against the vectors of RFC 9496 and against encodings that
 * libsodium alone would let through. kMultiples works as a lookup table: entry i encodes i times
 * the generator, so sums, differences and products of points can be checked with small whole
 * numbers, and SmallScalar makes the scalar to match. Bad encodings are tried through the
 * predicate and through the operations, because each has to refuse them by itself. The one-way map
 * has its own table of inputs and outputs at the end.
 */
#include "crypto/ristretto.hpp"

#include <gtest/gtest.h>

#include "crypto/hash.hpp"
#include "crypto/test_util.hpp"

namespace vumo::crypto::ristretto {
namespace {
using testing::Hex;
using testing::ToHex;

// RFC 9496 A.1: encodings of the multiples 0..15 of the generator.
const char* kMultiples[] = {
    "0000000000000000000000000000000000000000000000000000000000000000",
    "e2f2ae0a6abc4e71a884a961c500515f58e30b6aa582dd8db6a65945e08d2d76",
    "6a493210f7499cd17fecb510ae0cea23a110e8d5b901f8acadd3095c73a3b919",
    "94741f5d5d52755ece4f23f044ee27d5d1ea1e2bd196b462166b16152a9d0259",
    "da80862773358b466ffadfe0b3293ab3d9fd53c5ea6c955358f568322daf6a57",
    "e882b131016b52c1d3337080187cf768423efccbb517bb495ab812c4160ff44e",
    "f64746d3c92b13050ed8d80236a7f0007c3b3f962f5ba793d19a601ebb1df403",
    "44f53520926ec81fbd5a387845beb7df85a96a24ece18738bdcfa6a7822a176d",
    "903293d8f2287ebe10e2374dc1a53e0bc887e592699f02d077d5263cdd55601c",
    "02622ace8f7303a31cafc63f8fc48fdc16e1c8c8d234b2f0d6685282a9076031",
    "20706fd788b2720a1ed2a5dad4952b01f413bcf0e7564de8cdc816689e2db95f",
    "bce83f8ba5dd2fa572864c24ba1810f9522bc6004afe95877ac73241cafdab42",
    "e4549ee16b9aa03099ca208c67adafcafa4c3f3e4e5303de6026e3ca8ff84460",
    "aa52e000df2e16f55fb1032fc33bc42742dad6bd5a8fc0be0167436c5948501f",
    "46376b80f409b29dc2b5f6f0c52591990896e5716f41477cd30085ab7f10301e",
    "e0c418f7c8d9c4cdd7395b93ea124f3ad99021bb681dfc3302a9d99a2e53e64e",
};

// Scalars are little endian, so a value below 256 fits in byte 0: SmallScalar(6) is 06 followed by
// 31 zero bytes.
Scalar SmallScalar(std::uint8_t v) {
  Scalar s{};
  s[0] = v;
  return s;
}

TEST(RistrettoTest, Rfc9496GeneratorMultiples) {
  // Entry 1 is the generator itself, so Mul on it has to agree with MulBase for each scalar.
  auto base = Hex(kMultiples[1]);
  // Starts at 1 because a zero scalar gives the identity, which is refused and tested after the
  // loop.
  for (std::uint8_t i = 1; i < 16; ++i) {
    // Without the conversion a uint8_t would print as a character and not as a number.
    SCOPED_TRACE(int(i));
    auto p = MulBase(SmallScalar(i));
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(ToHex(*p), kMultiples[i]);
    auto q = Mul(SmallScalar(i), base);
    ASSERT_TRUE(q.ok());
    EXPECT_EQ(ToHex(*q), kMultiples[i]);
    EXPECT_TRUE(IsValidNonIdentity(Hex(kMultiples[i])));
  }
  // The identity is a canonical encoding, but never a valid share.
  EXPECT_TRUE(IsIdentity(Hex(kMultiples[0])));
  EXPECT_FALSE(IsValidNonIdentity(Hex(kMultiples[0])));
  // Refused because of its input, before any multiplication takes place.
  EXPECT_FALSE(Mul(SmallScalar(3), Hex(kMultiples[0])).ok());
  // Here the scalar is acceptable in form but the result would be the identity, which libsodium
  // reports as a failure.
  EXPECT_FALSE(MulBase(SmallScalar(0)).ok());
  // Adding and subtracting agree with the multiples.
  EXPECT_EQ(ToHex(*Add(Hex(kMultiples[2]), Hex(kMultiples[3]))), kMultiples[5]);
  // 7 - 4 = 3. Swapped operands would give -3, which is not in the table, so this also fixes their
  // order.
  EXPECT_EQ(ToHex(*Sub(Hex(kMultiples[7]), Hex(kMultiples[4]))), kMultiples[3]);
}

// RFC 9496 A.2: encodings that must be refused.
TEST(RistrettoTest, Rfc9496InvalidEncodings) {
  // Each group breaks a different rule of decoding. In the first, the entry that begins with ed is
  // p itself in little endian, which would pass for zero if values were not required to be below
  // p. Negative means that the lowest bit is set, so even the plain value 1 is refused.
  const char* invalid[] = {
      // Non-canonical field encodings.
      "00ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
      "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "f3ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      // Negative field elements.
      "0100000000000000000000000000000000000000000000000000000000000000",
      "01ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "ed57ffd8c914fb201471d1c3d245ce3c746fcbe63a3679d51b6a516ebebe0e20",
      "c34c4e1826e5d403b78e246e88aa051c36ccf0aafebffe137d148a2bf9104562",
      "c940e5a4404157cfb1628b108db051a8d439e1a421394ec4ebccb9ec92a8ac78",
      "47cfc5497c53dc8e61c91d17fd626ffb1c49e2bca94eed052281b510b1117a24",
      "f1c6165d33367351b0da8f6e4511010c68174a03b6581212c71c0e1d026c3c72",
      "87260f7a2f12495118360f02c26a470f450dadf34a413d21042b43b9d93e1309",
      // Non-square x^2.
      "26948d35ca62e643e26a83177332e6b6afeb9d08e4268b650f1f5bbd8d81d371",
      "4eac077a713c57b4f4397629a4145982c661f48044dd3f96427d40b147d9742f",
      "de6a7b00deadc788eb6b6c8d20c0ae96c2f2019078fa604fee5b87d6e989ad7b",
      "bcab477be20861e01e4a0e295284146a510150d9817763caf1a6f4b422d67042",
      "2a292df7e32cababbd9de088d1d1abec9fc0440f637ed2fba145094dc14bea08",
      "f4a9e534fc0d216c44b218fa0c42d99635a0127ee2e53c712f70609649fdff22",
      "8268436f8c4126196cf64b3c7ddbda90746a378625f9813dd9b8457077256731",
      "2810e5cbc2cc4d4eece54f61c6f69758e289aa7ab440b3cbeaa21995c2f4232b",
      // Negative x*y value.
      "3eb858e78f5a7254d8c9731174a94f76755fd3941c0ac93735c07ba14579630e",
      "a45fdc55c76448c049a1ab33f17023edfb2be3581e9c7aade8a6125215e04220",
      "d483fe813c6ba647ebbfd3ec41adca1c6130c2beeee9d9bf065c8d151c5f396e",
      "8a2e1d30050198c65a54483123960ccc38aef6848e1ec8f5f780e8523769ba32",
      "32888462f8b486c68ad7dd9610be5192bbeaf3b443951ac1a8118419d9fa097b",
      "227142501b9d4355ccba290404bde41575b037693cef1f438c47f8fbf35d1165",
      "5c37cc491da847cfeb9281d407efc41e15144c876e0170b499a96a22ed31e01e",
      "445425117cb8c90edcbc7c1cc0e74f747f2c1efa5630a967c64f287792a48a4b",
      // s = -1, which causes y = 0.
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
  };
  for (auto hex : invalid) {
    EXPECT_FALSE(IsValidNonIdentity(Hex(hex))) << hex;
    // Multiplying by 1 would give a valid element back unchanged, so a failure here can come only
    // from the encoding.
    EXPECT_FALSE(Mul(SmallScalar(1), Hex(hex)).ok()) << hex;
  }
  // A wrong length must be refused before libsodium reads 32 bytes.
  EXPECT_FALSE(IsValidNonIdentity(Bytes(31)));
}

// The top bit of an encoding is never set in a canonical one (the value would
// not be below p); libsodium 1.0.18 ignores it, so the wrapper must refuse it.
TEST(RistrettoTest, RefusesTheTopBitOfAnEncoding) {
  // Entry 0 is left out: as the identity it is refused anyway and would prove nothing about the
  // top bit.
  for (std::uint8_t i = 1; i < 16; ++i) {
    SCOPED_TRACE(int(i));
    Bytes e = Hex(kMultiples[i]);
    // Shows that the encoding is good before the change, so the refusals below are due to the top
    // bit alone.
    ASSERT_TRUE(IsValidNonIdentity(e));
    // Byte 31 is the most significant one, so this sets bit 255. For the generator, 76 becomes f6.
    e[31] |= 0x80;
    EXPECT_FALSE(IsValidNonIdentity(e));
    EXPECT_FALSE(Mul(SmallScalar(1), e).ok());
    // The altered encoding is the left operand here and the right one in the next call, so the
    // check on either side is covered.
    EXPECT_FALSE(Add(e, Hex(kMultiples[1])).ok());
    EXPECT_FALSE(Sub(Hex(kMultiples[1]), e).ok());
  }
}

TEST(RistrettoTest, ScalarArithmetic) {
  // (2 * 3) * B == 6 * B, and x + (-x) == 0.
  auto six = ScalarMul(SmallScalar(2), SmallScalar(3));
  // Scalars are compared by way of their points: the product 6 must lead to entry 6, and the sum
  // below to entry 5.
  EXPECT_EQ(ToHex(*MulBase(six)), kMultiples[6]);
  auto five = ScalarAdd(SmallScalar(2), SmallScalar(3));
  EXPECT_EQ(ToHex(*MulBase(five)), kMultiples[5]);
  // The negative of 9 is the group order minus 9, so this sum reaches exactly the order and has to
  // wrap to zero.
  auto zero = ScalarAdd(SmallScalar(9), ScalarNegate(SmallScalar(9)));
  EXPECT_EQ(zero, Scalar{});
  // The group order reduces to zero.
  Bytes order_wide =
      Hex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010"
          "0000000000000000000000000000000000000000000000000000000000000000");
  // The input is the order in little endian, with 32 zero bytes added because ReduceScalar takes
  // 64. The order is the smallest value that reduction changes, which makes it the edge to test.
  EXPECT_EQ(ReduceScalar(order_wide), Scalar{});
}

}  // namespace
}  // namespace vumo::crypto::ristretto

namespace vumo::crypto::ristretto {
namespace {

// RFC 9496 A.3's first input, then inputs whose outputs were computed by the
// independent Python implementation in testdata/ristretto255.py (its output is
// testdata/ristretto255_vectors.txt).
TEST(RistrettoTest, OneWayMapVectors) {
  // Each input is 64 bytes, written as two strings of 32. The map turns each half into a point and
  // adds the two, so both halves affect the output.
  struct Case {
    const char* input;
    const char* output;
  } cases[] = {
      {"5d1be09e3d0c82fc538112490e35701979d99e06ca3e2b5b54bffe8b4dc772c1"
       "4d98b696a1bbfb5ca32c436cc61c16563790306c79eaca7705668b47dffe5bb6",
       "3066f82a1a747d45120d1740f14358531a8f04bbffe6a819f86dfe50f44a0a46"},
      {"c1ebe1efa069bc97fe84083d679f83151e81938266f044f8c1ba0c2f404e8770"
       "111122c9ae912cd453afee8ba3e9e00d5eaa196a4f2338e556b45edc006aa757",
       "82db2b35ab074164069cf00b63dd17c6abe7e6f1ef6f52b051a223e91a6bc955"},
      {"cfb3d0051ad11686d67172c44fe576267f81a24baa1bf65ff46409481704c754"
       "438e3f47a70f6b1c6fc51c88b2466fcf91be477721e442c4266776b168c3d1b0",
       "166c8d4b72b1fd9b9b4e26b7c2144e6afd8a4bc84db4001cb97484cf35c08c41"},
      {"9b8d09cc457a524601807f9f6fe37b7d84438d6cc620cc3dff0de27043122408"
       "183b77b7ed45e48150bbd51e3939cbc852adf639ed6327569e8f6370a5761a55",
       "3c9f14769364da9fba0b017b2a35283badd86424f93cae3c4646a302459e411c"},
      {"ae38edd403b5ba3226b8601a5918c2048b3d27870f4b75d07bc6894d517f6292"
       "7f6a5ef5d907c460ae6e3f389fe118491f42d22bd0895b422c039c22c134abc7",
       "50c4e0f56870471728a2ebc52f139d6102a3fa5f2df5e0843c205c16f59c0237"},
      {"f6f18e2e95c485732540df0e504f099834c321211b994f23799e0d2666084085"
       "c9a44c6c6f95c8f256f05e3d5f44828aef2d6249412aae6c59cc158eba256771",
       "7c16322a7750b35d6ff1e4e7f853a4a360b04b78ac45fef9bd8496120e623b74"},
      {"6e6d7782993f82a16ff61d135f6143f860270ee3fd5270a6a2b5504b5e9558ab"
       "ac73911fe8fb690f38fc3f11fd34420b20675bd34ecfce2e23ebd5cf110d4a09",
       "baee1920918c4f93985ee08b9b72083aef121ac1fe9aa192ec9e0a98e858a50b"},
  };
  for (const auto& c : cases) {
    // A mistyped input would decode to empty bytes, and FromUniform ends the program on any length
    // but 64, so it cannot pass unnoticed.
    auto out = FromUniform(Hex(c.input));
    EXPECT_EQ(ToHex(out), c.output);
    // The output must also be an encoding that Mul accepts, not just the expected bytes.
    EXPECT_TRUE(IsValidNonIdentity(out));
  }
}

}  // namespace
}  // namespace vumo::crypto::ristretto
