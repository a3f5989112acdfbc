// WsConn over real sockets: dialling ws:// and wss:// URLs against a local
// server that reads the upgrade request itself and then accepts it.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <fstream>
#include <sstream>
#include <string>

#include "crypto/cert.hpp"
#include "runtime/eventually.hpp"
#include "runtime/executor.hpp"
#include "runtime/testing.hpp"
#include "runtime/ws_beast.hpp"
#include "runtime/ws_dial.hpp"

namespace vumo::runtime {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using namespace std::chrono_literals;
using testing::BlockOn;
using testing::Slot;
using tcp = asio::ip::tcp;

// Makes an awaited operation hand back its error code as the first tuple element instead of
// throwing. An exception would leave the server's coroutine before it fills its slot, and the test
// would wait on that slot in vain.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// What the server does with one upgrade request.
struct Plan {
  // Refuse with this status and body instead of upgrading (0: accept).
  unsigned refuse_status = 0;
  // Sent unchanged as application/json; ignored while refuse_status is 0.
  std::string refuse_body;
  // Never answer the request (to test a dial that is cancelled).
  bool stall = false;
};

// A loopback server that takes one connection for each ServeOne call. Its detached coroutines use
// the members through this, so the object must live until the slot of each call is filled;
// served->Get() gives a test that wait even when it drops the result.
class WsServer {
 public:
  // Port 0 lets the system pick a free port, which port() reads back. The acceptor is bound and
  // listening once constructed, so a client may connect before async_accept has started. A null
  // tls means plain ws.
  WsServer(IoPool& io, std::shared_ptr<asio::ssl::context> tls = nullptr)
      : io_(io), tls_(std::move(tls)), acceptor_(io.context(), {asio::ip::make_address("127.0.0.1"), 0}) {}

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

  // Serves one connection; the accepted server end (or null) and the
  // request's Authorization header come back through the slot.
  struct Served {
    // Null when the accept, the TLS handshake or the reading of the request failed, and also when
    // the plan refuses or stalls.
    WsConnPtr conn;
    // Empty when the request had no such header.
    std::string authorization;
    std::string target;
  };
  // Returns at once, before a client has connected, so a test calls it first and dials afterwards.
  // Each return path of Serve and Handle fills the slot exactly once.
  std::shared_ptr<Slot<Served>> ServeOne(Plan plan) {
    auto slot = std::make_shared<Slot<Served>>();
    // The pool has several threads; a strand for each connection keeps the handlers of its stream
    // from running at the same time.
    asio::co_spawn(asio::make_strand(io_.executor()), Serve(plan, slot), asio::detached);
    return slot;
  }

 private:
  // Shared by the plain and the TLS path, which differ only in the stream type they move in.
  template <class Stream>
  asio::awaitable<void> Handle(Stream stream, Plan plan, std::shared_ptr<Slot<Served>> slot) {
    Served served;
    beast::flat_buffer buf;
    HttpRequest req;
    auto [ec, n] = co_await http::async_read(stream, buf, req, kTuple);
    if (ec) {
      slot->Set(std::move(served));
      co_return;
    }
    // The header and target are views into req, which ends with this coroutine, so both are copied
    // out.
    served.authorization = std::string(req[http::field::authorization]);
    served.target = std::string(req.target());
    if (plan.stall) {
      // The stored stream keeps the socket open. Were it destroyed with this coroutine, the client
      // would see the connection end instead of running into its own deadline. It is stored before
      // the slot is set, because the test may go on from there.
      stalled_.push_back(std::make_shared<Stream>(std::move(stream)));
      slot->Set(std::move(served));
      co_return;
    }
    if (plan.refuse_status != 0) {
      http::response<http::string_body> res{static_cast<http::status>(plan.refuse_status), 11};
      res.set(http::field::content_type, "application/json");
      res.body() = plan.refuse_body;
      // Sets Content-Length from the body, so it has to come after the body is assigned.
      res.prepare_payload();
      auto [wec, wn] = co_await http::async_write(stream, res, kTuple);
      (void)wec;
      slot->Set(std::move(served));
      co_return;
    }
    // The request has already been taken off the stream above, so the accept gets the parsed one
    // and must not try to read it again.
    auto conn = co_await WsAccept(Context::Background(), std::move(stream), req);
    EXPECT_TRUE(conn.ok()) << conn.error().text();
    if (conn.ok()) served.conn = *conn;
    slot->Set(std::move(served));
  }

  asio::awaitable<void> Serve(Plan plan, std::shared_ptr<Slot<Served>> slot) {
    auto [ec, sock] = co_await acceptor_.async_accept(kTuple);
    if (ec) {
      slot->Set(Served{});
      co_return;
    }
    beast::tcp_stream tcp_stream(std::move(sock));
    if (!tls_) {
      co_await Handle(std::move(tcp_stream), plan, slot);
      co_return;
    }
    TlsStream tls(std::move(tcp_stream), *tls_);
    auto [hec] = co_await tls.async_handshake(asio::ssl::stream_base::server, kTuple);
    // A client that rejects the certificate makes the handshake fail at this end too; the slot is
    // still filled, with a null connection.
    if (hec) {
      slot->Set(Served{});
      co_return;
    }
    co_await Handle(std::move(tls), plan, slot);
  }

  IoPool& io_;
  std::shared_ptr<asio::ssl::context> tls_;
  tcp::acceptor acceptor_;
  // Typed as void so that plain and TLS streams fit in one list; each shared_ptr still destroys
  // its real type.
  std::vector<std::shared_ptr<void>> stalled_;
};

class WsNetTest : public ::testing::Test {
 protected:
  asio::any_io_executor ex() { return io_.executor(); }

  // One message each way, then a close with a code and reason.
  void RoundTrip(const WsConnPtr& client, const WsConnPtr& server) {
    Context ctx = Context::Background();
    ASSERT_TRUE(BlockOn(ex(), client->WriteText(ctx, R"({"type":"hello"})")).ok());
    Bytes buf(1024);
    auto r = BlockOn(ex(), server->Read(ctx, buf));
    // An ASSERT that fails here leaves only this helper and not the calling test, so callers run
    // it as their last step.
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->type, WsType::kText);
    EXPECT_EQ(AsChars(r->data), R"({"type":"hello"})");
    Bytes frame(262'208, 0xab);
    auto sent = std::make_shared<Slot<Status>>();
    // The frame may be larger than the socket buffers can take, so its write could wait for the
    // reader. It runs beside the read below; one after the other on this thread, the two could
    // block for ever. co_spawn keeps the lambda, and with it the captured copies, until the
    // coroutine ends.
    asio::co_spawn(
        asio::make_strand(ex()),
        [=]() -> asio::awaitable<void> { sent->Set(co_await server->WriteBinary(ctx, frame)); },
        asio::detached);
    Bytes big(262'208);
    r = BlockOn(ex(), client->Read(ctx, big));
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->type, WsType::kBinary);
    // With both end iterators given, std::equal also compares the lengths.
    EXPECT_TRUE(std::equal(r->data.begin(), r->data.end(), frame.begin(), frame.end()));
    EXPECT_TRUE(sent->Get().ok());

    // Beast handles an incoming close frame inside a read, so the client has to be reading while
    // the server closes, both to answer the close and to learn its code.
    auto reading = std::make_shared<Slot<Result<WsMessage>>>();
    asio::co_spawn(
        asio::make_strand(ex()),
        [=]() -> asio::awaitable<void> {
          Bytes b(16);
          reading->Set(co_await client->Read(ctx, b));
        },
        asio::detached);
    EXPECT_TRUE(BlockOn(ex(), server->Close(ctx, kClosePolicy, "frame_invalid")).ok());
    auto closed = reading->Get();
    ASSERT_FALSE(closed.ok());
    EXPECT_EQ(closed.error().code(), "ws_closed");
    // The code sent as kClosePolicy arrives as 1008, and the reason comes through unchanged.
    EXPECT_EQ(client->PeerClose(), (WsClose{1008, "frame_invalid"}));
  }

  // Being a fixture member, the pool outlives the servers and connections that are locals of a
  // test body. BlockOn holds the test's thread while the pool's threads run the coroutines.
  IoPool io_{4};
};

TEST_F(WsNetTest, DialSendsHeadersAndCarriesMessagesAndCloses) {
  WsServer server(io_);
  auto served = server.ServeOne({});
  WsClientOptions opts;
  opts.headers = {{"Authorization", "Vumo abc 1700000000 sig"}};
  std::string url = "ws://127.0.0.1:" + std::to_string(server.port()) + "/v1/pipe/p/d/send?kind=stream";
  auto dial = BlockOn(ex(), DialWebSocket(Context::Background().WithTimeout(20s), url, opts));
  ASSERT_TRUE(dial.ok()) << dial.error->text();
  auto s = served->Get();
  ASSERT_TRUE(s.conn);
  EXPECT_EQ(s.authorization, "Vumo abc 1700000000 sig");
  EXPECT_EQ(s.target, "/v1/pipe/p/d/send?kind=stream");
  RoundTrip(dial.conn, s.conn);
}

// Checks that whole messages from several writers on one connection never mix. Each message is
// filled with a single byte, its tag, and its length follows from the tag, so a foreign byte or a
// wrong length shows up.
TEST_F(WsNetTest, EightConcurrentWritersOverTcp) {
  WsServer server(io_);
  auto served = server.ServeOne({});
  auto dial =
      BlockOn(ex(), DialWebSocket(Context::Background(), "ws://127.0.0.1:" + std::to_string(server.port())));
  ASSERT_TRUE(dial.ok()) << dial.error->text();
  auto s = served->Get();
  ASSERT_TRUE(s.conn);
  // Writers on the client, whose frames are masked.
  Context ctx = Context::Background();
  std::vector<std::shared_ptr<Slot<Status>>> writers;
  constexpr int kWriters = 8, kPer = 10;
  for (int w = 0; w < kWriters; ++w) {
    auto slot = std::make_shared<Slot<Status>>();
    writers.push_back(slot);
    // Copies the one pointer, so that the lambda captures it and not the whole dial result.
    auto c = dial.conn;
    asio::co_spawn(
        asio::make_strand(ex()),
        [=]() -> asio::awaitable<void> {
          for (int i = 0; i < kPer; ++i) {
            // The tag is w * 10 + i, at most 79, so it fits in a byte. Writer 3's message 7 has
            // tag 37 and 103007 bytes.
            Bytes m(100'000 + w * 1000 + i, static_cast<std::uint8_t>(w * kPer + i));
            Status st = co_await c->WriteBinary(ctx, m);
            if (!st.ok()) {
              slot->Set(st);
              co_return;
            }
          }
          slot->Set(Ok());
        },
        asio::detached);
  }
  Bytes buf(200'000);
  // The 80 messages come to more than 8 MB, so they are read while the writers are still running.
  // Messages of different writers may arrive in any order; tag 37 gives back w = 3 and i = 7, and
  // so the expected 103007 bytes.
  for (int n = 0; n < kWriters * kPer; ++n) {
    auto r = BlockOn(ex(), s.conn->Read(ctx, buf));
    ASSERT_TRUE(r.ok()) << r.error().text();
    std::uint8_t tag = r->data[0];
    int w = tag / kPer, i = tag % kPer;
    ASSERT_EQ(r->data.size(), static_cast<std::size_t>(100'000 + w * 1000 + i));
    EXPECT_TRUE(std::all_of(r->data.begin(), r->data.end(), [tag](std::uint8_t b) { return b == tag; }))
        << "message " << int(tag) << " interleaved";
  }
  for (auto& w : writers) EXPECT_TRUE(w->Get().ok());
}

TEST_F(WsNetTest, RefusedUpgradeKeepsStatusAndBody) {
  WsServer server(io_);
  auto served = server.ServeOne({.refuse_status = 401, .refuse_body = R"({"error":"device_unknown"})"});
  auto dial = BlockOn(ex(), DialWebSocket(Context::Background(),
                                          "ws://127.0.0.1:" + std::to_string(server.port()) + "/v1/control"));
  ASSERT_FALSE(dial.ok());
  EXPECT_EQ(dial.error->code(), "ws_handshake_refused");
  EXPECT_EQ(dial.http_status, 401u);
  EXPECT_EQ(dial.http_body, R"({"error":"device_unknown"})");
  (void)served->Get();
}

TEST_F(WsNetTest, DialFailuresAndCancellation) {
  // Nothing listens on the port any more.
  std::uint16_t closed_port;
  {
    // Binding to port 0 finds a free port, and the end of the block closes it again, so the
    // connect that follows meets no listener.
    tcp::acceptor a(io_.context(), {asio::ip::make_address("127.0.0.1"), 0});
    closed_port = a.local_endpoint().port();
  }
  auto dial =
      BlockOn(ex(), DialWebSocket(Context::Background(), "ws://127.0.0.1:" + std::to_string(closed_port)));
  ASSERT_FALSE(dial.ok());
  EXPECT_EQ(dial.error->code(), "ws_dial_failed");
  EXPECT_EQ(dial.http_status, 0u);

  dial = BlockOn(ex(), DialWebSocket(Context::Background(), "https://example/"));
  EXPECT_EQ(dial.error->code(), "ws_url_invalid");

  // A server that never answers the upgrade: the context's deadline ends
  // the dial with its cause.
  WsServer server(io_);
  auto served = server.ServeOne({.stall = true});
  FakeClock clock;
  // Time on the fake clock moves only by Advance, so the 20 seconds cost no real waiting. The
  // error given here is the cause that the dial has to report, in place of a general dial failure.
  Context ctx = Context::Root(clock).WithTimeout(20s, Error("relay_unreachable"));
  auto pending = std::make_shared<Slot<WsDialResult>>();
  std::string url = "ws://127.0.0.1:" + std::to_string(server.port());
  // Runs beside the test, whose thread must stay free to move the clock. The lambda holds copies
  // of ctx and url, which the dial takes by reference and by view.
  asio::co_spawn(
      asio::make_strand(ex()),
      [=]() -> asio::awaitable<void> { pending->Set(co_await DialWebSocket(ctx, url)); }, asio::detached);
  (void)served->Get();  // the request has arrived and will not be answered
  // Advanced only after the request has arrived; earlier, the deadline might end the connect and
  // not the wait for the upgrade's answer.
  clock.Advance(20s);
  auto r = pending->Get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->code(), "relay_unreachable");
}

// How many sockets of this machine's network namespace wait in TIME_WAIT
// (state 06 of /proc/net/tcp) with the port at their far end.
int TimeWaitsTowards(std::uint16_t port) {
  // If the file cannot be opened, the loop reads nothing and the count is 0.
  std::ifstream f("/proc/net/tcp");
  std::string line;
  std::getline(f, line);  // the header
  int n = 0;
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::string slot, local, remote, state;
    in >> slot >> local >> remote >> state;
    const std::size_t colon = remote.find(':');
    if (colon == std::string::npos || state != "06") continue;
    // The port follows the colon in hexadecimal: "0100007F:1F90" gives 0x1F90, which is 8080.
    if (std::stoul(remote.substr(colon + 1), nullptr, 16) == port) ++n;
  }
  return n;
}

TEST_F(WsNetTest, AnAbortiveCloseResetsTheConnectionAndLeavesNothingBehind) {
  for (const bool abortive : {false, true}) {
    SCOPED_TRACE(abortive ? "abortive" : "in order");
    WsServer server(io_);
    auto served = server.ServeOne({});
    auto dial = BlockOn(
        ex(), DialWebSocket(Context::Background(), "ws://127.0.0.1:" + std::to_string(server.port())));
    ASSERT_TRUE(dial.ok()) << dial.error->text();
    auto s = served->Get();
    ASSERT_TRUE(s.conn);
    // Has to come before CloseNow, which carries out the close in the chosen way.
    if (abortive) dial.conn->SetAbortiveClose();
    dial.conn->CloseNow();
    Bytes buf(16);
    auto r = BlockOn(ex(), s.conn->Read(Context::Background(), buf));
    ASSERT_FALSE(r.ok());
    // The client closed first, but its socket enters TIME_WAIT only when the server's end has
    // closed too, so this precedes the counting.
    s.conn->CloseNow();
    // Checked both ways: the peer's read must mention a reset after an abortive close and must not
    // after an orderly one.
    EXPECT_EQ(r.error().text().find("reset") != std::string::npos, abortive) << r.error().text();
    if (abortive) {
      // The reset came from a socket already gone: nothing can follow.
      EXPECT_EQ(TimeWaitsTowards(server.port()), 0);
    } else {
      // The end that closed first holds its pair of addresses a while.
      EXPECT_TRUE(testing::Eventually([&] { return TimeWaitsTowards(server.port()) == 1; }));
    }
  }
}

// One self-signed certificate in two roles: the server context presents it, and the client context
// trusts it as an authority.
struct TestCert {
  crypto::SelfSignedCert cert;
  std::shared_ptr<asio::ssl::context> server, trusting_client;
};

TestCert MakeTls() {
  TestCert t;
  auto c = crypto::MakeSelfSignedP256("localhost", std::chrono::system_clock::now());
  EXPECT_TRUE(c.ok());
  t.cert = *c;
  t.server = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  EXPECT_TRUE(crypto::UseCertificate(t.server->native_handle(), t.cert).ok());
  t.trusting_client = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  // A self-signed certificate is its own issuer, so adding it as an authority completes the chain.
  t.trusting_client->add_certificate_authority(asio::buffer(t.cert.cert_pem));
  return t;
}

TEST_F(WsNetTest, SecureDialChecksTheCertificateAndCarriesMessages) {
  TestCert tls = MakeTls();
  WsServer server(io_, tls.server);
  auto served = server.ServeOne({});
  WsClientOptions opts;
  opts.tls = tls.trusting_client;
  std::string url = "wss://localhost:" + std::to_string(server.port()) + "/v1/control";
  auto dial = BlockOn(ex(), DialWebSocket(Context::Background().WithTimeout(20s), url, opts));
  ASSERT_TRUE(dial.ok()) << dial.error->text();
  auto s = served->Get();
  ASSERT_TRUE(s.conn);
  RoundTrip(dial.conn, s.conn);
}

TEST_F(WsNetTest, SecureDialRefusesAnUntrustedOrMisnamedCertificate) {
  TestCert tls = MakeTls();
  {
    // The system's roots do not include the test certificate.
    WsServer server(io_, tls.server);
    auto served = server.ServeOne({});
    auto dial = BlockOn(
        ex(), DialWebSocket(Context::Background(), "wss://localhost:" + std::to_string(server.port())));
    ASSERT_FALSE(dial.ok());
    EXPECT_EQ(dial.error->code(), "ws_dial_failed");
    // The code alone would also fit a failed resolve or connect; the detail shows that TLS was the
    // step that failed.
    EXPECT_NE(dial.error->detail().find("tls"), std::string::npos) << dial.error->detail();
    (void)served->Get();
  }
  {
    // Trusted, but issued to "localhost", not to the address dialled.
    WsServer server(io_, tls.server);
    auto served = server.ServeOne({});
    WsClientOptions opts;
    // The same trust as in the successful dial, so the host name is the only thing left to refuse.
    opts.tls = tls.trusting_client;
    auto dial = BlockOn(
        ex(), DialWebSocket(Context::Background(), "wss://127.0.0.1:" + std::to_string(server.port()), opts));
    ASSERT_FALSE(dial.ok());
    EXPECT_EQ(dial.error->code(), "ws_dial_failed");
    (void)served->Get();
  }
}

}  // namespace
}  // namespace vumo::runtime
