/*
 * Pins the wire bytes of each frame type, the derived size limits and how FrameReader walks a
 * message. Expected encodings are written out as hex, so a change of byte or field order shows up.
 * The reader cases go through Walk, which turns a message into a list of strings and the step that
 * ended it.
 */
#include "app/mux/frame.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/encoding.hpp"

namespace vumo::app::mux {
namespace {

std::string Hex(const Bytes& b) { return crypto::HexEncode(b); }

TEST(MuxFrame, GoldenBytes) {
  struct Case {
    const char* name;
    Bytes frame;
    const char* hex;
  };
  const Bytes data = {0xde, 0xad, 0xbe, 0xef};
  const std::vector<Case> cases = {
      {"open", EncodeFrame(FrameType::kOpen, 1), "010000000100000000"},
      {"data", EncodeFrame(FrameType::kData, 0x01020304, data), "020102030400000004deadbeef"},
      {"window 2 MiB", EncodeFrame(FrameType::kWindow, 2, WindowPayload(2097152)),
       "03000000020000000400200000"},
      {"close", EncodeFrame(FrameType::kClose, 0xfffffffe), "04fffffffe00000000"},
      {"reset", EncodeFrame(FrameType::kReset, 7), "050000000700000000"},
  };
  for (const auto& c : cases) EXPECT_EQ(Hex(c.frame), c.hex) << c.name;

  // 65,536 is 0x00010000, so the header ends in 00010000; comparing just the first 9 bytes leaves
  // the 0x55 filler out.
  Bytes big = EncodeFrame(FrameType::kData, 3, Bytes(kMaxPayload, 0x55));
  ASSERT_EQ(big.size(), kFrameHeader + kMaxPayload);
  EXPECT_EQ(Hex(Bytes(big.begin(), big.begin() + 9)), "020000000300010000");
}

TEST(MuxFrame, LimitsAreTheLinkLimits) {
  // 524,288 + 65,536 + 9 = 589,833: the block level, one full payload and its header.
  EXPECT_EQ(kWriteBufferCapacity, 589833u);
  EXPECT_EQ(kMaxLinkMessage, 589833u);
}

struct Walked {
  std::vector<std::string> frames;  // "type/id/payload size"
  FrameReader::Step last;
};

// The loop is left only on a step other than kFrame, so last is set on return. Frames walked
// before a fault stay in the list.
Walked Walk(const Bytes& message) {
  Walked w;
  FrameReader r(message);
  for (;;) {
    FrameReader::Step s = r.Next();
    if (s != FrameReader::Step::kFrame) {
      w.last = s;
      return w;
    }
    const Frame& f = r.frame();
    w.frames.push_back(std::to_string(f.type) + "/" + std::to_string(f.id) + "/" +
                       std::to_string(f.payload.size()));
  }
}

Bytes Cat(std::vector<Bytes> parts) {
  Bytes out;
  for (auto& p : parts) Append(out, p);
  return out;
}

TEST(MuxFrame, ReaderWalksWholeFramesAndStopsAtTheFirstFault) {
  using Step = FrameReader::Step;
  Bytes open = EncodeFrame(FrameType::kOpen, 3);
  Bytes data = EncodeFrame(FrameType::kData, 3, Bytes(10, 1));
  // The buffer really holds the 65,537 bytes its header announces, so the refusal comes from the
  // kMaxPayload check and not from a short payload.
  Bytes over(kFrameHeader);
  PutFrameHeader(over.data(), FrameType::kData, 3, kMaxPayload + 1);
  over.resize(kFrameHeader + kMaxPayload + 1);
  struct Case {
    const char* name;
    Bytes message;
    std::vector<std::string> frames;
    Step last;
  };
  // Types 0, 6 and 255 lie outside FrameType yet are walked. The last carries the encoded data
  // frame as its payload, hence 9 + 10 = 19 bytes.
  const std::vector<Case> cases = {
      {"empty message", {}, {}, Step::kEnd},
      {"one frame", open, {"1/3/0"}, Step::kEnd},
      {"frames back to back", Cat({open, data, open}), {"1/3/0", "2/3/10", "1/3/0"}, Step::kEnd},
      {"largest payload", EncodeFrame(FrameType::kData, 5, Bytes(kMaxPayload, 0)), {"2/5/65536"}, Step::kEnd},
      {"length above the largest payload", over, {}, Step::kMalformed},
      {"header cut short after a whole frame", Cat({open, Bytes(5, 0)}), {"1/3/0"}, Step::kMalformed},
      {"payload cut short after a whole frame",
       Cat({open, Bytes(data.begin(), data.end() - 1)}),
       {"1/3/0"},
       Step::kMalformed},
      {"unknown types are frames too",
       Cat({EncodeFrame(0, 1), EncodeFrame(6, 1), EncodeFrame(255, 9, data)}),
       {"0/1/0", "6/1/0", "255/9/19"},
       Step::kEnd},
  };
  for (const auto& c : cases) {
    Walked w = Walk(c.message);
    EXPECT_EQ(w.frames, c.frames) << c.name;
    EXPECT_EQ(w.last, c.last) << c.name;
  }
}

}  // namespace
}  // namespace vumo::app::mux
