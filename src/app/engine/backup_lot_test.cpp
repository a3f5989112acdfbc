/*
 * Checks the batching of photo-backup jobs from both sides: when a queued lot may leave, and how
 * the wake-up for it is timed. The readiness tests queue jobs in a real JobStore whose clock is a
 * number the test sets, then ask backupLotReady at chosen moments and compare the wait in
 * milliseconds. The waker tests run lotWaker on a FakeClock and count callbacks, so nothing here
 * sleeps.
 */
#include "app/engine/backup_lot.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/common/test_tempdir.hpp"
#include "app/store/jobstore.hpp"

namespace vumo::app {
namespace {

using namespace std::chrono_literals;

// Base time in milliseconds; the tests only use offsets from it.
constexpr std::int64_t kT0 = 1767000000000;

class BackupLotTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    store_ = std::make_unique<JobStore>(Path("jobs.json"), nullptr, [this] { return now_.load(); });
    ASSERT_TRUE(store_->Init().ok());
  }

  // Queues one photo-backup job at the given time.
  void QueueAt(std::int64_t t, std::int64_t size = 1024, std::string key = "photo") {
    // Must be set before Add: the job carries no created_at of its own, so the store takes it from
    // this clock.
    now_ = t;
    Job j;
    j.id = NewJobID();
    j.direction = "out";
    j.vumo_id = "dev";
    j.state = "queued";
    j.size = size;
    j.backup_key = std::move(key);
    store_->Add({j});
  }

  std::atomic<std::int64_t> now_{kT0};
  std::unique_ptr<JobStore> store_;
};

TEST_F(BackupLotTest, NothingQueuedIsReady) {
  EXPECT_TRUE(backupLotReady(*store_, kT0).ready);
  // Jobs without a key, and backup jobs not queued, do not count.
  QueueAt(kT0, 1024, "");
  QueueAt(kT0 + 1);
  ASSERT_TRUE(store_
                  ->Update(store_->SelectFirst([](const Job& j) { return !j.backup_key.empty(); }, 1)[0].id,
                           false, [](Job& j) { j.state = "running"; })
                  .ok());
  EXPECT_TRUE(backupLotReady(*store_, kT0 + 2).ready);
}

TEST_F(BackupLotTest, TenItemsAHundredMillisecondsApartWaitForTheFirstPlusOneSecond) {
  for (int i = 0; i < 10; ++i) QueueAt(kT0 + 100 * i);
  LotReadiness r = backupLotReady(*store_, kT0 + 900);
  EXPECT_FALSE(r.ready);
  // The newest item is at +900, so the quiet limit would be +1200; the oldest sets the deadline at
  // +1000, and 1000 - 900 + 1 = 101.
  EXPECT_EQ(r.wait_ms, 101);
  r = backupLotReady(*store_, kT0 + 999);
  EXPECT_FALSE(r.ready);
  EXPECT_EQ(r.wait_ms, 2);
  EXPECT_TRUE(backupLotReady(*store_, kT0 + 1000).ready);
}

TEST_F(BackupLotTest, AQuietSpellOfThreeHundredMillisecondsReleasesTheLot) {
  QueueAt(kT0);
  QueueAt(kT0 + 20);
  QueueAt(kT0 + 50);
  LotReadiness r = backupLotReady(*store_, kT0 + 60);
  EXPECT_FALSE(r.ready);
  // Here the quiet limit wins: 50 + 300 = 350 comes before 1000, and 350 - 60 + 1 = 291.
  EXPECT_EQ(r.wait_ms, 291);
  EXPECT_FALSE(backupLotReady(*store_, kT0 + 349).ready);
  EXPECT_TRUE(backupLotReady(*store_, kT0 + 350).ready);
}

TEST_F(BackupLotTest, AFullLotIsReadyAtOnce) {
  for (int i = 0; i < 63; ++i) QueueAt(kT0 + i);
  EXPECT_FALSE(backupLotReady(*store_, kT0 + 63).ready);
  QueueAt(kT0 + 63);
  EXPECT_TRUE(backupLotReady(*store_, kT0 + 63).ready) << "the 64th item releases the lot";

  // Empties the store so that the item count plays no part and only the sizes can fill the lot.
  ASSERT_TRUE(store_->RemoveWhere([](const Job&) { return true; }).ok());
  QueueAt(kT0 + 100, 100 * 1024 * 1024);
  EXPECT_FALSE(backupLotReady(*store_, kT0 + 100).ready);
  // 100 + 28 = 128 MiB, exactly kLotFullBytes; the limit itself already counts as full.
  QueueAt(kT0 + 101, 28 * 1024 * 1024);
  EXPECT_TRUE(backupLotReady(*store_, kT0 + 101).ready) << "128 MiB in all";
}

class LotWakerTest : public ::testing::Test {
 protected:
  std::function<void()> Count(std::atomic<int>& n) {
    return [&n] { ++n; };
  }
  runtime::FakeClock clock_;
};

TEST_F(LotWakerTest, FiresOnceAfterTheWait) {
  std::atomic<int> fired{0};
  lotWaker w(clock_);
  w.arm(100ms, Count(fired));
  clock_.Advance(99ms);
  EXPECT_EQ(fired, 0);
  clock_.Advance(1ms);
  EXPECT_EQ(fired, 1);
  clock_.Advance(1s);
  EXPECT_EQ(fired, 1);
  // Once fired, a new arm starts a new timer.
  w.arm(50ms, Count(fired));
  clock_.Advance(50ms);
  EXPECT_EQ(fired, 2);
}

TEST_F(LotWakerTest, KeepsAnEarlierTimerAndReplacesALaterOne) {
  std::atomic<int> early{0};
  std::atomic<int> late{0};
  lotWaker w(clock_);
  w.arm(100ms, Count(early));
  w.arm(300ms, Count(late));  // the pending one comes sooner: kept
  EXPECT_EQ(clock_.PendingTimers(), 1u);
  // Goes past both targets, so the later action would show if it had been armed as well.
  clock_.Advance(300ms);
  EXPECT_EQ(early, 1);
  EXPECT_EQ(late, 0);

  std::atomic<int> first{0};
  std::atomic<int> second{0};
  // The timer that fired has its target in the past, so arm does not mistake it for a pending one.
  w.arm(300ms, Count(first));
  w.arm(100ms, Count(second));  // sooner: replaces it
  EXPECT_EQ(clock_.PendingTimers(), 1u);
  clock_.Advance(300ms);
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
}

TEST_F(LotWakerTest, DestroyingTheWakerStopsItsTimer) {
  std::atomic<int> fired{0};
  {
    lotWaker w(clock_);
    w.arm(100ms, Count(fired));
  }
  clock_.Advance(1s);
  EXPECT_EQ(fired, 0);
}

}  // namespace
}  // namespace vumo::app
