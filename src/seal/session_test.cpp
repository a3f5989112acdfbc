#include "seal/session.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "runtime/asio_ops.hpp"
#include "runtime/executor.hpp"
#include "runtime/testing.hpp"
#include "seal/frame_vectors.hpp"

namespace vumo::seal {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using runtime::Context;
using runtime::testing::BlockOn;
using testing::kIdA;
using testing::kIdB;

struct Head {
  std::string op;
  int writer = 0;
  int index = 0;
};
VUMO_JSON_FIELDS(Head, json::F("op", &R::op), json::F("writer", &R::writer), json::F("index", &R::index))

// One direction of an in-memory pipe.
struct Queue {
  std::mutex mu;
  std::deque<std::pair<bool, Bytes>> items;  // (text, bytes)
  std::size_t written = 0;
  bool closed = false;
  runtime::WakeSignal wake;

  void Push(bool text, Bytes b) {
    {
      std::lock_guard lk(mu);
      items.emplace_back(text, std::move(b));
      ++written;
    }
    wake.Notify();
  }
  std::vector<Bytes> Drain() {
    std::lock_guard lk(mu);
    std::vector<Bytes> out;
    for (auto& [text, b] : items) out.push_back(std::move(b));
    items.clear();
    return out;
  }
  void Close() {
    {
      std::lock_guard lk(mu);
      closed = true;
    }
    wake.Notify();
  }
};

class MemoryPipe final : public MessagePipe {
 public:
  MemoryPipe(std::shared_ptr<Queue> in, std::shared_ptr<Queue> out)
      : in_(std::move(in)), out_(std::move(out)) {}

  asio::awaitable<Status> WriteBinary(const Context& ctx, ByteView data) override {
    if (Status s = ctx.Check(); !s) co_return s.error();
    out_->Push(false, Bytes(data.begin(), data.end()));
    co_return Ok();
  }

  asio::awaitable<Result<bool>> ReadMessage(const Context& ctx, FrameBuffer& buf, std::size_t max) override {
    for (;;) {
      {
        std::lock_guard lk(in_->mu);
        if (!in_->items.empty()) {
          auto [text, b] = std::move(in_->items.front());
          in_->items.pop_front();
          if (b.size() > max) co_return Error("message_too_large");
          buf.assign(b.begin(), b.end());
          co_return text;
        }
        if (in_->closed) co_return Error("closed");
      }
      if (Status s = co_await in_->wake.Wait(ctx); !s) co_return s.error();
    }
  }

 private:
  std::shared_ptr<Queue> in_;
  std::shared_ptr<Queue> out_;
};

// A pipe over a real WebSocket on a loopback TCP connection.
class WebSocketPipe final : public MessagePipe {
 public:
  explicit WebSocketPipe(asio::ip::tcp::socket s) : ws_(std::move(s)) {}
  beast::websocket::stream<beast::tcp_stream>& ws() { return ws_; }

  asio::awaitable<Status> WriteBinary(const Context& ctx, ByteView data) override {
    ws_.binary(true);
    auto [ec, n] = co_await runtime::AwaitOp(
        ctx, [&](auto tok) { return ws_.async_write(asio::buffer(data.data(), data.size()), tok); });
    if (ec) co_return Error("ws_write", ec.message());
    co_return Ok();
  }

  asio::awaitable<Result<bool>> ReadMessage(const Context& ctx, FrameBuffer& buf, std::size_t max) override {
    ws_.read_message_max(max);
    beast::flat_buffer fb;
    auto [ec, n] = co_await runtime::AwaitOp(ctx, [&](auto tok) { return ws_.async_read(fb, tok); });
    if (ec == beast::websocket::error::message_too_big) co_return Error("message_too_large");
    if (ec) co_return Error("ws_read", ec.message());
    auto data = fb.data();
    buf.resize(data.size());
    std::memcpy(buf.data(), data.data(), data.size());
    co_return !ws_.got_binary();
  }

 private:
  beast::websocket::stream<beast::tcp_stream> ws_;
};

struct Keys {
  Keys() {
    Bytes salt = testing::Vec("session.salt");
    auto a = testing::KeyA();
    auto b = testing::KeyB();
    a_send.emplace(*DeriveTransferKeys(a, b.public_key(), salt, kIdA, kIdB));
    a_recv.emplace(*DeriveTransferKeys(a, b.public_key(), salt, kIdB, kIdA));
    b_send.emplace(*DeriveTransferKeys(b, a.public_key(), salt, kIdB, kIdA));
    b_recv.emplace(*DeriveTransferKeys(b, a.public_key(), salt, kIdA, kIdB));
  }
  std::optional<TransferKeys> a_send, a_recv, b_send, b_recv;
};

Bytes Pattern(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7 + (i >> 12));
  return b;
}

// The tail that makes a whole message of `total` bytes with this head.
std::size_t TailFor(const Head& h, std::size_t total) { return total - 4 - json::EncodeCompact(h).size(); }

// Writes one message and hands the outcome to the test thread. (A task's
// state lives in its parameters: a lambda's captures would die with the
// lambda before the task ends.)
asio::awaitable<void> WriteTask(SessionConn& c, Context ctx, Head h, Bytes tail,
                                runtime::testing::Slot<Status>& out) {
  out.Set(co_await c.Write(ctx, h, tail));
}

class SessionConnTest : public ::testing::Test {
 protected:
  runtime::IoPool io_{4};
  runtime::WorkerPool workers_{2};
  Keys keys_;
  std::shared_ptr<Queue> to_b_ = std::make_shared<Queue>();
  std::shared_ptr<Queue> to_a_ = std::make_shared<Queue>();
  MemoryPipe pipe_a_{to_a_, to_b_};
  MemoryPipe pipe_b_{to_b_, to_a_};
  SessionConn a_{pipe_a_, *keys_.a_send, *keys_.a_recv, &workers_};
  SessionConn b_{pipe_b_, *keys_.b_send, *keys_.b_recv, &workers_};
  Context ctx_ = Context::Root();

  Status Write(SessionConn& c, const Head& h, ByteView tail) {
    return BlockOn(io_.executor(), c.Write(ctx_, h, tail));
  }
  Result<Bytes> Read(SessionConn& c, Head& h) { return BlockOn(io_.executor(), c.Read(ctx_, h)); }
};

TEST_F(SessionConnTest, MessagesRoundTripAtThePieceAndSizeBounds) {
  struct Case {
    std::size_t size;
    std::size_t frames;
  } cases[] = {{262143, 1}, {262144, 2}, {kSessionMessageMax, 45}, {64, 1}};
  int index = 0;
  for (const auto& c : cases) {
    Head h{"read", 1, index++};
    Bytes tail = Pattern(TailFor(h, c.size), static_cast<std::uint8_t>(index));
    std::size_t before = to_b_->written;
    ASSERT_TRUE(Write(a_, h, tail).ok()) << c.size;
    EXPECT_EQ(to_b_->written - before, c.frames) << c.size;
    Head got;
    auto r = Read(b_, got);
    ASSERT_TRUE(r.ok()) << c.size << ": " << r.error().text();
    EXPECT_EQ(got.index, h.index);
    EXPECT_EQ(*r, tail) << c.size;

    // And the reply the other way, under the other direction's keys.
    Head reply{"reply", 2, h.index};
    Bytes reply_tail = Pattern(TailFor(reply, c.size), 9);
    ASSERT_TRUE(Write(b_, reply, reply_tail).ok());
    Head got_reply;
    auto rr = Read(a_, got_reply);
    ASSERT_TRUE(rr.ok()) << rr.error().text();
    EXPECT_EQ(got_reply.op, "reply");
    EXPECT_EQ(*rr, reply_tail);
  }
  EXPECT_EQ(a_.send_index(), 1u + 2 + 45 + 1);
  EXPECT_EQ(b_.recv_index(), a_.send_index());
  EXPECT_EQ(b_.send_index(), a_.recv_index());
}

TEST_F(SessionConnTest, EmptyTailComesBackEmpty) {
  ASSERT_TRUE(Write(a_, Head{"ping"}, {}).ok());
  Head got;
  auto r = Read(b_, got);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(got.op, "ping");
  EXPECT_TRUE(r->empty());
}

TEST_F(SessionConnTest, OneByteOverTheLimitIsRefusedBeforeAnythingIsSent) {
  Head h{"read"};
  Bytes tail(TailFor(h, kSessionMessageMax + 1));
  auto st = Write(a_, h, tail);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().code(), "session_message_too_big");
  EXPECT_EQ(to_b_->written, 0u);
  EXPECT_EQ(a_.send_index(), 0u);
  // The stream is still usable.
  ASSERT_TRUE(Write(a_, h, AsBytes("ok")).ok());
  Head got;
  auto r = Read(b_, got);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(ToString(*r), "ok");
}

TEST_F(SessionConnTest, ConcurrentWritersNeverInterleave) {
  constexpr int kWriters = 8;
  constexpr int kEach = 3;
  // Two or three frames per message, so pieces of different writers would
  // mix if turns were not kept.
  auto size_of = [](int w) { return 300000 + static_cast<std::size_t>(w) * 50000; };
  std::vector<std::unique_ptr<runtime::testing::Slot<Status>>> results;
  for (int i = 0; i < kEach; ++i) {
    for (int w = 0; w < kWriters; ++w) {
      results.push_back(std::make_unique<runtime::testing::Slot<Status>>());
      runtime::Spawn(io_.executor(), "writer",
                     WriteTask(a_, ctx_, Head{"put", w, i},
                               Pattern(size_of(w), static_cast<std::uint8_t>(w * 16 + i)), *results.back()));
    }
  }
  int per_writer[kWriters] = {};
  for (int n = 0; n < kWriters * kEach; ++n) {
    Head h;
    auto r = Read(b_, h);
    ASSERT_TRUE(r.ok()) << r.error().text();
    ASSERT_GE(h.writer, 0);
    ASSERT_LT(h.writer, kWriters);
    ++per_writer[h.writer];
    EXPECT_EQ(*r, Pattern(size_of(h.writer), static_cast<std::uint8_t>(h.writer * 16 + h.index)));
  }
  for (int w = 0; w < kWriters; ++w) EXPECT_EQ(per_writer[w], kEach);
  for (auto& r : results) EXPECT_TRUE(r->Get().ok());
}

TEST_F(SessionConnTest, ReplayedDroppedOrReorderedFramesAreInvalid) {
  // Three two-frame messages, captured off the pipe.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Write(a_, Head{"m", 0, i}, Pattern(300000, 1)).ok());
  std::vector<Bytes> f = to_b_->Drain();
  ASSERT_EQ(f.size(), 6u);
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
    auto q = std::make_shared<Queue>();
    for (const auto& b : c.frames) q->Push(false, b);
    q->Close();
    MemoryPipe in(q, std::make_shared<Queue>());
    SessionConn reader(in, *keys_.b_send, *keys_.b_recv);
    Result<Bytes> r = Bytes{};
    Head h;
    while (r.ok()) r = Read(reader, h);
    EXPECT_EQ(r.error().code(), "session_frame_invalid") << c.name;
  }
}

TEST_F(SessionConnTest, TextMessagesAndPipeErrors) {
  to_b_->Push(true, ToBytes(R"({"op":"hi"})"));
  Head h;
  auto text = Read(b_, h);
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().code(), "session_frame_invalid");

  to_a_->Close();
  auto closed = Read(a_, h);
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().code(), "closed");  // the pipe's own error, unchanged
}

TEST_F(SessionConnTest, CancelledReadEndsWithTheCause) {
  Context ctx = Context::Root();
  ctx.Cancel(Error("shutdown"));
  Head h;
  auto r = BlockOn(io_.executor(), b_.Read(ctx, h));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), "shutdown");
}

// A pipe whose writes fail after a number of frames.
class FailingPipe final : public MessagePipe {
 public:
  explicit FailingPipe(int ok_writes) : left_(ok_writes) {}
  asio::awaitable<Status> WriteBinary(const Context&, ByteView) override {
    if (left_-- <= 0) co_return Error("ws_write");
    co_return Ok();
  }
  asio::awaitable<Result<bool>> ReadMessage(const Context&, FrameBuffer&, std::size_t) override {
    co_return Error("closed");
  }

 private:
  int left_;
};

TEST_F(SessionConnTest, AWriteFailureIsReturnedAndEndsTheStream) {
  FailingPipe pipe(1);
  SessionConn c(pipe, *keys_.a_send, *keys_.a_recv);
  auto first = Write(c, Head{"x"}, Pattern(300000, 0));  // the second frame fails
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().code(), "ws_write");
  auto later = Write(c, Head{"y"}, {});
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(later.error().code(), "ws_write");
}

TEST(SessionOverWebSocket, MessagesRoundTripOverLoopback) {
  // One I/O thread: the test's WebSocket stream is used by a reader and a
  // writer at once, which Beast allows only on one thread.
  runtime::IoPool io(1);
  asio::ip::tcp::acceptor acceptor(io.context(), {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket client_sock(io.context());
  asio::ip::tcp::socket server_sock(io.context());
  client_sock.connect(acceptor.local_endpoint());
  acceptor.accept(server_sock);
  WebSocketPipe client(std::move(client_sock));
  WebSocketPipe server(std::move(server_sock));
  std::thread accept_ws([&] { server.ws().accept(); });
  client.ws().handshake("127.0.0.1", "/v1/pipe");
  accept_ws.join();

  Keys keys;
  SessionConn a(client, *keys.a_send, *keys.a_recv);
  SessionConn b(server, *keys.b_send, *keys.b_recv);
  Context ctx = Context::Root();
  for (std::size_t size : {std::size_t{262143}, std::size_t{262144}, kSessionMessageMax}) {
    Head h{"read", 0, static_cast<int>(size % 1000)};
    Bytes tail = Pattern(TailFor(h, size), 3);
    // Reader and writer run at once: a message bigger than the socket
    // buffers needs the other end reading.
    runtime::testing::Slot<Status> wrote;
    runtime::Spawn(io.executor(), "write", WriteTask(a, ctx, h, tail, wrote));
    Head got;
    auto r = BlockOn(io.executor(), b.Read(ctx, got));
    ASSERT_TRUE(r.ok()) << size << ": " << r.error().text();
    EXPECT_TRUE(wrote.Get().ok());
    EXPECT_EQ(got.index, h.index);
    EXPECT_EQ(*r, tail) << size;
  }
  EXPECT_EQ(a.send_index(), 1u + 2 + 45);

  Head over{"read"};
  Bytes too_big(TailFor(over, kSessionMessageMax + 1));
  auto st = BlockOn(io.executor(), a.Write(ctx, over, too_big));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().code(), "session_message_too_big");
  EXPECT_EQ(a.send_index(), 48u);  // nothing was sent

  // The stream still works after the refusal, the other way too.
  runtime::testing::Slot<Status> wrote;
  runtime::Spawn(io.executor(), "reply", WriteTask(b, ctx, Head{"done"}, ToBytes("bye"), wrote));
  Head got;
  auto r = BlockOn(io.executor(), a.Read(ctx, got));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(ToString(*r), "bye");
  EXPECT_TRUE(wrote.Get().ok());
  beast::get_lowest_layer(client.ws()).close();
  beast::get_lowest_layer(server.ws()).close();
}

}  // namespace
}  // namespace vumo::seal
