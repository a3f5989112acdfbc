/*
 * Checks how received files are given their target paths, using a real download folder and job
 * store in a temporary directory. The cases cover free names, separate folders for groups of one
 * name, files without a group, a restart and threads that race for one folder. A restart is played
 * by opening a new job store on the same file with an empty cache.
 */
#include "app/incoming/folders.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/common/paths.hpp"
#include "app/common/test_tempdir.hpp"

namespace vumo::app::incoming {
namespace {

namespace fs = std::filesystem;

class FoldersTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    dl_ = Path("Downloads");
    fs::create_directories(dl_);
    jobs_ = NewStore();
  }
  // Each store reads the same jobs.json, so a new one sees what the one before it has flushed.
  std::unique_ptr<JobStore> NewStore() {
    auto s = std::make_unique<JobStore>(Path("jobs.json"), nullptr);
    EXPECT_TRUE(s->Init().ok());
    return s;
  }
  // Builds a job with just the fields that the group lookup compares, plus an id and a state. The
  // direction can be changed to make a job that the lookup must skip.
  static Job In(std::string device, std::string group, std::string group_dir, std::string direction = "in") {
    Job j;
    j.id = NewJobID();
    j.direction = std::move(direction);
    j.vumo_id = std::move(device);
    j.group_id = std::move(group);
    j.group_dir = std::move(group_dir);
    j.state = std::string(kJobWaiting);
    return j;
  }

  std::string dl_;
  std::unique_ptr<JobStore> jobs_;
  GroupFolders cache_;
};

TEST_F(FoldersTest, FreeDir) {
  fs::create_directories(dl_ + "/Photos");
  fs::create_directories(dl_ + "/Photos (2)");
  WriteAll(dl_ + "/Notes", "a file occupies the name too");
  struct Case {
    std::string path;
    std::set<std::string> taken;
    std::string want;
  };
  // In the third case "Photos" is on disk, " (1)" is taken and " (2)" is on disk again, so " (3)"
  // is the first free name.
  const Case cases[] = {
      {dl_ + "/Fresh", {}, dl_ + "/Fresh"},
      {dl_ + "/Photos", {}, dl_ + "/Photos (1)"},
      {dl_ + "/Photos", {dl_ + "/Photos (1)"}, dl_ + "/Photos (3)"},
      {dl_ + "/Fresh", {dl_ + "/Fresh", dl_ + "/Fresh (1)"}, dl_ + "/Fresh (2)"},
      {dl_ + "/Notes", {}, dl_ + "/Notes (1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    auto got = freeDir(c.path, c.taken);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, c.want);
  }
  // Every lookup failing for another reason than absence: occupied, up to
  // the bound.
  auto blocked = freeDir(dl_ + "/Notes/inside", {});
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().code(), kPathLookupFailed);
}

TEST_F(FoldersTest, TwoGroupsOfOneNameGetTheirOwnFolders) {
  fs::create_directories(dl_ + "/Photos");
  // "Photos" exists, so g1 gets " (1)". None of the chosen folders is created, so only the cache
  // keeps g2 away from that name and sends it to " (2)".
  auto a1 = incomingTarget(cache_, *jobs_, dl_, "dev", "Photos/a.jpg", "g1");
  auto b1 = incomingTarget(cache_, *jobs_, dl_, "dev", "Photos/sub/b.jpg", "g2");
  auto a2 = incomingTarget(cache_, *jobs_, dl_, "dev", "Photos/c.jpg", "g1");
  auto other = incomingTarget(cache_, *jobs_, dl_, "other", "Photos/d.jpg", "g1");
  ASSERT_TRUE(a1.ok() && b1.ok() && a2.ok() && other.ok());
  EXPECT_EQ(a1->group_dir, dl_ + "/Photos (1)");
  EXPECT_EQ(a1->path, dl_ + "/Photos (1)/a.jpg");
  EXPECT_EQ(b1->group_dir, dl_ + "/Photos (2)");
  EXPECT_EQ(b1->path, dl_ + "/Photos (2)/sub/b.jpg");
  EXPECT_EQ(a2->path, dl_ + "/Photos (1)/c.jpg");
  // The same group id from another device is another group.
  EXPECT_EQ(other->group_dir, dl_ + "/Photos (3)");
  // Nothing is created yet.
  EXPECT_FALSE(Exists(dl_ + "/Photos (1)"));
}

TEST_F(FoldersTest, UngroupedFilesGoStraightIntoTheDownloadFolder) {
  fs::create_directories(dl_ + "/Photos");
  struct Case {
    std::string name, group, path;
  };
  const Case cases[] = {
      {"Photos/a.jpg", "", dl_ + "/Photos/a.jpg"},
      {"a.jpg", "g", dl_ + "/a.jpg"},
      {"a.jpg", "", dl_ + "/a.jpg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + c.group);
    // The download folder is passed with a trailing slash, which must not show up as a double
    // slash in the result.
    auto got = incomingTarget(cache_, *jobs_, dl_ + "/", "dev", c.name, c.group);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->path, c.path);
    EXPECT_TRUE(got->group_dir.empty());
    EXPECT_TRUE(InsideDir(dl_, got->path));
  }
}

// After a restart the cache is empty: the group's earlier incoming job from
// the same device names its folder, which is kept even though another
// folder of that name now exists.
TEST_F(FoldersTest, GroupFoldersAreKeptAcrossARestart) {
  fs::create_directories(dl_ + "/Photos");
  // The first three jobs must be skipped: another device, an outgoing job, and one without a
  // folder. The fourth is the first match and wins over "Later".
  jobs_->Add({In("other", "g1", dl_ + "/Other device"), In("dev", "g1", dl_ + "/Photos (1)", "out"),
              In("dev", "g1", ""), In("dev", "g1", dl_ + "/Photos (1)"), In("dev", "g1", dl_ + "/Later")});
  // The new store reads the file, so the jobs have to be on disk first.
  ASSERT_TRUE(jobs_->Flush().ok());
  jobs_ = NewStore();
  GroupFolders fresh;
  auto got = incomingTarget(fresh, *jobs_, dl_, "dev", "Photos/x.jpg", "g1");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->group_dir, dl_ + "/Photos (1)");
  // A new group after the restart still avoids the names on disk and the
  // folders chosen since.
  fs::create_directories(dl_ + "/Photos (1)");
  // "Photos" and "Photos (1)" are both on disk now, and the latter is also cached for g1, so g2
  // gets " (2)".
  auto next = incomingTarget(fresh, *jobs_, dl_, "dev", "Photos/y.jpg", "g2");
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(next->group_dir, dl_ + "/Photos (2)");
}

TEST_F(FoldersTest, ConcurrentFilesAgreeOnTheirGroupsFolder) {
  constexpr int kThreads = 16;
  std::vector<std::string> got(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // The index is captured by value because the loop variable moves on. Each thread writes its
    // own element of a vector sized beforehand, so the results need no lock.
    threads.emplace_back([&, i] {
      // Even threads: files of one group; odd ones: a group each.
      const std::string group = i % 2 == 0 ? "shared" : "own" + std::to_string(i);
      auto dir = groupDir(cache_, *jobs_, "dev", group, dl_ + "/Album");
      got[i] = dir.ok() ? *dir : "error";
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> distinct;
  for (int i = 0; i < kThreads; i += 2) EXPECT_EQ(got[i], got[0]);
  for (int i = 0; i < kThreads; ++i) distinct.insert(got[i]);
  // The eight even threads share one folder and the eight odd ones get one each, which makes nine.
  EXPECT_EQ(distinct.size(), 1u + kThreads / 2);
  EXPECT_FALSE(distinct.contains("error"));
}

}  // namespace
}  // namespace vumo::app::incoming
