/*
 * Tests the message format, the cutting into frames and the assembly without a connection.
 * Messages are encoded, cut by a sealer holding one end's send keys and fed to an assembler
 * holding the other end's receive keys. Known vectors pin the exact bytes, and the remaining tests
 * cover size limits, piece boundaries and frames that must be refused. Both ends count frames from
 * 0, so a test has to feed each frame once and in order unless it wants an error.
 */
#include "seal/session_frames.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "seal/frame_vectors.hpp"
#include "seal/keys.hpp"

namespace vumo::seal {
namespace {

using testing::Hex;
using testing::kIdA;
using testing::kIdB;
using testing::Vec;

// Empty path and zero n are left out of the JSON, so a head with just op and path encodes to the
// same text as the literal used in the tests.
struct Head {
  std::string op;
  std::string path;
  int n = 0;
};
VUMO_JSON_FIELDS(Head, json::F("op", &R::op), json::F("path", &R::path, json::kOmitEmpty),
                 json::F("n", &R::n, json::kOmitEmpty))

// The two ends of one session: a opened it, b owns the shares.
struct SessionKeys {
  SessionKeys() {
    Bytes salt = Vec("session.salt");
    auto a = testing::KeyA();
    auto b = testing::KeyB();
    // The order of the two ids sets the direction. Each end's send keys use its own id first, so
    // a_send matches b_recv (A, B) and b_send matches a_recv (B, A), though each side starts from
    // its own private key.
    a_send.emplace(*DeriveTransferKeys(a, b.public_key(), salt, kIdA, kIdB));
    a_recv.emplace(*DeriveTransferKeys(a, b.public_key(), salt, kIdB, kIdA));
    b_send.emplace(*DeriveTransferKeys(b, a.public_key(), salt, kIdB, kIdA));
    b_recv.emplace(*DeriveTransferKeys(b, a.public_key(), salt, kIdA, kIdB));
  }
  std::optional<TransferKeys> a_send, a_recv, b_send, b_recv;
};

using Frames = std::vector<Bytes>;

// Returns the frames of one message in sending order. The sealer's counter runs on between calls,
// so successive messages must be fed in the order they were cut.
Frames Cut(SessionSealer& sealer, const SessionMessage& msg) {
  Frames out;
  FrameBuffer buf;
  std::size_t off = 0;
  do {
    ByteView f = sealer.SealPiece(msg, off, buf);
    // SealPiece returns a view of buf, which the next round overwrites, so each frame is copied
    // out.
    out.emplace_back(f.begin(), f.end());
  } while (off < msg.size());
  return out;
}

// Feeds frames to the assembler; returns the first error, or the number of
// completed messages.
Result<int> Feed(SessionAssembler& asm_, Frames frames) {
  int complete = 0;
  for (auto& f : frames) {
    // Add opens the frame in place and so changes its bytes. Feed takes the frames by value, which
    // leaves the caller's vector usable again.
    auto r = asm_.Add(f);
    if (!r) return r.error();
    complete += *r ? 1 : 0;
  }
  return complete;
}

Bytes Pattern(std::size_t n) {
  Bytes b(n);
  // The product alone repeats every 256 bytes. Adding i >> 16 shifts the pattern for each 64 KiB
  // block: byte 0 is 0 while byte 65,536 is 1, so blocks that swap places are noticed.
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 13 + (i >> 16));
  return b;
}

TEST(SessionMessageTest, EncodesLengthHeadAndTail) {
  auto msg = EncodeSessionMessage(R"({"op":"list","path":"/"})", AsBytes("tail bytes"));
  ASSERT_TRUE(msg.ok());
  EXPECT_EQ(Hex(msg->Joined()), Hex(Vec("session.msg1")));
  Head h;
  h.op = "list";
  h.path = "/";
  // The record overload has to give the same bytes as the hand-written JSON, which fixes the field
  // order and the absence of spaces.
  auto from_record = EncodeSessionMessage(h, AsBytes("tail bytes"));
  ASSERT_TRUE(from_record.ok());
  EXPECT_EQ(from_record->Joined(), msg->Joined());
}

TEST(SessionMessageTest, DecodesHeadAndTail) {
  Bytes whole = Vec("session.msg1");
  Head h;
  auto tail = DecodeSessionMessage(whole, h);
  ASSERT_TRUE(tail.ok());
  EXPECT_EQ(h.op, "list");
  EXPECT_EQ(h.path, "/");
  EXPECT_EQ(ToString(*tail), "tail bytes");

  auto empty_tail = EncodeSessionMessage(R"({"op":"x"})", {});
  ASSERT_TRUE(empty_tail.ok());
  // The decoded tail is a view of the buffer it came from, so the joined message needs a name that
  // outlives the checks.
  Bytes joined = empty_tail->Joined();
  auto t = DecodeSessionMessage(joined, h);
  ASSERT_TRUE(t.ok());
  EXPECT_TRUE(t->empty());
}

TEST(SessionMessageTest, WrongLengthPrefixOrHeadIsInvalid) {
  auto with = [](std::uint32_t n, std::string_view rest) {
    Bytes b(4);
    PutU32BE(b.data(), n);
    Append(b, rest);
    return b;
  };
  // The first three cases fail on the prefix: 3 bytes cannot hold one, 11 is one more than the 10
  // bytes that follow, and 0xffffffff is far beyond the 2 that do.
  struct Case {
    const char* name;
    Bytes message;
  } cases[] = {
      {"no prefix", Bytes{0, 0, 0}},
      {"prefix beyond the rest", with(11, R"({"op":"x"})")},
      {"huge prefix", with(0xffffffffu, "{}")},
      {"head not JSON", with(3, "abc")},
      {"head not an object", with(2, "[]")},
      {"empty head", with(0, "")},
      {"head of the wrong type", with(8, R"({"n":"1"})")},
  };
  for (const auto& c : cases) {
    Head h;
    auto r = DecodeSessionMessage(c.message, h);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().code(), "session_frame_invalid") << c.name;
  }
}

TEST(SessionMessageTest, SizeLimitCountsTheWholeMessage) {
  std::string head = R"({"op":"read"})";
  // The prefix and the 13-byte head count towards the limit, which leaves 11,534,319 bytes for the
  // tail. One byte more must be refused.
  Bytes tail(kSessionMessageMax - 4 - head.size());
  auto exact = EncodeSessionMessage(head, tail);
  ASSERT_TRUE(exact.ok());
  EXPECT_EQ(exact->size(), kSessionMessageMax);
  tail.push_back(0);
  auto over = EncodeSessionMessage(head, tail);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().code(), "session_message_too_big");
}

class SessionFramesTest : public ::testing::Test {
 protected:
  SessionKeys keys_;
  // The sealer and the assembler are the two ends of the A to B direction and keep their counters
  // for the whole test. They are built from keys_, so keys_ has to be declared before them.
  SessionSealer a_out_{keys_.a_send->DataSealer()};
  SessionAssembler b_in_{keys_.b_recv->DataOpener()};
};

TEST_F(SessionFramesTest, DirectionsUseTheKnownKeysAndFrames) {
  EXPECT_EQ(Hex(keys_.a_send->data()), Hex(Vec("session.a_send.data")));
  EXPECT_EQ(Hex(keys_.b_send->data()), Hex(Vec("session.b_send.data")));
  EXPECT_EQ(keys_.a_send->data(), keys_.b_recv->data());
  EXPECT_EQ(keys_.b_send->data(), keys_.a_recv->data());

  // This must be the first message through a_out_, because the stored frame was sealed with number
  // 0.
  auto msg = *EncodeSessionMessage(R"({"op":"list","path":"/"})", AsBytes("tail bytes"));
  Frames f = Cut(a_out_, msg);
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(Hex(f[0]), Hex(Vec("session.msg1.frame0")));

  // The second message, 262,146 bytes, goes in two frames numbered 1 and 2.
  Bytes tail(262143 - 6, 0x5a);
  Append(tail, "xyz");
  // The 4-byte prefix, "{}" and 262,137 filler bytes make exactly one full piece of 262,143, so
  // "xyz" is all the second frame carries.
  auto msg2 = *EncodeSessionMessage("{}", tail);
  Frames f2 = Cut(a_out_, msg2);
  ASSERT_EQ(f2.size(), 2u);
  EXPECT_EQ(Hex(crypto::Sha256Digest(f2[0])), Hex(Vec("session.msg2.frame1.sha256")));
  EXPECT_EQ(Hex(f2[1]), Hex(Vec("session.msg2.frame2")));

  // The same message in the other direction is also number 0 but uses other keys, so it has its
  // own expected frame.
  SessionSealer b_out(keys_.b_send->DataSealer());
  Frames fb = Cut(b_out, msg);
  EXPECT_EQ(Hex(fb[0]), Hex(Vec("session.b.frame0")));
}

TEST_F(SessionFramesTest, PieceBoundaries) {
  struct Case {
    std::size_t size;
    std::vector<std::uint8_t> flags;
  } cases[] = {
      {6, {0}},
      {262143, {0}},
      {262144, {1, 0}},
      {2 * 262143, {1, 0}},
      {2 * 262143 + 1, {1, 1, 0}},
      {kSessionMessageMax, std::vector<std::uint8_t>(45, 1)},  // 44 full pieces and 44 bytes
  };
  // The vector was filled with 45 ones; the last of them becomes the flag of the final piece.
  cases[5].flags.back() = 0;
  for (const auto& c : cases) {
    // The prefix and "{}" take 6 bytes, so the tail is that much shorter than the message. The
    // smallest case, 6, has no tail at all.
    Bytes tail = Pattern(c.size - 6);
    auto msg = *EncodeSessionMessage("{}", tail);
    ASSERT_EQ(msg.size(), c.size);
    Frames frames = Cut(a_out_, msg);
    ASSERT_EQ(frames.size(), c.flags.size()) << c.size;
    // Open a copy at the reader to see each flag, then assemble.
    FrameOpener peek = keys_.b_recv->DataOpener(b_in_.next_seq());
    // OpenFrame puts the plaintext in a separate buffer and leaves the frame sealed, so the same
    // frames can still go to b_in_. The second opener starts at b_in_'s next number because
    // earlier cases have already advanced it.
    FrameBuffer plain;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      auto o = peek.OpenFrame(frames[i], plain);
      ASSERT_TRUE(o.ok());
      EXPECT_EQ(o->plain[0], c.flags[i]) << c.size << " piece " << i;
      EXPECT_LE(o->plain.size(), 262144u);
      EXPECT_LE(frames[i].size(), kFrameMaxSize);
    }
    auto done = Feed(b_in_, frames);
    ASSERT_TRUE(done.ok()) << done.error().text();
    EXPECT_EQ(*done, 1);
    Head h;
    auto t = DecodeSessionMessage(b_in_.message(), h);
    ASSERT_TRUE(t.ok());
    // Taking the tail empties the assembler, which the next case shares. The size is read from the
    // view before the call makes that view stale.
    Bytes got = b_in_.TakeTail(t->size());
    EXPECT_EQ(got, tail) << c.size;
  }
}

TEST_F(SessionFramesTest, ReplayedDroppedOrReorderedFramesAreInvalid) {
  // The 6 header bytes push the message past three full pieces, so a fourth frame carries the last
  // 6 bytes.
  Bytes big = Pattern(3 * 262143);
  auto msg = *EncodeSessionMessage("{}", big);
  Frames f = Cut(a_out_, msg);
  ASSERT_EQ(f.size(), 4u);
  struct Case {
    const char* name;
    Frames frames;
  } cases[] = {
      {"replayed", {f[0], f[0]}},
      {"dropped", {f[0], f[2]}},
      {"reordered", {f[1], f[0]}},
      {"first dropped", {f[1]}},
  };
  for (const auto& c : cases) {
    // A new assembler expects number 0 again, so one case's failure cannot carry over into the
    // next. In the replayed case, for example, f[0] opens as number 0 and then fails where number
    // 1 is due.
    SessionAssembler in(keys_.b_recv->DataOpener());
    auto r = Feed(in, c.frames);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().code(), "session_frame_invalid") << c.name;
  }
}

TEST_F(SessionFramesTest, TrailerEmptyOrForeignFramesAreInvalid) {
  // Each odd frame comes from its own sealer and thus has number 0, the number a new assembler
  // expects. Frames from one shared sealer would be refused for their number before their content
  // was looked at.
  FrameSealer raw = keys_.a_send->DataSealer();
  FrameBuffer buf;
  auto trailer = raw.SealTrailer(0, crypto::Digest256{});
  Bytes trailer_frame(trailer.begin(), trailer.end());
  FrameSealer raw2 = keys_.a_send->DataSealer();
  Bytes empty_frame = [&] {
    auto f = *raw2.SealChunk({}, buf);
    return Bytes(f.begin(), f.end());
  }();
  // A piece whose flag is neither "last" nor "more".
  FrameSealer raw3 = keys_.a_send->DataSealer();
  Bytes bad_flag_frame = [&] {
    const Bytes piece = {2, 'x'};
    auto f = *raw3.SealChunk(piece, buf);
    return Bytes(f.begin(), f.end());
  }();
  // A frame sealed for the other direction.
  SessionSealer b_out(keys_.b_send->DataSealer());
  Frames wrong_way = Cut(b_out, *EncodeSessionMessage("{}", {}));
  struct Case {
    const char* name;
    Bytes frame;
  } cases[] = {
      {"trailer", trailer_frame},        {"empty plaintext", empty_frame}, {"flag 2", bad_flag_frame},
      {"other direction", wrong_way[0]}, {"not a frame", Bytes(10, 0)},
  };
  for (const auto& c : cases) {
    SessionAssembler in(keys_.b_recv->DataOpener());
    // Add needs writable bytes, and the cases are const.
    Bytes frame = c.frame;
    auto r = in.Add(frame);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().code(), "session_frame_invalid") << c.name;
  }
}

TEST_F(SessionFramesTest, AssemblingBeyondTheLimitIsTooBig) {
  // A writer that ignores the limit: 45 full pieces all flagged "more".
  FrameSealer raw = keys_.a_send->DataSealer();
  FrameBuffer buf;
  // One flag byte and a full piece. The frames are sealed directly because SealPiece would need a
  // message, and the encoder refuses one this large.
  Bytes piece(1 + kSessionPieceMax, 0);
  piece[0] = kSessionMore;
  Result<bool> r = false;
  int n = 0;
  while (r.ok()) {
    ++n;
    auto f = raw.SealChunk(piece, buf);
    ASSERT_TRUE(f.ok());
    // SealChunk leaves its frame in buf, where it can be opened in place; the next round seals a
    // new one over it.
    r = b_in_.Add(MutByteView(buf.data(), buf.size()));
    ASSERT_LE(n, 45);
  }
  EXPECT_EQ(r.error().code(), "session_message_too_big");
  EXPECT_EQ(n, 45);  // 44 pieces make 11,534,292 bytes; the 45th goes over
}

TEST_F(SessionFramesTest, ConsecutiveMessagesAssembleSeparately) {
  // The empty text in the middle shows that neither the first tail nor the completed state leaks
  // into the next message.
  for (std::string_view text : {"first", "", "third"}) {
    auto msg = *EncodeSessionMessage(R"({"op":"m"})", AsBytes(text));
    auto done = Feed(b_in_, Cut(a_out_, msg));
    ASSERT_TRUE(done.ok());
    ASSERT_EQ(*done, 1);
    Head h;
    auto t = DecodeSessionMessage(b_in_.message(), h);
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(h.op, "m");
    EXPECT_EQ(ToString(b_in_.TakeTail(t->size())), text);
  }
}

}  // namespace
}  // namespace vumo::seal
