// WsConn over the TLS of direct links (link_tls.hpp).

#include "runtime/link_tls.hpp"
#include "runtime/ws_beast_impl.hpp"

namespace vumo::runtime {

using namespace ws_detail;

// The executor is read before the stream moves into the connection; once moved from, the stream
// could no longer be asked for it.
asio::awaitable<WsDialResult> WsClientHandshake(const Context& ctx, LinkTlsStream stream, std::string host,
                                                std::string target, WsClientOptions options) {
  auto strand = StrandFor(stream.get_executor());
  // Of the options, only the read limit and the headers count here; options.tls is not looked at,
  // since the stream comes in ready-made.
  auto conn = std::make_shared<BeastWsConn<LinkTlsStream>>(strand, options.read_limit, std::move(stream));
  co_return co_await RunClientHandshake(ctx, std::move(conn), std::move(host), std::move(target),
                                        std::move(options.headers));
}

asio::awaitable<Result<WsConnPtr>> WsAccept(const Context& ctx, LinkTlsStream stream,
                                            const HttpRequest& request, std::size_t read_limit) {
  auto strand = StrandFor(stream.get_executor());
  auto conn = std::make_shared<BeastWsConn<LinkTlsStream>>(strand, read_limit, std::move(stream));
  // The request is passed by address, so the caller's object must stay alive until the accept
  // ends.
  co_return co_await RunAccept(ctx, std::move(conn), &request);
}

}  // namespace vumo::runtime
