#pragma once
// Blocking clients of the direct ports for tests: plain TCP connections,
// TLS connections that check nothing (as devices do), and the certificate
// they saw. Every wait is bounded generously.

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace vumo::app::direct::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

inline constexpr int kWaitMs = 30000;

// Blocks until the socket is readable (data or end) or the bound passes.
inline bool Readable(int fd, int ms = kWaitMs) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) == 1;
}

// Whether the peer closed the connection: readable, and a read gives the
// end (or a reset) rather than data.
inline bool ClosedByPeer(tcp::socket& s, int ms = kWaitMs) {
  if (!Readable(s.native_handle(), ms)) return false;
  char c;
  ssize_t n = ::recv(s.native_handle(), &c, 1, MSG_DONTWAIT);
  return n <= 0;
}

class Client {
 public:
  tcp::socket Connect(int port) {
    tcp::socket s(io_);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
    return s;
  }
  asio::io_context& io() { return io_; }

 private:
  asio::io_context io_;
};

struct TlsOutcome {
  bool handshake = false;
  std::string error;
  std::string subject;  // of the peer's certificate, one line
  std::string cert_der;
  std::string version;     // "TLSv1.3"
  std::string answer;      // everything read after the request
  bool timed_out = false;  // the read hit the bound instead of the end
};

// A TLS client that checks nothing, on a connected socket; sends the
// request (when not empty) and reads until the end (unless it sends nothing
// and `read` is false).
inline TlsOutcome TlsExchange(tcp::socket socket, const std::string& request, bool read = true,
                              int max_version = 0) {
  TlsOutcome out;
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  ctx.set_verify_mode(asio::ssl::verify_none);
  if (max_version) SSL_CTX_set_max_proto_version(ctx.native_handle(), max_version);
  timeval tv{kWaitMs / 1000, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  asio::ssl::stream<tcp::socket> tls(std::move(socket), ctx);
  boost::system::error_code ec;
  tls.handshake(asio::ssl::stream_base::client, ec);
  if (ec) {
    out.error = ec.message();
    return out;
  }
  out.handshake = true;
  out.version = SSL_get_version(tls.native_handle());
  if (X509* peer = SSL_get1_peer_certificate(tls.native_handle())) {
    char line[256];
    X509_NAME_oneline(X509_get_subject_name(peer), line, sizeof(line));
    out.subject = line;
    unsigned char* der = nullptr;
    int n = i2d_X509(peer, &der);
    if (n > 0) out.cert_der.assign(reinterpret_cast<char*>(der), n);
    OPENSSL_free(der);
    X509_free(peer);
  }
  if (request.empty() && !read) return out;
  if (!request.empty()) {
    asio::write(tls, asio::buffer(request), ec);
    if (ec) {
      out.error = ec.message();
      return out;
    }
  }
  char buf[4096];
  for (;;) {
    std::size_t n = tls.read_some(asio::buffer(buf), ec);
    out.answer.append(buf, n);
    if (ec) break;
  }
  out.timed_out =
      ec == asio::error::would_block || ec == asio::error::try_again || ec == asio::error::timed_out;
  return out;
}

inline std::string Get(const std::string& target) {
  return "GET " + target + " HTTP/1.1\r\nHost: vumo\r\n\r\n";
}

}  // namespace vumo::app::direct::testing
