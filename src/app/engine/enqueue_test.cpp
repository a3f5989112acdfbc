/*
 * Runs CollectPaths on real files, links, pipes and folders made under a test folder. File creates
 * a file with its parent folders and returns the full path, ready to be passed on as a selection.
 * Names reduces a job list to its names, so that one comparison shows both which files were taken
 * and in what order. The refusal tests compare the error code instead.
 */
#include "app/engine/enqueue.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "app/common/test_tempdir.hpp"

namespace vumo::app {
namespace {

namespace fs = std::filesystem;

class CollectTest : public testing::TempDirTest {
 protected:
  // Makes a file (and its folders) under the test folder.
  std::string File(const std::string& rel, const std::string& text = "x") {
    std::string p = Path(rel);
    fs::create_directories(fs::path(p).parent_path());
    WriteAll(p, text);
    return p;
  }

  static std::vector<std::string> Names(const std::vector<Job>& jobs) {
    std::vector<std::string> v;
    for (const Job& j : jobs) v.push_back(j.name);
    return v;
  }
};

TEST_F(CollectTest, FolderWalkOrderNamesGroupsAndSkips) {
  for (const char* rel : {"Trip/b.txt", "Trip/a.txt", "Trip/B.txt", "Trip/b/c.txt", "Trip/ba.txt",
                          "Trip/b/deep/d.txt", "Trip/.DS_Store", "Trip/Thumbs.db", "Trip/desktop.ini",
                          "Trip/._a.txt", "Trip/x.1234abcd.vumopart", "Trip/b/._hidden", "Trip/.hidden"}) {
    File(rel);
  }
  fs::create_directories(Path("Trip/empty"));
  // Links: to a file (followed), to a folder (not walked), dangling (skipped).
  File("elsewhere/linked.txt", "linked");
  // Reachable from Trip only through the link to its folder, so its name in the result would mean
  // that such a link was walked.
  File("elsewhere/inner/never.txt");
  fs::create_symlink(Path("elsewhere/linked.txt"), Path("Trip/link.txt"));
  fs::create_symlink(Path("elsewhere/inner"), Path("Trip/linkdir"));
  fs::create_symlink(Path("nowhere"), Path("Trip/dangling"));
  ASSERT_EQ(::mkfifo(Path("Trip/pipe").c_str(), 0600), 0);
  // Five bytes, which the size check below relies on.
  std::string loose = File("single.bin", "12345");

  // The trailing slash must be cleaned away before the base name is taken; otherwise the part
  // after the last slash, and with it the group name, would be empty.
  auto jobs = CollectPaths("dev", {loose, Path("Trip") + "/"});
  ASSERT_TRUE(jobs.ok()) << jobs.error().text();
  // Folder "b" sorts before "b.txt" because it is a prefix of it, and its whole tree is walked at
  // that point. Sorting full paths would differ: '.' comes before '/', so "Trip/b.txt" would
  // precede "Trip/b/c.txt".
  EXPECT_EQ(Names(*jobs), (std::vector<std::string>{"single.bin", "Trip/.hidden", "Trip/B.txt", "Trip/a.txt",
                                                    "Trip/b/c.txt", "Trip/b/deep/d.txt", "Trip/b.txt",
                                                    "Trip/ba.txt", "Trip/link.txt"}));
  const Job& file = (*jobs)[0];
  EXPECT_TRUE(file.group_id.empty()) << "one loose file has no group";
  EXPECT_TRUE(file.group_name.empty());
  EXPECT_EQ(file.source_path, loose);
  EXPECT_EQ(file.size, 5);
  const std::string group = (*jobs)[1].group_id;
  EXPECT_EQ(group.size(), 32u);
  // Starts at 1 because job 0 is the loose file, which has no group.
  for (std::size_t i = 1; i < jobs->size(); ++i) {
    const Job& j = (*jobs)[i];
    EXPECT_EQ(j.group_id, group) << j.name;
    EXPECT_EQ(j.group_name, "Trip") << j.name;
    EXPECT_EQ(j.direction, "out");
    EXPECT_EQ(j.vumo_id, "dev");
    EXPECT_EQ(j.state, "queued");
    EXPECT_EQ(j.id.size(), 32u);
  }
  // The job keeps the link's own path, while its size is that of the target: "linked" has 6 bytes.
  EXPECT_EQ(jobs->back().source_path, Path("Trip/link.txt"));
  EXPECT_EQ(jobs->back().size, 6) << "the size of the link's target";
  EXPECT_EQ((*jobs)[5].source_path, Path("Trip/b/deep/d.txt"));
}

TEST_F(CollectTest, SizeAndModificationTimeInMilliseconds) {
  std::string p = File("a.bin", std::string(1000, 'z'));
  // utimes takes the access time first, then the modification time. They differ in the fraction,
  // so reading the wrong one would end in 000. 123456 microseconds are 123456000 nanoseconds,
  // which divided by 1000000 leaves 123.
  struct timeval tv[2] = {{1700000000, 0}, {1700000000, 123456}};
  ASSERT_EQ(::utimes(p.c_str(), tv), 0);
  auto jobs = CollectPaths("dev", {p});
  ASSERT_TRUE(jobs.ok());
  EXPECT_EQ((*jobs)[0].size, 1000);
  EXPECT_EQ((*jobs)[0].mtime, 1700000000123);
}

TEST_F(CollectTest, TwoLooseFilesShareANewGroupWithoutAName) {
  File("F/c");
  auto jobs = CollectPaths("dev", {File("a"), File("b")});
  ASSERT_TRUE(jobs.ok());
  ASSERT_EQ(jobs->size(), 2u);
  EXPECT_EQ((*jobs)[0].group_id, (*jobs)[1].group_id);
  EXPECT_EQ((*jobs)[0].group_id.size(), 32u);
  EXPECT_TRUE((*jobs)[0].group_name.empty());

  // Jobs follow the order of the given paths, so indexes 0 and 1 are the loose files and 2 is the
  // folder's only file.
  auto with_folder = CollectPaths("dev", {File("a"), File("b"), Path("F")});
  ASSERT_TRUE(with_folder.ok());
  ASSERT_EQ(with_folder->size(), 3u);
  EXPECT_EQ((*with_folder)[0].group_id, (*with_folder)[1].group_id);
  EXPECT_NE((*with_folder)[2].group_id, (*with_folder)[0].group_id) << "the folder has its own group";
  EXPECT_EQ((*with_folder)[2].name, "F/c");
}

TEST_F(CollectTest, PathsAreCleanedLexically) {
  File("d/a.txt");
  // The uncleaned path would open the same file, so the check that matters is on the stored source
  // path, which must be the short form.
  auto jobs = CollectPaths("dev", {Path("d/../d/./a.txt")});
  ASSERT_TRUE(jobs.ok());
  EXPECT_EQ((*jobs)[0].source_path, Path("d/a.txt"));
  EXPECT_EQ((*jobs)[0].name, "a.txt");
}

TEST_F(CollectTest, LinksInAFolderAreFollowedOnlyWhereTheRuleAllows) {
  File("root/F/own.txt");
  File("root/kept.txt", "kept");
  File("outside/secret.txt", "secret");
  fs::create_symlink(Path("outside/secret.txt"), Path("root/F/leak.txt"));
  fs::create_symlink(Path("root/kept.txt"), Path("root/F/near.txt"));
  std::vector<std::string> asked;
  // Records each question and allows one link by its own path. Both targets lie outside the walked
  // folder, so the rule alone makes the difference between them.
  LinkAllowed inside = [&](const std::string& link) {
    asked.push_back(link);
    return link == Path("root/F/near.txt");
  };
  auto jobs = CollectPaths("dev", {Path("root/F")}, kMaxQueuedFiles, inside);
  ASSERT_TRUE(jobs.ok()) << jobs.error().text();
  EXPECT_EQ(Names(*jobs), (std::vector<std::string>{"F/near.txt", "F/own.txt"}));
  // The questions come in the walk's sorted order, and "own.txt" is missing because it is a
  // regular file.
  EXPECT_EQ(asked, (std::vector<std::string>{Path("root/F/leak.txt"), Path("root/F/near.txt")}))
      << "the rule is asked about links only";
  // Without a rule every link to a file is followed.
  auto all = CollectPaths("dev", {Path("root/F")});
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(Names(*all), (std::vector<std::string>{"F/leak.txt", "F/near.txt", "F/own.txt"}));
}

TEST_F(CollectTest, RefusalsQueueNothing) {
  std::string ok = File("ok.txt");
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
  fs::create_directories(Path("empty"));
  File("onlyskipped/.DS_Store");
  struct Case {
    std::vector<std::string> paths;
    const char* code;
  };
  // In the first case a good file comes before the missing one, so a job has already been made
  // when the call fails, and it must not be returned. The last three reach the end with an empty
  // list: a folder without entries, a folder with only an ignored name, and no paths at all.
  const std::vector<Case> cases = {
      {{ok, Path("missing")}, "source_invalid"},
      {{Path("fifo")}, "source_invalid"},
      {{Path("empty")}, "nothing_to_send"},
      {{Path("onlyskipped")}, "nothing_to_send"},
      {{}, "nothing_to_send"},
  };
  for (const Case& c : cases) {
    auto r = CollectPaths("dev", c.paths);
    ASSERT_FALSE(r.ok()) << c.code;
    EXPECT_EQ(r.error().code(), c.code);
  }
}

TEST_F(CollectTest, LimitCountsEveryFileOfTheCall) {
  for (int i = 0; i < 3; ++i) File("F/f" + std::to_string(i));
  std::string loose = File("loose");
  EXPECT_TRUE(CollectPaths("dev", {Path("F")}, 3).ok()) << "exactly the limit fits";
  // The loose file takes one of the three places before the walk begins, so the folder's third
  // file finds the list full.
  auto over = CollectPaths("dev", {loose, Path("F")}, 3);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().code(), "too_many_files");
}

TEST_F(CollectTest, UnreadableFoldersAreSkippedSilently) {
  // Permission bits do not stop root from reading a folder, so the locked one would be listed and
  // the test would fail.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
  File("F/a");
  File("F/locked/b");
  ASSERT_EQ(::chmod(Path("F/locked").c_str(), 0), 0);
  // The mode is put back right after this call and before the assertion, which leaves the test
  // when it fails; a folder still at mode 0 would hinder removing the tree.
  auto jobs = CollectPaths("dev", {Path("F")});
  ::chmod(Path("F/locked").c_str(), 0700);
  ASSERT_TRUE(jobs.ok());
  EXPECT_EQ(Names(*jobs), std::vector<std::string>{"F/a"});
}

TEST_F(CollectTest, AFolderOfMoreThanAHundredThousandFilesIsRefused) {
  fs::create_directories(Path("big"));
  // (The exact boundary is checked with a small limit above.)
  const std::string dir = Path("big/");
  // The `<=` makes one file more than the limit, 100001 in all, so the walk fails on the last one.
  // Each descriptor is closed in its own round, or the process would run out of them.
  for (std::size_t i = 0; i <= kMaxQueuedFiles; ++i) {
    int fd = ::open((dir + std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  auto r = CollectPaths("dev", {Path("big")});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), "too_many_files");
}

}  // namespace
}  // namespace vumo::app
