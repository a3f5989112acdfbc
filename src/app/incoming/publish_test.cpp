/*
 * Runs the publishing code against real files in a temporary folder, from its building blocks
 * (numbered names, content comparison, twin search, rename loop) up to publishPart for downloads
 * and for shares. The tests mostly share one pattern: lay out what is already in the folder,
 * create a part file whose name carries the job's suffix, publish it, then check the returned
 * path, the bytes and what is left in the folder. PublishTest supplies the download folder, and
 * SharePublishTest adds a registered share on top of it. Two tests fork a second process that
 * grabs the same names during publication, which the drop lock cannot prevent.
 */
#include "app/incoming/publish.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/common/test_tempdir.hpp"
#include "app/incoming/twins.hpp"
#include "app/shares/registry.hpp"
#include "app/shares/writes.hpp"

namespace vumo::app::incoming {
namespace {

namespace fs = std::filesystem;

// Its first 8 characters make the default suffix ".3f9a0c12.vumopart". Two parts of one name in
// one folder therefore need different ids to exist side by side, which is why the tests that do so
// call NewJobID().
const std::string kId = "3f9a0c12aabbccddeeff001122334455";

// A file that cannot be opened reads as an empty string, so it shows up as a mismatch against the
// non-empty contents the race expects.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The number goes before the last dot of the last path component. A dot that begins the name does
// not count as an extension, and neither does one in a folder name, as "/d.e/f" checks.
TEST(NumberedPathTest, Forms) {
  struct Case {
    std::string path;
    std::uint64_t n;
    std::string want;
  };
  const Case cases[] = {
      {"/d/report.pdf", 3, "/d/report (3).pdf"},
      {"/d/archive.tar.gz", 3, "/d/archive.tar (3).gz"},
      {"/d/README", 3, "/d/README (3)"},
      {"/d/.profile", 2, "/d/.profile (2)"},
      {"/d/.x.y", 2, "/d/.x (2).y"},
      {"/d.e/f", 1, "/d.e/f (1)"},
      {"rel.txt", 12, "rel (12).txt"},
      {"a/b.", 1, "a/b (1)."},
  };
  for (const Case& c : cases) EXPECT_EQ(numberedPath(c.path, c.n), c.want) << c.path;
}

// Gives each test an empty download folder and builds jobs that carry no share id, so publishPart
// takes the download branch.
class PublishTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    dl_ = Path("Downloads");
    fs::create_directories(dl_);
  }
  // A downloaded file's part file, as the receiver leaves it once verified.
  Job DownloadPart(const std::string& name, const std::string& content, const std::string& id = kId) {
    Job j;
    j.id = id;
    j.direction = kDirectionIn;
    // Has to spell the suffix exactly as StripPartSuffix builds it, or publishPart refuses the job
    // with EINVAL before looking at any file.
    j.part_path = dl_ + "/" + name + "." + id.substr(0, 8) + ".vumopart";
    WriteAll(j.part_path, content);
    return j;
  }
  // Directory iteration has no defined order; passing the names through a set sorts them, so tests
  // can compare against a fixed list.
  std::vector<std::string> Names(const std::string& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename());
    return {out.begin(), out.end()};
  }

  std::mutex drop_mu_;
  // Never initialised and backed by no file: the download branch does not consult the share store.
  shares::Registry no_shares_{"/nonexistent/shares.json"};
  std::string dl_;
};

TEST_F(PublishTest, SameContent) {
  // Exactly one comparison block, to test the boundary. Two files of this length compare equal in
  // the first round, and since that block was full a second round reads 0 bytes from both and ends
  // the comparison.
  const std::string block(kCompareBlock, 'b');
  struct Case {
    const char* what;
    std::string a, b;
    bool same;
  };
  // Where the second file is longer by a block, round one matches and round two reads 0 bytes
  // against a full block, so the differing counts give false. Comparing just the first file's
  // length would wrongly call them equal.
  const Case cases[] = {
      {"equal", "hello", "hello", true},
      {"last byte", "hello", "hellp", false},
      {"shorter", "hello", "hell", false},
      {"longer", "hell", "hello", false},
      {"both empty", "", "", true},
      {"one block", block, block, true},
      {"block and a byte", block + "x", block + "x", true},
      {"block and a byte differing", block + "x", block + "y", false},
      {"second file longer by a block", block, block + block, false},
      {"difference in the second block", block + block, block + block.substr(1) + "c", false},
  };
  const FileOps ops = PlainFiles();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteAll(Path("a"), c.a);
    WriteAll(Path("b"), c.b);
    EXPECT_EQ(sameContent(ops.open, Path("a"), Path("b")), c.same);
  }
  // A file that cannot be opened counts as different, so a failure here leads to a numbered copy
  // and not to the part file being removed.
  EXPECT_FALSE(sameContent(ops.open, Path("a"), Path("missing")));
}

// The twin search looks at the arriving part file only once a file stands
// under a candidate name: a free name (the usual case for every received
// file) costs one look-up.
TEST_F(PublishTest, TwinSearchLooksAtThePartOnlyWhenANameIsTaken) {
  struct Case {
    const char* what;
    std::vector<std::string> present;
    std::vector<std::string> looked_up;  // in order
    bool twin;
  };
  // In the last case both files are 4 bytes long, so size alone cannot tell them apart: the
  // contents are read, differ, and the search moves to "report (1).pdf", whose failed look-up ends
  // it. "part" appears once because its stat result is kept for later candidates.
  const Case cases[] = {
      {"free", {}, {"report.pdf"}, false},
      {"taken by a twin", {"report.pdf"}, {"report.pdf", "part"}, true},
      {"taken, then free", {"report.pdf="}, {"report.pdf", "part", "report (1).pdf"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = Path(std::string("twins-") + c.what);
    std::filesystem::create_directories(dir);
    WriteAll(dir + "/part", "same");
    for (const std::string& name : c.present) {
      // "name=" holds other bytes of the same size.
      if (name.ends_with("=")) {
        WriteAll(dir + "/" + name.substr(0, name.size() - 1), "samf");
      } else {
        WriteAll(dir + "/" + name, "same");
      }
    }
    FileOps ops = PlainFiles();
    std::vector<std::string> seen;
    // Copied before ops.stat is replaced, because the wrapper would otherwise call itself without
    // end.
    const StatFn plain = ops.stat;
    ops.stat = [&](const std::string& path, struct stat& st) {
      seen.push_back(path.substr(dir.size() + 1));
      return plain(path, st);
    };
    const std::optional<std::string> twin = existingTwin(ops, dir + "/part", dir + "/report.pdf", 1);
    EXPECT_EQ(twin.has_value(), c.twin);
    EXPECT_EQ(seen, c.looked_up);
  }
}

// What is already in the download folder, what arrives, and where it ends.
TEST_F(PublishTest, DownloadTwinsAndNumbering) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> present;  // name -> content; "->x" a link to x
    std::string content;
    std::string want;  // name of the result
    bool reused;
  };
  // The twin search ends at the first missing name, so in the gap case "report (1).pdf" is free
  // and the identical "report (2).pdf" is not found. Links and folders are not regular files: the
  // search passes over them, and the rename then meets EEXIST on their names and takes the next
  // number.
  const Case cases[] = {
      {"free", {}, "new", "report.pdf", false},
      {"identical", {{"report.pdf", "same"}}, "same", "report.pdf", true},
      {"different", {{"report.pdf", "other"}}, "same", "report (1).pdf", false},
      {"twin among variants",
       {{"report.pdf", "other"}, {"report (1).pdf", "same"}},
       "same",
       "report (1).pdf",
       true},
      {"the search stops at a gap",
       {{"report.pdf", "other"}, {"report (2).pdf", "same"}},
       "same",
       "report (1).pdf",
       false},
      {"a link is no twin",
       {{"report.pdf", "->target"}, {"target", "same"}},
       "same",
       "report (1).pdf",
       false},
      {"equal sizes, last byte differs", {{"report.pdf", "samf"}}, "same", "report (1).pdf", false},
      {"empty twins", {{"report.pdf", ""}}, "", "report.pdf", true},
      {"a folder in the way", {{"report.pdf", "/"}}, "same", "report (1).pdf", false},
      {"a folder, then a twin",
       {{"report.pdf", "/"}, {"report (1).pdf", "same"}},
       "same",
       "report (1).pdf",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case uses the same names and the same part path, so leftovers from the previous case
    // would change the outcome.
    fs::remove_all(dl_);
    fs::create_directories(dl_);
    for (const auto& [name, content] : c.present) {
      if (content == "/") {
        fs::create_directories(dl_ + "/" + name);
      } else if (content.starts_with("->")) {
        ASSERT_EQ(::symlink(content.substr(2).c_str(), (dl_ + "/" + name).c_str()), 0);
      } else {
        WriteAll(dl_ + "/" + name, content);
      }
    }
    Job j = DownloadPart("report.pdf", c.content);
    auto got = publishPart(drop_mu_, no_shares_, j);
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(*got, dl_ + "/" + c.want);
    EXPECT_EQ(ReadAll(*got), c.content);
    EXPECT_FALSE(Exists(j.part_path));
    // Nothing that was there changed.
    for (const auto& [name, content] : c.present) {
      if (content != "/" && !content.starts_with("->")) {
        EXPECT_EQ(ReadAll(dl_ + "/" + name), content) << name;
      }
    }
    // A reused twin leaves the count as it was, since the part file is removed; otherwise the part
    // file becomes one new entry. The gap case starts with 2 files and ends with 3.
    EXPECT_EQ(Names(dl_).size(), c.present.size() + (c.reused ? 0 : 1));
  }
}

// The search goes by lstat and skips a pipe without opening it, so publication does not wait for a
// writer. The pipe still occupies its name, hence number 1.
TEST_F(PublishTest, PipesAreNeverOpened) {
  ASSERT_EQ(::mkfifo((dl_ + "/report.pdf").c_str(), 0600), 0);
  Job j = DownloadPart("report.pdf", "x");
  auto got = publishPart(drop_mu_, no_shares_, j);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, dl_ + "/report (1).pdf");
}

TEST_F(PublishTest, NumberingContinuesAcrossARestart) {
  std::vector<std::string> got;
  for (int i = 0; i < 4; ++i) {
    // A fresh lock and registry each time: nothing is remembered in memory.
    std::mutex mu;
    shares::Registry none(Path("none.json"));
    Job j = DownloadPart("a.txt", "content " + std::to_string(i), NewJobID());
    auto p = publishPart(mu, none, j);
    ASSERT_TRUE(p.ok());
    got.push_back(fs::path(*p).filename());
  }
  EXPECT_EQ(got, (std::vector<std::string>{"a.txt", "a (1).txt", "a (2).txt", "a (3).txt"}));
  // And the twin of an earlier one is found after the restart too.
  Job again = DownloadPart("a.txt", "content 2", NewJobID());
  // The three candidates are all 9 bytes long, so each is read in turn until "a (2).txt" matches
  // "content 2".
  auto p = publishPart(drop_mu_, no_shares_, again);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(*p, dl_ + "/a (2).txt");
}

TEST_F(PublishTest, RenameFailureKeepsWhatIsThere) {
  Job j = DownloadPart("a.txt", "x");
  // With the part file gone, the free name ends the twin search and the rename returns ENOENT,
  // which stops the numbering at once.
  fs::remove(j.part_path);
  auto got = publishPart(drop_mu_, no_shares_, j);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(Names(dl_).empty());
}

// A part path without the job's own suffix is refused, not compared with
// itself and removed as its own duplicate.
TEST_F(PublishTest, APartPathWithoutTheJobsSuffixIsRefused) {
  Job j = DownloadPart("a.txt", "keep me");
  // Changed after the part file was made, so the path still ends in ".3f9a0c12.vumopart" while the
  // job now expects ".99999999.vumopart".
  j.id = "99999999aaaaaaaa";
  EXPECT_FALSE(publishPart(drop_mu_, no_shares_, j).ok());
  EXPECT_EQ(ReadAll(j.part_path), "keep me");
}

// The rename decides which names are taken: it moves on only past EEXIST.
TEST(RenameToFreeTest, MovesOnOnlyPastTakenNames) {
  struct Case {
    const char* what;
    std::vector<int> answers;  // what each rename returns, in turn
    int first;
    std::string want;  // empty: an error
  };
  // The 0 after EACCES must not be reached: a search that wrongly went on would succeed there and
  // fail the test. With first = 2, the second attempt is numbered 2 + 1 - 1 = 2.
  const Case cases[] = {
      {"free at once", {0}, 1, "/d/a.txt"},
      {"two taken", {EEXIST, EEXIST, 0}, 1, "/d/a (2).txt"},
      {"numbered from 2", {EEXIST, 0}, 2, "/d/a (2).txt"},
      {"another error ends it", {EEXIST, EACCES, 0}, 1, ""},
      {"a missing part file", {ENOENT}, 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::size_t calls = 0;
    std::vector<std::string> tried;
    auto got = renameToFree(
        [&](const std::string& to) {
          tried.push_back(to);
          // Each list holds an answer that ends the search, which keeps the index within the list.
          return c.answers[calls++];
        },
        "/d/a.txt", c.first);
    if (c.want.empty()) {
      ASSERT_FALSE(got.ok());
      // A trailing 0 in an error case stands for a call that must not happen: {EEXIST, EACCES, 0}
      // expects two attempts, {ENOENT} one.
      EXPECT_EQ(tried.size(), c.answers.size() - (c.answers.back() == 0 ? 1 : 0));
    } else {
      ASSERT_TRUE(got.ok());
      EXPECT_EQ(*got, c.want);
      EXPECT_EQ(tried.size(), c.answers.size());
    }
  }
}

// The contents all differ, so no part can be taken for another's twin and twelve separate files
// must result. All threads pass the same drop_mu_, which makes them publish one after another.
TEST_F(PublishTest, ConcurrentPublicationsTakeDistinctNames) {
  constexpr int kThreads = 12;
  std::vector<Job> jobs;
  for (int i = 0; i < kThreads; ++i)
    jobs.push_back(DownloadPart("x.jpg", "ours " + std::to_string(i), NewJobID()));
  std::vector<std::string> got(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      auto p = publishPart(drop_mu_, no_shares_, jobs[i]);
      // Each thread writes its own element, so the vector needs no lock. Failures all store the
      // same word, and two of them would also shrink the distinct set.
      got[i] = p.ok() ? *p : "error";
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> distinct(got.begin(), got.end());
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kThreads));
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(ReadAll(got[i]), "ours " + std::to_string(i));
}

// Another process creates the names a publication is about to take, at the
// same time: every file it made keeps its bytes, and every published file
// has its own name.
void RaceAnotherProcess(const std::string& dir, const std::vector<Job>& jobs,
                        const std::function<Result<std::string>(const Job&)>& publish) {
  // Covers "x.jpg" and "x (1).jpg" to "x (199).jpg", overlapping the names the published files try
  // to take.
  constexpr int kNames = 200;
  std::vector<std::string> names, contents;
  for (int n = 0; n < kNames; ++n) {
    names.push_back(dir + "/" + (n == 0 ? std::string("x.jpg") : numberedPath("x.jpg", n)));
    contents.push_back("theirs " + std::to_string(n));
  }
  // The first pipe holds the child back until the parent is ready; the second reports the index of
  // each name the child managed to create.
  int go[2], made[2];
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(made), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only system calls from here: the names were prepared before the fork.
    char b;
    if (::read(go[0], &b, 1) != 1) ::_exit(2);
    for (int round = 0; round < 3; ++round) {
      for (int n = 0; n < kNames; ++n) {
        // O_EXCL makes creation fail on a taken name, so the child never writes into a published
        // file and reports just the files it made itself.
        const int fd = ::open(names[n].c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) continue;
        (void)!::write(fd, contents[n].data(), contents[n].size());
        ::close(fd);
        (void)!::write(made[1], &n, sizeof n);
      }
    }
    ::_exit(0);
  }
  ::close(made[1]);
  ASSERT_EQ(::write(go[1], "g", 1), 1);
  std::vector<std::string> ours;
  for (const Job& j : jobs) {
    auto p = publish(j);
    ASSERT_TRUE(p.ok()) << p.error().text();
    ours.push_back(*p);
  }
  int status = 0;
  // Waiting before reading the reports cannot block the child: at most 200 ints are sent, which
  // fit in the pipe's buffer.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The parent has closed its own write end and the child has exited, so the read loop meets end
  // of file once the reports are drained.
  std::set<int> theirs;
  int n = 0;
  while (::read(made[0], &n, sizeof n) == sizeof n) theirs.insert(n);
  ::close(made[0]);
  ::close(go[0]);
  ::close(go[1]);

  for (int t : theirs) EXPECT_EQ(Slurp(names[t]), contents[t]) << names[t];
  std::set<std::string> distinct(ours.begin(), ours.end());
  EXPECT_EQ(distinct.size(), jobs.size());
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    EXPECT_EQ(Slurp(ours[i]), "ours " + std::to_string(i)) << ours[i];
  }
  // Neither side's contents match the other's, so nothing is reused and the entries must add up
  // exactly. A lost file or a leftover part file would break the sum, which requires the folder to
  // hold nothing but the part files at the start.
  EXPECT_EQ(static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator())),
            theirs.size() + jobs.size());
}

TEST_F(PublishTest, RaceWithAnotherProcessInTheDownloadFolder) {
  std::vector<Job> jobs;
  for (int i = 0; i < 150; ++i)
    jobs.push_back(DownloadPart("x.jpg", "ours " + std::to_string(i), NewJobID()));
  RaceAnotherProcess(dl_, jobs, [&](const Job& j) { return publishPart(drop_mu_, no_shares_, j); });
}

// Adds a registered share with a "Photos" folder, so that publishPart takes the share branch and
// works on paths relative to the share's root.
class SharePublishTest : public PublishTest {
 protected:
  void SetUp() override {
    PublishTest::SetUp();
    share_dir_ = Path("share");
    fs::create_directories(share_dir_ + "/Photos");
    reg_ = std::make_unique<shares::Registry>(Path("shares.json"));
    ASSERT_TRUE(reg_->Init().ok());
    auto s = reg_->Add(share_dir_, {"w"});
    ASSERT_TRUE(s.ok());
    share_ = *s;
  }
  // A verified file inside the share, as createSharePart left it.
  Job SharePart(const std::string& name, const std::string& content, std::int64_t mtime = 0,
                const std::string& id = kId) {
    Job j;
    j.id = id;
    j.direction = kDirectionIn;
    j.mtime = mtime;
    // The share code itself lays out the part file here, so these tests also check that
    // publication understands the hidden name it produces.
    shares::shareJob(j, shares::shareTarget{share_, "Photos"}, name, id);
    auto fd = shares::createSharePart(*reg_, O_RDWR | O_CREAT | O_TRUNC, j);
    EXPECT_TRUE(fd.ok());
    if (fd.ok()) {
      EXPECT_EQ(::write(fd->get(), content.data(), content.size()), static_cast<ssize_t>(content.size()));
    }
    return j;
  }
  std::string Publish(const Job& j) {
    auto p = publishPart(drop_mu_, *reg_, j);
    // EXPECT and not ASSERT, since ASSERT needs a function returning void. A failure returns an
    // empty path, which the caller's comparison then reports too.
    EXPECT_TRUE(p.ok()) << p.error().text();
    return p.ok() ? *p : "";
  }

  std::string share_dir_;
  std::unique_ptr<shares::Registry> reg_;
  Share share_;
};

TEST_F(SharePublishTest, NumbersFromTwoAndReusesTwins) {
  const std::string photos = share_dir_ + "/Photos";
  WriteAll(photos + "/x.jpg", "first");
  // "x.jpg" is taken by other content, so the rename gets EEXIST and goes straight to 2; shares
  // skip "(1)".
  EXPECT_EQ(Publish(SharePart("x.jpg", "second")), photos + "/x (2).jpg");
  EXPECT_EQ(Publish(SharePart("x.jpg", "third")), photos + "/x (3).jpg");
  // Identical to x.jpg, then to x (2).jpg while x.jpg differs.
  Job same = SharePart("x.jpg", "first");
  EXPECT_EQ(Publish(same), photos + "/x.jpg");
  EXPECT_FALSE(Exists(same.part_path));
  EXPECT_EQ(Publish(SharePart("x.jpg", "second")), photos + "/x (2).jpg");
  // A space sorts before a dot, so the numbered names come first. The exact list also proves that
  // no hidden part file stays behind.
  EXPECT_EQ(Names(photos), (std::vector<std::string>{"x (2).jpg", "x (3).jpg", "x.jpg"}));

  EXPECT_EQ(Publish(SharePart("trip/y.jpg", "y")), photos + "/trip/y.jpg");
  // Publication drops exactly one leading dot, the one that hides the part file, so a name that
  // has its own dot keeps it.
  EXPECT_EQ(Publish(SharePart(".profile", "p1")), photos + "/.profile");
  EXPECT_EQ(Publish(SharePart(".profile", "p2")), photos + "/.profile (2)");
}

TEST_F(SharePublishTest, CarriesTheSendersModificationTime) {
  // Milliseconds: 1700000000123 / 1000 gives 1700000000 seconds, and the remaining 123 * 1000000
  // gives 123000000 nanoseconds. The access time is set to the same value.
  const std::string p = Publish(SharePart("t.jpg", "t", 1700000000123));
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1700000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 123000000);
  EXPECT_EQ(st.st_atim.tv_sec, 1700000000);
}

// A link at the final name that points out of the share at an identical
// file is neither a twin nor replaced, and nothing outside changes.
TEST_F(SharePublishTest, LinksOutAreNeitherTwinsNorTargets) {
  fs::create_directories(Path("outside"));
  WriteAll(Path("outside/x.jpg"), "same");
  ASSERT_EQ(::symlink(Path("outside/x.jpg").c_str(), (share_dir_ + "/Photos/x.jpg").c_str()), 0);
  // The link itself is examined, not the file it leads to, so equal bytes do not make it a twin.
  // Its name still counts as taken for the rename.
  EXPECT_EQ(Publish(SharePart("x.jpg", "same")), share_dir_ + "/Photos/x (2).jpg");
  EXPECT_EQ(ReadAll(Path("outside/x.jpg")), "same");
  EXPECT_TRUE(fs::is_symlink(share_dir_ + "/Photos/x.jpg"));
}

TEST_F(SharePublishTest, APartPathWithoutTheJobsSuffixIsRefused) {
  Job j = SharePart("x.jpg", "keep me");
  j.id = "99999999aaaaaaaa";
  EXPECT_FALSE(publishPart(drop_mu_, *reg_, j).ok());
  EXPECT_EQ(ReadAll(j.part_path), "keep me");
}

TEST_F(SharePublishTest, FailsWhenTheShareIsGone) {
  Job j = SharePart("x.jpg", "data");
  // Removed after the part file was written, so the failure comes from resolving the share, before
  // the twin search or any removal; the part file therefore survives.
  ASSERT_TRUE(reg_->Remove(share_.id).ok());
  auto got = publishPart(drop_mu_, *reg_, j);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().code(), "share_target_failed");
  EXPECT_TRUE(Exists(j.part_path));
}

// Shares number from 2 while the other process also creates "x (1).jpg", so that name is
// uncontested; the race is over "x.jpg" and the numbers from 2 up.
TEST_F(SharePublishTest, RaceWithAnotherProcessInTheShare) {
  std::vector<Job> jobs;
  for (int i = 0; i < 150; ++i)
    jobs.push_back(SharePart("x.jpg", "ours " + std::to_string(i), 0, NewJobID()));
  RaceAnotherProcess(share_dir_ + "/Photos", jobs,
                     [&](const Job& j) { return publishPart(drop_mu_, *reg_, j); });
}

}  // namespace
}  // namespace vumo::app::incoming
