#include "crypto/resumable_hash.hpp"

#include <gtest/gtest.h>

#include "crypto/test_util.hpp"

namespace vumo::crypto {
namespace {
using testing::ToHex;

Bytes Pattern(std::size_t n) {
  Bytes data(n);
  for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<std::uint8_t>((i * 131) ^ (i >> 9));
  return data;
}

TEST(ResumableSha256Test, KnownAnswersAndSumLeavesTheStateAlone) {
  ResumableSha256 h;
  EXPECT_EQ(ToHex(h.Sum()), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  h.Update("abc");
  EXPECT_EQ(ToHex(h.Sum()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Summing does not finish the hash: more input continues the same stream.
  h.Update("dbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq");
  EXPECT_EQ(ToHex(h.Sum()), "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(h.Size(), 56u);
  h.Reset();
  EXPECT_EQ(h.Size(), 0u);
}

// Saving at any point and going on from the restored state gives the digest
// of the whole input, whether the point falls on a block boundary or not.
TEST(ResumableSha256Test, SavedStateRoundTripsAtEverySplit) {
  const Bytes data = Pattern(600000);
  const Digest256 whole = Sha256Digest(data);
  for (std::size_t split : {0u, 1u, 55u, 63u, 64u, 65u, 127u, 4096u, 262144u, 262145u, 524288u, 600000u}) {
    SCOPED_TRACE(split);
    ResumableSha256 h;
    h.Update(ByteView(data).first(split));
    Bytes saved = h.Marshal();
    EXPECT_EQ(saved.size(), 52u + split % 64);
    auto back = ResumableSha256::Restore(saved);
    ASSERT_TRUE(back.ok()) << back.error().text();
    EXPECT_EQ(back->Size(), split);
    EXPECT_EQ(back->Marshal(), saved);
    back->Update(ByteView(data).subspan(split));
    EXPECT_EQ(back->Sum(), whole);
  }
}

TEST(ResumableSha256Test, DamagedOrCutStatesAreRefused) {
  ResumableSha256 h;
  h.Update(Pattern(1000));  // 1000 % 64 = 40 pending bytes
  const Bytes saved = h.Marshal();
  // Every single changed byte: magic, words, count, pending bytes, check.
  for (std::size_t i = 0; i < saved.size(); ++i) {
    Bytes bad = saved;
    bad[i] ^= 0x01;
    EXPECT_FALSE(ResumableSha256::Restore(bad).ok()) << "byte " << i;
  }
  // Every shorter prefix, and one byte too many.
  for (std::size_t n = 0; n < saved.size(); ++n) {
    EXPECT_FALSE(ResumableSha256::Restore(ByteView(saved).first(n)).ok()) << "length " << n;
  }
  Bytes longer = saved;
  longer.push_back(0);
  EXPECT_FALSE(ResumableSha256::Restore(longer).ok());
  EXPECT_EQ(ResumableSha256::Restore(longer).error().code(), "hash_state_invalid");
}

TEST(ResumableSha256Test, CopiesAreIndependent) {
  ResumableSha256 a;
  a.Update("ab");
  ResumableSha256 b = a;
  b.Update("c");
  EXPECT_EQ(ToHex(b.Sum()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(a.Size(), 2u);
}

}  // namespace
}  // namespace vumo::crypto
