#include <gtest/gtest.h>

#include "app/engine/engine_fixture.hpp"
#include "app/engine/tuner.hpp"

namespace vumo::app {
namespace {

using namespace std::chrono_literals;
using testing::EngineTest;

constexpr std::int64_t kMiB = 1024 * 1024;

class SchedulerTest : public EngineTest {
 protected:
  void SetConcurrency(int n) {
    SettingsUpdate u;
    u.concurrency = n;
    ASSERT_TRUE(app_->settings().Update(u).ok());
  }
  // Each start as "b:<n>" for a batch of n jobs or "s" for a single send.
  std::vector<std::string> Shapes() {
    std::vector<std::string> v;
    for (const auto& s : transfers_->Starts())
      v.push_back(s.batch ? "b:" + std::to_string(s.ids.size()) : "s");
    return v;
  }
};

TEST_F(SchedulerTest, NothingStartsWhileTheRelayIsOfflineAndQueuedJobsGoWithinOneTickOfOnline) {
  relay_->Set("offline");
  Start(/*loop=*/true);
  Job a = Queue(dev_a_);
  SetOnline(dev_b_, false);
  Job b = Queue(dev_b_);
  engine_->Kick();
  ASSERT_TRUE(WaitPasses(2));
  for (int i = 0; i < 3; ++i) {
    const auto passes = engine_->SchedulePasses();
    clock_.Advance(kScheduleEvery);
    ASSERT_TRUE(WaitPasses(passes + 1));
  }
  EXPECT_TRUE(transfers_->Starts().empty());
  EXPECT_EQ(State(a.id), "queued");
  EXPECT_EQ(State(b.id), "queued");
  EXPECT_TRUE(Woken().empty()) << "no wake-ups while the relay is down";

  relay_->Set("online");
  const auto passes = engine_->SchedulePasses();
  clock_.Advance(kScheduleEvery);
  ASSERT_TRUE(WaitPasses(passes + 1));
  ASSERT_TRUE(transfers_->WaitStarts(1));
  EXPECT_EQ(transfers_->Starts()[0].ids, std::vector<std::string>{a.id});
  EXPECT_EQ(State(a.id), "connecting");
  EXPECT_EQ(State(b.id), "waiting");
  EXPECT_EQ(Woken(), std::vector<std::string>{dev_b_});
}

TEST_F(SchedulerTest, TheEndOfARunStartsTheNextJobWithoutWaitingForATick) {
  Start(/*loop=*/true);
  SetConcurrency(1);
  Job first = Queue(dev_a_);
  Job second = Queue(dev_a_);
  engine_->Kick();
  ASSERT_TRUE(transfers_->WaitStarts(1));
  transfers_->Finish(first.id);
  ASSERT_TRUE(transfers_->WaitStarts(2));
  EXPECT_EQ(transfers_->Starts()[1].ids, std::vector<std::string>{second.id});
  EXPECT_EQ(State(first.id), "done");
}

TEST_F(SchedulerTest, TheLimitHoldsAndSaturatedIsSetAtIt) {
  Start();
  SetConcurrency(2);
  std::vector<Job> jobs;
  for (int i = 0; i < 3; ++i) jobs.push_back(Queue(dev_a_));  // no "batch": singles
  Schedule();
  ASSERT_TRUE(transfers_->WaitStarts(2));
  EXPECT_EQ(app_->runningOut(), 2);
  EXPECT_TRUE(app_->saturated.exchange(false)) << "due work was held back";
  EXPECT_EQ(State(jobs[2].id), "queued");

  // At the limit with the flag still set: nothing starts, the flag stays.
  app_->saturated = true;
  Schedule();
  EXPECT_EQ(State(jobs[2].id), "queued");
  EXPECT_TRUE(app_->saturated.exchange(false));

  // Two runs in flight and one due job: nothing starts, saturated again.
  Schedule();
  EXPECT_EQ(app_->runningOut(), 2);
  EXPECT_TRUE(app_->saturated.exchange(false));
  EXPECT_EQ(State(jobs[2].id), "queued");

  transfers_->Finish(jobs[0].id);
  ASSERT_TRUE(Eventually([&] { return app_->runningOut() == 1; }));
  Schedule();
  ASSERT_TRUE(transfers_->WaitStarts(3));
  EXPECT_EQ(app_->runningOut(), 2);
  EXPECT_FALSE(app_->saturated.load()) << "nothing was left waiting";
  EXPECT_EQ(transfers_->Starts().size(), 3u);

  // With the automatic setting the tuned limit counts.
  SetConcurrency(0);
  app_->autoLimit = 3;
  Queue(dev_a_);
  Queue(dev_a_);
  Schedule();
  ASSERT_TRUE(transfers_->WaitStarts(4));
  EXPECT_EQ(app_->runningOut(), 3);
  EXPECT_TRUE(app_->saturated.load());
}

// A slot counts once when any of its runs is of an outgoing job that
// exists, whichever of them comes first; slots of incoming or unknown jobs
// only, and drained runs, do not count.
TEST_F(SchedulerTest, ASlotCountsWhenAnyOfItsJobsGoesOut) {
  Start();
  auto add = [&](const std::string& id, const std::string& direction) {
    Job j;
    j.id = id;
    j.direction = direction;
    j.vumo_id = dev_a_;
    j.state = "connecting";
    app_->jobs().Add({j});
  };
  add("a-in", "in");
  add("b-out", "out");
  add("c-in", "in");
  add("d-out", "out");
  struct Run {
    std::string key, slot;
  };
  const std::vector<Run> runs = {
      {"a-in", "mixed"},     {"b-out", "mixed"},  // the first is incoming
      {"0-unknown", "lost"}, {"d-out", "lost"},   // the first is no job
      {"c-in", "incoming"},  {"1-unknown", "incoming"},
  };
  std::vector<std::shared_ptr<activeRun>> held;
  for (const Run& r : runs) {
    auto started = app_->beginRunInSlot(r.key, r.slot);
    ASSERT_TRUE(started) << r.key;
    held.push_back(started->run);
  }
  EXPECT_EQ(app_->runningOut(), 2) << "mixed and lost";
  EXPECT_EQ(app_->pipesHeld(), 3) << "an incoming slot holds a pipe too";
  auto drained = app_->beginRunInSlot("d-out-2", "drained");
  ASSERT_TRUE(drained);
  add("d-out-2", "out");
  EXPECT_EQ(app_->runningOut(), 3);
  drained->run->drained.store(true);
  EXPECT_EQ(app_->runningOut(), 2) << "a drained run does not count";
  EXPECT_EQ(app_->pipesHeld(), 4) << "a drained run still holds its pipe";
  for (std::size_t i = 0; i < runs.size(); ++i) app_->endRun(runs[i].key, held[i]);
  app_->endRun("d-out-2", drained->run);
  EXPECT_EQ(app_->runningOut(), 0);
  EXPECT_EQ(app_->pipesHeld(), 0);
}

TEST_F(SchedulerTest, SmallJobsToABatchDeviceStartAsOneBatchAndABigOneSingly) {
  Start();
  Feature(dev_a_, "batch");
  std::vector<Job> small;
  for (int i = 0; i < 3; ++i) small.push_back(Queue(dev_a_, 1024));
  Job big = Queue(dev_a_, 17 * kMiB);
  Schedule();
  ASSERT_TRUE(transfers_->WaitStarts(2));
  auto starts = transfers_->Starts();
  ASSERT_EQ(Shapes(), (std::vector<std::string>{"b:3", "s"}));
  EXPECT_EQ(starts[0].ids, (std::vector<std::string>{small[0].id, small[1].id, small[2].id}));
  EXPECT_EQ(starts[1].ids, std::vector<std::string>{big.id});
  EXPECT_EQ(app_->runningOut(), 2) << "a batch takes one slot";
  for (const Job& j : small) EXPECT_EQ(State(j.id), "connecting");
}

TEST_F(SchedulerTest, SeventySmallJobsGiveBatchesOfSixtyFourAndSix) {
  Start();
  Feature(dev_a_, "batch");
  QueueMany(dev_a_, 70);
  Schedule();
  ASSERT_TRUE(transfers_->WaitStarts(2));
  EXPECT_EQ(Shapes(), (std::vector<std::string>{"b:64", "b:6"}));
  EXPECT_EQ(app_->runningOut(), 2);
}

TEST_F(SchedulerTest, ALoneBatchableJobAndADrainedBatch) {
  Start();
  SetConcurrency(1);
  Feature(dev_a_, "batch");
  Job lone = Queue(dev_a_);
  Schedule();
  ASSERT_TRUE(transfers_->WaitStarts(1));
  EXPECT_EQ(Shapes(), std::vector<std::string>{"s"}) << "a batch needs two jobs";
  transfers_->Finish(lone.id);
  ASSERT_TRUE(Eventually([&] { return app_->runningOut() == 0; }));

  auto jobs = QueueMany(dev_a_, 3);
  Schedule();
  ASSERT_TRUE(transfers_->WaitStarts(2));
  Job next = Queue(dev_a_, 17 * kMiB);
  Schedule();
  EXPECT_EQ(transfers_->Starts().size(), 2u) << "the batch holds the only slot";
  // Once the batch has sent everything it no longer counts.
  const auto batch = transfers_->Starts()[1].ids;
  for (const auto& id : batch) transfers_->Drain(id);
  Schedule();
  ASSERT_TRUE(transfers_->WaitStarts(3));
  EXPECT_EQ(transfers_->Starts()[2].ids, std::vector<std::string>{next.id});
}

// A batch that has sent everything keeps its pipe until its
// acknowledgements are in: it frees a concurrency slot but not a pipe, and
// nothing starts beyond the pipes the relay lets a device hold, nor before
// the relay has said how many that is.
TEST_F(SchedulerTest, DrainedBatchesCountTowardTheRelaysPipeLimit) {
  std::vector<std::function<void(std::int64_t)>> asked;
  std::mutex asked_mu;
  ask_max_pipes_ = [&](std::function<void(std::int64_t)> done) {
    std::lock_guard lk(asked_mu);
    asked.push_back(std::move(done));
  };
  auto answers = [&] {
    std::lock_guard lk(asked_mu);
    return asked;
  };
  Start();
  Feature(dev_a_, "batch");
  QueueMany(dev_a_, 64 * 3);
  Schedule();
  Schedule();
  EXPECT_TRUE(transfers_->Starts().empty()) << "started before the relay's limit was known";
  ASSERT_EQ(answers().size(), 1u) << "one question at a time";
  answers()[0](2);
  Schedule();
  ASSERT_TRUE(transfers_->WaitStarts(2));
  EXPECT_EQ(Shapes(), (std::vector<std::string>{"b:64", "b:64"}));

  const auto first = transfers_->Starts()[0].ids;
  for (const auto& id : first) transfers_->Drain(id);
  EXPECT_EQ(app_->runningOut(), 1);
  EXPECT_EQ(app_->pipesHeld(), 2);
  Schedule();
  EXPECT_EQ(transfers_->Starts().size(), 2u) << "a drained batch still holds its pipe";

  for (const auto& id : first) transfers_->Finish(id);
  Schedule();
  ASSERT_TRUE(transfers_->WaitStarts(3));
  EXPECT_EQ(transfers_->Starts()[2].ids.size(), 64u);
}

// The relay counts a device's incoming pipes against the same limit as its
// outgoing ones: a device that receives holds fewer pipes for its own
// sends, and gets them back as its incoming transfers end.
TEST_F(SchedulerTest, IncomingTransfersCountTowardTheRelaysPipeLimit) {
  ask_max_pipes_ = [](std::function<void(std::int64_t)> done) { done(2); };
  Start();
  Feature(dev_a_, "batch");
  Job in;
  in.id = "incoming-1";
  in.direction = "in";
  in.vumo_id = dev_b_;
  in.state = "running";
  app_->jobs().Add({in});
  auto receiving = app_->beginRunInSlot(in.id, "incoming-batch");
  ASSERT_TRUE(receiving);
  QueueMany(dev_a_, 64 * 3);
  Schedule();
  Schedule();
  ASSERT_TRUE(transfers_->WaitStarts(1));
  Schedule();
  EXPECT_EQ(transfers_->Starts().size(), 1u) << "started beyond the pipes the incoming one leaves";

  app_->endRun(in.id, receiving->run);
  Schedule();
  ASSERT_TRUE(transfers_->WaitStarts(2));
  Schedule();
  EXPECT_EQ(transfers_->Starts().size(), 2u);
}

TEST_F(SchedulerTest, OfflineDevicesWaitAndAreWokenOnce) {
  Start();
  SetOnline(dev_b_, false);
  Job j = Queue(dev_b_);
  Schedule();
  EXPECT_EQ(State(j.id), "waiting");
  EXPECT_EQ(Woken(), std::vector<std::string>{dev_b_});
  // A waiting job of an offline device is not due.
  Schedule();
  EXPECT_EQ(Woken().size(), 1u);
  EXPECT_TRUE(transfers_->Starts().empty());
  SetOnline(dev_b_, true);
  Schedule();
  ASSERT_TRUE(transfers_->WaitStarts(1));
  EXPECT_EQ(State(j.id), "connecting");
}

TEST_F(SchedulerTest, APassReadsABoundedWindowOfDueJobs) {
  Start();
  SetConcurrency(1);
  SetOnline(dev_b_, false);
  // (1 - 0) x 64 + 256 = 320 due jobs per pass: all of them for the offline
  // device, so the job after them is not seen in this pass.
  QueueMany(dev_b_, 320);
  Job after = Queue(dev_a_);
  Schedule();
  EXPECT_TRUE(transfers_->Starts().empty());
  EXPECT_EQ(State(after.id), "queued");
  EXPECT_EQ(app_->jobs().Select([](const Job& j) { return j.state == "waiting"; }).size(), 320u);
  // Waiting jobs of an offline device are not due: the next pass gets to it.
  Schedule();
  ASSERT_TRUE(transfers_->WaitStarts(1));
  EXPECT_EQ(transfers_->Starts()[0].ids, std::vector<std::string>{after.id});
}

TEST_F(SchedulerTest, RetryingJobsAreDueFromTheirNextAttempt) {
  Start();
  Job later = Queue(dev_a_, 10, "retrying");
  Job now = Queue(dev_a_, 10, "retrying");
  const std::int64_t t = NowMs();
  ASSERT_TRUE(app_->jobs().Update(later.id, false, [t](Job& j) { j.next_attempt_at = t + 1; }).ok());
  ASSERT_TRUE(app_->jobs()
                  .Update(now.id, false,
                          [t](Job& j) {
                            j.next_attempt_at = t;
                            j.error = "connection_lost";
                          })
                  .ok());
  // Neither states outside the due ones nor incoming jobs start.
  for (const char* s : {"paused", "paused_vumo", "running", "connecting", "failed", "done", "canceled"}) {
    Queue(dev_a_, 10, s);
  }
  Job in = Queue(dev_a_, 10, "queued");
  ASSERT_TRUE(app_->jobs().Update(in.id, false, [](Job& j) { j.direction = "in"; }).ok());
  Schedule();
  ASSERT_TRUE(transfers_->WaitStarts(1));
  EXPECT_EQ(transfers_->Starts().size(), 1u);
  EXPECT_EQ(transfers_->Starts()[0].ids, std::vector<std::string>{now.id});
  EXPECT_EQ(app_->jobs().Get(now.id)->error, "") << "the error is cleared on start";
  EXPECT_EQ(State(later.id), "retrying");
}

TEST_F(SchedulerTest, AJobWithARunAlreadyRegisteredIsSkipped) {
  Start();
  Job j = Queue(dev_a_);
  auto held = app_->beginRunInSlot(j.id, j.id);
  ASSERT_TRUE(held.has_value());
  Schedule();
  EXPECT_TRUE(transfers_->Starts().empty());
  EXPECT_EQ(State(j.id), "queued");
  app_->endRun(j.id, held->run);
  Schedule();
  EXPECT_TRUE(transfers_->WaitStarts(1));
}

TEST_F(SchedulerTest, TheTunerLoopWorksOnTheApplicationsCounters) {
  tune_ = true;
  Start();
  ASSERT_TRUE(Eventually([&] { return app_->autoLimit.load() == 8; }));
  EXPECT_EQ(engine_->ConcurrencyLimit(), 8);
  app_->saturated = true;
  app_->sentBytes = 4000;
  (void)app_->kick().TryConsume();
  clock_.Advance(kTuneEvery);
  ASSERT_TRUE(Eventually([&] { return app_->kick().TryConsume(); })) << "each tick kicks the scheduler";
  EXPECT_EQ(app_->sentBytes.load(), 0);
  EXPECT_FALSE(app_->saturated.load());
}

// Photo-backup items are held until they form a cluster.
class BackupClusterTest : public SchedulerTest {
 protected:
  void SetUp() override {
    SchedulerTest::SetUp();
    Start(/*loop=*/true);
    Feature(dev_a_, "batch");
    t0_ = NowMs();
  }
  // Queues one backup item now and wakes the scheduler, as the queue does.
  void QueueItem() {
    Job j;
    j.id = NewJobID();
    j.direction = "out";
    j.vumo_id = dev_a_;
    j.name = "IMG_" + j.id.substr(0, 4) + ".jpg";
    j.size = 2048;
    j.state = "queued";
    j.backup_key = "photo-" + j.id;
    const auto passes = engine_->SchedulePasses();
    app_->jobs().Add({j});
    engine_->Kick();
    ASSERT_TRUE(WaitPasses(passes + 1));
  }
  // Moves the clock to t0 + ms, letting the scheduler take each timer.
  void AdvanceTo(std::int64_t ms) {
    while (NowMs() < t0_ + ms) {
      clock_.Advance(1ms);
      // A timer that fired kicks the loop; let that pass finish.
      std::this_thread::sleep_for(200us);
    }
  }
  std::int64_t t0_ = 0;
};

TEST_F(BackupClusterTest, TenItemsAHundredMillisecondsApartLeaveOneSecondAfterTheFirst) {
  for (int i = 0; i < 10; ++i) {
    AdvanceTo(100 * i + 10);
    QueueItem();
  }
  AdvanceTo(1009);
  EXPECT_TRUE(transfers_->Starts().empty());
  AdvanceTo(1011);
  ASSERT_TRUE(transfers_->WaitStarts(1));
  EXPECT_EQ(Shapes(), std::vector<std::string>{"b:10"});
}

TEST_F(BackupClusterTest, ThreeItemsWithinFiftyMillisecondsLeaveThreeHundredAfterTheLast) {
  AdvanceTo(100);
  QueueItem();
  AdvanceTo(125);
  QueueItem();
  AdvanceTo(150);
  QueueItem();
  AdvanceTo(449);
  EXPECT_TRUE(transfers_->Starts().empty());
  AdvanceTo(451);
  ASSERT_TRUE(transfers_->WaitStarts(1));
  EXPECT_EQ(Shapes(), std::vector<std::string>{"b:3"});
}

TEST_F(BackupClusterTest, TheSixtyFourthItemReleasesTheClusterAtOnce) {
  AdvanceTo(100);
  for (int i = 0; i < 63; ++i) QueueItem();
  EXPECT_TRUE(transfers_->Starts().empty());
  QueueItem();
  ASSERT_TRUE(transfers_->WaitStarts(1));
  EXPECT_EQ(Shapes(), std::vector<std::string>{"b:64"});
  EXPECT_LT(NowMs(), t0_ + 150) << "no clock time passed";
}

TEST_F(BackupClusterTest, OrdinaryJobsAreNotHeldBack) {
  AdvanceTo(100);
  QueueItem();
  Job plain = Queue(dev_a_, 17 * kMiB);
  engine_->Kick();
  ASSERT_TRUE(transfers_->WaitStarts(1));
  EXPECT_EQ(transfers_->Starts()[0].ids, std::vector<std::string>{plain.id});
}

}  // namespace
}  // namespace vumo::app
