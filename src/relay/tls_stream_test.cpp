/*
 * Drives the relay's TLS server stream against Asio's TLS client over a loopback socket, with both
 * ends on one io_context that the test thread runs by hand. Handlers store their results in
 * locals, and a test pumps the context until those are set before it checks them. The cases cover
 * a connection that stays silent, traffic both ways at once with the buffers released afterwards,
 * the closing alert, and handshakes that cannot succeed.
 */
#include "relay/tls_stream.hpp"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include "crypto/cert.hpp"

namespace vumo::relay::server {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::beast::error_code;

std::string Pattern(std::size_t n, int seed) {
  std::string s(n, '\0');
  // The shift adds one every 512 bytes, so neighbouring blocks differ and a lost or repeated block
  // shows: with seed 1, byte 0 is 7 and byte 512 is 8. Another seed gives the other direction
  // different data.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 9)) & 0xFF);
  return s;
}

// A TlsStream on one end of a loopback connection, Asio's TLS client on the
// other, both driven on this thread.
class TlsStreamTest : public ::testing::Test {
 protected:
  TlsStreamTest() {
    auto cert = crypto::MakeSelfSignedP256("localhost", std::chrono::system_clock::now());
    EXPECT_TRUE(cert.ok());
    server_ctx_.use_certificate_chain(asio::buffer(cert->cert_pem));
    server_ctx_.use_private_key(asio::buffer(cert->key_pem), ssl::context::pem);
    // The certificate is self-signed, so the client must hold it as its own authority for
    // verify_peer to accept it.
    client_ctx_.add_certificate_authority(asio::buffer(cert->cert_pem));
    client_ctx_.set_verify_mode(ssl::verify_peer);
    tcp::socket accepted(ioc_);
    client_ = std::make_unique<ssl::stream<tcp::socket>>(ioc_, client_ctx_);
    // The acceptor already listens, so this blocking connect finishes before accept is called on
    // the same thread.
    client_->next_layer().connect(acceptor_.local_endpoint());
    acceptor_.accept(accepted);
    server_ = std::make_unique<TlsStream>(boost::beast::tcp_stream(std::move(accepted)),
                                          server_ctx_.native_handle());
  }

  // Runs handlers until `done` holds; false if it does not within a time
  // far beyond what any step here takes.
  template <class Done>
  bool RunUntil(Done done) {
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      // A context that ran out of work stays stopped and would run nothing more until restarted.
      if (ioc_.stopped()) ioc_.restart();
      // The short wait brings control back to the deadline check even when no handler becomes
      // ready.
      ioc_.run_one_for(std::chrono::milliseconds(100));
    }
    return true;
  }
  // Runs what is ready now, without waiting.
  void Settle() {
    if (ioc_.stopped()) ioc_.restart();
    while (ioc_.poll() > 0) {
    }
  }

  void Handshake() {
    std::optional<error_code> server, client;
    // Both sides start before the context runs, since each needs the other's bytes to finish.
    server_->async_handshake([&](error_code ec) { server = ec; });
    client_->async_handshake(ssl::stream_base::client, [&](error_code ec) { client = ec; });
    ASSERT_TRUE(RunUntil([&] { return server && client; }));
    ASSERT_FALSE(*server) << server->message();
    ASSERT_FALSE(*client) << client->message();
  }

  // Declared first and so destroyed last: the sockets below use it, and server_ must also go
  // before server_ctx_.
  asio::io_context ioc_;
  ssl::context server_ctx_{ssl::context::tls_server};
  ssl::context client_ctx_{ssl::context::tls_client};
  tcp::acceptor acceptor_{ioc_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  std::unique_ptr<ssl::stream<tcp::socket>> client_;
  std::unique_ptr<TlsStream> server_;
};

TEST_F(TlsStreamTest, MakesNoTlsStateBeforeTheFirstBytes) {
  std::optional<error_code> server;
  server_->async_handshake([&](error_code ec) { server = ec; });
  Settle();
  EXPECT_FALSE(server);
  EXPECT_FALSE(server_->HasTlsState()) << "a connection that sent nothing holds TLS state";
  // The waiting read uses the small array inside the core, which HeldBytes does not count.
  EXPECT_EQ(server_->HeldBytes(), 0u);
  std::optional<error_code> client;
  client_->async_handshake(ssl::stream_base::client, [&](error_code ec) { client = ec; });
  ASSERT_TRUE(RunUntil([&] { return server && client; }));
  EXPECT_FALSE(*server) << server->message();
  EXPECT_FALSE(*client) << client->message();
  EXPECT_TRUE(server_->HasTlsState());
}

// Large and small writes both ways at once, as a WebSocket reads while it
// writes; once quiet again, with a read waiting as a WebSocket always has
// one, the stream holds no buffer of its own.
TEST_F(TlsStreamTest, CarriesBothWaysAtOnceAndLetsGoOfItsBuffersWhenQuiet) {
  Handshake();
  // 16385 bytes is one more than a full TLS record carries, and 3 MiB is far above the 64 KiB one
  // write takes, so it needs at least 48 of them.
  for (std::size_t size :
       {std::size_t{1}, std::size_t{1500}, std::size_t{16 * 1024 + 1}, std::size_t{3u << 20}}) {
    SCOPED_TRACE(size);
    const std::string down = Pattern(size, 1), up = Pattern(size, 2);
    std::string got_down(size, '\0'), got_up(size, '\0');
    int done = 0;
    error_code failed;
    auto count = [&](error_code ec, std::size_t) {
      if (ec) failed = ec;
      ++done;
    };
    asio::async_write(*server_, asio::buffer(down), count);
    asio::async_read(*server_, asio::buffer(got_up), count);
    asio::async_write(*client_, asio::buffer(up), count);
    asio::async_read(*client_, asio::buffer(got_down), count);
    ASSERT_TRUE(RunUntil([&] { return done == 4; }));
    ASSERT_FALSE(failed) << failed.message();
    EXPECT_TRUE(got_down == down);
    EXPECT_TRUE(got_up == up);

    char byte = 0;
    std::optional<std::size_t> got;
    // Starting this read is what frees the larger input buffer: InputSpace finds nothing waiting
    // on the socket and falls back to the small array.
    server_->async_read_some(asio::buffer(&byte, 1), [&](error_code ec, std::size_t n) {
      EXPECT_FALSE(ec);
      got = n;
    });
    Settle();
    EXPECT_FALSE(got);
    EXPECT_EQ(server_->HeldBytes(), 0u);
    asio::write(*client_, asio::buffer("x", 1));
    ASSERT_TRUE(RunUntil([&] { return got.has_value(); }));
    EXPECT_EQ(*got, 1u);
    EXPECT_EQ(byte, 'x');
  }
}

TEST_F(TlsStreamTest, ShutdownSendsCloseNotify) {
  Handshake();
  std::optional<error_code> shut, read;
  server_->async_shutdown([&](error_code ec) { shut = ec; });
  char byte;
  client_->async_read_some(asio::buffer(&byte, 1), [&](error_code ec, std::size_t) { read = ec; });
  ASSERT_TRUE(RunUntil([&] { return shut && read; }));
  EXPECT_FALSE(*shut);
  // Asio's client reports eof only after a close_notify; a bare TCP end would give
  // stream_truncated.
  EXPECT_EQ(*read, asio::error::eof) << read->message();
}

TEST_F(TlsStreamTest, APeerThatDoesNotSpeakTlsFailsTheHandshake) {
  std::optional<error_code> server;
  server_->async_handshake([&](error_code ec) { server = ec; });
  const std::string http = "GET /v1/info HTTP/1.1\r\nHost: relay\r\n\r\n";
  asio::write(client_->next_layer(), asio::buffer(http));
  ASSERT_TRUE(RunUntil([&] { return server.has_value(); }));
  EXPECT_TRUE(*server);
  // Nor does one that leaves half way through.
  client_ = std::make_unique<ssl::stream<tcp::socket>>(ioc_, client_ctx_);
  tcp::socket accepted(ioc_);
  client_->next_layer().connect(acceptor_.local_endpoint());
  acceptor_.accept(accepted);
  server_ =
      std::make_unique<TlsStream>(boost::beast::tcp_stream(std::move(accepted)), server_ctx_.native_handle());
  // Cleared so that the wait below sees the second handshake's result, not the first one's.
  server.reset();
  server_->async_handshake([&](error_code ec) { server = ec; });
  // The header announces a 512-byte handshake record but one byte of it follows, so the server
  // asks for more and the closed socket ends its read. The explicit length keeps the zero byte and
  // drops the literal's terminator.
  asio::write(client_->next_layer(), asio::buffer("\x16\x03\x01\x02\x00\x01", 6));
  client_->next_layer().close();
  ASSERT_TRUE(RunUntil([&] { return server.has_value(); }));
  EXPECT_TRUE(*server);
}

}  // namespace
}  // namespace vumo::relay::server
