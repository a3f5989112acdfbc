#include "seal/invite.hpp"

#include <algorithm>
#include <cstring>

#include "crypto/encoding.hpp"
#include "crypto/kdf.hpp"
#include "crypto/random.hpp"
#include "seal/pake.hpp"

namespace vumo::seal {
namespace {

constexpr std::string_view kTagLabel = "vumo-invite-tag-v1";
constexpr std::size_t kEncodedSecretSize = 43;

// Unicode White_Space: a code copied from a message or a web page may end in
// a no-break space or a line separator as well as in ASCII white space.
bool IsWhiteSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Decodes one UTF-8 sequence at the start of s; returns its length, or 0 when
// it is not well formed.
std::size_t DecodeUtf8(std::string_view s, char32_t& cp) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  if (s.empty()) return 0;
  unsigned char c0 = b(0);
  std::size_t n;
  char32_t min;
  if (c0 < 0x80) {
    cp = c0;
    return 1;
  } else if ((c0 & 0xE0) == 0xC0) {
    n = 2, cp = c0 & 0x1F, min = 0x80;
  } else if ((c0 & 0xF0) == 0xE0) {
    n = 3, cp = c0 & 0x0F, min = 0x800;
  } else if ((c0 & 0xF8) == 0xF0) {
    n = 4, cp = c0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

bool AllWhiteSpace(std::string_view s) {
  while (!s.empty()) {
    char32_t cp;
    std::size_t n = DecodeUtf8(s, cp);
    if (n == 0 || !IsWhiteSpace(cp)) return false;
    s.remove_prefix(n);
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
