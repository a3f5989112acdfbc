/*
 * Builds one byte string from the claim, the challenge and the exporter value, then signs or
 * checks it with Ed25519. The public sign and verify functions differ only in the label and key
 * they pass on to Sign or Verify. Both of those get their message from DirectSignedBytes, so the
 * two ends agree on the layout as long as that one function is the only encoder.
 */
#include "seal/direct_sig.hpp"

#include "crypto/encoding.hpp"

namespace vumo::seal {
namespace {

Result<crypto::Signature64> Sign(std::string_view label, const crypto::Ed25519Key& key, ByteView challenge,
                                 ByteView exporter, const DirectClaimFields& claim) {
  auto msg = DirectSignedBytes(label, challenge, exporter, claim);
  if (!msg.ok()) return msg.error();
  return key.Sign(*msg);
}

Status Verify(std::string_view label, ByteView pub, ByteView sig, ByteView challenge, ByteView exporter,
              const DirectClaimFields& claim) {
  if (pub.size() != 32 || sig.size() != 64) return Error("direct_signature");
  auto msg = DirectSignedBytes(label, challenge, exporter, claim);
  // A claim that can't be encoded gets the same code as a bad signature, whereas Sign passes the
  // encoding error through.
  if (!msg.ok() || !crypto::Ed25519Verify(pub, *msg, sig)) return Error("direct_signature");
  return Ok();
}

}  // namespace

Result<Bytes> DirectSignedBytes(std::string_view label, ByteView challenge, ByteView exporter,
                                const DirectClaimFields& claim) {
  // The length prefixes fix where each field ends: from "ab" with to "c" encodes differently from
  // "a" with "bc", though the joined text is equal.
  return crypto::Lp({AsBytes(label), AsBytes(claim.from), AsBytes(claim.to), AsBytes(claim.pipe),
                     AsBytes(claim.role), challenge, claim.nonce, exporter});
}

Result<crypto::Signature64> SignDirectClaim(const crypto::Ed25519Key& sign_key, ByteView challenge,
                                            ByteView exporter, const DirectClaimFields& claim) {
  return Sign(kDirectDialerLabel, sign_key, challenge, exporter, claim);
}

Result<crypto::Signature64> SignDirectProof(const crypto::Ed25519Key& sign_key, ByteView challenge,
                                            ByteView exporter, const DirectClaimFields& claim) {
  return Sign(kDirectAcceptorLabel, sign_key, challenge, exporter, claim);
}

Status VerifyDirectClaim(ByteView dialer_sign_pub, ByteView challenge, ByteView exporter,
                         const DirectClaimFields& claim, ByteView claim_sig) {
  return Verify(kDirectDialerLabel, dialer_sign_pub, claim_sig, challenge, exporter, claim);
}

Status VerifyDirectProof(ByteView acceptor_sign_pub, ByteView proof_sig, ByteView challenge,
                         ByteView exporter, const DirectClaimFields& claim) {
  return Verify(kDirectAcceptorLabel, acceptor_sign_pub, proof_sig, challenge, exporter, claim);
}

}  // namespace vumo::seal
