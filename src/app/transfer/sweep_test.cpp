/*
 * Checks the sweeper against real files in a temporary folder, with time stamps set relative to
 * one fixed moment. The fixture makes aged files and builds the sources, and a memory sink shows
 * what was logged. The tests go from single sweeps with hand-made sources, through live parts read
 * from a job store and the limits per folder, to the sources of a whole application. The last one
 * drives the timed loop with a fake clock, so that hours pass at once.
 */
#include "app/transfer/sweep.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

#include "app/common/test_tempdir.hpp"
#include "app/core/app.hpp"
#include "app/shares/registry.hpp"
#include "app/store/jobstore.hpp"
#include "applog/memory_sink.hpp"
#include "runtime/executor.hpp"
#include "runtime/testing.hpp"

namespace vumo::app::transfer {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Every age is measured from now_, which SetUp takes once and Sweep passes on, so a file aged
// exactly 48 hours meets the limit exactly, however long the test runs.
class SweepTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    now_ = runtime::WallTime(std::chrono::duration_cast<runtime::WallTime::duration>(
        std::chrono::system_clock::now().time_since_epoch()));
  }

  // A file (and its folders) last written `age` before now.
  std::string File(const std::string& rel, runtime::Duration age = 49h) {
    std::string p = Path(rel);
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    WriteAll(p, "data");
    Age(p, age);
    return p;
  }
  // Sets the time of a link itself, not of its target. It returns nothing because ASSERT_EQ needs
  // a void function, which is why File, returning a path, leaves this step to it.
  void Age(const std::string& p, runtime::Duration age) {
    auto t = std::chrono::duration_cast<std::chrono::nanoseconds>((now_ - age).time_since_epoch()).count();
    struct timespec ts[2];
    ts[0].tv_sec = ts[1].tv_sec = t / 1000000000;
    ts[0].tv_nsec = ts[1].tv_nsec = t % 1000000000;
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << p;
  }

  SweepSources Sources(std::vector<std::string> shares = {}, std::set<std::string> live = {}) {
    SweepSources s;
    s.downloadDir = [this] { return Path("dl"); };
    s.shareFolders = [shares] { return shares; };
    s.liveParts = [live] { return live; };
    return s;
  }
  int Sweep(const SweepSources& s) { return SweepParts(s, now_, log_); }

  runtime::WallTime now_;
  // Must stand before log_, which is initialised from it. Assigning a new sink later does not
  // redirect log_, so tests that do this also make a new logger.
  std::shared_ptr<applog::MemorySink> sink_ = std::make_shared<applog::MemorySink>();
  applog::Logger log_{sink_, applog::Level::kInfo};
};

// One sweep over a table of files, each with its expected fate; a wrong name, a live job, a young
// age or a place outside the swept folders must each be enough to keep a file.
TEST_F(SweepTest, RemovesOnlyOldUnreferencedPartFiles) {
  struct Case {
    std::string rel;
    bool removed;
    runtime::Duration age = 49h;
  } files[] = {
      {"dl/old.3f9a0c12.vumopart", true},
      {"dl/sub/deep/old.abcdef01.vumopart", true},
      {"dl/d.3f9a0c12.vumopart/inner.00000000.vumopart", true},  // a folder with a part name is entered
      {"dl/done.3f9a0c12.vumopart", true},
      {"dl/live.3f9a0c12.vumopart", false},
      {"dl/x.3F9A0C12.vumopart", false},
      {"dl/x.3f9a0c1.vumopart", false},
      {"dl/photo.jpg", false},
      {"share/.x.3f9a0c12.vumopart", true},
      {"share/photo.jpg.3f9a0c12.vumopart.txt", false},
      {"outside/old.3f9a0c12.vumopart", false},
      {"dl/fresh.3f9a0c12.vumopart", false, 47h},
      {"dl/edge.3f9a0c12.vumopart", true, 48h},  // exactly the age limit
      {"dl/almost.3f9a0c12.vumopart", false, 48h - 1s},
  };
  for (const auto& f : files) File(f.rel, f.age);
  std::string live = Path("dl/live.3f9a0c12.vumopart");
  // A link named like a part file, to a user's file, and a link to a folder.
  ASSERT_EQ(
      ::symlink(Path("outside/old.3f9a0c12.vumopart").c_str(), Path("dl/link.3f9a0c12.vumopart").c_str()), 0);
  ASSERT_EQ(::symlink(Path("outside").c_str(), Path("dl/into-outside").c_str()), 0);
  ASSERT_EQ(::mkfifo(Path("dl/pipe.3f9a0c12.vumopart").c_str(), 0644), 0);
  // Both the pipe and the link are made old enough, so that only their type can be what saves
  // them.
  Age(Path("dl/pipe.3f9a0c12.vumopart"), 49h);
  Age(Path("dl/link.3f9a0c12.vumopart"), 49h);

  // The share's folder twice (once uncleaned) and a folder that does not exist.
  int n = Sweep(Sources({Path("share"), Path("share/"), Path("missing"), "", "."},
                        {Path("dl/./live.3f9a0c12.vumopart")}));
  // The six are old, the one in sub/deep, inner, done, .x in the share and edge. The share is
  // listed twice but counted once.
  EXPECT_EQ(n, 6);
  for (const auto& f : files) EXPECT_EQ(Exists(Path(f.rel)), !f.removed) << f.rel;
  EXPECT_TRUE(Exists(Path("dl/link.3f9a0c12.vumopart")));
  EXPECT_TRUE(Exists(Path("dl/pipe.3f9a0c12.vumopart")));
  // Only the file inside went; the emptied folder stays.
  EXPECT_TRUE(Exists(Path("dl/d.3f9a0c12.vumopart")));
  EXPECT_TRUE(Exists(live));
  EXPECT_TRUE(sink_->Has({"abandoned partial file removed", "name=old.3f9a0c12.vumopart"}));
  EXPECT_TRUE(sink_->Has({"abandoned partial files removed", "count=6"}));

  // Nothing left to do: nothing is logged as removed.
  sink_ = std::make_shared<applog::MemorySink>();
  applog::Logger quiet(sink_, applog::Level::kInfo);
  EXPECT_EQ(SweepParts(Sources({Path("share")}, {live}), now_, quiet), 0);
  EXPECT_FALSE(sink_->Has({"abandoned partial files removed"}));
}

// Parts of done and canceled jobs are fair game, and those of the four other states are kept. The
// same rule is checked first on the set and then through a sweep.
TEST_F(SweepTest, JobsThatCountAsLive) {
  JobStore jobs(Path("jobs.json"), nullptr);
  ASSERT_TRUE(jobs.Init().ok());
  std::vector<Job> add;
  for (std::string state : {"waiting", "running", "paused", "failed", "done", "canceled"}) {
    Job j;
    j.id = NewJobID();
    j.direction = "in";
    j.state = state;
    // The double slash checks that paths are cleaned: the expected set below has single ones.
    j.part_path = Path("dl//" + state + ".3f9a0c12.vumopart");
    add.push_back(j);
  }
  // Has no part path, so it must add nothing to the set, not even an empty string.
  Job outgoing;
  outgoing.id = NewJobID();
  outgoing.direction = "out";
  outgoing.state = "queued";
  add.push_back(outgoing);
  jobs.Add(add);
  std::set<std::string> live = LiveParts(jobs);
  EXPECT_EQ(live, (std::set<std::string>{
                      Path("dl/waiting.3f9a0c12.vumopart"), Path("dl/running.3f9a0c12.vumopart"),
                      Path("dl/paused.3f9a0c12.vumopart"), Path("dl/failed.3f9a0c12.vumopart")}));

  // However old, a waiting job's part stays; a done job's goes.
  for (const auto& j : add) {
    if (!j.part_path.empty()) File("dl/" + j.state + ".3f9a0c12.vumopart", 1000h);
  }
  SweepSources s = Sources();
  s.liveParts = [&jobs] { return LiveParts(jobs); };
  EXPECT_EQ(Sweep(s), 2);
  EXPECT_TRUE(Exists(Path("dl/waiting.3f9a0c12.vumopart")));
  EXPECT_FALSE(Exists(Path("dl/done.3f9a0c12.vumopart")));
  EXPECT_FALSE(Exists(Path("dl/canceled.3f9a0c12.vumopart")));
}

TEST_F(SweepTest, EntryCapAndLogLimitPerFolder) {
  // 25 old part files; the first 20 removals are named in the log.
  for (int i = 0; i < 25; ++i) {
    // The padded number makes name order the same as creation order, so it is known which files a
    // capped walk reaches: number 10 becomes f10.0000000a.
    char name[64];
    std::snprintf(name, sizeof name, "dl/f%02d.%08x.vumopart", i, i);
    File(name);
  }
  // With a cap of 11 the folder itself and 10 entries are visited.
  SweepSources capped = Sources();
  capped.entryCap = 11;
  // The count starts at 1 for the folder and reaches 11 after f09, so f10 is not looked at.
  EXPECT_EQ(Sweep(capped), 10);
  EXPECT_FALSE(Exists(Path("dl/f09.00000009.vumopart")));
  EXPECT_TRUE(Exists(Path("dl/f10.0000000a.vumopart")));

  // The cap keeps nothing between sweeps: an uncapped one takes the remaining 25 - 10 files.
  EXPECT_EQ(Sweep(Sources()), 15);
  int named = 0;
  for (const auto& line : sink_->Lines())
    named += line.find("abandoned partial file removed") != std::string::npos;
  // Neither sweep passed 20 removals, so all 25 were named; the limit starts afresh with each
  // sweep.
  EXPECT_EQ(named, 10 + 15);
  EXPECT_TRUE(sink_->Has({"abandoned partial files removed", "count=15"}));

  for (int i = 0; i < 25; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "dl/g%02d.%08x.vumopart", i, i);
    File(name);
  }
  sink_ = std::make_shared<applog::MemorySink>();
  applog::Logger fresh(sink_, applog::Level::kInfo);
  EXPECT_EQ(SweepParts(Sources(), now_, fresh), 25);
  named = 0;
  for (const auto& line : sink_->Lines())
    named += line.find("abandoned partial file removed") != std::string::npos;
  // Now 25 go in a single walk: the count returned is complete, but the last five are not named.
  EXPECT_EQ(named, 20);
  EXPECT_EQ(kSweepEntryCap, 500000u);
}

// The application's sweep covers its download folder and every share of
// its registry, and keeps what its live jobs write.
TEST_F(SweepTest, ApplicationSources) {
  app::Wiring w;
  w.shares = [this](App&) {
    return Result<std::shared_ptr<ShareStore>>(shares::NewShareStore(Path("root/shares.json")));
  };
  auto made =
      App::New(Path("root"), std::make_shared<applog::Logger>(sink_, applog::Level::kInfo), {.wiring = w});
  ASSERT_TRUE(made.ok()) << made.error().text();
  App& a = **made;
  std::filesystem::create_directories(Path("dl"));
  std::filesystem::create_directories(Path("photos"));
  ASSERT_TRUE(a.settings().Update(SettingsUpdate{.download_dir = Path("dl")}).ok());
  ASSERT_TRUE(a.shares().Add(Path("photos"), {}).ok());
  Job live;
  live.id = NewJobID();
  live.direction = "in";
  live.state = "waiting";
  // As old as the file removed beside it, so only the job's reference can keep it.
  live.part_path = Path("photos/.kept.jpg.3f9a0c12.vumopart");
  a.jobs().Add({live});
  File("dl/old.3f9a0c12.vumopart");
  File("photos/.old.jpg.3f9a0c12.vumopart");
  File("photos/.kept.jpg.3f9a0c12.vumopart");
  File("elsewhere/old.3f9a0c12.vumopart");
  // One from the download folder and one from the share; the folder elsewhere belongs to neither
  // source.
  EXPECT_EQ(SweepParts(AppSweepSources(a), now_, log_), 2);
  EXPECT_FALSE(Exists(Path("dl/old.3f9a0c12.vumopart")));
  EXPECT_FALSE(Exists(Path("photos/.old.jpg.3f9a0c12.vumopart")));
  EXPECT_TRUE(Exists(Path("photos/.kept.jpg.3f9a0c12.vumopart")));
  EXPECT_TRUE(Exists(Path("elsewhere/old.3f9a0c12.vumopart")));
}

// The test thread moves the clock while the loop runs on the pool's thread, so each step has to
// wait for the other side before it checks or advances.
TEST_F(SweepTest, LoopSweepsAfterAMinuteThenEverySixHours) {
  runtime::IoPool io(1);
  runtime::FakeClock clock(now_);
  File("dl/a.3f9a0c12.vumopart");
  // Raised on the pool's thread and read on this one, hence atomic. SweepParts asks for the live
  // parts once per sweep, so this counts sweeps.
  std::atomic<int> sweeps{0};
  SweepSources s = Sources();
  s.liveParts = [&sweeps] {
    ++sweeps;
    return std::set<std::string>{};
  };
  runtime::Context ctx = runtime::Context::Root(clock);
  runtime::testing::Slot<bool> ended;
  asio::co_spawn(
      asio::make_strand(io.executor()),
      [&]() -> asio::awaitable<void> {
        auto log = std::make_shared<applog::Logger>(sink_, applog::Level::kInfo);
        co_await partSweepLoop(ctx, s, nullptr, log);
        ended.Set(true);
      },
      asio::detached);
  // The loop must have begun its sleep before the clock moves; a sleep begun after the advance
  // would be due later than the test expects.
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(59s);
  EXPECT_EQ(sweeps.load(), 0);
  EXPECT_TRUE(Exists(Path("dl/a.3f9a0c12.vumopart")));
  clock.Advance(1s);
  // The total is logged at the end of a sweep, so the file is gone by then; the next timer shows
  // that the loop is asleep again.
  ASSERT_TRUE(sink_->WaitFor("abandoned partial files removed", 20s));
  ASSERT_TRUE(clock.WaitForTimers(1));
  EXPECT_EQ(sweeps.load(), 1);
  EXPECT_FALSE(Exists(Path("dl/a.3f9a0c12.vumopart")));

  clock.Advance(6h - 1s);
  EXPECT_EQ(sweeps.load(), 1);
  clock.Advance(1s);
  // The second sweep finds nothing to remove and logs no total, so the counter is polled instead,
  // for up to 2000 waits of 10 ms, about 20 s.
  for (int i = 0; i < 2000 && sweeps.load() < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(sweeps.load(), 2);
  ASSERT_TRUE(clock.WaitForTimers(1));
  // Cancelling makes the pending sleep fail, on which the loop returns and the slot is set; no
  // timer may be left behind.
  ctx.Cancel(Error("shutdown"));
  EXPECT_TRUE(ended.Get());
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

}  // namespace
}  // namespace vumo::app::transfer
