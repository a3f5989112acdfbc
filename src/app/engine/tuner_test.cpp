#include "app/engine/tuner.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <condition_variable>
#include <mutex>

#include "runtime/executor.hpp"
#include "runtime/testing.hpp"

namespace vumo::app {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(ConcurrencyLimit, SettingWinsThenTunedValueThenEight) {
  EXPECT_EQ(ConcurrencyLimit(3, 5), 3);
  EXPECT_EQ(ConcurrencyLimit(3, 0), 3);
  EXPECT_EQ(ConcurrencyLimit(0, 5), 5);
  EXPECT_EQ(ConcurrencyLimit(0, 0), 8);
}

TEST(Tuner, StartsAtEightAndFirstSampleOnlySetsTheBaseline) {
  concurrencyTuner t = newConcurrencyTuner();
  EXPECT_EQ(t.limit, 8);
  EXPECT_EQ(t.observe(true, 1000), 8);
  EXPECT_EQ(t.baseline, 1000);
  EXPECT_FALSE(t.probing);
}

TEST(Tuner, UnsaturatedSamplesChangeNothing) {
  concurrencyTuner t = newConcurrencyTuner();
  t.observe(true, 1000);
  t.observe(true, 700);
  const concurrencyTuner before = t;
  EXPECT_EQ(t.observe(false, 1), 7);
  EXPECT_EQ(t.baseline, before.baseline);
  EXPECT_EQ(t.probing, before.probing);
}

// Each row is one saturated sample and what the tuner holds after it.
struct Step {
  double rate;
  int limit;
  double baseline;
  bool probing;
  int cooldown;
};

void Replay(concurrencyTuner& t, const std::vector<Step>& steps) {
  int n = 0;
  for (const Step& s : steps) {
    ++n;
    EXPECT_EQ(t.observe(true, s.rate), s.limit) << "sample " << n;
    EXPECT_DOUBLE_EQ(t.baseline, s.baseline) << "sample " << n;
    EXPECT_EQ(t.probing, s.probing) << "sample " << n;
    EXPECT_EQ(t.cooldown, s.cooldown) << "sample " << n;
  }
}

TEST(Tuner, DropsOnSlowdownAndUndoesAStepThatDoesNotPay) {
  concurrencyTuner t = newConcurrencyTuner();
  Replay(t, {
                {1000, 8, 1000, false, 0},  // baseline
                {700, 7, 700, true, 0},     // below 75 %: one step down
                {735, 8, 700, false, 8},    // only 5 % better: undone, cooldown
            });
  EXPECT_FALSE(t.probeDown);
}

TEST(Tuner, KeepsDescendingWhileEachStepPaysThenWaitsBeforeClimbing) {
  concurrencyTuner t = newConcurrencyTuner();
  Replay(t, {
                {1000, 8, 1000, false, 0},
                {700, 7, 700, true, 0},   // drop
                {800, 6, 800, true, 0},   // > 770: kept, one more step down
                {820, 7, 800, false, 8},  // <= 880: undone
            });
  // Eight saturated samples at a steady rate: no upward step.
  double baseline = 800;
  for (int i = 0; i < 8; ++i) {
    baseline = 0.7 * baseline + 0.3 * 820;
    EXPECT_EQ(t.observe(true, 820), 7) << i;
    EXPECT_DOUBLE_EQ(t.baseline, baseline);
    EXPECT_EQ(t.cooldown, 7 - i);
  }
  // Then the tuner climbs, and keeps climbing while it pays.
  EXPECT_EQ(t.observe(true, 820), 8);
  EXPECT_TRUE(t.probing);
  EXPECT_FALSE(t.probeDown);
}

TEST(Tuner, ClimbsOneStepPerPayingSampleAndUndoesAFailedClimb) {
  concurrencyTuner t = newConcurrencyTuner();
  t.limit = 5;
  Replay(t, {
                {1000, 5, 1000, false, 0},
                {1000, 6, 1000, true, 0},   // steady: climb
                {1200, 7, 1200, true, 0},   // > 1100: kept, climb again
                {1250, 6, 1200, false, 8},  // <= 1320: undone downward
            });
}

TEST(Tuner, BoundsHold) {
  concurrencyTuner t = newConcurrencyTuner();
  t.climb();
  EXPECT_EQ(t.limit, 8);
  EXPECT_FALSE(t.probing) << "a step that cannot be taken is not a probe";
  t.limit = 2;
  t.descend();
  EXPECT_EQ(t.limit, 2);
  EXPECT_FALSE(t.probing);
  // A step down that paid off at 3 reaches 2; the next paying sample
  // cannot go lower and leaves the limit at 2.
  t = newConcurrencyTuner();
  t.limit = 3;
  t.baseline = 1000;
  t.descend();
  ASSERT_EQ(t.limit, 2);
  EXPECT_EQ(t.observe(true, 2000), 2);
  EXPECT_FALSE(t.probing);
  // At 2, a slowdown does not step down.
  t.baseline = 1000;
  t.cooldown = 3;
  EXPECT_EQ(t.observe(true, 100), 2);
  EXPECT_FALSE(t.probing);
}

TEST(Tuner, ResetForgetsEverything) {
  concurrencyTuner t = newConcurrencyTuner();
  t.observe(true, 1000);
  t.observe(true, 100);
  t.cooldown = 4;
  t.reset();
  EXPECT_EQ(t.limit, 8);
  EXPECT_EQ(t.baseline, 0);
  EXPECT_FALSE(t.probing);
  EXPECT_FALSE(t.probeDown);
  EXPECT_EQ(t.cooldown, 0);
}

// The loop on a fake clock: each Advance makes one tick, which ends with a
// kick that the test counts.
class TuneLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TunerPorts ports{&sent_, &saturated_, &auto_limit_, [this] { return running_.load(); },
                     [this] {
                       std::lock_guard lk(mu_);
                       ++kicks_;
                       cv_.notify_all();
                     }};
    asio::co_spawn(asio::make_strand(io_.executor()), tuneLoop(ctx_, std::move(ports)),
                   [this](std::exception_ptr) { ended_.Set(true); });
  }
  void TearDown() override {
    ctx_.Cancel();
    ended_.Get();
  }

  // One tick with the given bytes and saturation; returns the limit after it.
  int Tick(std::int64_t bytes, bool saturated) {
    EXPECT_TRUE(clock_.WaitForTimers(1));
    sent_ = bytes;
    saturated_ = saturated;
    int before;
    {
      std::lock_guard lk(mu_);
      before = kicks_;
    }
    clock_.Advance(kTuneEvery);
    std::unique_lock lk(mu_);
    EXPECT_TRUE(cv_.wait_for(lk, 20s, [&] { return kicks_ > before; }));
    EXPECT_EQ(sent_.load(), 0) << "the byte count is taken";
    EXPECT_FALSE(saturated_.load()) << "the saturation mark is taken";
    return auto_limit_.load();
  }

  runtime::FakeClock clock_;
  runtime::IoPool io_{2};
  runtime::Context ctx_ = runtime::Context::Root(clock_);
  std::atomic<std::int64_t> sent_{0};
  std::atomic<bool> saturated_{false};
  std::atomic<int> auto_limit_{0};
  std::atomic<int> running_{1};
  std::mutex mu_;
  std::condition_variable cv_;
  int kicks_ = 0;
  runtime::testing::Slot<bool> ended_;
};

TEST_F(TuneLoopTest, FollowsSaturatedSamplesAndResetsWhenIdle) {
  ASSERT_TRUE(clock_.WaitForTimers(1));
  EXPECT_EQ(auto_limit_.load(), 8) << "8 from the start of the loop";
  EXPECT_EQ(Tick(4000, true), 8);  // 1000 B/s: the baseline
  EXPECT_EQ(Tick(2800, true), 7);  // 700 B/s: one step down
  // Busy without a backlog: nothing changes.
  EXPECT_EQ(Tick(100, false), 7);
  // Idle: back to 8.
  running_ = 0;
  EXPECT_EQ(Tick(0, false), 8);
  // The smoothed rate was forgotten: the next saturated sample is a new
  // baseline, not a slowdown.
  running_ = 1;
  EXPECT_EQ(Tick(400, true), 8);
  EXPECT_EQ(Tick(400, true), 8);
}

}  // namespace
}  // namespace vumo::app
