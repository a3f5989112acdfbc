/*
 * Checks Ed25519 signing and X25519 key agreement against the RFC vectors, then against inputs of
 * the wrong length and peer values that must be refused. The vectors are kept as hex: Hex turns
 * them into bytes for the calls, and ToHex turns results back so that a mismatch prints readably.
 * The tests share no state. Where a key is needed but its value does not matter, Generate supplies
 * a random one.
 */
#include "crypto/keys.hpp"

#include <gtest/gtest.h>

#include "crypto/test_util.hpp"

namespace vumo::crypto {
namespace {
using testing::Hex;
using testing::ToHex;

TEST(Ed25519Test, Rfc8032Tests1To3) {
  struct Case {
    std::string seed, pub, msg, sig;
  } cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
       "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
       "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
      {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac"
       "18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pub);
    // Ed25519 signing is deterministic, so the exact signature bytes can be compared below, not
    // merely verified.
    auto key = Ed25519Key::FromSeed(Hex(c.seed));
    ASSERT_TRUE(key.ok());
    EXPECT_EQ(ToHex(key->public_key()), c.pub);
    Bytes msg = Hex(c.msg);
    auto sig = key->Sign(msg);
    EXPECT_EQ(ToHex(sig), c.sig);
    EXPECT_TRUE(Ed25519Verify(key->public_key(), msg, sig));
    // Flips one bit in bytes 0, 7, 14 and so on up to 63, ten positions in all, so both halves of
    // the signature are hit: R in bytes 0 to 31 and S in bytes 32 to 63.
    for (std::size_t i = 0; i < sig.size(); i += 7) {
      auto bad = sig;
      bad[i] ^= 0x04;
      EXPECT_FALSE(Ed25519Verify(key->public_key(), msg, bad)) << "signature byte " << i;
    }
    // One zero byte at the end makes a different message, even from the empty one of the first
    // case.
    Bytes other = msg;
    other.push_back(0);
    EXPECT_FALSE(Ed25519Verify(key->public_key(), other, sig));
  }
}

TEST(Ed25519Test, RefusesMalformedInputs) {
  EXPECT_FALSE(Ed25519Key::FromSeed(Bytes(31)).ok());
  auto key = Ed25519Key::Generate();
  auto sig = key.Sign(AsBytes("m"));
  // The key and then the signature are cut by one byte while the other arguments stay valid, so
  // the length alone must cause the refusal.
  EXPECT_FALSE(Ed25519Verify(ByteView(key.public_key()).first(31), AsBytes("m"), sig));
  EXPECT_FALSE(Ed25519Verify(key.public_key(), AsBytes("m"), ByteView(sig).first(63)));
  EXPECT_NE(Ed25519Key::Generate().public_key(), key.public_key());
}

TEST(X25519Test, Rfc7748Vectors) {
  // §5.2: scalar and u-coordinate in, u-coordinate out.
  struct Case {
    std::string scalar, u, out;
  } cases[] = {
      {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
       "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
       "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
  };
  for (const auto& c : cases) {
    // The first scalar starts with a5, whose low three bits are not zero, so FromPrivate has to
    // accept a scalar that is not clamped yet; X25519 clamps it as part of the multiplication. The
    // second u ends in 93, with the top bit set, which X25519 masks off instead of refusing.
    auto k = X25519Key::FromPrivate(Hex(c.scalar));
    ASSERT_TRUE(k.ok());
    auto shared = k->Shared(Hex(c.u));
    ASSERT_TRUE(shared.ok());
    EXPECT_EQ(ToHex(*shared), c.out);
  }

  // §6.1: Alice and Bob.
  auto alice =
      X25519Key::FromPrivate(Hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
  auto bob = X25519Key::FromPrivate(Hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb"));
  ASSERT_TRUE(alice.ok() && bob.ok());
  EXPECT_EQ(ToHex(alice->public_key()), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(ToHex(bob->public_key()), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const std::string shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
  // Both sides reach the same secret because a * (b * G) equals b * (a * G).
  EXPECT_EQ(ToHex(*alice->Shared(bob->public_key())), shared);
  EXPECT_EQ(ToHex(*bob->Shared(alice->public_key())), shared);
}

TEST(X25519Test, LowOrderPeerKeysAreRefused) {
  // A random key will do: clamping makes the scalar a multiple of 8, and that sends a point of
  // small order to zero whatever the other bits are.
  auto k = X25519Key::Generate();
  // Points of small order: every one of them gives the all-zero secret.
  const char* low_order[] = {
      "0000000000000000000000000000000000000000000000000000000000000000",
      "0100000000000000000000000000000000000000000000000000000000000000",
      "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
      "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
  };
  for (auto hex : low_order) {
    auto r = k.Shared(Hex(hex));
    ASSERT_FALSE(r.ok()) << hex;
    EXPECT_EQ(r.error().code(), "kx_invalid");
  }
  // Filled with 9 and not with zeros, so that the missing byte is the reason for the refusal and
  // not an all-zero value.
  EXPECT_FALSE(k.Shared(Bytes(31, 9)).ok());
  EXPECT_FALSE(X25519Key::FromPrivate(Bytes(33)).ok());
}

}  // namespace
}  // namespace vumo::crypto
