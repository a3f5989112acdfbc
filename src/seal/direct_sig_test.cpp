/*
 * Tests the direct link signatures against fixed vectors, then against inputs that differ from
 * what was signed, and last with fields of unusual length. Each test builds its own Fixture, which
 * loads keys and fields from the shared vectors, and signs before it verifies. The negative tests
 * expect one error code whatever the reason for the refusal.
 */
#include "seal/direct_sig.hpp"

#include <gtest/gtest.h>

#include "crypto/encoding.hpp"
#include "seal/test_vectors.hpp"

namespace vumo::seal {
namespace {
using testing::V;

struct Fixture {
  crypto::Ed25519Key dialer = *crypto::Ed25519Key::FromSeed(V().Hex("direct.dialer_seed"));
  crypto::Ed25519Key acceptor = *crypto::Ed25519Key::FromSeed(V().Hex("direct.acceptor_seed"));
  std::string from = V().Text("direct.from"), to = V().Text("direct.to");
  std::string pipe = V().Text("direct.pipe"), role = V().Text("direct.role");
  Bytes challenge = V().Hex("direct.challenge");
  Bytes nonce = V().Hex("direct.claim_nonce");
  Bytes exporter = V().Hex("direct.exporter");
  // Returns views into this fixture's strings and nonce, so the fixture must outlive the claim.
  // Each call gives a fresh struct, which a test can alter without touching the stored fields.
  DirectClaimFields Claim() const { return {from, to, pipe, role, nonce}; }
};

TEST(DirectSigTest, KnownAnswers) {
  Fixture f;
  auto bytes = DirectSignedBytes(kDirectDialerLabel, f.challenge, f.exporter, f.Claim());
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(crypto::HexEncode(*bytes), V().Text("direct.dialer_bytes"));
  auto claim_sig = SignDirectClaim(f.dialer, f.challenge, f.exporter, f.Claim());
  auto proof_sig = SignDirectProof(f.acceptor, f.challenge, f.exporter, f.Claim());
  ASSERT_TRUE(claim_sig.ok() && proof_sig.ok());
  // Ed25519 signatures are deterministic, so the same key and message give the same 64 bytes and
  // can be compared with a stored answer.
  EXPECT_EQ(crypto::HexEncode(*claim_sig), V().Text("direct.claim_sig"));
  EXPECT_EQ(crypto::HexEncode(*proof_sig), V().Text("direct.proof_sig"));
  EXPECT_TRUE(VerifyDirectClaim(f.dialer.public_key(), f.challenge, f.exporter, f.Claim(), *claim_sig).ok());
  EXPECT_TRUE(
      VerifyDirectProof(f.acceptor.public_key(), *proof_sig, f.challenge, f.exporter, f.Claim()).ok());
}

// Each message case changes one input and leaves the rest as signed, so a refusal points to that
// input being covered by the signature.
TEST(DirectSigTest, SignaturesHoldForOneConnectionPipeRoleAndLabelOnly) {
  Fixture f;
  const auto claim_sig = *SignDirectClaim(f.dialer, f.challenge, f.exporter, f.Claim());
  const auto proof_sig = *SignDirectProof(f.acceptor, f.challenge, f.exporter, f.Claim());
  const auto& dpub = f.dialer.public_key();
  const auto& apub = f.acceptor.public_key();
  Bytes other_exporter = f.exporter;
  // Flipping one bit makes the value differ whatever the vector holds, and keeps its length, so
  // only the content can cause the refusal.
  other_exporter[0] ^= 1;
  Bytes other_challenge = f.challenge;
  other_challenge[31] ^= 1;
  auto recv = f.Claim();
  recv.role = "recv";
  // Kept in a named string because the claim holds only a view; a temporary would be gone before
  // the verification runs.
  std::string other_pipe = f.pipe + "x";
  auto piped = f.Claim();
  piped.pipe = other_pipe;
  auto swapped = f.Claim();
  std::swap(swapped.from, swapped.to);
  // One byte short of the 64 that Verify requires, so this is refused by its size before any curve
  // arithmetic.
  Bytes short_sig(claim_sig.begin(), claim_sig.end() - 1);

  // The verifications run while this array is initialised; the loop below only inspects the
  // results. In the two cases that verify a claim as a proof and the reverse, key and fields match
  // the signature and only the label differs, which shows that one kind can't stand in for the
  // other.
  struct Case {
    const char* what;
    Status status;
  } cases[] = {
      {"claim, other exporter", VerifyDirectClaim(dpub, f.challenge, other_exporter, f.Claim(), claim_sig)},
      {"claim, other challenge", VerifyDirectClaim(dpub, other_challenge, f.exporter, f.Claim(), claim_sig)},
      {"claim, role recv", VerifyDirectClaim(dpub, f.challenge, f.exporter, recv, claim_sig)},
      {"claim, other pipe", VerifyDirectClaim(dpub, f.challenge, f.exporter, piped, claim_sig)},
      {"claim, ids swapped", VerifyDirectClaim(dpub, f.challenge, f.exporter, swapped, claim_sig)},
      {"claim, acceptor key", VerifyDirectClaim(apub, f.challenge, f.exporter, f.Claim(), claim_sig)},
      {"claim verified as proof", VerifyDirectProof(dpub, claim_sig, f.challenge, f.exporter, f.Claim())},
      {"proof verified as claim", VerifyDirectClaim(apub, f.challenge, f.exporter, f.Claim(), proof_sig)},
      {"proof, other exporter", VerifyDirectProof(apub, proof_sig, f.challenge, other_exporter, f.Claim())},
      {"proof, role recv", VerifyDirectProof(apub, proof_sig, f.challenge, f.exporter, recv)},
      {"proof, other pipe", VerifyDirectProof(apub, proof_sig, f.challenge, f.exporter, piped)},
      {"key of 31 bytes",
       VerifyDirectClaim(ByteView(dpub).first(31), f.challenge, f.exporter, f.Claim(), claim_sig)},
      {"key of 33 bytes", VerifyDirectProof(Bytes(33, 1), proof_sig, f.challenge, f.exporter, f.Claim())},
      {"signature of 63 bytes", VerifyDirectClaim(dpub, f.challenge, f.exporter, f.Claim(), short_sig)},
      {"no signature", VerifyDirectProof(apub, Bytes{}, f.challenge, f.exporter, f.Claim())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Ends the test at the first signature that is wrongly accepted, since the next line reads an
    // error that exists only on failure.
    ASSERT_FALSE(c.status.ok());
    EXPECT_EQ(c.status.error().code(), "direct_signature");
  }
}

TEST(DirectSigTest, FieldLengthsAreSignedAsGiven) {
  Fixture f;
  // A claim nonce of another length is signed as it is, and only verifies
  // with exactly that nonce.
  Bytes short_nonce(f.nonce.begin(), f.nonce.end() - 1);
  auto claim = f.Claim();
  claim.nonce = short_nonce;
  auto sig = SignDirectClaim(f.dialer, f.challenge, f.exporter, claim);
  ASSERT_TRUE(sig.ok());
  EXPECT_TRUE(VerifyDirectClaim(f.dialer.public_key(), f.challenge, f.exporter, claim, *sig).ok());
  // Same key and signature, but the full nonce: both its length prefix and its bytes change the
  // message.
  EXPECT_FALSE(VerifyDirectClaim(f.dialer.public_key(), f.challenge, f.exporter, f.Claim(), *sig).ok());
  // A field that does not fit its length prefix cannot be signed.
  std::string huge(70000, 'p');
  // 70,000 bytes exceeds the 65,535 that a 2-byte length can express, so no message can be built.
  claim.pipe = huge;
  auto refused = SignDirectClaim(f.dialer, f.challenge, f.exporter, claim);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code(), "field_too_long");
  // The signature belongs to the earlier claim, but that isn't what decides here: building the
  // message fails first, and Verify reports it as "direct_signature" where signing gave
  // "field_too_long".
  auto st = VerifyDirectClaim(f.dialer.public_key(), f.challenge, f.exporter, claim, *sig);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().code(), "direct_signature");
}

}  // namespace
}  // namespace vumo::seal
