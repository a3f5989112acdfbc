// HTTP and WebSocket over the streams of a link, as the program runs them:
// one side opens a stream and dials, the other side's server answers.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "app/mux/server.hpp"
#include "app/mux/session.hpp"
#include "app/mux/stream.hpp"
#include "app/mux/test_peer.hpp"
#include "runtime/any_stream.hpp"
#include "runtime/clock.hpp"
#include "runtime/eventually.hpp"
#include "runtime/timer.hpp"
#include "runtime/ws_beast.hpp"

namespace vumo::app::mux {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using namespace testing;

// Makes each operation return its error code as a value instead of throwing, so Exchange can turn
// it into an Error.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

using runtime::testing::Eventually;

struct Answer {
  int status = 0;
  std::string content_type;
  std::string body;
  bool keep_alive = false;
};

// Writes raw request bytes on the stream and reads one answer.
asio::awaitable<Result<Answer>> Exchange(MuxStreamPtr s, std::string request) {
  // The wrapper shares the stream and does not close it when it goes, so a test can call Exchange
  // again on the same stream. The read buffer is local to each call, so requests must go one at a
  // time: bytes read past one answer would be lost.
  runtime::AnyStream io(s->session()->executor(), s);
  auto [wec, wn] = co_await asio::async_write(io, asio::buffer(request), kTuple);
  if (wec) co_return Error("write_failed", wec.message());
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  auto [rec, rn] = co_await http::async_read(io, buf, res, kTuple);
  if (rec) co_return Error("read_failed", rec.message());
  co_return Answer{static_cast<int>(res.result_int()), std::string(res[http::field::content_type]),
                   res.body(), res.keep_alive()};
}

// HTTP/1.1 without a Connection field means the connection is kept, which the tests of repeated
// requests rely on.
std::string Get(const std::string& target) { return "GET " + target + " HTTP/1.1\r\nHost: mux\r\n\r\n"; }

class MuxExchangeTest : public ::testing::Test {
 protected:
  asio::any_io_executor ex() { return io_.executor(); }

  // A dials, B serves with `handler_`.
  void Link(runtime::Clock& b_clock = runtime::Clock::System()) {
    // Each session is given the other side's device id. Only B gets a handler and the close
    // callback, so closes_ counts B's closes alone.
    auto [a_end, b_end] = MakeMemoryCarrierPair();
    a_ = tracked_.Track(newMuxSession(ex(), a_end, "b-device-id00000", "lan", true, nullptr, nullptr));
    // The wrapper looks up handler_ at each request, so a test sets it before sending one. A
    // coroutine lambda reads its captures from the stored function object, so handler_ must not be
    // replaced while a request is still running.
    b_ = newMuxSession(
        ex(), b_end, "a-device-id00000", "lan", false,
        [this](MuxHttpExchange& x) -> asio::awaitable<void> { co_await handler_(x); }, closes_.callback(),
        b_clock);
    tracked_.Track(b_);
    a_->start();
    b_->start();
  }

  // Returns null on failure, since the ASSERT macros cannot be used in a function that returns a
  // value; callers assert on the result.
  MuxStreamPtr Open() {
    auto s = BlockOn(ex(), a_->open());
    EXPECT_TRUE(s.ok());
    return s.ok() ? *s : nullptr;
  }

  void TearDown() override {
    a_.reset();
    b_.reset();
    // Ends the sessions while the pool and the members their callbacks use still exist.
    tracked_.KillAndAwait();
  }

  // Declared first and so destroyed last: a session given a fake clock must not outlive it.
  Clocks clocks_;
  runtime::IoPool io_{2};
  Sessions tracked_;
  MuxHandler handler_;
  Closes closes_;
  MuxSessionPtr a_, b_;
};

TEST_F(MuxExchangeTest, RequestsOnAStreamGetPlainAnswers) {
  std::mutex mu;
  std::vector<std::string> seen;
  handler_ = [&](MuxHttpExchange& x) -> asio::awaitable<void> {
    {
      std::lock_guard lk(mu);
      seen.push_back(std::string(x.request().method_string()) + " " + std::string(x.request().target()));
    }
    if (x.request().target() == "/v1/stream?pipe=bad") {
      x.Reply(400, "bad_pipe");
    } else if (x.request().target() == "/v1/stream?pipe=late") {
      x.Reply(404, "no_waiter");
    }
    // For any other target the handler returns without a Reply, which the client sees as status
    // 200 with an empty body. Where Reply is given a text, the body arrives with a newline added.
    co_return;
  };
  Link();
  auto s = Open();
  ASSERT_TRUE(s);
  struct Case {
    std::string target;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"/v1/stream?pipe=bad", 400, "bad_pipe\n"},
      {"/v1/stream?pipe=late", 404, "no_waiter\n"},
      {"/other", 200, ""},
  };
  // One after the other on the same stream: the connection is kept.
  for (const auto& c : cases) {
    auto a = BlockOn(ex(), Exchange(s, Get(c.target)));
    ASSERT_TRUE(a.ok()) << c.target << ": " << a.error().text();
    EXPECT_EQ(a->status, c.status) << c.target;
    EXPECT_EQ(a->body, c.body) << c.target;
    if (!c.body.empty()) {
      EXPECT_EQ(a->content_type, "text/plain; charset=utf-8");
    }
    // A 400 or 404 chosen by the handler leaves the connection open, unlike the refusals of
    // malformed requests.
    EXPECT_TRUE(a->keep_alive);
  }
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(seen, (std::vector<std::string>{"GET /v1/stream?pipe=bad", "GET /v1/stream?pipe=late",
                                              "GET /other"}));
  }
  // The client's close ends the server's side of the stream too.
  s->Close();
  EXPECT_TRUE(Eventually([&] { return b_->streamCount() == 0 && a_->streamCount() == 0; }));
}

TEST_F(MuxExchangeTest, BadRequestsAreRefused) {
  handler_ = [](MuxHttpExchange&) -> asio::awaitable<void> { co_return; };
  Link();
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  const std::vector<Case> cases = {
      {"header above 8,192 bytes",
       "GET / HTTP/1.1\r\nHost: mux\r\nX-Big: " + std::string(9000, 'a') + "\r\n\r\n", 431},
      {"not HTTP", "HELLO THERE\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    // Every case needs its own stream, because a refused request ends the connection.
    auto s = Open();
    ASSERT_TRUE(s);
    auto a = BlockOn(ex(), Exchange(s, c.request));
    ASSERT_TRUE(a.ok()) << c.name << ": " << a.error().text();
    EXPECT_EQ(a->status, c.status) << c.name;
    EXPECT_FALSE(a->keep_alive) << c.name;
  }
}

TEST_F(MuxExchangeTest, TrailerFieldsAreDroppedHoweverLong) {
  std::atomic<int> served{0};
  handler_ = [&](MuxHttpExchange& x) -> asio::awaitable<void> {
    ++served;
    // Answers 500 if the trailer field had been merged into the request's fields, so the status
    // alone shows that it was dropped.
    x.Reply(x.request().count("X-Pad") == 0 ? 200 : 500, "");
    co_return;
  };
  Link();
  auto s = Open();
  ASSERT_TRUE(s);
  // A field longer than the HTTP library's field store can hold.
  const std::string request =
      "POST / HTTP/1.1\r\nHost: mux\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\nX-Pad: " +
      std::string(65534, 'a') + "\r\n\r\n";
  // The body is one chunk of 2 bytes, and the long field follows the closing zero-size chunk. It
  // is thus read after the header, whose own limit of 8,192 bytes does not stop it.
  auto a = BlockOn(ex(), Exchange(s, request));
  ASSERT_TRUE(a.ok()) << a.error().text();
  EXPECT_EQ(a->status, 200);
  // A second request on the same stream shows that the trailer was read to its end; leftover bytes
  // would be taken for the start of this request.
  auto again = BlockOn(ex(), Exchange(s, Get("/after")));
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_EQ(served.load(), 2);
}

TEST_F(MuxExchangeTest, AHeaderThatTakesLongerThan3sEndsTheStream) {
  runtime::FakeClock& clock = clocks_.New();
  handler_ = [](MuxHttpExchange&) -> asio::awaitable<void> { co_return; };
  // Only B runs on the fake clock; A keeps the system clock.
  Link(clock);
  auto s = Open();
  ASSERT_TRUE(s);
  // Eight bytes that stop inside the request line, so the header stays incomplete and only the
  // time limit can end the read.
  ASSERT_TRUE(BlockOn(ex(), s->Write(AsBytes("GET / HT"))).bytes == 8);
  // B's ping ticker and the header read's wait.
  ASSERT_TRUE(clock.WaitForTimers(2));
  clock.Advance(std::chrono::milliseconds(2999));
  EXPECT_EQ(b_->streamCount(), 1u);
  clock.Advance(std::chrono::milliseconds(1));
  Bytes buf(16);
  // The stream ends without a single byte: a header that comes too late gets no HTTP answer,
  // whereas a malformed one gets a status.
  auto r = BlockOn(ex(), s->Read(MutByteView(buf)));
  EXPECT_TRUE(r.eof);
  EXPECT_EQ(r.bytes, 0u);
}

TEST_F(MuxExchangeTest, ARequestEndsWhenItsStreamOrTheLinkEnds) {
  for (bool kill_link : {false, true}) {
    // The handler holds references to these per-round slots, so a round may end only after cause
    // has been set.
    Slot<std::string> cause;
    runtime::testing::Slot<bool> waiting;
    handler_ = [&](MuxHttpExchange& x) -> asio::awaitable<void> {
      waiting.Set(true);
      // An hour is far longer than the test runs, so the sleep returns early through the request's
      // context, and its error code names what ended it.
      Status st = co_await runtime::Sleep(x.ctx(), std::chrono::hours(1));
      cause.Set(st.ok() ? "slept" : st.error().code());
    };
    Link();
    // The counter runs on over both rounds, so each round compares with its own starting value.
    const int closes_before = closes_.n();
    auto s = Open();
    ASSERT_TRUE(s);
    ASSERT_EQ(BlockOn(ex(), s->Write(AsBytes(Get("/wait")))).bytes, Get("/wait").size());
    // Makes sure the handler has been entered, so that what follows hits a request in progress and
    // not one still being read.
    ASSERT_TRUE(waiting.WaitFor(kWait));
    if (kill_link) {
      b_->kill(Error("network_changed"));
      // The stream's failure or the server's close, whichever comes first.
      std::string why = cause.Get();
      EXPECT_TRUE(why == "request_ended" || why == "direct_mux_closed") << why;
      EXPECT_EQ(closes_.n(), closes_before + 1);
    } else {
      s->Close();
      EXPECT_EQ(cause.Get(), "request_ended");
    }
    a_->kill();
    // In the second round B has already been killed above; the repeated kill must not count as
    // another close.
    b_->kill();
    // A's end closes B's carrier, so B may kill itself on a pool thread while
    // the kill above returns at once: its close is counted by then only if we
    // wait, and the next round's count must not take it for its own.
    ASSERT_TRUE(Eventually([&] { return closes_.n() == closes_before + 1; }));
  }
}

TEST_F(MuxExchangeTest, AWebSocketRunsOverAStreamPair) {
  Slot<runtime::WsConnPtr> served;
  handler_ = [&](MuxHttpExchange& x) -> asio::awaitable<void> {
    auto ws = co_await x.Upgrade(263232);
    // A failed upgrade sets null, so the test fails at its check instead of waiting for a
    // connection that never comes.
    served.Set(ws.ok() ? *ws : nullptr);
  };
  Link();
  auto s = Open();
  ASSERT_TRUE(s);
  const Context ctx = Context::Background().WithTimeout(kWait);
  runtime::WsDialResult dial =
      BlockOn(ex(), runtime::WsClientHandshake(ctx, runtime::AnyStream(ex(), s), "mux.invalid",
                                               "/v1/stream?pipe=abcdefgh"));
  ASSERT_TRUE(dial.ok()) << dial.error->text();
  runtime::WsConnPtr client = dial.conn;
  runtime::WsConnPtr server = served.Get();
  ASSERT_TRUE(server);

  ASSERT_TRUE(BlockOn(ex(), server->WriteText(ctx, "ok")).ok());
  Bytes got;
  auto t = BlockOn(ex(), client->ReadWhole(ctx, got));
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(*t, runtime::WsType::kText);
  EXPECT_EQ(ToString(got), "ok");

  // Large messages both ways, at the same time, over several windows.
  Bytes up = Pattern(256 * 1024, 1), down = Pattern(200 * 1024, 2);
  const int rounds = 40;
  Slot<bool> uploaded;
  // The writers run as tasks of their own because they can be held up until the other end reads,
  // and the reading is done below on the test's thread.
  asio::co_spawn(
      ex(),
      [&]() -> asio::awaitable<void> {
        bool ok = true;
        for (int i = 0; i < rounds && ok; ++i) ok = (co_await client->WriteBinary(ctx, up)).ok();
        uploaded.Set(ok);
      },
      asio::detached);
  Slot<bool> downloaded;
  asio::co_spawn(
      ex(),
      [&]() -> asio::awaitable<void> {
        bool ok = true;
        for (int i = 0; i < rounds && ok; ++i) ok = (co_await server->WriteBinary(ctx, down)).ok();
        downloaded.Set(ok);
      },
      asio::detached);
  Bytes a, b;
  // The two directions are read in turn, so one writer may have to wait while the other's message
  // is taken. A stall of one direction must not block the other, and comparing each message shows
  // that nothing was lost or mixed.
  for (int i = 0; i < rounds; ++i) {
    ASSERT_TRUE(BlockOn(ex(), server->ReadWhole(ctx, a)).ok());
    ASSERT_EQ(a, up) << i;
    ASSERT_TRUE(BlockOn(ex(), client->ReadWhole(ctx, b)).ok());
    ASSERT_EQ(b, down) << i;
  }
  EXPECT_TRUE(uploaded.Get());
  EXPECT_TRUE(downloaded.Get());

  // A message above the stream WebSocket's read limit is refused.
  ASSERT_TRUE(BlockOn(ex(), client->WriteBinary(ctx, Pattern(263233))).ok());
  auto over = BlockOn(ex(), server->ReadWhole(ctx, a));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().code(), "ws_read_limit");

  // The server's WebSocket tears its stream down; the client's read ends,
  // and its stream goes when the client lets go.
  auto closing = BlockOn(ex(), client->ReadWhole(ctx, b));
  ASSERT_FALSE(closing.ok());
  EXPECT_TRUE(Eventually([&] { return b_->streamCount() == 0; }));
  client->CloseNow();
  // The test still holds s, so the stream leaves the count because it was closed and not because
  // its last reference went.
  EXPECT_TRUE(Eventually([&] { return a_->streamCount() == 0; }));
  // Tearing down one stream, even after an error, must leave the link itself running.
  EXPECT_TRUE(a_->alive());
  EXPECT_TRUE(b_->alive());
}

TEST_F(MuxExchangeTest, AWebSocketCloseWithACodeReachesTheOtherSide) {
  Slot<runtime::WsConnPtr> served;
  handler_ = [&](MuxHttpExchange& x) -> asio::awaitable<void> {
    auto ws = co_await x.Upgrade(263232);
    served.Set(ws.ok() ? *ws : nullptr);
  };
  Link();
  auto s = Open();
  const Context ctx = Context::Background().WithTimeout(kWait);
  auto dial = BlockOn(
      ex(), runtime::WsClientHandshake(ctx, runtime::AnyStream(ex(), s), "mux.invalid", "/v1/stream"));
  ASSERT_TRUE(dial.ok());
  auto server = served.Get();
  ASSERT_TRUE(server);
  Slot<Status> closed;
  // Close runs as its own task because the closing handshake needs the other side's reply, which
  // the server gives while it reads. Waiting for it here first would hold up the read below.
  asio::co_spawn(
      ex(), [&]() -> asio::awaitable<void> { closed.Set(co_await dial.conn->Close(ctx, 1001, "shutdown")); },
      asio::detached);
  Bytes buf;
  auto r = BlockOn(ex(), server->ReadWhole(ctx, buf));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), "ws_closed");
  // The read reports only that the connection was closed; the code and the reason sent by the
  // client are kept in PeerClose.
  ASSERT_TRUE(server->PeerClose());
  EXPECT_EQ(*server->PeerClose(), (runtime::WsClose{1001, "shutdown"}));
  EXPECT_TRUE(closed.Get().ok());
  // After an orderly close both ends drop the stream without a further call from either side.
  EXPECT_TRUE(Eventually([&] { return a_->streamCount() == 0 && b_->streamCount() == 0; }));
}

}  // namespace
}  // namespace vumo::app::mux
