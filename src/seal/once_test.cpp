/*
 * Checks the one-time code, the pipe id and the two-way channel against known answers and against
 * altered input. The code tests format, parse and then damage codes, expecting a separate error
 * for a wrong shape and for a wrong check digit. The channel tests build both ends from the same
 * key and nonces, capture sealed frames through the write callback and open them at the other end.
 * Because each direction counts its frames, the order of Seal and Open calls matters throughout.
 */
#include "seal/once.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "crypto/encoding.hpp"
#include "seal/test_vectors.hpp"

namespace vumo::seal {
namespace {
using testing::V;

TEST(OnceCodeTest, FormatKnownAnswersAndRoundTrip) {
  // From 0, digit 5 leads to 9, then 7 leads to 7, then 2 leads to 4. Appending that 4 would lead
  // back to 0.
  EXPECT_EQ(DammDigit("572"), '4');
  for (int i = 0; i < 5; ++i) {
    const std::string p = "once_code." + std::to_string(i);
    SCOPED_TRACE(p);
    auto text = FormatOnceCode(V().Text(p + ".code_id"), V().Text(p + ".secret"));
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text, V().Text(p + ".text"));
    auto parts = ParseOnceCode(*text);
    ASSERT_TRUE(parts.ok());
    EXPECT_EQ(parts->code_id, V().Text(p + ".code_id"));
    EXPECT_EQ(parts->secret, V().Text(p + ".secret"));
  }
}

// The pairs cover an id too short and too long, a short secret, a letter in either part, and two
// empty strings. The empty pair holds no wrong character, so only the length test refuses it.
TEST(OnceCodeTest, FormatRefusesWhatIsNotFourAndEightDigits) {
  for (auto [id, secret] : std::vector<std::pair<std::string, std::string>>{{"042", "09381264"},
                                                                            {"04270", "09381264"},
                                                                            {"0427", "0938126"},
                                                                            {"04a7", "09381264"},
                                                                            {"0427", "0938126x"},
                                                                            {"", ""}}) {
    auto r = FormatOnceCode(id, secret);
    ASSERT_FALSE(r.ok()) << id << " " << secret;
    EXPECT_EQ(r.error().code(), "once_code_invalid");
  }
}

// Separators may stand anywhere, since only the digits are counted. Wrong characters and wrong
// lengths are reported before the check digit is looked at, so only thirteen-digit inputs can end
// in "once_code_typo".
TEST(OnceCodeTest, ParseTable) {
  // 5310-007-204-581 is a valid code (see the vectors).
  struct Case {
    const char* text;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"5310-007-204-581", nullptr},
      {"5310 007 204 581", nullptr},
      {"5310.007.204.581", nullptr},
      {"5310007204581", nullptr},
      {"   5310-007-204-581  ", nullptr},
      {"53-10 0072.04581", nullptr},
      {"5310-0072-0458", "once_code_invalid"},     // a pairing code: twelve digits
      {"5310-007-204-5811", "once_code_invalid"},  // fourteen
      {"5310-007-204-58", "once_code_invalid"},
      {"5310-007-204-58l", "once_code_invalid"},    // a letter for a digit
      {"5310-007-204-581\n", "once_code_invalid"},  // other white space
      {"5310_007_204_581", "once_code_invalid"},
      {"5310-007-204-581 merci", "once_code_invalid"},
      {"", "once_code_invalid"},
      {"5310-007-204-582", "once_code_typo"},
      {"5310-007-204-518", "once_code_typo"},
      {"3510-007-204-581", "once_code_typo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = ParseOnceCode(c.text);
    if (c.error == nullptr) {
      ASSERT_TRUE(r.ok()) << r.error().code();
      // Every accepted spelling must yield the same parts, with the check digit 1 left out of the
      // secret.
      EXPECT_EQ(r->code_id, "5310");
      EXPECT_EQ(r->secret, "00720458");
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().code(), c.error);
    }
  }
}

// The Damm check catches every single-digit change and every swap of two
// different adjacent digits, check digit included.
TEST(OnceCodeTest, CheckDigitCatchesEverySingleChangeAndAdjacentSwap) {
  std::vector<std::string> codes;
  for (int i = 0; i < 5; ++i) codes.push_back(V().Text("once_code." + std::to_string(i) + ".text"));
  // Adds random codes to the five fixed ones, giving the 205 that the totals at the end rely on.
  for (int i = 0; i < 200; ++i) codes.push_back(*FormatOnceCode(RandomDigits(4), RandomDigits(8)));
  int changes = 0, swaps = 0;
  for (const auto& code : codes) {
    std::string digits = *CodeDigits(code);
    ASSERT_EQ(digits.size(), 13u);
    // The undamaged code must parse, or the refusals below would prove nothing about the damage.
    ASSERT_TRUE(ParseOnceCode(digits).ok());
    for (std::size_t pos = 0; pos < 13; ++pos) {
      for (char d = '0'; d <= '9'; ++d) {
        // Leaving out the digit already there makes nine real changes per position.
        if (d == digits[pos]) continue;
        std::string typo = digits;
        typo[pos] = d;
        auto r = ParseOnceCode(typo);
        ASSERT_FALSE(r.ok()) << typo;
        EXPECT_EQ(r.error().code(), "once_code_typo") << typo;
        ++changes;
      }
      // Swapping two equal digits would give back the same valid code, so such pairs are passed
      // over.
      if (pos + 1 < 13 && digits[pos] != digits[pos + 1]) {
        std::string typo = digits;
        std::swap(typo[pos], typo[pos + 1]);
        auto r = ParseOnceCode(typo);
        ASSERT_FALSE(r.ok()) << typo;
        EXPECT_EQ(r.error().code(), "once_code_typo") << typo;
        ++swaps;
      }
    }
  }
  // Thirteen positions with nine changes each make 117 per code, 23985 in all, which shows that no
  // case was skipped.
  EXPECT_EQ(changes, 205 * 13 * 9);
  // The number of swaps depends on the random digits. Of the 12 neighbouring pairs in a code about
  // nine in ten differ, near 10.8, so an average above 6 leaves a wide margin.
  EXPECT_GT(swaps, 205 * 6);
}

TEST(OncePipeTest, KnownAnswerAndDistinctKeys) {
  const auto key = V().Hex("once_pake.session_key");
  EXPECT_EQ(OncePipeID(key), V().Text("once.pipe_id"));
  // The same key held in another buffer must give the same pipe, or the two ends would not meet.
  EXPECT_EQ(OncePipeID(key), OncePipeID(Bytes(key)));
  Bytes other = key;
  // A single flipped bit in the key is enough to lead to another pipe.
  other[0] ^= 1;
  EXPECT_NE(OncePipeID(other), OncePipeID(key));
  // The id is 16 derived bytes written as two hexadecimal digits each.
  EXPECT_EQ(OncePipeID(other).size(), 32u);
  EXPECT_EQ(OncePipeID(other).find_first_not_of("0123456789abcdef"), std::string::npos);
}

// The two ends of one channel, so that whatever one seals the other can open.
struct Pair {
  std::unique_ptr<OnceChannel> sender, receiver;
};

// Both ends get the nonces in the same order and differ only in is_sender. EXPECT is used because
// gtest's ASSERT macros need a function that returns void.
Pair MakePair() {
  const auto key = V().Hex("once_pake.session_key");
  const auto sn = V().Hex("once.sender_nonce");
  const auto rn = V().Hex("once.receiver_nonce");
  auto s = OnceChannel::New(key, sn, rn, true);
  auto r = OnceChannel::New(key, sn, rn, false);
  EXPECT_TRUE(s.ok() && r.ok());
  return {std::move(*s), std::move(*r)};
}

// Seals one frame and returns its own copy, since the view given to the callback is not valid
// after the call. Each call that succeeds moves the channel's send counter on by one.
Bytes SealOne(OnceChannel& ch, std::uint8_t kind, ByteView plain) {
  Bytes out;
  auto st = ch.Seal(kind, plain, [&](ByteView frame) {
    out.assign(frame.begin(), frame.end());
    return Ok();
  });
  EXPECT_TRUE(st.ok());
  return out;
}

// The frames must be sealed in the order of the vectors: each direction has its own counter from
// 0, and the expected bytes depend on it.
TEST(OnceChannelTest, KnownAnswerFramesBothWays) {
  Pair p = MakePair();
  for (int i = 0; i < 4; ++i) {
    const std::string f = "once.frame." + std::to_string(i);
    SCOPED_TRACE(f);
    const bool from_sender = V().Text(f + ".from") == "sender";
    OnceChannel& out = from_sender ? *p.sender : *p.receiver;
    OnceChannel& in = from_sender ? *p.receiver : *p.sender;
    const auto kind = static_cast<std::uint8_t>(std::stoi(V().Text(f + ".kind")));
    const auto plain = V().Hex(f + ".plain");
    Bytes frame = SealOne(out, kind, plain);
    // This comparison has to come before Open, which decrypts in place and overwrites the frame.
    EXPECT_EQ(crypto::HexEncode(frame), V().Text(f + ".sealed"));
    auto msg = in.Open(frame);
    ASSERT_TRUE(msg.ok()) << msg.error().code();
    EXPECT_EQ(msg->kind, kind);
    EXPECT_EQ(Bytes(msg->plain.begin(), msg->plain.end()), plain);
  }
}

// Shows that direction, position, kind byte and content are each authenticated, and that a refused
// frame costs the receiver nothing. f0 is sealed with counter 0 and f1 with counter 1, so the
// receiver must open f0 first.
TEST(OnceChannelTest, RefusesOwnFramesAlteredKindsAndWrongOrder) {
  Pair p = MakePair();
  Bytes f0 = SealOne(*p.sender, kOnceKindData, AsBytes("zero"));
  Bytes f1 = SealOne(*p.sender, kOnceKindControl, AsBytes("one"));

  // The frame is taken by value, so that opening in place cannot damage the caller's bytes, which
  // are used again below.
  auto expect_forged = [](OnceChannel& ch, Bytes frame) {
    auto r = ch.Open(frame);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), "frame_forged");
  };
  expect_forged(*p.sender, f0);    // the sender's own key opens only the other direction
  expect_forged(*p.receiver, f1);  // out of order
  Bytes kind_changed = f0;
  // The first byte of a frame is its kind; turning data into control without the key must be
  // noticed.
  kind_changed[0] = kOnceKindControl;
  expect_forged(*p.receiver, kind_changed);
  Bytes flipped = f0;
  flipped[3] ^= 0x40;
  expect_forged(*p.receiver, flipped);

  // Failures left the counter alone: the real frames still open in order.
  for (const Bytes& f : {f0, f1}) {
    // f is const and Open needs bytes it can write to.
    Bytes copy = f;
    ASSERT_TRUE(p.receiver->Open(copy).ok());
  }
  // A repeated frame does not open again.
  expect_forged(*p.receiver, f1);
}

TEST(OnceChannelTest, FrameLengthsAndUnknownKinds) {
  Pair p = MakePair();
  // A frame is 17 bytes longer than its plaintext, so 16 is too short even for an empty one, and
  // the last length is one byte over the limit.
  for (std::size_t n : {std::size_t{0}, std::size_t{16}, kOnceFrameMax + 1}) {
    Bytes frame(n, 0);
    auto r = p.receiver->Open(frame);
    ASSERT_FALSE(r.ok()) << n;
    EXPECT_EQ(r.error().code(), "frame_invalid");
  }
  // The largest frame, and a kind the channel does not know, are handed up.
  Bytes big(kOnceFrameMax - 17, 0x5a);
  // Kind 7 is neither data nor control. The channel's opener accepts kinds up to 255 and leaves
  // the choice to the caller.
  Bytes frame = SealOne(*p.sender, 7, big);
  EXPECT_EQ(frame.size(), kOnceFrameMax);
  auto r = p.receiver->Open(frame);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->kind, 7);
  EXPECT_EQ(r->plain.size(), big.size());

  // Too long for one frame: refused before any counter is used.
  big.push_back(0);
  bool wrote = false;
  auto st = p.sender->Seal(kOnceKindData, big, [&](ByteView) {
    wrote = true;
    return Ok();
  });
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().code(), "frame_invalid");
  EXPECT_FALSE(wrote);
  // The big frame used counter 0, so this one must use 1. Had the refused plaintext used a
  // counter, the receiver would still expect 1 and this frame would not open.
  Bytes next = SealOne(*p.sender, kOnceKindData, AsBytes("next"));
  EXPECT_TRUE(p.receiver->Open(next).ok());
}

// The first pair has a short sender nonce, the second a long receiver nonce and the third two
// empty ones. The last part shows that the caller gets the callback's own error code from Seal.
TEST(OnceChannelTest, NoncesMustHave32BytesAndWriteErrorsPassThrough) {
  const auto key = V().Hex("once_pake.session_key");
  for (auto [sn, rn] : std::vector<std::pair<Bytes, Bytes>>{
           {Bytes(31), Bytes(32)}, {Bytes(32), Bytes(33)}, {Bytes(), Bytes()}}) {
    auto ch = OnceChannel::New(key, sn, rn, true);
    ASSERT_FALSE(ch.ok());
    EXPECT_EQ(ch.error().code(), "once_nonce_invalid");
  }
  Pair p = MakePair();
  auto st =
      p.sender->Seal(kOnceKindData, AsBytes("x"), [](ByteView) { return Status(Error("pipe_closed")); });
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().code(), "pipe_closed");
}

// Several tasks seal at once; the lock keeps counter and write together, so
// the reader opens every frame in the order it was written.
TEST(OnceChannelTest, ConcurrentSealsReachTheWriterInCounterOrder) {
  Pair p = MakePair();
  std::vector<Bytes> wire;  // guarded by the channel's lock during write
  // Needs no lock of its own, because the channel calls it with its mutex held.
  auto write = [&](ByteView frame) {
    wire.emplace_back(frame.begin(), frame.end());
    return Ok();
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value, as the loop changes it while the threads run; the other names refer
    // to objects that outlive the join.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        Bytes msg = {static_cast<std::uint8_t>(t), static_cast<std::uint8_t>(i)};
        EXPECT_TRUE(p.sender->Seal(kOnceKindData, msg, write).ok());
      }
    });
  }
  // Once all threads are joined, wire can be read without the lock.
  for (auto& t : threads) t.join();
  // Four threads send 50 frames each.
  ASSERT_EQ(wire.size(), 200u);
  // The receiver expects counters 0 to 199 in turn, so even two neighbouring frames in the wrong
  // order would fail here.
  for (auto& f : wire) ASSERT_TRUE(p.receiver->Open(f).ok());
}

}  // namespace
}  // namespace vumo::seal
