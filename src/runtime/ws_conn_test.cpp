/*
 * Drives both ends of a WebSocket connection through messages, pings, closes and cancellation, and
 * checks how URLs are parsed. BlockOn runs one operation while the test thread waits for it; Start
 * runs a task beside the test and leaves its result in a Slot. Where two operations depend on each
 * other, such as a long write and its read or a ping and the read that sees its pong, one is
 * started and the test blocks on the other. Calling Get on a Slot is also how a test waits for a
 * task to end.
 */
#include "runtime/ws_conn.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <map>
#include <thread>

#include "runtime/executor.hpp"
#include "runtime/testing.hpp"
#include "runtime/ws_beast.hpp"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>

namespace vumo::runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::BlockOn;
using testing::Slot;

// Runs a task on its own strand and hands its result to the test thread.
template <class T, class F>
std::shared_ptr<Slot<T>> Start(const asio::any_io_executor& ex, F f) {
  // The task and the test share ownership of the slot, so either may finish first.
  auto slot = std::make_shared<Slot<T>>();
  // The wrapper keeps its own copy of f until the task ends. A lambda coroutine reads its captures
  // from the closure object, so they would dangle if f went away at the first suspension.
  asio::co_spawn(
      asio::make_strand(ex), [slot, f]() mutable -> asio::awaitable<void> { slot->Set(co_await f()); },
      asio::detached);
  return slot;
}

// Gives each test a fresh connected pair, a_ and b_. A failed assertion in SetUp skips the test
// body but not TearDown, hence the null checks there; closing both ends also stops reads that a
// test left pending.
class WsPairTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pair = BlockOn(io_.executor(), MakeWsPair(Context::Background()));
    ASSERT_TRUE(pair.ok()) << pair.error().text();
    a_ = pair->first;
    b_ = pair->second;
  }
  void TearDown() override {
    if (a_) a_->CloseNow();
    if (b_) b_->CloseNow();
  }
  asio::any_io_executor ex() { return io_.executor(); }

  // Declared before the connections so that it is destroyed after them.
  IoPool io_{4};
  WsConnPtr a_, b_;
};

TEST_F(WsPairTest, MessageOfExactlyTheBufferLengthIsReadAndOneByteMoreIsTooLarge) {
  Context ctx = Context::Background();
  Bytes exact(100, 'x'), longer(101, 'y');
  // All five messages are written before the first read. They are short enough for the pipe to
  // hold; otherwise BlockOn would wait here for a reader that has not started yet.
  ASSERT_TRUE(BlockOn(ex(), a_->WriteBinary(ctx, exact)).ok());
  ASSERT_TRUE(BlockOn(ex(), a_->WriteBinary(ctx, longer)).ok());
  ASSERT_TRUE(BlockOn(ex(), a_->WriteText(ctx, "after")).ok());
  ASSERT_TRUE(BlockOn(ex(), a_->WriteText(ctx, "")).ok());
  ASSERT_TRUE(BlockOn(ex(), a_->WriteText(ctx, "z")).ok());

  Bytes buf(100);
  auto r = BlockOn(ex(), b_->Read(ctx, buf));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->type, WsType::kBinary);
  EXPECT_EQ(r->data.size(), 100u);
  EXPECT_EQ(r->data.data(), buf.data()) << "the message lands in the caller's buffer";

  // The message has 101 bytes and the buffer 100, so one byte stays unread for the next Read to
  // skip.
  r = BlockOn(ex(), b_->Read(ctx, buf));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), "message_too_large");
  EXPECT_TRUE(b_->IsOpen()) << "the connection stays usable";

  // The rest of the long message is skipped; the next one reads whole.
  r = BlockOn(ex(), b_->Read(ctx, buf));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->type, WsType::kText);
  EXPECT_EQ(AsChars(r->data), "after");

  // An empty buffer takes an empty message and refuses any other.
  r = BlockOn(ex(), b_->Read(ctx, MutByteView()));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_TRUE(r->data.empty());
  // The message is now "z": a single byte is the least that can overflow an empty buffer.
  r = BlockOn(ex(), b_->Read(ctx, MutByteView()));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), "message_too_large");
}

TEST_F(WsPairTest, ReadWholeGrowsTheBufferAndKeepsItsStorage) {
  Context ctx = Context::Background();
  Bytes big(300'000);
  // Since 7 is odd, the pattern runs through all 256 byte values before it repeats, so data
  // shifted by any distance that is not a multiple of 256 compares unequal. Index 37, for example,
  // holds 259 mod 256 = 3.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
  // The pipe holds less than the message: write while reading.
  auto a = a_;
  // The task borrows big by reference, so big has to outlive it; the Get at the end waits for the
  // writer.
  auto wrote = Start<Status>(ex(), [a, ctx, &big]() -> asio::awaitable<Status> {
    Status st = co_await a->WriteBinary(ctx, big);
    if (st.ok()) st = co_await a->WriteText(ctx, "{}");
    co_return st;
  });
  Bytes out;
  auto t = BlockOn(ex(), b_->ReadWhole(ctx, out));
  ASSERT_TRUE(t.ok()) << t.error().text();
  EXPECT_EQ(*t, WsType::kBinary);
  EXPECT_EQ(out, big);
  // Taken after the long message. The next one has only 2 bytes, so an unchanged capacity shows
  // that the size shrank without giving up the allocation.
  std::size_t cap = out.capacity();
  t = BlockOn(ex(), b_->ReadWhole(ctx, out));
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(*t, WsType::kText);
  EXPECT_EQ(ToString(out), "{}");
  EXPECT_EQ(out.capacity(), cap);
  EXPECT_TRUE(wrote->Get().ok());
}

// A reader of many messages: the storage grows for a long one and keeps
// that size (and place) through shorter ones, each message its own prefix.
TEST_F(WsPairTest, ReadIntoKeepsTheStorageAndViewsEachMessage) {
  Context ctx = Context::Background();
  Bytes big(300'000), medium(5'000, 9);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
  auto a = a_;
  // Writes one long and two short messages in a row, stopping at the first failure, so that the
  // reads below see a large message followed by smaller ones.
  auto wrote = Start<Status>(ex(), [a, ctx, &big, &medium]() -> asio::awaitable<Status> {
    Status st = co_await a->WriteBinary(ctx, big);
    if (st.ok()) st = co_await a->WriteText(ctx, "{}");
    if (st.ok()) st = co_await a->WriteBinary(ctx, medium);
    co_return st;
  });
  Bytes storage(16, 0xee);  // stale bytes before the first read
  // The storage starts at 16 bytes, so this read has to grow it and may move it. That is why size
  // and place are recorded only afterwards.
  auto m = BlockOn(ex(), b_->ReadInto(ctx, storage));
  ASSERT_TRUE(m.ok()) << m.error().text();
  EXPECT_EQ(m->type, WsType::kBinary);
  // The form of equal with four iterators compares lengths too, so a view that ran on past the
  // message into spare storage would fail.
  EXPECT_TRUE(std::equal(m->data.begin(), m->data.end(), big.begin(), big.end()));
  const std::size_t size = storage.size();
  const std::uint8_t* place = storage.data();
  // Growth by doubling can overshoot the 300,000 bytes, so only the lower bound is checked.
  EXPECT_GE(size, big.size());
  struct Want {
    WsType type;
    Bytes bytes;
  };
  // The messages of 2 and 5,000 bytes must both start at the recorded address and leave the
  // storage size alone; only the length of the view changes.
  for (const Want& w : {Want{WsType::kText, ToBytes("{}")}, Want{WsType::kBinary, medium}}) {
    m = BlockOn(ex(), b_->ReadInto(ctx, storage));
    ASSERT_TRUE(m.ok()) << m.error().text();
    EXPECT_EQ(m->type, w.type);
    EXPECT_TRUE(std::equal(m->data.begin(), m->data.end(), w.bytes.begin(), w.bytes.end()));
    EXPECT_EQ(m->data.data(), place);
    EXPECT_EQ(storage.size(), size);
  }
  EXPECT_TRUE(wrote->Get().ok());
}

// The task reads with its own copy of ctx while the test cancels through another, so the
// cancellation has to reach across copies and carry its cause with it.
TEST_F(WsPairTest, CancelEndsAPendingReadWithTheCause) {
  Context ctx = Context::Root();
  auto b = b_;
  auto read = Start<Result<WsMessage>>(ex(), [b, ctx]() -> asio::awaitable<Result<WsMessage>> {
    Bytes buf(16);
    co_return co_await b->Read(ctx, buf);
  });
  // The wait gives the read time to become pending before the cancel, and shows that it does not
  // end by itself.
  EXPECT_FALSE(read->WaitFor(20ms)) << "nothing was sent";
  ctx.Cancel(Error("paused_by_user"));
  auto r = read->Get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), "paused_by_user");
  EXPECT_FALSE(b_->IsOpen()) << "a cancelled read ends the connection";
  // The other end sees its connection go.
  Bytes buf(16);
  // This read uses the background context, which the test never cancels, so it ends because b's
  // side has gone.
  auto other = BlockOn(ex(), a_->Read(Context::Background(), buf));
  EXPECT_FALSE(other.ok());
}

// Eight tasks write at once on one connection: every message arrives whole,
// never interleaved with another, and each writer's messages in order.
void EightConcurrentWriters(IoPool& io, const WsConnPtr& writer_end, const WsConnPtr& reader_end) {
  constexpr int kWriters = 8, kPerWriter = 25;
  // Mixes writer, sequence number and offset into every byte so that misplaced data can be
  // noticed. Writer 1, sequence 2, offset 8 gives 31 + 14 + 8 = 53.
  auto pattern = [](int w, int seq, std::size_t i) {
    return static_cast<std::uint8_t>(w * 31 + seq * 7 + i);
  };
  std::vector<std::shared_ptr<Slot<Status>>> writers;
  for (int w = 0; w < kWriters; ++w) {
    // Capturing by value copies the shared pointer behind the reference, so each task keeps the
    // connection alive for itself.
    writers.push_back(Start<Status>(io.executor(), [=]() -> asio::awaitable<Status> {
      for (int seq = 0; seq < kPerWriter; ++seq) {
        // Sizes up to a full 256 KiB frame plus its header.
        std::size_t size = 8 + ((w * 7919 + seq * 104729) % 262'208);
        Bytes msg(size);
        // The first 8 bytes name the writer and its sequence number. From them the reader can work
        // out the length and content to expect, whatever order the writers got their turns in.
        PutU32BE(msg.data(), static_cast<std::uint32_t>(w));
        PutU32BE(msg.data() + 4, static_cast<std::uint32_t>(seq));
        for (std::size_t i = 8; i < size; ++i) msg[i] = pattern(w, seq, i);
        Status st = co_await writer_end->WriteBinary(Context::Background(), msg);
        if (!st.ok()) co_return st;
      }
      co_return Ok();
    }));
  }
  std::map<int, int> next_seq;
  // The longest possible message is 8 + 262,207 = 262,215 bytes, so none is refused as too large.
  Bytes buf(262'208 + 8);
  // Reads exactly 8 * 25 = 200 messages, one at a time, while the writers are still running.
  for (int n = 0; n < kWriters * kPerWriter; ++n) {
    auto r = BlockOn(io.executor(), reader_end->Read(Context::Background(), buf));
    ASSERT_TRUE(r.ok()) << r.error().text();
    ASSERT_GE(r->data.size(), 8u);
    int w = static_cast<int>(GetU32BE(r->data.data()));
    int seq = static_cast<int>(GetU32BE(r->data.data() + 4));
    ASSERT_LT(w, kWriters);
    // A missing map entry starts at 0, so each writer's numbers must arrive as 0, 1, 2 and so on.
    // Writers may interleave with each other in any way.
    EXPECT_EQ(seq, next_seq[w]++) << "writer " << w << " out of order";
    // Has to match the writer's formula. For writer 2, sequence 3: 15,838 + 314,187 = 330,025,
    // which leaves 67,817 after the modulo, so 67,825 bytes with the header.
    std::size_t expected_size = 8 + ((w * 7919 + seq * 104729) % 262'208);
    ASSERT_EQ(r->data.size(), expected_size) << "writer " << w << " seq " << seq;
    for (std::size_t i = 8; i < r->data.size(); ++i) {
      if (r->data[i] != pattern(w, seq, i)) {
        ADD_FAILURE() << "writer " << w << " seq " << seq << ": byte " << i << " belongs to another message";
        // One report per message is enough; a displaced block would otherwise add a failure for
        // thousands of bytes.
        break;
      }
    }
  }
  for (auto& s : writers) EXPECT_TRUE(s->Get().ok());
}

TEST_F(WsPairTest, EightConcurrentWritersProduceWholeMessages) { EightConcurrentWriters(io_, a_, b_); }

TEST_F(WsPairTest, PeerCloseCodeAndReasonReachTheReader) {
  auto b = b_;
  // This read on b takes in the close frame, so a's closing handshake can be answered instead of
  // running into its time limit.
  auto read = Start<Result<WsMessage>>(ex(), [b]() -> asio::awaitable<Result<WsMessage>> {
    Bytes buf(16);
    co_return co_await b->Read(Context::Background(), buf);
  });
  Status st = BlockOn(ex(), a_->Close(Context::Background(), kCloseGoingAway, "shutdown"));
  EXPECT_TRUE(st.ok()) << st.error().text();
  // Waiting for the read first makes sure that the close frame has been handled before PeerClose
  // is looked at.
  auto r = read->Get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), "ws_closed");
  ASSERT_TRUE(b_->PeerClose().has_value());
  EXPECT_EQ(*b_->PeerClose(), (WsClose{1001, "shutdown"}));
  EXPECT_FALSE(a_->IsOpen());
  EXPECT_TRUE(BlockOn(ex(), a_->Close(Context::Background(), kCloseNormal, "")).ok())
      << "closing twice is fine";
  EXPECT_FALSE(BlockOn(ex(), a_->WriteText(Context::Background(), "late")).ok());
}

// A receiver that is stopped closes its pipe with a reason while its own
// read is still pending: the read ends, and the sender learns the reason.
TEST_F(WsPairTest, CloseWhileTheOwnReadIsPending) {
  auto a = a_, b = b_;
  auto read_a = Start<Result<WsMessage>>(ex(), [a]() -> asio::awaitable<Result<WsMessage>> {
    Bytes buf(16);
    co_return co_await a->Read(Context::Background(), buf);
  });
  auto read_b = Start<Result<WsMessage>>(ex(), [b]() -> asio::awaitable<Result<WsMessage>> {
    Bytes buf(16);
    co_return co_await b->Read(Context::Background(), buf);
  });
  // Close is called on the end whose own read may still be waiting. That read must end with
  // "ws_closed" too, even though the closing started on its side.
  Status st = BlockOn(ex(), b_->Close(Context::Background(), kCloseGoingAway, "paused"));
  EXPECT_TRUE(st.ok()) << st.error().text();
  auto rb = read_b->Get();
  ASSERT_FALSE(rb.ok());
  EXPECT_EQ(rb.error().code(), "ws_closed");
  auto ra = read_a->Get();
  ASSERT_FALSE(ra.ok());
  EXPECT_EQ(ra.error().code(), "ws_closed");
  // Comparing an optional with a value is false when the optional is empty, so this also checks
  // that a reason arrived.
  EXPECT_EQ(a_->PeerClose(), (WsClose{1001, "paused"}));
}

TEST_F(WsPairTest, PingIsAnsweredWhileBothSidesRead) {
  // Makes a task that holds its connection and runs a single Read. Pings and pongs are handled
  // inside that Read without completing it, so one call serves all three pings.
  auto reader = [](WsConnPtr c) {
    return [c]() -> asio::awaitable<Status> {
      Bytes buf(64);
      auto r = co_await c->Read(Context::Background(), buf);
      co_return r.ok() ? Ok() : Status(r.error());
    };
  };
  auto ra = Start<Status>(ex(), reader(a_));
  auto rb = Start<Status>(ex(), reader(b_));
  for (int i = 0; i < 3; ++i) {
    // The 20 seconds are only an upper limit; Ping returns as soon as the pong is seen.
    Status st = BlockOn(ex(), a_->Ping(Context::Background(), 20s));
    EXPECT_TRUE(st.ok()) << st.error().text();
  }
  // No message is ever sent, so both reads are still pending here and need the close to end. The
  // Gets then wait for them.
  a_->CloseNow();
  (void)ra->Get();
  (void)rb->Get();
}

TEST_F(WsPairTest, SilentPeerIsDetectedByThePingTimeout) {
  // Time on this clock moves only through Advance, so the 15 second timeout is tested without
  // waiting for it. The ping takes the clock from ctx.
  FakeClock clock;
  Context ctx = Context::Root(clock);
  // a reads (and would see the pong); b never reads, so never answers.
  auto a = a_;
  auto ra = Start<Result<WsMessage>>(ex(), [a]() -> asio::awaitable<Result<WsMessage>> {
    Bytes buf(64);
    co_return co_await a->Read(Context::Background(), buf);
  });
  auto ping =
      Start<Status>(ex(), [a, ctx]() -> asio::awaitable<Status> { co_return co_await a->Ping(ctx, 15s); });
  // The ping's timer must exist before the clock moves. If it were set after the first Advance,
  // its deadline would lie 15 seconds beyond that point and the later steps would not reach it.
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(14s);
  EXPECT_FALSE(ping->WaitFor(20ms));
  // 14 + 1 seconds reaches the deadline exactly, and that has to be enough for the timer to fire.
  clock.Advance(1s);
  Status st = ping->Get();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().code(), "ping_timeout");
  EXPECT_FALSE(a_->IsOpen());
  EXPECT_FALSE(ra->Get().ok()) << "the reader ends with the connection";
}

TEST_F(WsPairTest, ReadLimitEndsTheConnection) {
  b_->SetReadLimit(1000);
  // One byte over the limit of 1000 set on the receiving end.
  Bytes big(1001, 1);
  ASSERT_TRUE(BlockOn(ex(), a_->WriteBinary(Context::Background(), big)).ok()) << "fits in the pipe";
  Bytes out;
  auto r = BlockOn(ex(), b_->ReadWhole(Context::Background(), out));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), "ws_read_limit");
}

// The path a multiplexed stream takes: the server side reads the upgrade
// request from the stream itself, then accepts; the client dials over its
// end of the stream.
TEST(WsStreamTest, HandshakeOverAByteStreamAfterReadingTheRequest) {
  IoPool io(2);
  auto [client_end, server_end] = MakeMemoryPipe();
  auto ex = io.executor();
  auto server = std::make_shared<Slot<Result<WsConnPtr>>>();
  auto target = std::make_shared<std::string>();
  // Reads the request, then upgrades the same stream. Every path sets the server slot, because the
  // test blocks on it.
  auto serve = [server, target, ex, s = server_end]() -> asio::awaitable<void> {
    AnyStream stream(ex, s);
    boost::beast::flat_buffer buf;
    HttpRequest req;
    // With as_tuple a failed read comes back as an error code. An exception would end the detached
    // task with the slot still empty.
    auto [ec, n] =
        co_await boost::beast::http::async_read(stream, buf, req, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      server->Set(Error("read_failed", ec.message()));
      co_return;
    }
    *target = std::string(req.target());
    // Comes after target is filled in, since the test reads target once Get has returned. The
    // stream is moved into the connection and is not used here again.
    server->Set(co_await WsAccept(Context::Background(), std::move(stream), req, 263'232));
  };
  asio::co_spawn(asio::make_strand(ex), serve, asio::detached);
  // The client waits for the server's answer, so the server task has to be running before this
  // blocks the test thread.
  auto dial = BlockOn(ex, WsClientHandshake(Context::Background(), AnyStream(ex, client_end), "directmux",
                                            "/v1/stream?pipe=abcdefgh"));
  ASSERT_TRUE(dial.ok()) << dial.error->text();
  auto accepted = server->Get();
  ASSERT_TRUE(accepted.ok()) << accepted.error().text();
  EXPECT_EQ(*target, "/v1/stream?pipe=abcdefgh");
  ASSERT_TRUE(BlockOn(ex, (*accepted)->WriteText(Context::Background(), "ok")).ok());
  // Two bytes are exactly the length of "ok", which is enough for the read to succeed.
  Bytes buf(2);
  auto r = BlockOn(ex, dial.conn->Read(Context::Background(), buf));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(AsChars(r->data), "ok");
  dial.conn->CloseNow();
  (*accepted)->CloseNow();
}

TEST(WsUrlTest, Parsing) {
  struct Case {
    const char* url;
    bool ok;
    bool tls;
    const char* host;
    int port;
    const char* target;
    const char* host_header;
  };
  // Rejected rows give only the URL and false; their other fields become zero or null. Ports 0 and
  // 65536 lie just outside the accepted range of 1 to 65535.
  const Case cases[] = {
      {"wss://relay.example/v1/control", true, true, "relay.example", 443, "/v1/control", "relay.example"},
      {"ws://127.0.0.1:8080/v1/pipe/p1/dev/send?kind=stream", true, false, "127.0.0.1", 8080,
       "/v1/pipe/p1/dev/send?kind=stream", "127.0.0.1:8080"},
      {"ws://[::1]:9/x", true, false, "::1", 9, "/x", "[::1]:9"},
      {"wss://h:443", true, true, "h", 443, "/", "h"},
      {"ws://h?q=1#frag", true, false, "h", 80, "/?q=1", "h"},
      {"http://h/", false},
      {"ws://", false},
      {"ws://h:0/", false},
      {"ws://h:65536/", false},
      {"ws://h:/", false},
      {"ws://user@h/", false},
      {"ws://h/a b", false},
      {"ws://[::1/", false},
  };
  for (const Case& c : cases) {
    auto r = ParseWsUrl(c.url);
    // Stops the test on a mismatch, because the lines below read either the error or the value and
    // rely on the right one being there.
    ASSERT_EQ(r.ok(), c.ok) << c.url;
    if (!c.ok) {
      EXPECT_EQ(r.error().code(), "ws_url_invalid");
      // Must skip the comparisons, as the expected strings of a rejected row are null pointers.
      continue;
    }
    EXPECT_EQ(r->tls, c.tls) << c.url;
    EXPECT_EQ(r->host, c.host) << c.url;
    EXPECT_EQ(r->port, c.port) << c.url;
    EXPECT_EQ(r->target, c.target) << c.url;
    EXPECT_EQ(r->host_header, c.host_header) << c.url;
  }
}

}  // namespace
}  // namespace vumo::runtime
