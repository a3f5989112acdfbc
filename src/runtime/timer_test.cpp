/*
 * Checks sleeps and ticker waits, mostly on a FakeClock that the test thread moves by hand while
 * the tasks run on the fixture's pool. The real clock serves where a prompt cancel or a true lower
 * bound on elapsed time is the point.
 */
#include "runtime/timer.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <thread>

#include "runtime/executor.hpp"
#include "runtime/sync.hpp"
#include "runtime/testing.hpp"

namespace vumo::runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::BlockOn;

class TimerTest : public ::testing::Test {
 protected:
  IoPool io_{2};
  asio::any_io_executor ex() { return io_.executor(); }
};

TEST_F(TimerTest, SleepOnAFakeClockEndsWhenTheClockGetsThere) {
  FakeClock clock;
  Context ctx = Context::Root(clock);
  SteadyTime t0 = clock.Now();
  testing::Slot<std::pair<Status, SteadyTime>> done;
  asio::co_spawn(
      asio::make_strand(ex()),
      [&]() -> asio::awaitable<void> {
        Status st = co_await Sleep(ctx, 30s);
        done.Set({st, clock.Now()});
      },
      asio::detached);
  // The deadline is computed inside the task, so the clock may move only once the timer is
  // registered; an earlier Advance would push the deadline out.
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(29s);
  EXPECT_FALSE(done.WaitFor(20ms));
  clock.Advance(1s);
  auto [st, at] = done.Get();
  EXPECT_TRUE(st.ok());
  EXPECT_EQ(at, t0 + 30s);
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST_F(TimerTest, CancelEndsAPendingSleepWithTheCause) {
  // On the real clock: a sleep of an hour must end promptly on cancel.
  Context ctx = Context::Root();
  // The delay makes it likely that the sleep is already parked, so that the cancel goes through
  // the waiter and not the check at the start.
  std::thread canceller([&] {
    std::this_thread::sleep_for(10ms);
    ctx.Cancel(Error("paused_by_user"));
  });
  Status st = BlockOn(ex(), Sleep(ctx, 1h));
  canceller.join();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().code(), "paused_by_user");
}

TEST_F(TimerTest, RealSleepNeverEndsEarly) {
  Context ctx = Context::Root();
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(BlockOn(ex(), Sleep(ctx, 20ms)).ok());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
}

TEST_F(TimerTest, TickerKeepsItsGridAndDropsMissedTicks) {
  FakeClock clock;
  Context ctx = Context::Root(clock);
  SteadyTime t0 = clock.Now();
  Ticker t(clock, 10s);
  EXPECT_EQ(t.next(), t0 + 10s);
  // 35 s late: one tick at once, then the grid resumes at 40 s.
  clock.Advance(35s);
  // The tick due at 10 s has passed, so Wait returns without parking and needs no further Advance.
  EXPECT_TRUE(BlockOn(ex(), t.Wait(ctx)).ok());
  EXPECT_EQ(t.next(), t0 + 40s);

  testing::Slot<SteadyTime> ticked;
  asio::co_spawn(
      asio::make_strand(ex()),
      [&]() -> asio::awaitable<void> {
        Status st = co_await t.Wait(ctx);
        EXPECT_TRUE(st.ok());
        ticked.Set(clock.Now());
      },
      asio::detached);
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(5s);
  EXPECT_EQ(ticked.Get(), t0 + 40s);
  EXPECT_EQ(t.next(), t0 + 50s);

  t.Reset(3s);
  EXPECT_EQ(t.next(), clock.Now() + 3s);
}

TEST_F(TimerTest, TickerWaitEndsOnAWakeAndKeepsTheTickDue) {
  FakeClock clock;
  Context ctx = Context::Root(clock);
  Ticker t(clock, 5s);
  WakeSignal wake;
  // Notified before anyone waits, with the clock standing still: the wait can end only if the
  // signal remembers the wake.
  wake.Notify();
  auto r = BlockOn(ex(), t.Wait(ctx, wake));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, Ticker::Fired::kWake);
  // The wake left the due time at 5 s, so this wait finds the tick due at once.
  clock.Advance(5s);
  r = BlockOn(ex(), t.Wait(ctx, wake));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, Ticker::Fired::kTick);
  ctx.Cancel(Error("shutdown"));
  r = BlockOn(ex(), t.Wait(ctx, wake));
  EXPECT_EQ(r.error().code(), "shutdown");
}

}  // namespace
}  // namespace vumo::runtime
