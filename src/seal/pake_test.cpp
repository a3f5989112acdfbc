/*
 * Checks the key agreement and its tags against known answers, then shows what must make them
 * fail. Each exchange is played by two Pake objects in one process that trade shares directly.
 * Where exact bytes are expected, the random source is replaced while the object is created;
 * elsewhere the scalars are fresh. The failing cases separate two stages: a malformed share is
 * refused by SessionKey, while a wrong code, role or card appears only when a tag is checked.
 */
#include "seal/pake.hpp"

#include <gtest/gtest.h>

#include "crypto/encoding.hpp"
#include "crypto/random.hpp"
#include "seal/test_vectors.hpp"

namespace vumo::seal {
namespace {
using testing::V;

std::string Hex(ByteView b) { return crypto::HexEncode(b); }

// Replaces the random source just for the call to New, which draws 64 bytes for its scalar. fixed
// is declared before scope so that it is destroyed after the override that points to it.
Pake PakeWithRandom(const std::string& label, const std::string& code_id, const std::string& secret,
                    const Bytes& random64) {
  testing::FixedRandom fixed(random64);
  crypto::ScopedRandomOverride scope(&fixed);
  return Pake::New(label, code_id, secret);
}

// Both exchanges (pairing and one-time) against the independent script.
TEST(PakeTest, KnownAnswers) {
  for (std::string p : {"pake", "once_pake"}) {
    SCOPED_TRACE(p);
    const auto label = V().Text(p + ".label");
    const auto id = V().Text(p + ".code_id");
    const auto secret = V().Text(p + ".secret");
    EXPECT_EQ(Hex(PakeGenerator(label, id, secret)), V().Text(p + ".generator"));
    Pake owner = PakeWithRandom(label, id, secret, V().Hex(p + ".owner_random"));
    Pake joiner = PakeWithRandom(label, id, secret, V().Hex(p + ".joiner_random"));
    EXPECT_EQ(Hex(owner.Share()), V().Text(p + ".owner_share"));
    EXPECT_EQ(Hex(joiner.Share()), V().Text(p + ".joiner_share"));
    // Each side passes the other's share as the first argument, but both name the owner's share
    // before the joiner's, as the key hashes them in that order.
    auto k1 = owner.SessionKey(joiner.Share(), owner.Share(), joiner.Share());
    auto k2 = joiner.SessionKey(owner.Share(), owner.Share(), joiner.Share());
    ASSERT_TRUE(k1.ok());
    ASSERT_TRUE(k2.ok());
    EXPECT_EQ(Hex(*k1), V().Text(p + ".session_key"));
    EXPECT_EQ(Hex(*k2), V().Text(p + ".session_key"));
  }
  // The vectors carry their own labels, so this ties them to the constants that the program uses.
  EXPECT_EQ(V().Text("pake.label"), kPairPakeLabel);
  EXPECT_EQ(V().Text("once_pake.label"), kOncePakeLabel);

  const auto key = V().Hex("pake.session_key");
  const auto owner_card = V().Hex("card.owner");
  const auto joiner_card = V().Hex("card.joiner");
  // Owner and joiner cards keep their order in both tags; only the role tells the two apart.
  auto init = PairTag(key, kRoleInitiator, owner_card, joiner_card);
  auto resp = PairTag(key, kRoleResponder, owner_card, joiner_card);
  EXPECT_EQ(Hex(init), V().Text("pake.tag_initiator"));
  EXPECT_EQ(Hex(resp), V().Text("pake.tag_responder"));
  EXPECT_TRUE(CheckPairTag(key, kRoleInitiator, init, owner_card, joiner_card).ok());
  EXPECT_TRUE(CheckPairTag(key, kRoleResponder, resp, owner_card, joiner_card).ok());
}

TEST(PakeTest, SameCodeSameGeneratorButFreshShares) {
  EXPECT_EQ(PakeGenerator(kPairPakeLabel, "0427", "09381264"),
            PakeGenerator(kPairPakeLabel, "0427", "09381264"));
  // The label is hashed too, so the same digits give unrelated generators for pairing and for
  // one-time transfers.
  EXPECT_NE(PakeGenerator(kPairPakeLabel, "0427", "09381264"),
            PakeGenerator(kOncePakeLabel, "0427", "09381264"));
  // The zero bytes keep "04" + "2709381264" apart from "0427" + "09381264".
  EXPECT_NE(PakeGenerator(kPairPakeLabel, "0427", "09381264"),
            PakeGenerator(kPairPakeLabel, "04", "2709381264"));
  Pake a = Pake::New(kPairPakeLabel, "0427", "09381264");
  Pake b = Pake::New(kPairPakeLabel, "0427", "09381264");
  // The generator is equal, but each object draws its own scalar, so a share does not repeat when
  // a code does.
  EXPECT_NE(a.Share(), b.Share());
  EXPECT_TRUE(crypto::ristretto::IsValidNonIdentity(a.Share()));
}

// With a wrong last digit both sides still compute a key without an error. The keys differ, and
// the tag made with one fails under the other, which is how a mistyped code comes to light.
TEST(PakeTest, OneDigitOffGivesOtherKeysAndTheTagCheckFails) {
  const auto owner_card = V().Hex("card.owner");
  const auto joiner_card = V().Hex("card.joiner");
  Pake owner = Pake::New(kPairPakeLabel, "0427", "09381264");
  Pake joiner = Pake::New(kPairPakeLabel, "0427", "09381265");
  auto ko = owner.SessionKey(joiner.Share(), owner.Share(), joiner.Share());
  auto kj = joiner.SessionKey(owner.Share(), owner.Share(), joiner.Share());
  ASSERT_TRUE(ko.ok() && kj.ok());
  EXPECT_NE(*ko, *kj);
  auto tag = PairTag(*ko, kRoleInitiator, owner_card, joiner_card);
  auto check = CheckPairTag(*kj, kRoleInitiator, tag, owner_card, joiner_card);
  ASSERT_FALSE(check.ok());
  EXPECT_EQ(check.error().code(), "pair_tag_mismatch");
}

TEST(PakeTest, OrderOfSharesCardsAndRolesMatters) {
  const auto key = V().Hex("pake.session_key");
  const auto owner_card = V().Hex("card.owner");
  const auto joiner_card = V().Hex("card.joiner");
  // With the recorded random bytes this object repeats the owner of the vectors, so the swapped
  // order is the only reason left for another key.
  Pake owner = PakeWithRandom(V().Text("pake.label"), "0427", "09381264", V().Hex("pake.owner_random"));
  const auto joiner_share = V().Hex("pake.joiner_share");
  // The other side's share is right and the shared secret is unchanged; just the two hashed shares
  // have traded places.
  auto swapped = owner.SessionKey(joiner_share, joiner_share, owner.Share());
  ASSERT_TRUE(swapped.ok());
  EXPECT_NE(Hex(*swapped), V().Text("pake.session_key"));

  // One correct tag serves all the cases, each of which alters a single input to the check.
  auto tag = PairTag(key, kRoleInitiator, owner_card, joiner_card);
  struct Case {
    const char* what;
    Status status;
  } cases[] = {
      {"cards swapped", CheckPairTag(key, kRoleInitiator, tag, joiner_card, owner_card)},
      {"other role", CheckPairTag(key, kRoleResponder, tag, owner_card, joiner_card)},
      {"short tag", CheckPairTag(key, kRoleInitiator, ByteView(tag).first(31), owner_card, joiner_card)},
      {"empty tag", CheckPairTag(key, kRoleInitiator, ByteView(), owner_card, joiner_card)},
      {"other key", CheckPairTag(Bytes(32, 7), kRoleInitiator, tag, owner_card, joiner_card)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.status.ok());
    EXPECT_EQ(c.status.error().code(), "pair_tag_mismatch");
  }
}

// Six shares that must be refused: the identity, encodings that are not canonical, one of 31 bytes
// and an empty one. All give the same error code, so a caller cannot tell the reasons apart.
TEST(PakeTest, RefusesIdentityNonCanonicalAndMalformedShares) {
  Pake p = Pake::New(kPairPakeLabel, "0427", "09381264");
  Bytes identity(32, 0);
  Bytes non_canonical =
      *crypto::HexDecode("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
  Bytes negative = *crypto::HexDecode("0100000000000000000000000000000000000000000000000000000000000000");
  Bytes high_bit = V().Hex("pake.joiner_share");
  high_bit[31] |= 0x80;  // the unused top bit set: not canonical
  // Starts from a valid share, so that only its length is wrong.
  Bytes short_share = V().Hex("pake.joiner_share");
  short_share.pop_back();
  for (const Bytes& share : {identity, non_canonical, negative, high_bit, short_share, Bytes{}}) {
    SCOPED_TRACE(crypto::HexEncode(share));
    // The last two arguments are merely hashed, and only after the first has been accepted, so the
    // refusal comes from the first.
    auto k = p.SessionKey(share, p.Share(), share);
    ASSERT_FALSE(k.ok());
    EXPECT_EQ(k.error().code(), "pair_share_invalid");
  }
}

}  // namespace
}  // namespace vumo::seal
