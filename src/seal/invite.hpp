#pragma once
// Invitation secrets, their link and code forms, the token the relay sees,
// and the tags of the join and confirm messages.
//
// The relay recognises an invitation by the token (and, before that, by the
// token's hash) and never learns the secret or the tag key, so it can neither
// make a join the inviting device accepts nor a confirm the joiner accepts.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "crypto/hash.hpp"

namespace vumo::seal {

using InviteSecret = std::array<std::uint8_t, 32>;

inline constexpr std::string_view kInviteCodePrefix = "vumo-invite-";
inline constexpr std::string_view kInviteTokenLabel = "vumo-invite-token-v1";
inline constexpr std::string_view kInviteMacLabel = "vumo-invite-mac-v1";

InviteSecret NewInviteSecret();

// "vumo-invite-" and the secret in unpadded base64url: 55 characters.
std::string InviteCode(const InviteSecret& secret);
// The relay base URL without trailing slashes, "/i#", then the code.
std::string InviteLink(std::string_view base_url, const InviteSecret& secret);
// Reads a code or a whole link (or text around one); "invite_code_invalid"
// when no code follows the prefix or anything but white space follows it.
Result<InviteSecret> ParseInviteCode(std::string_view text);

// HMAC-SHA256 keyed with the secret over the label.
crypto::Digest256 InviteDerive(const InviteSecret& secret, std::string_view label);
inline crypto::Digest256 InviteToken(const InviteSecret& secret) {
  return InviteDerive(secret, kInviteTokenLabel);
}
// SHA-256 of the token as 64 lower-case hexadecimal digits.
std::string InviteTokenHash(ByteView token);

// HMAC-SHA256 under the tag key over the label, role, invitation id and the
// cards' canonical forms in order.
crypto::Digest256 InviteTag(const InviteSecret& secret, std::string_view role, std::string_view invite_id,
                            std::span<const ByteView> cards);

// The joiner's tag ("responder", over its own card) and the inviting device's
// confirm tag ("initiator", over its card then the joiner's); a mismatch,
// including a tag of another length, is "invite_tag_mismatch".
Status CheckInviteJoinTag(const InviteSecret& secret, std::string_view invite_id, ByteView received_tag,
                          ByteView joining_card);
Status CheckInviteConfirmTag(const InviteSecret& secret, std::string_view invite_id, ByteView received_tag,
                             ByteView inviting_card, ByteView joining_card);

}  // namespace vumo::seal
