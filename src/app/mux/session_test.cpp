#include "app/mux/session.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/mux/stream.hpp"
#include "app/mux/test_peer.hpp"
#include "runtime/clock.hpp"
#include "runtime/eventually.hpp"

namespace vumo::app::mux {
namespace {

using namespace testing;
using runtime::FakeClock;

// A carrier whose writes hang until the session ends them: a link whose
// other side stopped reading.
class StuckCarrier final : public MuxCarrier {
 public:
  // The first `complete` writes succeed at once; every later one hangs.
  explicit StuckCarrier(int complete = 0) : complete_(complete) {}
  boost::asio::awaitable<Status> WriteBinary(const Context& ctx, ByteView) override {
    if (started_.fetch_add(1) < complete_) co_return Ok();
    runtime::Event never;
    co_return co_await never.Wait(ctx);
  }
  boost::asio::awaitable<Result<ByteView>> ReadBinary(const Context& ctx, Bytes&) override {
    runtime::Event never;
    Status st = co_await never.Wait(ctx);
    co_return st.error();
  }
  boost::asio::awaitable<Status> Ping(const Context&) override { co_return Ok(); }
  void CloseNow() override { closed_ = true; }
  void SetAbortiveClose() override { abortive_ = true; }
  int started() const { return started_.load(); }
  bool closed() const { return closed_.load(); }
  bool abortive() const { return abortive_.load(); }

 private:
  const int complete_;
  std::atomic<int> started_{0};
  std::atomic<bool> closed_{false};
  std::atomic<bool> abortive_{false};
};

using runtime::testing::Eventually;

class MuxSessionTest : public ::testing::Test {
 protected:
  boost::asio::any_io_executor ex() { return io_.executor(); }

  // A started session on one end of a memory carrier, the raw peer on the
  // other.
  MuxSessionPtr Start(bool odd_ids, runtime::Clock& clock = runtime::Clock::System(),
                      std::size_t capacity = kMemoryCarrierCapacity) {
    auto [mine, theirs] = MakeMemoryCarrierPair(capacity);
    peer_ = std::make_unique<RawPeer>(ex(), theirs);
    auto s =
        newMuxSession(ex(), mine, "peer-device-id00", "lan", odd_ids, nullptr, closes_.callback(), clock);
    s->start();
    tracked_.Track(s);
    return s;
  }

  MuxStreamPtr AcceptOne(const MuxSessionPtr& s) {
    auto r = BlockOn(ex(), s->incoming().Accept(Context::Background().WithTimeout(kWait)));
    EXPECT_TRUE(r.ok()) << r.error().text();
    return r.ok() ? *r : nullptr;
  }

  void TearDown() override {
    peer_.reset();
    tracked_.KillAndAwait();
  }

  Clocks clocks_;
  runtime::IoPool io_{2};
  std::unique_ptr<RawPeer> peer_;
  Closes closes_;
  Sessions tracked_;
};

TEST_F(MuxSessionTest, EachSideOpensIdsOfItsOwnParity) {
  struct Case {
    bool odd;
    std::uint32_t parity;
    std::vector<std::string> opens;
  };
  for (const Case& c :
       std::vector<Case>{{true, 1, {"1/1/0", "1/3/0", "1/5/0"}}, {false, 0, {"1/2/0", "1/4/0", "1/6/0"}}}) {
    auto s = Start(c.odd);
    EXPECT_EQ(s->parity(), c.parity);
    std::vector<MuxStreamPtr> keep;
    std::vector<std::string> seen;
    for (int i = 0; i < 3; ++i) {
      auto st = BlockOn(ex(), s->open());
      ASSERT_TRUE(st.ok());
      keep.push_back(*st);
      seen.push_back(peer_->NextStr());
    }
    EXPECT_EQ(seen, c.opens);
    EXPECT_EQ(s->streamCount(), 3u);
  }
}

TEST_F(MuxSessionTest, OpenFramesThatCannotBeAcceptedAreAnsweredWithAReset) {
  auto s = Start(true);  // this side opens odd ids
  peer_->Send({EncodeFrame(FrameType::kOpen, 0), EncodeFrame(FrameType::kOpen, 3),
               EncodeFrame(FrameType::kOpen, 2), EncodeFrame(FrameType::kOpen, 2)});
  // id 0, this side's own parity, and an id in use; the first open of 2 is
  // accepted without an answer.
  EXPECT_EQ(peer_->NextStr(), "5/0/0");
  EXPECT_EQ(peer_->NextStr(), "5/3/0");
  EXPECT_EQ(peer_->NextStr(), "5/2/0");
  auto in = AcceptOne(s);
  ASSERT_TRUE(in);
  EXPECT_EQ(in->id(), 2u);
  EXPECT_EQ(s->streamCount(), 1u);
  EXPECT_TRUE(s->alive());
}

TEST_F(MuxSessionTest, FramesThatMeanNothingAreIgnoredWithoutAnAnswer) {
  auto s = Start(true);
  peer_->Send({EncodeFrame(FrameType::kOpen, 2)});
  auto in = AcceptOne(s);
  ASSERT_TRUE(in);
  // Spend some credit so that a grant would show.
  auto w = BlockOn(ex(), in->Write(Pattern(100)));
  ASSERT_FALSE(w.error);
  EXPECT_EQ(peer_->NextStr(), "2/2/100");
  const std::int64_t credit = in->credit();

  Bytes three = {0, 0, 0}, five = {0, 0, 0, 50, 0};
  peer_->Send({// types 2 to 5 for ids without a stream; a reset never answers a reset
               EncodeFrame(FrameType::kData, 9, Bytes(5, 1)),
               EncodeFrame(FrameType::kWindow, 9, WindowPayload(50)), EncodeFrame(FrameType::kClose, 9),
               EncodeFrame(FrameType::kReset, 9),
               // unknown types, for a stream that exists
               EncodeFrame(0, 2), EncodeFrame(6, 2, Bytes(3, 1)),
               // window payloads of the wrong size
               EncodeFrame(FrameType::kWindow, 2, three), EncodeFrame(FrameType::kWindow, 2, five),
               // an open that is answered: nothing may come before its reset
               EncodeFrame(FrameType::kOpen, 0)});
  EXPECT_EQ(peer_->NextStr(), "5/0/0");
  EXPECT_EQ(in->credit(), credit);
  EXPECT_EQ(in->held(), 0);
  EXPECT_FALSE(in->failure());

  peer_->Send({EncodeFrame(FrameType::kWindow, 2, WindowPayload(50)), EncodeFrame(FrameType::kOpen, 0)});
  EXPECT_EQ(peer_->NextStr(), "5/0/0");
  EXPECT_EQ(in->credit(), credit + 50);
  EXPECT_TRUE(s->alive());
}

TEST_F(MuxSessionTest, AnEmptyMessageAndTheLargestPayloadAreAccepted) {
  auto s = Start(true);
  peer_->SendMessage({});
  Bytes data = Pattern(kMaxPayload);
  peer_->Send({EncodeFrame(FrameType::kOpen, 2), EncodeFrame(FrameType::kData, 2, data)});
  auto in = AcceptOne(s);
  ASSERT_TRUE(in);
  EXPECT_EQ(BlockOn(ex(), ReadN(in, data.size())), data);
  EXPECT_TRUE(s->alive());
}

TEST_F(MuxSessionTest, AMalformedMessageEndsTheLinkAfterItsWholeFrames) {
  Bytes over(kFrameHeader);
  PutFrameHeader(over.data(), FrameType::kData, 2, kMaxPayload + 1);
  over.resize(kFrameHeader + kMaxPayload + 1);
  Bytes cut_payload = EncodeFrame(FrameType::kData, 2, Bytes(10, 1));
  cut_payload.pop_back();
  struct Case {
    const char* name;
    Bytes tail;
  };
  const std::vector<Case> cases = {
      {"length above 65,536", over},
      {"header cut short", Bytes(8, 0)},
      {"payload cut short", cut_payload},
  };
  for (const auto& c : cases) {
    auto s = Start(true);
    Bytes ok = Pattern(10);
    peer_->Send({EncodeFrame(FrameType::kOpen, 2)});
    auto in = AcceptOne(s);
    ASSERT_TRUE(in) << c.name;
    peer_->Send({EncodeFrame(FrameType::kData, 2, ok), c.tail});
    // The whole frames before the fault were handled: the data is there.
    EXPECT_EQ(BlockOn(ex(), ReadN(in, ok.size())), ok) << c.name;
    auto r = BlockOn(ex(), in->Read(MutByteView(ok)));
    ASSERT_TRUE(r.error) << c.name;
    EXPECT_EQ(r.error->code(), kMuxClosed) << c.name;
    EXPECT_FALSE(s->alive()) << c.name;
    ASSERT_TRUE(s->cause()) << c.name;
    EXPECT_EQ(s->cause()->code(), kMuxClosed) << c.name;
  }
}

TEST_F(MuxSessionTest, TheStreamTableHoldsAtMost1024Streams) {
  auto s = Start(true);
  peer_->Send({EncodeFrame(FrameType::kOpen, 2)});
  auto in = AcceptOne(s);
  ASSERT_TRUE(in);
  std::vector<MuxStreamPtr> mine;
  for (std::size_t i = 1; i < kMaxStreams; ++i) {
    auto st = BlockOn(ex(), s->open());
    ASSERT_TRUE(st.ok()) << i;
    mine.push_back(*st);
  }
  EXPECT_EQ(s->streamCount(), kMaxStreams);
  auto full = BlockOn(ex(), s->open());
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error().code(), kMuxFull);
  for (std::size_t i = 0; i < kMaxStreams - 1; ++i) ASSERT_EQ(peer_->Next()->type, 1);
  peer_->Send({EncodeFrame(FrameType::kOpen, 4)});
  EXPECT_EQ(peer_->NextStr(), "5/4/0");

  // A closed stream leaves room; the open refused for the count used no id.
  mine.back()->Close();
  EXPECT_EQ(peer_->NextStr(), "4/2045/0");
  auto again = BlockOn(ex(), s->open());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ((*again)->id(), 2047u);
}

TEST_F(MuxSessionTest, KillRunsOnceAndEveryStreamSeesTheFirstError) {
  auto s = Start(true);
  auto out = BlockOn(ex(), s->open());
  ASSERT_TRUE(out.ok());
  // The open frame has left before the kill (otherwise the kill may cut it).
  ASSERT_EQ(peer_->NextStr(), "1/1/0");
  peer_->Send({EncodeFrame(FrameType::kOpen, 2), EncodeFrame(FrameType::kData, 2, Pattern(5))});
  auto in = AcceptOne(s);
  ASSERT_TRUE(in);
  ASSERT_TRUE(Eventually([&] { return in->held() == 5; }));

  s->kill(Error("network_changed"));
  s->kill(Error("other"));
  EXPECT_FALSE(s->alive());
  EXPECT_EQ(s->cause()->code(), "network_changed");
  EXPECT_EQ(closes_.n(), 1);

  // Queued data first, then the error; writers get the error.
  Bytes buf(16);
  auto r1 = BlockOn(ex(), in->Read(MutByteView(buf)));
  EXPECT_EQ(r1.bytes, 5u);
  auto r2 = BlockOn(ex(), in->Read(MutByteView(buf)));
  ASSERT_TRUE(r2.error);
  EXPECT_EQ(r2.error->code(), "network_changed");
  auto w = BlockOn(ex(), (*out)->Write(Pattern(10)));
  ASSERT_TRUE(w.error);
  EXPECT_EQ(w.error->code(), "network_changed");

  auto opened = BlockOn(ex(), s->open());
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().code(), kMuxClosed);
  Status sent = BlockOn(ex(), s->send(FrameType::kOpen, 9));
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().code(), kMuxClosed);
  auto acc = BlockOn(ex(), s->incoming().Accept(Context::Background()));
  ASSERT_FALSE(acc.ok());
  EXPECT_EQ(acc.error().code(), kStreamClosed);
  // The carrier was closed at once: the peer can no longer write on it.
  Bytes empty;
  EXPECT_FALSE(
      BlockOn(ex(), peer_->carrier()->WriteBinary(Context::Background().WithTimeout(kWait), empty)).ok());
}

TEST_F(MuxSessionTest, OnlyAKillWithResetResetsTheCarrier) {
  for (const bool reset : {false, true}) {
    auto [mine, theirs] = MakeMemoryCarrierPair();
    auto s = newMuxSession(ex(), mine, "peer-device-id00", "lan", true, nullptr, nullptr);
    tracked_.Track(s);
    s->start();
    s->kill(std::nullopt, reset);
    EXPECT_EQ(mine->Abortive(), reset);
  }
}

TEST_F(MuxSessionTest, KillWithoutAnErrorIsMuxClosed) {
  auto s = Start(false);
  s->kill();
  EXPECT_EQ(s->cause()->code(), kMuxClosed);
  EXPECT_TRUE(closes_.WaitFor(kWait));
}

TEST_F(MuxSessionTest, ACarrierThatEndsKillsTheSessionWithItsError) {
  auto s = Start(true);
  peer_->carrier()->CloseNow();
  ASSERT_TRUE(closes_.WaitFor(kWait));
  EXPECT_EQ(s->cause()->code(), "carrier_closed");
}

TEST_F(MuxSessionTest, ASenderAtTheBufferLimitWaitsAndFailsWhenTheSessionDies) {
  auto carrier = std::make_shared<StuckCarrier>();
  auto s = newMuxSession(ex(), carrier, "peer-device-id00", "lan", true, nullptr, closes_.callback());
  tracked_.Track(s);
  s->start();
  ASSERT_TRUE(BlockOn(ex(), s->send(FrameType::kOpen, 1)).ok());
  ASSERT_TRUE(Eventually([&] { return carrier->started() == 1; }));
  // The writer hangs on its first message; the buffer fills to the limit.
  Bytes payload(kMaxPayload, 7);
  while (s->bufferedBytes() < kWriteBlockLevel) {
    ASSERT_TRUE(BlockOn(ex(), s->send(FrameType::kData, 1, ByteView(payload))).ok());
  }
  EXPECT_LE(s->bufferedBytes(), kWriteBufferCapacity);
  Slot<Status> waiting;
  boost::asio::co_spawn(
      ex(),
      [&]() -> boost::asio::awaitable<void> {
        waiting.Set(co_await s->send(FrameType::kData, 1, ByteView(payload)));
      },
      boost::asio::detached);
  EXPECT_FALSE(waiting.WaitFor(std::chrono::milliseconds(100)));
  s->kill();
  Status st = waiting.Get();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().code(), kMuxClosed);
  EXPECT_TRUE(carrier->closed());
}

TEST_F(MuxSessionTest, AStreamWriteStopsAtTheBufferLimitAndCountsWhatItAppendedWhenTheSessionDies) {
  auto carrier = std::make_shared<StuckCarrier>();
  auto s = newMuxSession(ex(), carrier, "peer-device-id00", "lan", true, nullptr, closes_.callback());
  tracked_.Track(s);
  s->start();
  auto opened = BlockOn(ex(), s->open());
  ASSERT_TRUE(opened.ok());
  MuxStreamPtr st = *opened;
  // The writer hangs on the open frame's message; one Write of 2 MiB (half
  // the credit) fills the buffer in whole frames and waits at the limit.
  ASSERT_TRUE(Eventually([&] { return carrier->started() == 1; }));
  const Bytes data(2u << 20, 7);
  Slot<runtime::IoResult> writing;
  boost::asio::co_spawn(
      ex(), [&]() -> boost::asio::awaitable<void> { writing.Set(co_await st->Write(ByteView(data))); },
      boost::asio::detached);
  ASSERT_TRUE(Eventually([&] { return s->bufferedBytes() >= kWriteBlockLevel; }));
  EXPECT_FALSE(writing.WaitFor(std::chrono::milliseconds(100)));
  const std::size_t buffered = s->bufferedBytes();
  EXPECT_LE(buffered, kWriteBufferCapacity);
  ASSERT_EQ(buffered % (kFrameHeader + kMaxDataFrame), 0u);
  s->kill();
  runtime::IoResult r = writing.Get();
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->code(), kMuxClosed);
  EXPECT_EQ(r.bytes, buffered / (kFrameHeader + kMaxDataFrame) * kMaxDataFrame);
}

TEST_F(MuxSessionTest, AWriteThatTakesLongerThan30sKillsTheSession) {
  FakeClock& clock = clocks_.New();
  auto carrier = std::make_shared<StuckCarrier>();
  auto s = newMuxSession(ex(), carrier, "peer-device-id00", "lan", true, nullptr, closes_.callback(), clock);
  tracked_.Track(s);
  s->start();
  ASSERT_TRUE(BlockOn(ex(), s->send(FrameType::kOpen, 1)).ok());
  // The ping ticker and the write's time limit.
  ASSERT_TRUE(clock.WaitForTimers(2));
  clock.Advance(std::chrono::seconds(29));
  EXPECT_TRUE(s->alive());
  clock.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(closes_.WaitFor(kWait));
  EXPECT_EQ(s->cause()->code(), "deadline_exceeded");
  EXPECT_TRUE(carrier->abortive()) << "nothing reads what it writes: reset";
}

TEST_F(MuxSessionTest, EachMessageHasItsOwn30sEvenAfterEarlierOnes) {
  // One timer watches every write: a message that starts 20 s after an
  // earlier one (which armed the timer) is still given 30 s from its start.
  FakeClock& clock = clocks_.New();
  auto carrier = std::make_shared<StuckCarrier>(1);
  auto s = newMuxSession(ex(), carrier, "peer-device-id00", "lan", true, nullptr, closes_.callback(), clock);
  tracked_.Track(s);
  s->start();
  ASSERT_TRUE(BlockOn(ex(), s->send(FrameType::kOpen, 1)).ok());
  ASSERT_TRUE(clock.WaitForTimers(2));  // the ping ticker and the write watch
  clock.Advance(std::chrono::seconds(20));
  ASSERT_TRUE(BlockOn(ex(), s->send(FrameType::kOpen, 3)).ok());
  ASSERT_TRUE(Eventually([&] { return carrier->started() == 2; }));
  clock.Advance(std::chrono::seconds(10));  // 30 s after the first write
  clock.Advance(std::chrono::seconds(19));
  EXPECT_FALSE(closes_.WaitFor(std::chrono::milliseconds(100)));
  EXPECT_TRUE(s->alive());
  clock.Advance(std::chrono::seconds(1));  // 30 s after the second
  ASSERT_TRUE(closes_.WaitFor(kWait));
  EXPECT_EQ(s->cause()->code(), "deadline_exceeded");
}

TEST_F(MuxSessionTest, PingsEvery20sAndDiesWithoutAPongWithin15s) {
  for (bool answer : {true, false}) {
    FakeClock& clock = clocks_.New();
    Closes closes;
    auto [a_end, b_end] = MakeMemoryCarrierPair();
    auto a = newMuxSession(ex(), a_end, "b-device-id00000", "lan", true, nullptr, closes.callback(), clock);
    auto b = newMuxSession(ex(), b_end, "a-device-id00000", "lan", false, nullptr, nullptr);
    tracked_.Track(a);
    tracked_.Track(b);
    b_end->SetAnswerPings(answer);
    a->start();
    b->start();
    ASSERT_TRUE(clock.WaitForTimers(1));  // the ticker
    clock.Advance(std::chrono::seconds(19));
    EXPECT_EQ(b_end->PingsAnswered(), 0u);
    clock.Advance(std::chrono::seconds(1));
    if (answer) {
      ASSERT_TRUE(Eventually([&] { return b_end->PingsAnswered() == 1; }));
      ASSERT_TRUE(clock.WaitForTimers(1));  // the next tick
      clock.Advance(std::chrono::seconds(15));
      EXPECT_TRUE(a->alive());
      clock.Advance(std::chrono::seconds(5));
      ASSERT_TRUE(Eventually([&] { return b_end->PingsAnswered() == 2; }));
      EXPECT_TRUE(a->alive());
    } else {
      ASSERT_TRUE(clock.WaitForTimers(1));  // the pong's time limit
      clock.Advance(std::chrono::seconds(15));
      ASSERT_TRUE(closes.WaitFor(kWait));
      EXPECT_EQ(a->cause()->code(), "ping_timeout");
    }
    // A link that answers nothing is given up for dead: reset, not closed
    // in order (a FIN would linger unanswered).
    EXPECT_EQ(a_end->Abortive(), !answer);
    a->kill();
    b->kill();
  }
}

TEST_F(MuxSessionTest, AnOpenedStreamsFramesFollowItsOpenFrame) {
  auto s = Start(false);
  auto st = BlockOn(ex(), s->open());
  ASSERT_TRUE(st.ok());
  auto w = BlockOn(ex(), (*st)->Write(AsBytes("hello")));
  EXPECT_FALSE(w.error);
  EXPECT_EQ(w.bytes, 5u);
  EXPECT_EQ(peer_->NextStr(), "1/2/0");
  auto data = peer_->Next();
  ASSERT_TRUE(data);
  EXPECT_EQ(data->str(), "2/2/5");
  EXPECT_EQ(ToString(data->payload), "hello");
}

}  // namespace
}  // namespace vumo::app::mux
