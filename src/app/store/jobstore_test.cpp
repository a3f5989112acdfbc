/*
 * Tests of the job store against real files in a temporary folder. They check the saved bytes
 * against golden files, the repairs made on loading, creation order, pruning, the counts kept
 * beside the jobs, and saves that overlap changes or fail. Most tests open a store on the
 * fixture's path, change it, flush it, and often open a second store on the same path to see what
 * reached the disk. The pruning and count tests run random histories and compare the store with a
 * plain recount. The saver tests run the save loop as a coroutine on a fake clock, and must see it
 * parked in a wait before they move the time.
 */
#include "app/store/jobstore.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <random>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "app/common/bus.hpp"
#include "app/common/test_tempdir.hpp"
#include "base/test_paths.hpp"
#include "runtime/context.hpp"
#include "runtime/executor.hpp"
#include "runtime/sync.hpp"
#include "runtime/testing.hpp"

namespace vumo::app {
namespace {

// Where the fixture's clock starts. Expected creation and update times are written as offsets from
// it, so they can be compared exactly.
constexpr std::int64_t kNow = 1767000000000;

// Opened in binary mode so that the bytes are compared as they are on disk. A golden file that
// can't be opened reads as an empty string, so it shows up as a failed comparison and not as an
// error here.
std::string Golden(const std::string& name) {
  std::ifstream in(std::string(VUMO_SOURCE_DIR) + "/src/app/store/testdata/" + name, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Gives an outgoing job named after its id. The creation time is left unset for Add to hand out,
// and with an empty group the job counts as a pruning unit of its own.
Job MakeJob(std::string id, std::string state = "queued", std::string group = "") {
  Job j;
  j.id = std::move(id);
  j.direction = "out";
  j.vumo_id = "abcdefghijklmnop";
  j.name = j.id;
  j.state = std::move(state);
  j.group_id = std::move(group);
  return j;
}

// Keeps one path and one settable clock for all the stores a test opens. The stores are locals of
// the test bodies, or belong to a derived fixture, so they are gone before the bus here is
// destroyed.
class JobStoreTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    path_ = Path("jobs.json");
  }

  // Each call builds a new store on the same file, so a second Open after a Flush is a reload. The
  // clock function reads now_ at each call, so a test can move the time of a store already open.
  // Pass false when Init is expected to fail, as it is checked here otherwise.
  std::unique_ptr<JobStore> Open(bool init = true) {
    auto s = std::make_unique<JobStore>(path_, &bus_, [this] { return now_.load(); });
    if (init) {
      EXPECT_TRUE(s->Init().ok());
    }
    return s;
  }

  // Ids in creation order. The callback runs with the store's lock held, so it only copies the id
  // and makes no call on the store.
  std::vector<std::string> Ids(const JobStore& s) {
    std::vector<std::string> ids;
    s.ReadEach([&](const Job& j) { ids.push_back(j.id); });
    return ids;
  }

  std::string path_;
  // Atomic because a store may ask for the time on another thread, as when a test updates jobs
  // from a writer thread.
  std::atomic<std::int64_t> now_{kNow};
  // Whether the bus was signalled since the last look.
  bool Signalled() { return sub_.signal->TryConsume(); }

  // Declared before the subscription, which is made from it: members are initialised in the order
  // they are declared.
  Bus bus_;
  BusSubscription sub_ = bus_.Subscribe();
};

TEST_F(JobStoreTest, EmptyStoreSavesAsTwoCharacters) {
  auto s = Open();
  EXPECT_TRUE(s->Flush().ok());
  EXPECT_FALSE(Exists(path_)) << "nothing changed, nothing written";
  // Adding and then removing a job leaves the store empty but with unsaved changes. Without a
  // change the Flush writes no file at all, as just checked, so "[]" could not be seen on disk.
  s->Add({MakeJob("a")});
  ASSERT_TRUE(s->Remove("a").ok());
  ASSERT_TRUE(s->Flush().ok());
  EXPECT_EQ(ReadAll(path_), Golden("jobs_empty.json"));
  EXPECT_EQ(ReadAll(path_), "[]");
  EXPECT_EQ(EncodeJobsFile({}), "[]");
  // The file can be read and written by its owner only.
  EXPECT_EQ(Mode(path_), 0600u);
}

// Jobs chosen for values that are easy to encode wrongly: accents and markup characters in a name,
// the U+2028 and U+2029 separators, a negative mtime, a rate with a small exponent, binary
// checkpoint data. Each call returns equal jobs, so the same function supplies both the input and
// the expected result. Changing a value here means changing the golden file too.
std::vector<Job> GoldenJobs() {
  Job a = MakeJob("0123456789abcdef0123456789abcdef", "running", "g1");
  a.name = "Photos/été <2026> & co.jpg";
  a.size = 1048576;
  a.mtime = 1766000000123;
  a.source_path = "/home/u/Photos/été <2026> & co.jpg";
  a.group_name = "Photos";
  a.transferred = 524288;
  a.rate = 1536.25;
  a.started_at = 1767000000500;
  a.checkpoints = {{262144, Bytes{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}}};
  a.solo = true;
  a.direct_only = true;
  a.backup_key = "photo:42";

  Job b;
  b.id = "fedcba9876543210fedcba9876543210";
  b.direction = "in";
  b.vumo_id = "qrstuvwxyz234567";
  b.name = "line\u2028sep\u2029para.txt";
  b.part_path = "/dl/x.1234abcd.vumopart";
  b.saved_as = "/dl/x";
  b.share_id = "s1";
  b.share_dir = "sub/dir";
  b.state = "done";
  b.finished_at = 1767000009000;
  b.sha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  b.notify_vumo = "resume";

  Job c;
  c.id = "c";
  c.direction = "out";
  c.vumo_id = "v";
  c.size = 5;
  c.mtime = -1;
  c.spooled = true;
  c.group_dir = "/dl/g";
  c.state = "retrying";
  c.rate = 2.5e-7;
  c.error = "timeout";
  c.attempts = 3;
  c.next_attempt_at = 1767000060000;
  return {a, b, c};
}

TEST_F(JobStoreTest, ThreeJobsMatchTheGoldenFileAndReadBack) {
  auto s = Open();
  s->Add(GoldenJobs());
  ASSERT_TRUE(s->Flush().ok());
  std::string file = ReadAll(path_);
  EXPECT_EQ(file, Golden("jobs_three.json"));
  // Four lines: the second and third begin with ",", the last is "]".
  EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 3);
  EXPECT_EQ(file.substr(file.size() - 2), "\n]");

  // Reading the file back gives the same jobs, except that the running job
  // is repaired to "queued" and rates read 0.
  auto again = Open();
  // The input jobs have no times, so what Add stamped is filled in. Creation times step by one
  // from kNow (kNow, kNow + 1, kNow + 2), while updated_at is kNow for all three because the clock
  // stands still. The "retrying" and "done" jobs keep their states.
  auto want = GoldenJobs();
  for (std::size_t i = 0; i < want.size(); ++i) {
    want[i].created_at = kNow + static_cast<std::int64_t>(i);
    want[i].updated_at = kNow;
    want[i].rate = 0;
  }
  want[0].state = "queued";
  EXPECT_EQ(again->Select([](const Job&) { return true; }), want);
}

TEST_F(JobStoreTest, CreationTimesStrictlyIncrease) {
  auto s = Open();
  // Five jobs within one millisecond: consecutive times.
  s->Add({MakeJob("e"), MakeJob("d"), MakeJob("c"), MakeJob("b"), MakeJob("a")});
  std::vector<std::int64_t> times;
  s->ReadEach([&](const Job& j) { times.push_back(j.created_at); });
  EXPECT_EQ(times, (std::vector<std::int64_t>{kNow, kNow + 1, kNow + 2, kNow + 3, kNow + 4}));
  EXPECT_EQ(Ids(*s), (std::vector<std::string>{"e", "d", "c", "b", "a"})) << "order of the call kept";

  // Still the same millisecond, then a clock stepped back an hour.
  s->Add({MakeJob("f")});
  EXPECT_EQ(s->Get("f")->created_at, kNow + 5);
  // The two times part here. With the clock an hour back, created_at still goes one above the
  // largest handed out (kNow + 5 gives kNow + 6), which keeps the order, while updated_at takes
  // the clock as it is.
  now_ = kNow - 3600 * 1000;
  s->Add({MakeJob("g")});
  EXPECT_EQ(s->Get("g")->created_at, kNow + 6);
  EXPECT_EQ(s->Get("g")->updated_at, kNow - 3600 * 1000);
  // Time moves on past the handed-out values: the clock wins again.
  now_ = kNow + 100;
  s->Add({MakeJob("h")});
  EXPECT_EQ(s->Get("h")->created_at, kNow + 100);

  // After a reload the largest loaded time still counts.
  ASSERT_TRUE(s->Flush().ok());
  // The file's largest creation time is now kNow + 100 and the clock is set below it. A store that
  // forgot the loaded times would give the new job kNow and place it before "h"; counting them
  // gives kNow + 101.
  now_ = kNow;
  auto again = Open();
  again->Add({MakeJob("i")});
  EXPECT_EQ(again->Get("i")->created_at, kNow + 101);
}

TEST_F(JobStoreTest, AddReplacesAJobWithTheSameId) {
  auto s = Open();
  s->Add({MakeJob("a"), MakeJob("b")});
  Job again = MakeJob("a", "done");
  s->Add({again});
  // The second "a" is a new arrival: it gets a fresh creation time, kNow + 2, above the kNow + 1
  // of "b", and so moves to the end and does not keep the old place.
  EXPECT_EQ(Ids(*s), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(s->Get("a")->state, "done");
  EXPECT_EQ(s->Select([](const Job&) { return true; }).size(), 2u);
}

// Each row gives a direction, the state in the file and the state after loading. The repair
// depends on the direction: a "waiting" outgoing job becomes "queued", while a "waiting" incoming
// one stays. States that are not an interrupted transfer, such as "paused" or "failed", come back
// unchanged.
TEST_F(JobStoreTest, LoadRepairsInterruptedJobs) {
  struct Case {
    const char* direction;
    const char* state;
    const char* want;
  } cases[] = {
      {"out", "running", "queued"},         {"out", "connecting", "queued"}, {"out", "waiting", "queued"},
      {"out", "retrying", "retrying"},      {"out", "paused", "paused"},     {"out", "done", "done"},
      {"in", "running", "waiting"},         {"in", "connecting", "waiting"}, {"in", "waiting", "waiting"},
      {"in", "paused_vumo", "paused_vumo"}, {"in", "failed", "failed"},
  };
  std::vector<Job> jobs;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    Job j = MakeJob("j" + std::to_string(i), cases[i].state);
    j.direction = cases[i].direction;
    j.rate = 1000.5;
    j.created_at = static_cast<std::int64_t>(i);
    jobs.push_back(j);
  }
  // Written without a store, so that the file holds the interrupted states and the nonzero rates
  // just as a process that stopped midway would leave them.
  WriteAll(path_, EncodeJobsFile(jobs));
  auto s = Open();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto j = s->Get("j" + std::to_string(i));
    ASSERT_TRUE(j);
    EXPECT_EQ(j->state, cases[i].want) << cases[i].direction << " " << cases[i].state;
    EXPECT_EQ(j->rate, 0.0);
  }
  // Loading neither signals nor marks the store dirty.
  EXPECT_FALSE(Signalled());
  // The file still has the unrepaired states and rates, so a Flush that wrote anything would
  // change its text. Equal contents therefore show that the repairs alone do not count as unsaved
  // changes.
  std::string before = ReadAll(path_);
  ASSERT_TRUE(s->Flush().ok());
  EXPECT_EQ(ReadAll(path_), before);
}

// A member the store does not know is skipped however deep its value goes. With 10000 arrays
// inside each other, a reader that recursed once per level could run out of stack. The member is
// put right after the opening brace, ahead of the known ones, to show that those are still read.
TEST_F(JobStoreTest, DeeplyNestedUnknownMembersLoad) {
  std::string text = EncodeJobsFile({MakeJob("j1", "done")});
  std::size_t brace = text.find('{');
  ASSERT_NE(brace, std::string::npos);
  text.insert(brace + 1, "\"future\":" + std::string(10000, '[') + std::string(10000, ']') + ",");
  WriteAll(path_, text);
  auto s = Open();
  EXPECT_EQ(Ids(*s), std::vector<std::string>{"j1"});
}

TEST_F(JobStoreTest, LoadOrderAndDuplicates) {
  // Equal creation times sort by id; a later duplicate replaces an earlier.
  WriteAll(path_,
           R"([{"id":"b","created_at":5},{"id":"a","created_at":5},null,)"
           R"({"id":"c","created_at":1,"name":"first"},{"id":"c","created_at":9,"name":"second","x":{}}])");
  auto s = Open();
  // The null element is passed over. "a" and "b" tie at 5 and go by id; "c" comes last because its
  // later entry, created at 9, won. Had the first entry stayed, its time of 1 would have put "c"
  // in front.
  EXPECT_EQ(Ids(*s), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(s->Get("c")->name, "second");
  s->Add({MakeJob("d")});
  // The largest loaded time is 9, far below the clock, so the clock decides.
  EXPECT_EQ(s->Get("d")->created_at, kNow);
}

// An empty file counts as damaged, unlike a missing one, which is simply an empty store. Each text
// is tried in turn on the same path with a store of its own.
TEST_F(JobStoreTest, DamagedFileFailsInitAndIsNeverOverwritten) {
  const char* damaged[] = {
      "",                                   // zero bytes
      "[{\"id\":\"a\"}",                    // cut short
      "{\"id\":\"a\"}",                     // not an array
      "[{\"id\":\"a\",\"size\":\"big\"}]",  // wrong type
      "[{\"id\":\"a\"},7]",                 // an element that is not a job
  };
  for (const char* text : damaged) {
    WriteAll(path_, text);
    auto s = Open(false);
    auto st = s->Init();
    ASSERT_FALSE(st.ok()) << text;
    // The error's detail must name the file, so that a user can tell which one to look at.
    EXPECT_NE(st.error().detail().find(path_), std::string::npos) << st.error().text();
    // Whatever the caller does next, the damaged file stays as it is.
    s->Add({MakeJob("new")});
    // The Add before this gives the store something to save, so the refusal comes from the failed
    // load and not from there being nothing to write.
    auto flushed = s->Flush();
    ASSERT_FALSE(flushed.ok());
    EXPECT_EQ(flushed.error().code(), "jobs_not_loaded");
    EXPECT_EQ(ReadAll(path_), text);
  }
  // A folder in the file's place is a read error.
  std::filesystem::remove(path_);
  std::filesystem::create_directory(path_);
  EXPECT_FALSE(Open(false)->Init().ok());
}

TEST_F(JobStoreTest, UpdateStampsKeepsIdentityAndPokesOnlyWhenAsked) {
  auto s = Open();
  s->Add({MakeJob("a")});
  EXPECT_TRUE(Signalled());
  // Counted from here because the Add has already asked for an early save of its own. The checks
  // below compare with this number and not with zero.
  auto pokes = s->SaveRequests();
  now_ = kNow + 50;

  // The change tries to give the job another id and creation time. Both are put back, since the
  // store finds jobs by id and orders them by creation time; the rest of the change is kept.
  auto got = s->Update("a", false, [](Job& j) {
    j.transferred = 10;
    j.id = "other";
    j.created_at = 1;
  });
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->id, "a");
  EXPECT_EQ(got->created_at, kNow);
  EXPECT_EQ(got->updated_at, kNow + 50);
  EXPECT_EQ(got->transferred, 10);
  EXPECT_EQ(*s->Get("a"), *got);
  EXPECT_FALSE(s->Get("other"));
  EXPECT_EQ(s->SaveRequests(), pokes) << "progress does not ask for an early save";
  // Looking consumes the signal, so each check covers only what happened since the one before. The
  // unknown id further down relies on this to show that a failed Update signals nothing.
  EXPECT_TRUE(Signalled());

  ASSERT_TRUE(s->Update("a", true, [](Job& j) { j.state = "done"; }).ok());
  EXPECT_EQ(s->SaveRequests(), pokes + 1);
  EXPECT_TRUE(Signalled());

  auto unknown = s->Update("zz", true, [](Job& j) { j.state = "done"; });
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().code(), "job_unknown");
  EXPECT_FALSE(Signalled());
  EXPECT_EQ(s->SaveRequests(), pokes + 1);
}

TEST_F(JobStoreTest, RemovalsSignalEvenWhenNothingMatched) {
  auto s = Open();
  s->Add({MakeJob("a", "done"), MakeJob("b", "queued"), MakeJob("c", "failed")});
  EXPECT_TRUE(Signalled());
  EXPECT_TRUE(s->Remove("nope").ok());
  EXPECT_TRUE(Signalled());
  EXPECT_TRUE(s->RemoveWhere([](const Job&) { return false; }).ok());
  EXPECT_TRUE(Signalled());
  // Takes "a" and "c": "failed" counts as finished just as "done" does, so only the queued "b" is
  // left.
  EXPECT_TRUE(s->RemoveWhere([](const Job& j) { return j.Finished(); }).ok());
  EXPECT_EQ(Ids(*s), (std::vector<std::string>{"b"}));
  EXPECT_TRUE(s->Remove("b").ok());
  EXPECT_TRUE(Ids(*s).empty());
}

TEST_F(JobStoreTest, SelectFirstInCreationOrder) {
  auto s = Open();
  s->Add({MakeJob("x1", "queued"), MakeJob("x2", "done"), MakeJob("x3", "queued"), MakeJob("x4", "queued")});
  auto queued = [](const Job& j) { return j.state == "queued"; };
  auto first = s->SelectFirst(queued, 1);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].id, "x1");
  // The limit counts matches, not jobs looked at: "x2" is passed over, so the second match is
  // "x3".
  EXPECT_EQ(s->SelectFirst(queued, 2).back().id, "x3");
  // Zero and negative limits both mean no limit, and all three queued jobs come back.
  EXPECT_EQ(s->SelectFirst(queued, 0).size(), 3u);
  EXPECT_EQ(s->SelectFirst(queued, -1).size(), 3u);
  EXPECT_EQ(s->Select(queued).size(), 3u);
}

// Jobs that are saved, reloaded and listed; what survived pruning.
class PruneTest : public JobStoreTest {
 protected:
  // Flushes first, because pruning happens as part of the save, and only then lists what is left.
  // The file is loaded into a second store to check that the pruned jobs are gone from the disk as
  // well as from memory.
  std::vector<std::string> AfterSave(JobStore& s) {
    EXPECT_TRUE(s.Flush().ok());
    auto kept = Ids(s);
    EXPECT_EQ(Ids(*Open()), kept) << "the file holds what memory holds";
    return kept;
  }
  // Jobs without a group, so each is one unit. The number in the id follows creation order, so a
  // lower number is an older job and is pruned first.
  static std::vector<Job> Singles(const std::string& prefix, int n, const std::string& state) {
    std::vector<Job> out;
    for (int i = 0; i < n; ++i) out.push_back(MakeJob(prefix + std::to_string(i), state));
    return out;
  }
  // Jobs that share a group and so make up a single unit, whatever their number.
  static std::vector<Job> Group(const std::string& group, int n, const std::string& state) {
    std::vector<Job> out;
    for (int i = 0; i < n; ++i) out.push_back(MakeJob(group + "-" + std::to_string(i), state, group));
    return out;
  }
};

TEST_F(PruneTest, ThreeHundredFinishedAndOneUnfinishedStay) {
  auto s = Open();
  // Exactly the number of finished units that is kept. The unfinished job comes on top and takes
  // none of those places, hence 301.
  s->Add(Singles("f", 300, "done"));
  s->Add({MakeJob("u", "running")});
  EXPECT_EQ(AfterSave(*s).size(), 301u);
}

TEST_F(PruneTest, TheOldestOfThreeHundredAndOneFinishedGoes) {
  auto s = Open();
  // One finished job more than is kept: 1 + 299 + 1 = 301. The three outcomes "failed", "done" and
  // "canceled" are mixed, as all of them count towards the limit.
  s->Add({MakeJob("oldest", "failed")});
  s->Add(Singles("f", 299, "done"));
  s->Add({MakeJob("newest", "canceled")});
  auto kept = AfterSave(*s);
  EXPECT_EQ(kept.size(), 300u);
  EXPECT_FALSE(s->Get("oldest"));
  EXPECT_TRUE(s->Get("newest"));
}

TEST_F(PruneTest, AFinishedGroupIsOneUnitAndStaysWhole) {
  auto s = Open();
  s->Add(Group("big", 500, "done"));
  s->Add(Singles("f", 299, "done"));
  // 799 finished jobs are far beyond 300, but the group and the 299 single jobs are just 300
  // units, so nothing is dropped.
  EXPECT_EQ(AfterSave(*s).size(), 799u) << "300 finished units";
  // One more finished unit: the group is now the oldest and goes whole.
  s->Add({MakeJob("last", "done")});
  // Now there are 301 units. A group is as old as its newest member, here the one created at kNow
  // + 499, which is still older than "f0" at kNow + 500. All 500 jobs go, leaving 299 + 1.
  auto kept = AfterSave(*s);
  EXPECT_EQ(kept.size(), 300u);
  EXPECT_EQ(
      std::count_if(kept.begin(), kept.end(), [](const std::string& id) { return id.starts_with("big-"); }),
      0);
}

TEST_F(PruneTest, AGroupWithOneUnfinishedJobIsNeverPruned) {
  auto s = Open();
  auto group = Group("open", 50, "done");
  // One paused job in the middle keeps the whole group out of the finished units, its 49 done jobs
  // included.
  group[17].state = "paused";
  s->Add(group);
  s->Add(Singles("f", 400, "done"));
  auto kept = AfterSave(*s);
  // 50 jobs of the open group and the newest 300 of the 400 single ones. The first hundred, "f0"
  // to "f99", are pruned.
  EXPECT_EQ(kept.size(), 350u);
  EXPECT_TRUE(s->Get("open-0"));
  EXPECT_FALSE(s->Get("f99"));
  EXPECT_TRUE(s->Get("f100"));

  // Once its last job finishes, the group is the oldest unit and goes.
  ASSERT_TRUE(s->Update("open-17", true, [](Job& j) { j.state = "done"; }).ok());
  // Age goes by creation, not by when the work ended: the group finished last, but its members
  // were created before all the single jobs. It makes the 301st finished unit and is the one that
  // goes.
  kept = AfterSave(*s);
  EXPECT_EQ(kept.size(), 300u);
  EXPECT_FALSE(s->Get("open-0"));
}

// The store keeps unit counts incrementally; a reference computed the plain
// way over random histories must agree with it.
TEST_F(PruneTest, IncrementalUnitsAgreeWithAPlainRecount) {
  // A fixed seed, so that a failing round can be run again.
  std::mt19937 rng(7);
  auto s = Open();
  std::map<std::string, Job> model;  // the jobs the store should hold
  const char* states[] = {"queued", "running", "done", "failed", "canceled", "paused"};
  for (int round = 0; round < 40; ++round) {
    std::vector<Job> add;
    int n = static_cast<int>(rng() % 30);
    for (int i = 0; i < n; ++i) {
      // About one job in three joins one of only 12 groups. Few groups and many rounds mean that
      // groups gather members across rounds and switch between finished and unfinished.
      std::string group = rng() % 3 == 0 ? "g" + std::to_string(rng() % 12) : "";
      add.push_back(MakeJob("r" + std::to_string(round) + "-" + std::to_string(i), states[rng() % 6], group));
    }
    s->Add(add);
    // The ids come from the previous round's model, so the first round updates nothing. The store
    // still holds all of them at this point; the removal below must stay after this loop, or an
    // update could meet a job that is gone.
    for (int i = 0; i < 15 && !model.empty(); ++i) {
      auto it = model.begin();
      std::advance(it, rng() % model.size());
      std::string id = it->first;
      std::string st = states[rng() % 6];
      // Now and then a job is sent to another group, so that its old unit has to let it go and may
      // lose its newest member.
      std::string group = rng() % 5 == 0 ? "g" + std::to_string(rng() % 12) : it->second.group_id;
      ASSERT_TRUE(s->Update(id, false, [&](Job& j) {
                     j.state = st;
                     j.group_id = group;
                   }).ok());
    }
    if (rng() % 4 == 0 && !model.empty()) {
      auto victim = model.begin()->first;
      ASSERT_TRUE(s->Remove(victim).ok());
    }
    // The reference: everything the store holds before the save, pruned by
    // counting from scratch.
    model.clear();
    // Rebuilt from the store itself just before the save. What is tested is therefore which units
    // the save drops, not the effect of the changes above.
    for (const Job& j : s->Select([](const Job&) { return true; })) model[j.id] = j;
    std::map<std::string, std::pair<bool, std::int64_t>> units;  // key → finished, latest
    std::size_t finished_jobs = 0;
    for (const auto& [id, j] : model) {
      finished_jobs += j.Finished();
      // The prefixes keep a single job and a group apart even if the job's id equals the group's
      // name. The same form is used again below to find a unit's jobs.
      std::string key = j.group_id.empty() ? "j:" + id : "g:" + j.group_id;
      // The first job of a unit enters it as finished with that job's time. The next two lines
      // then apply to each job: one unfinished member makes the unit unfinished for good, and the
      // largest creation time is its age.
      auto [u, fresh] = units.try_emplace(key, true, j.created_at);
      u->second.first = u->second.first && j.Finished();
      u->second.second = std::max(u->second.second, j.created_at);
    }
    std::vector<std::pair<std::int64_t, std::string>> finished;
    for (const auto& [key, u] : units) {
      if (u.first) finished.emplace_back(u.second, key);
    }
    // Many finished jobs are not enough, since a large group is one unit. Each finished unit has
    // at least one finished job, so more than 300 units also means more than 300 jobs.
    if (finished_jobs > 300 && finished.size() > 300) {
      // Sorted in reverse, newest first, so the units from index 300 on are the oldest and are
      // dropped. Creation times are unique, so two units never tie.
      std::sort(finished.rbegin(), finished.rend());
      for (std::size_t i = 300; i < finished.size(); ++i) {
        for (auto it = model.begin(); it != model.end();) {
          const Job& j = it->second;
          std::string key = j.group_id.empty() ? "j:" + j.id : "g:" + j.group_id;
          it = key == finished[i].second ? model.erase(it) : std::next(it);
        }
      }
    }
    ASSERT_TRUE(s->Flush().ok());
    std::vector<std::string> want;
    for (const auto& [id, j] : model) want.push_back(id);
    auto got = Ids(*s);
    // The store lists by creation time and the model by id, so the two are brought into the same
    // order before they are compared.
    std::sort(got.begin(), got.end());
    ASSERT_EQ(got, want) << "round " << round;
  }
}

// The count of outgoing jobs that wait to go out follows every way a job
// enters, changes or leaves, pruning and loading included: a scheduler that
// trusts it never misses a due job and never walks the store for nothing.
TEST_F(PruneTest, OutgoingWaitingAndQueuedBackupsAgreeWithAPlainCount) {
  std::mt19937 rng(11);
  auto s = Open();
  const char* states[] = {"queued",     "waiting", "retrying", "running",
                          "connecting", "done",    "failed",   "paused"};
  auto recount = [](const JobStore& store) {
    std::size_t n = 0;
    store.ReadEach([&n](const Job& j) {
      n += j.direction == "out" && (j.state == "queued" || j.state == "waiting" || j.state == "retrying");
    });
    return n;
  };
  // The direction plays no part here: an incoming job that is "queued" and has a backup key is
  // counted too.
  auto recount_backups = [](const JobStore& store) {
    std::size_t n = 0;
    store.ReadEach([&n](const Job& j) { n += j.state == "queued" && !j.backup_key.empty(); });
    return n;
  };
  for (int round = 0; round < 40; ++round) {
    std::vector<Job> add;
    const int n = static_cast<int>(rng() % 40);
    for (int i = 0; i < n; ++i) {
      Job j = MakeJob("w" + std::to_string(round) + "-" + std::to_string(i), states[rng() % 8]);
      if (rng() % 3 == 0) j.direction = "in";
      if (rng() % 2 == 0) j.backup_key = "photo-" + std::to_string(i);
      add.push_back(std::move(j));
    }
    // Now and then a job added again under the same id replaces the first.
    if (round > 0 && rng() % 3 == 0) add.push_back(MakeJob("w0-0", states[rng() % 8]));
    s->Add(add);
    std::vector<Job> all = s->Select([](const Job&) { return true; });
    for (int i = 0; i < 20 && !all.empty(); ++i) {
      const Job& pick = all[rng() % all.size()];
      const std::string st = states[rng() % 8];
      // The direction may change and the key may be cleared independently of the state, so a job
      // can enter or leave a count while it stays "queued".
      const bool flip = rng() % 6 == 0;
      const bool unkey = rng() % 8 == 0;
      ASSERT_TRUE(s->Update(pick.id, false, [&](Job& j) {
                     j.state = st;
                     if (flip) j.direction = j.direction == "out" ? "in" : "out";
                     if (unkey) j.backup_key.clear();
                   }).ok());
    }
    if (!all.empty() && rng() % 3 == 0) {
      ASSERT_TRUE(s->Remove(all[rng() % all.size()].id).ok());
    }
    if (rng() % 5 == 0) {
      ASSERT_TRUE(s->RemoveWhere([](const Job& j) { return j.state == "paused"; }).ok());
    }
    EXPECT_EQ(s->OutgoingWaiting(), recount(*s)) << "round " << round;
    EXPECT_EQ(s->QueuedBackups(), recount_backups(*s)) << "round " << round;
    ASSERT_TRUE(s->Flush().ok());  // prunes beyond 300 finished units
    EXPECT_EQ(s->OutgoingWaiting(), recount(*s)) << "round " << round << " after the save";
    EXPECT_EQ(s->QueuedBackups(), recount_backups(*s)) << "round " << round << " after the save";
  }
  // Loaded from the file, interrupted outgoing jobs come back "queued".
  auto again = Open();
  // Without this, the comparison that follows could pass with both sides at zero.
  EXPECT_GT(again->OutgoingWaiting(), 0u);
  EXPECT_EQ(again->OutgoingWaiting(), recount(*again));
  // Loading can add to this count: an outgoing backup job saved as "running" comes back as
  // "queued".
  EXPECT_GT(again->QueuedBackups(), 0u);
  EXPECT_EQ(again->QueuedBackups(), recount_backups(*again));
}

// The part paths held are kept as jobs come, change, finish and go (pruned
// too), and as they load: they agree with a walk of the store throughout.
TEST_F(PruneTest, HeldPartsAgreeWithAPlainWalk) {
  std::mt19937 rng(23);
  auto s = Open();
  const char* states[] = {"running", "waiting", "connecting", "done", "canceled", "failed", "paused"};
  // Just four real paths for many jobs, so several jobs share one. A path has to stay held until
  // the last of them lets it go, which a plain set of paths would get wrong.
  const char* parts[] = {"", "/dl/a.vumopart", "/dl/b.vumopart", "/dl/c.vumopart", "/dl/d.vumopart"};
  // The reference for what holding means: "failed" and "paused" jobs still hold their part file,
  // and only "done" and "canceled" give it up.
  auto walk = [](const JobStore& store, const std::string& part) {
    bool held = false;
    store.ReadEach([&](const Job& j) {
      held = held || (j.part_path == part && j.state != "done" && j.state != "canceled");
    });
    return held;
  };
  auto agree = [&](const JobStore& store, const std::string& when) {
    for (const char* p : parts) {
      // The empty path stands for a job without a part file and is not asked about.
      if (*p) {
        EXPECT_EQ(store.HoldsPart(p), walk(store, p)) << p << " " << when;
      }
    }
  };
  for (int round = 0; round < 40; ++round) {
    std::vector<Job> add;
    const int n = static_cast<int>(rng() % 40);
    for (int i = 0; i < n; ++i) {
      Job j = MakeJob("p" + std::to_string(round) + "-" + std::to_string(i), states[rng() % 7]);
      j.direction = "in";
      j.part_path = parts[rng() % 5];
      add.push_back(std::move(j));
    }
    // Now and then a job added again under the same id replaces the first.
    if (round > 0 && rng() % 3 == 0) add.push_back(MakeJob("p0-0", states[rng() % 7]));
    s->Add(add);
    std::vector<Job> all = s->Select([](const Job&) { return true; });
    for (int i = 0; i < 20 && !all.empty(); ++i) {
      const Job& pick = all[rng() % all.size()];
      const std::string st = states[rng() % 7];
      // Three updates in four keep the path, so the state alone decides whether it is held; the
      // others may move the job to another path or to none.
      const std::string part = rng() % 4 == 0 ? parts[rng() % 5] : pick.part_path;
      ASSERT_TRUE(s->Update(pick.id, false, [&](Job& j) {
                     j.state = st;
                     j.part_path = part;
                   }).ok());
    }
    if (!all.empty() && rng() % 3 == 0) {
      ASSERT_TRUE(s->Remove(all[rng() % all.size()].id).ok());
    }
    if (rng() % 5 == 0) {
      ASSERT_TRUE(s->RemoveWhere([](const Job& j) { return j.state == "paused"; }).ok());
    }
    agree(*s, "round " + std::to_string(round));
    ASSERT_TRUE(s->Flush().ok());  // prunes beyond 300 finished units
    agree(*s, "round " + std::to_string(round) + " after the save");
  }
  auto again = Open();
  agree(*again, "loaded");
  // A path nobody has is never held.
  EXPECT_FALSE(again->HoldsPart("/dl/none.vumopart"));
}

// A reader of every job gets the store's own records in creation order; a
// change, a removal or a save made while it reads leaves what it holds as
// it was (the old records outlive the call), and the store has the changes
// afterwards.
TEST_F(JobStoreTest, ReadAllHoldsItsRecordsThroughChangesAndSaves) {
  auto s = Open();
  s->Add({MakeJob("a"), MakeJob("b"), MakeJob("c")});
  int calls = 0;
  s->ReadAll([&](const std::vector<const Job*>& jobs) {
    ++calls;
    ASSERT_EQ(jobs.size(), 3u);
    // These calls each take the store's lock, so they would hang here if ReadAll kept it during
    // the callback.
    ASSERT_TRUE(s->Update("b", true, [](Job& j) { j.state = "done"; }).ok());
    ASSERT_TRUE(s->Remove("c").ok());
    ASSERT_TRUE(s->Flush().ok());
    // Another reader meanwhile sees the store as it is now.
    s->ReadAll([&](const std::vector<const Job*>& now) {
      // This inner reader ends while the outer one is still reading. The old records of "b" and
      // "c" must outlive it, or the checks below would read freed memory.
      ASSERT_EQ(now.size(), 2u);
      EXPECT_EQ(now[1]->state, "done");
    });
    std::vector<std::string> ids;
    for (const Job* j : jobs) ids.push_back(j->id + ":" + j->state);
    EXPECT_EQ(ids, (std::vector<std::string>{"a:queued", "b:queued", "c:queued"}));
    EXPECT_EQ(jobs[2]->name, "c");
  });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(s->Get("b")->state, "done");
  EXPECT_FALSE(s->Get("c"));
  // The records retired meanwhile were freed once the last reader ended:
  // later changes are not held back.
  ASSERT_TRUE(s->Update("a", false, [](Job& j) { j.state = "running"; }).ok());
  EXPECT_EQ(Ids(*s), (std::vector<std::string>{"a", "b"}));
}

TEST_F(JobStoreTest, FailedWriteStaysDirtyAndIsRetried) {
  auto s = Open();
  s->Add({MakeJob("a")});
  {
    // Writes fail as long as this object lives. The block ends it before the second Flush, which
    // must succeed with no new change made in between.
    testing::ScopedWriteFailure failing;
    EXPECT_FALSE(s->Flush().ok());
  }
  // The failed save has left nothing behind under the file's name.
  EXPECT_FALSE(Exists(path_));
  ASSERT_TRUE(s->Flush().ok());
  EXPECT_EQ(Ids(*Open()), (std::vector<std::string>{"a"}));
}

TEST_F(JobStoreTest, ChangesDuringASaveReachTheNextSave) {
  auto s = Open();
  std::vector<Job> jobs;
  // Enough jobs for a save to take a while, so that the writer's updates have a chance to land in
  // the middle of one.
  for (int i = 0; i < 2000; ++i) jobs.push_back(MakeJob("j" + std::to_string(i), "running"));
  s->Add(jobs);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    std::int64_t n = 0;
    while (!stop) {
      ++n;
      // Touches 21 jobs spread over the store (0, 97, up to 1940) and gives all of them the same
      // number per pass.
      for (int i = 0; i < 2000; i += 97) {
        (void)s->Update("j" + std::to_string(i), false, [n](Job& j) { j.transferred = n; });
      }
    }
  });
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(s->Flush().ok());
  stop = true;
  writer.join();
  // The writer has stopped, so this save must bring the file level with memory. If a change made
  // during an earlier save were wrongly taken as saved, an old number would show up below.
  ASSERT_TRUE(s->Flush().ok());
  auto again = Open();
  for (int i = 0; i < 2000; i += 97) {
    std::string id = "j" + std::to_string(i);
    EXPECT_EQ(again->Get(id)->transferred, s->Get(id)->transferred) << id;
  }
}

// The saver loop on a fake clock.
class SaverTest : public JobStoreTest {
 protected:
  void SetUp() override {
    JobStoreTest::SetUp();
    // This store tells the time by the fake clock that also drives the saver, and has no bus. It
    // must be loaded before Run is started.
    store_ = std::make_unique<JobStore>(path_, nullptr, [this] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(clock_.WallNow().time_since_epoch())
          .count();
    });
    ASSERT_TRUE(store_->Init().ok());
    boost::asio::co_spawn(boost::asio::make_strand(io_.executor()),
                          store_->Run(ctx_, workers_,
                                      [this](const Error& e) {
                                        std::lock_guard lk(mu_);
                                        errors_.push_back(e);
                                      }),
                          [this](std::exception_ptr) { stopped_.Set(true); });
    // The first wait must be armed before a test moves the clock; a timer armed after the move
    // would be counted from the later time and fire late.
    WaitParked(1);
  }
  void TearDown() override {
    // The saver uses the store, the workers and the error list, so it must have ended before the
    // fixture is destroyed. One test has already cancelled and waited by itself, so both calls
    // must stand being repeated.
    ctx_.Cancel(Error("shutdown"));
    stopped_.Get();
    JobStoreTest::TearDown();
  }

  // Until the saver has begun its n-th wait and armed that wait's timer.
  void WaitParked(std::uint64_t n) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Both conditions are needed. The count goes up just before the timer is armed, so for a
    // moment the wait is counted although an advance of the clock would still miss it.
    while (store_->SaverWaits() < n || clock_.PendingTimers() < 1) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "saver never reached wait " << n;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Exactly n: a higher count means that the saver woke once more than the test allows for.
    ASSERT_EQ(store_->SaverWaits(), n);
  }
  // Until the file holds text (a save runs on the worker pool).
  bool WaitFile(const std::string& text) {
    // Measured in real time, since the fake clock only starts the save and the worker thread then
    // writes at its own pace.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
      if (Exists(path_) && ReadAll(path_).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  std::size_t Errors() {
    // The saver reports errors from a thread of the pool, so the list is read under the same lock.
    std::lock_guard lk(mu_);
    return errors_.size();
  }

  // Declared before the context, which is built on it and must not outlive it.
  runtime::FakeClock clock_;
  runtime::IoPool io_{2};
  runtime::WorkerPool workers_{1};
  runtime::Context ctx_ = runtime::Context::Root(clock_);
  std::unique_ptr<JobStore> store_;
  runtime::testing::Slot<bool> stopped_;
  std::mutex mu_;
  std::vector<Error> errors_;
};

TEST_F(SaverTest, AFlaggedChangeIsSavedAfter250msAndProgressAtTheNextTick) {
  store_->Add({MakeJob("a")});  // a new job asks for an early save
  // The request ends the first wait, and the second is armed for the early save at 250 ms.
  WaitParked(2);
  clock_.Advance(std::chrono::milliseconds(249));
  EXPECT_FALSE(Exists(path_));
  clock_.Advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(WaitFile(R"("id":"a")"));
  WaitParked(3);

  // Progress asks for no early save: it waits for the tick at 2 s.
  ASSERT_TRUE(store_->Update("a", false, [](Job& j) { j.transferred = 77; }).ok());
  // The clock goes from 250 to 1999 ms, one short of the tick. The regular save stays due at 2000
  // ms; the early save has not pushed it back to 2250.
  clock_.Advance(std::chrono::milliseconds(1749));
  EXPECT_NE(ReadAll(path_).find(R"("transferred":0)"), std::string::npos);
  EXPECT_EQ(store_->SaverWaits(), 3u) << "nothing woke the saver";
  clock_.Advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(WaitFile(R"("transferred":77)"));
  WaitParked(4);

  // An outcome asks for an early save again.
  ASSERT_TRUE(store_->Update("a", true, [](Job& j) { j.state = "done"; }).ok());
  // The request has woken the saver from its wait for the next tick, and this is the shorter wait
  // that replaces it.
  WaitParked(5);
  clock_.Advance(std::chrono::milliseconds(250));
  ASSERT_TRUE(WaitFile(R"("state":"done")"));
  EXPECT_EQ(Errors(), 0u);
}

TEST_F(SaverTest, AFailedSaveIsReportedAndTriedAgainAtTheNextTick) {
  {
    testing::ScopedWriteFailure failing;
    store_->Add({MakeJob("a")});
    WaitParked(2);
    clock_.Advance(std::chrono::milliseconds(250));
    // The third wait begins once the save has ended and its error has been handed over, so the
    // count can be read at once. Waiting inside the block also keeps writes failing until the save
    // has had its try.
    WaitParked(3);
    EXPECT_EQ(Errors(), 1u);
    EXPECT_FALSE(Exists(path_));
  }
  // From 250 to 2000 ms, the next regular tick. No job has changed since the failure, so the save
  // happens only because the store still counts as unsaved.
  clock_.Advance(std::chrono::milliseconds(1750));
  ASSERT_TRUE(WaitFile(R"("id":"a")"));
  EXPECT_EQ(Errors(), 1u);
}

// A wait for a change to be saved ends with the saver's early save of it,
// and finds changes already saved at once.
TEST_F(SaverTest, AWaitForAChangeEndsWithTheSaveThatWritesIt) {
  store_->Add({MakeJob("a")});
  WaitParked(2);
  ASSERT_TRUE(store_->Update("a", true, [](Job& j) { j.state = "done"; }).ok());
  // Taken after the update, so the wait covers it. The same number is used again at the end, where
  // the clock no longer moves: a call that waited for another save would never return.
  const std::uint64_t done = store_->Changes();
  runtime::testing::Slot<Status> saved;
  boost::asio::co_spawn(
      boost::asio::make_strand(io_.executor()),
      [&]() -> boost::asio::awaitable<void> {
        Status st = co_await store_->Saved(runtime::Context::Root(clock_), done, &workers_);
        // What the file holds as the wait ends.
        EXPECT_NE(ReadAll(path_).find(R"("state":"done")"), std::string::npos);
        saved.Set(st);
      },
      boost::asio::detached);
  // Real time passes but the fake clock stands still, so the early save is not due and the wait
  // must still be open.
  EXPECT_FALSE(saved.WaitFor(std::chrono::milliseconds(100)));
  clock_.Advance(std::chrono::milliseconds(250));
  ASSERT_TRUE(saved.WaitFor(std::chrono::seconds(30)));
  EXPECT_TRUE(saved.Get().ok());
  // Already in the file: no wait.
  EXPECT_TRUE(runtime::testing::BlockOn(io_.executor(),
                                        store_->Saved(runtime::Context::Root(clock_), done, &workers_))
                  .ok());
}

// Without a saver, the waiter saves; a save that fails is its answer.
TEST_F(JobStoreTest, AWaitForASaveWithoutASaverSavesItself) {
  runtime::IoPool io(1);
  runtime::WorkerPool workers(1);
  auto s = Open();
  s->Add({MakeJob("a")});
  {
    testing::ScopedWriteFailure failing;
    Status st = runtime::testing::BlockOn(io.executor(),
                                          s->Saved(runtime::Context::Background(), s->Changes(), &workers));
    // Nobody runs the saver here, so the failure of the waiter's own save is what it gets back.
    EXPECT_FALSE(st.ok());
  }
  EXPECT_FALSE(Exists(path_));
  // Asks for the same change as before. The earlier failure is not simply repeated: a new save is
  // tried, and it succeeds now that writes work.
  Status st = runtime::testing::BlockOn(io.executor(),
                                        s->Saved(runtime::Context::Background(), s->Changes(), &workers));
  EXPECT_TRUE(st.ok()) << st.error().text();
  EXPECT_EQ(Ids(*Open()), (std::vector<std::string>{"a"}));
  workers.Join();
  io.Stop();
  io.Join();
}

TEST_F(SaverTest, TheEndOfTheContextStopsTheSaverWithoutSaving) {
  store_->Add({MakeJob("a")});
  // The saver is now waiting for the early save the new job asked for, so the cancellation falls
  // while a save is still due.
  WaitParked(2);
  ctx_.Cancel(Error("shutdown"));
  stopped_.Get();
  EXPECT_FALSE(Exists(path_));
  // The last save is the owner's.
  ASSERT_TRUE(store_->Flush().ok());
  EXPECT_TRUE(WaitFile(R"("id":"a")"));
}

}  // namespace
}  // namespace vumo::app
