/*
 * Checks the frame sealer and opener against fixed vectors, size limits, tampering, replay and
 * buffer reuse. One set of derived keys supplies both ends, so a frame sealed here opens here when
 * both counters stand at the same sequence number. A successful seal or open moves its counter on
 * by one, and a refused call leaves it alone. Results are views into the buffer passed in, so a
 * test that seals into the same buffer again first copies the frame it wants to keep.
 */
#include "seal/frames.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "seal/frame_vectors.hpp"
#include "seal/keys.hpp"

namespace vumo::seal {
namespace {

using testing::Hex;
using testing::Vec;

// Detaches a frame from the buffer it was sealed into, which the next seal into that buffer
// overwrites.
Bytes Copy(ByteView b) { return Bytes(b.begin(), b.end()); }

class FramesTest : public ::testing::Test {
 protected:
  TransferKeys Keys(ByteView salt) {
    // The result is dereferenced unchecked, so the salt has to be one the derivation accepts. The
    // order of the ids is part of the keys: B before A gives a set that cannot open these frames.
    return *DeriveTransferKeys(a_, b_.public_key(), salt, testing::kIdA, testing::kIdB);
  }
  crypto::X25519Key a_ = testing::KeyA();
  crypto::X25519Key b_ = testing::KeyB();
  // Members are initialised in declaration order and Keys() reads a_ and b_, so keys_ has to stay
  // below them.
  TransferKeys keys_ = Keys(Vec("salt"));
  FrameBuffer buf_;
};

TEST_F(FramesTest, FramesAreTheKnownAnswers) {
  FrameSealer sealer = keys_.DataSealer(0);
  auto chunk = sealer.SealChunk(AsBytes("hello frames"), buf_);
  ASSERT_TRUE(chunk.ok());
  EXPECT_EQ(Hex(*chunk), Hex(Vec("frame.chunk0")));

  // Starting at 3 gives the frame that would follow 0, 1 and 2 without sealing those first.
  FrameSealer at3 = keys_.DataSealer(3);
  auto empty = at3.SealChunk({}, buf_);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(Hex(*empty), Hex(Vec("frame.chunk3.empty")));
  EXPECT_EQ(at3.next_seq(), 4u);

  auto digest = crypto::Sha256Digest(std::string_view("file"));
  auto trailer = at3.SealTrailer(262145, digest);
  // The trailer body is 40 bytes, an 8-byte size and a 32-byte SHA-256, and a frame adds 17: 40 +
  // 17 = 57.
  EXPECT_EQ(trailer.size(), 57u);
  EXPECT_EQ(Hex(trailer), Hex(Vec("frame.trailer4")));
  // Chunks and the trailer share one counter: the empty chunk took 3, the trailer took 4, so 5 is
  // next.
  EXPECT_EQ(at3.next_seq(), 5u);
}

TEST_F(FramesTest, FramesOpenInSequence) {
  // The opener has to start at the number the first frame was sealed under, and the frames must
  // then arrive in order: 3, then 4.
  FrameOpener opener = keys_.DataOpener(3);
  auto empty = opener.OpenFrame(Vec("frame.chunk3.empty"), buf_);
  ASSERT_TRUE(empty.ok()) << empty.error().text();
  EXPECT_EQ(empty->kind, kFrameChunk);
  EXPECT_TRUE(empty->plain.empty());

  Bytes trailer_frame = Vec("frame.trailer4");
  auto trailer = opener.OpenFrame(trailer_frame, buf_);
  ASSERT_TRUE(trailer.ok());
  EXPECT_TRUE(trailer->trailer());
  ASSERT_EQ(trailer->plain.size(), 40u);
  auto t = ParseTrailer(trailer->plain);
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->size, 262145u);
  EXPECT_EQ(t->sha256, crypto::Sha256Digest(std::string_view("file")));
  EXPECT_EQ(trailer_frame, Vec("frame.trailer4"));  // OpenFrame leaves the frame as it was
  EXPECT_EQ(opener.next_seq(), 5u);

  // The body must be exactly 40 bytes; one byte fewer or more is refused.
  EXPECT_EQ(ParseTrailer(Bytes(39, 0)).error().code(), "frame_invalid");
  EXPECT_EQ(ParseTrailer(Bytes(41, 0)).error().code(), "frame_invalid");
}

TEST_F(FramesTest, FrameSizeBounds) {
  // Valid frames of the two extreme sizes, and frames one byte outside.
  FrameSealer sealer = keys_.DataSealer();
  Bytes smallest = Copy(*sealer.SealChunk({}, buf_));
  Bytes largest = Copy(*sealer.SealChunk(Bytes(kFrameMaxPlain, 0x5a), buf_));
  ASSERT_EQ(smallest.size(), 17u);
  // With 17 bytes of overhead, the largest plaintext is 262,208 - 17 = 262,191 bytes.
  ASSERT_EQ(largest.size(), 262208u);

  struct Case {
    const char* name;
    Bytes frame;
    // One sealer made both valid frames, the smallest under 0 and the largest under 1, so each
    // case names the number its opener must start at.
    std::uint64_t seq;
    const char* error;  // nullptr: opens
  } cases[] = {
      {"16 bytes", Bytes(smallest.begin(), smallest.end() - 1), 0, "frame_invalid"},
      {"17 bytes", smallest, 0, nullptr},
      {"262,208 bytes", largest, 1, nullptr},
      {"262,209 bytes",
       [&] {
         Bytes b = largest;
         b.push_back(0);
         return b;
       }(),
       1, "frame_invalid"},
      {"empty", {}, 0, "frame_invalid"},
  };
  for (const auto& c : cases) {
    FrameOpener opener = keys_.DataOpener(c.seq);
    auto r = opener.OpenFrame(c.frame, buf_);
    if (c.error == nullptr) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().text();
      EXPECT_EQ(r->plain.size(), c.frame.size() - 17) << c.name;
      EXPECT_EQ(opener.next_seq(), c.seq + 1) << c.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().code(), c.error) << c.name;
      EXPECT_EQ(opener.next_seq(), c.seq) << c.name;
    }
  }
}

TEST_F(FramesTest, SealingBeyondTheBoundIsRefusedWithoutUsingASequenceNumber) {
  FrameSealer sealer = keys_.DataSealer(7);
  auto r = sealer.SealChunk(Bytes(kFrameMaxPlain + 1, 1), buf_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), "frame_invalid");
  // One byte less than the 17 a frame takes even when its plaintext is empty.
  std::uint8_t tiny[16];
  EXPECT_EQ(sealer.SealInPlace(kFrameChunk, tiny).error().code(), "frame_invalid");
  EXPECT_EQ(sealer.next_seq(), 7u);
}

TEST_F(FramesTest, TamperedKindSequenceOrKeysAreRefused) {
  Bytes chunk = Vec("frame.chunk0");
  Bytes kind2 = chunk;
  // A default opener does not take kind 2, so this is refused as invalid, whereas kind 1 below is
  // a known kind and fails only because the seal covers the kind byte.
  kind2[0] = 2;
  Bytes kind1 = chunk;
  kind1[0] = 1;
  Bytes body = chunk;
  // Byte 0 is the kind and the ciphertext starts at byte 1, so byte 5 lies inside the 12 encrypted
  // bytes of the chunk.
  body[5] ^= 1;
  Bytes tag = chunk;
  tag.back() ^= 1;
  Bytes other_salt = Vec("salt");
  other_salt[31] ^= 1;
  TransferKeys wrong_salt = Keys(other_salt);
  // Same key pairs and salt with only the ids exchanged, which shows that the keys are bound to a
  // direction.
  TransferKeys swapped = *DeriveTransferKeys(a_, b_.public_key(), Vec("salt"), testing::kIdB, testing::kIdA);

  struct Case {
    const char* name;
    const TransferKeys* keys;
    Bytes frame;
    std::uint64_t seq;
    const char* error;
  } cases[] = {
      {"kind 2", &keys_, kind2, 0, "frame_invalid"},
      {"kind 255", &keys_,
       [&] {
         Bytes b = chunk;
         b[0] = 255;
         return b;
       }(),
       0, "frame_invalid"},
      {"kind flipped to trailer", &keys_, kind1, 0, "frame_forged"},
      {"skipped sequence number", &keys_, chunk, 1, "frame_forged"},
      {"altered ciphertext", &keys_, body, 0, "frame_forged"},
      {"altered tag", &keys_, tag, 0, "frame_forged"},
      {"wrong salt", &wrong_salt, chunk, 0, "frame_forged"},
      {"other direction", &swapped, chunk, 0, "frame_forged"},
  };
  for (const auto& c : cases) {
    FrameOpener opener = c.keys->DataOpener(c.seq);
    // Opening in place needs writable bytes and the cases are const, so each run works on its own
    // copy.
    Bytes frame = c.frame;
    auto r = opener.OpenInPlace(frame);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().code(), c.error) << c.name;
    EXPECT_EQ(opener.next_seq(), c.seq) << c.name;
  }
}

TEST_F(FramesTest, ReplayedFrameIsRefusedAndAFailureLeavesTheCounter) {
  FrameSealer sealer = keys_.DataSealer();
  Bytes f0 = Copy(*sealer.SealChunk(AsBytes("zero"), buf_));
  Bytes f1 = Copy(*sealer.SealChunk(AsBytes("one"), buf_));
  FrameOpener opener = keys_.DataOpener();
  FrameBuffer out;
  ASSERT_TRUE(opener.OpenFrame(f0, out).ok());
  // The first open moved the counter to 1, so the frame sealed under 0 no longer matches.
  auto replay = opener.OpenFrame(f0, out);
  ASSERT_FALSE(replay.ok());
  EXPECT_EQ(replay.error().code(), "frame_forged");
  // The refused frame used no sequence number: the real next frame opens.
  auto next = opener.OpenFrame(f1, out);
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(ToString(next->plain), "one");
}

TEST_F(FramesTest, OpenerAcceptsTheKindsItIsGiven) {
  FrameSealer sealer = keys_.DataSealer();
  Bytes k2 = Copy(*sealer.Seal(2, AsBytes("x"), buf_));
  auto narrow = keys_.DataOpener().OpenFrame(k2, buf_);
  EXPECT_EQ(narrow.error().code(), "frame_invalid");
  // Built with 2 as its last argument, the opener takes the kind that the default one above
  // refused.
  auto wide = FrameOpener::New(keys_.data(), 0, 2);
  ASSERT_TRUE(wide.ok());
  auto r = wide->OpenFrame(k2, buf_);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->kind, 2);
  EXPECT_EQ(FrameSealer::New(Bytes(31, 0)).error().code(), "key_invalid");
}

TEST_F(FramesTest, BuffersAreReusedAndSealingInPlaceMatchesSealingACopy) {
  FrameSealer copying = keys_.DataSealer();
  FrameSealer in_place = keys_.DataSealer();
  FrameOpener opener = keys_.DataOpener();
  Bytes data(kChunkSize);
  // The bytes run 0, 7, 14 and so on, modulo 256, so a piece written one place off would not
  // compare equal.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);

  FrameBuffer frame_buf;
  // Room for the largest frame is reserved before the pointer is taken; a later reallocation would
  // change the address and fail the storage checks.
  frame_buf.reserve(kChunkSize + kFrameOverhead);
  const std::uint8_t* storage = frame_buf.data();
  FrameBuffer plain_buf;
  plain_buf.reserve(kChunkSize);
  const std::uint8_t* plain_storage = plain_buf.data();
  // Full chunks, a shorter last one, then full again: the storage never moves.
  for (std::size_t n : {kChunkSize, kChunkSize, std::size_t{1000}, kChunkSize, std::size_t{1}}) {
    ByteView piece(data.data(), n);
    // Sealed from a separate buffer with its own sealer. All three counters advance once per pass,
    // so they stay in step from 0 to 4.
    Bytes expected = Copy(*copying.SealChunk(piece, buf_));

    // The reader of a file puts the piece right after the kind byte.
    frame_buf.resize(n + kFrameOverhead);
    std::memcpy(frame_buf.data() + 1, piece.data(), n);
    // The plaintext already lies where its ciphertext belongs, one byte past the start, so the
    // seal can work over it directly.
    auto sealed = in_place.SealChunk(ByteView(frame_buf.data() + 1, n), frame_buf);
    ASSERT_TRUE(sealed.ok());
    EXPECT_EQ(sealed->data(), storage);
    EXPECT_EQ(Copy(*sealed), expected);

    auto opened = opener.OpenFrame(*sealed, plain_buf);
    ASSERT_TRUE(opened.ok());
    EXPECT_EQ(opened->plain.data(), plain_storage);
    EXPECT_TRUE(std::equal(opened->plain.begin(), opened->plain.end(), piece.begin(), piece.end()));
  }
}

TEST_F(FramesTest, SealOfAViewIntoATooSmallBufferIsStillCorrect) {
  FrameBuffer small;
  small.resize(8);
  for (std::size_t i = 0; i < small.size(); ++i) small[i] = static_cast<std::uint8_t>('a' + i);
  FrameSealer sealer = keys_.DataSealer();
  // The frame needs 8 + 17 = 25 bytes but the buffer holds 8, so it has to grow while the
  // plaintext view still points into it. The plaintext must survive that growth.
  auto sealed = sealer.SealChunk(ByteView(small.data(), small.size()), small);
  ASSERT_TRUE(sealed.ok());
  FrameOpener opener = keys_.DataOpener();
  auto opened = opener.OpenFrame(*sealed, buf_);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(ToString(opened->plain), "abcdefgh");
}

// Plaintext and frames that lie inside the very buffer they are sealed or
// opened into, at any offset, still give the frames a separate copy gives.
TEST_F(FramesTest, SealAndOpenOfViewsIntoTheirOwnBuffer) {
  Bytes data(5000);
  // Multiplying by 13 modulo 256 repeats only every 256 places, so text shifted by 1, 2 or 100
  // bytes differs from the original.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 13 + 1);
  // Ciphertext begins at offset 1: plaintext at 0 has to move up by one, at 1 it is already in
  // place, and at 2 or 100 it has to move down.
  for (std::size_t at : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{100}}) {
    SCOPED_TRACE(at);
    FrameSealer reference = keys_.DataSealer();
    const Bytes expected = Copy(*reference.SealChunk(data, buf_));

    FrameBuffer own;
    // Enough capacity for the frame up front keeps the source and the result overlapping in one
    // storage block.
    own.reserve(at + data.size() + kFrameOverhead);
    own.resize(at + data.size());
    std::memcpy(own.data() + at, data.data(), data.size());
    FrameSealer sealer = keys_.DataSealer();
    auto sealed = sealer.SealChunk(ByteView(own.data() + at, data.size()), own);
    ASSERT_TRUE(sealed.ok());
    EXPECT_EQ(Copy(*sealed), expected);

    // The frame opened into the buffer that holds it.
    FrameOpener opener = keys_.DataOpener();
    // Passing own.size() relies on the seal having resized the buffer to exactly the frame: 5,017
    // bytes, even when it held 5,100 before.
    auto opened = opener.OpenFrame(ByteView(own.data(), own.size()), own);
    ASSERT_TRUE(opened.ok());
    EXPECT_TRUE(std::equal(opened->plain.begin(), opened->plain.end(), data.begin(), data.end()));
  }
}

TEST(CounterNonce, IsFourZeroBytesThenTheNumberBigEndian) {
  EXPECT_EQ(Hex(CounterNonce(0)), "000000000000000000000000");
  // Eight different bytes make the order visible, which the zero case cannot show.
  EXPECT_EQ(Hex(CounterNonce(0x0102030405060708ull)), "000000000102030405060708");
}

}  // namespace
}  // namespace vumo::seal
