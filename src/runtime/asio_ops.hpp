#pragma once
// Binds a context to Asio's per-operation cancellation: a pending socket
// read or write, a connect, a timer wait or a Beast operation ends promptly
// (with operation_aborted) when the context is cancelled.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <type_traits>

#include "runtime/context.hpp"

namespace vumo::runtime {

using OpToken = boost::asio::cancellation_slot_binder<boost::asio::as_tuple_t<boost::asio::use_awaitable_t<>>,
                                                      boost::asio::cancellation_slot>;

// Runs op(token), which must start one Asio operation with that completion
// token, and returns its results as a tuple (error code first). When ctx is
// cancelled meanwhile, the operation gets a terminal cancellation. The
// operation runs on a strand of its own, so the cancellation is never
// delivered while the operation is completing. The I/O object must not be
// used by two operations of the same kind at once (as Asio requires).
//
//   auto [ec, n] = co_await AwaitOp(ctx, [&](auto tok) { return sock.async_read_some(buf, tok); });
template <class Op>
auto AwaitOp(const Context& ctx, Op op)
    -> boost::asio::awaitable<typename std::invoke_result_t<Op&, OpToken>::value_type> {
  namespace asio = boost::asio;
  using R = typename std::invoke_result_t<Op&, OpToken>::value_type;
  struct Bridge {
    asio::cancellation_signal signal;
    bool done = false;  // touched only on the strand
  };
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  // Named, not a temporary inside the co_await: g++ 12 may destroy such a
  // temporary twice.
  auto body = [&ctx, &op]() -> asio::awaitable<R> {
    auto bridge = std::make_shared<Bridge>();
    auto self_ex = co_await asio::this_coro::executor;
    auto reg = ctx.OnCancel([bridge, self_ex](const Error&) {
      asio::post(self_ex, [bridge] {
        if (!bridge->done) bridge->signal.emit(asio::cancellation_type::terminal);
      });
    });
    OpToken token(bridge->signal.slot(), asio::as_tuple(asio::use_awaitable));
    R r = co_await op(token);
    bridge->done = true;
    co_return r;
  };
  co_return co_await asio::co_spawn(strand, body, asio::use_awaitable);
}

}  // namespace vumo::runtime
