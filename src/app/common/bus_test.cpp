/*
 * Checks the bus from one thread first, where TryConsume shows exactly which signals are pending,
 * and then under load from many threads. The single-threaded tests cover merging, unsubscribing
 * and the limit on kept notices. The last test uses the bus as a subscriber should: compare the
 * state, wait for a signal, compare again.
 */
#include "app/common/bus.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "runtime/executor.hpp"
#include "runtime/sync.hpp"
#include "runtime/testing.hpp"

namespace vumo::app {
namespace {

using boost::asio::awaitable;

TEST(BusTest, SignalsMerge) {
  Bus bus;
  BusSubscription a = bus.Subscribe();
  BusSubscription b = bus.Subscribe();
  bus.Changed();
  bus.Changed();
  EXPECT_TRUE(a.signal->TryConsume());
  EXPECT_FALSE(a.signal->TryConsume());
  // b has not read yet: still exactly one signal for both changes.
  EXPECT_TRUE(b.signal->TryConsume());
  EXPECT_FALSE(b.signal->TryConsume());
  bus.Notify("sent", "a.txt", "job1");
  EXPECT_TRUE(a.signal->TryConsume());
  EXPECT_FALSE(a.signal->TryConsume());
}

TEST(BusTest, UnsubscribedReceivesNothing) {
  Bus bus;
  BusSubscription gone = bus.Subscribe();
  BusSubscription kept = bus.Subscribe();
  gone.unsubscribe();
  // The second call finds no entry with its address and leaves the list as it is.
  gone.unsubscribe();
  bus.Changed();
  bus.Notify("paired", "Laptop", "dev1");
  EXPECT_FALSE(gone.signal->TryConsume());
  EXPECT_TRUE(kept.signal->TryConsume());
  // Removing one subscriber twice must not remove another.
  bus.Changed();
  EXPECT_TRUE(kept.signal->TryConsume());
}

TEST(BusTest, UnsubscribeAfterTheBusIsGone) {
  BusSubscription s;
  {
    Bus bus;
    s = bus.Subscribe();
  }
  // The state died with the bus, so the weak pointer yields nothing and the call returns early.
  // The signal itself is still alive because s shares it.
  s.unsubscribe();
  EXPECT_FALSE(s.signal->TryConsume());
}

TEST(BusTest, KeepsTheLastTwentyNotices) {
  Bus bus;
  BusSubscription s = bus.Subscribe();
  for (int i = 1; i <= 25; ++i) bus.Notify("received", "file" + std::to_string(i), "job" + std::to_string(i));
  EXPECT_TRUE(s.signal->TryConsume());
  EXPECT_FALSE(s.signal->TryConsume());
  const NoticeList list = bus.Notices();
  // The count includes the 5 notices already dropped, so it tells how many were added, not how
  // many are kept.
  EXPECT_EQ(list.count, 25u);
  ASSERT_EQ(list.notices.size(), 20u);
  for (int i = 0; i < 20; ++i) {
    // Of 25 notices the first 5 are gone, so index 0 holds file6 and index 19 holds file25.
    EXPECT_EQ(list.notices[i],
              (Notice{"received", "file" + std::to_string(i + 6), "job" + std::to_string(i + 6)}));
  }
}

TEST(BusTest, NoticeJson) {
  EXPECT_EQ(json::EncodeCompact(Notice{"paired", "Laptop", "abc"}),
            R"({"kind":"paired","text":"Laptop","ref":"abc"})");
  // An empty ref leaves its key out of the JSON.
  EXPECT_EQ(json::EncodeCompact(Notice{"paired", "Laptop", ""}), R"({"kind":"paired","text":"Laptop"})");
}

// A subscriber that waits, then reads the state, never misses the last
// change, while changes, notices and other subscribers come and go on other
// threads.
TEST(BusTest, NoChangeIsLostUnderConcurrentSignalling) {
  runtime::IoPool io(2);
  Bus bus;
  constexpr int kWriters = 4, kPerWriter = 2000;
  std::atomic<int> state{0};
  BusSubscription s = bus.Subscribe();
  std::atomic<bool> stop_churn{false};
  // Keeps changing the subscriber list while signals go out, so that adding or removing one entry
  // is shown not to cost s its signal.
  std::thread churn([&] {
    while (!stop_churn.load()) {
      BusSubscription t = bus.Subscribe();
      (void)bus.Notices();
      t.unsubscribe();
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kPerWriter; ++i) {
        // The state changes before the signal. In the other order the subscriber could take the
        // signal, read the old value and then wait for a signal that never comes.
        state.fetch_add(1);
        if (i % 100 == 0) {
          bus.Notify("sent", "w" + std::to_string(w), "");
        } else {
          bus.Changed();
        }
      }
    });
  }
  const Status st = runtime::testing::BlockOn(io.executor(), [&]() -> awaitable<Status> {
    const runtime::Context ctx = runtime::Context::Root().WithTimeout(std::chrono::seconds(60));
    // The state is compared before each wait, so a signal merged from many changes is enough. The
    // 60-second limit turns a lost signal into a failure instead of a hang.
    while (state.load() != kWriters * kPerWriter) {
      const Status waited = co_await s.signal->Wait(ctx);
      if (!waited.ok()) co_return waited;
    }
    co_return Ok();
  }());
  EXPECT_TRUE(st.ok()) << "a change was not signalled";
  // The state reaches 8000 before the last writer has returned from its bus call, so the writers
  // are joined while the bus still exists.
  for (auto& t : writers) t.join();
  stop_churn = true;
  churn.join();
  // Each writer sends a notice at i = 0, 100, up to 1900, which is 20 each and 80 in all.
  EXPECT_EQ(bus.Notices().count, static_cast<std::uint64_t>(kWriters * kPerWriter / 100));
}

}  // namespace
}  // namespace vumo::app
