/*
 * Tests the path helpers in two ways. InsideDir gets a table of plain strings, as it does not
 * touch the disk. UniquePath runs against a real scratch folder, made anew for each test and
 * deleted afterwards, so the tests can set up taken names, a dangling link and lookups that fail.
 * Tests that change the working directory or permissions put them back before their assertions,
 * because a failed ASSERT leaves the test at once.
 */
#include "app/common/paths.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace vumo::app {
namespace {

namespace fs = std::filesystem;

TEST(InsideDirTest, Table) {
  struct Case {
    const char* folder;
    const char* path;
    bool inside;
  };
  // A ".." is resolved before the comparison: "/a/b/c/../../../etc" shrinks to "etc" and is
  // outside "/a/b", while "/a/b/c/../d" becomes a, b, d and stays inside. "..." and "..x" are
  // ordinary names.
  const Case cases[] = {
      {"/a/b", "/a/b", true},
      {"/a/b", "/a/b/", true},
      {"/a/b/", "/a/b/c", true},
      {"/a/b", "/a/b/c/d.txt", true},
      {"/a//b/./", "/a/b/c", true},
      {"/a/b", "/a/b/c/../d", true},
      {"/a/b", "/a/b/...", true},
      {"/a/b", "/a/b/..x", true},
      {"/", "/etc", true},
      {"a/b", "a/b/c", true},
      {".", "x", true},
      {"", "x", true},
      {"..", "../x", true},
      {"/a/b", "/a", false},
      {"/a/b", "/a/bc", false},
      {"/a/bc", "/a/b", false},
      {"/a/b", "/a/b/..", false},
      {"/a/b", "/a/b/../c", false},
      {"/a/b", "/a/b/c/../../../etc", false},
      {"/a/b", "/", false},
      {".", "../x", false},
      {"a", "../a", false},
      {"../a", "b", false},
      // One absolute and one relative: no relative path between them.
      {"/a/b", "a/b/c", false},
      {"a", "/a", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(InsideDir(c.folder, c.path), c.inside) << c.folder << " | " << c.path;
  }
}

class UniquePathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests that run at the same time apart; the removal below
    // clears what a crashed run with the same id left.
    dir_ = fs::temp_directory_path() / ("vumo-unique-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::permissions(dir_, fs::perms::owner_all, ec);
    fs::remove_all(dir_, ec);
  }
  std::string Touch(const std::string& name) {
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // path is returned.
    std::ofstream(dir_ / name) << "x";
    return (dir_ / name).string();
  }
  std::string In(const std::string& name) { return (dir_ / name).string(); }

  fs::path dir_;
};

TEST_F(UniquePathTest, FreeNames) {
  struct Case {
    std::vector<std::string> present;
    std::string ask;
    std::string want;
  };
  // In "..x" the last dot is at index 1, so the stem is "." and the extension ".x"; in ".profile"
  // it is at index 0 and the number goes at the end.
  const Case cases[] = {
      {{}, "photo.jpg", "photo.jpg"},
      {{"x.txt"}, "x.txt", "x (1).txt"},
      {{"x.txt", "x (1).txt"}, "x.txt", "x (2).txt"},
      {{"photo.jpg", "photo (1).jpg"}, "photo.jpg", "photo (2).jpg"},
      // A gap is filled: the first free number wins.
      {{"gap.txt", "gap (2).txt"}, "gap.txt", "gap (1).txt"},
      {{"notes"}, "notes", "notes (1)"},
      {{".profile"}, ".profile", ".profile (1)"},
      {{"archive.tar.gz"}, "archive.tar.gz", "archive.tar (1).gz"},
      {{"..x"}, "..x", ". (1).x"},
  };
  for (const Case& c : cases) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    for (const std::string& name : c.present) Touch(name);
    Result<std::string> got = UniquePath(In(c.ask));
    ASSERT_TRUE(got.ok()) << c.ask << ": " << got.error().text();
    EXPECT_EQ(*got, In(c.want)) << c.ask;
  }
}

TEST_F(UniquePathTest, RelativePathStaysRelative) {
  const fs::path old = fs::current_path();
  fs::current_path(dir_);
  Touch("r.txt");
  Result<std::string> got = UniquePath("r.txt");
  fs::current_path(old);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "r (1).txt");
}

TEST_F(UniquePathTest, DanglingSymlinkCountsAsTaken) {
  // lstat sees the link itself; a lookup that followed it would report ENOENT and hand out a taken
  // name.
  fs::create_symlink(dir_ / "missing-target", dir_ / "link.txt");
  Result<std::string> got = UniquePath(In("link.txt"));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, In("link (1).txt"));
}

TEST_F(UniquePathTest, LookupFailureStopsTheSearch) {
  // The parent is a file: the lookup fails with "not a directory", not "does not exist".
  const std::string file = Touch("plain");
  Result<std::string> got = UniquePath(file + "/child.txt");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().code(), "path_lookup_failed");

  // Every numbered candidate of a 253-byte name is too long to look up.
  const std::string longest = std::string(249, 'n') + ".txt";
  // 253 bytes fit the usual 255-byte limit, so the file can be made, but " (1)" brings the name to
  // 257 and lstat fails with ENAMETOOLONG.
  Touch(longest);
  got = UniquePath(In(longest));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().code(), "path_lookup_failed");
}

TEST_F(UniquePathTest, UnsearchableFolderStopsTheSearch) {
  if (::geteuid() == 0) GTEST_SKIP() << "root searches any folder";
  fs::create_directories(dir_ / "locked");
  std::ofstream(dir_ / "locked" / "f.txt") << "x";
  // Without search permission on the folder lstat fails with EACCES, although the file exists.
  fs::permissions(dir_ / "locked", fs::perms::none);
  Result<std::string> got = UniquePath((dir_ / "locked" / "f.txt").string());
  fs::permissions(dir_ / "locked", fs::perms::owner_all);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().code(), "path_lookup_failed");
}

}  // namespace
}  // namespace vumo::app
