/*
 * Checks the path helpers and the file-system helpers against a real file system. The path
 * functions run through tables of input and expected text and touch no files. The other tests
 * share a fixture that gives each test a new folder under /tmp and deletes it afterwards, so a
 * test can count folder entries exactly. Tests that compare permission bits first set a known
 * umask, which belongs to the whole process, and put the old one back.
 */
#include "base/fsutil.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace vumo {
namespace {

// Leading ".." elements stay in a relative path, since there is nothing to cancel them, but vanish
// at the root. In "a/b/../../.." the first two cancel b and a, and the third is left as "..".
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
    // mkdtemp replaces the X characters in place, so the template must be a writable array and not
    // a pointer to a literal.
    char tmpl[] = "/tmp/vumo-fsutil-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  static mode_t Mode(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    // Drops the file type bits from st_mode, leaving the permission, set-id and sticky bits that
    // the tests compare.
    return st.st_mode & 07777;
  }
  std::string root_;
};

TEST_F(MakeDirsTest, CreatesMissingParentsWithTheMode) {
  mode_t old = ::umask(022);
  // The trailing separator must not matter: the deepest folder is still c.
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

// Neither function cleans its input first: "/a/b/" splits at the last separator, giving the folder
// "/a/b" and an empty last element.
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

// Whole reads at a position and whole writes; a short read and a failed
// write are failures.
TEST_F(MakeDirsTest, ReadFullAndWriteFull) {
  const std::string path = root_ + "/data";
  std::string text(100000, 'x');
  // A repeating alphabet lets the content reveal the offset it was read from: position 26003 holds
  // 'd', because 26003 % 26 is 3.
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(WriteFull(fd, AsBytes(text)), 0);
  Bytes got(1000);
  ASSERT_TRUE(ReadFull(fd, MutByteView(got.data(), got.size()), 26 * 1000 + 3));
  EXPECT_EQ(std::string(got.begin(), got.end()), text.substr(26 * 1000 + 3, 1000));
  // Past the end, and across it: a short read fails.
  EXPECT_FALSE(
      ReadFull(fd, MutByteView(got.data(), got.size()), static_cast<std::int64_t>(text.size()) - 10));
  // Asking for zero bytes succeeds even beyond the end of the file, since nothing is missing from
  // the read.
  EXPECT_TRUE(ReadFull(fd, MutByteView(got.data(), 0), static_cast<std::int64_t>(text.size()) + 10));
  ::close(fd);
  // A closed descriptor: the error, not a success.
  EXPECT_EQ(WriteFull(fd, AsBytes(text)), EBADF);
  EXPECT_FALSE(ReadFull(fd, MutByteView(got.data(), got.size()), 0));
}

TEST_F(MakeDirsTest, WriteFileAtomicSetsTheModesAndLeavesNoTemporaryFile) {
  const mode_t old = ::umask(022);
  struct Case {
    mode_t mode, dir_mode;
  } cases[] = {{0600, 0700}, {0644, 0755}, {0755, 0755}};
  int n = 0;
  for (const Case& c : cases) {
    // Each case gets its own missing parent (w0, w1, w2), so the folder mode comes from this write
    // and not from an earlier case.
    const std::string folder = root_ + "/w" + std::to_string(n++) + "/deep";
    const std::string path = folder + "/file";
    ASSERT_TRUE(WriteFileAtomic(path, "first", c.mode, c.dir_mode).ok());
    // The second write meets an existing file and must replace it.
    ASSERT_TRUE(WriteFileAtomic(path, "second", c.mode, c.dir_mode).ok());
    std::ifstream in(path);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, "second");
    EXPECT_EQ(Mode(path), c.mode) << path;
    EXPECT_EQ(Mode(folder), c.dir_mode) << folder;
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(folder)) ++entries;
    // One entry means that both temporary files are gone, not just that the final file is right.
    EXPECT_EQ(entries, 1u) << folder;
  }
  ::umask(old);
  // A folder in place of the file: refused, the folder kept, no leftover.
  const std::string taken = root_ + "/taken";
  ASSERT_EQ(::mkdir(taken.c_str(), 0700), 0);
  EXPECT_FALSE(WriteFileAtomic(taken, "x").ok());
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(root_)) ++entries;
  EXPECT_EQ(entries, 4u);  // w0, w1, w2 and taken
}

}  // namespace
}  // namespace vumo
