#include "seal/invite.hpp"

#include <algorithm>
#include <cstring>

#include "base/utf8.hpp"
#include "crypto/encoding.hpp"
#include "crypto/kdf.hpp"
#include "crypto/random.hpp"
#include "seal/pake.hpp"

namespace vumo::seal {
namespace {

constexpr std::string_view kTagLabel = "vumo-invite-tag-v1";
constexpr std::size_t kEncodedSecretSize = 43;

// A code copied from a message or a web page may end in a no-break space or
// a line separator as well as in ASCII white space.
bool AllWhiteSpace(std::string_view s) {
  for (std::size_t pos = 0; pos < s.size();) {
    auto c = utf8::Next(s, pos);
    if (!c || !utf8::IsSpace(*c)) return false;
  }
  return true;
}

}  // namespace

InviteSecret NewInviteSecret() { return crypto::RandomArray<32>(); }

std::string InviteCode(const InviteSecret& secret) {
  return std::string(kInviteCodePrefix) + crypto::Base64UrlEncode(secret);
}

std::string InviteLink(std::string_view base_url, const InviteSecret& secret) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  return std::string(base_url) + "/i#" + InviteCode(secret);
}

Result<InviteSecret> ParseInviteCode(std::string_view text) {
  // Text in front of the prefix (a whole link, a greeting) is ignored, so
  // trimming the front changes nothing; what follows the code may only be
  // white space, which is where the trimming matters.
  std::size_t at = text.find(kInviteCodePrefix);
  if (at == std::string_view::npos) return Error("invite_code_invalid");
  std::string_view rest = text.substr(at + kInviteCodePrefix.size());
  if (rest.size() < kEncodedSecretSize || !AllWhiteSpace(rest.substr(kEncodedSecretSize))) {
    return Error("invite_code_invalid");
  }
  auto raw = crypto::Base64UrlDecode(rest.substr(0, kEncodedSecretSize));
  if (!raw.ok() || raw->size() != 32) return Error("invite_code_invalid");
  InviteSecret secret;
  std::copy(raw->begin(), raw->end(), secret.begin());
  return secret;
}

crypto::Digest256 InviteDerive(const InviteSecret& secret, std::string_view label) {
  return crypto::HmacSha256(secret, AsBytes(label));
}

std::string InviteTokenHash(ByteView token) { return crypto::HexEncode(crypto::Sha256Digest(token)); }

crypto::Digest256 InviteTag(const InviteSecret& secret, std::string_view role, std::string_view invite_id,
                            std::span<const ByteView> cards) {
  static constexpr std::uint8_t kZero[1] = {0};
  auto key = InviteDerive(secret, kInviteMacLabel);
  crypto::HmacSha256Stream mac(key);
  mac.Update(kTagLabel);
  mac.Update(kZero);
  mac.Update(role);
  mac.Update(kZero);
  mac.Update(invite_id);
  mac.Update(kZero);
  for (ByteView card : cards) mac.Update(card);
  return mac.Final();
}

Status CheckInviteJoinTag(const InviteSecret& secret, std::string_view invite_id, ByteView received_tag,
                          ByteView joining_card) {
  const ByteView cards[] = {joining_card};
  auto expected = InviteTag(secret, kRoleResponder, invite_id, cards);
  if (!crypto::ConstantTimeEqual(expected, received_tag)) return Error("invite_tag_mismatch");
  return Ok();
}

Status CheckInviteConfirmTag(const InviteSecret& secret, std::string_view invite_id, ByteView received_tag,
                             ByteView inviting_card, ByteView joining_card) {
  const ByteView cards[] = {inviting_card, joining_card};
  auto expected = InviteTag(secret, kRoleInitiator, invite_id, cards);
  if (!crypto::ConstantTimeEqual(expected, received_tag)) return Error("invite_tag_mismatch");
  return Ok();
}

}  // namespace vumo::seal
