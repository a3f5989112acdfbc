#pragma once
// The HTTPS server of the direct ports: TLS 1.3 with a self-signed
// certificate made at each start (peers never check it: the handshake
// inside the connection proves who is on each end), HTTP/1.1 only, one
// request per connection, two routes ("GET /v1/direct" for direct links,
// "GET /v1/nearby" for the local-network exchange) and a plain 404 for
// everything else. The handlers are plugged in by the parts that serve
// them; a route without a handler answers 404 too.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "runtime/context.hpp"
#include "runtime/ws_beast.hpp"
#include "runtime/ws_conn.hpp"

namespace vumo::app::direct {

using tcp = boost::asio::ip::tcp;

inline constexpr std::string_view kDirectCertName = "vumo-direct";
inline constexpr std::string_view kDirectPath = "/v1/direct";
inline constexpr std::string_view kNearbyPath = "/v1/nearby";
// Bounds the TLS handshake and the request's header together.
inline constexpr runtime::Duration kHeaderWait = std::chrono::seconds(3);
inline constexpr std::size_t kMaxHeaderBytes = 8192;
// Bounds writing a short answer.
inline constexpr runtime::Duration kReplyWait = std::chrono::seconds(10);

// An accepted TCP connection and its place in its listener's limit: the
// place is given back when the last holder lets go of `slot` (null for a
// connection that came through no listener).
struct DirectConn {
  tcp::socket socket;
  std::shared_ptr<void> slot;
};

// The TLS server context of the direct ports: a fresh certificate (ECDSA
// P-256, common name "vumo-direct"), TLS 1.3 at least.
Result<std::shared_ptr<boost::asio::ssl::context>> directCertificate();

// One request on a direct port, as a handler sees it. The handler answers
// with Reply, or takes the connection with Upgrade; when it does neither,
// the connection is closed without an answer.
class DirectExchange {
 public:
  DirectExchange(runtime::Context ctx, runtime::LinkTlsStream& stream, runtime::HttpRequest request,
                 std::string remote, bool leftover, std::shared_ptr<void> slot,
                 std::shared_ptr<boost::asio::ssl::context> tls, std::function<void()> detach)
      : ctx_(std::move(ctx)),
        stream_(&stream),
        request_(std::move(request)),
        remote_(std::move(remote)),
        leftover_(leftover),
        slot_(std::move(slot)),
        tls_(std::move(tls)),
        detach_(std::move(detach)) {}

  const runtime::HttpRequest& request() const { return request_; }
  // The peer's address as "a.b.c.d:port" or "[ipv6]:port" (IPv4-mapped
  // addresses unmapped).
  const std::string& remote() const { return remote_; }
  // The TLS connection (for its exported keying material); null once
  // upgraded.
  ssl_st* ssl() const;
  // Ends when the server closes.
  const runtime::Context& ctx() const { return ctx_; }

  // A text answer (the text and a line break, text/plain); the connection
  // is closed afterwards.
  boost::asio::awaitable<Status> Reply(unsigned status, std::string_view text);
  // Answers the WebSocket upgrade and takes the connection: from here on it
  // belongs to the caller, the server no longer closes it. Refused (400,
  // "ws_upgrade_refused") when the client already sent bytes behind its
  // request.
  boost::asio::awaitable<Result<runtime::WsConnPtr>> Upgrade(std::size_t read_limit);

  bool answered() const { return answered_; }

 private:
  runtime::Context ctx_;
  runtime::LinkTlsStream* stream_;
  runtime::HttpRequest request_;
  std::string remote_;
  bool leftover_ = false;
  bool answered_ = false;
  std::shared_ptr<void> slot_;
  std::shared_ptr<boost::asio::ssl::context> tls_;
  std::function<void()> detach_;  // called when the stream leaves the server
};

using DirectHandler = std::function<boost::asio::awaitable<void>(DirectExchange&)>;

struct DirectRoutes {
  DirectHandler direct;  // GET /v1/direct
  DirectHandler nearby;  // GET /v1/nearby
};

struct DirectServerOptions {
  runtime::Duration header_wait = kHeaderWait;
  std::size_t max_header_bytes = kMaxHeaderBytes;
};

class DirectServer : public std::enable_shared_from_this<DirectServer> {
 public:
  // Serves until Close or the end of ctx.
  DirectServer(const boost::asio::any_io_executor& ex, const runtime::Context& ctx,
               std::shared_ptr<boost::asio::ssl::context> tls, DirectRoutes routes,
               DirectServerOptions options = {});

  // Takes a connection on which this device is the TLS server, on a task of
  // its own; once the server is closed, the connection is closed at once.
  void Serve(DirectConn conn);
  // Ends every connection still in its handshake, header or answer (an
  // upgraded one belongs to its handler). Safe more than once, from any task.
  void Close();
  bool closed() const;

 private:
  boost::asio::awaitable<void> Connection(DirectConn conn);
  const DirectHandler* Route(const runtime::HttpRequest& request) const;

  boost::asio::any_io_executor ex_;
  runtime::Context ctx_;
  std::shared_ptr<boost::asio::ssl::context> tls_;
  DirectRoutes routes_;
  DirectServerOptions options_;
};

}  // namespace vumo::app::direct
