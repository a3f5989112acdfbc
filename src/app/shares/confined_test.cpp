#include "app/shares/confined.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/common/test_tempdir.hpp"

namespace vumo::app::shares {
namespace {

namespace fs = std::filesystem;
using Resolver = ConfinedRoot::Resolver;

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Everything under a folder, links not followed: path -> (type, size, mtime,
// content of files), to see whether anything changed there.
std::map<std::string, std::string> Snapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    std::string v = std::to_string(st.st_mode) + ":" + std::to_string(st.st_size) + ":" +
                    std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
    if (S_ISREG(st.st_mode)) v += ":" + Slurp(it->path());
    out[it->path()] = v;
  }
  return out;
}

// The inodes of everything inside the folder (links not followed).
std::set<ino_t> Inodes(const std::string& dir) {
  std::set<ino_t> out;
  struct stat st {};
  ::lstat(dir.c_str(), &st);
  out.insert(st.st_ino);
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    ::lstat(it->path().c_str(), &st);
    out.insert(st.st_ino);
  }
  return out;
}

class ConfinedRootTest : public testing::TempDirTest, public ::testing::WithParamInterface<Resolver> {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    ConfinedRoot::SetResolverForTesting(GetParam());
    outside_ = Path("outside");
    share_ = Path("share");
    fs::create_directories(outside_ + "/dir");
    WriteAll(outside_ + "/secret.txt", "secret");
    fs::create_directories(share_ + "/a/b");
    WriteAll(share_ + "/a/b/c.txt", "inside c");
    WriteAll(share_ + "/a/file.txt", "inside file");
    Link("a", "in_link");
    Link(share_ + "/a", "in_abs");
    Link("../outside", "up_link");
    Link(outside_, "abs_link");
    Link("../../outside", "a/deep_up");
    Link("../a/b", "a/ok_up");
    Link("b/../../..", "a/sneaky_up");
    Link("loop2", "loop1");
    Link("loop1", "loop2");
    Link(".", "self");
    Link("missing", "dangling");
    Link("/proc/self/root", "proc_root");
    Link("/proc/self/cwd", "proc_cwd");
    Link("../outside/secret.txt", "file_out");
    Link("a/file.txt", "file_in");
    Link("in_link/../up_link", "chain_out");
    Link("in_link/b/../file.txt", "chain_in");
    Link("../share/a", "reenter");  // leaves and comes back: refused all the same
    ASSERT_EQ(ConfinedRoot::Open(share_, root_), 0);
  }
  void TearDown() override {
    ConfinedRoot::SetResolverForTesting(Resolver::kAuto);
    TempDirTest::TearDown();
  }
  void Link(const std::string& target, const std::string& name) {
    ASSERT_EQ(::symlink(target.c_str(), (share_ + "/" + name).c_str()), 0) << name;
  }

  std::string outside_, share_;
  ConfinedRoot root_;
};

// Paths that must never reach outside the share, whatever the operation.
const char* const kEscapes[] = {
    "..",
    "../outside",
    "../outside/secret.txt",
    "a/../../outside/secret.txt",
    "a/b/../../../outside",
    "up_link",
    "up_link/secret.txt",
    "up_link/dir",
    "abs_link",
    "abs_link/secret.txt",
    "a/deep_up/secret.txt",
    "a/sneaky_up/outside/secret.txt",
    "in_link/deep_up/secret.txt",
    "file_out",
    "chain_out/secret.txt",
    "proc_root/etc/passwd",
    "proc_cwd",
    "reenter/file.txt",
    "in_abs/file.txt",
    "/etc/passwd",
    "/tmp",
};

TEST_P(ConfinedRootTest, EscapingPathsAreRefused) {
  for (const char* rel : kEscapes) {
    SCOPED_TRACE(rel);
    struct stat st {};
    EXPECT_NE(root_.Stat(rel, true, st), 0);
    Fd fd;
    EXPECT_NE(root_.OpenFile(rel, O_RDONLY, 0, fd), 0);
    EXPECT_FALSE(fd.valid());
    std::vector<RootEntry> entries;
    EXPECT_NE(root_.List(rel, true, entries), 0);
  }
}

// Paths that resolve inside the share: the entry found is the expected one.
TEST_P(ConfinedRootTest, PathsInsideResolveToTheirEntry) {
  struct Case {
    const char* rel;
    const char* real;  // the entry, relative to the share
    bool follow;
  };
  const Case cases[] = {
      {"", ".", true},
      {".", ".", true},
      {"a/b/c.txt", "a/b/c.txt", true},
      {"a//b/./c.txt", "a/b/c.txt", true},
      {"a/b/../file.txt", "a/file.txt", true},
      {"in_link/file.txt", "a/file.txt", true},
      {"in_link", "a", true},
      {"a/ok_up/c.txt", "a/b/c.txt", true},
      {"self/self/a/file.txt", "a/file.txt", true},
      {"file_in", "a/file.txt", true},
      {"chain_in", "a/file.txt", true},
      {"file_in", "file_in", false},  // the link itself
      {"up_link", "up_link", false},  // a link out, looked at and not followed
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel);
    struct stat got {
    }, want{};
    ASSERT_EQ(root_.Stat(c.rel, c.follow, got), 0);
    ASSERT_EQ(::lstat((share_ + "/" + c.real).c_str(), &want), 0);
    EXPECT_EQ(got.st_ino, want.st_ino);
  }
}

TEST_P(ConfinedRootTest, LinkFailuresHaveTheirOwnErrors) {
  struct Case {
    const char* rel;
    int err;
  };
  const Case cases[] = {
      {"loop1", ELOOP},          {"loop1/x", ELOOP}, {"dangling", ENOENT},          {"missing", ENOENT},
      {"a/file.txt/x", ENOTDIR}, {"..", EXDEV},      {"up_link/secret.txt", EXDEV}, {"abs_link", EXDEV},
      {"a/sneaky_up/x", EXDEV},  {"/abs", EINVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel);
    struct stat st {};
    EXPECT_EQ(root_.Stat(c.rel, true, st), c.err);
  }
  struct stat st {};
  EXPECT_EQ(root_.Stat(std::string_view("a\0b", 3), true, st), EINVAL);
}

// Every writing operation, over every escaping path and every link, leaves
// the outside untouched; whatever it made lies inside the share.
TEST_P(ConfinedRootTest, WritesNeverLandOutside) {
  const auto before = Snapshot(outside_);
  std::vector<std::string> targets(std::begin(kEscapes), std::end(kEscapes));
  for (const char* extra : {"up_link/new.txt", "abs_link/new.txt", "a/deep_up/new", "dangling", "file_out",
                            "chain_out/new.txt", "up_link/dir/new", "in_abs/new.txt"}) {
    targets.emplace_back(extra);
  }
  int refused = 0;
  for (const std::string& rel : targets) {
    SCOPED_TRACE(rel);
    Fd fd;
    if (root_.OpenFile(rel, O_WRONLY | O_CREAT | O_TRUNC, 0644, fd) == 0) {
      ADD_FAILURE() << "opened for writing";
    } else {
      ++refused;
    }
    if (root_.MkdirAll(rel + "/sub", 0755) == 0) ADD_FAILURE() << "made a folder";
    if (root_.Mkdir(rel + "/sub", 0755) == 0) ADD_FAILURE() << "made one folder";
    WriteAll(share_ + "/src.txt", "moved");
    if (root_.RenameNoReplace("src.txt", rel) == 0) ADD_FAILURE() << "renamed onto it";
    const timespec t{1000, 0};
    // Setting times or removing a link inside is allowed (it is the link);
    // beyond it, nothing.
    (void)root_.SetTimes(rel, t, t);
    if (rel.find('/') != std::string::npos || rel.starts_with("..")) (void)root_.Remove(rel);
  }
  EXPECT_EQ(refused, static_cast<int>(targets.size()));
  EXPECT_EQ(Snapshot(outside_), before);
}

TEST_P(ConfinedRootTest, OpensInsideStayInside) {
  const std::set<ino_t> inside = Inodes(share_);
  for (const char* rel : {"a/file.txt", "in_link/b/c.txt", "chain_in", "a/ok_up/c.txt"}) {
    SCOPED_TRACE(rel);
    Fd fd;
    // The last element is never followed: a link there is refused.
    const int err = root_.OpenFile(rel, O_RDONLY, 0, fd);
    struct stat st {};
    root_.Stat(rel, false, st);
    if (S_ISLNK(st.st_mode)) {
      EXPECT_EQ(err, ELOOP);
      continue;
    }
    ASSERT_EQ(err, 0);
    ASSERT_EQ(::fstat(fd.get(), &st), 0);
    EXPECT_TRUE(inside.contains(st.st_ino));
  }
}

TEST_P(ConfinedRootTest, CreatesRenamesAndRemovesInside) {
  ASSERT_EQ(root_.MkdirAll("new/x/y", 0755), 0);
  ASSERT_EQ(root_.MkdirAll("in_link/z", 0755), 0);  // through a link inside
  EXPECT_TRUE(fs::is_directory(share_ + "/a/z"));
  EXPECT_EQ(root_.MkdirAll("a/file.txt/x", 0755), ENOTDIR);
  // One folder at a time, in a parent that exists; any name taken is EEXIST.
  ASSERT_EQ(root_.Mkdir("one", 0755), 0);
  EXPECT_TRUE(fs::is_directory(share_ + "/one"));
  EXPECT_EQ(root_.Mkdir("one", 0755), EEXIST);
  EXPECT_EQ(root_.Mkdir("dangling", 0755), EEXIST);
  EXPECT_EQ(root_.Mkdir("missing/x", 0755), ENOENT);
  ASSERT_EQ(root_.Mkdir("in_link/two", 0755), 0);
  EXPECT_TRUE(fs::is_directory(share_ + "/a/two"));

  Fd fd;
  ASSERT_EQ(root_.OpenFile("new/x/y/f.txt", O_WRONLY | O_CREAT | O_EXCL, 0644, fd), 0);
  ASSERT_EQ(::write(fd.get(), "abc", 3), 3);
  fd.reset();
  // A link at the name is never written through, even one that stays inside.
  EXPECT_EQ(root_.OpenFile("file_in", O_WRONLY | O_TRUNC, 0, fd), ELOOP);
  EXPECT_EQ(ReadAll(share_ + "/a/file.txt"), "inside file");

  EXPECT_EQ(root_.RenameNoReplace("new/x/y/f.txt", "a/file.txt"), EEXIST);
  EXPECT_EQ(root_.RenameNoReplace("new/x/y/f.txt", "dangling"), EEXIST);  // a link counts as taken
  EXPECT_EQ(root_.RenameNoReplace("new/x/y/f.txt", "a/b"), EEXIST);       // so does a folder
  EXPECT_EQ(ReadAll(share_ + "/a/file.txt"), "inside file");
  ASSERT_EQ(root_.RenameNoReplace("new/x/y/f.txt", "in_link/g.txt"), 0);
  EXPECT_EQ(ReadAll(share_ + "/a/g.txt"), "abc");

  const timespec t{1234567, 500};
  ASSERT_EQ(root_.SetTimes("a/g.txt", t, t), 0);
  struct stat st {};
  ASSERT_EQ(::stat((share_ + "/a/g.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1234567);
  EXPECT_EQ(st.st_mtim.tv_nsec, 500);

  // Removing a link removes the link, never its target.
  ASSERT_EQ(root_.Remove("file_out"), 0);
  EXPECT_TRUE(Exists(outside_ + "/secret.txt"));
  ASSERT_EQ(root_.Remove("a/g.txt"), 0);
  EXPECT_FALSE(Exists(share_ + "/a/g.txt"));
  ASSERT_EQ(root_.Remove("new/x/y"), 0);
  EXPECT_FALSE(Exists(share_ + "/new/x/y"));
  EXPECT_EQ(root_.Remove("."), EINVAL);
}

TEST_P(ConfinedRootTest, ListsWithTypes) {
  std::vector<RootEntry> entries;
  ASSERT_EQ(root_.List("in_link", true, entries), 0);
  std::map<std::string, mode_t> got;
  for (const auto& e : entries) got[e.name] = e.type;
  EXPECT_EQ(got, (std::map<std::string, mode_t>{{"b", S_IFDIR},
                                                {"file.txt", S_IFREG},
                                                {"deep_up", S_IFLNK},
                                                {"ok_up", S_IFLNK},
                                                {"sneaky_up", S_IFLNK}}));
  // Not following: the link is no folder (the kernel says ENOTDIR or ELOOP).
  const int err = root_.List("in_link", false, entries);
  EXPECT_TRUE(err == ENOTDIR || err == ELOOP) << err;
}

// A root that takes no links: a link anywhere in a path is refused, even one
// that stays inside; paths without one resolve as before.
TEST_P(ConfinedRootTest, ARootWithoutLinksRefusesEveryLink) {
  ConfinedRoot strict;
  ASSERT_EQ(ConfinedRoot::Open(share_, strict, ConfinedRoot::Links::kNone), 0);
  for (const char* rel : {"in_link/file.txt", "in_link", "file_in", "chain_in", "a/ok_up/c.txt",
                          "self/a/file.txt", "loop1", "up_link/secret.txt"}) {
    SCOPED_TRACE(rel);
    struct stat st {};
    EXPECT_EQ(strict.Stat(rel, true, st), ELOOP);
    Fd fd;
    EXPECT_EQ(strict.OpenFile(rel, O_RDONLY, 0, fd), ELOOP);
    std::vector<RootEntry> entries;
    EXPECT_EQ(strict.List(rel, true, entries), ELOOP);
  }
  // Not following the last element: a link there is seen as the link; one
  // before it still refuses.
  struct stat st {};
  ASSERT_EQ(strict.Stat("file_in", false, st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(strict.Stat("in_link/file.txt", false, st), ELOOP);
  ASSERT_EQ(strict.Stat("a/b/c.txt", false, st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  Fd fd;
  ASSERT_EQ(strict.OpenFile("a/b/c.txt", O_RDONLY, 0, fd), 0);
  char buf[16];
  EXPECT_EQ(::read(fd.get(), buf, sizeof buf), 8);
  std::vector<RootEntry> entries;
  EXPECT_EQ(strict.List("a/b", false, entries), 0);
  EXPECT_EQ(entries.size(), 1u);
  for (const char* rel : kEscapes) {
    SCOPED_TRACE(rel);
    EXPECT_NE(strict.OpenFile(rel, O_RDONLY, 0, fd), 0);
  }
}

// A folder of the share is swapped back and forth between a real folder and
// a link out of the share while files are created through it: none lands
// outside.
TEST_P(ConfinedRootTest, LinkSwappedInDuringWritesNeverLeads) {
  fs::create_directories(share_ + "/flip");
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    const std::string flip = share_ + "/flip", tmp = share_ + "/flip_tmp";
    ::symlink(outside_.c_str(), tmp.c_str());
    while (!stop.load()) {
      // Link in: rename the link over the folder's name, and back.
      ::rename((share_ + "/flip").c_str(), (share_ + "/flip_dir_parked").c_str());
      ::rename(tmp.c_str(), flip.c_str());
      ::rename(flip.c_str(), tmp.c_str());
      ::rename((share_ + "/flip_dir_parked").c_str(), flip.c_str());
    }
  });
  int made = 0;
  for (int i = 0; i < 3000; ++i) {
    Fd fd;
    const std::string rel = "flip/f" + std::to_string(i);
    if (root_.OpenFile(rel, O_WRONLY | O_CREAT | O_EXCL, 0644, fd) == 0) {
      ++made;
      ASSERT_EQ(::write(fd.get(), "x", 1), 1);
    }
    root_.MkdirAll("flip/d" + std::to_string(i), 0755);
  }
  stop = true;
  swapper.join();
  EXPECT_GT(made, 0);
  for (const auto& e : fs::directory_iterator(outside_)) {
    const std::string name = e.path().filename();
    EXPECT_TRUE(name == "secret.txt" || name == "dir") << name;
  }
}

// The share's folder replaced by a link after it was opened: the open root
// keeps the folder it opened; a new opening refuses the link.
TEST_P(ConfinedRootTest, RootReplacedByALink) {
  fs::rename(share_, Path("share_moved"));
  ASSERT_EQ(::symlink(outside_.c_str(), share_.c_str()), 0);
  Fd fd;
  ASSERT_EQ(root_.OpenFile("new.txt", O_WRONLY | O_CREAT | O_EXCL, 0644, fd), 0);
  EXPECT_TRUE(Exists(Path("share_moved/new.txt")));
  EXPECT_FALSE(Exists(outside_ + "/new.txt"));

  ConfinedRoot again;
  EXPECT_NE(ConfinedRoot::Open(share_, again), 0);
  EXPECT_FALSE(again.valid());
  EXPECT_EQ(ConfinedRoot::Open("relative/path", again), EINVAL);
  EXPECT_EQ(ConfinedRoot::Open(Path("share_moved/a/file.txt"), again), ENOTDIR);
}

std::string ResolverName(const ::testing::TestParamInfo<Resolver>& p) {
  return p.param == Resolver::kAuto ? "Kernel" : "Walk";
}

INSTANTIATE_TEST_SUITE_P(Resolvers, ConfinedRootTest, ::testing::Values(Resolver::kAuto, Resolver::kWalk),
                         ResolverName);

}  // namespace
}  // namespace vumo::app::shares
