#include "runtime/ws_conn.hpp"

namespace vumo::runtime {

boost::asio::awaitable<Status> WsConn::Ping(const Context& ctx, Duration timeout) {
  Context bounded = ctx.WithTimeout(timeout, Error("ping_timeout"));
  Status st = co_await Ping(bounded);
  co_return st;
}

}  // namespace vumo::runtime
