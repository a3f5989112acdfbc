/*
 * Tests the sealed part of a hello at two levels: raw bytes through the part functions, and whole
 * hello messages through the lookups and JSON. Identities A and B come from fixed seeds so that
 * results can be compared with stored vectors, while C is a stranger made anew for each test. The
 * known-answer tests also replace the random source, as the salt and the nonce would otherwise
 * differ on every run. Refusals on the opening side are all expected to carry one error code.
 */
#include "seal/hello.hpp"

#include <gtest/gtest.h>

#include "json/json.hpp"
#include "seal/frame_vectors.hpp"
#include "seal/keys.hpp"

namespace vumo::seal {
namespace {

using testing::Hex;
using testing::Vec;

protocol::Identity Ident(std::string_view sign_vec, std::string_view kx_vec) {
  auto id = protocol::IdentityFromSeeds(Vec(sign_vec), Vec(kx_vec));
  // A failed expectation does not stop the function, and the next line dereferences the result, so
  // the seeds have to be valid.
  EXPECT_TRUE(id.ok());
  return *id;
}

class HelloTest : public ::testing::Test {
 protected:
  protocol::Identity a_ = Ident("hello.a.sign", "a.priv");
  protocol::Identity b_ = Ident("hello.b.sign", "b.priv");
  protocol::Identity c_ = *protocol::NewIdentity();
  // Cards are built from the identities, so they have to be declared after them.
  protocol::Card card_a_ = a_.Card("A");
  protocol::Card card_b_ = b_.Card("B");
  Bytes plain_ = Vec("hello.plain");
};

TEST_F(HelloTest, SealIsTheKnownAnswer) {
  // If the ids differed from the vectors, the derived keys would too; stopping here separates that
  // cause from a wrong seal.
  ASSERT_EQ(a_.ID(), testing::VecText("hello.a.id"));
  ASSERT_EQ(b_.ID(), testing::VecText("hello.b.id"));
  Bytes randomness = Vec("hello.salt");
  // The order follows the draws: SealHelloPart takes the salt first, and the control seal takes
  // its nonce afterwards.
  Append(randomness, Vec("ctrl.nonce"));
  testing::FixedRandom fixed(randomness);
  // The override lasts until the end of the scope, so it has to be in place before the seal is
  // made.
  crypto::ScopedRandomOverride use(&fixed);
  auto s = SealHelloPart(a_, card_b_, plain_);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(Hex(s->salt), Hex(Vec("hello.salt")));
  EXPECT_EQ(Hex(s->sealed), Hex(Vec("hello.sealed")));
}

TEST_F(HelloTest, OpensOnlyAtTheAddresseeFromTheSender) {
  auto s = SealHelloPart(a_, card_b_, plain_);
  ASSERT_TRUE(s.ok());
  auto opened = OpenHelloPart(b_, card_a_, s->salt, s->sealed);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(*opened, plain_);

  protocol::Card impostor = card_a_;  // a's keys under c's id
  // Only the id changes, so the key exchange still yields the same secret and the refusal comes
  // from the id being part of the key derivation.
  impostor.id = c_.ID();
  Bytes short_salt(s->salt.begin(), s->salt.begin() + 16);
  Bytes long_salt(s->salt.begin(), s->salt.end());
  // One byte over the required 32; together with the 16-byte salt this covers both sides of the
  // length check.
  long_salt.push_back(0);
  Bytes bad_kx_card_key(32, 0);
  protocol::Card low_order = card_a_;
  // Here the failure lies in the key exchange, yet opening must report it as control_forged.
  // Sealing to an unusable key passes the exchange's own code on instead.
  low_order.kx_pub = bad_kx_card_key;
  struct Case {
    const char* name;
    const protocol::Identity* at;
    protocol::Card from;
    Bytes salt;
    Bytes sealed;
  } cases[] = {
      {"another addressee", &c_, card_a_, Bytes(s->salt.begin(), s->salt.end()), s->sealed},
      {"sender under another id", &b_, impostor, Bytes(s->salt.begin(), s->salt.end()), s->sealed},
      {"16-byte salt", &b_, card_a_, short_salt, s->sealed},
      {"33-byte salt", &b_, card_a_, long_salt, s->sealed},
      {"plain hello", &b_, card_a_, {}, {}},
      {"salt without a seal", &b_, card_a_, Bytes(s->salt.begin(), s->salt.end()), {}},
      {"unusable sender key", &b_, low_order, Bytes(s->salt.begin(), s->salt.end()), s->sealed},
  };
  for (const auto& c : cases) {
    auto r = OpenHelloPart(*c.at, c.from, c.salt, c.sealed);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().code(), "control_forged") << c.name;
  }
}

TEST_F(HelloTest, EverySealDrawsAFreshSalt) {
  auto x = SealHelloPart(a_, card_b_, plain_);
  auto y = SealHelloPart(a_, card_b_, plain_);
  ASSERT_TRUE(x.ok() && y.ok());
  EXPECT_NE(x->salt, y->salt);
  // The plaintext and both devices are the same, so the difference comes from the random input
  // alone.
  EXPECT_NE(x->sealed, y->sealed);
}

TEST_F(HelloTest, UnusableAddresseeKeyPassesTheKeyExchangeError) {
  protocol::Card bad = card_b_;
  // One byte short of a 32-byte key, so the exchange fails before anything is sealed.
  bad.kx_pub = Bytes(31, 1);
  auto r = SealHelloPart(a_, bad, plain_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), "kx_invalid");
}

// Shared by the sealing test and the opening test, so both have to agree with the stored wire
// form; changing a value here breaks them together.
protocol::DirectInfo Direct() {
  protocol::DirectInfo d;
  d.addrs = {"192.168.1.20"};
  d.port = 40001;
  return d;
}

TEST_F(HelloTest, SealedHelloIsTheKnownWireForm) {
  Bytes randomness = Vec("hello.salt");
  Append(randomness, Vec("ctrl.nonce"));
  testing::FixedRandom fixed(randomness);
  crypto::ScopedRandomOverride use(&fixed);
  // The first lookup answers for B only, so the test also shows that the device id reaches it
  // unchanged.
  HelloLookups lookups{
      [&](std::string_view id) { return id == b_.ID() ? std::optional(card_b_) : std::nullopt; },
      [&](std::string_view) {
        return std::optional(protocol::FamilyHello{"c1", ""});
      },
  };
  auto s = SealHello(a_, lookups, b_.ID(), Direct());
  ASSERT_TRUE(s.ok()) << s.error().text();
  protocol::Hello hello;
  hello.features = {"batch", "sealed_ctrl"};
  // Only the salt and the sealed bytes come from the seal; the features are set by hand because
  // they travel in the open and are part of the compared text.
  hello.salt.assign(s->salt.begin(), s->salt.end());
  hello.sealed = s->sealed;
  EXPECT_EQ(json::EncodeCompact(hello), testing::VecText("hello.wire"));
}

TEST_F(HelloTest, OpenedHelloGivesDirectAndFamily) {
  auto hello = json::Decode<protocol::Hello>(testing::VecText("hello.wire"));
  ASSERT_TRUE(hello.ok());
  // Opened as B with A's card, the reverse of how the wire form was sealed.
  auto opened = OpenHello(b_, card_a_, *hello);
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  ASSERT_TRUE(opened->direct.has_value());
  EXPECT_EQ(*opened->direct, Direct());
  ASSERT_TRUE(opened->family.has_value());
  EXPECT_EQ(opened->family->common, "c1");

  // Nothing to share and no listener: both come back absent.
  auto bare = SealHelloWith(a_, card_b_, std::nullopt, std::nullopt);
  ASSERT_TRUE(bare.ok());
  protocol::Hello h2;
  h2.salt.assign(bare->salt.begin(), bare->salt.end());
  h2.sealed = bare->sealed;
  auto opened2 = OpenHello(b_, card_a_, h2);
  ASSERT_TRUE(opened2.ok());
  EXPECT_FALSE(opened2->direct.has_value());
  EXPECT_FALSE(opened2->family.has_value());
}

TEST_F(HelloTest, HellosThatCannotBeTrustedAreRefused) {
  auto good = *json::Decode<protocol::Hello>(testing::VecText("hello.wire"));
  protocol::Hello plain;  // a plain hello with direct information
  plain.features = {"batch"};
  plain.direct = Direct();
  protocol::Hello short_salt = good;
  // The seal itself stays intact, so the salt length alone causes the refusal.
  short_salt.salt.resize(16);
  // A seal that opens but holds something other than a HelloSealed.
  auto not_a_part = SealHelloPart(a_, card_b_, AsBytes("[1,2]"));
  ASSERT_TRUE(not_a_part.ok());
  protocol::Hello wrong_plain;
  wrong_plain.salt.assign(not_a_part->salt.begin(), not_a_part->salt.end());
  wrong_plain.sealed = not_a_part->sealed;
  protocol::Hello tampered = good;
  // One flipped bit is enough to make the whole seal fail.
  tampered.sealed[20] ^= 1;
  struct Case {
    const char* name;
    const protocol::Identity* at;
    protocol::Hello hello;
  } cases[] = {
      {"plain hello", &b_, plain},
      {"16-byte salt", &b_, short_salt},
      {"not a HelloSealed", &b_, wrong_plain},
      {"tampered", &b_, tampered},
      {"made for b, opened at c", &c_, good},
  };
  for (const auto& c : cases) {
    auto r = OpenHello(*c.at, card_a_, c.hello);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().code(), "control_forged") << c.name;
  }
}

TEST_F(HelloTest, SealingForADeviceNotInTheBookIsRefused) {
  // The family lookup is left unset: the missing card ends the call before family information is
  // asked for.
  HelloLookups empty_book{[](std::string_view) { return std::optional<protocol::Card>(); }, nullptr};
  auto r = SealHello(a_, empty_book, b_.ID(), Direct());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), "control_forged");
}

}  // namespace
}  // namespace vumo::seal
