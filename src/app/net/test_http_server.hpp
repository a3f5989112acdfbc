/*
 * Runs one background thread that accepts a connection, completes the TLS handshake if a
 * certificate was given, reads one request, records it and writes back what the script returns.
 * Connections are taken one after another, so calls of the script never overlap; they happen on
 * that thread, not the test's. The mutex covers the record and the count of failed handshakes,
 * which a test may read while the server runs. The destructor sets a flag, wakes the accept and
 * joins the threads.
 */
#pragma once
// A scripted HTTP server on loopback for the relay-call tests: each request
// is recorded and answered by the test's function, over a fresh connection
// that is closed afterwards. An answer with hang set is never sent (the
// connection stays open until the server stops).

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "crypto/cert.hpp"

namespace vumo::app::net::testing {

struct SeenRequest {
  std::string method;
  std::string target;
  // Keyed by the name as sent, so lookups are case-sensitive, and a repeated header keeps its last
  // value.
  std::map<std::string, std::string> headers;
  std::string body;
};

struct CannedAnswer {
  unsigned status = 200;
  std::string body;
  std::string content_type = "application/json";
  bool hang = false;
};

class ScriptedHttpServer {
 public:
  using Script = std::function<CannedAnswer(const SeenRequest&)>;

  // With cert, the server speaks TLS with that certificate.
  explicit ScriptedHttpServer(Script script, const char* address = "127.0.0.1",
                              const crypto::SelfSignedCert* cert = nullptr)
      : script_(std::move(script)), acceptor_(io_, {boost::asio::ip::make_address(address), 0}) {
    if (cert) {
      tls_.emplace(boost::asio::ssl::context::tls_server);
      if (!crypto::UseCertificate(tls_->native_handle(), *cert).ok()) std::abort();
    }
    // Started last, since Serve reads tls_ without a lock and must find it complete.
    thread_ = std::thread([this] { Serve(); });
  }

  ~ScriptedHttpServer() {
    // Set before the wake-up connection, or Serve would take that connection for a client and go
    // on to read from it.
    stopping_ = true;
    boost::system::error_code ec;
    // Wakes the accept with a connection of our own.
    boost::asio::ip::tcp::socket poke(io_);
    poke.connect(acceptor_.local_endpoint(), ec);
    // Serve is the one that adds to held_, so once it has ended the list can be walked without a
    // lock.
    thread_.join();
    for (auto& t : held_) t.join();
  }

  // The acceptor binds port 0, so the system picks a free port and this reports which.
  int port() const { return acceptor_.local_endpoint().port(); }
  std::string url() const {
    auto a = acceptor_.local_endpoint().address();
    return std::string(tls_ ? "https://" : "http://") +
           (a.is_v6() ? "[" + a.to_string() + "]" : a.to_string()) + ":" + std::to_string(port());
  }

  std::vector<SeenRequest> requests() {
    std::lock_guard lk(mu_);
    return seen_;
  }
  std::size_t count() {
    std::lock_guard lk(mu_);
    return seen_.size();
  }

 private:
  void Serve() {
    for (;;) {
      boost::asio::ip::tcp::socket sock(io_);
      boost::system::error_code ec;
      acceptor_.accept(sock, ec);
      if (stopping_) return;
      if (ec) continue;
      if (!tls_) {
        Handle(sock, sock);
        continue;
      }
      // Refers to sock instead of owning it, so sock is declared first and outlives it.
      boost::asio::ssl::stream<boost::asio::ip::tcp::socket&> s(sock, *tls_);
      s.handshake(boost::asio::ssl::stream_base::server, ec);
      if (ec) {
        std::lock_guard lk(mu_);
        ++tls_refused_;
        continue;
      }
      Handle(s, sock);
    }
  }

  template <class Stream>
  void Handle(Stream& stream, boost::asio::ip::tcp::socket& sock) {
    namespace http = boost::beast::http;
    boost::system::error_code ec;
    boost::beast::flat_buffer buf;
    http::request<http::string_body> req;
    http::read(stream, buf, req, ec);
    if (ec) return;
    SeenRequest seen{std::string(req.method_string()), std::string(req.target()), {}, req.body()};
    for (const auto& f : req) seen.headers[std::string(f.name_string())] = std::string(f.value());
    {
      // Recorded before the script runs, so a client that has its answer can count on the request
      // being listed. The lock ends first, which lets the script call count() or requests()
      // itself.
      std::lock_guard lk(mu_);
      seen_.push_back(seen);
    }
    CannedAnswer a = script_(seen);
    if (a.hang) {
      // Kept open, unanswered, until the server stops.
      held_.emplace_back([this, s = std::move(sock)]() mutable {
        while (!stopping_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      });
      // The serving thread goes back to accept, so a held connection does not block later ones.
      return;
    }
    http::response<http::string_body> res{static_cast<http::status>(a.status), 11};
    if (!a.body.empty()) res.set(http::field::content_type, a.content_type);
    res.body() = a.body;
    // Derives Content-Length from the body, so it comes after the body is set.
    res.prepare_payload();
    http::write(stream, res, ec);
    sock.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
  }

 public:
  // Handshakes the server gave up on (the client refused the certificate).
  int tls_refused() {
    std::lock_guard lk(mu_);
    return tls_refused_;
  }

 private:
  Script script_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::optional<boost::asio::ssl::context> tls_;
  int tls_refused_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::vector<SeenRequest> seen_;
  std::vector<std::thread> held_;
  std::thread thread_;
};

}  // namespace vumo::app::net::testing
