/*
 * Builds the timed Ping on the untimed one through a context with a deadline, and ReadInto on
 * ReadWhole, returning a view of all the filled storage.
 */
#include "runtime/ws_conn.hpp"

namespace vumo::runtime {

boost::asio::awaitable<Status> WsConn::Ping(const Context& ctx, Duration timeout) {
  Context bounded = ctx.WithTimeout(timeout, Error("ping_timeout"));
  Status st = co_await Ping(bounded);
  co_return st;
}

boost::asio::awaitable<Result<WsMessage>> WsConn::ReadInto(const Context& ctx, Bytes& storage) {
  Result<WsType> type = co_await ReadWhole(ctx, storage);
  if (!type.ok()) co_return type.error();
  co_return WsMessage{*type, MutByteView(storage)};
}

}  // namespace vumo::runtime
