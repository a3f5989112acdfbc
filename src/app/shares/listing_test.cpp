/*
 * Exercises folder listings at two levels. The plain tests feed made-up entries to the ordering
 * functions, to the page cutter and to the cache, passing the current time as a number. The
 * fixture tests build a real share in a temporary directory and go through listSharePaged, with
 * one cache and one fake clock kept across the calls of a test. Whether a later page comes from
 * the cache depends on the folder's modification time against that clock, so these tests set file
 * and folder times by hand after writing.
 */
#include "app/shares/listing.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "app/common/test_tempdir.hpp"
#include "app/shares/confined.hpp"
#include "app/shares/fold.hpp"

namespace vumo::app::shares {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using protocol::RemoteEntry;

// Folder times, the cache's times and the fake clock are all in nanoseconds here; only the entries
// of a finished listing carry milliseconds.
constexpr std::int64_t kSecond = 1'000'000'000;
// A fixed calendar time for the folders (2023-11-14), in Unix ns.
constexpr std::int64_t kT0 = 1'700'000'000 * kSecond;

// Filled by position, so this and Dir depend on the field order of RemoteEntry. The order tests
// only compare the times with each other, which is why small numbers such as 300 will do.
RemoteEntry File(std::string name, std::int64_t size, std::int64_t mtime) {
  return {std::move(name), false, size, mtime, false, false, std::nullopt};
}
RemoteEntry Dir(std::string name, std::int64_t mtime) {
  return {std::move(name), true, 0, mtime, false, false, std::nullopt};
}

std::vector<std::string> Names(const std::vector<RemoteEntry>& entries) {
  std::vector<std::string> out;
  for (const RemoteEntry& e : entries) out.push_back(e.name);
  return out;
}

TEST(ListingOrderTest, SortWordsAndTies) {
  // The values are chosen for ties: b.txt and c.txt share size 5 and time 300, so only the name
  // can part them, and A.txt and a.txt are equal once lower-cased. Note that "oldest" is not
  // "newest" backwards: b.txt still comes before c.txt.
  const std::vector<RemoteEntry> entries = {File("b.txt", 5, 300),
                                            File("a.txt", 9, 100),
                                            File("A.txt", 1, 200),
                                            Dir("zoo", 50),
                                            Dir("Alpha", 900),
                                            File("c.txt", 5, 300),
                                            File("\xC3\x89t\xC3\xA9.txt", 2, 10)};
  struct Case {
    const char* sort;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      // Names lower-cased (É as é, after every ASCII letter), then raw bytes: A.txt before a.txt.
      {"", {"Alpha", "zoo", "A.txt", "a.txt", "b.txt", "c.txt", "\xC3\x89t\xC3\xA9.txt"}},
      {"newest", {"Alpha", "zoo", "b.txt", "c.txt", "A.txt", "a.txt", "\xC3\x89t\xC3\xA9.txt"}},
      {"oldest", {"zoo", "Alpha", "\xC3\x89t\xC3\xA9.txt", "a.txt", "A.txt", "b.txt", "c.txt"}},
      // Folders all have size 0: by name among them.
      {"largest", {"Alpha", "zoo", "a.txt", "b.txt", "c.txt", "\xC3\x89t\xC3\xA9.txt", "A.txt"}},
      // Any other word sorts by name.
      {"biggest", {"Alpha", "zoo", "A.txt", "a.txt", "b.txt", "c.txt", "\xC3\x89t\xC3\xA9.txt"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Names(sortEntries(entries, listingOrder(c.sort))), c.want) << c.sort;
  }
}

TEST(ListingOrderTest, SearchOrderStopsBeforeTheRawNames) {
  auto keyed = [](RemoteEntry e) {
    // Has to be worked out before e is moved into the result, as the name may be gone afterwards.
    std::string lower = lowerName(e.name);
    return keyedEntry{std::move(e), std::move(lower)};
  };
  // Both have time 200 and the same lower-cased name, so "newest" finds nothing to part them; the
  // sizes differ for the "largest" check at the end.
  const keyedEntry upper = keyed(File("A.txt", 1, 200));
  const keyedEntry lower = keyed(File("a.txt", 9, 200));
  // Equal for the search, raw bytes apart for a listing.
  EXPECT_FALSE(entryLess(upper, lower, "newest"));
  // False in both directions is how a less-than function says equal, so the search order treats
  // the two as ties.
  EXPECT_FALSE(entryLess(lower, upper, "newest"));
  // The listing's comparison goes one step further, to the raw bytes, where "A" (0x41) is below
  // "a" (0x61).
  EXPECT_LT(compareKeyed("newest", upper, lower), 0);
  // The steps before it still decide: folders first, then the sort word.
  const keyedEntry folder = keyed(Dir("z", 1));
  const keyedEntry older = keyed(File("0.txt", 1, 100));
  // The folder is older (1 against 200) and its name sorts later, yet it still goes first.
  EXPECT_TRUE(entryLess(folder, upper, "newest"));
  EXPECT_FALSE(entryLess(upper, folder, "newest"));
  EXPECT_TRUE(entryLess(upper, older, "newest"));
  // The same pair turns round with the sort word: time 200 beats 100 under "newest", but by name
  // "0.txt" is before "a.txt".
  EXPECT_TRUE(entryLess(older, upper, ""));
  EXPECT_TRUE(entryLess(lower, upper, "largest"));
}

TEST(ListingOrderTest, Pages) {
  std::vector<RemoteEntry> sorted;
  // Named by position, not in name order ("10" would sort before "2"): cutPage takes the order it
  // is given, so a page's first name tells its offset.
  for (int i = 0; i < 2500; ++i) sorted.push_back(File(std::to_string(i), 1, 1));
  struct Case {
    std::int64_t offset;
    std::size_t entries;
    std::string first;
    std::int64_t next;
  };
  // A page holds at most 1000 entries, and next is the offset of the page after it, or 0 when
  // there is none. From 2000 the 500 left reach the end, so next is 0. A negative offset counts as
  // 0, and one at or past the end gives an empty page that still carries the total.
  const Case cases[] = {{0, 1000, "0", 1000},  {1000, 1000, "1000", 2000}, {2000, 500, "2000", 0},
                        {-5, 1000, "0", 1000}, {2499, 1, "2499", 0},       {2500, 0, "", 0},
                        {99999, 0, "", 0}};
  for (const Case& c : cases) {
    protocol::RemoteListing page = cutPage(sorted, c.offset);
    EXPECT_EQ(page.entries.size(), c.entries) << c.offset;
    EXPECT_EQ(page.total, 2500) << c.offset;
    EXPECT_EQ(page.next, c.next) << c.offset;
    if (!page.entries.empty()) {
      EXPECT_EQ(page.entries.front().name, c.first) << c.offset;
    }
  }
}

TEST(ListingCacheTest, UsableOnlyFreshAtTheSameTimeAndSettled) {
  listingCache cache;
  const std::vector<RemoteEntry> list = {File("a", 1, 1), File("b", 1, 1)};
  // Ten seconds after the folder's time, so the list counts as settled and each miss below has its
  // own cause.
  const std::int64_t now = kT0 + 10 * kSecond;
  cache.store("k", kT0, "", list, now);
  // The age limit is inclusive: a list exactly 120 seconds old is still served, one of 121 is not.
  EXPECT_TRUE(cache.page("k", kT0, "", 1, now + 120 * kSecond).has_value());
  EXPECT_FALSE(cache.page("k", kT0, "", 1, now + 121 * kSecond).has_value()) << "older than two minutes";
  EXPECT_FALSE(cache.page("k", kT0 + 1, "", 1, now).has_value()) << "the folder changed";
  EXPECT_FALSE(cache.page("k", kT0, "newest", 1, now).has_value()) << "no list of that order";
  EXPECT_FALSE(cache.page("other", kT0, "", 1, now).has_value());
  auto hit = cache.page("k", kT0, "", 1, now);
  ASSERT_TRUE(hit);
  // Offset 1 skips "a", while the total still counts the whole list.
  EXPECT_EQ(Names(hit->entries), std::vector<std::string>{"b"});
  EXPECT_EQ(hit->total, 2);

  // Read less than two seconds after the folder changed: never served.
  cache.store("fresh", kT0, "", list, kT0 + kSecond);
  EXPECT_FALSE(cache.page("fresh", kT0, "", 1, kT0 + kSecond).has_value());

  // Another order of the same folder joins its record.
  cache.store("k", kT0, "newest", {File("b", 1, 1), File("a", 1, 1)}, now + kSecond);
  EXPECT_TRUE(cache.page("k", kT0, "", 0, now + kSecond).has_value());
  EXPECT_EQ(Names(cache.page("k", kT0, "newest", 0, now + kSecond)->entries),
            (std::vector<std::string>{"b", "a"}));
  // A new time replaces the record with its one order.
  cache.store("k", kT0 + kSecond, "", list, now + 2 * kSecond);
  // The list was stored 11 seconds after the new folder time and is 3 seconds old here, so neither
  // rule on time explains the miss: the "newest" list went with the old record.
  EXPECT_FALSE(cache.page("k", kT0 + kSecond, "newest", 0, now + 5 * kSecond).has_value());
}

TEST(ListingCacheTest, EightFoldersTheEarliestGoesAndStaleOnesAreDropped) {
  listingCache cache;
  const std::vector<RemoteEntry> list = {File("a", 1, 1)};
  const std::int64_t now = kT0 + 10 * kSecond;
  // Stored one nanosecond apart, so which is the earliest is never a tie; the ninth folder pushes
  // out f0.
  for (int i = 0; i < 9; ++i) cache.store("f" + std::to_string(i), kT0, "", list, now + i);
  EXPECT_EQ(cache.size(), 8u);
  EXPECT_FALSE(cache.page("f0", kT0, "", 0, now + 9).has_value()) << "the earliest stored went";
  EXPECT_TRUE(cache.page("f1", kT0, "", 0, now + 9).has_value());
  // Every stale record goes when a new folder is stored.
  cache.store("late", kT0, "", list, now + 200 * kSecond);
  // The records left from before are about 200 seconds old by then, past the 120 second limit, so
  // only "late" remains.
  EXPECT_EQ(cache.size(), 1u);
}

// A share's folder with what a browsing user must see and what never.
class ListShareTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    share_.id = "0123456789abcdef0123456789abcdef";
    share_.path = Path("share");
    fs::create_directories(share_.path + "/Photos/2020");
    // A real folder beside the share, with a file in it, so a link or ".." that got out would find
    // something; a refusal is not just a missing target.
    fs::create_directories(Path("outside"));
    WriteAll(Path("outside/secret.jpg"), "secret");
  }
  void Put(const std::string& rel, const std::string& bytes, std::int64_t mtime_ns = kT0) {
    WriteAll(share_.path + "/" + rel, bytes);
    // After the write, which would otherwise leave the file with the current time. The folder
    // holding the file keeps the time that the write gave it.
    SetTime(rel, mtime_ns);
  }
  void SetTime(const std::string& rel, std::int64_t ns) {
    // For example kT0 + 1'234'567'890 becomes 1'700'000'001 seconds and 234'567'890 nanoseconds.
    // The time must not be negative, since the remainder would be too.
    const timespec t{static_cast<time_t>(ns / kSecond), static_cast<long>(ns % kSecond)};
    const timespec times[2] = {t, t};
    // Sets the time of a link itself, not of its target. A failed assertion here ends only this
    // helper, and the calling test runs on.
    ASSERT_EQ(::utimensat(AT_FDCWD, (share_.path + "/" + rel).c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << rel;
  }
  // A folder of n files (and its time set back to kT0).
  void Fill(const std::string& rel, int n) {
    fs::create_directories(share_.path + "/" + rel);
    for (int i = 0; i < n; ++i) {
      WriteAll(share_.path + "/" + rel + "/" + Name(i), "x");
      SetTime(rel + "/" + Name(i), kT0);
    }
    // Must come after the loop, because each file created in the folder changes the folder's time.
    SetTime(rel, kT0);
  }
  // Padded to five digits so that name order is number order: f00002.txt comes before f00010.txt,
  // where f2 would follow f10.
  static std::string Name(int i) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "f%05d.txt", i);
    return buf;
  }
  Result<protocol::RemoteListing> List(const std::string& path, std::int64_t offset, std::string sort = "",
                                       listingEnv env = {}) {
    // Every call shares cache_, so an earlier List in a test can decide what a later one returns.
    return listSharePaged(path, offset, sort, clock_, share_, cache_, env);
  }

  Share share_;
  // Each test gets its own fixture object, so no list carries over from one test to the next.
  listingCache cache_;
  // Ten minutes after the folders' time.
  runtime::FakeClock clock_{runtime::WallTime(std::chrono::nanoseconds(kT0 + 600 * kSecond))};
};

TEST_F(ListShareTest, WhatIsNeverListedAndWhatEntriesCarry) {
  Put("a.txt", "hello", kT0 + 1'234'567'890);
  Put("Photos/x.JPG", "jpg");
  Put("clip.mp4", "mp4");
  // Ordinary files by type, so only their names can keep them out.
  for (const char* hidden :
       {".DS_Store", "Thumbs.db", "desktop.ini", "._a.txt", ".a.txt.1a2b3c4d.vumopart", "b.vumopart"}) {
    Put(hidden, "hidden");
  }
  Put(".profile", "dot files are listed");
  // The relative targets resolve from the share's folder and exist, so these links are left out
  // for being links, not for being broken.
  ASSERT_EQ(::symlink("a.txt", (share_.path + "/link.txt").c_str()), 0);
  ASSERT_EQ(::symlink("Photos", (share_.path + "/photos_link").c_str()), 0);
  ASSERT_EQ(::symlink(Path("outside/secret.jpg").c_str(), (share_.path + "/out.jpg").c_str()), 0);
  ASSERT_EQ(::mkfifo((share_.path + "/fifo").c_str(), 0600), 0);
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = share_.path + "/sock";
  // Strictly less, to leave room for the zero byte that strcpy adds.
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, sock_path.c_str());
  // Binding is what creates the socket's entry in the folder, and closing the descriptor does not
  // remove it.
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(sock);

  auto page = List("", 0);
  ASSERT_TRUE(page.ok()) << page.error().text();
  EXPECT_EQ(Names(page->entries), (std::vector<std::string>{"Photos", ".profile", "a.txt", "clip.mp4"}));
  EXPECT_EQ(page->total, 4);
  EXPECT_EQ(page->next, 0);
  // The positions used from here on rely on the exact order checked above: the folder first, then
  // ".profile", as "." sorts before letters.
  const RemoteEntry& folder = page->entries[0];
  EXPECT_TRUE(folder.dir);
  EXPECT_EQ(folder.size, 0);
  const RemoteEntry& a = page->entries[2];
  EXPECT_FALSE(a.dir);
  EXPECT_EQ(a.size, 5);
  // Whole milliseconds, the rest cut off: 1'700'000'001'234.
  EXPECT_EQ(a.mtime, (kT0 + 1'234'567'890) / 1'000'000) << "Unix milliseconds";
  EXPECT_FALSE(a.image);
  EXPECT_FALSE(a.parent.has_value());
  // Without the video encoder a video is not flagged; with it, it is.
  EXPECT_FALSE(page->entries[3].video);
  EXPECT_FALSE(page->entries[3].image);
  // "/" names the share's root just as the empty path does, and "/Photos/" below shows that outer
  // slashes do not matter.
  auto with_videos = List("/", 0, "", listingEnv{true});
  ASSERT_TRUE(with_videos.ok());
  EXPECT_TRUE(with_videos->entries[3].video);

  auto photos = List("/Photos/", 0);
  ASSERT_TRUE(photos.ok());
  EXPECT_EQ(Names(photos->entries), (std::vector<std::string>{"2020", "x.JPG"}));
  EXPECT_TRUE(photos->entries[1].image);
  // An unset parent leaves no key in the JSON at all, not even a null.
  EXPECT_EQ(json::Dump(json::ToJson(photos->entries[1])).find("parent"), std::string::npos);
}

TEST_F(ListShareTest, PathsThatListNothing) {
  Put("a.txt", "a");
  ASSERT_EQ(::symlink("Photos", (share_.path + "/photos_link").c_str()), 0);
  ASSERT_EQ(::symlink(Path("outside").c_str(), (share_.path + "/out").c_str()), 0);
  ASSERT_EQ(::mkfifo((share_.path + "/fifo").c_str(), 0600), 0);
  struct Case {
    const char* path;
    const char* code;
  };
  const Case cases[] = {
      {"a.txt", "share_entry_missing"},             // a file
      {"missing", "share_entry_missing"},           //
      {"photos_link", "share_entry_missing"},       // a link to a folder inside
      {"photos_link/2020", "share_entry_missing"},  // through a link
      {"out", "share_entry_missing"},               // a link out of the share
      {"fifo", "share_entry_missing"},              // and it does not block
      {"../outside", "share_request_invalid"},      //
      {"Photos/../..", "share_request_invalid"},    //
      {"a/..", "share_request_invalid"},            // the root by accident
      {".", "share_request_invalid"},               //
      {"bad\xFF", "share_request_invalid"},         //
  };
  // The kernel's resolution and the walk that stands in for it alike.
  for (auto resolver : {ConfinedRoot::Resolver::kAuto, ConfinedRoot::Resolver::kWalk}) {
    ConfinedRoot::SetResolverForTesting(resolver);
    for (const Case& c : cases) {
      auto page = List(c.path, 0);
      ASSERT_FALSE(page.ok()) << c.path;
      EXPECT_EQ(page.error().code(), c.code) << c.path;
      // A later page asks the cache first, with the same answer.
      auto later = List(c.path, 1000);
      ASSERT_FALSE(later.ok()) << c.path;
      EXPECT_EQ(later.error().code(), c.code) << c.path;
    }
    // The root still lists under the same resolver, so the refusals above come from the paths
    // themselves.
    auto root = List("", 0);
    ASSERT_TRUE(root.ok()) << root.error().text();
    EXPECT_EQ(Names(root->entries), (std::vector<std::string>{"Photos", "a.txt"}));
  }
  // The choice of resolver is static and outlives the fixture, so it is put back for whatever runs
  // next.
  ConfinedRoot::SetResolverForTesting(ConfinedRoot::Resolver::kAuto);
  share_.path = Path("gone");
  auto gone = List("", 0);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().code(), "share_entry_missing");
  EXPECT_FALSE(dirModTime("", share_).has_value());
}

TEST_F(ListShareTest, LargeFoldersComeInPagesFromTheCache) {
  Fill("big", 2500);
  auto first = List("big", 0);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->entries.size(), 1000u);
  EXPECT_EQ(first->total, 2500);
  EXPECT_EQ(first->next, 1000);
  EXPECT_EQ(first->entries.front().name, Name(0));
  EXPECT_EQ(cache_.size(), 1u);

  // A file added with the folder's time put back: only the cache can still
  // answer without it.
  WriteAll(share_.path + "/big/zzz.txt", "new");
  SetTime("big", kT0);
  auto second = List("big", 1000);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->entries.front().name, Name(1000));
  EXPECT_EQ(second->next, 2000);
  auto third = List("big", 2000);
  ASSERT_TRUE(third.ok());
  EXPECT_EQ(third->entries.size(), 500u);
  EXPECT_EQ(third->total, 2500) << "served from the cache";
  EXPECT_EQ(third->next, 0);

  // Offset 0 always reads afresh.
  auto again = List("big", 0);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->total, 2501);
  // A changed time makes the next page read the folder again.
  WriteAll(share_.path + "/big/zzzz.txt", "newer");
  SetTime("big", kT0 + kSecond);
  auto changed = List("big", 2000);
  ASSERT_TRUE(changed.ok());
  // Both added files are counted, 2500 + 2, so the page from 2000 holds 502.
  EXPECT_EQ(changed->total, 2502);
  EXPECT_EQ(changed->entries.size(), 502u);
}

TEST_F(ListShareTest, SmallAndJustChangedFoldersAreReadEveryTime) {
  // Exactly one full page, the largest folder that needs no second one.
  Fill("thousand", 1000);
  auto page = List("thousand", 0);
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(page->entries.size(), 1000u);
  EXPECT_EQ(page->next, 0);
  EXPECT_EQ(cache_.size(), 0u) << "a folder of one page is not kept";

  // A folder read less than two seconds after its change.
  Fill("busy", 1500);
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.WallNow().time_since_epoch()).count();
  // One second before the fake clock's time, inside the two seconds a folder needs to settle. With
  // 1500 files it has a second page, so its size is not what keeps it out of the cache.
  SetTime("busy", now - kSecond);
  ASSERT_TRUE(List("busy", 0).ok());
  WriteAll(share_.path + "/busy/new.txt", "new");
  // The folder's time is the same as at the first read, so comparing times alone could not reveal
  // the new file.
  SetTime("busy", now - kSecond);
  auto next = List("busy", 1000);
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(next->total, 1501) << "read again";
}

TEST_F(ListShareTest, ASortWordKeepsItsOwnCachedList) {
  Fill("big", 1200);
  // Changing a file's time leaves its folder's time alone, so the folder stays at kT0.
  SetTime("big/" + Name(3), kT0 + 5 * kSecond);
  auto newest = List("big", 0, "newest");
  ASSERT_TRUE(newest.ok());
  EXPECT_EQ(newest->entries.front().name, Name(3));
  auto by_name = List("big", 0);
  ASSERT_TRUE(by_name.ok());
  EXPECT_EQ(by_name->entries.front().name, Name(0));
  // By name this file would come last, after Name(1199), so the last entry checked at the end
  // shows that the list is the stored one.
  WriteAll(share_.path + "/big/" + Name(5000), "x");
  SetTime("big", kT0);
  auto newest_rest = List("big", 1000, "newest");
  ASSERT_TRUE(newest_rest.ok());
  EXPECT_EQ(newest_rest->total, 1200) << "from the cache";
  auto name_rest = List("big", 1000, "");
  ASSERT_TRUE(name_rest.ok());
  EXPECT_EQ(name_rest->total, 1200);
  EXPECT_EQ(name_rest->entries.back().name, Name(1199));
}

}  // namespace
}  // namespace vumo::app::shares
