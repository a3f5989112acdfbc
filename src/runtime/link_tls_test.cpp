/*
 * Drives LinkTlsStream over loopback TCP and checks the bytes, counts and error codes it reports,
 * with itself or Asio's ssl::stream at the other end. End hides which stream type is in use, and
 * the fixture builds a connected client and server for the pairing under test. Both ends live on
 * one io_context and one thread, so an operation makes progress only while RunUntil runs handlers.
 * A test therefore starts its operations, pumps until the callbacks have stored their results in
 * locals, and then checks those.
 */
#include "runtime/link_tls.hpp"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "crypto/cert.hpp"

namespace vumo::runtime {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::beast::error_code;

std::string Pattern(std::size_t n, int seed) {
  std::string s(n, '\0');
  // The product alone repeats after 256 bytes; the shifted term adds one per 512, so 16 KiB
  // further on a byte differs by 32 and swapped or lost records show. With seed 2, byte 0 is 14
  // and byte 512 is 15.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 9)) & 0xFF);
  return s;
}

// One end of a TLS connection, whichever stream type drives it.
class End {
 public:
  virtual ~End() = default;
  virtual void Handshake(std::function<void(error_code)> done) = 0;
  // The bytes whole, given as several buffers at once.
  virtual void WriteAll(const std::vector<asio::const_buffer>& parts,
                        std::function<void(error_code, std::size_t)> done) = 0;
  // One async_write_some, which may take fewer bytes than offered; the count given to `done` says
  // how many.
  virtual void WriteSome(asio::const_buffer b, std::function<void(error_code, std::size_t)> done) = 0;
  virtual void ReadSome(asio::mutable_buffer b, std::function<void(error_code, std::size_t)> done) = 0;
  virtual void Shutdown(std::function<void(error_code)> done) = 0;
  virtual tcp::socket& Socket() = 0;
};

template <class Stream>
class EndOf final : public End {
 public:
  // What follows the role goes to the stream's constructor: the TCP stream, then an ssl_ctx_st* or
  // an ssl::context&, depending on Stream.
  template <class... A>
  explicit EndOf(ssl::stream_base::handshake_type type, A&&... a) : type_(type), s_(std::forward<A>(a)...) {}
  void Handshake(std::function<void(error_code)> done) override { s_.async_handshake(type_, done); }
  // The vector may be a temporary, since async_write copies the buffer sequence, but the bytes it
  // points at must live until `done` runs.
  void WriteAll(const std::vector<asio::const_buffer>& parts,
                std::function<void(error_code, std::size_t)> done) override {
    asio::async_write(s_, parts, done);
  }
  void WriteSome(asio::const_buffer b, std::function<void(error_code, std::size_t)> done) override {
    s_.async_write_some(b, done);
  }
  void ReadSome(asio::mutable_buffer b, std::function<void(error_code, std::size_t)> done) override {
    s_.async_read_some(b, done);
  }
  void Shutdown(std::function<void(error_code)> done) override { s_.async_shutdown(done); }
  // The TCP socket under the TLS layer: bytes written here reach the peer unsealed.
  tcp::socket& Socket() override { return boost::beast::get_lowest_layer(s_).socket(); }

 private:
  ssl::stream_base::handshake_type type_;
  Stream s_;
};

using AsioTls = ssl::stream<boost::beast::tcp_stream>;

// Which stream each side runs: the links' own against itself and against
// Asio's, in both roles.
struct Pairing {
  const char* name;
  bool link_client;
  bool link_server;
};

class LinkTlsTest : public ::testing::TestWithParam<Pairing> {
 protected:
  LinkTlsTest() {
    auto cert = crypto::MakeSelfSignedP256("localhost", std::chrono::system_clock::now());
    EXPECT_TRUE(cert.ok());
    // The self-signed certificate is also the client's authority, so verify_peer has something to
    // check against. The contexts are filled before Make, because an OpenSSL connection takes its
    // certificate and verify mode from its context at creation.
    server_ctx_.use_certificate_chain(asio::buffer(cert->cert_pem));
    server_ctx_.use_private_key(asio::buffer(cert->key_pem), ssl::context::pem);
    client_ctx_.add_certificate_authority(asio::buffer(cert->cert_pem));
    client_ctx_.set_verify_mode(ssl::verify_peer);
    tcp::socket outgoing(ioc_), accepted(ioc_);
    // A blocking connect before the accept does not deadlock this single thread: the acceptor
    // already listens, and the system completes the connection from its backlog.
    outgoing.connect(acceptor_.local_endpoint());
    acceptor_.accept(accepted);
    client_ = Make(GetParam().link_client, ssl::stream_base::client, std::move(outgoing), client_ctx_);
    server_ = Make(GetParam().link_server, ssl::stream_base::server, std::move(accepted), server_ctx_);
  }

  static std::unique_ptr<End> Make(bool link, ssl::stream_base::handshake_type type, tcp::socket sock,
                                   ssl::context& ctx) {
    boost::beast::tcp_stream tcp_stream(std::move(sock));
    if (link) return std::make_unique<EndOf<LinkTlsStream>>(type, std::move(tcp_stream), ctx.native_handle());
    return std::make_unique<EndOf<AsioTls>>(type, std::move(tcp_stream), ctx);
  }

  // Runs handlers until `done` holds; false if it does not within a time
  // far beyond what any step here takes.
  template <class Done>
  bool RunUntil(Done done) {
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      // An io_context that runs out of work stops, and would run nothing started later until it is
      // restarted.
      if (ioc_.stopped()) ioc_.restart();
      // The short slice brings `done` and the time limit up for a look even when no handler is
      // ready, which a condition based on time alone depends on.
      ioc_.run_one_for(std::chrono::milliseconds(100));
    }
    return true;
  }

  void Handshake() {
    std::optional<error_code> s, c;
    // Both sides are started before anything is pumped, as neither handshake can finish without
    // the other's messages.
    server_->Handshake([&](error_code ec) { s = ec; });
    client_->Handshake([&](error_code ec) { c = ec; });
    ASSERT_TRUE(RunUntil([&] { return s && c; }));
    ASSERT_FALSE(*s) << s->message();
    ASSERT_FALSE(*c) << c->message();
  }

  // Reads until `want` bytes came or the stream ended, `chunk` at a time;
  // the error that ended it, if one did.
  std::optional<error_code> ReadUp(End& from, std::string& got, std::size_t want, std::size_t chunk) {
    std::vector<char> buf(chunk);
    std::optional<error_code> end;
    std::function<void()> next = [&] {
      from.ReadSome(asio::buffer(buf), [&](error_code ec, std::size_t n) {
        // Bytes are kept before the error is looked at, so any that come along with an error still
        // count.
        got.append(buf.data(), n);
        if (ec) {
          end = ec;
          return;
        }
        // No further read starts once enough has come, so on success nothing in flight still
        // refers to `buf` or `next`. A `want` of SIZE_MAX reads until an error ends the stream.
        if (got.size() < want) next();
      });
    };
    next();
    EXPECT_TRUE(RunUntil([&] { return end || got.size() >= want; }));
    return end;
  }

  // Declaration order matters: the streams are destroyed first, then the contexts that
  // LinkTlsStream only points at, and the io_context last.
  asio::io_context ioc_;
  // Port 0 lets the system choose a free port; local_endpoint() tells the client which.
  tcp::acceptor acceptor_{ioc_, {asio::ip::make_address("127.0.0.1"), 0}};
  ssl::context server_ctx_{ssl::context::tls_server};
  ssl::context client_ctx_{ssl::context::tls_client};
  std::unique_ptr<End> client_, server_;
};

INSTANTIATE_TEST_SUITE_P(Pairings, LinkTlsTest,
                         ::testing::Values(Pairing{"LinkBoth", true, true},
                                           Pairing{"LinkClient", true, false},
                                           Pairing{"LinkServer", false, true}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_P(LinkTlsTest, CarriesLargeWritesInBothDirectionsThroughShortAndLongReads) {
  Handshake();
  // Several buffers per write, as a WebSocket frame's header and payload
  // come, and more than one block in all.
  const std::string head = Pattern(14, 1), body = Pattern(3 * LinkTlsStream::kBlock + 12345, 2);
  struct Case {
    const char* what;
    End* writer;
    End* reader;
    std::size_t chunk;
  };
  // Reads of 1000 bytes split a 16 KiB record over many calls; a 1 MiB buffer exceeds the whole
  // 798,791 bytes, so one read may take several records.
  for (const Case& c : {Case{"client to server, short reads", client_.get(), server_.get(), 1000},
                        Case{"server to client, long reads", server_.get(), client_.get(), 1 << 20}}) {
    SCOPED_TRACE(c.what);
    std::optional<error_code> wrote;
    std::size_t wrote_n = 0;
    // The write is left pending while ReadUp pumps: the socket's buffers may not hold it all, and
    // then it completes only as the reader drains them.
    c.writer->WriteAll({asio::buffer(head), asio::buffer(body)}, [&](error_code ec, std::size_t n) {
      wrote = ec;
      wrote_n = n;
    });
    std::string got;
    std::optional<error_code> end = ReadUp(*c.reader, got, head.size() + body.size(), c.chunk);
    ASSERT_TRUE(RunUntil([&] { return wrote.has_value(); }));
    EXPECT_FALSE(*wrote) << wrote->message();
    EXPECT_EQ(wrote_n, head.size() + body.size());
    EXPECT_FALSE(end) << end->message();
    // Comparing inside EXPECT_TRUE prints just the length on a mismatch, not nearly 800 KB of
    // bytes.
    EXPECT_TRUE(got == head + body) << "got " << got.size() << " bytes, not the ones written";
  }
}

TEST_P(LinkTlsTest, AWriteSomeTakesAtMostOneBlockAndSaysSo) {
  if (!GetParam().link_client) GTEST_SKIP() << "about the links' stream writing";
  Handshake();
  const std::string data = Pattern(LinkTlsStream::kBlock + 100, 3);
  std::optional<error_code> wrote;
  std::size_t n = 0;
  client_->WriteSome(asio::buffer(data), [&](error_code ec, std::size_t k) {
    wrote = ec;
    n = k;
  });
  std::string got;
  (void)ReadUp(*server_, got, LinkTlsStream::kBlock, 4096);
  ASSERT_TRUE(RunUntil([&] { return wrote.has_value(); }));
  EXPECT_FALSE(*wrote);
  // Of the 262,244 bytes offered 262,144 are taken; the last 100 stay with the caller, who would
  // have to offer them again.
  EXPECT_EQ(n, LinkTlsStream::kBlock);
  EXPECT_TRUE(got == data.substr(0, LinkTlsStream::kBlock));
}

TEST_P(LinkTlsTest, ACloseNotifyEndsTheStreamAfterItsBytes) {
  Handshake();
  const std::string data = Pattern(70000, 4);
  std::optional<error_code> wrote, shut;
  client_->WriteAll({asio::buffer(data)}, [&](error_code ec, std::size_t) {
    wrote = ec;
    // Started from the write's completion, so close_notify follows the last data and the two
    // operations never overlap.
    client_->Shutdown([&](error_code sec) { shut = sec; });
  });
  std::string got;
  std::optional<error_code> end = ReadUp(*server_, got, SIZE_MAX, 5000);
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, asio::error::eof) << end->message();
  EXPECT_TRUE(got == data);
  // Asio's own shutdown waits for the peer's close_notify, which nobody
  // sends here; it is enough that it began.
  if (GetParam().link_client) {
    ASSERT_TRUE(RunUntil([&] { return shut.has_value(); }));
    EXPECT_FALSE(*shut);
  }
}

// The socket under the writer ends without close_notify: at a record's
// edge, or inside a record (a header claiming more than follows). Neither
// may read as a clean end.
TEST_P(LinkTlsTest, ASocketThatEndsWithoutCloseNotifyIsATruncationNotAnEnd) {
  if (!GetParam().link_server) GTEST_SKIP() << "about the links' stream reading";
  struct Case {
    const char* what;
    std::string tail;  // raw bytes written after the TLS data
  };
  // The header announces 0x0100 = 256 bytes and 40 follow. The explicit length 5 keeps the
  // header's zero byte, at which a plain C string would end.
  for (const Case& c : {Case{"at a record's edge", ""},
                        Case{"inside a record", std::string("\x17\x03\x03\x01\x00", 5) + Pattern(40, 5)}}) {
    SCOPED_TRACE(c.what);
    // A fresh connection for each case.
    client_.reset();
    server_.reset();
    tcp::socket outgoing(ioc_), accepted(ioc_);
    outgoing.connect(acceptor_.local_endpoint());
    acceptor_.accept(accepted);
    client_ = Make(GetParam().link_client, ssl::stream_base::client, std::move(outgoing), client_ctx_);
    server_ = Make(true, ssl::stream_base::server, std::move(accepted), server_ctx_);
    Handshake();
    const std::string data = Pattern(30000, 6);
    std::optional<error_code> wrote;
    client_->WriteAll({asio::buffer(data)}, [&](error_code ec, std::size_t) { wrote = ec; });
    // The write must be finished first, or the raw tail could land between its records and the
    // half-close could cut it off.
    ASSERT_TRUE(RunUntil([&] { return wrote.has_value(); }));
    if (!c.tail.empty()) asio::write(client_->Socket(), asio::buffer(c.tail));
    // Ending just the sending side lets the server read what was sent and then the end; a full
    // close with unread input could reset the connection and lose data.
    client_->Socket().shutdown(tcp::socket::shutdown_send);
    std::string got;
    std::optional<error_code> end = ReadUp(*server_, got, SIZE_MAX, 8192);
    ASSERT_TRUE(end);
    // ReadOp turns the socket's eof into this error before OpenSSL is asked again, so both cases
    // give the same code, after the 30,000 bytes were delivered.
    EXPECT_EQ(*end, ssl::error::stream_truncated) << end->message();
    EXPECT_TRUE(got == data);
  }
}

TEST_P(LinkTlsTest, AWriteToAPeerThatNeverReadsWaitsAndEndsWhenTheSocketCloses) {
  if (!GetParam().link_client) GTEST_SKIP() << "about the links' stream writing";
  Handshake();
  const std::string block = Pattern(LinkTlsStream::kBlock, 7);
  std::optional<error_code> failed;
  int completed = 0;
  std::function<void()> next = [&] {
    client_->WriteSome(asio::buffer(block), [&](error_code ec, std::size_t) {
      if (ec) {
        failed = ec;
        return;
      }
      ++completed;
      // Keeps one write in flight at a time, and stops for good at the first error.
      next();
    });
  };
  next();
  // The socket's buffers fill and the write in progress stays so: nothing
  // is reported written that the system did not take.
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  (void)RunUntil([&] { return std::chrono::steady_clock::now() > until; });
  EXPECT_FALSE(failed.has_value());
  // A thousand blocks would be 262,144,000 bytes, far more than socket buffers are expected to
  // hold.
  EXPECT_LT(completed, 1000) << "writes kept completing with nobody reading";
  const int before = completed;
  // Closing the socket cancels the pending send, which must surface as an error and not as one
  // more completed write.
  client_->Socket().close();
  ASSERT_TRUE(RunUntil([&] { return failed.has_value(); }));
  EXPECT_TRUE(*failed);
  EXPECT_EQ(completed, before);
}

TEST_P(LinkTlsTest, AHandshakeWithSomethingThatIsNotTlsFails) {
  if (!GetParam().link_server) GTEST_SKIP() << "about the links' stream reading";
  std::optional<error_code> s;
  server_->Handshake([&](error_code ec) { s = ec; });
  // Goes straight to the socket while the server waits for a first TLS message. The handshake has
  // to fail on these bytes, not wait for more; which error it gives is left open.
  asio::write(client_->Socket(), asio::buffer(std::string("GET / HTTP/1.1\r\nHost: x\r\n\r\n")));
  ASSERT_TRUE(RunUntil([&] { return s.has_value(); }));
  EXPECT_TRUE(*s);
}

}  // namespace
}  // namespace vumo::runtime
