/*
 * Checks the invite secret in its written forms and the tags computed from it. Expected values are
 * known answers read by name from the shared test vectors, so a change of label, encoding or field
 * order shows up as a mismatch. The tests go from the secret to code, link, token and tags, then
 * back again: parsing must return the same 32 bytes and the check functions must accept the vector
 * tags. Refusals must carry one fixed error code for parsing and one for tags.
 */
#include "seal/invite.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "crypto/encoding.hpp"
#include "seal/test_vectors.hpp"

namespace vumo::seal {
namespace {
using testing::V;

// EXPECT records a wrong vector length and carries on, so the copy is capped at 32 bytes to stay
// inside the array. Bytes the vector does not cover keep the zeros of the initialiser.
InviteSecret VectorSecret() {
  InviteSecret s{};
  auto b = V().Hex("invite.secret");
  EXPECT_EQ(b.size(), 32u);
  std::copy_n(b.begin(), std::min<std::size_t>(b.size(), 32), s.begin());
  return s;
}

TEST(InviteTest, KnownAnswers) {
  const auto secret = VectorSecret();
  EXPECT_EQ(InviteCode(secret), V().Text("invite.code"));
  // 12 characters of prefix and 43 of encoding: 32 bytes are 256 bits, and 43 characters of 6 bits
  // each (258) are the fewest that hold them.
  EXPECT_EQ(InviteCode(secret).size(), 55u);
  EXPECT_EQ(InviteLink(V().Text("invite.base_url"), secret), V().Text("invite.link"));
  auto token = InviteToken(secret);
  EXPECT_EQ(crypto::HexEncode(token), V().Text("invite.token"));
  EXPECT_EQ(InviteTokenHash(token), V().Text("invite.token_hash"));
  EXPECT_EQ(crypto::HexEncode(InviteDerive(secret, kInviteMacLabel)), V().Text("invite.tag_key"));

  const auto id = V().Text("invite.id");
  const auto inviting = V().Hex("card.owner");
  const auto joining = V().Hex("card.joiner");
  // The join tag covers the joiner's card alone; the confirm tag covers both cards, the inviting
  // one first. The views borrow from the byte strings above, which must outlive them.
  const ByteView join_cards[] = {joining};
  const ByteView confirm_cards[] = {inviting, joining};
  auto join = InviteTag(secret, "responder", id, join_cards);
  auto confirm = InviteTag(secret, "initiator", id, confirm_cards);
  EXPECT_EQ(crypto::HexEncode(join), V().Text("invite.join_tag"));
  EXPECT_EQ(crypto::HexEncode(confirm), V().Text("invite.confirm_tag"));
  EXPECT_TRUE(CheckInviteJoinTag(secret, id, join, joining).ok());
  EXPECT_TRUE(CheckInviteConfirmTag(secret, id, confirm, inviting, joining).ok());
}

TEST(InviteTest, LinkIgnoresTrailingSlashesOfTheBaseUrl) {
  const auto secret = VectorSecret();
  for (const char* base :
       {"https://relay.example.org", "https://relay.example.org/", "https://relay.example.org//"}) {
    EXPECT_EQ(InviteLink(base, secret), V().Text("invite.link")) << base;
  }
}

TEST(InviteTest, ParseCodeTable) {
  const std::string code = V().Text("invite.code");
  const std::string link = V().Text("invite.link");
  const std::string encoded = code.substr(kInviteCodePrefix.size());
  // A secret whose encoding has both URL-safe characters, to write it with
  // the standard alphabet instead.
  InviteSecret urlsafe{};
  // Three bytes of 0xfb split into the 6-bit values 62, 63, 47 and 59, which the URL-safe alphabet
  // writes as "-_v7".
  urlsafe.fill(0xfb);
  const std::string urlsafe_code = InviteCode(urlsafe);
  ASSERT_NE(urlsafe_code.find_first_of("-_", kInviteCodePrefix.size()), std::string::npos);
  std::string standard = urlsafe_code;
  // Starts after the prefix because the prefix has hyphens of its own; replacing those would get
  // the text refused for its prefix and not for its alphabet.
  for (std::size_t i = kInviteCodePrefix.size(); i < standard.size(); ++i) {
    if (standard[i] == '-') standard[i] = '+';
    if (standard[i] == '_') standard[i] = '/';
  }
  // The last of 43 characters carries 4 bits; a value with the low 2 set
  // would encode bits that do not exist.
  std::string loose = code;
  // In this alphabet x is value 49, binary 110001, so its low two bits are 01.
  loose.back() = 'x';

  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {code, true},
      {link, true},
      {"  " + code + "  ", true},
      {code + "\n", true},
      {code + "\r\n\t ", true},
      {code + "\xc2\xa0", true},  // a no-break space after a pasted code
      {"Rejoins-moi : " + link, true},
      {"vumo-invite-vumo-invite-" + encoded, false},  // the first prefix decides
      {code.substr(0, code.size() - 1), false},       // 42 characters
      {code + "x", false},
      {code + ".", false},
      {code + " merci", false},
      {code + "\xff", false},
      {encoded, false},  // no prefix
      {"VUMO-INVITE-" + encoded, false},
      {standard, false},
      {loose, false},
      {"", false},
  };
  const auto secret = VectorSecret();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = ParseInviteCode(c.text);
    // ASSERT ends the test on a wrong outcome, so the value or error below is not read from a
    // result that lacks it.
    ASSERT_EQ(r.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*r, secret);
    } else {
      EXPECT_EQ(r.error().code(), "invite_code_invalid");
    }
  }
  auto back = ParseInviteCode(urlsafe_code);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, urlsafe);
}

TEST(InviteTest, TagsAreBoundToIdRoleAndCardOrder) {
  const auto secret = VectorSecret();
  const auto id = V().Text("invite.id");
  const auto inviting = V().Hex("card.owner");
  const auto joining = V().Hex("card.joiner");
  const auto join = V().Hex("invite.join_tag");
  const auto confirm = V().Hex("invite.confirm_tag");
  InviteSecret other_secret = secret;
  other_secret[0] ^= 1;
  Bytes short_tag(join.begin(), join.end() - 1);
  // The checks run while this array is built; the loop reads the stored results.
  struct Case {
    const char* what;
    Status status;
  } cases[] = {
      {"join, other id", CheckInviteJoinTag(secret, id + "x", join, joining)},
      {"join, other secret", CheckInviteJoinTag(other_secret, id, join, joining)},
      {"join, other card", CheckInviteJoinTag(secret, id, join, inviting)},
      {"join, short tag", CheckInviteJoinTag(secret, id, short_tag, joining)},
      {"confirm as join", CheckInviteJoinTag(secret, id, confirm, joining)},
      {"confirm, cards swapped", CheckInviteConfirmTag(secret, id, confirm, joining, inviting)},
      {"confirm, other id", CheckInviteConfirmTag(secret, "inv_other", confirm, inviting, joining)},
      {"join as confirm", CheckInviteConfirmTag(secret, id, join, inviting, joining)},
      {"confirm, empty tag", CheckInviteConfirmTag(secret, id, Bytes{}, inviting, joining)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.status.ok());
    EXPECT_EQ(c.status.error().code(), "invite_tag_mismatch");
  }
}

TEST(InviteTest, NewSecretsDiffer) {
  auto a = NewInviteSecret();
  auto b = NewInviteSecret();
  EXPECT_NE(a, b);
  // Parses the whole link and not the bare code, so the parser must also find the code behind the
  // base URL.
  auto parsed = ParseInviteCode(InviteLink("https://r.example", a));
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(*parsed, a);
}

}  // namespace
}  // namespace vumo::seal
