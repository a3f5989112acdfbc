#include "app/shares/name_index.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "app/shares/fold.hpp"
#include "app/shares/test_tree.hpp"

namespace vumo::app::shares {
namespace {

using testing::HitPaths;
using testing::kSecond;
using testing::testClock;
using Paths = std::vector<std::string>;

// Folder times are set by hand, long before the test's clock: a folder's
// time then changes exactly when the test says so, whatever the tick of the
// file system's own clock.
constexpr std::int64_t kT0 = 1'600'000'000 * kSecond;

std::vector<std::string> Names(const indexedDir& d) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < d.size(); ++i) out.emplace_back(d.name(i));
  return out;
}

class NameIndexTest : public testing::shareTreeTest {
 protected:
  void SetUp() override {
    shareTreeTest::SetUp();
    ASSERT_EQ(ConfinedRoot::Open(root_, root_handle_, ConfinedRoot::Links::kNone), 0);
  }

  // Every folder of the share gets the time kT0.
  void SettleFolders() {
    SetTime(".", kT0);
    for (auto it = std::filesystem::recursive_directory_iterator(root_);
         it != std::filesystem::recursive_directory_iterator(); ++it) {
      if (it->is_directory() && !it->is_symlink()) SetTime(it->path().string().substr(root_.size() + 1), kT0);
    }
  }

  std::unique_ptr<shareIndex> Built(std::size_t limit = kIndexLimit) {
    auto index = std::make_unique<shareIndex>(root_, limit);
    Status st = index->build(clock_.fn(), kIndexBuildBudgetNs);
    EXPECT_TRUE(st.ok()) << st.error().text();
    return index;
  }

  Paths Folders(const shareIndex& index) {
    Paths out;
    for (const indexedFolder& f : index.dirs) out.push_back(f.path);
    return out;
  }

  std::optional<protocol::SearchResult> Search(const shareIndex& index, const std::string& query,
                                               const std::string& start = ".") {
    auto words = queryWords(query);
    EXPECT_TRUE(words.ok());
    return index.search(root_handle_, start, *words, clock_.fn());
  }

  ConfinedRoot root_handle_;
  testClock clock_{kT0 + 100 * kSecond};
};

TEST_F(NameIndexTest, ReadsAFolderAsOneRecord) {
  File("b.txt");
  File("A.txt");
  Dir("sub");
  Dir("Zed");
  File("e\xCC\x81t\xC3\xA9.txt");  // "été" half decomposed
  Link("link", "sub");
  Link("out", outside_);
  Fifo("pipe");
  File("._b.txt");
  File(".DS_Store");
  File("x.jpg.0123abcd.vumopart");
  SetTime(".", kT0);

  auto d = readIndexedDir(root_handle_, ".", 42);
  ASSERT_TRUE(d.ok()) << d.error().text();
  EXPECT_EQ(Names(*d), (Paths{"A.txt", "Zed", "b.txt", "e\xCC\x81t\xC3\xA9.txt", "sub"}));
  EXPECT_EQ(d->folded(0), "a txt");
  EXPECT_EQ(d->folded(3), "ete txt");
  EXPECT_EQ(d->blob(), std::string("a txt\0zed\0b txt\0ete txt\0sub\0", 28));
  EXPECT_EQ(std::vector<std::int32_t>(d->subdirs().begin(), d->subdirs().end()),
            (std::vector<std::int32_t>{1, 4}));
  EXPECT_TRUE(d->isDir(1));
  EXPECT_FALSE(d->isDir(2));
  EXPECT_EQ(d->find("b.txt"), 2u);
  EXPECT_EQ(d->find("c.txt"), std::nullopt);
  EXPECT_EQ(d->modTime, kT0);
  EXPECT_EQ(d->scannedAt, 42);

  auto empty = readIndexedDir(root_handle_, "sub", 0);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->size(), 0u);
  EXPECT_EQ(empty->blob(), "");

  // What is not a folder fails as a missing one; a link is never read through.
  for (const char* path : {"b.txt", "nothing", "link", "out", "pipe", "../outside"}) {
    SCOPED_TRACE(path);
    auto bad = readIndexedDir(root_handle_, path, 0);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().code(), "io_error");
  }
  EXPECT_NE(readIndexedDir(root_handle_, "b.txt", 0).error().detail().find("No such file"),
            std::string::npos);
}

TEST(FolderOrderTest, IsTheDepthFirstWalkInNameOrder) {
  const Paths want = {".", "a", "a/b", "a/b/c", "a/c", "a-b", "a.b", "a0", "b", "b/\xC3\xA9"};
  Paths got = want;
  std::mt19937 rng(7);
  for (int round = 0; round < 20; ++round) {
    std::shuffle(got.begin(), got.end(), rng);
    std::sort(got.begin(), got.end(), folderBefore);
    EXPECT_EQ(got, want);
  }
}

TEST_F(NameIndexTest, BuildsEveryFolderWithinItsLimit) {
  File("a/1.txt");
  File("a/b/2.txt");
  File("a/b/c/3.txt");
  File("a-z/4.txt");
  File("top.txt");
  Link("a/loop", "..");
  Link("out", outside_);
  WriteAll(outside_ + "/secret.txt", "x");
  // Names: . holds a, a-z, top.txt; a holds 1.txt, b; b holds 2.txt, c;
  // c holds 3.txt; a-z holds 4.txt.
  constexpr std::size_t kNames = 9;
  auto index = Built(kNames);
  EXPECT_EQ(Folders(*index), (Paths{".", "a", "a/b", "a/b/c", "a-z"}));
  EXPECT_EQ(index->count, kNames);
  EXPECT_EQ(index->builtAt, kT0 + 100 * kSecond);
  EXPECT_EQ(index->checkedAt, index->builtAt);
  EXPECT_FALSE(index->err);

  // One name more than the limit: refused, and nothing changes.
  shareIndex small(root_, kNames - 1);
  Status st = small.build(clock_.fn(), kIndexBuildBudgetNs);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().code(), "index_too_big");
  EXPECT_TRUE(small.dirs.empty());
  EXPECT_EQ(small.count, 0u);
  EXPECT_EQ(small.builtAt, 0);
}

TEST_F(NameIndexTest, BuildFailsWithoutTheShareFolderOrInTime) {
  File("a/b/c.txt");
  File("file");
  struct Case {
    std::string folder;
    std::string code;
  } cases[] = {
      {Path("missing"), "index_root_missing"},
      {At("file"), "index_root_missing"},
      {"relative", "index_root_missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    shareIndex index(c.folder);
    Status st = index.build(clock_.fn(), kIndexBuildBudgetNs);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().code(), c.code);
  }
  // The clock passes the budget while "." is read.
  shareIndex slow(root_);
  clock_.At(2, [&] { clock_.Advance(6 * kSecond); });
  Status st = slow.build(clock_.fn(), 5 * kSecond);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().code(), "index_too_slow");
  EXPECT_TRUE(slow.dirs.empty());
}

// Between the read of "." and that of its sub-folder, the sub-folder goes
// away or becomes a link: it is left out, and nothing behind a link is read.
TEST_F(NameIndexTest, AFolderThatChangesDuringTheScanIsLeftOut) {
  struct Case {
    std::string name;
    std::string link;  // "" to remove the folder
  } cases[] = {
      {"removed", ""},
      {"link outside", outside_},
      {"link inside", "keep"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(root_);
    std::filesystem::remove_all(Path("sub-moved"));
    File("sub/secret one.txt");
    File("keep/kept.txt");
    WriteAll(outside_ + "/secret two.txt", "x");
    // Readings: the build's start, before "." is read, when "." is done.
    clock_.At(3, [&] {
      std::filesystem::rename(At("sub"), Path("sub-moved"));
      if (!c.link.empty()) {
        ASSERT_EQ(::symlink(c.link.c_str(), At("sub").c_str()), 0);
      }
    });
    ASSERT_EQ(ConfinedRoot::Open(root_, root_handle_, ConfinedRoot::Links::kNone), 0);
    auto index = Built();
    EXPECT_EQ(Folders(*index), (Paths{".", "keep"}));
    EXPECT_EQ(Names(*index->find(".")), (Paths{"keep", "sub"}));  // as it was listed
    auto secret = Search(*index, "secret");
    ASSERT_TRUE(secret);
    EXPECT_EQ(HitPaths(secret->entries), Paths{});
    auto kept = Search(*index, "kept");
    ASSERT_TRUE(kept);
    EXPECT_EQ(HitPaths(kept->entries), Paths{"keep/kept.txt"});
    // A start folder the index lacks: the caller walks the disk instead.
    EXPECT_FALSE(Search(*index, "secret", "sub"));
  }
}

TEST_F(NameIndexTest, RefreshReadsChangedFoldersAgain) {
  File("a/old.txt");
  File("a/x/deep/d.txt");
  File("b/b.txt");
  SettleFolders();
  auto index = Built();
  ASSERT_EQ(Folders(*index), (Paths{".", "a", "a/x", "a/x/deep", "b"}));
  auto fresh = index->staleDirs(root_handle_, clock_.fn(), kT0 + 200 * kSecond);
  ASSERT_TRUE(fresh.ok());
  EXPECT_TRUE(fresh->empty());

  // A new file, a renamed folder, a removed one.
  File("a/new.txt");
  std::filesystem::rename(At("a/x"), At("a/y"));
  std::filesystem::remove_all(At("b"));
  SetTime("a", kT0 + 50 * kSecond);
  SetTime(".", kT0 + 50 * kSecond);
  clock_.Advance(10 * kSecond);
  auto stale = index->staleDirs(root_handle_, clock_.fn(), kT0 + 200 * kSecond);
  ASSERT_TRUE(stale.ok());
  std::sort(stale->begin(), stale->end());
  EXPECT_EQ(*stale, (std::vector<std::size_t>{0, 1, 2, 3, 4}));  // a/x and below moved away

  Status st = index->refresh(root_handle_, clock_.fn());
  ASSERT_TRUE(st.ok()) << st.error().text();
  EXPECT_EQ(Folders(*index), (Paths{".", "a", "a/y", "a/y/deep"}));
  EXPECT_EQ(Names(*index->find("a")), (Paths{"new.txt", "old.txt", "y"}));
  EXPECT_EQ(index->count, 6u);  // a; new.txt, old.txt, y; deep; d.txt
  EXPECT_TRUE(index->dirty);
  EXPECT_EQ(index->checkedAt, kT0 + 110 * kSecond);
  auto hits = Search(*index, "new txt");
  ASSERT_TRUE(hits);
  EXPECT_EQ(HitPaths(hits->entries), Paths{"a/new.txt"});
}

TEST_F(NameIndexTest, AFolderReadTooSoonAfterAChangeIsReadAgain) {
  File("a/1.txt");
  SettleFolders();
  SetTime("a", kT0 + 99 * kSecond);  // one second before the build reads it
  auto index = Built();
  // Unchanged since, but its record may have missed a change made in the
  // same tick: stale.
  auto stale = index->staleDirs(root_handle_, clock_.fn(), kT0 + 200 * kSecond);
  ASSERT_TRUE(stale.ok());
  EXPECT_EQ(*stale, (std::vector<std::size_t>{1}));
  clock_.Advance(5 * kSecond);
  ASSERT_TRUE(index->refresh(root_handle_, clock_.fn()).ok());
  stale = index->staleDirs(root_handle_, clock_.fn(), kT0 + 200 * kSecond);
  ASSERT_TRUE(stale.ok());
  EXPECT_TRUE(stale->empty());
}

TEST_F(NameIndexTest, RefreshFailuresLeaveTheFoldersAsTheyWere) {
  File("a/1.txt");
  File("a/2.txt");
  SettleFolders();
  auto index = Built(6);  // a; 1.txt, 2.txt: 3 names

  // New folder of 7 names: the scan of new folders alone passes the limit.
  for (int i = 0; i < 7; ++i) File("a/n/" + std::to_string(i));
  SetTime("a", kT0 + 50 * kSecond);
  Status st = index->refresh(root_handle_, clock_.fn());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().code(), "index_too_big");
  EXPECT_EQ(Folders(*index), (Paths{".", "a"}));
  EXPECT_EQ(Names(*index->find("a")), (Paths{"1.txt", "2.txt"}));
  EXPECT_EQ(index->count, 3u);
  EXPECT_EQ(index->checkedAt, kT0 + 100 * kSecond);

  // Three names more in a known folder: the whole index passes it.
  std::filesystem::remove_all(At("a/n"));
  for (int i = 3; i < 7; ++i) File("a/" + std::to_string(i) + ".txt");
  SetTime("a", kT0 + 60 * kSecond);
  st = index->refresh(root_handle_, clock_.fn());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().code(), "index_too_big");

  // The check itself passes its 8 s.
  clock_.At(2, [&] { clock_.Advance(9 * kSecond); });
  st = index->refresh(root_handle_, clock_.fn());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().code(), "index_too_slow");
}

TEST_F(NameIndexTest, PruneKeepsWhatIsReachedFromTheTop) {
  File("a/1.txt");
  File("b/2.txt");
  auto index = Built();
  auto record = [](std::vector<indexedDir::entry> entries) { return indexedDir::make(entries, 0, 0); };
  // A folder its parent does not list, one below a folder the index lacks,
  // one its parent lists as a file.
  index->dirs.push_back({"a/ghost", record({{"g.txt", false}})});
  index->dirs.push_back({"nowhere/x", record({{"n.txt", false}})});
  index->dirs.push_back({"a/1.txt", record({{"f.txt", false}})});
  index->dirs.push_back({"a/1.txt/under", record({})});
  std::sort(index->dirs.begin(), index->dirs.end(),
            [](const indexedFolder& x, const indexedFolder& y) { return folderBefore(x.path, y.path); });
  index->prune();
  EXPECT_EQ(Folders(*index), (Paths{".", "a", "b"}));
  EXPECT_EQ(index->count, 4u);

  // Without the top folder nothing is reached.
  index->dirs.erase(index->dirs.begin());
  index->prune();
  EXPECT_TRUE(index->dirs.empty());
  EXPECT_EQ(index->count, 0u);
}

TEST_F(NameIndexTest, SearchStopsAfterFiveHundredHits) {
  NumberedFiles("many/m", 0, 600, ".txt");
  File("many/zzz.bin");
  auto index = Built();
  auto got = Search(*index, "txt");
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->partial);
  EXPECT_EQ(got->total, 500);
  ASSERT_EQ(got->entries.size(), 500u);
  EXPECT_EQ(got->entries.back().name, "m499.txt");

  // Exactly 500: complete, whatever follows them.
  for (int i = 500; i < 600; ++i) std::filesystem::remove(At(Numbered("many/m", i, ".txt")));
  index = Built();
  got = Search(*index, "txt");
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->partial);
  EXPECT_EQ(got->total, 500);

  // The clock is read at the start and at every 64th matching name.
  const std::int64_t before = clock_.readings();
  clock_.At(2, [&] { clock_.Advance(9 * kSecond); });
  got = Search(*index, "txt");
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->partial);
  EXPECT_EQ(got->total, 63);
  EXPECT_EQ(clock_.readings() - before, 2);
}

TEST_F(NameIndexTest, HitsAreConfirmedOnDisk) {
  File("cafe/cafe 1.txt");
  File("cafe/cafe 2.txt");
  File("cafe 3.txt");
  auto index = Built();
  // Changed since the index last looked: a hit gone, one now a pipe, one a
  // link; none is reported, and the search does not fail.
  std::filesystem::remove(At("cafe/cafe 1.txt"));
  std::filesystem::remove(At("cafe/cafe 2.txt"));
  Fifo("cafe/cafe 2.txt");
  std::filesystem::rename(At("cafe"), Path("cafe-moved"));
  Link("cafe", Path("cafe-moved"));
  auto got = Search(*index, "cafe");
  ASSERT_TRUE(got);
  EXPECT_EQ(HitPaths(got->entries), Paths{"cafe 3.txt"});
}

// The index answers as the walk search of the same tree does, hit for hit
// and in the same order, from any start folder.
TEST_F(NameIndexTest, AnswersAsTheWalkSearchDoes) {
  std::mt19937 rng(11);
  const std::vector<std::string> parts = {
      "Caf\xC3\xA9", "cafe\xCC\x81", "summer", "2019", "Trip", "trip", "x", "a-b", "\xC3\x89t\xC3\xA9", "z"};
  auto word = [&] { return parts[rng() % parts.size()]; };
  std::vector<std::string> folders = {"."};
  for (int i = 0; i < 400; ++i) {
    const std::string& parent = folders[rng() % folders.size()];
    std::string name = word() + (rng() % 2 ? "_" : " ") + word() + std::to_string(i);
    const std::string rel = parent == "." ? name : parent + "/" + name;
    if (rng() % 3 == 0) {
      Dir(rel);
      folders.push_back(rel);
    } else {
      File(rel + (rng() % 2 ? ".jpg" : ".txt"), std::string(rng() % 10, 'x'));
    }
  }
  // Few distinct times, so that the order by name and the found order count.
  std::vector<std::string> all;
  for (auto it = std::filesystem::recursive_directory_iterator(root_);
       it != std::filesystem::recursive_directory_iterator(); ++it)
    all.push_back(it->path().string().substr(root_.size() + 1));
  for (const std::string& rel : all) SetTime(rel, (1'000 + static_cast<std::int64_t>(rng() % 3)) * kSecond);
  auto index = Built();
  std::size_t hits = 0;
  for (const std::string q : {"cafe", "trip 2019", "ete summer", "x3", "a b", "jpg", "cafe trip", "z z"}) {
    for (const std::string& start : {std::string("."), folders[1], folders[folders.size() / 2]}) {
      SCOPED_TRACE(q + " from " + start);
      auto walked = searchShare(start == "." ? "" : start, q, clock_.fn(), share());
      ASSERT_TRUE(walked.ok()) << walked.error().text();
      auto words = queryWords(q);
      ASSERT_TRUE(words.ok());
      auto indexed = index->search(root_handle_, start, *words, clock_.fn());
      ASSERT_TRUE(indexed);
      EXPECT_EQ(indexed->entries, walked->entries);
      EXPECT_EQ(indexed->partial, walked->partial);
      hits += indexed->entries.size();
    }
  }
  EXPECT_GT(hits, 300u);  // the queries do find things
}

// The in-memory walk visits names exactly as walking folder by folder does:
// a folder's names in order, each folder name followed by its contents.
TEST_F(NameIndexTest, WalksDepthFirstInNameOrder) {
  for (const char* rel : {"a/x", "a/b/c", "a/b/x-c", "a/c", "a-z/c", "b/c/d/e", "c"}) File(rel);
  Dir("b/empty");
  auto index = Built();
  std::function<void(const std::string&, const std::vector<std::string>&, Paths&)> reference =
      [&](const std::string& p, const std::vector<std::string>& words, Paths& out) {
        const indexedDir* d = index->find(p);
        if (!d) return;
        const bool any = matchesAll(d->blob(), words);
        for (std::size_t i = 0; i < d->size(); ++i) {
          const std::string rel = p == "." ? std::string(d->name(i)) : p + "/" + std::string(d->name(i));
          if (any && matchesAll(d->folded(i), words)) out.push_back(rel);
          if (d->isDir(i)) reference(rel, words, out);
        }
      };
  for (const std::vector<std::string>& words :
       std::vector<std::vector<std::string>>{{"c"}, {"x"}, {"a"}, {}, {"e"}, {"nothing"}}) {
    for (const std::string start : {".", "a", "b", "a/b"}) {
      Paths want, got;
      reference(start, words, want);
      EXPECT_TRUE(index->walk(start, words, [&](std::string_view folder, std::string_view name) {
        got.push_back(folder == "." ? std::string(name) : std::string(folder) + "/" + std::string(name));
        return true;
      }));
      EXPECT_EQ(got, want) << start;
    }
  }
  // A visitor's stop ends the whole walk.
  std::size_t calls = 0;
  EXPECT_FALSE(index->walk(".", {}, [&](std::string_view, std::string_view) { return ++calls < 3; }));
  EXPECT_EQ(calls, 3u);
}

}  // namespace
}  // namespace vumo::app::shares
