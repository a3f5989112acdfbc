/*
 * Tests key derivation between two fixed devices and the metadata and control seals made with the
 * derived keys. Derivation is compared with known answers from both ends and in both directions.
 * The SealTest fixture then derives one key set from A to B, and its tests seal with it, compare
 * with the vectors, and try to open the result with a changed key, context or input. Refusals are
 * checked by error code as well as by failure.
 */
#include "seal/keys.hpp"

#include <gtest/gtest.h>

#include "seal/frame_vectors.hpp"

namespace vumo::seal {
namespace {

using testing::Hex;
using testing::kIdA;
using testing::kIdB;
using testing::Vec;

// A failed derivation is recorded with EXPECT, since ASSERT cannot be used in a function that
// returns a value. A default key set is then returned so that the calling test can go on.
TransferKeys Derive(const crypto::X25519Key& own, ByteView other, ByteView salt, std::string_view sender,
                    std::string_view receiver) {
  auto k = DeriveTransferKeys(own, other, salt, sender, receiver);
  EXPECT_TRUE(k.ok()) << (k.ok() ? "" : k.error().text());
  return k.ok() ? *k : TransferKeys({}, {}, {});
}

TEST(TransferKeys, BothEndsDeriveTheKnownKeysOfOneDirection) {
  auto a = testing::KeyA();
  auto b = testing::KeyB();
  Bytes salt = Vec("salt");
  TransferKeys at_sender = Derive(a, b.public_key(), salt, kIdA, kIdB);
  // Each end uses its own private key and the other's public key, but both name the sender's id
  // first. Passing "own id first" at both ends would give two different key sets.
  TransferKeys at_receiver = Derive(b, a.public_key(), salt, kIdA, kIdB);
  for (const TransferKeys* k : {&at_sender, &at_receiver}) {
    EXPECT_EQ(Hex(k->meta()), Hex(Vec("ab.meta")));
    EXPECT_EQ(Hex(k->data()), Hex(Vec("ab.data")));
    EXPECT_EQ(Hex(k->ctrl()), Hex(Vec("ab.ctrl")));
  }
}

TEST(TransferKeys, SwappedIdsGiveTheOtherDirectionsIndependentKeys) {
  auto a = testing::KeyA();
  auto b = testing::KeyB();
  Bytes salt = Vec("salt");
  TransferKeys ab = Derive(a, b.public_key(), salt, kIdA, kIdB);
  TransferKeys ba = Derive(b, a.public_key(), salt, kIdB, kIdA);
  EXPECT_EQ(Hex(ba.meta()), Hex(Vec("ba.meta")));
  EXPECT_EQ(Hex(ba.data()), Hex(Vec("ba.data")));
  EXPECT_EQ(Hex(ba.ctrl()), Hex(Vec("ba.ctrl")));
  // Both directions share the same X25519 secret and salt here, so the order of the ids in the
  // HKDF info is all that separates their keys.
  EXPECT_NE(ab.meta(), ba.meta());
  EXPECT_NE(ab.data(), ba.data());
  EXPECT_NE(ab.ctrl(), ba.ctrl());
  // The three keys of one set are distinct too.
  EXPECT_NE(ab.meta(), ab.data());
  EXPECT_NE(ab.data(), ab.ctrl());
}

TEST(TransferKeys, UnusablePublicKeysAreRefused) {
  auto a = testing::KeyA();
  Bytes salt = Vec("salt");
  // The first three fail by length (31, 33 and 0 bytes). The last has the right length but gives
  // an all-zero shared secret, and must be refused with the same code.
  const Bytes cases[] = {Bytes(31, 7), Bytes(33, 7), Bytes{}, Bytes(32, 0)};  // the last is of low order
  for (const Bytes& pub : cases) {
    auto k = DeriveTransferKeys(a, pub, salt, kIdA, kIdB);
    ASSERT_FALSE(k.ok()) << pub.size();
    EXPECT_EQ(k.error().code(), "kx_invalid");
  }
}

TEST(TransferKeys, NewSaltIsFreshEachTime) { EXPECT_NE(NewSalt(), NewSalt()); }

// Members are initialised in the order they are declared, so keys_ has to stay after the two keys
// and the salt it is derived from. GoogleTest builds a new fixture for each test.
class SealTest : public ::testing::Test {
 protected:
  crypto::X25519Key a_ = testing::KeyA();
  crypto::X25519Key b_ = testing::KeyB();
  Bytes salt_ = Vec("salt");
  TransferKeys keys_ = Derive(a_, b_.public_key(), salt_, kIdA, kIdB);
};

TEST_F(SealTest, MetaSealIsTheKnownAnswerAndDeterministic) {
  Bytes sealed = keys_.SealMeta(Vec("meta.plain"));
  EXPECT_EQ(Hex(sealed), Hex(Vec("meta.sealed")));
  // Sealing again gives identical bytes because the nonce is fixed and nothing random enters the
  // seal.
  EXPECT_EQ(keys_.SealMeta(Vec("meta.plain")), sealed);
  auto plain = keys_.OpenMeta(sealed);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(*plain, Vec("meta.plain"));
}

TEST_F(SealTest, MetaDoesNotOpenUnderOtherKeysOrWhenAltered) {
  Bytes sealed = keys_.SealMeta(Vec("meta.plain"));
  Bytes other_salt = salt_;
  other_salt[0] ^= 1;
  Bytes altered = sealed;
  altered[3] ^= 0x80;
  // The first two cases change the derivation inputs and keep the seal; the others keep the keys
  // and damage the seal. 15 bytes is one less than a GCM tag.
  struct Case {
    const char* name;
    TransferKeys keys;
    Bytes input;
  } cases[] = {
      {"other salt", Derive(a_, b_.public_key(), other_salt, kIdA, kIdB), sealed},
      {"swapped ids", Derive(a_, b_.public_key(), salt_, kIdB, kIdA), sealed},
      {"altered", keys_, altered},
      {"shorter than a tag", keys_, Bytes(15, 0)},
      {"truncated", keys_, Bytes(sealed.begin(), sealed.end() - 1)},
  };
  for (const auto& c : cases) {
    auto r = c.keys.OpenMeta(c.input);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().code(), "frame_forged") << c.name;
  }
}

TEST_F(SealTest, ControlSealsAreTheKnownAnswers) {
  // SealControl draws its nonce from the random source, so that source is fixed for this test;
  // otherwise the seals could not match stored answers. The override holds a pointer to this
  // object, which is therefore declared first.
  testing::FixedRandom fixed(Vec("ctrl.nonce"));
  crypto::ScopedRandomOverride use(&fixed);
  auto ack = keys_.SealControl(kControlAck, testing::VecText("ctrl.ref"), Vec("ctrl.ack.plain"));
  ASSERT_TRUE(ack.ok());
  EXPECT_EQ(Hex(*ack), Hex(Vec("ctrl.ack.sealed")));
  auto hello = keys_.SealControl(kControlHello, "", Vec("ctrl.hello.plain"));
  ASSERT_TRUE(hello.ok());
  EXPECT_EQ(Hex(*hello), Hex(Vec("ctrl.hello.sealed")));
}

TEST_F(SealTest, ControlOpensOnlyUnderItsKindAndRef) {
  std::string ref = testing::VecText("ctrl.ref");
  Bytes sealed = Vec("ctrl.ack.sealed");
  auto ok = keys_.OpenControl(kControlAck, ref, sealed);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, Vec("ctrl.ack.plain"));

  Bytes altered = sealed;
  altered[0] ^= 1;  // the nonce
  // Nothing but overhead: 12 bytes of nonce, no ciphertext and 16 bytes of tag make 28. Cutting
  // one byte gives the 27-byte case, which falls below the minimum size.
  Bytes empty_seal = *keys_.SealControl(kControlAck, ref, {});
  ASSERT_EQ(empty_seal.size(), kControlOverhead);
  struct Case {
    const char* name;
    std::string kind;
    std::string ref;
    Bytes input;
  } cases[] = {
      {"other kind", "hello", ref, sealed},
      {"other ref", "ack", "fedcba9876543210fedcba9876543210", sealed},
      {"empty ref", "ack", "", sealed},
      {"altered nonce", "ack", ref, altered},
      {"27 bytes", "ack", ref, Bytes(empty_seal.begin(), empty_seal.end() - 1)},
      {"empty", "ack", ref, {}},
  };
  for (const auto& c : cases) {
    auto r = keys_.OpenControl(c.kind, c.ref, c.input);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().code(), "frame_forged") << c.name;
  }
  // 28 bytes, nonce and tag only, is the seal of an empty plaintext.
  auto empty = keys_.OpenControl(kControlAck, ref, empty_seal);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
}

TEST_F(SealTest, TwoControlSealsOfOnePlaintextDiffer) {
  auto x = keys_.SealControl(kControlAck, "ref", AsBytes("same"));
  auto y = keys_.SealControl(kControlAck, "ref", AsBytes("same"));
  ASSERT_TRUE(x.ok() && y.ok());
  // The random nonce makes them differ, both in the nonce sent in front and in what is encrypted
  // under it.
  EXPECT_NE(*x, *y);
}

TEST_F(SealTest, ControlKindOrRefTooLongForItsLengthPrefixIsRefused) {
  // One byte more than a two-byte length can express (65,535).
  std::string big(65536, 'r');
  auto r = keys_.SealControl(kControlAck, big, AsBytes("x"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), "field_too_long");
  // 40 bytes pass the minimum size of 28, so it is the long ref that causes the refusal. Opening
  // reports it as a forged frame, where sealing names the field.
  EXPECT_EQ(keys_.OpenControl(kControlAck, big, Bytes(40, 0)).error().code(), "frame_forged");
}

}  // namespace
}  // namespace vumo::seal
