/*
 * Checks on a two-thread pool that cancelling a Context ends a pending timer wait or socket read
 * with operation_aborted, and that a cancel after completion leaves the result alone.
 */
#include "runtime/asio_ops.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <thread>

#include "runtime/executor.hpp"
#include "runtime/testing.hpp"

namespace vumo::runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::BlockOn;

TEST(AwaitOpTest, CancelEndsAPendingTimerAndAPendingRead) {
  IoPool io(2);
  Context ctx = Context::Root();
  // Port 0 lets the system pick a free one. Nothing is ever sent on this connection, so the read
  // further down cannot finish by receiving data.
  asio::ip::tcp::acceptor acceptor(io.context(), {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket client(io.context()), server(io.context());
  client.connect(acceptor.local_endpoint());
  acceptor.accept(server);

  // The cancel comes from a separate thread while the coroutine is normally suspended on the
  // timer.
  std::thread canceller([&] {
    std::this_thread::sleep_for(10ms);
    ctx.Cancel(Error("network_changed"));
  });
  auto run = [&]() -> asio::awaitable<std::pair<boost::system::error_code, boost::system::error_code>> {
    // One hour is far beyond the test's run time, so a prompt end has to come from the cancel.
    asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
    auto [tec] = co_await AwaitOp(ctx, [&](auto tok) { return timer.async_wait(tok); });
    char b[16];
    // Already cancelled: the read is started and cancelled at once.
    auto [rec, n] =
        co_await AwaitOp(ctx, [&](auto tok) { return server.async_read_some(asio::buffer(b), tok); });
    EXPECT_EQ(n, 0u);
    co_return std::pair{tec, rec};
  };
  auto [timer_ec, read_ec] = BlockOn(io.executor(), run());
  canceller.join();
  EXPECT_EQ(timer_ec, asio::error::operation_aborted);
  EXPECT_EQ(read_ec, asio::error::operation_aborted);
  EXPECT_EQ(ctx.Cause()->code(), "network_changed");
}

TEST(AwaitOpTest, CompletedOperationIsUntouchedByALaterCancel) {
  IoPool io(2);
  Context ctx = Context::Root();
  auto run = [&]() -> asio::awaitable<boost::system::error_code> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 1ms);
    auto [ec] = co_await AwaitOp(ctx, [&](auto tok) { return timer.async_wait(tok); });
    // AwaitOp has already returned here, so ec must still hold the timer's success.
    ctx.Cancel();
    co_return ec;
  };
  // An error_code converts to false when it holds no error.
  EXPECT_FALSE(BlockOn(io.executor(), run()));
}

}  // namespace
}  // namespace vumo::runtime
