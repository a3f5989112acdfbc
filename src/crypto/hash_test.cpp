/*
 * Compares the digests with known answers, and the incremental object with the one-shot function.
 */
#include "crypto/hash.hpp"

#include <gtest/gtest.h>

#include "crypto/test_util.hpp"

namespace vumo::crypto {
namespace {
using testing::ToHex;

TEST(HashTest, Sha256KnownAnswers) {
  EXPECT_EQ(ToHex(Sha256Digest("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(ToHex(Sha256Digest("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // At 56 bytes the message has no room for padding and length in its 64-byte block, so a second
  // block is needed.
  EXPECT_EQ(ToHex(Sha256Digest("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

TEST(HashTest, Sha256IncrementalMatchesOneShotAndRestarts) {
  Bytes data(300000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 31 + 7);
  Sha256 h;
  // 4093 is 63 blocks of 64 bytes plus 61, so pieces end inside a block and the context must carry
  // the remainder. The last piece is 1211 bytes.
  for (std::size_t off = 0; off < data.size(); off += 4093) {
    h.Update(ByteView(data).subspan(off, std::min<std::size_t>(4093, data.size() - off)));
  }
  EXPECT_EQ(h.Final(), Sha256Digest(data));
  // Final starts over: the same object hashes the next input from scratch.
  h.Update("abc");
  EXPECT_EQ(h.Final(), Sha256Digest("abc"));
}

TEST(HashTest, Sha512KnownAnswer) {
  EXPECT_EQ(ToHex(Sha512Digest(AsBytes("abc"))),
            "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
            "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");
}

}  // namespace
}  // namespace vumo::crypto
