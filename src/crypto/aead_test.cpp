/*
 * Tests AES-256-GCM against a published vector and against damaged input. The vector fixes the
 * exact ciphertext and tag, so an error made equally in sealing and opening would still show. The
 * other tests reuse one object for many messages, some of them refused, to show that no state
 * leaks from one call into the next.
 */
#include "crypto/aead.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "crypto/test_util.hpp"

namespace vumo::crypto {
namespace {
using testing::Hex;
using testing::ToHex;

// The GCM specification's test case 16: AES-256 with additional data.
struct Vector {
  Bytes key = Hex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
  Bytes iv = Hex("cafebabefacedbaddecaf888");
  Bytes aad = Hex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
  // 60 bytes, so the last 16-byte block is only partly filled, with 12 bytes.
  Bytes plain =
      Hex("d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
          "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39");
  std::string cipher =
      "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
      "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662";
  std::string tag = "76fc6ece0f4e1768cddf8853bb2d551b";

  GcmNonce nonce() const {
    GcmNonce n;
    std::memcpy(n.data(), iv.data(), n.size());
    return n;
  }
};

TEST(AesGcmTest, KnownAnswerInPlace) {
  Vector v;
  auto gcm = AesGcm::New(v.key);
  ASSERT_TRUE(gcm.ok());
  // A copy, because Seal overwrites its input and the plaintext is compared again after opening.
  Bytes buf = v.plain;
  GcmTag tag;
  gcm->Seal(v.nonce(), v.aad, buf, tag);
  EXPECT_EQ(ToHex(buf), v.cipher);
  EXPECT_EQ(ToHex(tag), v.tag);
  ASSERT_TRUE(gcm->Open(v.nonce(), v.aad, buf, tag).ok());
  EXPECT_EQ(buf, v.plain);
}

// Sealing from one buffer into another, at an odd offset as a frame's body
// lies, gives the same bytes as sealing in place, and opens back the same
// way, leaving the source untouched.
TEST(AesGcmTest, KnownAnswerOutOfPlaceAtOddOffset) {
  Vector v;
  auto gcm = AesGcm::New(v.key);
  ASSERT_TRUE(gcm.ok());
  // One spare byte in front places the ciphertext at an odd offset; the views below skip it.
  Bytes frame(v.plain.size() + 1, 0);
  GcmTag tag;
  gcm->SealTo(v.nonce(), v.aad, v.plain, MutByteView(frame.data() + 1, v.plain.size()), tag);
  EXPECT_EQ(ToHex(ByteView(frame).subspan(1)), v.cipher);
  EXPECT_EQ(ToHex(tag), v.tag);
  Bytes out(v.plain.size());
  ASSERT_TRUE(gcm->OpenTo(v.nonce(), v.aad, ByteView(frame).subspan(1), out, tag).ok());
  EXPECT_EQ(out, v.plain);
  // Opening into another buffer must leave the sealed bytes as they were.
  EXPECT_EQ(ToHex(ByteView(frame).subspan(1)), v.cipher);
  // A single changed tag bit is enough for a refusal.
  tag[0] ^= 1;
  EXPECT_FALSE(gcm->OpenTo(v.nonce(), v.aad, ByteView(frame).subspan(1), out, tag).ok());
}

TEST(AesGcmTest, ReusedContextSealsManyFrames) {
  Vector v;
  auto gcm = AesGcm::New(v.key);
  ASSERT_TRUE(gcm.ok());
  // Sealing other frames in between must not disturb a later known answer.
  for (int i = 0; i < 3; ++i) {
    // The last nonce byte differs in each round, because GCM must not use a nonce twice for
    // different messages under one key.
    GcmNonce other{};
    other[11] = static_cast<std::uint8_t>(i);
    auto sealed = gcm->SealToBytes(other, {}, AsBytes("frame"));
    EXPECT_EQ(ToString(*gcm->OpenFromBytes(other, {}, sealed)), "frame");
  }
  auto sealed = gcm->SealToBytes(v.nonce(), v.aad, v.plain);
  EXPECT_EQ(ToHex(sealed), v.cipher + v.tag);
}

TEST(AesGcmTest, AnyFlippedByteIsRefused) {
  Vector v;
  auto gcm = AesGcm::New(v.key);
  ASSERT_TRUE(gcm.ok());
  Bytes sealed = gcm->SealToBytes(v.nonce(), v.aad, v.plain);
  // Covers 76 positions: 0 to 59 are ciphertext, 60 to 75 the tag.
  for (std::size_t i = 0; i < sealed.size(); ++i) {
    Bytes bad = sealed;
    bad[i] ^= 0x01;
    EXPECT_FALSE(gcm->OpenFromBytes(v.nonce(), v.aad, bad).ok()) << "ciphertext/tag byte " << i;
  }
  // The additional data is not part of the sealed bytes, yet a change to it must be noticed too.
  for (std::size_t i = 0; i < v.aad.size(); ++i) {
    Bytes aad = v.aad;
    aad[i] ^= 0x80;
    EXPECT_FALSE(gcm->OpenFromBytes(v.nonce(), aad, sealed).ok()) << "aad byte " << i;
  }
  GcmNonce n = v.nonce();
  n[0] ^= 1;
  EXPECT_FALSE(gcm->OpenFromBytes(n, v.aad, sealed).ok());
  // 15 bytes cannot even hold the 16-byte tag, so this is refused before any decryption.
  EXPECT_FALSE(gcm->OpenFromBytes(v.nonce(), v.aad, ByteView(sealed).first(15)).ok());
  // The context still works after refusals.
  EXPECT_EQ(*gcm->OpenFromBytes(v.nonce(), v.aad, sealed), v.plain);
}

TEST(AesGcmTest, KeyMustHave32Bytes) {
  // One byte too short and one too long, around the only accepted length.
  EXPECT_FALSE(AesGcm::New(Bytes(31)).ok());
  EXPECT_FALSE(AesGcm::New(Bytes(33)).ok());
  EXPECT_TRUE(AesGcm::New(Bytes(32)).ok());
}

}  // namespace
}  // namespace vumo::crypto
