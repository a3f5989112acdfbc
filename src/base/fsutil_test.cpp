#include "base/fsutil.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace vumo {
namespace {

TEST(CleanPathTest, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},
      {"/", "/"},
      {"//", "/"},
      {"/a/b/", "/a/b"},
      {"/a//b", "/a/b"},
      {"/a/./b/.", "/a/b"},
      {"/a/b/../c/", "/a/c"},
      {"/../a", "/a"},
      {"/a/../..", "/"},
      {"a/../..", ".."},
      {"../../a", "../../a"},
      {"a/b/../../..", ".."},
      {"./", "."},
      {"~/x", "~/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

class MakeDirsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vumo-fsutil-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  static mode_t Mode(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  std::string root_;
};

TEST_F(MakeDirsTest, CreatesMissingParentsWithTheMode) {
  mode_t old = ::umask(022);
  std::string deep = root_ + "/a/b/c/";
  ASSERT_TRUE(MakeDirs(deep, 0700).ok());
  EXPECT_EQ(Mode(root_ + "/a"), 0700u);
  EXPECT_EQ(Mode(root_ + "/a/b/c"), 0700u);
  // Existing folders keep their mode.
  ::chmod((root_ + "/a").c_str(), 0755);
  ASSERT_TRUE(MakeDirs(root_ + "/a/d", 0700).ok());
  EXPECT_EQ(Mode(root_ + "/a"), 0755u);
  EXPECT_EQ(Mode(root_ + "/a/d"), 0700u);
  ::umask(old);
}

TEST_F(MakeDirsTest, AFileInTheWayFails) {
  std::ofstream(root_ + "/f") << "x";
  auto st = MakeDirs(root_ + "/f", 0700);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().code(), "io_error");
  EXPECT_FALSE(MakeDirs(root_ + "/f/g", 0700).ok());
}

TEST(PathPartsTest, FolderAndLastElement) {
  struct Case {
    const char* path;
    const char* dir;
    const char* base;
  } cases[] = {
      {"/a/b/c", "/a/b", "c"}, {"/a", "/", "a"}, {"a", ".", "a"}, {"a/b", "a", "b"}, {"/a/b/", "/a/b", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DirOf(c.path), c.dir) << c.path;
    EXPECT_EQ(BaseOf(c.path), c.base) << c.path;
  }
}

}  // namespace
}  // namespace vumo
