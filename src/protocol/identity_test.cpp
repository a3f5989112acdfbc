/*
 * Checks identities made from stored seeds and from the random source. Fixed seeds must give known
 * keys, id, card, stored JSON and header, and a fresh identity must survive the trip through Seeds
 * and IdentityFromSeeds. Two tests put a seeded generator in place of the random source, which
 * makes the draws repeatable and their order visible. The header test splits the value into its
 * parts and verifies the signature over text rebuilt from them.
 */
#include "protocol/identity.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "crypto/encoding.hpp"
#include "crypto/random.hpp"

namespace vumo::protocol {
namespace {

using namespace std::chrono_literals;

// 32 consecutive byte values. Range(0) and Range(32) share no value, so swapped seeds cannot go
// unnoticed.
Bytes Range(int from) {
  Bytes b(32);
  for (int i = 0; i < 32; ++i) b[i] = static_cast<std::uint8_t>(from + i);
  return b;
}

// Known answers from testdata/identity_vectors.py (Python's cryptography
// and hashlib): signing seed 00..1f, X25519 private key 20..3f.
TEST(IdentityTest, KnownAnswers) {
  auto id = IdentityFromSeeds(Range(0), Range(32));
  ASSERT_TRUE(id.ok()) << id.error().text();
  EXPECT_EQ(crypto::HexEncode(id->SignPub()),
            "03a107bff3ce10be1d70dd18e74bc09967e4d6309ba50d5f1ddc8664125531b8");
  EXPECT_EQ(id->ID(), "kzdvvj2umnduyauf");
  std::chrono::system_clock::time_point t{1700000000s};
  // Ed25519 signatures are deterministic, so the whole header can be compared with a fixed text.
  EXPECT_EQ(id->AuthHeader("GET", "/v1/control", t),
            "Vumo kzdvvj2umnduyauf 1700000000 "
            "ztNJh3WTCX8Qs-3PXME40hSUKS-KuwnzRwxb6DwpMxKpoB8UZntLzqv8Jrc6RiBWz23aWyXQ_1c7BJz-jwqWDQ");
  // Fractions of a second do not change the signed time.
  EXPECT_EQ(id->AuthHeader("GET", "/v1/control", t + 999ms), id->AuthHeader("GET", "/v1/control", t));

  Card card = id->Card("Bureau");
  EXPECT_EQ(card.id, "kzdvvj2umnduyauf");
  EXPECT_EQ(card.name, "Bureau");
  EXPECT_EQ(crypto::HexEncode(card.kx_pub),
            "358072d6365880d1aeea329adf9121383851ed21a28e3b75e965d0d2cd166254");
  EXPECT_TRUE(card.Valid());
  // The name is carried unchanged, valid or not.
  EXPECT_EQ(id->Card(" x ").name, " x ");

  IdentitySeeds seeds = id->Seeds();
  EXPECT_EQ(seeds.sign, Range(0));
  EXPECT_EQ(seeds.kx, Range(32));
  // Pins field order, indentation and the absence of a final newline.
  EXPECT_EQ(json::EncodeIndented(seeds),
            "{\n  \"sign\": \"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=\",\n"
            "  \"kx\": \"ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8=\"\n}");
}

TEST(IdentityTest, SeedsOfWrongLengthAreRefused) {
  // Each wrong length is tried in one position while the other seed stays good, so both halves of
  // the length check are exercised.
  for (std::size_t s : {0u, 31u, 33u, 64u}) {
    auto a = IdentityFromSeeds(Bytes(s, 1), Range(32));
    ASSERT_FALSE(a.ok()) << s;
    EXPECT_EQ(a.error().code(), "identity_invalid");
    auto b = IdentityFromSeeds(Range(0), Bytes(s, 1));
    ASSERT_FALSE(b.ok()) << s;
    EXPECT_EQ(b.error().code(), "identity_invalid");
  }
}

TEST(IdentityTest, NewIdentitiesDifferAndRoundTripThroughSeeds) {
  auto a = NewIdentity();
  auto b = NewIdentity();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a->ID(), b->ID());
  IdentitySeeds seeds = a->Seeds();
  auto again = IdentityFromSeeds(seeds.sign, seeds.kx);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->ID(), a->ID());
  // The id depends on the signing key alone; comparing cards also covers the key-exchange key.
  EXPECT_EQ(again->Card("n"), a->Card("n"));
}

TEST(IdentityTest, NewIdentityDrawsFromTheRandomSource) {
  // Equal seeds give equal streams, and each override lives only in its own block, so both
  // identities draw from the start of a stream.
  crypto::SeededRandom r1(7), r2(7);
  std::string first, second;
  {
    crypto::ScopedRandomOverride o(&r1);
    first = NewIdentity()->ID();
  }
  {
    crypto::ScopedRandomOverride o(&r2);
    second = NewIdentity()->ID();
  }
  EXPECT_EQ(first, second);
}

// The signing seed is the first 32 bytes drawn and the key-exchange key the
// next 32, whatever order a compiler evaluates arguments in.
TEST(IdentityTest, NewIdentityDrawsTheSigningSeedFirst) {
  for (std::uint64_t seed : {1u, 7u, 99u}) {
    // Only source is installed as the override; reference is read directly to learn what the same
    // stream yields.
    crypto::SeededRandom source(seed), reference(seed);
    Bytes sign(32), kx(32);
    reference.Fill(sign);
    reference.Fill(kx);
    crypto::ScopedRandomOverride o(&source);
    auto id = NewIdentity();
    ASSERT_TRUE(id.ok());
    IdentitySeeds seeds = id->Seeds();
    // With the two draws swapped, sign would hold the second 32 bytes and both comparisons would
    // fail.
    EXPECT_EQ(seeds.sign, sign) << seed;
    EXPECT_EQ(seeds.kx, kx) << seed;
  }
}

struct ParsedAuth {
  std::string scheme, id;
  long long t = 0;
  std::string sig;
};

// Splits at white space, which no part of the header contains. A missing part leaves its string
// empty, and text after the fourth part is ignored.
ParsedAuth Parse(const std::string& value) {
  ParsedAuth p;
  std::istringstream in(value);
  in >> p.scheme >> p.id >> p.t >> p.sig;
  return p;
}

TEST(IdentityTest, AuthHeaderSignsItsOwnTime) {
  auto id = NewIdentity();
  ASSERT_TRUE(id.ok());
  auto now = std::chrono::system_clock::now();
  std::string h1 = id->AuthHeader("POST", "/v1/register", now);
  std::string h2 = id->AuthHeader("POST", "/v1/register", now + 1s);
  EXPECT_NE(h1, h2);
  ParsedAuth p1 = Parse(h1), p2 = Parse(h2);
  EXPECT_EQ(p1.scheme, "Vumo");
  EXPECT_EQ(p1.id, id->ID());
  // Both times are rounded down and share the same fraction, so they differ by exactly one: 12.7
  // and 13.7 give 12 and 13.
  EXPECT_EQ(p2.t, p1.t + 1);
  EXPECT_NE(p1.sig, p2.sig);
  // 64 signature bytes are 21 groups of three plus one byte: 84 + 2 = 86 characters without
  // padding.
  EXPECT_EQ(p1.sig.size(), 86u);
  for (const ParsedAuth& p : {p1, p2}) {
    auto sig = crypto::Base64UrlDecode(p.sig);
    ASSERT_TRUE(sig.ok());
    // The time comes from the header itself, so success shows that the time sent is the time
    // signed.
    EXPECT_TRUE(
        crypto::Ed25519Verify(id->SignPub(), AsBytes(AuthSignedText("POST", "/v1/register", p.t)), *sig));
    // The signature covers the method and the path too.
    EXPECT_FALSE(
        crypto::Ed25519Verify(id->SignPub(), AsBytes(AuthSignedText("GET", "/v1/register", p.t)), *sig));
    EXPECT_FALSE(
        crypto::Ed25519Verify(id->SignPub(), AsBytes(AuthSignedText("POST", "/v1/report", p.t)), *sig));
  }
  // Fixes the order of the parts and the single newlines between them, with none at the end.
  EXPECT_EQ(AuthSignedText("GET", "/v1/control", 12), "vumo-auth-v1\nGET\n/v1/control\n12");
}

}  // namespace
}  // namespace vumo::protocol
