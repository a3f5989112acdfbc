/*
 * Tests opening a job's source against a real folder tree and share registry. The fixture builds a
 * share and a lookalike tree outside it, then makes a job from the file's current state. One test
 * reads the untouched file; the other alters the share, the file or the job after queuing and
 * expects a particular error code.
 */
#include "app/shares/source.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "app/common/test_tempdir.hpp"
#include "app/engine/enqueue.hpp"
#include "app/shares/registry.hpp"

namespace vumo::app::shares {
namespace {

namespace fs = std::filesystem;

// A fetched file's job, and what may have happened to its share and its
// file between the fetch and the attempt.
class ShareSourceTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    share_dir_ = Path("share");
    fs::create_directories(share_dir_ + "/Photos");
    // Mirrors the share's layout, so a followed folder link would find a file at the same relative
    // path instead of failing for lack of one.
    fs::create_directories(Path("outside/Photos"));
    WriteAll(share_dir_ + "/Photos/a.jpg", "inside bytes");
    // Outside: a file of the very same size.
    WriteAll(Path("outside/Photos/a.jpg"), "SECRET bytes");
    reg_ = std::make_unique<Registry>(Path("shares.json"));
    ASSERT_TRUE(reg_->Init().ok());
    // Only "dev" is admitted, the same id that Queued puts in the job.
    auto s = reg_->Add(share_dir_, {"dev"});
    ASSERT_TRUE(s.ok());
    share_id_ = s->id;
  }

  // The job as the fetch queued it.
  Job Queued() {
    struct stat st {};
    // EXPECT rather than ASSERT, because gtest's fatal checks return without a value and this
    // function returns a Job.
    EXPECT_EQ(::stat((share_dir_ + "/Photos/a.jpg").c_str(), &st), 0);
    SourceInfo info = sourceInfoOf(st);
    Job j = newOutgoingJob("dev", share_dir_ + "/Photos/a.jpg", "a.jpg", info, "", "");
    j.source_share = share_id_;
    j.source_rel = "Photos/a.jpg";
    return j;
  }
  // The file's place given to something else, with the outside file's times.
  void Swap(const std::function<void(const std::string&)>& put) {
    const std::string path = share_dir_ + "/Photos/a.jpg";
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    ASSERT_EQ(::unlink(path.c_str()), 0);
    put(path);
    // With 12 bytes in both files and equal times, the size and time checks could not tell the
    // outside file apart, so only refusing the link can stop it.
    const timespec t[2] = {st.st_atim, st.st_mtim};
    ::utimensat(AT_FDCWD, Path("outside/Photos/a.jpg").c_str(), t, 0);
  }

  std::string share_dir_, share_id_;
  std::unique_ptr<Registry> reg_;
};

TEST_F(ShareSourceTest, TheFileAsQueuedIsOpened) {
  Result<UniqueFd> fd = openShareSource(*reg_, Queued());
  ASSERT_TRUE(fd.ok()) << fd.error().text();
  char buf[32];
  EXPECT_EQ(::read(fd->get(), buf, sizeof buf), 12);
  EXPECT_EQ(std::string(buf, 12), "inside bytes");
  // Reads block again (a regular file ignores it, but the descriptor is
  // handed on as an ordinary one).
  EXPECT_EQ(::fcntl(fd->get(), F_GETFL) & O_NONBLOCK, 0);
}

TEST_F(ShareSourceTest, EveryAttemptChecksTheShareAndTheFileAgain) {
  struct Case {
    std::string what;
    std::function<void(Job&)> change;
    std::string code;
  };
  // Changes run after the job is built, so its size and time describe the original file. The
  // rewrite goes from 12 to 13 bytes and is noticed even within the same millisecond; "touched"
  // shifts the job's time by one instead of the file's. The pipe has no writer, so the open must
  // not wait for one before the type check refuses it.
  const Case cases[] = {
      {"the share removed", [this](Job&) { ASSERT_TRUE(reg_->Remove(share_id_).ok()); }, "share_denied"},
      {"the device taken off the share", [this](Job&) { ASSERT_TRUE(reg_->RemoveVumo("dev").ok()); },
       "share_denied"},
      {"another device", [](Job& j) { j.vumo_id = "other"; }, "share_denied"},
      {"the file swapped for a link out",
       [this](Job&) {
         Swap([this](const std::string& p) {
           ASSERT_EQ(::symlink(Path("outside/Photos/a.jpg").c_str(), p.c_str()), 0);
         });
       },
       "source_missing"},
      {"the file swapped for a link inside",
       [this](Job&) {
         // The link is relative to Photos, so it leads to b.jpg in the share's own folder: links
         // are refused even when they stay inside.
         WriteAll(share_dir_ + "/b.jpg", "inside bytes");
         Swap([](const std::string& p) { ASSERT_EQ(::symlink("../b.jpg", p.c_str()), 0); });
       },
       "source_missing"},
      {"its folder swapped for a link out",
       [this](Job&) {
         fs::rename(share_dir_ + "/Photos", Path("parked"));
         ASSERT_EQ(::symlink(Path("outside/Photos").c_str(), (share_dir_ + "/Photos").c_str()), 0);
       },
       "source_missing"},
      {"the share's folder swapped for a link",
       [this](Job&) {
         // The outside tree also has Photos/a.jpg, so the job's relative path would resolve if the
         // root link were followed.
         fs::rename(share_dir_, Path("parked"));
         ASSERT_EQ(::symlink(Path("outside").c_str(), share_dir_.c_str()), 0);
       },
       "source_missing"},
      {"the file gone", [this](Job&) { fs::remove(share_dir_ + "/Photos/a.jpg"); }, "source_missing"},
      {"a pipe in its place",
       [this](Job&) { Swap([](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }); },
       "source_unreadable"},
      {"a folder in its place", [this](Job&) { Swap([](const std::string& p) { fs::create_directory(p); }); },
       "source_unreadable"},
      {"rewritten", [this](Job&) { WriteAll(share_dir_ + "/Photos/a.jpg", "longer bytes!"); },
       "source_changed"},
      {"touched", [](Job& j) { j.mtime += 1; }, "source_changed"},
      {"a path that climbs out", [](Job& j) { j.source_rel = "../outside/Photos/a.jpg"; }, "source_missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each change spoils the fixture, so every case starts afresh. Tearing down first pairs with
    // the SetUp gtest ran before the body; gtest's own TearDown then clears up after the last
    // case.
    TearDown();
    SetUp();
    Job j = Queued();
    c.change(j);
    Result<UniqueFd> fd = openShareSource(*reg_, j);
    ASSERT_FALSE(fd.ok());
    EXPECT_EQ(fd.error().code(), c.code);
  }
}

}  // namespace
}  // namespace vumo::app::shares
