/*
 * Runs one side of a code-based key agreement and makes the tags that confirm its result. The code
 * is hashed to a group element, a random scalar times that element is the share sent out, and the
 * same scalar times the other side's share gives the secret that is hashed into the session key.
 * That key then feeds PairTag, and CheckPairTag recomputes the tag to compare it. A differing code
 * shows up only at the tag check, not as an error from SessionKey.
 */
#include "seal/pake.hpp"

#include "crypto/encoding.hpp"
#include "crypto/kdf.hpp"
#include "crypto/random.hpp"

namespace vumo::seal {
namespace rist = crypto::ristretto;

namespace {
constexpr std::string_view kSessionLabel = "vumo-cpace-session-v1";
constexpr std::string_view kTagLabel = "vumo-pair-tag-v1";
constexpr std::uint8_t kZero[1] = {0};
}  // namespace

// The zero bytes mark where label and code id end, so digits cannot move between id and secret
// unnoticed.
rist::Element PakeGenerator(std::string_view label, std::string_view code_id, std::string_view secret) {
  Bytes in;
  in.reserve(label.size() + code_id.size() + secret.size() + 2);
  Append(in, label);
  in.push_back(0);
  Append(in, code_id);
  in.push_back(0);
  Append(in, secret);
  return rist::FromUniform(crypto::Sha512Digest(in));
}

Pake Pake::New(std::string_view label, std::string_view code_id, std::string_view secret) {
  const rist::Element generator = PakeGenerator(label, code_id, secret);
  Pake p;
  // A zero scalar (or an identity generator) has a chance of about 2^-252;
  // drawing again keeps the share a valid non-identity element regardless.
  for (;;) {
    // Reducing 64 random bytes, far more than the scalar's size, leaves no noticeable bias.
    auto wide = crypto::RandomArray<64>();
    p.scalar_ = rist::ReduceScalar(wide);
    auto share = rist::Mul(p.scalar_, generator);
    if (share.ok()) {
      p.share_ = *share;
      return p;
    }
  }
}

Result<SessionKey32> Pake::SessionKey(ByteView other_share, ByteView first_share,
                                      ByteView second_share) const {
  // Mul refuses a non-canonical or identity share and an identity result.
  if (!rist::IsValidNonIdentity(other_share)) return Error("pair_share_invalid");
  auto shared = rist::Mul(scalar_, other_share);
  if (!shared.ok()) return Error("pair_share_invalid");
  crypto::Sha256 h;
  h.Update(kSessionLabel);
  h.Update(*shared);
  // Both sides must pass the shares in the same order, not their own first, or their keys differ.
  h.Update(first_share);
  h.Update(second_share);
  return h.Final();
}

crypto::Digest256 PairTag(ByteView session_key, std::string_view role, ByteView first_card,
                          ByteView second_card) {
  crypto::HmacSha256Stream mac(session_key);
  mac.Update(kTagLabel);
  // Ends the label, as the next one ends the role, so the two cannot run together.
  mac.Update(kZero);
  mac.Update(role);
  mac.Update(kZero);
  mac.Update(first_card);
  mac.Update(second_card);
  return mac.Final();
}

Status CheckPairTag(ByteView session_key, std::string_view role, ByteView received_tag, ByteView first_card,
                    ByteView second_card) {
  auto expected = PairTag(session_key, role, first_card, second_card);
  if (!crypto::ConstantTimeEqual(expected, received_tag)) return Error("pair_tag_mismatch");
  return Ok();
}

}  // namespace vumo::seal
