/*
 * Checks the back-off sequence and the send slots against clocks the tests control, so the
 * expected instants can be compared exactly. FakeClock moves only when a test advances it, and
 * SteppingClock moves at each read. The coroutine tests run Pace on pool threads, so they wait for
 * timers or results before they move time or compare.
 */
#include "app/net/relay_timing.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <condition_variable>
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
  // The tenth reservation leaves the next slot at t0 + 333.33333 ms, so a clock moved on by 1 s is
  // past it and the reservation below starts from now.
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
  // Guards left, which pool threads fill while the test thread counts.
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
  // The send that leaves at once arms no timer, so its arrival is polled for.
  for (int i = 0; i < 2000 && count() < 1; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(count(), 1u);
  for (int i = 1; i < 10; ++i) {
    // Each step reaches one more slot. The arrival must be seen before the next step, because the
    // woken send reads the clock for itself and would otherwise record a later time.
    clock.Advance(kSendSpacing);
    for (int j = 0; j < 20000 && count() < static_cast<std::size_t>(i + 1); ++j)
      std::this_thread::sleep_for(1ms);
    ASSERT_EQ(count(), static_cast<std::size_t>(i + 1));
  }
  std::lock_guard lk(mu);
  EXPECT_EQ(left.front(), t0);
  EXPECT_EQ(left.back() - t0, 9 * kSendSpacing);
  // Nine spacings of 33,333,333 ns are 299.999997 ms, hence the small tolerance.
  const double ms = std::chrono::duration<double, std::milli>(left.back() - t0).count();
  EXPECT_NEAR(ms, 300.0, 0.01);
}

TEST(SendPacerTest, ACancelledWaitReturnsTheCause) {
  runtime::IoPool io(2);
  runtime::FakeClock clock;
  runtime::Context ctx = runtime::Context::Root(clock);
  SendPacer pacer(clock);
  // Takes the slot that is now, so Pace has to wait for the next one; with no wait it would return
  // Ok without looking at the context.
  pacer.Reserve();
  ctx.Cancel(Error("shutdown"));
  Status st = runtime::testing::BlockOn(io.executor(), pacer.Pace(ctx));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().code(), "shutdown");
}

// A clock that moves on by `step` each time it is read, as time passes
// between two reads on a loaded machine, and records the timers armed
// (which never fire).
class SteppingClock final : public runtime::Clock {
 public:
  explicit SteppingClock(runtime::Duration step) : step_(step) {}
  runtime::SteadyTime Now() override {
    std::lock_guard lk(mu_);
    // Returns the time before the step, so the first read gives zero and the second 5 ms.
    runtime::SteadyTime t = now_;
    now_ += step_;
    return t;
  }
  runtime::WallTime WallNow() override { return runtime::WallTime{}; }
  std::unique_ptr<runtime::Timer> CallAt(runtime::SteadyTime at, std::function<void()>) override {
    {
      std::lock_guard lk(mu_);
      armed_.push_back(at);
    }
    cv_.notify_all();
    struct Never final : runtime::Timer {
      void Cancel() override {}
    };
    return std::make_unique<Never>();
  }
  std::vector<runtime::SteadyTime> WaitArmed() {
    // Gives up after 20 s and returns an empty list, which fails the caller's size check instead
    // of hanging.
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, 20s, [&] { return !armed_.empty(); });
    return armed_;
  }

 private:
  const runtime::Duration step_;
  std::mutex mu_;
  std::condition_variable cv_;
  runtime::SteadyTime now_{};
  std::vector<runtime::SteadyTime> armed_;
};

TEST(SendPacerTest, AWaitEndsAtItsSlotWhateverTimePassedBeforeItWasArmed) {
  SteppingClock clock(5ms);
  runtime::Context ctx = runtime::Context::Root(clock);
  SendPacer pacer(clock);
  // Last, so that it stops (and the task with it) before what the task uses goes.
  runtime::IoPool io(1);
  // Say this slot is t. Pace then reads t + 5 ms to reserve and t + 10 ms to measure, leaving
  // 23.333333 ms. Added to a further read at t + 15 ms, that would arm t + 38.333333 ms instead of
  // the slot at t + 33.333333 ms.
  const runtime::SteadyTime first = pacer.Reserve();
  asio::co_spawn(
      io.executor(), [&]() -> asio::awaitable<void> { (void)co_await pacer.Pace(ctx); }, asio::detached);
  std::vector<runtime::SteadyTime> armed = clock.WaitArmed();
  ctx.Cancel(Error("test_done"));
  ASSERT_EQ(armed.size(), 1u);
  EXPECT_EQ(armed[0], first + kSendSpacing);
}

}  // namespace
}  // namespace vumo::app::net
