/*
 * Drives one stream through a real session whose other end is a raw peer, so that the tests see
 * the exact frames on the link. Input goes from the peer's Send through the session's reader into
 * the stream's queue, or into a waiting Read; output goes from Write or Close into frames that the
 * peer hands back as text in the form type/stream/payload length, such as "2/2/100". Handling on
 * the session's side is asynchronous, so a test sends a marker and waits for its answer "5/0/0",
 * or polls the stream's state, before it checks what an earlier frame did. The fixture must be
 * rigged before a stream is used, and tests with several cases rig it anew for each one.
 */
#include "app/mux/stream.hpp"

#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/beast/core/error.hpp>

#include "app/mux/session.hpp"
#include "app/mux/test_peer.hpp"
#include "runtime/any_stream.hpp"
#include "runtime/clock.hpp"
#include "runtime/eventually.hpp"

namespace vumo::app::mux {
namespace {

using namespace testing;
using runtime::FakeClock;
using runtime::IoResult;

// How long a test waits before it concludes that nothing happens. Running out is the passing
// result, so each such check costs the full time, and a much shorter value would let a late frame
// or result go unnoticed.
constexpr auto kQuiet = std::chrono::milliseconds(100);

using runtime::testing::Eventually;

// A session (odd ids) whose other end is a raw peer, and a stream the peer
// opened (id 2).
class MuxStreamTest : public ::testing::Test {
 protected:
  // Coroutines run on the pool's two threads while the test thread blocks, so a waiting Read or
  // Write can be woken by the session meanwhile.
  boost::asio::any_io_executor ex() { return io_.executor(); }

  void SetUp() override { Rig(runtime::Clock::System()); }

  // Tests call this again to get a fresh link, so a session from the case before is killed first.
  // The new one must be started before the peer's open frame can be accepted as a stream. Passing
  // a FakeClock puts the session's deadlines and hold timer under the test's control.
  void Rig(runtime::Clock& clock) {
    if (s_) s_->kill();
    // The size given is 128 MiB, twice the 64 MiB link queue that one of the tests fills.
    auto [mine, theirs] = MakeMemoryCarrierPair(128u << 20);
    peer_ = std::make_unique<RawPeer>(ex(), theirs);
    s_ = tracked_.Track(newMuxSession(ex(), mine, "peer-device-id00", "lan", true, nullptr, nullptr, clock));
    s_->start();
    st_ = OpenFromPeer(2);
  }

  // Opens and accepts one stream at a time, which ties the accepted stream to the given id. Ids
  // are even here because the session itself uses the odd ones. A failed accept is recorded and
  // gives null, since a fatal assertion cannot be used in a function that returns a value.
  MuxStreamPtr OpenFromPeer(std::uint32_t id) {
    peer_->Send({EncodeFrame(FrameType::kOpen, id)});
    auto r = BlockOn(ex(), s_->incoming().Accept(Context::Background().WithTimeout(kWait)));
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : nullptr;
  }

  // Something the session answers at once, so that the frame after it in
  // the peer's view proves nothing else was sent before.
  void Marker() { peer_->Send({EncodeFrame(FrameType::kOpen, 0)}); }

  IoResult Read(MutByteView p) { return BlockOn(ex(), st_->Read(p)); }
  IoResult Write(ByteView p) { return BlockOn(ex(), st_->Write(p)); }

  // The data is taken by value so that it lives in the coroutine's frame: the view passed to Write
  // must stay valid while the write waits for credit, long after the caller has gone on.
  static boost::asio::awaitable<void> DoWrite(MuxStreamPtr s, Bytes data,
                                              std::shared_ptr<Slot<IoResult>> out) {
    out->Set(co_await s->Write(ByteView(data)));
  }
  // The buffer also lives in the coroutine's frame, where a waiting Read can offer it to the
  // session. Just the result comes out, not the bytes; tests that compare contents read them
  // another way.
  static boost::asio::awaitable<void> DoRead(MuxStreamPtr s, std::size_t n,
                                             std::shared_ptr<Slot<IoResult>> out) {
    Bytes buf(n);
    out->Set(co_await s->Read(MutByteView(buf)));
  }
  // Starts a write on its own task; the result comes through the slot.
  std::shared_ptr<Slot<IoResult>> WriteLater(MuxStreamPtr s, Bytes data) {
    // Shared by the detached task and the test, so either may finish with it first.
    auto slot = std::make_shared<Slot<IoResult>>();
    boost::asio::co_spawn(ex(), DoWrite(std::move(s), std::move(data), slot), boost::asio::detached);
    return slot;
  }
  std::shared_ptr<Slot<IoResult>> ReadLater(MuxStreamPtr s, std::size_t n) {
    auto slot = std::make_shared<Slot<IoResult>>();
    boost::asio::co_spawn(ex(), DoRead(std::move(s), n, slot), boost::asio::detached);
    return slot;
  }

  // Reads data frames of stream 2 until `total` bytes came; their sizes.
  std::vector<std::size_t> DataFrames(std::size_t total) {
    // Frames are taken whole, so the sum may pass `total`, and it falls short when no further
    // frame comes. The type is checked but not the stream id, so this also counts the frames of
    // another stream when that is the one writing.
    std::vector<std::size_t> sizes;
    std::size_t got = 0;
    while (got < total) {
      auto f = peer_->Next();
      if (!f) break;
      EXPECT_EQ(f->type, 2) << f->str();
      sizes.push_back(f->payload.size());
      got += f->payload.size();
    }
    return sizes;
  }

  // The stream goes first, while its session still exists, because letting go of it closes it. The
  // tracked sessions are ended last, before the members they run on are destroyed.
  void TearDown() override {
    st_.reset();
    s_.reset();
    peer_.reset();
    tracked_.KillAndAwait();
  }

  // Members are destroyed in reverse order, so the clocks, declared first, outlive the streams and
  // sessions that hold references to them.
  Clocks clocks_;
  runtime::IoPool io_{2};
  std::unique_ptr<RawPeer> peer_;
  Sessions tracked_;
  MuxSessionPtr s_;
  MuxStreamPtr st_;
};

TEST_F(MuxStreamTest, AnEmptyReadReturnsAtOnceInEveryState) {
  const std::vector<std::string> states = {"open", "remote closed", "reset", "closed"};
  for (const auto& state : states) {
    SetUp();
    if (state == "remote closed") peer_->Send({EncodeFrame(FrameType::kClose, 2)});
    if (state == "reset") peer_->Send({EncodeFrame(FrameType::kReset, 2)});
    if (state == "closed") st_->Close();
    // A close or reset from the peer takes effect on the session's reader, so the marker's answer
    // is awaited to be sure it has been handled. A local Close acts at once and needs no wait.
    if (state != "open" && state != "closed") {
      Marker();
      ASSERT_EQ(peer_->NextStr(), "5/0/0");
    }
    IoResult r = Read(MutByteView());
    // A Read with room for bytes would wait, give end of stream or fail in these states; with an
    // empty buffer it reports none of that.
    EXPECT_EQ(r.bytes, 0u) << state;
    EXPECT_FALSE(r.error) << state;
    EXPECT_FALSE(r.eof) << state;
  }
}

TEST_F(MuxStreamTest, AReadTakesFromOnePieceAndTheNextReadContinuesInIt) {
  Bytes data = Pattern(4096);
  peer_->Send({EncodeFrame(FrameType::kData, 2, data), EncodeFrame(FrameType::kData, 2, Pattern(3, 9))});
  Bytes small(10), big(8192);
  IoResult r = Read(MutByteView(small));
  // The piece now has 4,096 - 10 = 4,086 unread bytes. The next Read may give 4,089 if the 3 bytes
  // of the second frame have joined the same buffer, hence the lower bound and the comparison of
  // just the first 4,086.
  ASSERT_EQ(r.bytes, 10u);
  EXPECT_TRUE(std::equal(small.begin(), small.end(), data.begin()));
  r = Read(MutByteView(big));
  // The rest of the piece; the next frame's bytes share the buffer but the
  // first read of them continues exactly where the piece stopped.
  ASSERT_GE(r.bytes, 4086u);
  EXPECT_TRUE(std::equal(big.begin(), big.begin() + 4086, data.begin() + 10));
}

TEST_F(MuxStreamTest, AWaitingReadTakesTheNextPayloadIntoItsOwnBuffer) {
  // A message of two frames reaches a Read that waits on an empty queue: the
  // first frame's bytes go straight into the Read's buffer, as far as they
  // fit; what is left, and the next frame, are queued, in order.
  struct Case {
    std::size_t buffer;
    std::size_t first_read;
    std::int64_t held_after;
  };
  const std::vector<Case> cases = {
      {10, 10, 4086 + 3},  // the rest of the first payload stays readable
      {8192, 4096, 3},     // the whole first payload, nothing of it queued
  };
  for (const auto& c : cases) {
    SetUp();
    Bytes first = Pattern(4096), second = Pattern(3, 9);
    auto reading = ReadLater(st_, c.buffer);
    // Sending before the Read is parked would queue the payload, and the test would pass without
    // touching the direct copy.
    ASSERT_TRUE(Eventually([&] { return st_->readParked(); }));
    peer_->Send({EncodeFrame(FrameType::kData, 2, first), EncodeFrame(FrameType::kData, 2, second)});
    IoResult r = reading->Get();
    ASSERT_FALSE(r.error);
    EXPECT_EQ(r.bytes, c.first_read) << c.buffer;
    EXPECT_FALSE(st_->readParked());
    // The Read can return before the second frame of the message has been queued, so the count is
    // polled. With the 10-byte buffer it settles at 4,086 + 3 = 4,089.
    ASSERT_TRUE(Eventually([&] { return st_->held() == c.held_after; })) << st_->held();
    Bytes all = first;
    Append(all, second);
    // The rest must follow without a gap or a repeat: 4,099 - 10 = 4,089 bytes in the first case,
    // 4,099 - 4,096 = 3 in the second.
    EXPECT_EQ(BlockOn(ex(), ReadN(st_, all.size() - c.first_read)),
              Bytes(all.begin() + static_cast<std::ptrdiff_t>(c.first_read), all.end()));
    EXPECT_EQ(st_->held(), 0);
  }
}

TEST_F(MuxStreamTest, AReadThatEndedOffersItsBufferNoMore) {
  FakeClock& clock = clocks_.New();
  Rig(clock);
  st_->SetReadDeadline(clock.Now() + std::chrono::seconds(5));
  auto reading = ReadLater(st_, 100);
  ASSERT_TRUE(Eventually([&] { return st_->readParked(); }));
  // This brings the clock exactly to the deadline, which already counts as passed.
  clock.Advance(std::chrono::seconds(5));
  IoResult r = reading->Get();
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->code(), "deadline_exceeded");
  EXPECT_FALSE(st_->readParked());
  // The payload is queued, not written into the buffer of the Read that is
  // gone (which the address sanitizer would report).
  Bytes data = Pattern(100);
  peer_->Send({EncodeFrame(FrameType::kData, 2, data)});
  ASSERT_TRUE(Eventually([&] { return st_->held() == 100; }));
  // A passed deadline stays in force for later Reads until it is changed, so it has to be cleared
  // before the queued bytes can be read.
  st_->SetReadDeadline(std::nullopt);
  EXPECT_EQ(BlockOn(ex(), ReadN(st_, 100)), data);
}

TEST_F(MuxStreamTest, TwoWaitingReadsBothGetTheFramesOfOneMessage) {
  // One message wakes a stream once; the Read that wakes must not leave the
  // other asleep on the second frame.
  auto one = ReadLater(st_, 4096);
  auto two = ReadLater(st_, 4096);
  // The stream has room for one parked buffer, so one of the two Reads is parked and the other
  // just waits. The first frame goes to the parked buffer and the second is queued, which is the
  // case where a single wake could be too few.
  ASSERT_TRUE(Eventually([&] { return st_->readsInProgress() == 2 && st_->readParked(); }));
  peer_->Send({EncodeFrame(FrameType::kData, 2, Pattern(4096, 1)),
               EncodeFrame(FrameType::kData, 2, Pattern(4096, 2))});
  // Without a wake both would still end, much later, when something else
  // wakes the stream; a generous bound tells the two apart.
  ASSERT_TRUE(one->WaitFor(std::chrono::seconds(10)));
  ASSERT_TRUE(two->WaitFor(std::chrono::seconds(10)));
  IoResult a = one->Get(), b = two->Get();
  EXPECT_FALSE(a.error);
  EXPECT_FALSE(b.error);
  // Which Read gets which frame is not fixed, so the test checks the sum and not the contents.
  EXPECT_EQ(a.bytes + b.bytes, 8192u);
  EXPECT_EQ(st_->held(), 0);
}

TEST_F(MuxStreamTest, ALongWriteLeavesIn64KiBFramesInMessagesWithinTheLinkLimit) {
  // 1,048,676 bytes are well below the 4 MiB of credit, so the write needs no window frame from
  // the peer.
  const Bytes data = Pattern((1u << 20) + 100);
  auto writing = WriteLater(st_, data);
  Bytes got;
  std::vector<std::size_t> sizes;
  Bytes buf;
  while (got.size() < data.size()) {
    // Reads the carrier directly because the limit applies to a whole message, and a
    // frame-by-frame view would hide where messages begin and end.
    auto msg = BlockOn(ex(), peer_->carrier()->ReadBinary(Context::Background().WithTimeout(kWait), buf));
    ASSERT_TRUE(msg.ok());
    EXPECT_LE(msg->size(), kWriteBufferCapacity);
    FrameReader r(*msg);
    while (r.Next() == FrameReader::Step::kFrame) {
      ASSERT_EQ(r.frame().type, 2);
      sizes.push_back(r.frame().payload.size());
      got.insert(got.end(), r.frame().payload.begin(), r.frame().payload.end());
    }
  }
  EXPECT_EQ(got, data);
  // 1,048,676 = 16 * 65,536 + 100, so sixteen full frames are followed by one of 100 bytes.
  std::vector<std::size_t> want(16, kMaxDataFrame);
  want.push_back(100);
  EXPECT_EQ(sizes, want);
  IoResult w = writing->Get();
  EXPECT_FALSE(w.error);
  EXPECT_EQ(w.bytes, data.size());
}

TEST_F(MuxStreamTest, QueuedBytesComeBeforeTheEndOrTheFailure) {
  struct Case {
    FrameType last;
    std::optional<std::string> read_error;  // none: end of stream
    std::string write_error;
  };
  const std::vector<Case> cases = {
      {FrameType::kClose, std::nullopt, std::string(kStreamBroken)},
      {FrameType::kReset, std::string(kMuxClosed), std::string(kMuxClosed)},
  };
  for (const auto& c : cases) {
    SetUp();
    Bytes data = Pattern(100);
    peer_->Send({EncodeFrame(FrameType::kData, 2, data), EncodeFrame(c.last, 2)});
    Marker();
    // Without this wait the Write could run before the close or reset was handled, and its bytes
    // would simply be sent.
    ASSERT_EQ(peer_->NextStr(), "5/0/0");
    // The write fails at once, without waiting for the reader.
    IoResult w = Write(Pattern(10));
    EXPECT_EQ(w.bytes, 0u);
    ASSERT_TRUE(w.error);
    EXPECT_EQ(w.error->code(), c.write_error);
    // Reads exactly the queued bytes, which leaves the end or the failure for the next Read to
    // report.
    EXPECT_EQ(BlockOn(ex(), ReadN(st_, 100)), data);
    Bytes buf(10);
    IoResult r = Read(MutByteView(buf));
    EXPECT_EQ(r.bytes, 0u);
    if (c.read_error) {
      ASSERT_TRUE(r.error);
      EXPECT_EQ(r.error->code(), *c.read_error);
    } else {
      EXPECT_FALSE(r.error);
      EXPECT_TRUE(r.eof);
    }
  }
}

TEST_F(MuxStreamTest, AWriterWaitsForCreditAndAWindowLetsItGoOn) {
  // 100 bytes more than the initial credit of 4,194,304, so the write sends all it may and then
  // waits with 100 bytes left.
  const std::size_t total = kInitialCredit + 100;
  Bytes data = Pattern(total);
  auto done = WriteLater(st_, data);
  auto sizes = DataFrames(kInitialCredit);
  std::size_t sent = 0;
  for (auto n : sizes) sent += n;
  EXPECT_EQ(sent, static_cast<std::size_t>(kInitialCredit));
  EXPECT_EQ(sizes.front(), kMaxDataFrame);
  EXPECT_EQ(st_->credit(), 0);
  EXPECT_FALSE(done->WaitFor(kQuiet));

  // Grants 2,097,152 bytes; the waiting write spends 100 of them at once, which leaves a credit of
  // 2,097,052.
  peer_->Send({EncodeFrame(FrameType::kWindow, 2, WindowPayload(2097152))});
  EXPECT_EQ(peer_->NextStr(), "2/2/100");
  IoResult r = done->Get();
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.bytes, total);
  EXPECT_EQ(st_->credit(), 2097152 - 100);

  // Credit never grows past 4 MiB.
  peer_->Send({EncodeFrame(FrameType::kWindow, 2, WindowPayload(0xffffffffu))});
  Marker();
  ASSERT_EQ(peer_->NextStr(), "5/0/0");
  EXPECT_EQ(st_->credit(), kInitialCredit);
}

TEST_F(MuxStreamTest, WindowFramesGrantExactlyWhatWasReadSinceTheLastOne) {
  // Frames of 50,000 bytes read 3,000 at a time: a read never spans two
  // pieces, so 2 MiB is first passed in the middle of a piece.
  const std::size_t frame = 50000, frames = 80, chunk = 3000;
  std::vector<Bytes> msg;
  for (std::size_t i = 0; i < frames; ++i) msg.push_back(EncodeFrame(FrameType::kData, 2, Pattern(frame, i)));
  peer_->Send(msg);
  std::vector<std::uint32_t> expected;
  std::size_t owed = 0;
  for (std::size_t f = 0; f < frames; ++f) {
    // Models the reads of one frame: sixteen of 3,000 bytes and a last one of 2,000, because a
    // read stops at the end of its piece.
    for (std::size_t left = frame; left > 0;) {
      std::size_t n = std::min(chunk, left);
      left -= n;
      owed += n;
      // The grant is the whole sum read so far, not the threshold itself, and counting starts
      // again from zero. After 41 frames the sum is 2,050,000; sixteen more reads bring it to
      // 2,098,000, the first value at or above 2,097,152. The 1,902,000 bytes that remain are too
      // few for a second grant.
      if (owed >= static_cast<std::size_t>(kWindowThreshold)) {
        expected.push_back(static_cast<std::uint32_t>(std::exchange(owed, 0)));
      }
    }
  }
  ASSERT_EQ(expected.size(), 1u);
  EXPECT_EQ(expected[0], 2098000u);
  Bytes buf(chunk);
  std::size_t got = 0;
  while (got < frames * frame) {
    IoResult r = Read(MutByteView(buf));
    ASSERT_FALSE(r.error);
    got += r.bytes;
  }
  auto f = peer_->Next();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->str(), "3/2/4");
  // The payload of a window frame is the granted byte count, as four bytes in big-endian order.
  EXPECT_EQ(GetU32BE(f->payload.data()), expected[0]);
  // Nothing more until another 2 MiB have been read.
  Marker();
  EXPECT_EQ(peer_->NextStr(), "5/0/0");
}

TEST_F(MuxStreamTest, WritesOfExactly4096BytesAreCoalesced) {
  struct Case {
    const char* name;
    std::vector<std::size_t> writes;
    std::vector<std::string> before_timer;  // frames that leave at once
    std::vector<std::string> after_timer;   // frames that leave 1 ms later
  };
  // The sizes follow from the 65,536-byte frame limit: 16 * 4,096 fills a frame exactly and goes
  // without the timer; 3 * 4,096 + 100 = 12,388 fits into one frame; 4,096 + 70,000 does not fit,
  // so the held bytes leave alone and 70,000 is split into 65,536 + 4,464.
  const std::vector<Case> cases = {
      {"sixteen in a row make one full frame", std::vector<std::size_t>(16, 4096), {"2/2/65536"}, {}},
      {"one alone waits 1 ms", {4096}, {}, {"2/2/4096"}},
      {"another size joins the held ones", {4096, 4096, 4096, 100}, {"2/2/12388"}, {}},
      {"another size alone goes at once", {5000}, {"2/2/5000"}, {}},
      {"a write that does not fit goes after the held bytes",
       {4096, 70000},
       {"2/2/4096", "2/2/65536", "2/2/4464"},
       {}},
      {"seventeen: one full frame, one held",
       std::vector<std::size_t>(17, 4096),
       {"2/2/65536"},
       {"2/2/4096"}},
  };
  for (const auto& c : cases) {
    // With a fake clock the 1 ms cannot run out by itself, so whatever leaves before the clock is
    // advanced was not sent by the timer.
    FakeClock& clock = clocks_.New();
    Rig(clock);
    std::size_t total = 0;
    for (std::size_t n : c.writes) {
      IoResult w = Write(Pattern(n));
      // A held write reports its full count although none of its bytes may have left yet.
      EXPECT_EQ(w.bytes, n) << c.name;
      total += n;
    }
    std::vector<std::string> now, later;
    for (std::size_t i = 0; i < c.before_timer.size(); ++i) now.push_back(peer_->NextStr());
    EXPECT_EQ(now, c.before_timer) << c.name;
    EXPECT_EQ(peer_->NextStr(kQuiet), "none") << c.name;
    clock.Advance(kHoldDelay);
    for (std::size_t i = 0; i < c.after_timer.size(); ++i) later.push_back(peer_->NextStr());
    EXPECT_EQ(later, c.after_timer) << c.name;
    // Held bytes use credit like sent ones and are counted once: after seventeen writes, 4,194,304
    // - 69,632 = 4,124,672.
    EXPECT_EQ(st_->credit(), kInitialCredit - static_cast<std::int64_t>(total)) << c.name;
    s_->kill();
  }
}

TEST_F(MuxStreamTest, CoalescedBytesArriveWholeAndInOrder) {
  auto [a_end, b_end] = MakeMemoryCarrierPair();
  // The two ends differ in the boolean, so one opens streams with odd ids and the other with even
  // ids, and they cannot clash.
  auto a = tracked_.Track(newMuxSession(ex(), a_end, "b", "lan", true, nullptr, nullptr));
  auto b = tracked_.Track(newMuxSession(ex(), b_end, "a", "lan", false, nullptr, nullptr));
  a->start();
  b->start();
  auto out = BlockOn(ex(), a->open());
  ASSERT_TRUE(out.ok());
  auto in = BlockOn(ex(), b->incoming().Accept(Context::Background().WithTimeout(kWait)));
  ASSERT_TRUE(in.ok());
  // Forty writes are of the held size and the last one, of 7 bytes, is not, so it sends what is
  // held along with itself. The hold timer runs on real time here and may split the frames
  // anywhere, so the contents are checked and not the frame sizes.
  Bytes data = Pattern(40 * 4096 + 7);
  for (std::size_t off = 0; off < data.size(); off += 4096) {
    std::size_t n = std::min<std::size_t>(4096, data.size() - off);
    IoResult w = BlockOn(ex(), (*out)->Write(ByteView(data).subspan(off, n)));
    ASSERT_EQ(w.bytes, n);
  }
  EXPECT_EQ(BlockOn(ex(), ReadN(*in, data.size())), data);
  a->kill();
  b->kill();
}

TEST_F(MuxStreamTest, DataBeyondTheStreamQueueIsRefusedWithAReset) {
  std::vector<Bytes> msg;
  // 64 payloads of the largest size fill the stream's queue to the last byte. That is still
  // accepted, as the missing failure below shows; one byte more is refused.
  for (int i = 0; i < 64; ++i) msg.push_back(EncodeFrame(FrameType::kData, 2, Pattern(kMaxPayload, i)));
  peer_->Send(msg);
  Marker();
  ASSERT_EQ(peer_->NextStr(), "5/0/0");
  EXPECT_EQ(st_->held(), kMaxStreamQueue);
  EXPECT_FALSE(st_->failure());
  peer_->Send({EncodeFrame(FrameType::kData, 2, Bytes(1, 1))});
  EXPECT_EQ(peer_->NextStr(), "5/2/0");
  ASSERT_TRUE(st_->failure());
  EXPECT_EQ(st_->failure()->code(), kMuxFlow);
  // What was queued is still read, then the failure.
  Bytes all = BlockOn(ex(), ReadN(st_, kMaxStreamQueue + 1));
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kMaxStreamQueue));
  Bytes buf(1);
  IoResult r = Read(MutByteView(buf));
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->code(), kMuxFlow);
}

TEST_F(MuxStreamTest, DataBeyondTheLinkQueueIsRefusedWithAReset) {
  std::vector<MuxStreamPtr> streams = {st_};
  // Opens 16 streams besides stream 2. Streams 2 to 32 are then filled with 4 MiB each, 16 * 4 MiB
  // = 64 MiB in all, and stream 34 stays empty.
  for (std::uint32_t id = 4; id <= 34; id += 2) streams.push_back(OpenFromPeer(id));
  ASSERT_EQ(streams.size(), 17u);
  for (std::uint32_t id = 2; id <= 32; id += 2) {
    std::vector<Bytes> msg;
    for (int i = 0; i < 64; ++i) msg.push_back(EncodeFrame(FrameType::kData, id, Bytes(kMaxPayload, 3)));
    for (int half = 0; half < 2; ++half) {
      peer_->Send(std::vector<Bytes>(msg.begin() + half * 32, msg.begin() + (half + 1) * 32));
    }
  }
  Marker();
  ASSERT_EQ(peer_->NextStr(), "5/0/0");
  EXPECT_EQ(s_->pendingBytes(), kMaxLinkQueue);
  // The queue of stream 34 has room for this byte, so only the limit of the link can refuse it.
  // The refused byte does not add to the pending count.
  peer_->Send({EncodeFrame(FrameType::kData, 34, Bytes(1, 1))});
  EXPECT_EQ(peer_->NextStr(), "5/34/0");
  ASSERT_TRUE(streams.back()->failure());
  EXPECT_EQ(streams.back()->failure()->code(), kMuxFlow);
  EXPECT_EQ(s_->pendingBytes(), kMaxLinkQueue);
  // Closing a full stream gives its share back to the link.
  streams.front()->Close();
  // 64 MiB less the 4 MiB that were queued on the closed stream, given back by the time Close
  // returns.
  EXPECT_EQ(s_->pendingBytes(), kMaxLinkQueue - kMaxStreamQueue);
}

TEST_F(MuxStreamTest, TinyPayloadsShareReceiveBuffers) {
  const std::size_t n = 20000;
  std::vector<Bytes> msg;
  Bytes data = Pattern(n);
  for (std::size_t i = 0; i < n; ++i)
    msg.push_back(EncodeFrame(FrameType::kData, 2, ByteView(data).subspan(i, 1)));
  // The pool is shared by the whole process, so the difference is what counts. It is at most one
  // new buffer, since 20,000 bytes fit into 64 KiB, and none if the pool had one to reuse.
  const std::size_t before = RecvPool::Shared().made();
  peer_->Send(msg);
  Marker();
  ASSERT_EQ(peer_->NextStr(), "5/0/0");
  EXPECT_EQ(st_->held(), static_cast<std::int64_t>(n));
  EXPECT_LE(RecvPool::Shared().made() - before, 1u);
  EXPECT_EQ(BlockOn(ex(), ReadN(st_, n)), data);
}

TEST_F(MuxStreamTest, CloseSendsHeldBytesThenOneCloseFrameUnlessTheStreamFailed) {
  struct Case {
    const char* name;
    bool reset_first;
    std::size_t held;
    int closes;
    std::vector<std::string> frames;  // before the marker's reset
  };
  const std::vector<Case> cases = {
      {"held bytes go before the close frame", false, 4096, 1, {"2/2/4096", "4/2/0"}},
      {"a second close sends nothing more", false, 0, 2, {"4/2/0"}},
      {"a failed stream sends no close frame", true, 0, 1, {}},
  };
  for (const auto& c : cases) {
    SetUp();
    if (c.reset_first) {
      peer_->Send({EncodeFrame(FrameType::kReset, 2)});
      // The stream must have failed before Close runs; otherwise Close would still send its close
      // frame.
      ASSERT_TRUE(Eventually([&] { return st_->failure().has_value(); }));
    }
    if (c.held) {
      // A write of 4,096 bytes is held. Real time runs here, so the hold timer may send it before
      // Close does, but the frames and their order are the same.
      ASSERT_EQ(Write(Pattern(c.held)).bytes, c.held);
    }
    for (int i = 0; i < c.closes; ++i) st_->Close();
    std::vector<std::string> seen;
    for (std::size_t i = 0; i < c.frames.size(); ++i) seen.push_back(peer_->NextStr());
    EXPECT_EQ(seen, c.frames) << c.name;
    // Late frames for the closed stream are dropped without an answer.
    peer_->Send({EncodeFrame(FrameType::kData, 2, Bytes(5, 1)), EncodeFrame(FrameType::kReset, 2)});
    Marker();
    // As the marker's answer is the next frame, it also proves that no second close frame was
    // sent, and none at all for the failed stream.
    EXPECT_EQ(peer_->NextStr(), "5/0/0") << c.name;
    EXPECT_EQ(s_->streamCount(), 0u) << c.name;
    EXPECT_EQ(s_->pendingBytes(), 0) << c.name;
  }
}

TEST_F(MuxStreamTest, AStreamLetGoWithoutCloseIsClosed) {
  peer_->Send({EncodeFrame(FrameType::kData, 2, Bytes(50, 1))});
  Marker();
  ASSERT_EQ(peer_->NextStr(), "5/0/0");
  EXPECT_EQ(s_->pendingBytes(), 50);
  // Drops the last reference, so the destructor closes the stream. This works only while the
  // session itself does not keep an accepted stream alive.
  st_.reset();
  EXPECT_EQ(peer_->NextStr(), "4/2/0");
  EXPECT_EQ(s_->streamCount(), 0u);
  EXPECT_EQ(s_->pendingBytes(), 0);
}

TEST_F(MuxStreamTest, ReadAndWriteAfterCloseFailWithTheClosedError) {
  auto reading = ReadLater(st_, 10);
  // Use up the credit so that the next write waits.
  peer_->Send({EncodeFrame(FrameType::kOpen, 4)});
  auto other = BlockOn(ex(), s_->incoming().Accept(Context::Background().WithTimeout(kWait)));
  ASSERT_TRUE(other.ok());
  MuxStreamPtr w = *other;
  // The write sends 4,194,304 bytes and waits for credit with 5,000 left. Close ends it, and the
  // result still tells how many bytes were written.
  auto writing = WriteLater(w, Pattern(kInitialCredit + 5000));
  auto sizes = DataFrames(kInitialCredit);
  (void)sizes;
  EXPECT_FALSE(writing->WaitFor(kQuiet));
  st_->Close();
  w->Close();
  IoResult r = reading->Get();
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->code(), kStreamClosed);
  IoResult wr = writing->Get();
  ASSERT_TRUE(wr.error);
  EXPECT_EQ(wr.error->code(), kStreamClosed);
  EXPECT_EQ(wr.bytes, static_cast<std::size_t>(kInitialCredit));
  Bytes buf(4);
  EXPECT_EQ(Read(MutByteView(buf)).error->code(), kStreamClosed);
  EXPECT_EQ(Write(Pattern(4)).error->code(), kStreamClosed);
}

TEST_F(MuxStreamTest, APassedDeadlineEndsABlockedCallAndClearingItMakesTheStreamUsable) {
  // Read.
  auto reading = ReadLater(st_, 10);
  EXPECT_FALSE(reading->WaitFor(kQuiet));
  // A deadline already in the past must wake the Read that is waiting, not just affect the next
  // one.
  st_->SetReadDeadline(runtime::Clock::System().Now() - std::chrono::seconds(1));
  IoResult r = reading->Get();
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->code(), "deadline_exceeded");
  Bytes buf(10);
  EXPECT_EQ(Read(MutByteView(buf)).error->code(), "deadline_exceeded");
  st_->SetReadDeadline(std::nullopt);
  peer_->Send({EncodeFrame(FrameType::kData, 2, Bytes(10, 4))});
  EXPECT_EQ(Read(MutByteView(buf)).bytes, 10u);

  // Write, blocked on credit.
  auto writing = WriteLater(st_, Pattern(kInitialCredit + 10));
  DataFrames(kInitialCredit);
  EXPECT_FALSE(writing->WaitFor(kQuiet));
  // Sets both deadlines, so both are cleared below before the stream is used again.
  st_->SetDeadline(runtime::Clock::System().Now() - std::chrono::seconds(1));
  IoResult w = writing->Get();
  ASSERT_TRUE(w.error);
  EXPECT_EQ(w.error->code(), "deadline_exceeded");
  EXPECT_EQ(w.bytes, static_cast<std::size_t>(kInitialCredit));
  st_->SetDeadline(std::nullopt);
  // The failed write used up all the credit, so the next one would wait without this grant. A
  // deadline that ended a call does not fail the stream itself.
  peer_->Send({EncodeFrame(FrameType::kWindow, 2, WindowPayload(100))});
  IoResult again = Write(Pattern(10));
  EXPECT_FALSE(again.error);
  EXPECT_EQ(peer_->NextStr(), "2/2/10");
}

TEST_F(MuxStreamTest, AFutureDeadlineEndsTheCallWhenItPasses) {
  FakeClock& clock = clocks_.New();
  Rig(clock);
  st_->SetReadDeadline(clock.Now() + std::chrono::seconds(5));
  auto reading = ReadLater(st_, 10);
  // The clock is advanced only once the Read's timer exists, so that the 4 seconds test a timer
  // that is running. At 4 of 5 seconds it must not fire; at exactly 5 it must.
  ASSERT_TRUE(clock.WaitForTimers(2));  // the ping ticker and the read's wait
  clock.Advance(std::chrono::seconds(4));
  EXPECT_FALSE(reading->WaitFor(kQuiet));
  clock.Advance(std::chrono::seconds(1));
  IoResult r = reading->Get();
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->code(), "deadline_exceeded");
}

TEST_F(MuxStreamTest, AsAnAsioStreamADeadlineIsATimeoutAndTheOtherSidesCloseIsEof) {
  runtime::AnyStream io(ex(), st_);
  auto read_some = [&]() {
    // The stream is a parameter and not a capture, so the coroutine does not depend on the lambda
    // object. The tuple form returns the error code where the plain form would throw.
    return BlockOn(ex(), [](runtime::AnyStream& s) -> boost::asio::awaitable<boost::system::error_code> {
      std::uint8_t b[8];
      auto [ec, n] = co_await s.async_read_some(boost::asio::buffer(b),
                                                boost::asio::as_tuple(boost::asio::use_awaitable));
      co_return ec;
    }(io));
  };
  // A deadline of the present moment has passed by the time the read looks at it.
  st_->SetReadDeadline(runtime::Clock::System().Now());
  EXPECT_EQ(read_some(), boost::beast::error::timeout);
  st_->SetReadDeadline(std::nullopt);
  // No marker is needed: a read that starts before the close frame arrives waits for it and gives
  // the same result.
  peer_->Send({EncodeFrame(FrameType::kClose, 2)});
  EXPECT_EQ(read_some(), boost::asio::error::eof);
}

TEST_F(MuxStreamTest, StreamsReportTheMuxAddress) {
  EXPECT_EQ(st_->LocalAddr().str(), "directmux");
  EXPECT_EQ(st_->RemoteAddr().network(), "directmux");
  EXPECT_EQ(s_->incoming().Addr().str(), "directmux");
}

}  // namespace
}  // namespace vumo::app::mux
