// WsConn over TLS.

#include "runtime/ws_beast_impl.hpp"

namespace vumo::runtime {

using namespace ws_detail;

asio::awaitable<WsDialResult> WsClientHandshake(const Context& ctx, TlsStream stream, std::string host,
                                                std::string target, WsClientOptions options) {
  // Must precede the move of the stream on the next line.
  auto strand = StrandFor(stream.get_executor());
  auto conn = std::make_shared<BeastWsConn<TlsStream>>(strand, options.read_limit, std::move(stream));
  co_return co_await RunClientHandshake(ctx, std::move(conn), std::move(host), std::move(target),
                                        std::move(options.headers));
}

asio::awaitable<Result<WsConnPtr>> WsAccept(const Context& ctx, TlsStream stream, const HttpRequest& request,
                                            std::size_t read_limit) {
  auto strand = StrandFor(stream.get_executor());
  auto conn = std::make_shared<BeastWsConn<TlsStream>>(strand, read_limit, std::move(stream));
  // The caller keeps ownership of the request and must hold it until the accept has ended.
  co_return co_await RunAccept(ctx, std::move(conn), &request);
}

namespace ws_detail {

asio::awaitable<WsDialResult> DialTls(const Context& ctx, WsUrl url, WsClientOptions options) {
  // Shares ownership of the caller's context, so the same one may serve many dials. A null one is
  // replaced by a new context for this dial.
  std::shared_ptr<asio::ssl::context> tls = options.tls;
  if (!tls) {
    tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    error_code ec;
    // The overload with an error code keeps a failure out of the exception path, so it can be
    // returned as a dial result.
    tls->set_default_verify_paths(ec);
    if (ec) {
      // Returned before any connect, so conn stays null and http_status stays 0.
      WsDialResult out;
      out.error = Error("ws_dial_failed", "tls: no trusted roots: " + ec.message());
      co_return out;
    }
  }
  auto strand = StrandFor(co_await asio::this_coro::executor);
  // The last two arguments build the stream: its executor and the TLS context, which it takes by
  // reference.
  auto conn = std::make_shared<BeastWsConn<TlsStream>>(strand, options.read_limit, strand, *tls);
  // The TLS context must live as long as the stream that uses it.
  conn->KeepAlive(tls);
  co_return co_await RunDial(ctx, std::move(conn), std::move(url), std::move(options.headers));
}

}  // namespace ws_detail

}  // namespace vumo::runtime
