/*
 * Checks the device-name rule, the derivation of device ids from signing keys, and the validity,
 * canonical bytes and JSON of cards. MakeCard builds a card with fresh random keys and the id that
 * belongs to its signing key. The validity test starts from one such good card and damages a
 * separate copy for each refusal. The remaining tests compare against fixed sizes, offsets and
 * texts, so a change of encoding fails here.
 */
#include "protocol/card.hpp"

#include <gtest/gtest.h>

#include "crypto/encoding.hpp"
#include "crypto/keys.hpp"

namespace vumo::protocol {
namespace {

// n counts copies of s, not bytes; zero or less gives an empty string.
std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(DeviceNameTest, Rules) {
  struct Case {
    std::string name;
    bool valid;
  } cases[] = {
      {"Mac de Léa", true},
      {Repeat("\xC3\xA9", 64), true},   // 64 two-byte letters: 128 bytes, 64 characters
      {Repeat("\xC3\xA9", 65), false},  // 65 characters
      {Repeat("a", 64), true},
      {"\xF0\x9F\x98\x80", true},  // one emoji is one character
      {"", false},
      {"   ", false},
      {" Mac", false},  // not trimmed: refused, not repaired
      {"Mac ", false},
      {"Mac\xC2\xA0", false},  // trailing no-break space
      {"Mac\tBook", false},    // control character
      {"Mac\xC2\x85"
       "Book",
       false},  // U+0085
      {"Mac\x7F", false},
      {"Mac\xFF", false},  // invalid UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(ValidDeviceName(c.name), c.valid) << c.name;
}

TEST(DeviceIdTest, SixteenLowerCaseBase32Characters) {
  for (int i = 0; i < 20; ++i) {
    auto key = crypto::Ed25519Key::Generate();
    std::string id = DeviceID(key.public_key());
    // 10 digest bytes are 80 bits, and base32 carries 5 bits per character: exactly 16, with no
    // padding.
    ASSERT_EQ(id.size(), 16u);
    for (char c : id) EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '2' && c <= '7')) << id;
  }
  // A fixed key: the id is the base32 of the first 10 bytes of SHA-256(key)
  // (computed independently with Python's hashlib and base64).
  Bytes zero_key(32, 0);
  EXPECT_EQ(DeviceID(zero_key), "mzuhvlpymk6xo3ep");
}

// The name is not checked, so the card is valid only when the name is.
Card MakeCard(std::string name = "Bureau") {
  auto sign = crypto::Ed25519Key::Generate();
  auto kx = crypto::X25519Key::Generate();
  return Card{DeviceID(sign.public_key()), std::move(name),
              Bytes(sign.public_key().begin(), sign.public_key().end()),
              Bytes(kx.public_key().begin(), kx.public_key().end())};
}

TEST(CardTest, Validity) {
  Card good = MakeCard();
  EXPECT_TRUE(good.Valid());

  Card upper = good;
  for (auto& c : upper.id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_FALSE(upper.Valid());

  // 31 cuts a byte off, 33 appends one and 0 empties the key.
  for (std::size_t n : {31u, 33u, 0u}) {
    Card k = good;
    k.kx_pub.resize(n, 1);
    EXPECT_FALSE(k.Valid()) << n;
    Card s = good;
    // A changed sign_pub also stops matching the id, so Valid has two reasons to refuse here; the
    // kx_pub case depends on the length alone.
    s.sign_pub.resize(n, 1);
    EXPECT_FALSE(s.Valid()) << n;
  }
  Card other_id = good;
  // A well-formed id, but derived from another key.
  other_id.id = MakeCard().id;
  EXPECT_FALSE(other_id.Valid());
  Card bad_name = good;
  bad_name.name = " Bureau";
  EXPECT_FALSE(bad_name.Valid());
}

TEST(CardTest, CanonicalFormFramesEachField) {
  Card c = MakeCard("Été");
  Bytes canon = c.Canonical();
  // Four 2-byte lengths, a 16-byte id and two 32-byte keys make 88; the 5-byte name brings it to
  // 93.
  ASSERT_EQ(canon.size(), 88u + c.name.size());
  EXPECT_EQ(crypto::HexEncode(ByteView(canon).first(2)), "0010");
  EXPECT_EQ(AsChars(ByteView(canon).subspan(2, 16)), c.id);
  // The length counts bytes: two for each accented letter and one for the t.
  EXPECT_EQ(crypto::HexEncode(ByteView(canon).subspan(18, 2)), "0005");
  EXPECT_EQ(AsChars(ByteView(canon).subspan(20, 5)), "Été");
  EXPECT_EQ(crypto::HexEncode(ByteView(canon).subspan(25, 2)), "0020");

  Card huge = c;
  // The id is already appended when the name fails, so this also shows that no partial output is
  // returned.
  huge.name = std::string(70000, 'a');
  EXPECT_TRUE(huge.Canonical().empty());
}

TEST(CardTest, JsonForm) {
  // 32 bytes become 44 base64 characters, the last a padding sign; the 0xFF key shows that the
  // standard alphabet with '/' is used.
  Card c{"aaaaaaaaaaaaaaaa", "N", Bytes(32, 0), Bytes(32, 0xFF)};
  EXPECT_EQ(
      json::EncodeCompact(c),
      R"({"id":"aaaaaaaaaaaaaaaa","name":"N","sign_pub":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=",)"
      R"("kx_pub":"//////////////////////////////////////////8="})");
  auto back = json::Decode<Card>(json::EncodeCompact(c));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, c);
}

}  // namespace
}  // namespace vumo::protocol
