/*
 * Checks how the application object is built, run and shut down, and how it tracks transfer runs,
 * samples their progress and hands replies to waiters. A shared fixture passes New a wiring of
 * recording fakes and reads their journal to check order. Tests of Run drive it as a coroutine on
 * a pool of threads while the test thread watches through slots, counters and the journal. Time
 * inside the application comes from a fake clock, so a test first waits until a timer is
 * registered and then advances the clock by hand. StartApp must come before tests begin runs, and
 * TearDown stops whatever StartApp left running.
 */
#include "app/core/app.hpp"

#include <gtest/gtest.h>
#include <utime.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/common/test_tempdir.hpp"
#include "app/store/jsonfile.hpp"
#include "applog/memory_sink.hpp"
#include "base/fsutil.hpp"
#include "runtime/testing.hpp"
#include "runtime/timer.hpp"

namespace vumo::app {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using runtime::testing::Slot;

// Records in order what New and Run did.
struct Journal {
  // Guards steps, because loops and the final flush record from pool threads while the test thread
  // reads.
  std::mutex mu;
  std::vector<std::string> steps;
  void Add(std::string s) {
    std::lock_guard lk(mu);
    steps.push_back(std::move(s));
  }
  // Returns a copy made under the lock, so a test can search the steps while loops still add to
  // them.
  std::vector<std::string> Get() {
    std::lock_guard lk(mu);
    return steps;
  }
};

// Stands for the photo backup with a chosen outcome: Init fails when an error was given, and Flush
// fails each time. The recorded step is added before the failure is returned, so the journal shows
// the call in both cases.
class RecordingBackup final : public PhotoBackup {
 public:
  RecordingBackup(Journal& j, std::optional<Error> init_error) : j_(j), init_error_(std::move(init_error)) {}
  Status Init() override {
    j_.Add("backup.init");
    if (init_error_) return *init_error_;
    return Ok();
  }
  Status Flush() override {
    j_.Add("backup.flush");
    // Failing here lets the Run test check that a flush error at the end is logged and does not
    // keep Run from returning.
    return Error("disk_full");
  }

 private:
  // Held by reference, so the journal must outlive the service. The fixture declares journal_
  // before app_, and members are destroyed in reverse order.
  Journal& j_;
  std::optional<Error> init_error_;
};

// A service whose Init is recorded as "<name>.init".
template <class Service>
class RecordingInit final : public Service {
 public:
  RecordingInit(Journal& j, std::string name) : j_(j), name_(std::move(name)) {}
  Status Init() override {
    j_.Add(name_ + ".init");
    return Ok();
  }

 private:
  Journal& j_;
  std::string name_;
};

// A builder recorded as `name` whose service records its Init.
template <class Service>
Wiring::Builder<Service> RecordedInit(Journal& j, std::string name) {
  // The name is copied into the builder because the builder runs later, inside New. Building adds
  // "shares" and Init adds "shares.init", so a test can tell the two moments apart.
  return [&j, name](App&) -> Result<std::shared_ptr<Service>> {
    j.Add(name);
    return std::shared_ptr<Service>(std::make_shared<RecordingInit<Service>>(j, name));
  };
}

// Like RecordedInit, but for services made by a plain function. Just the building is recorded, so
// these names have no ".init" step in the journal.
template <class T>
Wiring::Builder<T> Recorded(Journal& j, std::string name, std::shared_ptr<T> (*make)()) {
  return [&j, name, make](App&) -> Result<std::shared_ptr<T>> {
    j.Add(name);
    return make();
  };
}

// Holds the application with its fakes and pools. Tests that just need New call Make and keep the
// result in a local; tests that need Run call StartApp, which fills app_ and ctx_.
class AppTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    root_ = Path("root");
    sink_ = std::make_shared<applog::MemorySink>();
    log_ = std::make_shared<applog::Logger>(sink_, applog::Level::kDebug);
  }
  void TearDown() override {
    // A failed ASSERT leaves a test early with Run still going on the pool. Run uses the fixture's
    // members and files, so it has to end before they are removed. StopApp clears running_, so a
    // test that stopped the application itself does not stop it twice.
    if (running_) StopApp();
    TempDirTest::TearDown();
  }

  Wiring RecordingWiring(std::optional<Error> backup_error = std::nullopt) {
    Wiring w;
    // The builders capture the journal through this reference, not the local Wiring or the
    // function's frame, so they stay valid after the function returns.
    Journal& j = journal_;
    w.shares = RecordedInit<ShareStore>(j, "shares");
    w.thumbs = Recorded(j, "thumbs", NewIdleThumbCache);
    w.relay = Recorded(j, "relay", NewIdleRelayClient);
    w.pairing = Recorded(j, "pairing", NewIdlePairing);
    // Written out because Recorded takes a function pointer, which cannot carry backup_error. The
    // error is copied, and an empty one makes Init succeed.
    w.backup = [&j, backup_error](App&) -> Result<std::shared_ptr<PhotoBackup>> {
      j.Add("backup");
      return std::shared_ptr<PhotoBackup>(std::make_shared<RecordingBackup>(j, backup_error));
    };
    w.nearby = Recorded(j, "nearby", NewIdleNearby);
    w.once = Recorded(j, "once", NewIdleOnce);
    w.invites = RecordedInit<Invites>(j, "invites");
    w.family = RecordedInit<Family>(j, "family");
    return w;
  }

  // A loop that records that it was started and then waits for the end.
  Wiring::Loop Loop(std::string name) {
    // This lambda is not itself a coroutine: it records the name when called and returns the
    // awaitable from WaitEnd. The journal therefore shows the order in which Run calls the loops,
    // whichever pool thread later resumes them. With co_await in this body the record could wait
    // until the awaitable is first resumed.
    return [this, name](App&, runtime::Context ctx) -> asio::awaitable<void> {
      journal_.Add(name);
      return WaitEnd(std::move(ctx));
    };
  }
  static asio::awaitable<Status> Fail() { co_return Error("port_busy"); }
  static asio::awaitable<void> WaitEnd(runtime::Context ctx) {
    // Nothing sets this event, so the wait ends through the context alone. Its status carries no
    // news for the loop and is dropped.
    runtime::Event never;
    (void)co_await never.Wait(ctx);
  }

  // Without workers the application runs no job-store saver, whose timers
  // would mix with those a test counts.
  Result<std::shared_ptr<App>> Make(Wiring w, bool workers = true) {
    App::Options o;
    // The application keeps working with the fixture's clock through this pointer, so its delays
    // pass when a test advances the clock.
    o.clock = &clock_;
    o.workers = workers ? &workers_ : nullptr;
    o.wiring = std::move(w);
    return App::New(root_, log_, std::move(o));
  }

  // Builds the application with a scheduler that says when it began, runs
  // it, and waits until Run has reached the scheduler.
  void StartApp(Wiring w = {}, bool workers = false) {
    // Replaces any schedule the caller put in the wiring. As in Loop, the body runs at the call,
    // so scheduling_ is set as soon as Run asks for the scheduler, before its first wait.
    w.schedule = [this](App& a, runtime::Context ctx) -> asio::awaitable<void> {
      scheduling_.Set(true);
      return IdleUntilEnd(a, std::move(ctx));
    };
    auto made = Make(std::move(w), workers);
    ASSERT_TRUE(made.ok()) << made.error().text();
    app_ = *made;
    // A fresh root on the fake clock. StopApp cancels this same context to end Run.
    ctx_ = runtime::Context::Root(clock_);
    running_ = true;
    asio::co_spawn(
        asio::make_strand(io_.executor()),
        [app = app_, ctx = ctx_, done = &run_done_]() -> asio::awaitable<void> {
          co_await app->Run(ctx);
          done->Set(true);
        },
        asio::detached);
    // Blocks until the scheduler has been called. From then on tests can begin runs and use
    // baseContext(), both of which are refused or empty before Run.
    scheduling_.Get();
  }
  asio::awaitable<void> IdleUntilEnd(App& a, runtime::Context ctx) {
    for (;;) {
      // An error means the context has ended and the loop must stop. A successful wait is a kick,
      // counted for KickedAfter.
      Status st = co_await a.kick().Wait(ctx);
      if (!st.ok()) break;
      kicks_.fetch_add(1);
    }
  }
  void StopApp() {
    // Ends Run from outside. The loop below then alternates 20 ms of real waiting with 1 s of fake
    // time, so at most about 2 s of real time and 100 s of fake time pass before the final Get.
    ctx_.Cancel(Error("test_over"));
    // Runs left registered by a test would hold stopAll for its full wait.
    for (int i = 0; i < 100 && !run_done_.WaitFor(20ms); ++i) clock_.Advance(1s);
    run_done_.Get();
    running_ = false;
  }

  // Fills the fields these tests depend on and leaves the rest at their defaults; the jobs differ
  // in id, direction and state.
  Job MakeJob(std::string id, std::string direction, std::string state) {
    Job j;
    j.id = std::move(id);
    j.direction = std::move(direction);
    j.vumo_id = "abcdefghijklmnop";
    j.name = "f";
    j.state = std::move(state);
    return j;
  }

  std::string root_;
  std::shared_ptr<applog::MemorySink> sink_;
  std::shared_ptr<applog::Logger> log_;
  Journal journal_;
  // The clock and the pools are declared before app_, so they are destroyed after the fixture has
  // let go of the application that points to them.
  runtime::FakeClock clock_;
  runtime::IoPool io_{4};
  runtime::WorkerPool workers_{2};
  std::shared_ptr<App> app_;
  runtime::Context ctx_ = runtime::Context::Background();
  bool running_ = false;
  Slot<bool> scheduling_;
  Slot<bool> run_done_;
  // Atomic because the scheduler adds to it on a pool thread while the test thread polls it.
  std::atomic<int> kicks_{0};

  // Waits until the scheduler has taken more than `seen` kicks.
  bool KickedAfter(int seen) {
    // Polls in real time for up to 2000 times 5 ms, about 10 s. Callers must read kicks_ before
    // the action under test; read afterwards, it may already include the kick and the wait would
    // fail.
    for (int i = 0; i < 2000; ++i) {
      if (kicks_.load() > seen) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
};

TEST_F(AppTest, NewBuildsAndLoadsInOrder) {
  auto app = Make(RecordingWiring());
  ASSERT_TRUE(app.ok()) << app.error().text();
  // Shares and thumbs are both built before the share store is loaded. Later services are built
  // and initialised one by one, so "backup.init" comes before "nearby".
  EXPECT_EQ(journal_.Get(), (std::vector<std::string>{"shares", "thumbs", "shares.init", "relay", "pairing",
                                                      "backup", "backup.init", "nearby", "once", "invites",
                                                      "invites.init", "family", "family.init"}));
  EXPECT_EQ(Mode(root_), 0700u);
  EXPECT_EQ(Mode(root_ + "/spool"), 0700u);
  EXPECT_TRUE(Exists(root_ + "/identity.json"));
  EXPECT_EQ((*app)->spool(), root_ + "/spool");
  EXPECT_FALSE((*app)->baseContext().has_value());
  EXPECT_FALSE((*app)->beginRunInSlot("j", "j").has_value()) << "no runs before Run";
  EXPECT_FALSE(Exists(root_ + "/settings.json")) << "loading writes nothing";
}

// What a crashed or killed writer left in the data root goes at start-up;
// a write that may still be going on in another process is left alone.
TEST_F(AppTest, NewClearsStaleTemporaryFiles) {
  std::filesystem::create_directories(root_);
  WriteAll(root_ + "/settings.json.tmp", "old fixed name");
  WriteAll(root_ + "/jobs.json.tmp-Xy12Zq", "a crash");
  WriteAll(root_ + "/vumos.json.tmp-Ab34Cd", "in progress elsewhere");
  // Twice the stale limit puts both files clearly past it. The third file keeps its fresh time and
  // so counts as a write in progress.
  const std::time_t long_ago = std::time(nullptr) - 2 * kTempFileStale.count();
  struct utimbuf t {
    // The access time and the modification time, both set to the old moment.
    long_ago, long_ago
  };
  for (const char* name : {"/settings.json.tmp", "/jobs.json.tmp-Xy12Zq"}) {
    ASSERT_EQ(::utime((root_ + name).c_str(), &t), 0);
  }
  auto app = Make(RecordingWiring());
  ASSERT_TRUE(app.ok()) << app.error().text();
  EXPECT_FALSE(Exists(root_ + "/settings.json.tmp"));
  EXPECT_FALSE(Exists(root_ + "/jobs.json.tmp-Xy12Zq"));
  EXPECT_TRUE(Exists(root_ + "/vumos.json.tmp-Ab34Cd"));
}

TEST_F(AppTest, StoresLoadInOrderAndTheFirstErrorStops) {
  struct Case {
    std::vector<std::string> damaged;  // files holding bad JSON
    std::string failing;               // the file named by the error
    bool shares_loaded;
  };
  // Each case repairs the file that failed before it, so the error moves one store further. Shares
  // load in the last case alone, which places them after vumos.json and before jobs.json.
  const Case cases[] = {
      {{"settings.json", "vumos.json", "jobs.json"}, "settings.json", false},
      {{"vumos.json", "jobs.json"}, "vumos.json", false},
      {{"jobs.json"}, "jobs.json", true},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(root_);
    ASSERT_TRUE(MakeDirs(root_, 0700).ok());
    for (const auto& f : c.damaged) WriteAll(root_ + "/" + f, "{not json");
    // The journal is shared by the cases; without this the "shares.init" of an earlier case could
    // be counted again.
    journal_.steps.clear();
    auto app = Make(RecordingWiring());
    ASSERT_FALSE(app.ok()) << c.failing;
    EXPECT_NE(app.error().text().find(c.failing), std::string::npos) << app.error().text();
    auto steps = journal_.Get();
    EXPECT_EQ(std::count(steps.begin(), steps.end(), "shares.init"), c.shares_loaded ? 1 : 0) << c.failing;
    EXPECT_EQ(std::count(steps.begin(), steps.end(), "relay"), 0) << "services come after the stores";
  }
}

TEST_F(AppTest, ServiceErrorStopsTheBuild) {
  auto app = Make(RecordingWiring(Error("backup_damaged")));
  ASSERT_FALSE(app.ok());
  EXPECT_EQ(app.error().code(), "backup_damaged");
  // The backup was built and its Init called, so the last step is "backup.init" and not "nearby",
  // which would come next.
  EXPECT_EQ(journal_.Get().back(), "backup.init") << "nothing is built after the failure";
}

TEST_F(AppTest, RunStartsLoopsInOrderAndFlushesAtTheEnd) {
  Wiring w = RecordingWiring();
  // Records at the call and then fails. The steps expected after "direct" show that Run logs this
  // error and goes on.
  w.start_direct = [this](App&, runtime::Context) -> asio::awaitable<Status> {
    journal_.Add("direct");
    return Fail();
  };
  w.ready = Loop("ready");
  w.enroll = Loop("enroll");
  w.watch_relay = Loop("relay watch");
  w.watch_network = Loop("network watch");
  w.tune = Loop("tuner");
  w.demo = Loop("demo");
  w.part_sweep = Loop("part sweep");
  w.clean_spool = [this](App&) { journal_.Add("clean spool"); };
  // The worker pool is needed here because the test watches the job store's saver, which does not
  // run without it.
  StartApp(std::move(w), /*workers=*/true);
  auto steps = journal_.Get();
  // The steps before "direct" come from New and are checked elsewhere, so the comparison starts
  // here.
  auto first = std::find(steps.begin(), steps.end(), "direct");
  ASSERT_NE(first, steps.end());
  // Loops record when they are started, which is in Run's order; the relay,
  // sampler, thumbnail and nearby loops are the services' own.
  EXPECT_EQ(std::vector<std::string>(first, steps.end()),
            (std::vector<std::string>{"direct", "ready", "enroll", "relay watch", "network watch", "tuner",
                                      "demo", "part sweep", "clean spool"}));
  EXPECT_NE(sink_->Text().find("failed to start direct listeners"), std::string::npos);
  ASSERT_TRUE(app_->baseContext().has_value());

  // The job store's saver runs: an added job is saved early.
  app_->jobs().Add({MakeJob("j1", "out", "queued")});
  // The saver may register its timer after an advance, so each pass moves the clock by the full
  // delay again and gives the pool 5 ms of real time. The loop gives up after about 2 s.
  for (int i = 0; i < 400 && !Exists(root_ + "/jobs.json"); ++i) {
    clock_.Advance(kJobEarlySaveDelay);
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(Exists(root_ + "/jobs.json"));
  // And the store is flushed at the end.
  app_->jobs().Add({MakeJob("j2", "out", "queued")});
  StopApp();
  EXPECT_NE(ReadAll(root_ + "/jobs.json").find("\"j2\""), std::string::npos) << "the job store is flushed";
  EXPECT_EQ(journal_.Get().back(), "backup.flush");
  EXPECT_NE(sink_->Text().find("failed to flush photo backup"), std::string::npos);
}

TEST_F(AppTest, RunRegistry) {
  StartApp();
  auto a = app_->beginRunInSlot("k", "k");
  ASSERT_TRUE(a.has_value());

  EXPECT_FALSE(app_->beginRunInSlot("k", "k").has_value()) << "one run per key";
  EXPECT_FALSE(a->ctx.Cancelled());

  // Taken before endRun so that the kick it causes is sure to raise the count above this value.
  int seen = kicks_.load();
  app_->endRun("k", a->run);
  EXPECT_TRUE(a->run->ctx.Cancelled());
  EXPECT_TRUE(a->run->done.IsSet());
  EXPECT_TRUE(KickedAfter(seen)) << "ending a run kicks the scheduler";

  auto b = app_->beginRunInSlot("k", "k");
  ASSERT_TRUE(b.has_value()) << "free again after endRun";
  // Ending a stale run removes nothing but still ends that run.
  auto stale = std::make_shared<activeRun>("k", app_->baseContext()->Child());
  seen = kicks_.load();
  app_->endRun("k", stale);
  EXPECT_TRUE(stale->done.IsSet());
  EXPECT_TRUE(KickedAfter(seen));
  EXPECT_FALSE(app_->beginRunInSlot("k", "k").has_value()) << "b is still registered";

  app_->baseContext()->Cancel(Error("over"));
  // The cause set on the base context reaches the run, so a run can report why the program
  // stopped.
  EXPECT_EQ(b->ctx.Cause()->code(), "over") << "a run's context is below the program's";
  app_->endRun("k", b->run);
}

// The files of a batch settled together end their runs in one call: each
// run ends and frees its key (a stale run frees nothing), and the scheduler
// is kicked.
TEST_F(AppTest, EndRunsEndsEveryRunAndKicks) {
  StartApp();
  // Three keys share one slot, yet each key is registered on its own and can be freed on its own.
  auto a = app_->beginRunInSlot("a", "batch");
  auto b = app_->beginRunInSlot("b", "batch");
  auto c = app_->beginRunInSlot("c", "batch");
  ASSERT_TRUE(a && b && c);
  auto stale = std::make_shared<activeRun>("batch", app_->baseContext()->Child());
  const int seen = kicks_.load();
  // The key c is paired with a run that is not the registered one, so the call mixes two matching
  // entries with one stale entry.
  app_->endRuns({{"a", a->run}, {"b", b->run}, {"c", stale}});
  for (const auto& run : {a->run, b->run, stale}) {
    EXPECT_TRUE(run->ctx.Cancelled());
    EXPECT_TRUE(run->done.IsSet());
  }
  EXPECT_TRUE(KickedAfter(seen));
  EXPECT_FALSE(c->run->done.IsSet()) << "the run registered under c is not the stale one";
  auto again = app_->beginRunInSlot("a", "a");
  EXPECT_TRUE(again.has_value()) << "a is free again";
  EXPECT_FALSE(app_->beginRunInSlot("c", "c").has_value()) << "c is still registered";
  app_->endRuns({{"a", again->run}, {"c", c->run}});
  // An empty batch is accepted.
  app_->endRuns({});
}

TEST_F(AppTest, StopRun) {
  StartApp();
  auto ex = io_.executor();
  // No run: nothing happens.
  runtime::testing::BlockOn(ex, app_->stopRun("none", Error("paused_by_user")));

  // A job inside a batch is cancelled and not waited for.
  auto in_batch = app_->beginRunInSlot("j1", "batch");
  ASSERT_TRUE(in_batch.has_value());
  // The clock is not advanced here, so returning at all shows that no timed wait took place. The
  // key "j1" differs from its slot "batch", unlike the single transfer below.
  runtime::testing::BlockOn(ex, app_->stopRun("j1", Error("paused_by_user")));
  ASSERT_TRUE(in_batch->ctx.Cancelled());
  EXPECT_EQ(in_batch->ctx.Cause()->code(), "paused_by_user");
  app_->endRun("j1", in_batch->run);

  // A single transfer is waited for, up to 10 s when it ignores the cancel.
  auto single = app_->beginRunInSlot("j2", "j2");
  ASSERT_TRUE(single.has_value());
  Slot<bool> stopped;
  asio::co_spawn(
      asio::make_strand(ex),
      [&]() -> asio::awaitable<void> {
        co_await app_->stopRun("j2", Error("canceled_by_user"));
        stopped.Set(true);
      },
      asio::detached);
  // The sampler's tick and stopRun's wait.
  ASSERT_TRUE(clock_.WaitForTimers(2));
  EXPECT_EQ(single->ctx.Cause()->code(), "canceled_by_user");
  clock_.Advance(9s);
  EXPECT_FALSE(stopped.WaitFor(50ms));
  clock_.Advance(1s);
  EXPECT_TRUE(stopped.WaitFor(runtime::testing::kBound));

  // One that ends on its own releases the wait at once.
  auto quick = app_->beginRunInSlot("j3", "j3");
  ASSERT_TRUE(quick.has_value());
  Slot<bool> quick_stopped;
  asio::co_spawn(
      asio::make_strand(ex),
      [&]() -> asio::awaitable<void> {
        co_await app_->stopRun("j3", Error("canceled_by_user"));
        quick_stopped.Set(true);
      },
      asio::detached);
  // stopRun works on another thread. Ending the run before it was found would take the path for a
  // missing run and prove nothing about the wait, so the test first sees the cancel arrive.
  for (int i = 0; i < 1000 && !quick->ctx.Cancelled(); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(quick->ctx.Cancelled());
  app_->endRun("j3", quick->run);
  // No clock advance happens between the cancel and this point, so it is the end of the run that
  // releases the wait.
  EXPECT_TRUE(quick_stopped.WaitFor(runtime::testing::kBound));
  // stopRun gave up waiting for j2 but left it registered; endRun is what removes it.
  app_->endRun("j2", single->run);
}

TEST_F(AppTest, StopAllSharesOneDeadline) {
  StartApp();
  std::vector<RunStart> runs;
  for (const char* k : {"a", "b", "c"}) {
    auto r = app_->beginRunInSlot(k, k);
    ASSERT_TRUE(r.has_value());
    runs.push_back(*r);
  }
  Slot<bool> done;
  asio::co_spawn(
      asio::make_strand(io_.executor()),
      [&]() -> asio::awaitable<void> {
        co_await app_->stopAll();
        done.Set(true);
      },
      asio::detached);
  ASSERT_TRUE(clock_.WaitForTimers(2));  // the sampler's tick and the shared deadline
  for (const auto& r : runs) {
    ASSERT_TRUE(r.ctx.Cancelled());
    EXPECT_EQ(r.ctx.Cause()->code(), "shutdown");
  }
  // 4900 ms and 100 ms make 5 s. Waiting for the three runs one after another would take 15 s on
  // the fake clock, and done would not be set here.
  clock_.Advance(4900ms);
  EXPECT_FALSE(done.WaitFor(50ms)) << "the runs are waited for";
  clock_.Advance(100ms);
  EXPECT_TRUE(done.WaitFor(runtime::testing::kBound)) << "5 s in all, not 5 s per run";
  // The registry itself is left to endRun.
  EXPECT_FALSE(app_->beginRunInSlot("a", "a").has_value());
  // In the order the runs were begun, so that each key meets its own run.
  const char* keys[] = {"a", "b", "c"};
  for (std::size_t i = 0; i < runs.size(); ++i) app_->endRun(keys[i], runs[i].run);
  EXPECT_TRUE(app_->beginRunInSlot("a", "a").has_value());
}

TEST_F(AppTest, StopAllReturnsAsSoonAsTheRunsEnd) {
  StartApp();
  auto r = app_->beginRunInSlot("a", "a");
  ASSERT_TRUE(r.has_value());
  Slot<bool> done;
  asio::co_spawn(
      asio::make_strand(io_.executor()),
      [&]() -> asio::awaitable<void> {
        co_await app_->stopAll();
        done.Set(true);
      },
      asio::detached);
  // Makes sure stopAll is already waiting when the run ends. The clock then stays still, so the
  // return cannot come from the deadline.
  ASSERT_TRUE(clock_.WaitForTimers(2));
  app_->endRun("a", r->run);
  EXPECT_TRUE(done.WaitFor(runtime::testing::kBound));
}

TEST_F(AppTest, RunningOutCountsSlotsOfOutgoingRuns) {
  StartApp();
  app_->jobs().Add({MakeJob("b1", "out", "running"), MakeJob("b2", "out", "running"),
                    MakeJob("s1", "out", "running"), MakeJob("in1", "in", "running")});
  auto b1 = app_->beginRunInSlot("b1", "batch");
  auto b2 = app_->beginRunInSlot("b2", "batch");
  auto s1 = app_->beginRunInSlot("s1", "s1");
  auto in1 = app_->beginRunInSlot("in1", "in1");
  auto ghost = app_->beginRunInSlot("nojob", "nojob");
  ASSERT_TRUE(b1 && b2 && s1 && in1 && ghost);
  // The slots "batch" and "s1" count once each. The incoming job and the run without a job add
  // nothing, which gives 2 and not 5.
  EXPECT_EQ(app_->runningOut(), 2);
  b1->run->drained = true;
  EXPECT_EQ(app_->runningOut(), 2) << "one job of the batch still sends";
  b2->run->drained = true;
  // Both runs of the batch are drained, so s1 alone is left.
  EXPECT_EQ(app_->runningOut(), 1);
  app_->endRun("b1", b1->run);
  app_->endRun("b2", b2->run);
  app_->endRun("s1", s1->run);
  app_->endRun("in1", in1->run);
  app_->endRun("nojob", ghost->run);
  EXPECT_EQ(app_->runningOut(), 0);
}

// A slot is looked up through one of its jobs; when that one has no job or
// comes in, the slot's other jobs still decide.
TEST_F(AppTest, RunningOutCountsASlotWhenAnyOfItsJobsGoesOut) {
  StartApp();
  app_->jobs().Add({MakeJob("in2", "in", "running"), MakeJob("s2", "out", "running"),
                    MakeJob("z3", "out", "running"), MakeJob("in4", "in", "running")});
  struct Row {
    std::string key, slot;
  };
  // First means first in key order: "a-gone" sorts before "z3" and "in2" before "s2". A lookup
  // that stopped at the first key would miss both slots.
  const std::vector<Row> rows = {
      {"a-gone", "x"}, {"z3", "x"},  // the first key of "x" has no job
      {"in2", "y"},    {"s2", "y"},  // the first key of "y" comes in
      {"in4", "w"},                  // only incoming: not counted
  };
  std::vector<std::pair<std::string, std::shared_ptr<activeRun>>> runs;
  for (const Row& r : rows) {
    auto started = app_->beginRunInSlot(r.key, r.slot);
    ASSERT_TRUE(started) << r.key;
    runs.emplace_back(r.key, started->run);
  }
  // Slots x and y count through z3 and s2, while w has nothing going out.
  EXPECT_EQ(app_->runningOut(), 2);
  for (auto& [key, run] : runs) app_->endRun(key, run);
  EXPECT_EQ(app_->runningOut(), 0);
}

// A slot holds its pipe until the last of its runs ends, drained or not; a
// run that ended no longer speaks for its key once another run took it.
TEST_F(AppTest, SlotsCountUntilTheirLastRunEnds) {
  StartApp();
  app_->jobs().Add(
      {MakeJob("a1", "out", "running"), MakeJob("a2", "out", "running"), MakeJob("s1", "out", "running")});
  auto a1 = app_->beginRunInSlot("a1", "batch");
  auto a2 = app_->beginRunInSlot("a2", "batch");
  auto s1 = app_->beginRunInSlot("s1", "s1");
  ASSERT_TRUE(a1 && a2 && s1);
  // The first number counts slots still sending, the second counts slots holding a pipe. Draining
  // lowers the first at once; the second falls when the slot's last run ends.
  auto counts = [&] { return std::make_pair(app_->runningOut(), app_->pipesHeld()); };
  EXPECT_EQ(counts(), std::make_pair(2, 2));
  a1->run->drained = true;
  a2->run->drained = true;
  EXPECT_EQ(counts(), std::make_pair(1, 2)) << "a drained batch still holds its pipe";
  app_->endRun("a1", a1->run);
  EXPECT_EQ(counts(), std::make_pair(1, 2)) << "one run of the batch is left";
  app_->endRun("a2", a2->run);
  EXPECT_EQ(counts(), std::make_pair(1, 1));
  auto again = app_->beginRunInSlot("a1", "batch2");
  ASSERT_TRUE(again);
  app_->endRun("a1", a1->run);  // the run that ended before: nothing changes
  // The new slot "batch2" and s1 both count, so the late endRun with the old run did not remove
  // the new one under the same key.
  EXPECT_EQ(counts(), std::make_pair(2, 2));
  app_->endRun("a1", again->run);
  app_->endRun("s1", s1->run);
  EXPECT_EQ(counts(), std::make_pair(0, 0));
}

TEST_F(AppTest, SamplerSmoothsRatesOfRunningJobs) {
  StartApp();
  app_->jobs().Add({MakeJob("run", "out", "running"), MakeJob("conn", "out", "connecting")});
  auto run = app_->beginRunInSlot("run", "run");
  auto conn = app_->beginRunInSlot("conn", "conn");
  auto nojob = app_->beginRunInSlot("nojob", "nojob");
  ASSERT_TRUE(run && conn && nojob);
  // The samples below are given explicit times based on this moment. The fake clock itself stays
  // still, so the sampler's own tick does not take extra samples in between.
  const auto t0 = clock_.Now();

  run->run->progress = 1000;
  conn->run->progress = 1000;
  app_->sample(t0);
  EXPECT_EQ(app_->jobs().Get("run")->transferred, 0) << "the first tick only sets the baseline";

  run->run->progress = 3000;
  conn->run->progress = 5000;
  app_->sample(t0 + 2s);  // 1000 bytes/s
  auto j = app_->jobs().Get("run");
  EXPECT_EQ(j->transferred, 3000);
  // The new rate is 0.35 of the measured rate plus 0.65 of the old one. Progress rose by 2000
  // bytes in 2 s, which is 1000 bytes/s, and the old rate was 0, so the result is 350.
  EXPECT_DOUBLE_EQ(j->rate, 0.35 * 1000);
  auto c = app_->jobs().Get("conn");
  EXPECT_EQ(c->transferred, 0) << "only running jobs take the sample";
  EXPECT_EQ(c->rate, 0);

  app_->sample(t0 + 3s);  // no progress: the rate falls to 65 %
  // 0.35 times 0 plus 0.65 times 350 gives 227.5.
  EXPECT_DOUBLE_EQ(app_->jobs().Get("run")->rate, 0.65 * 0.35 * 1000);
  app_->sample(t0 + 3s);  // no time passed: a new baseline, no update
  EXPECT_DOUBLE_EQ(app_->jobs().Get("run")->rate, 0.65 * 0.35 * 1000);
  run->run->progress = 2000;  // a restart from a lower offset never gives a negative rate
  app_->sample(t0 + 4s);
  // The drop from 3000 to 2000 is taken as a measured rate of 0, so the old rate shrinks to
  // 147.875. The transferred count does follow the progress down.
  EXPECT_DOUBLE_EQ(app_->jobs().Get("run")->rate, 0.65 * 0.65 * 0.35 * 1000);
  EXPECT_EQ(app_->jobs().Get("run")->transferred, 2000);

  app_->endRun("run", run->run);
  app_->endRun("conn", conn->run);
  app_->endRun("nojob", nojob->run);
}

TEST_F(AppTest, ReplyWaiters) {
  auto made = Make({});
  ASSERT_TRUE(made.ok());
  App& app = **made;
  app.deliverToWaiter("nobody", "accept", "", "x", nullptr);  // dropped quietly

  auto w = app.registerWaiter("t1");
  // Nobody pops during these five deliveries, so the queue fills at four and the newest reply is
  // lost, not the oldest.
  for (int i = 0; i < 5; ++i) app.deliverToWaiter("t1", "accept", "me", "peer" + std::to_string(i), nullptr);
  EXPECT_EQ(w->size(), 4u) << "the fifth is dropped";
  auto first = w->TryPop();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->type, "accept");
  EXPECT_EQ(first->to, "me");
  EXPECT_EQ(first->from, "peer0");

  // Registering the same id again takes over its deliveries. The old queue stays readable through
  // w, with the three replies left after one pop.
  auto second = app.registerWaiter("t1");
  app.deliverToWaiter("t1", "reject", "", "peer", json::Value{{"transfer_id", "t1"}});
  EXPECT_EQ(w->size(), 3u) << "the first waiter was replaced";
  auto got = second->TryPop();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->body["transfer_id"], "t1");

  app.unregisterWaiter("t1");
  app.deliverToWaiter("t1", "reject", "", "peer", nullptr);
  // The one reply was popped above, so a size of 0 shows that nothing arrived after unregistering.
  EXPECT_EQ(second->size(), 0u);
}

// Presence can be asked for before Run: an unknown id reads as offline and the map is empty.
TEST_F(AppTest, PresenceReadersStartEmpty) {
  auto made = Make({});
  ASSERT_TRUE(made.ok());
  EXPECT_FALSE((*made)->isOnline("abcdefghijklmnop"));
  EXPECT_TRUE((*made)->OnlineMap().empty());
}

}  // namespace
}  // namespace vumo::app
