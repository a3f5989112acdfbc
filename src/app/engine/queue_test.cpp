/*
 * Checks how outgoing work gets into the job store: from local paths, from uploads copied into the
 * spool, and from backup items. The tests call the engine through a shared fixture and then look
 * at what is left behind: the job records, the jobs file on disk, the spool directory and the
 * pending scheduler kick. Refused calls are held to the same traces, which must then be absent.
 * The last two tests start with the spool clean-up held back, because uploads wait for it and it
 * decides which spool entries survive.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "app/engine/engine_fixture.hpp"

namespace vumo::app {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::EngineTest;
using testing::TextBody;

// Adds views of the state an enqueue call leaves behind, so that a test can compare the returned
// job with the store, the disk and the kick.
class QueueTest : public EngineTest {
 protected:
  // Lists the top level only, so a file inside a subdirectory shows up just as the directory's
  // name. Sorting is needed because directory iteration has no specified order.
  std::vector<std::string> SpoolEntries() {
    std::vector<std::string> v;
    for (const auto& e : fs::directory_iterator(app_->spool())) v.push_back(e.path().filename().string());
    std::sort(v.begin(), v.end());
    return v;
  }
  std::vector<Job> AllJobs() {
    return app_->jobs().Select([](const Job&) { return true; });
  }
  // Reads the file itself rather than the store, which is what lets a test tell a saved job from
  // one held only in memory.
  std::string JobsFile() { return ReadAll(root_ + "/jobs.json"); }
  // Takes a pending kick of the scheduler (the test's scheduler leaves them).
  bool Kicked() { return app_->kick().TryConsume(); }

  // Runs one upload to its end. The body is a local passed by reference, which works because Block
  // returns only once the coroutine has finished with it.
  Result<Job> Upload(std::string device, std::string name, std::string gid, std::string gname,
                     std::string text = "hello", std::optional<ShareDest> dest = std::nullopt) {
    TextBody body(std::move(text));
    return Block(engine_->EnqueueUploadTo(std::move(device), std::move(name), std::move(gid),
                                          std::move(gname), std::move(dest), body));
  }
};

TEST_F(QueueTest, EnqueuePathsQueuesFilesAndFoldersAndSavesThemAtOnce) {
  Start();
  WriteAll(Path("note.txt"), "n");
  fs::create_directories(Path("Album/sub"));
  WriteAll(Path("Album/b.jpg"), "bb");
  WriteAll(Path("Album/sub/a.jpg"), "a");
  WriteAll(Path("Album/.DS_Store"), "x");
  (void)Kicked();
  // The kick was drained just before, so one found afterwards must come from this call.
  auto n = Block(engine_->EnqueuePaths(dev_a_, {Path("note.txt"), Path("Album")}));
  ASSERT_TRUE(n.ok()) << n.error().text();
  // Four files exist under the two paths, but .DS_Store is left out: note.txt, b.jpg and sub/a.jpg
  // make three.
  EXPECT_EQ(*n, 3);
  auto jobs = AllJobs();
  ASSERT_EQ(jobs.size(), 3u);
  EXPECT_EQ(jobs[0].name, "note.txt");
  // Files from a folder keep the folder's own name as a prefix, so the receiver can rebuild the
  // tree.
  EXPECT_EQ(jobs[1].name, "Album/b.jpg");
  EXPECT_EQ(jobs[2].name, "Album/sub/a.jpg");
  EXPECT_LT(jobs[0].created_at, jobs[1].created_at) << "one Add, consecutive times";
  EXPECT_EQ(jobs[1].created_at + 1, jobs[2].created_at);
  EXPECT_TRUE(Kicked());
  // On disk before the call returned, not 250 ms later.
  for (const Job& j : jobs) EXPECT_NE(JobsFile().find(j.id), std::string::npos) << j.name;
  const std::string log = sink_->Text();
  EXPECT_NE(log.find("msg=\"files queued\""), std::string::npos) << log;
  EXPECT_NE(log.find("vumo=" + dev_a_), std::string::npos);
  EXPECT_NE(log.find("count=3"), std::string::npos);
}

TEST_F(QueueTest, EnqueuePathsRefusalsQueueNothing) {
  Start();
  WriteAll(Path("a.txt"), "a");
  // A device that is known but still pending must be refused with the same code as one never seen.
  auto pending = protocol::NewIdentity();
  ASSERT_TRUE(pending.ok());
  ASSERT_TRUE(app_->vumos().AddPending(pending->Card("Guest")).ok());
  struct Case {
    std::string device;
    std::vector<std::string> paths;
    const char* code;
  };
  // In the third row a.txt exists and only missing.txt does not: one bad path refuses the whole
  // call, so a.txt must not be queued either.
  const std::vector<Case> cases = {
      {"unknown-device", {Path("a.txt")}, "vumo_unknown"},
      {pending->ID(), {Path("a.txt")}, "vumo_unknown"},
      {dev_a_, {Path("a.txt"), Path("missing.txt")}, "source_invalid"},
      {dev_a_, {}, "nothing_to_send"},
  };
  for (const Case& c : cases) {
    auto n = Block(engine_->EnqueuePaths(c.device, c.paths));
    ASSERT_FALSE(n.ok()) << c.code;
    EXPECT_EQ(n.error().code(), c.code);
  }
  EXPECT_TRUE(AllJobs().empty());
  // Nothing drains the kick after Start here, so the check also relies on start-up leaving none
  // pending.
  EXPECT_FALSE(Kicked());
}

TEST_F(QueueTest, UploadIsCopiedIntoTheSpoolAndSavedAtOnce) {
  Start();
  (void)Kicked();
  const std::string text(1000, 'q');
  auto job = Upload(dev_a_, "Trip/day1/a.jpg", "g-upload-1", "", text);
  ASSERT_TRUE(job.ok()) << job.error().text();
  EXPECT_EQ(job->name, "Trip/day1/a.jpg");
  EXPECT_EQ(job->group_id, "g-upload-1");
  EXPECT_EQ(job->group_name, "Trip") << "the first segment names the group";
  EXPECT_TRUE(job->spooled);
  EXPECT_EQ(job->size, 1000);
  EXPECT_EQ(job->state, "queued");
  EXPECT_EQ(job->direction, "out");
  ASSERT_EQ(fs::path(job->source_path).parent_path().string(), app_->spool());
  const std::string spool_name = fs::path(job->source_path).filename().string();
  EXPECT_EQ(spool_name.size(), 32u);
  EXPECT_NE(spool_name, job->id) << "the spool file has an id of its own";
  EXPECT_EQ(ReadAll(job->source_path), text);
  EXPECT_EQ(Mode(job->source_path), 0600u);
  struct stat st {};
  ASSERT_EQ(::stat(job->source_path.c_str(), &st), 0);
  // The job records the time of the spool copy in whole milliseconds, with the rest cut off: 12 s
  // and 345678901 ns give 12345.
  EXPECT_EQ(job->mtime, static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000);
  // Compares the whole record, so a field set on the returned job but not stored would fail here.
  EXPECT_EQ(*app_->jobs().Get(job->id), *job);
  EXPECT_NE(JobsFile().find(job->id), std::string::npos);
  EXPECT_TRUE(Kicked());

  // A given group name is kept; no group id, no group name from the path.
  auto named = Upload(dev_a_, "Trip/b.jpg", "g2", "Holidays");
  ASSERT_TRUE(named.ok());
  EXPECT_EQ(named->group_name, "Holidays");
  auto loose = Upload(dev_a_, "Trip/c.jpg", "", "");
  ASSERT_TRUE(loose.ok());
  EXPECT_EQ(loose->group_name, "");
  // The name is cleaned.
  auto cleaned = Upload(dev_a_, "a\\b:c.txt", "", "");
  ASSERT_TRUE(cleaned.ok());
  // The backslash becomes a folder separator and the colon an underscore.
  EXPECT_EQ(cleaned->name, "a/b_c.txt");
}

TEST_F(QueueTest, FailedUploadsLeaveNoJobAndNoSpoolFile) {
  Start();
  auto unknown = Upload("nobody", "a.txt", "", "");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().code(), "vumo_unknown");
  auto bad_name = Upload(dev_a_, "..", "", "");
  ASSERT_FALSE(bad_name.ok());
  EXPECT_EQ(bad_name.error().code(), "name_invalid");
  // This body delivers some data and then an error, so the copy fails midway and a partly written
  // spool file would be left if it were not removed.
  TextBody broken("partial data", Error("connection_lost"));
  auto cut = Block(engine_->EnqueueUpload(dev_a_, "a.txt", "", "", broken));
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().code(), "connection_lost") << "the copy's error, unchanged";
  EXPECT_TRUE(SpoolEntries().empty());
  EXPECT_TRUE(AllJobs().empty());
}

// The share of an upload belongs to the receiving device: here only its
// folder is checked (by the shares' rule), the share id must be given, and
// the device must be able to write into shares.
TEST_F(QueueTest, UploadsToAShareNeedTheFeatureShareWrite) {
  Start();
  struct Case {
    std::string share;
    std::string dir;
    std::vector<std::string> features;  // of dev_a_
    std::string code;                   // "" = accepted
    std::string stored_dir;             // accepted: the folder the job keeps
  };
  // Row order matters: the first row needs a device with no features at all, the second one that
  // has some but not share_write. From the third row on the feature is present, so those refusals
  // come from the share id or the folder.
  const std::vector<Case> cases = {
      // Features accumulate from row to row.
      {kShare, "x", {}, "vumo_no_answer", ""},
      {kShare, "x", {"batch"}, "vumo_share_write_unsupported", ""},
      {"", "x", {"share_write"}, "dest_invalid", ""},
      {kShare, "../x", {}, "dest_invalid", ""},
      {kShare, "Photos/2026/", {}, "", "Photos/2026"},
      // A share this device does not know: the other device's to check.
      {"ffffffffffffffffffffffffffffffff", "x", {}, "", "x"},
      {kShare, "", {}, "", ""},
  };
  // Three rows are accepted, so three jobs and three spool files must remain; a refused row that
  // left either behind would break the final counts.
  std::size_t accepted = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.share + " " + c.dir);
    for (const auto& f : c.features) Feature(dev_a_, f);
    auto job = Upload(dev_a_, "a.jpg", "", "", "data", ShareDest{c.share, c.dir});
    if (c.code.empty()) {
      ASSERT_TRUE(job.ok()) << job.error().text();
      EXPECT_EQ(job->share_id, c.share);
      // The folder is stored in its checked form: "Photos/2026/" loses its trailing slash.
      EXPECT_EQ(job->share_dir, c.stored_dir);
      ++accepted;
    } else {
      ASSERT_FALSE(job.ok()) << c.code;
      EXPECT_EQ(job.error().code(), c.code);
    }
  }
  EXPECT_EQ(SpoolEntries().size(), accepted);
  EXPECT_EQ(AllJobs().size(), accepted);
}

TEST_F(QueueTest, BackupItemsCarryTheirKeyAndDirectOnlyFlag) {
  Start();
  TextBody body("jpeg");
  auto job = Block(engine_->enqueueBackup(dev_a_, "IMG_1.jpg", std::nullopt, true, "album:42", body));
  ASSERT_TRUE(job.ok()) << job.error().text();
  EXPECT_EQ(job->backup_key, "album:42");
  EXPECT_TRUE(job->direct_only);
  EXPECT_TRUE(job->group_id.empty());
  EXPECT_TRUE(job->spooled);
}

TEST_F(QueueTest, UploadsWaitForTheSpoolCleanUp) {
  Start(/*loop=*/false, /*clean_spool=*/false);
  TextBody body("late");
  runtime::testing::Slot<Result<Job>> done;
  // Spawned instead of run through Block, which would wait forever: the upload cannot finish until
  // CleanSpool is called further down. The coroutine uses body and done by reference, so the test
  // must not return before done is set.
  asio::co_spawn(
      asio::make_strand(io_.executor()),
      [&]() -> asio::awaitable<void> {
        done.Set(co_await engine_->EnqueueUpload(dev_a_, "a.txt", "", "", body));
      },
      asio::detached);
  EXPECT_FALSE(done.WaitFor(50ms));
  EXPECT_EQ(body.reads(), 0) << "nothing is read before the clean-up";
  EXPECT_TRUE(SpoolEntries().empty());
  engine_->CleanSpool();
  // Waits for the upload that the clean-up has just released. Its file is written after the
  // clean-up, so it is not swept away as a stray.
  auto job = done.Get();
  ASSERT_TRUE(job.ok());
  EXPECT_EQ(ReadAll(job->source_path), "late");
}

TEST_F(QueueTest, CleanSpoolKeepsWhatUnfinishedAndFailedJobsNeed) {
  Start(/*loop=*/false, /*clean_spool=*/false);
  const std::string spool = app_->spool();
  // Names each file after the state of the job that owns it, so the surviving names show directly
  // which states protect a file. The lambda returns void because ASSERT_TRUE needs that; a failure
  // leaves only the lambda, not the test.
  auto spooled = [&](const std::string& name, const std::string& state) {
    WriteAll(spool + "/" + name, name);
    Job j = Queue(dev_a_, 4, state);
    ASSERT_TRUE(app_->jobs()
                    .Update(j.id, false,
                            [&](Job& x) {
                              x.spooled = true;
                              x.source_path = spool + "/" + name;
                            })
                    .ok());
  };
  spooled("queued", "queued");
  spooled("paused", "paused");
  spooled("failed", "failed");
  spooled("done", "done");
  spooled("canceled", "canceled");
  WriteAll(spool + "/stray", "s");
  // A job that is not spooled never protects a spool entry.
  WriteAll(spool + "/unowned", "u");
  // The job is unfinished and its path points into the spool, but its spooled flag stays unset, so
  // the file must still go.
  Job plain = Queue(dev_a_, 1, "queued");
  ASSERT_TRUE(app_->jobs().Update(plain.id, false, [&](Job& x) { x.source_path = spool + "/unowned"; }).ok());
  // A directory that holds something is kept along with its content, while an empty one is
  // removed.
  fs::create_directories(spool + "/nearby");
  WriteAll(spool + "/nearby/held", "h");
  fs::create_directories(spool + "/empty");

  engine_->CleanSpool();
  // Failed jobs keep their file just like queued and paused ones. The files of the done and
  // canceled jobs, the stray, the unowned file and the empty directory are gone.
  EXPECT_EQ(SpoolEntries(), (std::vector<std::string>{"failed", "nearby", "paused", "queued"}));
  EXPECT_TRUE(Exists(spool + "/nearby/held"));
}

}  // namespace
}  // namespace vumo::app
