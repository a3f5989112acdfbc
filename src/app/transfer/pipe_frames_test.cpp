/*
 * Runs the frame writer and reader over a connected pair of pipes. The counter tests stream whole
 * files or batches from a task of their own, while Collect opens what arrives with a fresh opener
 * per frame, so a numbering mistake in the writer cannot be hidden by a reader that makes the same
 * one. The last test uses FrameReader itself: first a good stream, then broken messages on the
 * same pipe, then a close. Its steps share one reader and build on the counter the earlier steps
 * left behind.
 */
#include "app/transfer/pipe_frames.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

#include "app/transfer/protocol.hpp"
#include "crypto/hash.hpp"
#include "protocol/test_identity.hpp"
#include "runtime/executor.hpp"
#include "runtime/testing.hpp"
#include "runtime/ws_beast.hpp"

namespace vumo::app::transfer {
namespace {

namespace asio = boost::asio;
using protocol::testing::MustNewIdentity;
using runtime::Context;
using runtime::testing::BlockOn;

// Named once: g++ 12 destroys a temporary inside a co_await expression twice.
const Context bg = Context::Background();

// The shift makes equal places in different chunks differ, so swapped or repeated chunks show up.
// With seed 3, byte 0 is 3, while byte 262,144 is 3 + 32 = 35; without the shift both would be 3.
Bytes Pattern(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + seed + (i >> 13));
  return b;
}

// One file as the sender streams it: chunks from the offset, then the
// trailer with the digest of the whole file.
asio::awaitable<Status> SendFile(const Context& ctx, runtime::WsConn& pipe, FrameWriter& w, const Bytes& data,
                                 std::int64_t offset) {
  // 600,000 bytes from offset 262,144 go out as chunks of 262,144 and 75,712. When the offset
  // equals the size, the loop does not run and the trailer goes alone, as writeChunk refuses empty
  // data.
  for (std::size_t at = static_cast<std::size_t>(offset); at < data.size(); at += kChunkSize) {
    std::size_t n = std::min(kChunkSize, data.size() - at);
    Status st = co_await w.writeChunk(ctx, pipe, ByteView(data).subspan(at, n));
    if (!st.ok()) co_return st;
  }
  Status st = co_await w.writeTrailer(ctx, pipe, data.size(), crypto::Sha256Digest(data));
  co_return st;
}

// A frame as it arrived, opened independently with the counter the table
// expects: "c<n>" a chunk, "t<n>" a trailer, "skip" a text message.
struct Seen {
  std::string what;
  Bytes plain;
};

// One connected pair per test: tx_ is the sender's end, rx_ the receiver's. Both ends work with
// the same keys_.
class PipeFramesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pair = BlockOn(io_.executor(), runtime::MakeWsPair(Context::Background()));
    ASSERT_TRUE(pair.ok());
    tx_ = pair->first;
    rx_ = pair->second;
  }
  void TearDown() override {
    tx_->CloseNow();
    rx_->CloseNow();
  }

  // Runs the sender on a task of its own while the test reads `expected`
  // (one label per message: c<n>, t<n> or "skip") and opens each frame with
  // a fresh opener at exactly that counter.
  std::vector<Seen> Collect(std::function<asio::awaitable<Status>(runtime::WsConn&)> send,
                            const std::vector<std::string>& expected) {
    // The task below refers to this slot and to `send` by reference, so Collect must not return
    // before the task has finished. For that reason a failure in the loop breaks out to sent.Get()
    // instead of returning.
    runtime::testing::Slot<Status> sent;
    // The lambda is handed over uncalled: co_spawn then keeps it, with its captures, until the
    // coroutine ends.
    asio::co_spawn(
        asio::make_strand(io_.executor()), [&]() -> asio::awaitable<void> { sent.Set(co_await send(*tx_)); },
        asio::detached);
    std::vector<Seen> out;
    Bytes buf;
    for (const std::string& label : expected) {
      auto type = BlockOn(io_.executor(), rx_->ReadWhole(Context::Background(), buf));
      EXPECT_TRUE(type.ok()) << label;
      if (!type.ok()) break;
      // Tested before the label is taken apart: std::stoull would throw on "kip".
      if (label == "skip") {
        EXPECT_EQ(*type, runtime::WsType::kText);
        out.push_back({label, buf});
        continue;
      }
      EXPECT_EQ(*type, runtime::WsType::kBinary) << label;
      std::uint64_t counter = std::stoull(label.substr(1));
      // A new opener for each frame, so that the label alone sets the counter; one kept across the
      // loop would count along by itself.
      seal::FrameOpener opener = keys_.DataOpener(counter);
      seal::FrameBuffer plain;
      auto frame = opener.OpenFrame(buf, plain);
      EXPECT_TRUE(frame.ok()) << label << " does not open with counter " << counter;
      if (!frame.ok()) break;
      EXPECT_EQ(frame->trailer(), label[0] == 't') << label;
      out.push_back({label, Bytes(frame->plain.begin(), frame->plain.end())});
    }
    Status st = sent.Get();
    EXPECT_TRUE(st.ok()) << st.error().text();
    return out;
  }

  // Declared first and so destroyed last, after the connections that were made on its executor.
  runtime::IoPool io_{2};
  protocol::Identity a_ = MustNewIdentity();
  protocol::Identity b_ = MustNewIdentity();
  // Must stay below a_ and b_, since members are initialised in the order of their declaration.
  seal::TransferKeys keys_ = *SenderKeys(a_, b_.KxKey().public_key(), seal::NewSalt(), b_.ID());
  runtime::WsConnPtr tx_, rx_;
};

// The frame lists follow from the offset: 300,000 bytes from 0 make chunks 0 and 1 (262,144 and
// 37,856 bytes) and trailer 2. From 262,144, a file of 600,000 starts at counter 262,144 / 262,144
// = 1, so its trailer is 3.
TEST_F(PipeFramesTest, SingleFileCounters) {
  struct Case {
    std::size_t size;
    std::int64_t offset;
    std::vector<std::string> frames;
  } cases[] = {
      {262144, 0, {"c0", "t1"}},
      {262144, 262144, {"t1"}},
      {0, 0, {"t0"}},
      {300000, 0, {"c0", "c1", "t2"}},
      {600000, 262144, {"c1", "c2", "t3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + "@" + std::to_string(c.offset));
    Bytes data = Pattern(c.size, 3);
    auto seen = Collect(
        [&](runtime::WsConn& pipe) -> asio::awaitable<Status> {
          FrameWriter w(keys_, firstCounter(c.offset));
          Status st = co_await SendFile(bg, pipe, w, data, c.offset);
          co_return st;
        },
        c.frames);
    // Fatal on purpose: Collect may stop early, and seen.back() below needs at least one frame.
    ASSERT_EQ(seen.size(), c.frames.size());
    // The chunks carry the file from the offset; the trailer its size and
    // the digest of the whole file, earlier attempts' bytes included.
    Bytes got;
    // Leaves out the last entry, the trailer, whose plaintext is not file data.
    for (std::size_t i = 0; i + 1 < seen.size(); ++i) Append(got, seen[i].plain);
    EXPECT_EQ(got, Bytes(data.begin() + c.offset, data.end()));
    auto trailer = seal::ParseTrailer(seen.back().plain);
    ASSERT_TRUE(trailer.ok());
    EXPECT_EQ(trailer->size, c.size);
    EXPECT_EQ(trailer->sha256, crypto::Sha256Digest(data));
  }
}

// The empty first item is trailer 0 alone. The second, of 300,000 bytes, takes 1, 2 and 3, the
// third 4 and 5. With the second skipped, the third moves up to 1 and 2.
TEST_F(PipeFramesTest, BatchCountsAcrossItemsAndSkipsTakeNoCounter) {
  const std::vector<Bytes> items = {Pattern(0, 1), Pattern(300000, 2), Pattern(10, 3)};
  struct Case {
    std::string name;
    bool skip_second;
    std::vector<std::string> frames;
  } cases[] = {
      {"all", false, {"t0", "c1", "c2", "t3", "c4", "t5"}},
      {"second skipped", true, {"t0", "skip", "c1", "t2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto seen = Collect(
        [&](runtime::WsConn& pipe) -> asio::awaitable<Status> {
          // One writer for the whole batch; a new one per item would start again at 0.
          FrameWriter w(keys_, 0);
          for (std::size_t i = 0; i < items.size(); ++i) {
            if (c.skip_second && i == 1) {
              // Written straight to the pipe, past the writer, whose counter therefore stays put.
              std::string skip = json::EncodeCompact(protocol::BatchSkip{"item2", "source_error"});
              Status st = co_await pipe.WriteText(bg, skip);
              if (!st.ok()) co_return st;
              continue;
            }
            Status st = co_await SendFile(bg, pipe, w, items[i], 0);
            if (!st.ok()) co_return st;
          }
          co_return Ok();
        },
        c.frames);
    EXPECT_EQ(seen.size(), c.frames.size());
  }
}

// The receiving side's reader: kinds and data in order, text passed
// through without a counter, and every broken stream seen as frame_invalid.
TEST_F(PipeFramesTest, ReaderOpensInOrderAndRefusesBrokenStreams) {
  Bytes file = Pattern(300000, 9);
  runtime::testing::Slot<Status> sent;
  asio::co_spawn(
      asio::make_strand(io_.executor()),
      [&]() -> asio::awaitable<void> {
        // Starts at 5 to show that the reader goes by the number it was given, not by 0.
        FrameWriter w(keys_, 5);
        Status st = co_await w.writeChunk(bg, *tx_, ByteView(file).first(kChunkSize));
        // From here on each step runs only if the one before it succeeded, so `st` keeps the first
        // failure for the check at the end.
        if (st.ok()) st = co_await tx_->WriteText(bg, "{\"skip\":\"x\",\"reason\":\"source_error\"}");
        if (st.ok()) st = co_await w.writeChunk(bg, *tx_, ByteView(file).subspan(kChunkSize));
        if (st.ok()) st = co_await w.writeTrailer(bg, *tx_, file.size(), crypto::Sha256Digest(file));
        sent.Set(st);
      },
      asio::detached);

  FrameReader r(keys_, 5);
  seal::FrameBuffer pool;
  auto m1 = BlockOn(io_.executor(), r.read(Context::Background(), *rx_, &pool));
  ASSERT_TRUE(m1.ok()) << m1.error().text();
  EXPECT_EQ(m1->kind, PipeMessage::kChunk);
  EXPECT_EQ(Bytes(m1->data.begin(), m1->data.end()), Bytes(file.begin(), file.begin() + kChunkSize));
  EXPECT_EQ(m1->data.data(), pool.data());  // opened into the caller's buffer
  auto m2 = BlockOn(io_.executor(), r.read(Context::Background(), *rx_));
  ASSERT_TRUE(m2.ok());
  EXPECT_EQ(m2->kind, PipeMessage::kText);
  // Compared before the next read, which fills the same buffer again.
  EXPECT_EQ(AsChars(m2->data), "{\"skip\":\"x\",\"reason\":\"source_error\"}");
  auto m3 = BlockOn(io_.executor(), r.read(Context::Background(), *rx_));
  ASSERT_TRUE(m3.ok());
  EXPECT_EQ(m3->kind, PipeMessage::kChunk);
  EXPECT_EQ(m3->data.size(), file.size() - kChunkSize);
  auto m4 = BlockOn(io_.executor(), r.read(Context::Background(), *rx_));
  ASSERT_TRUE(m4.ok());
  EXPECT_EQ(m4->kind, PipeMessage::kTrailer);
  // Started at 5: two chunks and the trailer took 5, 6 and 7, the text message none.
  EXPECT_EQ(r.next(), 8u);
  EXPECT_TRUE(sent.Get().ok());

  struct Bad {
    std::string name;
    std::function<asio::awaitable<Status>(runtime::WsConn&)> send;
  } bad[] = {
      {"a frame from the past",
       [&](runtime::WsConn& p) -> asio::awaitable<Status> {
         // Right keys and a wrong number, so the counter alone is what makes the frame fail.
         FrameWriter w(keys_, 7);  // the reader expects 8
         Status st = co_await w.writeChunk(bg, p, AsBytes("late"));
         co_return st;
       }},
      {"a frame sealed under other keys",
       [&](runtime::WsConn& p) -> asio::awaitable<Status> {
         auto other = SenderKeys(b_, a_.KxKey().public_key(), seal::NewSalt(), a_.ID());
         // The number is the one the reader expects; only the keys differ.
         FrameWriter w(*other, 8);
         Status st = co_await w.writeChunk(bg, p, AsBytes("forged"));
         co_return st;
       }},
      {"a message longer than a frame",
       [&](runtime::WsConn& p) -> asio::awaitable<Status> {
         // One byte over the limit, which takes read()'s "message_too_large" branch before any
         // opening is tried.
         Bytes big(kFrameBufferSize + 1, 0);
         Status st = co_await p.WriteBinary(bg, big);
         co_return st;
       }},
      {"an empty message",
       [&](runtime::WsConn& p) -> asio::awaitable<Status> {
         Status st = co_await p.WriteBinary(bg, ByteView());
         co_return st;
       }},
      {"a kind above the trailer",
       [&](runtime::WsConn& p) -> asio::awaitable<Status> {
         Bytes frame(40, 0);
         frame[0] = 2;
         Status st = co_await p.WriteBinary(bg, frame);
         co_return st;
       }},
  };
  // All cases share the pipe and the reader, so each one also shows that the refusal before it
  // left the connection readable and the expected counter at 8.
  for (auto& c : bad) {
    SCOPED_TRACE(c.name);
    runtime::testing::Slot<Status> done;
    asio::co_spawn(
        asio::make_strand(io_.executor()),
        [&]() -> asio::awaitable<void> { done.Set(co_await c.send(*tx_)); }, asio::detached);
    auto m = BlockOn(io_.executor(), r.read(Context::Background(), *rx_));
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error().code(), "frame_invalid");
    EXPECT_EQ(r.next(), 8u);  // a refused frame takes no counter
    EXPECT_TRUE(done.Get().ok());
  }

  // A close by the sender comes through with its reason.
  runtime::testing::Slot<Status> close_done;
  // On a task of its own because a close handshake needs the other end to take part, which the
  // read below does.
  asio::co_spawn(
      asio::make_strand(io_.executor()),
      [&]() -> asio::awaitable<void> {
        Status st = co_await tx_->Close(bg, 1001, "paused");
        close_done.Set(st);
      },
      asio::detached);
  auto closed = BlockOn(io_.executor(), r.read(Context::Background(), *rx_));
  EXPECT_TRUE(close_done.Get().ok());
  ASSERT_FALSE(closed.ok());
  // Passed on as it came, unlike the refusals above. The reason is not in the error but in
  // PeerClose(), and pipeFailure takes the two together.
  EXPECT_EQ(closed.error().code(), "ws_closed");
  ASSERT_TRUE(rx_->PeerClose().has_value());
  EXPECT_EQ(rx_->PeerClose()->reason, "paused");
}

}  // namespace
}  // namespace vumo::app::transfer
