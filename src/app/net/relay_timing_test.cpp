#include "app/net/relay_timing.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <mutex>
#include <vector>

#include "runtime/executor.hpp"
#include "runtime/testing.hpp"

namespace vumo::app::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(BackoffTest, DoublesToThirtySecondsAndStartsOverAfterOnline) {
  Backoff b;
  std::vector<runtime::Duration> got;
  for (int i = 0; i < 7; ++i) got.push_back(b.Next(false));
  EXPECT_EQ(got, (std::vector<runtime::Duration>{1s, 2s, 4s, 8s, 16s, 30s, 30s}));
  EXPECT_EQ(b.Next(true), 1s);
  EXPECT_EQ(b.Next(false), 2s);
  EXPECT_EQ(b.Next(false), 4s);
}

TEST(SendPacerTest, SlotsAreAThirtiethApartAndAQuietSpellStartsAtOnce) {
  runtime::FakeClock clock;
  SendPacer pacer(clock);
  auto t0 = clock.Now();
  for (int i = 0; i < 10; ++i) EXPECT_EQ(pacer.Reserve(), t0 + i * kSendSpacing) << i;
  // After the reserved slots have passed, the next send leaves at once.
  clock.Advance(1s);
  EXPECT_EQ(pacer.Reserve(), t0 + 1s);
  EXPECT_EQ(pacer.Reserve(), t0 + 1s + kSendSpacing);
}

TEST(SendPacerTest, TenConcurrentSendsLeaveOverAboutThreeHundredMilliseconds) {
  runtime::IoPool io(4);
  runtime::FakeClock clock;
  runtime::Context ctx = runtime::Context::Root(clock);
  SendPacer pacer(clock);
  auto t0 = clock.Now();
  std::mutex mu;
  std::vector<runtime::SteadyTime> left;
  for (int i = 0; i < 10; ++i) {
    asio::co_spawn(
        asio::make_strand(io.executor()),
        [&]() -> asio::awaitable<void> {
          Status st = co_await pacer.Pace(ctx);
          EXPECT_TRUE(st.ok());
          std::lock_guard lk(mu);
          left.push_back(clock.Now());
        },
        asio::detached);
  }
  auto count = [&] {
    std::lock_guard lk(mu);
    return left.size();
  };
  // One leaves at once; the nine others sleep until their slots.
  ASSERT_TRUE(clock.WaitForTimers(9));
  for (int i = 0; i < 2000 && count() < 1; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(count(), 1u);
  for (int i = 1; i < 10; ++i) {
    clock.Advance(kSendSpacing);
    for (int j = 0; j < 20000 && count() < static_cast<std::size_t>(i + 1); ++j)
      std::this_thread::sleep_for(1ms);
    ASSERT_EQ(count(), static_cast<std::size_t>(i + 1));
  }
  std::lock_guard lk(mu);
  EXPECT_EQ(left.front(), t0);
  EXPECT_EQ(left.back() - t0, 9 * kSendSpacing);
  const double ms = std::chrono::duration<double, std::milli>(left.back() - t0).count();
  EXPECT_NEAR(ms, 300.0, 0.01);
}

TEST(SendPacerTest, ACancelledWaitReturnsTheCause) {
  runtime::IoPool io(2);
  runtime::FakeClock clock;
  runtime::Context ctx = runtime::Context::Root(clock);
  SendPacer pacer(clock);
  pacer.Reserve();
  ctx.Cancel(Error("shutdown"));
  Status st = runtime::testing::BlockOn(io.executor(), pacer.Pace(ctx));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().code(), "shutdown");
}

}  // namespace
}  // namespace vumo::app::net
