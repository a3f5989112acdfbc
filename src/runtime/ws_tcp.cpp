// WsConn over plain TCP.

#include "runtime/ws_beast_impl.hpp"

namespace vumo::runtime {

using namespace ws_detail;

asio::awaitable<WsDialResult> WsClientHandshake(const Context& ctx, beast::tcp_stream stream,
                                                std::string host, std::string target,
                                                WsClientOptions options) {
  // Taken while the stream is still whole; the next statement moves it into the connection.
  auto strand = StrandFor(stream.get_executor());
  auto conn = std::make_shared<BeastWsConn<beast::tcp_stream>>(strand, options.read_limit, std::move(stream));
  co_return co_await RunClientHandshake(ctx, std::move(conn), std::move(host), std::move(target),
                                        std::move(options.headers));
}

asio::awaitable<Result<WsConnPtr>> WsAccept(const Context& ctx, beast::tcp_stream stream,
                                            const HttpRequest& request, std::size_t read_limit) {
  auto strand = StrandFor(stream.get_executor());
  auto conn = std::make_shared<BeastWsConn<beast::tcp_stream>>(strand, read_limit, std::move(stream));
  // The accept works on the caller's request and not on a copy, so the request must outlive this
  // await.
  co_return co_await RunAccept(ctx, std::move(conn), &request);
}

namespace ws_detail {

// Starts without a socket, unlike WsClientHandshake: RunDial does the connecting as well as the
// upgrade. For a plain dial options.tls is ignored.
asio::awaitable<WsDialResult> DialPlain(const Context& ctx, WsUrl url, WsClientOptions options) {
  auto strand = StrandFor(co_await asio::this_coro::executor);
  // The strand is given twice, first as the connection's own and then as the executor its
  // tcp_stream is built on, so both share one order of execution.
  auto conn = std::make_shared<BeastWsConn<beast::tcp_stream>>(strand, options.read_limit, strand);
  co_return co_await RunDial(ctx, std::move(conn), std::move(url), std::move(options.headers));
}

}  // namespace ws_detail

}  // namespace vumo::runtime
