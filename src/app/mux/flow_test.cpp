// Flow control between two real sessions: a reader that stops holds its
// writer at the window, with memory bounded on both sides, and a stalled
// stream does not hold up the others on the same link.

#include <gtest/gtest.h>

#include <thread>

#include "app/mux/session.hpp"
#include "app/mux/stream.hpp"
#include "app/mux/test_peer.hpp"
#include "runtime/eventually.hpp"

namespace vumo::app::mux {
namespace {

namespace asio = boost::asio;
using namespace testing;
using runtime::IoResult;

using runtime::testing::Eventually;

class MuxFlowTest : public ::testing::Test {
 protected:
  asio::any_io_executor ex() { return io_.executor(); }

  void Link(std::size_t carrier_capacity) {
    auto [a_end, b_end] = MakeMemoryCarrierPair(carrier_capacity);
    a_carrier_ = a_end;
    a_ = tracked_.Track(newMuxSession(ex(), a_end, "b-device-id00000", "lan", true, nullptr, nullptr));
    b_ = tracked_.Track(newMuxSession(ex(), b_end, "a-device-id00000", "lan", false, nullptr, nullptr));
    a_->start();
    b_->start();
  }

  std::pair<MuxStreamPtr, MuxStreamPtr> Pair() {
    auto out = BlockOn(ex(), a_->open());
    EXPECT_TRUE(out.ok());
    auto in = BlockOn(ex(), b_->incoming().Accept(Context::Background().WithTimeout(kWait)));
    EXPECT_TRUE(in.ok());
    return {out.ok() ? *out : nullptr, in.ok() ? *in : nullptr};
  }

  // Writes in pieces of 256 KiB, as a pipe's frames are written.
  static asio::awaitable<void> DoWrite(MuxStreamPtr s, std::shared_ptr<Bytes> data,
                                       std::shared_ptr<Slot<IoResult>> out) {
    std::size_t off = 0;
    while (off < data->size()) {
      std::size_t n = std::min<std::size_t>(256 * 1024, data->size() - off);
      IoResult r = co_await s->Write(ByteView(*data).subspan(off, n));
      off += r.bytes;
      if (r.error) {
        out->Set(IoResult{off, false, r.error});
        co_return;
      }
    }
    out->Set(IoResult{off, false, std::nullopt});
  }
  static asio::awaitable<void> DoRead(MuxStreamPtr r, std::size_t n, std::shared_ptr<Slot<Bytes>> out) {
    out->Set(co_await ReadN(r, n, 32768));
  }
  std::shared_ptr<Slot<IoResult>> WriteLater(MuxStreamPtr s, std::shared_ptr<Bytes> data) {
    auto slot = std::make_shared<Slot<IoResult>>();
    asio::co_spawn(ex(), DoWrite(std::move(s), std::move(data), slot), asio::detached);
    return slot;
  }

  void TearDown() override {
    a_.reset();
    b_.reset();
    a_carrier_.reset();
    tracked_.KillAndAwait();
  }

  runtime::IoPool io_{3};
  Sessions tracked_;
  std::shared_ptr<MemoryCarrier> a_carrier_;
  MuxSessionPtr a_, b_;
};

TEST_F(MuxFlowTest, AReaderThatStopsHoldsTheWriterAtTheWindowWithBoundedMemory) {
  const std::size_t capacity = 1u << 20;
  Link(capacity);
  auto [out, in] = Pair();
  ASSERT_TRUE(out && in);
  auto data = std::make_shared<Bytes>(Pattern(64u << 20));
  const std::size_t made_before = RecvPool::Shared().made();
  auto done = WriteLater(out, data);

  // Exactly one window's worth arrives and waits; the writer has no credit.
  ASSERT_TRUE(Eventually([&] { return in->held() == kInitialCredit; }));
  EXPECT_EQ(out->credit(), 0);
  EXPECT_FALSE(done->WaitFor(std::chrono::milliseconds(200)));
  EXPECT_EQ(in->held(), kInitialCredit);
  EXPECT_EQ(b_->pendingBytes(), kInitialCredit);
  EXPECT_FALSE(in->failure());
  // Nothing piles up anywhere else: not in the writer's buffer, not in the
  // carrier, not in receive buffers.
  EXPECT_EQ(a_->bufferedBytes(), 0u);
  EXPECT_LE(a_carrier_->PeakQueuedBytes(), capacity + kMaxLinkMessage);
  EXPECT_LE(RecvPool::Shared().made() - made_before,
            static_cast<std::size_t>(kInitialCredit) / kPieceBytes + 1);

  // Reading again lets everything through, intact.
  Bytes got = BlockOn(ex(), ReadN(in, data->size(), 100000));
  EXPECT_TRUE(got == *data);
  IoResult w = done->Get();
  EXPECT_FALSE(w.error);
  EXPECT_EQ(w.bytes, data->size());
  EXPECT_EQ(b_->pendingBytes(), 0);
  // Receive buffers stayed bounded for the whole transfer.
  EXPECT_LE(RecvPool::Shared().made() - made_before,
            static_cast<std::size_t>(kInitialCredit) / kPieceBytes + 1);
}

TEST_F(MuxFlowTest, AStalledStreamDoesNotHoldUpTheOthers) {
  Link(kMemoryCarrierCapacity);
  auto [stalled_out, stalled_in] = Pair();
  ASSERT_TRUE(stalled_out && stalled_in);
  auto stalled = WriteLater(stalled_out, std::make_shared<Bytes>(Pattern(16u << 20, 9)));
  ASSERT_TRUE(Eventually([&] { return stalled_in->held() == kInitialCredit; }));

  // Eight streams in both directions at once, while the stalled one waits.
  std::vector<std::shared_ptr<Slot<Bytes>>> reads;
  std::vector<std::shared_ptr<Slot<IoResult>>> writes;
  std::vector<std::shared_ptr<Bytes>> sent;
  std::vector<std::pair<MuxStreamPtr, MuxStreamPtr>> pairs;
  for (int i = 0; i < 8; ++i) {
    auto p = Pair();
    ASSERT_TRUE(p.first && p.second);
    pairs.push_back(p);
    auto data = std::make_shared<Bytes>(Pattern((6u << 20) + static_cast<std::size_t>(i) * 1000, i + 1));
    sent.push_back(data);
    // Even streams upload, odd ones download.
    auto writer = i % 2 == 0 ? p.first : p.second;
    auto reader = i % 2 == 0 ? p.second : p.first;
    writes.push_back(WriteLater(writer, data));
    auto slot = std::make_shared<Slot<Bytes>>();
    asio::co_spawn(ex(), DoRead(reader, data->size(), slot), asio::detached);
    reads.push_back(slot);
  }
  for (int i = 0; i < 8; ++i) {
    EXPECT_TRUE(reads[i]->Get() == *sent[i]) << i;
    IoResult w = writes[i]->Get();
    EXPECT_FALSE(w.error) << i;
  }
  EXPECT_FALSE(stalled->WaitFor(std::chrono::milliseconds(1)));
  EXPECT_EQ(stalled_in->held(), kInitialCredit);
  stalled_in->Close();
  // The writer learns of the close when the close frame arrives.
  IoResult w = stalled->Get();
  ASSERT_TRUE(w.error);
  EXPECT_EQ(w.error->code(), kStreamBroken);
  EXPECT_EQ(w.bytes, static_cast<std::size_t>(kInitialCredit));
}

}  // namespace
}  // namespace vumo::app::mux
