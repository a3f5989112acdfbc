#pragma once
// Balanced code-based key agreement in the style of CPace over ristretto255,
// and the confirmation tags that bind its key to both devices' cards.
//
// The code (label, code id and secret) is hashed to a generator; each side
// sends one share; both reach the same session key only with the same code.
// The relay in the middle sees the shares and learns nothing it can test a
// guess against without taking part in an exchange.

#include <string_view>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "crypto/hash.hpp"
#include "crypto/ristretto.hpp"

namespace vumo::seal {

// Labels of the exchange: pairing one's own devices, and one-time transfers.
inline constexpr std::string_view kPairPakeLabel = "vumo-cpace-v1";
inline constexpr std::string_view kOncePakeLabel = "vumo-once-cpace-v1";

inline constexpr std::string_view kRoleInitiator = "initiator";
inline constexpr std::string_view kRoleResponder = "responder";

using SessionKey32 = crypto::Digest256;

// One side of one exchange. The scalar never leaves this object.
class Pake {
 public:
  // Draws the secret scalar from the secure random source.
  static Pake New(std::string_view label, std::string_view code_id, std::string_view secret);

  const crypto::ristretto::Element& Share() const { return share_; }

  // The session key from the other side's share. Both sides pass the code
  // owner's share first and the joiner's second. A share that is not a
  // canonical encoding, is the identity or gives the identity is
  // "pair_share_invalid".
  Result<SessionKey32> SessionKey(ByteView other_share, ByteView first_share, ByteView second_share) const;

 private:
  Pake() = default;
  crypto::ristretto::Scalar scalar_{};
  crypto::ristretto::Element share_{};
};

// The generator that a label, code id and secret hash to.
crypto::ristretto::Element PakeGenerator(std::string_view label, std::string_view code_id,
                                         std::string_view secret);

// HMAC-SHA256 under the session key over the label, the role and the two
// cards' canonical forms; the code owner's card is always first.
crypto::Digest256 PairTag(ByteView session_key, std::string_view role, ByteView first_card,
                          ByteView second_card);

// Compares in constant time; a tag of another length, or one made with
// another key, role or card, is "pair_tag_mismatch".
Status CheckPairTag(ByteView session_key, std::string_view role, ByteView received_tag, ByteView first_card,
                    ByteView second_card);

}  // namespace vumo::seal
