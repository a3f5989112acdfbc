// WsConn over an AnyStream (a multiplexed stream, an in-memory pipe).

#include "runtime/ws_beast_impl.hpp"

namespace vumo::runtime {

using namespace ws_detail;

asio::awaitable<WsDialResult> WsClientHandshake(const Context& ctx, AnyStream stream, std::string host,
                                                std::string target, WsClientOptions options) {
  auto strand = StrandFor(stream.get_executor());
  auto conn = std::make_shared<BeastWsConn<AnyStream>>(strand, options.read_limit, std::move(stream));
  co_return co_await RunClientHandshake(ctx, std::move(conn), std::move(host), std::move(target),
                                        std::move(options.headers));
}

asio::awaitable<Result<WsConnPtr>> WsAccept(const Context& ctx, AnyStream stream, const HttpRequest& request,
                                            std::size_t read_limit) {
  auto strand = StrandFor(stream.get_executor());
  auto conn = std::make_shared<BeastWsConn<AnyStream>>(strand, read_limit, std::move(stream));
  co_return co_await RunAccept(ctx, std::move(conn), &request);
}

asio::awaitable<Result<std::pair<WsConnPtr, WsConnPtr>>> MakeWsPair(const Context& ctx,
                                                                    std::size_t pipe_capacity) {
  auto ex = co_await asio::this_coro::executor;
  auto [a, b] = MakeMemoryPipe(pipe_capacity);
  auto client = std::make_shared<BeastWsConn<AnyStream>>(StrandFor(ex), kDefaultReadLimit, AnyStream(ex, a));
  auto server = std::make_shared<BeastWsConn<AnyStream>>(StrandFor(ex), kDefaultReadLimit, AnyStream(ex, b));
  // The server reads the upgrade request itself, beside the client's dial.
  Event accepted;
  std::optional<Result<WsConnPtr>> server_result;
  auto accept = [&]() -> asio::awaitable<void> {
    server_result.emplace(co_await RunAccept(ctx, server, nullptr));
    accepted.Set();
  };
  asio::co_spawn(ex, accept, asio::detached);
  WsDialResult dial = co_await RunClientHandshake(ctx, client, "memory", "/", Headers{});
  if (!dial.ok()) server->CloseNow();
  // The accept ends in every case: with the client's success, or with the
  // pipe closed. The background context is never cancelled, so the wait
  // ends only once the accept has.
  (void)co_await accepted.Wait(Context::Background());
  if (!dial.ok()) co_return *dial.error;
  if (!server_result->ok()) co_return server_result->error();
  co_return std::pair<WsConnPtr, WsConnPtr>(client, **server_result);
}

}  // namespace vumo::runtime
