/*
 * Tests the nearby exchange from fixed private keys, cards, shares and nonces held in the test
 * vectors. Small helpers rebuild the file list, the cards and a full transcript, and the
 * known-answer test runs them through commitment, purpose, code and session key for both devices.
 * The other tests change one part of that valid exchange and expect a different result or a
 * particular error code. NearbyKey::New appears where the outcome must not depend on the private
 * key.
 */
#include "seal/nearby.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "crypto/encoding.hpp"
#include "seal/test_vectors.hpp"

namespace vumo::seal {
namespace {
using testing::V;

std::string Hex(ByteView b) { return crypto::HexEncode(b); }

// The file list of the vectors, as the wire record would hold it.
struct File {
  std::string name;
  std::int64_t size;
};

// Names are stored as hex, so they may hold any bytes, while sizes are decimal text. The order of
// the list matters because the purpose hash follows it.
std::vector<File> VectorFiles() {
  std::vector<File> files;
  for (int i = 0; i < 3; ++i) {
    const std::string p = "nearby.file." + std::to_string(i);
    files.push_back({ToString(V().Hex(p + ".name")), std::stoll(V().Text(p + ".size"))});
  }
  return files;
}

protocol::Card VectorCard(const std::string& who) {
  protocol::Card c{V().Text("card." + who + ".id"), ToString(V().Hex("card." + who + ".name")),
                   V().Hex("card." + who + ".sign_pub"), V().Hex("card." + who + ".kx_pub")};
  // Comparing the encoded card with the vector here means that a wrong card field is reported at
  // its source and not later as a puzzling transcript hash.
  EXPECT_EQ(c.Canonical(), V().Hex("card." + who));
  EXPECT_TRUE(c.Valid());
  return c;
}

// The owner's card stands for the initiator, the joiner's for the responder.
NearbyTranscript VectorTranscript(std::string purpose) {
  NearbyTranscript t;
  t.purpose = std::move(purpose);
  t.initiator = VectorCard("owner");
  t.responder = VectorCard("joiner");
  t.initiator_share = V().Hex("nearby.initiator_share");
  t.responder_share = V().Hex("nearby.responder_share");
  t.initiator_nonce = V().Hex("nearby.initiator_nonce");
  t.responder_nonce = V().Hex("nearby.responder_nonce");
  t.exporter = V().Hex("nearby.exporter");
  return t;
}

NearbyKey VectorKey(const char* name) {
  auto k = NearbyKey::FromPrivate(V().Hex(name));
  EXPECT_TRUE(k.ok());
  return std::move(*k);
}

TEST(NearbyTest, KnownAnswers) {
  NearbyKey initiator = VectorKey("nearby.initiator_private");
  NearbyKey responder = VectorKey("nearby.responder_private");
  // The transcript takes its shares from the vectors and not from these keys, so the two must
  // agree before the session keys below mean anything.
  EXPECT_EQ(Hex(initiator.Share()), V().Text("nearby.initiator_share"));
  EXPECT_EQ(Hex(responder.Share()), V().Text("nearby.responder_share"));

  auto commit = NearbyCommit(initiator.Share(), V().Hex("nearby.initiator_nonce"));
  ASSERT_TRUE(commit.ok());
  EXPECT_EQ(Hex(*commit), V().Text("nearby.commit"));
  EXPECT_TRUE(CheckNearbyCommit(*commit, initiator.Share(), V().Hex("nearby.initiator_nonce")).ok());

  auto purpose = NearbySendPurpose(VectorFiles());
  ASSERT_TRUE(purpose.ok());
  EXPECT_EQ(*purpose, V().Text("nearby.send_purpose"));
  // An empty list is valid: the hash then covers the label and a count of zero.
  EXPECT_EQ(*NearbySendPurpose(std::vector<File>{}), V().Text("nearby.empty_purpose"));

  // The tag selects the expected vectors and the text becomes the transcript's purpose. The first
  // pair spells out its type so that the element type of the list can be deduced.
  for (auto [tag, text] :
       {std::pair<std::string, std::string>{"link", std::string(kNearbyLinkPurpose)}, {"send", *purpose}}) {
    SCOPED_TRACE(tag);
    auto t = VectorTranscript(text);
    EXPECT_EQ(Hex(*t.Hash()), V().Text("nearby." + tag + ".transcript_hash"));
    EXPECT_EQ(*t.Code(), V().Text("nearby." + tag + ".code"));
    // Each side combines its own private key with the other's share. X25519 gives both the same
    // secret, and with one transcript they must reach the same session key.
    auto ki = initiator.SessionKey(responder.Share(), t);
    auto kr = responder.SessionKey(initiator.Share(), t);
    ASSERT_TRUE(ki.ok() && kr.ok());
    EXPECT_EQ(Hex(*ki), V().Text("nearby." + tag + ".session_key"));
    EXPECT_EQ(Hex(*kr), V().Text("nearby." + tag + ".session_key"));
  }

  auto padded = VectorTranscript("link");
  padded.exporter = V().Hex("nearby.padded.exporter");
  EXPECT_EQ(*padded.Code(), V().Text("nearby.padded.code"));
  // The code stays four characters long even for a number below 1000, which is padded with zeros.
  EXPECT_EQ(padded.Code()->size(), 4u);
}

TEST(NearbyTest, CommitmentRefusesAnotherShareOrNonce) {
  const auto share = V().Hex("nearby.initiator_share");
  const auto nonce = V().Hex("nearby.initiator_nonce");
  const auto commit = V().Hex("nearby.commit");
  Bytes other_nonce = nonce;
  other_nonce[15] ^= 1;
  Bytes short_commit(commit.begin(), commit.end() - 1);
  // In order: another share, a nonce with one bit flipped, a commitment one byte short, share and
  // nonce exchanged, and a nonce too long for its length prefix. In the last case no expected
  // commitment can be computed, yet the result is still a mismatch.
  for (const Status& st :
       {CheckNearbyCommit(commit, V().Hex("nearby.responder_share"), nonce),
        CheckNearbyCommit(commit, share, other_nonce), CheckNearbyCommit(short_commit, share, nonce),
        CheckNearbyCommit(commit, nonce, share), CheckNearbyCommit(commit, share, Bytes(70000))}) {
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().code(), "nearby_commit_mismatch");
  }
}

TEST(NearbyTest, EveryTranscriptFieldChangesCodeAndKey) {
  NearbyKey initiator = VectorKey("nearby.initiator_private");
  const auto base = VectorTranscript("link");
  const auto base_key = *initiator.SessionKey(V().Hex("nearby.responder_share"), base);
  // Each entry edits a copy of the valid transcript in place. The transcript does not compare its
  // fields with each other, so a swapped card or altered share still hashes and simply gives
  // another result.
  std::pair<const char*, std::function<void(NearbyTranscript&)>> changes[] = {
      {"purpose", [](NearbyTranscript& t) { t.purpose = V().Text("nearby.send_purpose"); }},
      {"initiator card name", [](NearbyTranscript& t) { t.initiator.name += "!"; }},
      {"responder kx key", [](NearbyTranscript& t) { t.responder.kx_pub.back() ^= 1; }},
      {"cards swapped", [](NearbyTranscript& t) { std::swap(t.initiator, t.responder); }},
      {"initiator share", [](NearbyTranscript& t) { t.initiator_share[0] ^= 1; }},
      {"responder share", [](NearbyTranscript& t) { t.responder_share[0] ^= 1; }},
      {"initiator nonce", [](NearbyTranscript& t) { t.initiator_nonce[0] ^= 1; }},
      {"responder nonce", [](NearbyTranscript& t) { t.responder_nonce[0] ^= 1; }},
      {"exporter of another session",
       [](NearbyTranscript& t) { t.exporter = V().Hex("nearby.padded.exporter"); }},
      // The length prefixes keep a byte moved from one field to the next apart.
      {"byte moved between nonces",
       [](NearbyTranscript& t) {
         // Nonces [a b] and [c d] become [a] and [b c d]: joined together the bytes are the same,
         // and the lengths alone tell them apart. The byte must be copied before pop_back removes
         // it.
         t.responder_nonce.insert(t.responder_nonce.begin(), t.initiator_nonce.back());
         t.initiator_nonce.pop_back();
       }},
  };
  // Four digits collide one time in 10,000; none of these fixed changes does.
  for (auto& [what, change] : changes) {
    SCOPED_TRACE(what);
    // A new copy for each change, so that edits do not add up.
    auto t = base;
    change(t);
    EXPECT_NE(*t.Hash(), *base.Hash());
    EXPECT_NE(*t.Code(), *base.Code());
    // The private key and the share passed here are the same as for base_key, so a different key
    // can come from nothing but the transcript hash.
    auto key = initiator.SessionKey(V().Hex("nearby.responder_share"), t);
    ASSERT_TRUE(key.ok());
    EXPECT_NE(*key, base_key);
  }
}

TEST(NearbyTest, RefusesUnusableShares) {
  // A random key will do: X25519 clears the low three bits of the private value, making it a
  // multiple of 8, so points of such small order give an all-zero secret for every key.
  NearbyKey key = NearbyKey::New();
  const auto t = VectorTranscript("link");
  Bytes one(32, 0);
  one[0] = 1;  // a point of order 4: the secret would be all zero
  Bytes short_share = V().Hex("nearby.responder_share");
  short_share.pop_back();
  // The first two shares have the right length but give an all-zero secret; the other three are
  // 31, 33 and 0 bytes long.
  for (const Bytes& share : {Bytes(32, 0), one, short_share, Bytes(33, 9), Bytes{}}) {
    SCOPED_TRACE(crypto::HexEncode(share));
    auto k = key.SessionKey(share, t);
    ASSERT_FALSE(k.ok());
    EXPECT_EQ(k.error().code(), "nearby_share_invalid");
  }
  EXPECT_NE(NearbyKey::New().Share(), key.Share());
}

TEST(NearbyTest, ACardTooLongForItsFormIsRefused) {
  auto t = VectorTranscript("link");
  // 70,000 bytes do not fit a two-byte length, so the card has no canonical form and Hash stops
  // there. Code and SessionKey both need that hash and fail with it; the share passed below is a
  // good one.
  t.responder.name.assign(70000, 'n');
  auto h = t.Hash();
  ASSERT_FALSE(h.ok());
  EXPECT_EQ(h.error().code(), "field_too_long");
  EXPECT_FALSE(t.Code().ok());
  EXPECT_FALSE(NearbyKey::New().SessionKey(V().Hex("nearby.responder_share"), t).ok());
}

TEST(NearbyTest, SendPurposeFollowsNamesSizesAndOrder) {
  const auto files = VectorFiles();
  const auto base = *NearbySendPurpose(files);
  EXPECT_EQ(*NearbySendPurpose(VectorFiles()), base);
  // "send:" is 5 characters and a SHA-256 digest in hex is 64.
  EXPECT_EQ(base.size(), 5u + 64u);
  auto reordered = files;
  std::swap(reordered[0], reordered[2]);
  auto renamed = files;
  // A trailing space counts, since names are hashed byte for byte without trimming.
  renamed[1].name += " ";
  auto resized = files;
  resized[0].size += 1;
  auto shorter = files;
  shorter.pop_back();
  // Each list differs from the original in one way: order, a name, a size or the number of files.
  for (const auto& list : {reordered, renamed, resized, shorter}) EXPECT_NE(*NearbySendPurpose(list), base);
  auto too_long = files;
  too_long[0].name.assign(70000, 'a');
  auto r = NearbySendPurpose(too_long);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), "field_too_long");
}

}  // namespace
}  // namespace vumo::seal
