/*
 * Tests the session connection end to end, over in-memory pairs and once over a real WebSocket on
 * loopback. Coroutines run on an I/O pool while the test thread blocks on their results, so a test
 * that needs both ends active starts the write as a task and reads on its own thread. Some tests
 * replace one end with the bare connection, to see the frames themselves or to send frames no
 * session would. Frame counters start at 0 in each session object, and the expected indexes build
 * on that.
 */
#include "seal/session.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <memory>
#include <vector>

#include "runtime/executor.hpp"
#include "runtime/testing.hpp"
#include "runtime/ws_beast.hpp"
#include "seal/frame_vectors.hpp"

namespace vumo::seal {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using runtime::Context;
using runtime::testing::BlockOn;
using testing::kIdA;
using testing::kIdB;

// writer and index identify a message, so a reader can work out which tail to expect even when
// messages arrive in an unknown order.
struct Head {
  std::string op;
  int writer = 0;
  int index = 0;
};
VUMO_JSON_FIELDS(Head, json::F("op", &R::op), json::F("writer", &R::writer), json::F("index", &R::index))

struct Keys {
  Keys() {
    Bytes salt = testing::Vec("session.salt");
    auto a = testing::KeyA();
    auto b = testing::KeyB();
    // Both ends derive from their own private key and the other's public key. The pairs match when
    // the ids are in the same order: a_send with b_recv, and b_send with a_recv.
    a_send.emplace(*DeriveTransferKeys(a, b.public_key(), salt, kIdA, kIdB));
    a_recv.emplace(*DeriveTransferKeys(a, b.public_key(), salt, kIdB, kIdA));
    b_send.emplace(*DeriveTransferKeys(b, a.public_key(), salt, kIdB, kIdA));
    b_recv.emplace(*DeriveTransferKeys(b, a.public_key(), salt, kIdA, kIdB));
  }
  std::optional<TransferKeys> a_send, a_recv, b_send, b_recv;
};

Bytes Pattern(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  // Multiplying by 7 alone would repeat every 256 bytes. Adding i >> 12 moves each 4 KiB block on
  // by one, so byte 4,096 is seed + 1 and not seed, and misplaced blocks show up.
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7 + (i >> 12));
  return b;
}

// The tail that makes a whole message of `total` bytes with this head.
std::size_t TailFor(const Head& h, std::size_t total) { return total - 4 - json::EncodeCompact(h).size(); }

// Writes one message and hands the outcome to the test thread. (A task's
// state lives in its parameters: a lambda's captures would die with the
// lambda before the task ends.)
asio::awaitable<void> WriteTask(SessionConn& c, Context ctx, Head h, Bytes tail,
                                std::shared_ptr<runtime::testing::Slot<Status>> out) {
  // The session encodes a message that only views the tail. The tail is this coroutine's own
  // parameter, so it lives until the write is over.
  out->Set(co_await c.Write(ctx, h, tail));
}

std::shared_ptr<runtime::testing::Slot<Status>> StartWrite(runtime::IoPool& io, SessionConn& c, Context ctx,
                                                           Head h, Bytes tail) {
  auto slot = std::make_shared<runtime::testing::Slot<Status>>();
  // The session goes into the task by reference and must outlive it. The slot is shared, so the
  // task can still set its result if the caller has let go of it.
  runtime::Spawn(io.executor(), "write", WriteTask(c, ctx, std::move(h), std::move(tail), slot));
  return slot;
}

using StatusSlot = std::shared_ptr<runtime::testing::Slot<Status>>;

// A raw writer: sends the frames, then closes.
asio::awaitable<void> Feed(runtime::WsConnPtr conn, std::vector<Bytes> frames) {
  for (const auto& b : frames) {
    // A reader that refuses a frame stops reading, so a later write may fail. That is no error for
    // the tests, which look at the reader's result.
    if (!(co_await conn->WriteBinary(Context::Background(), b)).ok()) co_return;
  }
  (void)co_await conn->Close(Context::Background(), runtime::kCloseNormal, "");
}

asio::awaitable<void> SendRaw(runtime::WsConnPtr conn, bool text, Bytes b, StatusSlot out) {
  // Goes around the session to send a message of either type, unsealed, which SessionConn itself
  // never does.
  out->Set(co_await conn->Write(Context::Background(),
                                text ? runtime::WsType::kText : runtime::WsType::kBinary, b));
}

asio::awaitable<void> CloseTask(runtime::WsConnPtr conn, StatusSlot out) {
  out->Set(co_await conn->Close(Context::Background(), runtime::kCloseNormal, ""));
}

// Accepts one WebSocket connection on the acceptor.
asio::awaitable<void> ServeOne(asio::ip::tcp::acceptor& acc,
                               std::shared_ptr<runtime::testing::Slot<Result<runtime::WsConnPtr>>> out) {
  // Errors come back as values in a tuple instead of exceptions, so they can be passed on through
  // the slot.
  constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
  auto [ec, sock] = co_await acc.async_accept(kTuple);
  if (ec) {
    out->Set(Error("accept", ec.message()));
    co_return;
  }
  beast::tcp_stream stream(std::move(sock));
  beast::flat_buffer buf;
  runtime::HttpRequest req;
  // The upgrade request is read here as plain HTTP and then given to WsAccept together with the
  // stream, which completes the handshake.
  auto [rec, n] = co_await beast::http::async_read(stream, buf, req, kTuple);
  if (rec) {
    out->Set(Error("read", rec.message()));
    co_return;
  }
  // Every path sets the slot once; a path that forgot to would leave the test thread waiting.
  out->Set(co_await runtime::WsAccept(Context::Background(), std::move(stream), req));
}

class SessionConnTest : public ::testing::Test {
 protected:
  using Pair = std::pair<runtime::WsConnPtr, runtime::WsConnPtr>;
  Pair NewPair() {
    // Making the pair is itself a coroutine, so it needs the I/O pool to be running already.
    auto p = BlockOn(io_.executor(), runtime::MakeWsPair(Context::Background()));
    EXPECT_TRUE(p.ok());
    return *p;
  }

  // Blocks the test thread until the write is over. Use StartWrite when the same thread has to
  // read the other end meanwhile.
  Status Write(SessionConn& c, const Head& h, ByteView tail) {
    return BlockOn(io_.executor(), c.Write(ctx_, h, tail));
  }
  Result<Bytes> Read(SessionConn& c, Head& h) { return BlockOn(io_.executor(), c.Read(ctx_, h)); }
  // Reads the next raw message off a connection.
  Bytes ReadRaw(runtime::WsConn& conn) {
    Bytes out;
    auto t = BlockOn(io_.executor(), conn.ReadWhole(ctx_, out));
    EXPECT_TRUE(t.ok()) << t.error().text();
    return out;
  }

  // The declaration order matters. NewPair runs on io_, and the sessions take their connections
  // from pair_, their keys from keys_ and a pointer to workers_, so all of these are built before
  // the sessions and destroyed after them.
  runtime::IoPool io_{4};
  runtime::WorkerPool workers_{2};
  Keys keys_;
  Context ctx_ = Context::Root();
  Pair pair_ = NewPair();
  SessionConn a_{pair_.first, *keys_.a_send, *keys_.a_recv, &workers_};
  SessionConn b_{pair_.second, *keys_.b_send, *keys_.b_recv, &workers_};
};

TEST_F(SessionConnTest, MessagesRoundTripAtThePieceAndSizeBounds) {
  struct Case {
    std::size_t size;
    std::uint64_t frames;
  } cases[] = {{262143, 1}, {262144, 2}, {kSessionMessageMax, 45}, {64, 1}};
  // The sizes are whole messages: 262,143 just fills one piece, 262,144 spills into a second, and
  // the maximum takes 44 full pieces and one of 44 bytes. The 64-byte message comes last, to show
  // that a small one still works after the largest.
  int index = 0;
  for (const auto& c : cases) {
    Head h{"read", 1, index++};
    Bytes tail = Pattern(TailFor(h, c.size), static_cast<std::uint8_t>(index));
    // The sessions are shared by all cases, so the frame count is taken as a difference.
    std::uint64_t before = a_.send_index();
    // The write runs as a task, so this thread can drain the other end while up to 45 frames are
    // being sent.
    auto wrote = StartWrite(io_, a_, ctx_, h, tail);
    Head got;
    auto r = Read(b_, got);
    ASSERT_TRUE(r.ok()) << c.size << ": " << r.error().text();
    EXPECT_TRUE(wrote->Get().ok());
    EXPECT_EQ(a_.send_index() - before, c.frames) << c.size;
    EXPECT_EQ(got.index, h.index);
    EXPECT_EQ(*r, tail) << c.size;

    // And the reply the other way, under the other direction's keys.
    Head reply{"reply", 2, h.index};
    Bytes reply_tail = Pattern(TailFor(reply, c.size), 9);
    auto replied = StartWrite(io_, b_, ctx_, reply, reply_tail);
    Head got_reply;
    auto rr = Read(a_, got_reply);
    ASSERT_TRUE(rr.ok()) << rr.error().text();
    EXPECT_TRUE(replied->Get().ok());
    EXPECT_EQ(got_reply.op, "reply");
    EXPECT_EQ(*rr, reply_tail);
  }
  // One, two, 45 and one frames make 49. The opener's counter must agree with the sealer's in both
  // directions.
  EXPECT_EQ(a_.send_index(), 1u + 2 + 45 + 1);
  EXPECT_EQ(b_.recv_index(), a_.send_index());
  EXPECT_EQ(b_.send_index(), a_.recv_index());
}

TEST_F(SessionConnTest, EmptyTailComesBackEmpty) {
  // An empty tail still makes a frame, since the message has a length prefix and a head.
  ASSERT_TRUE(Write(a_, Head{"ping"}, {}).ok());
  Head got;
  auto r = Read(b_, got);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(got.op, "ping");
  EXPECT_TRUE(r->empty());
}

TEST_F(SessionConnTest, OneByteOverTheLimitIsRefusedBeforeAnythingIsSent) {
  // The other end is read raw, to see every frame that arrives.
  SessionConn writer(pair_.first, *keys_.a_send, *keys_.a_recv);
  // This session has no worker pool, so all its frames are sealed inline.
  Head h{"read"};
  Bytes tail(TailFor(h, kSessionMessageMax + 1));
  auto st = Write(writer, h, tail);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().code(), "session_message_too_big");
  // The size is checked before a piece is sealed, so the refusal uses no frame number.
  EXPECT_EQ(writer.send_index(), 0u);
  // The next frame on the wire is the next message's, numbered 0.
  ASSERT_TRUE(Write(writer, h, AsBytes("ok")).ok());
  Bytes frame = ReadRaw(*pair_.second);
  // The opener is set to number 0 explicitly. The frame opens only if it was sealed with that
  // number, which shows that the refused message left no gap.
  FrameOpener opener = keys_.b_recv->DataOpener(0);
  FrameBuffer plain;
  auto opened = opener.OpenFrame(frame, plain);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(opened->plain[0], kSessionLast);
}

TEST_F(SessionConnTest, ConcurrentWritersNeverInterleave) {
  constexpr int kWriters = 8;
  constexpr int kEach = 3;
  // Two or three frames per message, so pieces of different writers would
  // mix if turns were not kept.
  auto size_of = [](int w) { return 300000 + static_cast<std::size_t>(w) * 50000; };
  std::vector<std::shared_ptr<runtime::testing::Slot<Status>>> results;
  for (int i = 0; i < kEach; ++i) {
    for (int w = 0; w < kWriters; ++w) {
      // Tails run from 300,000 bytes for writer 0 to 650,000 for writer 7: two frames up to writer
      // 4, three from writer 5 on. The seed w * 16 + i differs for each message, so a piece from
      // another message would change the tail.
      results.push_back(StartWrite(io_, a_, ctx_, Head{"put", w, i},
                                   Pattern(size_of(w), static_cast<std::uint8_t>(w * 16 + i))));
    }
  }
  int per_writer[kWriters] = {};
  // Writers get their turns in no set order, so the loop reads 24 messages and looks up the
  // expected tail from each head.
  for (int n = 0; n < kWriters * kEach; ++n) {
    Head h;
    auto r = Read(b_, h);
    ASSERT_TRUE(r.ok()) << r.error().text();
    // The index comes out of a received message, so it is checked before it is used on the array.
    ASSERT_GE(h.writer, 0);
    ASSERT_LT(h.writer, kWriters);
    ++per_writer[h.writer];
    EXPECT_EQ(*r, Pattern(size_of(h.writer), static_cast<std::uint8_t>(h.writer * 16 + h.index)));
  }
  for (int w = 0; w < kWriters; ++w) EXPECT_EQ(per_writer[w], kEach);
  for (auto& r : results) EXPECT_TRUE(r->Get().ok());
}

TEST_F(SessionConnTest, ReplayedDroppedOrReorderedFramesAreInvalid) {
  // Three two-frame messages, captured off the wire.
  SessionConn writer(pair_.first, *keys_.a_send, *keys_.a_recv);
  std::vector<std::shared_ptr<runtime::testing::Slot<Status>>> wrote;
  std::vector<Bytes> f;
  for (int i = 0; i < 3; ++i) {
    // 300,000 bytes and a header need two pieces, which is why each message is followed by two raw
    // reads. The six frames carry the numbers 0 to 5.
    wrote.push_back(StartWrite(io_, writer, ctx_, Head{"m", 0, i}, Pattern(300000, 1)));
    f.push_back(ReadRaw(*pair_.second));
    f.push_back(ReadRaw(*pair_.second));
    ASSERT_TRUE(wrote.back()->Get().ok());
  }
  struct Case {
    const char* name;
    std::vector<Bytes> frames;
  } cases[] = {
      {"replayed", {f[0], f[1], f[0], f[1]}},
      {"dropped", {f[0], f[1], f[3]}},
      {"reordered", {f[1], f[0]}},
      {"whole message replayed", {f[0], f[1], f[0]}},
  };
  for (const auto& c : cases) {
    // Each case gets a new connection and a reader that expects number 0, matching f[0], so the
    // captured frames can be used again.
    Pair p = NewPair();
    SessionConn reader(p.second, *keys_.b_send, *keys_.b_recv);
    runtime::Spawn(io_.executor(), "feed", Feed(p.first, c.frames));
    // Starts out as a success so that the loop is entered; it ends with the first failed read.
    Result<Bytes> r = Bytes{};
    Head h;
    int messages = 0;
    while (r.ok()) {
      r = Read(reader, h);
      messages += r.ok() ? 1 : 0;
    }
    // A read can succeed before the failure: in the dropped case f[0] and f[1] make a whole
    // message, then f[3] arrives where number 2 is due. In the reordered case the first frame
    // already fails.
    EXPECT_EQ(r.error().code(), "session_frame_invalid") << c.name << " after " << messages;
  }
}

TEST_F(SessionConnTest, TextTooLongAndClosedAreReadErrors) {
  struct Case {
    const char* name;
    bool text;
    Bytes message;
    const char* error;
  } cases[] = {
      {"text message", true, ToBytes(R"({"op":"hi"})"), "session_frame_invalid"},
      {"frame beyond the bound", false, Bytes(kFrameMaxSize + 1, 0), "message_too_large"},
  };
  for (const auto& c : cases) {
    Pair p = NewPair();
    SessionConn reader(p.second, *keys_.b_send, *keys_.b_recv);
    auto sent = std::make_shared<runtime::testing::Slot<Status>>();
    // Sent as a task because the test thread goes on to read. The oversized frame is one byte
    // longer than the reader's buffer.
    runtime::Spawn(io_.executor(), "send", SendRaw(p.first, c.text, c.message, sent));
    Head h;
    auto r = Read(reader, h);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().code(), c.error) << c.name;
    // The message went out without trouble, so the error belongs to the reading end alone.
    EXPECT_TRUE(sent->Get().ok());
  }

  // The other end closing: the connection's own error, unchanged. (The
  // closing handshake completes once the reader sees the close.)
  auto closing = std::make_shared<runtime::testing::Slot<Status>>();
  // Closing waits for the other end to take part, so blocking on it here would keep this thread
  // from reading the close.
  runtime::Spawn(io_.executor(), "close", CloseTask(pair_.first, closing));
  Head h;
  auto closed = Read(b_, h);
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().code(), "ws_closed");
  EXPECT_TRUE(closing->Get().ok());
}

TEST_F(SessionConnTest, CancelledReadEndsWithTheCause) {
  // A context of its own, cancelled before the read begins. Nothing is ever sent to b_, so the
  // cancellation alone ends the read, and its error comes back unchanged.
  Context ctx = Context::Root();
  ctx.Cancel(Error("shutdown"));
  Head h;
  auto r = BlockOn(io_.executor(), b_.Read(ctx, h));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), "shutdown");
}

TEST_F(SessionConnTest, AWriteFailureIsReturnedAndEndsTheStream) {
  pair_.first->CloseNow();
  // The tail is large enough for two frames, but the write ends with the first frame that fails.
  auto first = Write(a_, Head{"x"}, Pattern(300000, 0));
  ASSERT_FALSE(first.ok());
  auto later = Write(a_, Head{"y"}, {});
  ASSERT_FALSE(later.ok());
  // The second write returns the error stored by the first, before sealing anything.
  EXPECT_EQ(later.error(), first.error());
}

// A session over a real WebSocket on a loopback TCP connection.
TEST(SessionOverWebSocket, MessagesRoundTripOverLoopback) {
  using tcp = asio::ip::tcp;
  runtime::IoPool io(4);
  Context ctx = Context::Root();
  // Port 0 lets the system pick a free port, which the dialled address then reads back from the
  // acceptor.
  tcp::acceptor acceptor(io.context(), {asio::ip::make_address("127.0.0.1"), 0});
  auto served = std::make_shared<runtime::testing::Slot<Result<runtime::WsConnPtr>>>();
  // The accepting side has to run as a task: the dial below blocks this thread until the handshake
  // is answered.
  runtime::Spawn(io.executor(), "serve", ServeOne(acceptor, served));
  auto dial = BlockOn(
      io.executor(),
      runtime::DialWebSocket(ctx, "ws://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) +
                                      "/v1/pipe/p1/b3n8v2c6z4l9h7j5/send"));
  ASSERT_TRUE(dial.ok()) << dial.error->text();
  // Accepting may finish slightly after the dial returns, so the server's connection is collected
  // through the slot.
  auto server_conn = served->Get();
  ASSERT_TRUE(server_conn.ok()) << server_conn.error().text();

  Keys keys;
  // No worker pool is passed, so even the largest message is sealed and opened inline on the I/O
  // threads.
  SessionConn a(dial.conn, *keys.a_send, *keys.a_recv);
  SessionConn b(*server_conn, *keys.b_send, *keys.b_recv);
  for (std::size_t size : {std::size_t{262143}, std::size_t{262144}, kSessionMessageMax}) {
    // The remainders 143, 144 and 336 give each message a different index.
    Head h{"read", 0, static_cast<int>(size % 1000)};
    Bytes tail = Pattern(TailFor(h, size), 3);
    auto wrote = StartWrite(io, a, ctx, h, tail);
    Head got;
    auto r = BlockOn(io.executor(), b.Read(ctx, got));
    ASSERT_TRUE(r.ok()) << size << ": " << r.error().text();
    EXPECT_TRUE(wrote->Get().ok());
    EXPECT_EQ(got.index, h.index);
    EXPECT_EQ(*r, tail) << size;
  }
  // The three sizes take 1, 2 and 45 frames, 48 in all; the refused message below must leave that
  // number as it is.
  EXPECT_EQ(a.send_index(), 1u + 2 + 45);

  Head over{"read"};
  Bytes too_big(TailFor(over, kSessionMessageMax + 1));
  auto st = BlockOn(io.executor(), a.Write(ctx, over, too_big));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().code(), "session_message_too_big");
  EXPECT_EQ(a.send_index(), 48u);  // nothing was sent

  // The stream still works after the refusal, the other way too.
  auto wrote = StartWrite(io, b, ctx, Head{"done"}, ToBytes("bye"));
  Head got;
  // This is b's first message, so a's opener, unused until now, expects number 0.
  auto r = BlockOn(io.executor(), a.Read(ctx, got));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(ToString(*r), "bye");
  EXPECT_TRUE(wrote->Get().ok());
  // Both ends are dropped without a closing handshake, since nobody is reading any more to answer
  // one.
  dial.conn->CloseNow();
  (*server_conn)->CloseNow();
}

}  // namespace
}  // namespace vumo::seal
