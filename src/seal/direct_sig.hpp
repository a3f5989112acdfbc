#pragma once
// Signatures of the handshake inside a direct link. The TLS certificates are
// never checked; instead both devices sign both nonces, both ids, the pipe,
// the role and keying material exported from their TLS session, so that a
// signature is good for this one connection and pipe only, and a machine in
// the middle that ends TLS itself has a different exporter value.

#include <string_view>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "crypto/keys.hpp"

namespace vumo::seal {

inline constexpr std::string_view kDirectDialerLabel = "vumo-direct-v1 dialer";
inline constexpr std::string_view kDirectAcceptorLabel = "vumo-direct-v1 acceptor";

// The fields of a direct claim that its signature covers.
struct DirectClaimFields {
  std::string_view from;  // the dialing device's id
  std::string_view to;    // the accepting device's id
  std::string_view pipe;
  std::string_view role;  // the dialer's role, "send" or "recv"
  ByteView nonce;         // the dialer's 32 random bytes
};

// The signed bytes: each field with its 2-byte length, in the order label,
// from, to, pipe, role, challenge, claim nonce, exporter value. Lengths are
// those of the values given; a field over 65,535 bytes is "field_too_long".
Result<Bytes> DirectSignedBytes(std::string_view label, ByteView challenge, ByteView exporter,
                                const DirectClaimFields& claim);

// The dialing device's signature for its claim.
Result<crypto::Signature64> SignDirectClaim(const crypto::Ed25519Key& sign_key, ByteView challenge,
                                            ByteView exporter, const DirectClaimFields& claim);
// The accepting device's signature over the claim as it was received.
Result<crypto::Signature64> SignDirectProof(const crypto::Ed25519Key& sign_key, ByteView challenge,
                                            ByteView exporter, const DirectClaimFields& claim);

// "direct_signature" for a key that is not 32 bytes, a signature that is not
// 64 bytes or one that does not verify.
Status VerifyDirectClaim(ByteView dialer_sign_pub, ByteView challenge, ByteView exporter,
                         const DirectClaimFields& claim, ByteView claim_sig);
Status VerifyDirectProof(ByteView acceptor_sign_pub, ByteView proof_sig, ByteView challenge,
                         ByteView exporter, const DirectClaimFields& claim);

}  // namespace vumo::seal
