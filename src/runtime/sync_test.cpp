/*
 * Exercises the wake channels, the semaphore and the mailbox under real thread races and under a
 * clock moved by hand. Coroutines run on the fixture's pool, while the test thread or plain
 * threads notify, push, release or cancel. Results come back through slots that the test thread
 * blocks on, which also keeps it from leaving while a coroutine still refers to its locals. Where
 * the order of a race is open, the checks state what must hold in either order.
 */
#include "runtime/sync.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <thread>

#include "runtime/eventually.hpp"
#include "runtime/executor.hpp"
#include "runtime/probe_executor.hpp"
#include "runtime/testing.hpp"
#include "runtime/timer.hpp"

namespace vumo::runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::BlockOn;

// Four threads let tasks on separate strands overlap for real. As a fixture member the pool
// outlives the locals of a test body.
class SyncTest : public ::testing::Test {
 protected:
  IoPool io_{4};
  asio::any_io_executor ex() { return io_.executor(); }
};

TEST_F(SyncTest, TwoNotifiesGiveOneWake) {
  FakeClock clock;
  Context ctx = Context::Root(clock);
  WakeSignal wake;
  wake.Notify();
  wake.Notify();
  // The pending slot is taken before any parking, so this wait needs neither another thread nor a
  // clock step.
  EXPECT_TRUE(BlockOn(ex(), wake.Wait(ctx)).ok());
  EXPECT_FALSE(wake.TryConsume()) << "the second notify merged into the first";
  wake.Notify();
  EXPECT_TRUE(wake.TryConsume());
  EXPECT_FALSE(wake.TryConsume());
}

TEST_F(SyncTest, WaitUntilEndsAtItsTimeOrOnAWake) {
  FakeClock clock;
  Context ctx = Context::Root(clock);
  WakeSignal wake;
  testing::Slot<Result<bool>> timed;
  asio::co_spawn(
      asio::make_strand(ex()),
      [&]() -> asio::awaitable<void> { timed.Set(co_await wake.WaitUntil(ctx, clock.Now() + 1s)); },
      asio::detached);
  // The task reads the clock itself when it computes its deadline. Were the clock advanced first,
  // the deadline would become t0 + 2s, and with no further advance the wait would never end.
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(1s);
  auto r = timed.Get();
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(*r) << "time came first";

  // This wake is pending before the wait starts, so the wait returns true without the clock
  // moving.
  wake.Notify();
  auto woke = BlockOn(ex(), wake.WaitUntil(ctx, clock.Now() + 1s));
  ASSERT_TRUE(woke.ok());
  EXPECT_TRUE(*woke);
}

TEST_F(SyncTest, CancelledWaitReportsTheCause) {
  Context ctx = Context::Root();
  WakeSignal wake;
  // The pause makes it likely that the wait is already parked, but the result does not depend on
  // it: a cancel that comes first is caught by the check at the start of the wait, with the same
  // cause.
  std::thread canceller([&] {
    std::this_thread::sleep_for(5ms);
    ctx.Cancel(Error("shutdown"));
  });
  Status st = BlockOn(ex(), wake.Wait(ctx));
  canceller.join();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().code(), "shutdown");
  // Already cancelled: fails at once, and a pending wake stays for later.
  wake.Notify();
  // The wait checks its context before it touches the pending flag, so a failed wait leaves the
  // wake for TryConsume.
  EXPECT_EQ(BlockOn(ex(), wake.Wait(ctx)).error().code(), "shutdown");
  EXPECT_TRUE(wake.TryConsume());
}

// Notifies race waits on a four-thread pool: every notify must be seen.
TEST_F(SyncTest, NotifyRacingTheWaitIsNeverLost) {
  // The two signals run in lockstep: the next ping is sent only after the pong for the last one.
  // No two notifies can merge, so woken must reach exactly kRounds, and a single lost wake would
  // hang both sides.
  WakeSignal ping, pong;
  Context ctx = Context::Root();
  constexpr int kRounds = 5000;
  std::atomic<int> woken{0};
  // The coroutine reaches its captures through this lambda object, so the lambda has to stay a
  // named local until the coroutine has ended.
  auto consumer = [&]() -> asio::awaitable<Status> {
    for (int i = 0; i < kRounds; ++i) {
      if (auto st = co_await ping.Wait(ctx); !st.ok()) co_return st;
      woken++;
      pong.Notify();
    }
    co_return Ok();
  };
  auto producer = [&]() -> asio::awaitable<Status> {
    for (int i = 0; i < kRounds; ++i) {
      ping.Notify();
      if (auto st = co_await pong.Wait(ctx); !st.ok()) co_return st;
    }
    co_return Ok();
  };
  testing::Slot<Status> consumed;
  asio::co_spawn(
      asio::make_strand(ex()), [&]() -> asio::awaitable<void> { consumed.Set(co_await consumer()); },
      asio::detached);
  EXPECT_TRUE(BlockOn(ex(), producer()).ok());
  EXPECT_TRUE(consumed.Get().ok());
  EXPECT_EQ(woken.load(), kRounds);
}

// A notify that races a cancel of the waiter either wakes it or stays
// pending; it never disappears, and it is never delivered twice.
TEST_F(SyncTest, NotifyRacingACancelIsKeptOrDelivered) {
  constexpr int kRounds = 1000;
  int delivered = 0, kept = 0;
  for (int i = 0; i < kRounds; ++i) {
    WakeSignal wake;
    Context ctx = Context::Root();
    std::atomic<bool> parked{false};
    testing::Slot<Status> res;
    asio::co_spawn(
        asio::make_strand(ex()),
        [&]() -> asio::awaitable<void> {
          // Set just before the wait begins, so it does not prove that the waiter is queued. The
          // notify may find an empty queue, a queued waiter or one just cancelled, and the check
          // below holds for all three.
          parked = true;
          res.Set(co_await wake.Wait(ctx));
        },
        asio::detached);
    while (!parked) std::this_thread::yield();
    std::thread a([&] { wake.Notify(); });
    std::thread b([&] { ctx.Cancel(Error("shutdown")); });
    a.join();
    b.join();
    Status st = res.Get();
    // Both threads are joined and the wait has ended, so nothing can change the flag any more: a
    // failed wait must have left it set, a successful one must have left it clear.
    bool pending = wake.TryConsume();
    if (st.ok()) {
      EXPECT_FALSE(pending) << "round " << i << ": a wake delivered and also left pending";
      delivered++;
    } else {
      EXPECT_TRUE(pending) << "round " << i << ": the wake was lost";
      kept++;
    }
  }
  EXPECT_EQ(delivered + kept, kRounds);
}

TEST_F(SyncTest, EventReleasesEveryWaiterAndLaterOnes) {
  Event ev;
  Context ctx = Context::Root();
  constexpr int kWaiters = 16;
  std::atomic<int> done{0};
  testing::Slot<> all;
  for (int i = 0; i < kWaiters; ++i) {
    asio::co_spawn(
        asio::make_strand(ex()),
        [&]() -> asio::awaitable<void> {
          Status st = co_await ev.Wait(ctx);
          EXPECT_TRUE(st.ok());
          // The increment hands each task a different number, so exactly one of them sees 16 and
          // fills the slot.
          if (++done == kWaiters) all.Set(true);
        },
        asio::detached);
  }
  // Some tasks may not have reached their wait yet. They find the event set under its lock and
  // return without parking.
  ev.Set();
  all.Get();
  EXPECT_TRUE(ev.IsSet());
  EXPECT_TRUE(BlockOn(ex(), ev.Wait(ctx)).ok());
  // The set flag is looked at before the deadline comes into play, so even a time at the clock's
  // epoch gives true.
  auto r = BlockOn(ex(), ev.WaitUntil(ctx, SteadyTime{}));
  EXPECT_TRUE(r.ok() && *r) << "a set event wins over a past time";
}

// A wait completed on a thread of no pool (a clock's, a worker's) resumes
// its task only once that thread holds no copy of the task's executor: the
// task may end at once and its pool be destroyed, and a strand let go after
// that touches freed memory.
TEST_F(SyncTest, AWaitCompletedElsewhereResumesOnlyOnceTheCompleterLetsGoOfTheExecutor) {
  // The completer sets the event once the task is parked (its wait has
  // armed its deadline on the clock). A set that still comes just before
  // the task's handler is stored completes nothing over there; rounds go
  // on until one did.
  bool completed_elsewhere = false;
  for (int round = 0; round < 20 && !completed_elsewhere; ++round) {
    testing::ProbeState state;
    state.inner = ex();
    Event ev;
    FakeClock clock;
    Context ctx = Context::Root(clock);
    testing::Slot<Status> woke;
    asio::co_spawn(
        testing::ProbeExecutor(&state),
        [&]() -> asio::awaitable<void> {
          // Nobody advances this clock, so the hour never passes. The deadline is there to arm a
          // timer, which tells the completer that the task is parking.
          Result<bool> r = co_await ev.WaitUntil(ctx, clock.Now() + 1h);
          state.resumed.store(true);
          // Folds three results into one status, so that the ok() check below also rules out a
          // time-out.
          woke.Set(!r.ok() ? Status(r.error()) : *r ? Ok() : Status(Error("timed_out")));
        },
        asio::detached);
    std::thread completer([&] {
      // Stored before the event is set, so the id is in place by the time the completion runs.
      state.completer.store(std::this_thread::get_id());
      EXPECT_TRUE(clock.WaitForTimers(1, testing::kBound));
      ev.Set();
    });
    EXPECT_TRUE(woke.Get().ok());
    completer.join();
    EXPECT_EQ(state.late.load(), 0) << "round " << round;
    completed_elsewhere = state.seen.load() > 0;
    // The task's executor was built from the address of state, a local of this round, so the round
    // waits for live to drop to zero before state goes away.
    ASSERT_TRUE(runtime::testing::Eventually([&] { return state.live.load() == 0; })) << "round " << round;
  }
  EXPECT_TRUE(completed_elsewhere);
}

// One deadline shared by three waits of different kinds (as a shutdown
// waits for several runs against one timer): the first wait ends when its
// event is set, the second at the deadline, the third at once after it.
TEST_F(SyncTest, OneSharedDeadlineOverThreeWaits) {
  FakeClock clock;
  SteadyTime t0 = clock.Now();
  Context ctx = Context::Root(clock).WithTimeout(5s, Error("stop_timeout"));
  Event first, second;
  WakeSignal third;
  struct Step {
    Status st;
    SteadyTime at;
  };
  // Only the task appends here, and the test thread reads after finished is set, so no lock is
  // needed.
  std::vector<Step> steps;
  testing::Slot<> finished, first_done;
  asio::co_spawn(
      asio::make_strand(ex()),
      [&]() -> asio::awaitable<void> {
        Status a = co_await first.Wait(ctx);
        steps.push_back({a, clock.Now()});
        first_done.Set(true);
        Status b = co_await second.Wait(ctx);
        steps.push_back({b, clock.Now()});
        Status c = co_await third.Wait(ctx);
        steps.push_back({c, clock.Now()});
        // The sleep asks for an hour, but the clock stands still at the deadline. Only the expired
        // context can end it, and without that finished would not be set.
        Status d = co_await Sleep(ctx, 1h);
        steps.push_back({d, clock.Now()});
        finished.Set(true);
      },
      asio::detached);
  clock.Advance(1s);
  first.Set();
  // The clock must not move until the first step has recorded its time, or that step would show
  // more than t0 + 1s.
  first_done.Get();
  // 1s + 3999ms puts the clock at t0 + 4.999s, one millisecond short of the deadline, and the next
  // advance lands on it exactly.
  clock.Advance(3999ms);
  EXPECT_FALSE(finished.WaitFor(50ms)) << "nothing may end before the deadline";
  clock.Advance(1ms);
  finished.Get();
  ASSERT_EQ(steps.size(), 4u);
  EXPECT_TRUE(steps[0].st.ok());
  EXPECT_EQ(steps[0].at, t0 + 1s);
  for (int i = 1; i < 4; ++i) {
    ASSERT_FALSE(steps[i].st.ok());
    EXPECT_EQ(steps[i].st.error().code(), "stop_timeout");
    EXPECT_EQ(steps[i].at, t0 + 5s);
  }
}

TEST_F(SyncTest, FifthItemIntoAMailboxOfFourIsDropped) {
  Mailbox<int, 4> box;
  for (int i = 1; i <= 4; ++i) EXPECT_TRUE(box.TryPush(i));
  // With four items held the size has reached the capacity, so 5 is refused and the queue keeps 1
  // to 4 in order.
  EXPECT_FALSE(box.TryPush(5));
  EXPECT_EQ(box.size(), 4u);
  Context ctx = Context::Root();
  for (int i = 1; i <= 4; ++i) {
    auto r = BlockOn(ex(), box.Pop(ctx));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, i);
  }
  EXPECT_FALSE(box.TryPop().has_value());
  EXPECT_TRUE(box.TryPush(6)) << "room again once emptied";
  EXPECT_EQ(box.TryPop(), 6);
}

TEST_F(SyncTest, MailboxPopWaitsAndEndsWithTheCause) {
  // A move-only item type makes the test fail to compile if the mailbox copies an item on its way
  // through.
  Mailbox<std::unique_ptr<int>, 2> box;
  Context ctx = Context::Root();
  testing::Slot<Result<std::unique_ptr<int>>> got;
  asio::co_spawn(
      asio::make_strand(ex()), [&]() -> asio::awaitable<void> { got.Set(co_await box.Pop(ctx)); },
      asio::detached);
  // The push may come before or after the pop parks. A woken pop goes back to the queue and takes
  // the item from there, so both orders give 7.
  EXPECT_TRUE(box.TryPush(std::make_unique<int>(7)));
  auto r = got.Get();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(**r, 7);

  ctx.Cancel(Error("superseded"));
  // Pop looks for items before the context matters. The box is empty here, so the wait itself has
  // to report the cause.
  auto c = BlockOn(ex(), box.Pop(ctx));
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().code(), "superseded");
}

TEST_F(SyncTest, MailboxManyProducersAndConsumersLoseNothingAccepted) {
  Mailbox<int, 4> box;
  Context ctx = Context::Root();
  constexpr int kProducers = 4, kPerProducer = 2000, kConsumers = 3;
  std::atomic<long> accepted_sum{0}, received_sum{0};
  std::atomic<int> accepted{0}, received{0}, producers_left{kProducers};
  Event producers_done;
  testing::Slot<> consumers_done;
  std::atomic<int> consumers_left{kConsumers};
  for (int c = 0; c < kConsumers; ++c) {
    asio::co_spawn(
        asio::make_strand(ex()),
        [&]() -> asio::awaitable<void> {
          for (;;) {
            auto r = co_await box.Pop(ctx);
            if (!r.ok()) break;
            received_sum += *r;
            received++;
          }
          if (--consumers_left == 0) consumers_done.Set(true);
        },
        asio::detached);
  }
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        // Gives every push its own value: producer 0 sends 1 to 2000, producer 3 sends 6001 to
        // 8000. Comparing sums as well as counts can then show an item received twice in place of
        // another.
        int v = p * kPerProducer + i + 1;
        if (box.TryPush(v)) {
          accepted_sum += v;
          accepted++;
        } else {
          std::this_thread::yield();
        }
      }
    });
  }
  for (auto& t : producers) t.join();
  // Let the consumers drain what was accepted, then stop them.
  for (int i = 0; i < 20000 && received.load() < accepted.load(); ++i) std::this_thread::sleep_for(1ms);
  // Cancelled only after the drain, because a parked pop that is cancelled returns the cause
  // without looking at the queue again. Items still queued could then stay uncounted.
  ctx.Cancel(Error("shutdown"));
  consumers_done.Get();
  EXPECT_EQ(received.load(), accepted.load());
  EXPECT_EQ(received_sum.load(), accepted_sum.load());
  EXPECT_GT(accepted.load(), 0);
}

TEST_F(SyncTest, SemaphoreBoundsConcurrencyAndACancelledWaiterTakesNoPermit) {
  AsyncSemaphore sem(2);
  Context ctx = Context::Root();
  std::atomic<int> inside{0}, peak{0}, finished{0};
  testing::Slot<> all;
  constexpr int kTasks = 12;
  for (int i = 0; i < kTasks; ++i) {
    asio::co_spawn(
        asio::make_strand(ex()),
        [&]() -> asio::awaitable<void> {
          for (int k = 0; k < 50; ++k) {
            Status st = co_await sem.Acquire(ctx);
            EXPECT_TRUE(st.ok());
            SemaphoreGuard g(sem);
            int now = ++inside;
            int p = peak.load();
            // Raises peak to now unless it is already as high. A failed exchange reloads p, so the
            // loop ends once another task has stored an equal or larger value.
            while (now > p && !peak.compare_exchange_weak(p, now)) {
            }
            // Suspends the task while it holds its permit, so that others run and contend for the
            // semaphore.
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            // Counted down before the guard gives the permit back at the end of the round; the
            // other order could show three inside with only two permits.
            --inside;
          }
          if (++finished == kTasks) all.Set(true);
        },
        asio::detached);
  }
  all.Get();
  EXPECT_LE(peak.load(), 2);
  // Each guard is gone before its task counts itself finished, so both permits are back by now.
  EXPECT_EQ(sem.available(), 2u);

  // A waiter cancelled while queued must not swallow a permit.
  ASSERT_TRUE(sem.TryAcquire());
  ASSERT_TRUE(sem.TryAcquire());
  Context waiter = Context::Root();
  testing::Slot<Status> cancelled;
  asio::co_spawn(
      asio::make_strand(ex()),
      [&]() -> asio::awaitable<void> { cancelled.Set(co_await sem.Acquire(waiter)); }, asio::detached);
  // Gives the waiter time to queue. If the cancel still comes first, Acquire fails on its opening
  // check with the same code.
  std::this_thread::sleep_for(5ms);
  waiter.Cancel(Error("canceled_by_user"));
  EXPECT_EQ(cancelled.Get().error().code(), "canceled_by_user");
  sem.Release();
  EXPECT_TRUE(BlockOn(ex(), sem.Acquire(ctx)).ok());
  // Two permits were taken, one released and one acquired again, which leaves none.
  EXPECT_FALSE(sem.TryAcquire());
}

}  // namespace
}  // namespace vumo::runtime
