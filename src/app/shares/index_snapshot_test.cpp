/*
 * Checks that a saved index comes back unchanged, that damaged files are refused with the right
 * code, and that saving and pruning leave the folder as expected. The tests share one fixture,
 * which makes a small tree on disk, a registry over a snapshot folder and the path where that
 * share's snapshot belongs. Good files come from a built index through snapshotOf and
 * writeIndexSnapshot; bad ones are put together field by field and written straight to that path.
 * Reading is tested both directly, where limits can be lowered, and through the registry's load,
 * which also deletes what it refuses.
 */
#include "app/shares/index_snapshot.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/common/test_tempdir.hpp"
#include "app/shares/index_registry.hpp"
#include "app/shares/test_snapshot.hpp"
#include "app/shares/test_tree.hpp"
#include "applog/memory_sink.hpp"
#include "runtime/clock.hpp"

namespace vumo::app::shares {
namespace {

using testing::kSecond;
using testing::snapshotBytes;
using testing::testClock;

// The stored build time in these tests, in Unix nanoseconds; the clock is kept at other times so
// that the two can be told apart.
constexpr std::int64_t kT0 = 1'600'000'000 * kSecond;

std::vector<std::string> Names(const indexedDir& d) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < d.size(); ++i) out.emplace_back(d.name(i));
  return out;
}
// These are positions in the folder's name list, not names; copied into a vector so that two
// folders compare by value.
std::vector<std::int32_t> Subdirs(const indexedDir& d) { return {d.subdirs().begin(), d.subdirs().end()}; }

// The snapshot folder is not made during set-up, so a test that saves first also shows that the
// writer makes it.
class IndexSnapshotTest : public testing::shareTreeTest {
 protected:
  void SetUp() override {
    shareTreeTest::SetUp();
    dir_path_ = Path("search-index");
    indexes_ = shareIndexes::New(dir_path_, timers_);
    // Dereferenced unchecked, so the share's id must be one that has a file name; the load test
    // shows ids that have none.
    snapshot_ = *indexes_->file(share().id);
  }

  // A small share, built: a few folders, accents, a folder inside a folder.
  std::unique_ptr<shareIndex> Built() {
    File("b.txt");
    File("Photos/2019/Café Été.jpg");
    File("Photos/2019/beach.jpg");
    File("Photos/notes.txt");
    Dir("Empty");
    auto index = std::make_unique<shareIndex>(root_);
    Status st = index->build(clock_.fn(), kIndexBuildBudgetNs);
    EXPECT_TRUE(st.ok()) << st.error().text();
    // Replaces the time the build gave, so that tests can expect an exact value in the file.
    index->builtAt = kT0;
    return index;
  }

  // The record of a one-folder share at root_, with the given names.
  snapshotBytes OneFolder(std::vector<std::string> names, std::vector<std::uint64_t> subdirs = {}) {
    // Names and positions go in as given, valid or not: the refusal cases below depend on the
    // builder not checking them.
    snapshotBytes b;
    b.header(root_);
    b.u(1);
    b.folder(".", names, subdirs);
    return b;
  }

  // Writes to the final path without the writer's checks or temporary file, so any bytes at all
  // can stand where a snapshot is expected.
  void Put(const std::string& bytes) {
    std::filesystem::create_directories(dir_path_);
    WriteAll(snapshot_, bytes);
  }

  runtime::FakeClock timers_;
  testClock clock_{kT0 + 100 * kSecond};
  std::string dir_path_;
  std::shared_ptr<shareIndexes> indexes_;
  std::string snapshot_;
};

TEST_F(IndexSnapshotTest, WritesAGzipFileThatReadsBackAsTheIndex) {
  auto index = Built();
  // Set by hand so that the check below proves snapshotOf cleared it, whatever the build left
  // there.
  index->dirty = true;
  indexSnapshot snap = snapshotOf(*index);
  EXPECT_FALSE(index->dirty) << "captured";
  EXPECT_EQ(snap.Magic, "vumo-search-index");
  EXPECT_EQ(snap.Version, 1);
  EXPECT_EQ(snap.Path, root_);
  ASSERT_TRUE(writeIndexSnapshot(snapshot_, snap).ok());

  const std::string bytes = ReadAll(snapshot_);
  ASSERT_GE(bytes.size(), 2u);
  // A gzip stream starts with the bytes 1f 8b.
  EXPECT_EQ(static_cast<unsigned char>(bytes[0]), 0x1f);
  EXPECT_EQ(static_cast<unsigned char>(bytes[1]), 0x8b);
  struct stat st {};
  EXPECT_EQ(::stat(dir_path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Nothing is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_path_), {}), 1);

  Result<loadedSnapshot> got = readIndexSnapshot(snapshot_, root_, kIndexLimit);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got->builtAt, kT0);
  // Fatal, because the loop below indexes both lists with the same i.
  ASSERT_EQ(got->dirs.size(), index->dirs.size());
  for (std::size_t i = 0; i < got->dirs.size(); ++i) {
    const indexedFolder& want = index->dirs[i];
    const indexedFolder& have = got->dirs[i];
    EXPECT_EQ(have.path, want.path);
    EXPECT_EQ(have.dir.modTime, want.dir.modTime) << want.path;
    EXPECT_EQ(have.dir.scannedAt, want.dir.scannedAt) << want.path;
    EXPECT_EQ(Names(have.dir), Names(want.dir)) << want.path;
    EXPECT_EQ(Subdirs(have.dir), Subdirs(want.dir)) << want.path;
    // The blob is not in the file: restoreIndexedDir makes it again from the names, so equality
    // shows that loading folds them as the build did.
    EXPECT_EQ(have.dir.blob(), want.dir.blob()) << "folded again on load: " << want.path;
  }
}

TEST_F(IndexSnapshotTest, LoadTakesTheSnapshotAsBuiltNowAndNeverChecked) {
  auto built = Built();
  ASSERT_TRUE(writeIndexSnapshot(snapshot_, snapshotOf(*built)).ok());

  shareIndex index(root_);
  // Differs from the stored kT0 and from the clock's first value, so builtAt can only match if
  // load took the time now.
  clock_.Set(kT0 + 500 * kSecond);
  ASSERT_TRUE(indexes_->load(index, clock_.fn(), share()));
  EXPECT_EQ(index.builtAt, kT0 + 500 * kSecond) << "not the stored time";
  EXPECT_EQ(index.checkedAt, 0) << "the first use refreshes";
  EXPECT_FALSE(index.dirty);
  EXPECT_EQ(index.count, built->count);
  EXPECT_EQ(index.dirs.size(), built->dirs.size());
  EXPECT_TRUE(std::filesystem::exists(snapshot_)) << "a good snapshot stays";

  // No snapshot, or a share id that has no file name: nothing loaded.
  shareIndex other(root_);
  Share odd = share();
  // The first four ids have no file name. The last, 32 characters long, has one, but no file
  // exists there, so load fails for that other reason.
  for (const std::string id : {"", "a.b", "a/b", "a\\b", "ffffffffffffffffffffffffffffffff"}) {
    odd.id = id;
    EXPECT_FALSE(indexes_->load(other, clock_.fn(), odd)) << id;
    EXPECT_EQ(indexes_->file(id).has_value(), id.size() == 32) << id;
  }
  EXPECT_TRUE(other.dirs.empty());
}

// Every way a snapshot file can be wrong is refused with its code, and
// loading it deletes it and loads nothing.
TEST_F(IndexSnapshotTest, RefusesAndDeletesEveryBadSnapshot) {
  // Three names in two folders: "." holds "a" and "sub", with position 1 marking "sub" as the
  // sub-folder that pays for the second record. A new builder is returned on each call, so a case
  // can append to its own copy.
  auto good = [&] {
    snapshotBytes b;
    b.header(root_);
    b.u(2);
    b.folder(".", {"a", "sub"}, {1});
    b.folder("sub", {"x.txt"}, {});
    return b;
  };
  const std::string valid = good().gzip();
  // The defaults are the real limits; a case that lowers one is read directly but not passed to
  // load, see the loop below.
  struct badCase {
    const char* what;
    std::function<std::string()> file;
    const char* code = "index_snapshot_bad";
    std::size_t limit = kIndexLimit;
    std::int64_t inflate_limit = kMaxSnapshotInflated;
  };
  // The first cases damage the file around a good record. Those ending in gzip() are sound
  // streams, so it is the record's own checks, or a lowered limit, that must refuse them.
  const std::vector<badCase> cases = {
      {"not gzip", [] { return std::string("plain text, not a snapshot"); }},
      {"empty file", [] { return std::string(); }},
      {"trailer missing", [&] { return valid.substr(0, valid.size() - 8); }},
      {"cut in the middle", [&] { return valid.substr(0, valid.size() / 2); }},
      {"checksum damaged",
       [&] {
         std::string s = valid;
         // The gzip trailer is 8 bytes, four of checksum and then four of length, so the sixth
         // byte from the end lies in the checksum. The deflate data stays intact.
         s[s.size() - 6] ^= 0x55;
         return s;
       }},
      {"bytes after the stream", [&] { return valid + "x"; }},
      {"a second stream after it", [&] { return valid + valid; }},
      {"record ends before its folders",
       [&] {
         snapshotBytes b;
         b.header(root_);
         return b.gzip();
       }},
      {"bytes after the record",
       [&] {
         snapshotBytes b = good();
         // One extra byte: the folders read well, and atEnd refuses because output is left over.
         b.u(0);
         return b.gzip();
       }},
      {"wrong magic",
       [&] {
         snapshotBytes b;
         // As long as the real magic, 17 bytes, so it passes the length bound and fails on the
         // comparison.
         b.str("vumo-search-indey");
         b.u(1);
         b.str(root_);
         b.s(kT0);
         b.u(1);
         b.folder(".", {}, {});
         return b.gzip();
       }},
      {"magic of gigabytes",
       [&] {
         snapshotBytes b;
         // The length alone is refused, being over kMaxMagic, before anything is appended for it.
         b.u(std::uint64_t{1} << 40);
         b.raw("vumo-search-index");
         return b.gzip();
       }},
      {"version 2",
       [&] {
         snapshotBytes b;
         b.str("vumo-search-index");
         b.u(2);
         b.str(root_);
         b.s(kT0);
         b.u(1);
         b.folder(".", {}, {});
         return b.gzip();
       }},
      {"another share folder (the share moved)",
       [&] {
         snapshotBytes b;
         // Longer than the expected folder, so the length bound already refuses it.
         b.header(root_ + "-old");
         b.u(1);
         b.folder(".", {}, {});
         return b.gzip();
       }},
      {"no folder at all",
       [&] {
         snapshotBytes b;
         b.header(root_);
         b.u(0);
         return b.gzip();
       }},
      {"no top folder",
       [&] {
         snapshotBytes b;
         b.header(root_);
         b.u(1);
         b.folder("sub", {}, {});
         return b.gzip();
       }},
      {"folders out of order",
       [&] {
         snapshotBytes b;
         b.header(root_);
         b.u(3);
         // Both names are marked as sub-folders, so the folder count is paid for and the order
         // alone is wrong.
         b.folder(".", {"a", "b"}, {0, 1});
         b.folder("b", {}, {});
         b.folder("a", {}, {});
         return b.gzip();
       }},
      {"a folder twice",
       [&] {
         snapshotBytes b;
         b.header(root_);
         b.u(3);
         b.folder(".", {"a", "b"}, {0, 1});
         b.folder("a", {}, {});
         // folderBefore must hold strictly between neighbours, so an equal path is refused as
         // well.
         b.folder("a", {}, {});
         return b.gzip();
       }},
      {"more folders than sub-folders named before them",
       [&] {
         snapshotBytes b;
         b.header(root_);
         b.u(3);
         // Only "a" is marked. The record at index 1 passes, 1 being no more than the 1 sub-folder
         // named, but at index 2 the check 2 > 1 refuses "b".
         b.folder(".", {"a", "b"}, {0});
         b.folder("a", {}, {});
         b.folder("b", {}, {});
         return b.gzip();
       }},
      {"sub-folder position past the names",
       [&] {
         return OneFolder({"a", "b"}, {2}).gzip();
       }},
      {"sub-folder positions not ascending",
       [&] {
         // Both positions are in range, so ReadFolders lets them through and restoreIndexedDir
         // refuses 0 after 1.
         return OneFolder({"a", "b"}, {1, 0}).gzip();
       }},
      {"sub-folder position twice",
       [&] {
         return OneFolder({"a", "b"}, {1, 1}).gzip();
       }},
      {"more sub-folders than names",
       [&] {
         // Refused on the count, 2 sub-folders for 1 name, before a position is read.
         return OneFolder({"a"}, {0, 0}).gzip();
       }},
      {"names out of order",
       [&] {
         return OneFolder({"b", "a"}).gzip();
       }},
      {"a name twice",
       [&] {
         return OneFolder({"a", "a"}).gzip();
       }},
      {"a name with a slash", [&] { return OneFolder({"a/b"}).gzip(); }},
      {"a name with a zero byte", [&] { return OneFolder({std::string("a\0b", 3)}).gzip(); }},
      {"an empty name", [&] { return OneFolder({""}).gzip(); }},
      {"a name \"..\"", [&] { return OneFolder({".."}).gzip(); }},
      {"a name longer than any folder holds", [&] { return OneFolder({std::string(1025, 'n')}).gzip(); }},
      {"more folders than the file holds",
       [&] {
         snapshotBytes b;
         b.header(root_);
         // The count is within the limit and "a" pays for a second folder, so reading fails where
         // that folder's path should start.
         b.u(1'000'000);
         b.folder(".", {"a"}, {0});
         return b.gzip();
       }},
      {"more names than the file holds",
       [&] {
         snapshotBytes b;
         b.header(root_);
         b.u(1);
         b.str(".");
         b.s(kT0);
         b.s(kT0);
         // Must stay within kIndexLimit, or the code would be "index_too_big"; as it is, the
         // stream ends where the second name should start.
         b.u(1'000'000);
         b.str("a");
         return b.gzip();
       }},
      {"a name longer than the file holds",
       [&] {
         snapshotBytes b;
         b.header(root_);
         b.u(1);
         b.str(".");
         b.s(kT0);
         b.s(kT0);
         b.u(1);
         // Below kMaxSnapshotName, so the length is accepted and append runs out after three
         // bytes.
         b.u(1000);
         b.raw("abc");
         return b.gzip();
       }},
      {"a count of more than 64 bits",
       [&] {
         snapshotBytes b;
         b.header(root_);
         // The tenth byte may carry only bit 63, so 0xff there is refused and the eleventh is not
         // looked at.
         b.raw(std::string(10, '\xff') + "\x01");
         return b.gzip();
       }},
      {"more names than the index may hold",
       [&] {
         // Refused on the count, 4 > 3, before the names are read.
         return OneFolder({"a", "b", "c", "d"}).gzip();
       },
       "index_too_big", 3},
      {"names past the limit over several folders", [&] { return good().gzip(); }, "index_too_big", 2},
      {"inflates past the limit",
       [&] {
         // Valid and in order, but over 1,800 bytes inflated against a limit of 1,024.
         return OneFolder({std::string(900, 'a'), std::string(900, 'b')}).gzip();
       },
       "index_snapshot_bad", kIndexLimit, 1024},
  };
  for (const badCase& c : cases) {
    SCOPED_TRACE(c.what);
    Put(c.file());
    Result<loadedSnapshot> got = readIndexSnapshot(snapshot_, root_, c.limit, c.inflate_limit);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().code(), c.code) << got.error().text();
    // load takes no limits, so a file that is bad only under a lowered one would be accepted
    // there.
    if (c.limit == kIndexLimit && c.inflate_limit == kMaxSnapshotInflated) {
      shareIndex index(root_);
      EXPECT_FALSE(indexes_->load(index, clock_.fn(), share()));
      EXPECT_TRUE(index.dirs.empty());
      EXPECT_FALSE(std::filesystem::exists(snapshot_)) << "deleted";
    }
  }

  // The good one reads, so the cases above fail for their own reason.
  Put(valid);
  EXPECT_TRUE(readIndexSnapshot(snapshot_, root_, kIndexLimit).ok());
  // "." takes 2 of the 3 and "sub" the last one. With a limit of 2, as in the case above, nothing
  // is left for "sub" and its single name is too many.
  Result<loadedSnapshot> three = readIndexSnapshot(snapshot_, root_, 3);
  EXPECT_TRUE(three.ok()) << "exactly the limit";
}

TEST_F(IndexSnapshotTest, RefusesFilesThatAreTooLargeOrNoFiles) {
  // Over 96 MiB (sparse: no disk is used), whatever it holds.
  Put(OneFolder({"a"}).gzip());
  ASSERT_EQ(::truncate(snapshot_.c_str(), kMaxSnapshotBytes + 1), 0);
  Result<loadedSnapshot> got = readIndexSnapshot(snapshot_, root_, kIndexLimit);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().code(), "index_snapshot_bad");

  // A pipe in its place is refused, not waited on.
  ASSERT_EQ(::unlink(snapshot_.c_str()), 0);
  // Opening a pipe for reading normally waits for a writer; O_NONBLOCK makes it return at once,
  // and the file type check then refuses it.
  ASSERT_EQ(::mkfifo(snapshot_.c_str(), 0600), 0);
  got = readIndexSnapshot(snapshot_, root_, kIndexLimit);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().code(), "index_snapshot_bad");

  // A missing file is told apart.
  ASSERT_EQ(::unlink(snapshot_.c_str()), 0);
  got = readIndexSnapshot(snapshot_, root_, kIndexLimit);
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().code(), "index_snapshot_bad");
}

TEST_F(IndexSnapshotTest, AFailedSaveDeletesTheOldSnapshotAndWarns) {
  auto index = Built();
  auto sink = std::make_shared<applog::MemorySink>();
  applog::Logger log(sink, applog::Level::kInfo);
  clock_.Set(kT0 + 200 * kSecond);
  indexes_->save(*index, &log, share(), clock_.fn());
  ASSERT_TRUE(std::filesystem::exists(snapshot_));
  EXPECT_EQ(index->savedAt.load(), kT0 + 200 * kSecond);
  EXPECT_TRUE(sink->Lines().empty());

  {
    // The disk is full.
    app::testing::ScopedWriteFailure full;
    // Writes fail only inside this block, so the saves further down meet their own obstacle and
    // not this one.
    indexes_->save(*index, &log, share(), clock_.fn());
  }
  // A later start then finds no snapshot, instead of one older than the index that could not be
  // saved.
  EXPECT_FALSE(std::filesystem::exists(snapshot_)) << "the old snapshot went too";
  EXPECT_TRUE(std::filesystem::is_empty(dir_path_)) << "no temporary file left";
  EXPECT_TRUE(sink->Has({"search index not saved", "share=" + share().id, "error="}));
  EXPECT_EQ(index->savedAt.load(), kT0 + 200 * kSecond) << "unchanged";

  // The snapshot folder cannot be made (a file holds its place).
  std::filesystem::remove_all(dir_path_);
  // An ordinary file where the folder should be makes MakeDirs fail before any temporary file is
  // opened.
  WriteAll(dir_path_, "");
  const std::size_t before = sink->Lines().size();
  indexes_->save(*index, &log, share(), clock_.fn());
  EXPECT_EQ(sink->Lines().size(), before + 1);
  // Without a log, nothing is said (and nothing breaks).
  indexes_->save(*index, nullptr, share(), clock_.fn());
}

TEST_F(IndexSnapshotTest, PruneRemovesStrayOrphanedAndExcessFiles) {
  const std::int64_t now = kT0 + 10'000 * kSecond;
  std::filesystem::create_directories(dir_path_);
  // The size is set sparsely, so large files take no real space. The times must be set last,
  // because writing and truncating both change the modification time that pruning goes by.
  auto make = [&](const std::string& name, std::int64_t at, std::int64_t size = 10) {
    const std::string p = dir_path_ + "/" + name;
    WriteAll(p, "x");
    ASSERT_EQ(::truncate(p.c_str(), size), 0);
    const timespec t[2] = {{at / kSecond, at % kSecond}, {at / kSecond, at % kSecond}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), t, 0), 0);
  };
  // One second past the hour, and the next one second short of it, to pin the limit from both
  // sides.
  make("idx-old.tmp", now - 3601 * kSecond);
  make("idx-young.tmp", now - 3599 * kSecond);
  // Its share is not in known, so it goes even though it is brand new.
  make("gone.idx", now);
  // Neither suffix matches, so pruning leaves it however old it is.
  make("notes.txt", now - 100'000 * kSecond);
  // Eight known snapshots of 90 MiB each: 720 MiB; the three oldest go.
  // k1 and k2 have the same time, k1 comes first by name.
  std::set<std::string> known;
  // Seconds after a common start, so a smaller number is older. Removing k1, k2 and k3 takes the
  // total from 720 to 630, 540 and then 450 MiB, the first value within 512.
  const std::int64_t times[8] = {50, 10, 10, 20, 70, 60, 80, 90};
  for (int i = 0; i < 8; ++i) {
    const std::string id = "k" + std::to_string(i);
    // known holds bare share ids; pruning cuts ".idx" off a file name before looking it up.
    known.insert(id);
    make(id + ".idx", now - 1000 * kSecond + times[i] * kSecond, 90ll << 20);
  }
  pruneSnapshots(dir_path_, known, now);

  std::set<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir_path_)) left.insert(e.path().filename());
  EXPECT_EQ(left, (std::set<std::string>{"idx-young.tmp", "notes.txt", "k0.idx", "k4.idx", "k5.idx", "k6.idx",
                                         "k7.idx"}));

  // Under the total, nothing more goes; a missing folder is no failure.
  pruneSnapshots(dir_path_, known, now);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_path_), {}), 7);
  pruneSnapshots(Path("none"), known, now);
}

TEST_F(IndexSnapshotTest, RestoreRefusesBadPositionsAndFoldsTheNames) {
  // Must be in byte order to be accepted: "C" comes before "S".
  const std::vector<std::string_view> names = {"Café.txt", "Sub"};
  Result<indexedDir> d = restoreIndexedDir(kT0, kT0 + kSecond, names, {1});
  ASSERT_TRUE(d.ok());
  // Folding gives lower case without accents, with the dot turned into a space, and a zero byte
  // ends each name: 9 + 4 = 13 bytes. The length is given because the literal would otherwise stop
  // at the first zero.
  EXPECT_EQ(d->blob(), std::string_view("cafe txt\0sub\0", 13));
  EXPECT_TRUE(d->isDir(1));
  EXPECT_FALSE(d->isDir(0));
  EXPECT_EQ(d->modTime, kT0);
  EXPECT_EQ(d->scannedAt, kT0 + kSecond);
  // With two names the valid positions are 0 and 1, so these are below range, past it, repeated,
  // descending, and repeated after a good start.
  for (const std::vector<std::int64_t>& bad :
       std::vector<std::vector<std::int64_t>>{{-1}, {2}, {1, 1}, {1, 0}, {0, 1, 1}}) {
    EXPECT_FALSE(restoreIndexedDir(kT0, kT0, names, bad).ok()) << bad.size();
  }
}

}  // namespace
}  // namespace vumo::app::shares
