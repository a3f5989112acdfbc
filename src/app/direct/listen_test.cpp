/*
 * Drives the port rules and the running listeners over real loopback sockets: port choice, TLS,
 * routing, the connection cap, the preamble, handoff and stop. A test plugs its handlers into the
 * Listening fixture before Start, connects with plain sockets or a TLS client, and then looks at
 * the answers and the state's counters. A connect finishes in the kernel before the program
 * accepts it, and stopping takes effect later too, so counters and ports are awaited with
 * Eventually. What handlers see comes back through atomics or a Slot.
 */
#include "app/direct/listen.hpp"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <random>
#include <vector>

#include "app/direct/link.hpp"
#include "app/direct/test_client.hpp"
#include "app/direct/test_fixture.hpp"
#include "runtime/asio_ops.hpp"
#include "runtime/testing.hpp"
#include "runtime/ws_beast.hpp"

namespace vumo::app::direct {
namespace {

using testing::ClosedByPeer;
using testing::Eventually;
using testing::Listening;
namespace asio = boost::asio;

// A usable environment text beats the setting, even with "-1" to switch direct links off. An
// unusable one falls back to the setting, not to 0: "70000" beside 40000 gives 40000.
TEST(DirectPortTest, PortChoice) {
  struct Case {
    std::int64_t setting;
    const char* env;  // null: unset
    int port;
  } cases[] = {
      {0, nullptr, 0},         {40000, nullptr, 40000},
      {-1, nullptr, -1},       {40000, "-1", -1},  // the environment wins
      {40000, "12345", 12345}, {40000, "+12345", 12345},
      {40000, "0", 0},         {40000, "65535", 65535},
      {40000, "70000", 40000},  // out of range: ignored
      {40000, "-2", 40000},    {40000, "", 40000},
      {40000, "abc", 40000},   {40000, "12a", 40000},
      {40000, " 1", 40000},    {40000, "1.5", 40000},
      {40000, "+-1", 40000},   {40000, "99999999999999999999", 40000},
      {70000, nullptr, 0},  // never reached through the store, which refuses it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.setting) + " / " + (c.env ? c.env : "(unset)"));
    EXPECT_EQ(directPortSetting(c.setting, c.env), c.port);
  }
}

// The middle column is the port the first listener really got, which differs from the configured
// one when that was busy.
TEST(DirectPortTest, SecondPort) {
  struct Case {
    int configured, first, second;
  } cases[] = {
      {0, 51000, 0},          // any port: the second anywhere too
      {40000, 40000, 40001},  // the next one
      {40000, 51000, 40001},  // the first moved away: the second still tries the next one
      {40000, 40001, 0},      // the first landed on the next one itself
      {65534, 65534, 65535},
      {65535, 65535, 0},  // no next port
      {1, 1, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.configured);
    EXPECT_EQ(secondDirectPort(c.configured, c.first), c.second);
  }
}

// The first port of the system's ephemeral range.
int EphemeralLow() {
  std::ifstream f("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  // Falls back to 32768 when the file cannot be read. The bound of 12000 keeps FreePortPair's
  // range, which starts at 10000, from becoming empty or tiny.
  if (!(f >> low) || low <= 12000) return 32768;
  return low;
}

// A port that nothing listens on just now, with the next one free too; from
// below the ephemeral range, where no outgoing connection on the machine
// takes it as its source port before the test listens on it.
int FreePortPair() {
  std::mt19937 rng(std::random_device{}());
  // The upper bound leaves room for the next port: with a low end of 32768 the highest pick is
  // 32766, and 32767 is still below the ephemeral range.
  std::uniform_int_distribution<int> pick(10000, EphemeralLow() - 2);
  asio::io_context io;
  for (int i = 0; i < 200; ++i) {
    int p = pick(rng);
    boost::system::error_code e1, e2;
    asio::ip::tcp::acceptor a(io), b(io);
    a.open(asio::ip::tcp::v6(), e1);
    b.open(asio::ip::tcp::v6(), e2);
    if (e1 || e2) continue;
    // Dual-stack sockets make the bind fail when the port is held on IPv4 alone as well. Neither
    // socket sets a reuse option, so a port another program holds is not shared by mistake.
    a.set_option(asio::ip::v6_only(false));
    b.set_option(asio::ip::v6_only(false));
    a.bind({asio::ip::address_v6::any(), static_cast<unsigned short>(p)}, e1);
    b.bind({asio::ip::address_v6::any(), static_cast<unsigned short>(p + 1)}, e2);
    // Both ports were held at the same moment, so they are free as a pair. The sockets close on
    // return and release them for the test.
    if (!e1 && !e2) return p;
  }
  // No pair in 200 tries, or no IPv6 sockets at all; callers assert that the result is not 0.
  return 0;
}

TEST(DirectListenTest, OffListensNowhere) {
  Listening l;
  // Off is a valid choice, not a failure: Start succeeds and simply opens nothing.
  ASSERT_TRUE(l.Start(kDirectOff).ok());
  EXPECT_EQ(l.state->listenPort(), 0);
  EXPECT_FALSE(l.state->info().has_value());
  EXPECT_EQ(l.Log().find("direct links listening"), std::string::npos);
}

TEST(DirectListenTest, AnyPortGivesTwoListeners) {
  Listening l;
  ASSERT_TRUE(l.Start(0).ok());
  const int p1 = l.state->listenPort(), p2 = l.state->secondPort();
  EXPECT_NE(p1, 0);
  EXPECT_NE(p2, 0);
  EXPECT_NE(p1, p2);
  EXPECT_NE(l.Log().find("msg=\"direct links listening\" port=" + std::to_string(p1) +
                         " port2=" + std::to_string(p2)),
            std::string::npos)
      << l.Log();
  // Both ports take connections, over IPv4 and IPv6.
  for (int port : {p1, p2}) {
    for (const char* host : {"127.0.0.1", "::1"}) {
      testing::Client c;
      boost::system::error_code ec;
      asio::ip::tcp::socket s(c.io());
      s.connect({asio::ip::make_address(host), static_cast<unsigned short>(port)}, ec);
      if (ec && std::string(host) == "::1") continue;  // a machine without IPv6
      ASSERT_FALSE(ec) << host << " " << port << ": " << ec.message();
      auto out = testing::TlsExchange(std::move(s), "", false);
      // The handshake is the real proof: a connect alone succeeds from the kernel's backlog even
      // if the program never accepts.
      EXPECT_TRUE(out.handshake) << host << " " << port << ": " << out.error;
    }
  }
}

TEST(DirectListenTest, FixedPortAndTheNextOne) {
  // The second listener tries p + 1 by itself, so a pair is needed; with just p free the last
  // check could fail by chance.
  const int p = FreePortPair();
  ASSERT_NE(p, 0);
  Listening l;
  ASSERT_TRUE(l.Start(p).ok());
  EXPECT_EQ(l.state->listenPort(), p);
  EXPECT_EQ(l.state->secondPort(), p + 1);
}

TEST(DirectListenTest, BusyPortMovesToAFreeOne) {
  const int p = FreePortPair();
  ASSERT_NE(p, 0);
  // Another program holds the port (without sharing it).
  asio::io_context io;
  // This socket is listening and has no SO_REUSEPORT, so the listener's own reuse options do not
  // let it bind the same port.
  asio::ip::tcp::acceptor holder(io, asio::ip::tcp::endpoint(asio::ip::address_v6::any(), p));
  Listening l;
  ASSERT_TRUE(l.Start(p).ok());
  const int p1 = l.state->listenPort();
  EXPECT_NE(p1, p);
  EXPECT_NE(p1, 0);
  EXPECT_NE(l.Log().find("msg=\"direct port busy, picking another\" port=" + std::to_string(p)),
            std::string::npos)
      << l.Log();
  // The system may hand out p + 1 as the free port. secondDirectPort then returns 0 and the second
  // listener lands somewhere else; otherwise it still takes the port after the configured one.
  if (p1 == p + 1) {
    EXPECT_NE(l.state->secondPort(), p + 1);
  } else {
    EXPECT_EQ(l.state->secondPort(), p + 1);
  }
}

TEST(DirectListenTest, LastPortHasASecondAnywhere) {
  Listening l;
  // The first port is only required to be non-zero, because 65535 may be taken on the machine. The
  // second has no next port to try and gets a free one.
  ASSERT_TRUE(l.Start(65535).ok());
  EXPECT_NE(l.state->listenPort(), 0);
  EXPECT_NE(l.state->secondPort(), 0);
  EXPECT_NE(l.state->secondPort(), l.state->listenPort());
}

// The output of a command (standard output and error together) and its
// exit status.
std::pair<std::string, int> RunCommand(const std::string& cmd) {
  std::string out;
  // The redirection is added at the end, so in a pipeline it covers the last command only.
  FILE* f = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!f) return {"", -1};
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  // pclose gives the wait status, not the plain exit code: an exit with 1 reads as 256. Compare it
  // with 0 and nothing else.
  return {out, ::pclose(f)};
}

TEST(DirectListenTest, TlsThirteenOnlyWithAFreshP256Certificate) {
  if (RunCommand("command -v openssl").second != 0) GTEST_SKIP() << "no openssl command";
  Listening l;
  ASSERT_TRUE(l.Start(0).ok());
  // With its input at the end from the start, s_client leaves after the handshake instead of
  // waiting for something to send.
  const std::string at = " -connect 127.0.0.1:" + std::to_string(l.state->listenPort()) + " </dev/null";

  auto [old_out, old_status] = RunCommand("openssl s_client -tls1_2" + at);
  EXPECT_NE(old_status, 0) << old_out;
  // The refusal has to come before the server shows its certificate, not just end in a failed
  // command.
  EXPECT_EQ(old_out.find("BEGIN CERTIFICATE"), std::string::npos) << old_out;

  auto [out, status] = RunCommand("openssl s_client -tls1_3" + at);
  // The certificate is self-issued, but s_client carries on after a failed verification by
  // default, so success here speaks for the handshake only.
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("TLSv1.3"), std::string::npos) << out;
  EXPECT_NE(out.find("subject=CN = vumo-direct"), std::string::npos) << out;
  EXPECT_NE(out.find("issuer=CN = vumo-direct"), std::string::npos) << out;
  // The key of the certificate shown.
  std::size_t begin = out.find("-----BEGIN CERTIFICATE-----");
  std::size_t end = out.find("-----END CERTIFICATE-----");
  ASSERT_NE(begin, std::string::npos);
  ASSERT_NE(end, std::string::npos);
  // The end marker is 25 characters long, so the slice runs from the first dash of the opening
  // marker to the last dash of the closing one.
  const std::string pem = out.substr(begin, end + 25 - begin) + "\n";
  // PEM text contains no single quote, so it can stand between quotes in the shell command.
  auto [text, text_status] = RunCommand("printf '%s' '" + pem + "' | openssl x509 -noout -text");
  ASSERT_EQ(text_status, 0) << text;
  EXPECT_NE(text.find("NIST CURVE: P-256"), std::string::npos) << text;
  EXPECT_NE(text.find("ecdsa-with-SHA256"), std::string::npos) << text;
  EXPECT_EQ(text.find("X509v3 extensions"), std::string::npos) << text;

  // The second port shows the same certificate; another start makes another.
  testing::Client c;
  auto first = testing::TlsExchange(c.Connect(l.state->listenPort()), "", false);
  auto second = testing::TlsExchange(c.Connect(l.state->secondPort()), "", false);
  ASSERT_TRUE(first.handshake && second.handshake);
  // Identical bytes on both ports mean that one certificate serves the two listeners of a start.
  EXPECT_EQ(first.cert_der, second.cert_der);
  Listening again;
  ASSERT_TRUE(again.Start(0).ok());
  auto other = testing::TlsExchange(c.Connect(again.state->listenPort()), "", false);
  ASSERT_TRUE(other.handshake);
  EXPECT_EQ(other.subject, "/CN=vumo-direct");
  // The subject is the same for each start, so only the certificate bytes can tell two starts
  // apart.
  EXPECT_NE(other.cert_der, first.cert_der);
}

// A handler that answers with what it saw of the request.
DirectHandler Echo(std::string name) {
  // The coroutine reads the name out of the closure, not out of a copy of its own, so the stored
  // handler must stay alive until the reply is done.
  return [name](DirectExchange& ex) -> asio::awaitable<void> {
    const bool tls = ex.ssl() != nullptr;
    (void)co_await ex.Reply(
        200, name + " " + std::string(ex.request().target()) + " " + ex.remote() + (tls ? " tls" : " plain"));
  };
}

// Routing ignores the query but wants the exact path: /v1/direct?pipe=x reaches the handler and
// /v1/direct/ does not. A wrong method counts as an unknown route, so POST gets 404 rather than
// 405. Oversized headers and malformed requests are answered with an error status instead of a
// silent close.
TEST(DirectServerTest, RoutesAndRefusals) {
  Listening l;
  l.state->plug(DirectPlugs{.routes = {.direct = Echo("direct"), .nearby = Echo("nearby")}});
  ASSERT_TRUE(l.Start(0).ok());
  const int port = l.state->listenPort();
  struct Case {
    std::string request;
    std::string status_line;
    std::string body;  // what the body starts with
  } cases[] = {
      {testing::Get("/v1/direct"), "HTTP/1.1 200 OK", "direct /v1/direct 127.0.0.1:"},
      {testing::Get("/v1/direct?pipe=x"), "HTTP/1.1 200 OK", "direct /v1/direct?pipe=x 127.0.0.1:"},
      {testing::Get("/v1/nearby"), "HTTP/1.1 200 OK", "nearby /v1/nearby"},
      {testing::Get("/v1/other"), "HTTP/1.1 404 Not Found", "404 page not found\n"},
      {testing::Get("/v1/direct/"), "HTTP/1.1 404 Not Found", "404 page not found\n"},
      {testing::Get("/"), "HTTP/1.1 404 Not Found", "404 page not found\n"},
      {"POST /v1/direct HTTP/1.1\r\nHost: vumo\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 404 Not Found",
       "404 page not found\n"},
      {"GET /v1/direct HTTP/1.1\r\nHost: vumo\r\nX-Big: " + std::string(9000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large", ""},
      {"NOT HTTP AT ALL\r\n\r\n", "HTTP/1.1 400 Bad Request", ""},
  };
  testing::Client c;
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.request.substr(0, 40));
    // A fresh connection for each case keeps a refused request from disturbing the next one.
    auto out = testing::TlsExchange(c.Connect(port), cs.request);
    ASSERT_TRUE(out.handshake) << out.error;
    EXPECT_EQ(out.answer.substr(0, out.answer.find("\r\n")), cs.status_line) << out.answer;
    std::size_t body = out.answer.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos) << out.answer;
    // Compared as a prefix, because the client's port follows the address and changes with each
    // connection.
    EXPECT_EQ(out.answer.substr(body + 4, cs.body.size()), cs.body);
    if (cs.status_line.find("200") != std::string::npos) {
      // Reply ends the body with a newline, which the pattern relies on to find the last word.
      EXPECT_NE(out.answer.find(" tls\n"), std::string::npos) << "the handler sees the TLS connection";
    }
  }
}

TEST(DirectServerTest, RoutesWithoutHandlersAreNotFound) {
  Listening l;
  ASSERT_TRUE(l.Start(0).ok());
  testing::Client c;
  for (const char* path : {"/v1/direct", "/v1/nearby"}) {
    auto out = testing::TlsExchange(c.Connect(l.state->listenPort()), testing::Get(path));
    EXPECT_EQ(out.answer.rfind("HTTP/1.1 404 Not Found", 0), 0u) << path << ": " << out.answer;
  }
}

TEST(DirectServerTest, UpgradedConnectionsBelongToTheHandlerAndHoldTheirPlace) {
  Listening l;
  runtime::testing::Slot<runtime::WsConnPtr> got;
  // The handler returns right after the upgrade. The connection lives on only because the Slot
  // keeps the pointer, which is the ownership this test is about.
  l.state->plug(DirectPlugs{.routes = {.direct = [&got](DirectExchange& ex) -> asio::awaitable<void> {
                              auto ws = co_await ex.Upgrade(4096);
                              if (ws) got.Set(*ws);
                            }}});
  ASSERT_TRUE(l.Start(0).ok());

  asio::ssl::context tls(asio::ssl::context::tls_client);
  // The listener's certificate is self-issued and would not pass normal verification.
  tls.set_verify_mode(asio::ssl::verify_none);
  // The client is built in the layers the server expects: TCP, then the TLS handshake, then the
  // WebSocket handshake on the route of the plugged handler.
  auto dial = [&]() -> asio::awaitable<runtime::WsDialResult> {
    auto ex = co_await asio::this_coro::executor;
    boost::beast::tcp_stream tcp(ex);
    co_await tcp.async_connect(
        asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), l.state->listenPort()),
        asio::use_awaitable);
    runtime::TlsStream stream(std::move(tcp), tls);
    co_await stream.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
    co_return co_await runtime::WsClientHandshake(runtime::Context::Background(), std::move(stream), "vumo",
                                                  "/v1/direct");
  };
  runtime::IoPool io(1);
  auto client = runtime::testing::BlockOn(io.executor(), dial());
  ASSERT_TRUE(client.ok()) << client.error->text();
  runtime::WsConnPtr server = got.Get();
  // The handler has finished by now or is about to, yet the connection still counts: the place
  // goes with the upgraded link.
  EXPECT_EQ(l.state->openConnections(false), 1u);

  // The server's close (the listeners stop) leaves the upgraded link alone.
  l.Stop();
  ASSERT_TRUE(Eventually([&] { return l.state->listenPort() == 0; }));
  const auto bg = runtime::Context::Background();
  // A message has to travel from client to server after the stop; an open socket alone would not
  // show that the link still works.
  EXPECT_TRUE(runtime::testing::BlockOn(io.executor(), client.conn->WriteText(bg, "ping")).ok());
  Bytes buf;
  auto msg = runtime::testing::BlockOn(io.executor(), server->ReadWhole(bg, buf));
  ASSERT_TRUE(msg.ok());
  EXPECT_EQ(std::string(buf.begin(), buf.end()), "ping");

  // Closing the link gives its place back.
  server->CloseNow();
  EXPECT_TRUE(Eventually([&] { return l.state->openConnections(false) == 0; }));
  client.conn->CloseNow();
}

TEST(DirectListenTest, SixtyFifthConnectionIsClosed) {
  Listening l;
  // The first byte may take its time here: the held connections stay open.
  ASSERT_TRUE(l.Start(0, ListenOptions{.first_byte_wait = std::chrono::seconds(120)}).ok());
  const int port = l.state->listenPort();
  testing::Client c;
  std::vector<asio::ip::tcp::socket> held;
  // Keeping the sockets in the vector holds their places: a socket that is destroyed closes, and
  // its place would be given back.
  for (std::size_t i = 0; i < kMaxDirectConns; ++i) held.push_back(c.Connect(port));
  // Waits for all 64 to be admitted. Otherwise the extra connection could be counted while a held
  // one is still in the backlog.
  ASSERT_TRUE(Eventually([&] { return l.state->openConnections(false) == kMaxDirectConns; }));

  auto extra = c.Connect(port);
  EXPECT_TRUE(ClosedByPeer(extra)) << "the 65th connection is closed at once";
  EXPECT_EQ(l.state->openConnections(false), kMaxDirectConns);
  // The other port has a limit of its own.
  auto out = testing::TlsExchange(c.Connect(l.state->secondPort()), "", false);
  EXPECT_TRUE(out.handshake) << out.error;

  // One of the 64 goes away: a new connection gets in and is served.
  held.front().close();
  // The server is still waiting for this connection's first byte and sees the close there, which
  // releases the place.
  ASSERT_TRUE(Eventually([&] { return l.state->openConnections(false) == kMaxDirectConns - 1; }));
  // The 404 for a path without a route shows that the newcomer is fully served, not merely
  // accepted.
  auto admitted = testing::TlsExchange(c.Connect(port), testing::Get("/nowhere"));
  ASSERT_TRUE(admitted.handshake) << admitted.error;
  EXPECT_EQ(admitted.answer.rfind("HTTP/1.1 404", 0), 0u) << admitted.answer;
}

TEST(DirectListenTest, SilentAndNonTlsConnectionsAreClosed) {
  Listening l;
  ASSERT_TRUE(l.Start(0).ok());
  testing::Client c;
  // Nothing sent: closed after the first-byte wait.
  auto silent = c.Connect(l.state->listenPort());
  // The default first-byte wait is 3 s, so the check has to be more patient than that.
  EXPECT_TRUE(ClosedByPeer(silent));
  // TLS done but no request: closed after the header wait.
  auto quiet = testing::TlsExchange(c.Connect(l.state->listenPort()), "");
  EXPECT_TRUE(quiet.handshake) << quiet.error;
  // Tells a close by the server from the client giving up, which would also leave the answer
  // empty.
  EXPECT_FALSE(quiet.timed_out);
  EXPECT_EQ(quiet.answer, "");
  // A byte that is neither TLS nor a preamble (none is plugged in here).
  for (const std::string& first : {std::string("GET / HTTP/1.1\r\n\r\n"), std::string("VUMOP2P1D")}) {
    // 'G' and 'V' both differ from 0x16, the first byte of a TLS record, so both would go to the
    // preamble. With none plugged in, the connection is closed.
    auto s = c.Connect(l.state->listenPort());
    asio::write(s, asio::buffer(first));
    EXPECT_TRUE(ClosedByPeer(s)) << first;
  }
  // Each way of being closed has to give its place back; one that was kept would hold this above
  // 0.
  EXPECT_TRUE(Eventually([&] { return l.state->openConnections(false) == 0; }));
}

TEST(DirectListenTest, PreambleHandsTheConnectionToTheServer) {
  Listening l;
  // Starts at -1, which no byte can equal, so a preamble that did not run is told apart from each
  // real first byte.
  std::atomic<int> seen_first{-1};
  l.state->plug(DirectPlugs{.routes = {.direct = Echo("direct")},
                            .preamble = [&seen_first](const runtime::Context& ctx, tcp::socket& s,
                                                      std::uint8_t first) -> asio::awaitable<Status> {
                              seen_first = first;
                              // The rest of a four-byte greeting, which must say "ok".
                              std::array<char, 3> rest{};
                              // The first byte is already consumed, so "X-ok" leaves "-ok".
                              // Exactly three bytes are read: one more would swallow the start of
                              // the client's TLS handshake, which follows on the same socket.
                              auto [ec, n] = co_await runtime::AwaitOp(ctx, [&](auto tok) {
                                return asio::async_read(s, asio::buffer(rest), tok);
                              });
                              if (ec || std::string(rest.data(), n) != "-ok")
                                co_return Error("preamble_invalid");
                              // Ok hands the socket on to the TLS server, while an error closes
                              // it.
                              co_return Ok();
                            }});
  ASSERT_TRUE(l.Start(0).ok());
  testing::Client c;
  auto good = c.Connect(l.state->listenPort());
  // The greeting goes out in the clear, ahead of the TLS exchange on the same connection.
  asio::write(good, asio::buffer(std::string("X-ok")));
  auto out = testing::TlsExchange(std::move(good), testing::Get("/v1/direct"));
  ASSERT_TRUE(out.handshake) << out.error;
  EXPECT_EQ(out.answer.rfind("HTTP/1.1 200 OK", 0), 0u) << out.answer;
  EXPECT_EQ(seen_first.load(), 'X');

  // The preamble serves both listeners, so the refusal is tried on the second port.
  auto bad = c.Connect(l.state->secondPort());
  asio::write(bad, asio::buffer(std::string("X-no")));
  EXPECT_TRUE(ClosedByPeer(bad));
}

// A connected pair of loopback sockets: the first for the handoff, the
// second for the test's client.
std::pair<asio::ip::tcp::socket, asio::ip::tcp::socket> Pair(asio::io_context& io,
                                                             const asio::any_io_executor& server_ex) {
  // Port 0 lets the system choose, so pairs cannot collide with a port in use.
  asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::ip::tcp::socket client(io);
  // Connecting before the accept does not block: the listening socket's backlog completes it, and
  // one thread is enough.
  client.connect(a.local_endpoint());
  // Made on the server's executor, because the server runs its operations after the handoff; the
  // client stays on the test's own context.
  asio::ip::tcp::socket accepted(server_ex);
  a.accept(accepted);
  return {std::move(accepted), std::move(client)};
}

TEST(DirectListenTest, HandoffAndStop) {
  Listening l;
  std::atomic<int> ended{0};
  l.state->plug(DirectPlugs{.routes = {.direct = Echo("direct")}, .end_links = [&ended] { ++ended; }});
  ASSERT_TRUE(l.Start(0).ok());
  const int port = l.state->listenPort();
  testing::Client c;
  // Each of the two servers has to take a handed connection, so both values of the flag are tried.
  for (bool second : {false, true}) {
    auto [ours, theirs] = Pair(c.io(), l.io.executor());
    l.state->handoffConn(std::move(ours), second);
    auto out = testing::TlsExchange(std::move(theirs), testing::Get("/v1/direct"));
    ASSERT_TRUE(out.handshake) << out.error;
    EXPECT_EQ(out.answer.rfind("HTTP/1.1 200 OK", 0), 0u) << out.answer;
  }
  EXPECT_EQ(l.state->openConnections(false), 0u) << "handed connections count against no listener";

  // A connection still waiting for its first byte when the listeners stop.
  auto pending = c.Connect(port);
  // The connection must be admitted before the stop. Still in the backlog, it would be dropped
  // with the listening socket and say nothing about the pending wait.
  ASSERT_TRUE(Eventually([&] { return l.state->openConnections(false) == 1; }));
  l.Stop();
  ASSERT_TRUE(Eventually([&] { return l.state->listenPort() == 0; }));
  EXPECT_EQ(l.state->secondPort(), 0);
  EXPECT_TRUE(ClosedByPeer(pending));
  EXPECT_TRUE(Eventually([&] { return ended.load() == 1; })) << "the multiplexed links are ended";
  // Nothing listens any more; a handed connection is closed.
  EXPECT_TRUE(Eventually([&] {
    boost::system::error_code ec;
    asio::ip::tcp::socket s(c.io());
    // Needs a new socket in each round. It polls because the ports can read 0 before the listening
    // socket is really closed.
    s.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, ec);
    return ec.failed();
  }));
  auto [ours, theirs] = Pair(c.io(), l.io.executor());
  // Ownership passes with the call even when nobody serves it, so the other end sees a close
  // instead of hanging.
  l.state->handoffConn(std::move(ours), false);
  EXPECT_TRUE(ClosedByPeer(theirs));
}

}  // namespace
}  // namespace vumo::app::direct
