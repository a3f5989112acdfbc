#pragma once
// A blocking HTTP/1.1 client for the server's tests: raw bytes out, parsed
// answers (or a server-sent event stream) back, each read bounded in real
// time so that a hang fails the test instead of stalling it.

#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vumo::ui::testing {

struct Reply {
  int status = 0;
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::string body;

  std::string header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? "" : it->second;
  }
  bool has(const std::string& lower_name) const { return headers.count(lower_name) > 0; }
};

class RawConn {
 public:
  explicit RawConn(int port, int read_timeout_s = 30) : sock_(io_) {
    namespace asio = boost::asio;
    sock_.connect(
        asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
    timeval tv{read_timeout_s, 0};
    ::setsockopt(sock_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }

  bool Send(std::string_view bytes) {
    boost::system::error_code ec;
    boost::asio::write(sock_, boost::asio::buffer(bytes.data(), bytes.size()), ec);
    return !ec;
  }

  // One whole answer; none when the connection ended or timed out first.
  // An interim "100 Continue" is returned as an answer of its own.
  std::optional<Reply> Read(bool head_request = false) {
    namespace http = boost::beast::http;
    http::response_parser<http::string_body> p;
    p.body_limit(64u << 20);
    if (head_request) p.skip(true);
    boost::system::error_code ec;
    http::read_header(sock_, buf_, p, ec);
    if (ec) return std::nullopt;
    if (p.get().result_int() != 100) {
      http::read(sock_, buf_, p, ec);
      if (ec) return std::nullopt;
    }
    Reply r;
    r.status = static_cast<int>(p.get().result_int());
    for (const auto& f : p.get()) {
      std::string name(f.name_string());
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      r.headers.emplace(name, std::string(f.value()));
    }
    r.body = p.get().body();
    return r;
  }

  // Reads the head of a streamed answer.
  std::optional<Reply> ReadStreamHead() {
    namespace http = boost::beast::http;
    stream_.emplace();
    boost::system::error_code ec;
    http::read_header(sock_, buf_, *stream_, ec);
    if (ec) return std::nullopt;
    Reply r;
    r.status = static_cast<int>(stream_->get().result_int());
    for (const auto& f : stream_->get()) {
      std::string name(f.name_string());
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      r.headers.emplace(name, std::string(f.value()));
    }
    return r;
  }

  // The next event of the stream (its text up to the empty line that ends
  // it); none when the stream ended or timed out.
  std::optional<std::string> NextEvent() {
    namespace http = boost::beast::http;
    for (;;) {
      if (auto end = events_.find("\n\n"); end != std::string::npos) {
        std::string ev = events_.substr(0, end);
        events_.erase(0, end + 2);
        return ev;
      }
      if (!stream_ || stream_->is_done()) return std::nullopt;
      char chunk[8192];
      auto& b = stream_->get().body();
      b.data = chunk;
      b.size = sizeof chunk;
      boost::system::error_code ec;
      http::read_some(sock_, buf_, *stream_, ec);
      events_.append(chunk, sizeof chunk - b.size);
      if (ec == http::error::need_buffer) ec = {};
      if (ec) return std::nullopt;
    }
  }

  // The next n bytes after a head read by ReadStreamHead, as they come (a
  // body whose length was given); none when the connection ends first.
  std::optional<std::string> ReadRaw(std::size_t n) {
    std::string got;
    const std::size_t kept = std::min(n, buf_.size());
    got.append(static_cast<const char*>(buf_.data().data()), kept);
    buf_.consume(kept);
    char c[65536];
    while (got.size() < n) {
      boost::system::error_code ec;
      std::size_t k = sock_.read_some(boost::asio::buffer(c, std::min(sizeof c, n - got.size())), ec);
      got.append(c, k);
      if (ec) return std::nullopt;
    }
    return got;
  }

  // What the server still sends until it closes the connection; none when
  // it keeps it open until the read times out.
  std::optional<std::string> ReadUntilClose() {
    std::string got;
    char c[4096];
    for (;;) {
      boost::system::error_code ec;
      std::size_t n = sock_.read_some(boost::asio::buffer(c), ec);
      got.append(c, n);
      if (ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset) return got;
      if (ec) return std::nullopt;
    }
  }
  bool ClosedByServer() { return ReadUntilClose().has_value(); }

  // Ends the sending side, as a client that has said all it will.
  void ShutdownSend() {
    boost::system::error_code ec;
    sock_.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
  }

  void Close() {
    boost::system::error_code ec;
    sock_.close(ec);
  }

  boost::asio::ip::tcp::socket& socket() { return sock_; }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket sock_;
  boost::beast::flat_buffer buf_;
  std::optional<boost::beast::http::response_parser<boost::beast::http::buffer_body>> stream_;
  std::string events_;
};

// A request's bytes: the method, target and headers given, then the body
// with its Content-Length when there is one.
inline std::string RequestText(const std::string& method, const std::string& target,
                               const std::vector<std::pair<std::string, std::string>>& headers,
                               const std::optional<std::string>& body = std::nullopt,
                               const char* version = "1.1") {
  std::string out = method + " " + target + " HTTP/" + version + "\r\n";
  for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
  if (body) out += "Content-Length: " + std::to_string(body->size()) + "\r\n";
  out += "\r\n";
  if (body) out += *body;
  return out;
}

}  // namespace vumo::ui::testing
