#include "app/shares/search.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/media/kinds.hpp"
#include "app/shares/test_tree.hpp"

namespace vumo::app::shares {
namespace {

using testing::HitPaths;
using testing::kSecond;
using testing::testClock;
using Paths = std::vector<std::string>;

// "Café Été.jpg" with its accents decomposed, as macOS stores it.
const std::string kCafeNFD = "Cafe\xCC\x81 E\xCC\x81te\xCC\x81.jpg";

class SearchShareTest : public testing::shareTreeTest {
 protected:
  Result<protocol::SearchResult> Search(const std::string& query, const std::string& path = "",
                                        std::size_t max_entries = kMaxWalkEntries) {
    return searchShare(path, query, clock_.fn(), share(), max_entries);
  }
  testClock clock_{SystemNanos()};
};

TEST_F(SearchShareTest, FindsFoldedNamesWithTheirRecords) {
  File("photos/2019/" + kCafeNFD, "12345");
  File("CAFE-ETE.txt", "ab");
  Dir("Cafe_ete");
  File("cafe.txt");
  File("photos/ete.mp4");
  SetTime("photos/2019/" + kCafeNFD, 1'700'000'000'123'456'789);
  SetTime("CAFE-ETE.txt", 1'600'000'000'000'000'000);
  SetTime("Cafe_ete", 1'500'000'000'000'000'000);

  auto got = Search("cafe ete");
  ASSERT_TRUE(got.ok()) << got.error().text();
  ASSERT_EQ(HitPaths(got->entries), (Paths{"Cafe_ete", "photos/2019/" + kCafeNFD, "CAFE-ETE.txt"}));
  EXPECT_EQ(got->total, 3);
  EXPECT_EQ(got->next, 0);
  EXPECT_FALSE(got->partial);
  const protocol::RemoteEntry& folder = got->entries[0];
  EXPECT_TRUE(folder.dir);
  EXPECT_EQ(folder.size, 0);
  EXPECT_EQ(folder.parent, "");
  const protocol::RemoteEntry& photo = got->entries[1];
  EXPECT_EQ(photo.name, kCafeNFD);  // as stored on disk
  EXPECT_FALSE(photo.dir);
  EXPECT_EQ(photo.size, 5);
  EXPECT_EQ(photo.mtime, 1'700'000'000'123);  // milliseconds, truncated
  EXPECT_TRUE(photo.image);
  EXPECT_FALSE(photo.video);
  EXPECT_EQ(photo.parent, "photos/2019");
  EXPECT_EQ(got->entries[2].parent, "");
  EXPECT_FALSE(got->entries[2].image);

  // A video is flagged only while an encoder can render its frames.
  auto video = Search("ete mp4");
  ASSERT_TRUE(video.ok());
  ASSERT_EQ(HitPaths(video->entries), Paths{"photos/ete.mp4"});
  EXPECT_EQ(video->entries[0].video, !media::ffmpegBinary().empty());

  // Below a folder only; the start folder itself is never a hit.
  auto below = Search("2019", "photos");
  ASSERT_TRUE(below.ok());
  EXPECT_EQ(HitPaths(below->entries), Paths{"photos/2019"});
  auto inside = Search("2019", "/photos/2019/");
  ASSERT_TRUE(inside.ok());
  EXPECT_EQ(HitPaths(inside->entries), Paths{});
}

TEST_F(SearchShareTest, RefusesBadQueriesAndPaths) {
  File("a.txt");
  Dir("dir");
  Link("dirlink", "dir");
  struct Case {
    std::string query;
    std::string path;
    std::string code;
  } cases[] = {
      {"a", "", "share_request_invalid"},
      {" a ", "", "share_request_invalid"},
      {"   ", "", "share_request_invalid"},
      {"_-.", "", "share_request_invalid"},
      {"e\xCC\x81", "", "share_request_invalid"},
      {std::string(201, 'a'), "", "share_request_invalid"},
      {"ab", "../outside", "share_request_invalid"},
      {"ab", "dir/..", "share_request_invalid"},
      {"ab", "nothing", "share_entry_missing"},
      {"ab", "a.txt", "share_entry_missing"},
      {"ab", "dirlink", "share_entry_missing"},  // a link is no folder, even to one inside
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query + " in " + c.path);
    auto got = Search(c.query, c.path);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().code(), c.code);
  }
  std::filesystem::remove_all(root_);
  auto gone = Search("ab");
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().code(), "share_entry_missing");
}

TEST_F(SearchShareTest, StopsAfterFiveHundredHits) {
  NumberedFiles("many/m", 0, 700, ".txt");
  auto got = Search("txt", "many");
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got->partial);
  EXPECT_EQ(got->total, 500);
  ASSERT_EQ(got->entries.size(), 500u);
  // The first 500 in name order, ordered by name as their times are equal.
  EXPECT_EQ(got->entries.front().name, "m000.txt");
  EXPECT_EQ(got->entries.back().name, "m499.txt");

  // Exactly 500 matches and nothing after them: complete.
  for (int i = 500; i < 700; ++i) std::filesystem::remove(At(Numbered("many/m", i, ".txt")));
  got = Search("txt", "many");
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(got->partial);
  EXPECT_EQ(got->total, 500);
  // Any entry visited after the 500th hit stops the walk, matching or not.
  File("many/zzz.bin");
  got = Search("txt", "many");
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got->partial);
  EXPECT_EQ(got->total, 500);
}

TEST_F(SearchShareTest, StopsAtTheEntryLimitAndTheDeadline) {
  NumberedFiles("f", 0, 600, ".txt");
  auto got = Search("txt", "", 100);
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got->partial);
  EXPECT_EQ(got->total, 100);
  EXPECT_EQ(got->entries.back().name, "f099.txt");

  // The clock is read when the walk starts and at every 256th entry: past
  // the deadline at the 256th, the walk stops before it.
  const std::int64_t before = clock_.readings();
  clock_.At(2, [&] { clock_.Advance(9 * kSecond); });
  got = Search("txt");
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got->partial);
  EXPECT_EQ(got->total, 255);
  EXPECT_EQ(clock_.readings() - before, 2);
}

TEST_F(SearchShareTest, NeverFollowsLinksNorFindsSkippedNames) {
  File("real/cafe.txt");
  WriteAll(outside_ + "/cafe secret.txt", "x");
  Link("cafe-file", "real/cafe.txt");
  Link("cafe-out", outside_);
  Link("inner", "real");
  File("._cafe.jpg");
  File("cafe.jpg.1234abcd.vumopart");
  File("cafe/.DS_Store");
  File("cafe/Thumbs.db");
  File("cafe/desktop.ini");
  Fifo("cafe.fifo");

  auto got = Search("cafe");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(HitPaths(got->entries), (Paths{"cafe", "real/cafe.txt"}));
  for (const char* q : {"ds store", "thumbs db", "desktop ini"}) {
    auto none = Search(q);
    ASSERT_TRUE(none.ok());
    EXPECT_EQ(HitPaths(none->entries), Paths{}) << q;
  }
}

TEST_F(SearchShareTest, AFolderSwappedForALinkDuringTheWalkIsNotEntered) {
  for (int i = 0; i < 300; ++i) File("a/" + std::to_string(1000 + i));
  File("b/secret one.txt");
  File("c/secret two.txt");
  // At the 256th entry (inside a, before b is reached), b becomes a link:
  // to c, whose file would then be found twice, or to a folder outside.
  for (const std::string& target : {std::string("c"), outside_}) {
    SCOPED_TRACE(target);
    WriteAll(outside_ + "/secret three.txt", "x");
    clock_.At(2, [&] {
      std::filesystem::rename(At("b"), Path("b-moved"));
      ASSERT_EQ(::symlink(target.c_str(), At("b").c_str()), 0);
    });
    auto got = Search("secret");
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(HitPaths(got->entries), Paths{"c/secret two.txt"});
    std::filesystem::remove(At("b"));
    std::filesystem::rename(Path("b-moved"), At("b"));
  }
}

TEST_F(SearchShareTest, OrdersFoldersFirstThenNewestThenByName) {
  Dir("Trip");
  File("Trip/trip.jpg");
  File("a/TRIP.txt");
  File("b/trip.txt");
  File("c/Trip new.txt");
  SetTime("Trip/trip.jpg", 3'000 * kSecond);
  SetTime("Trip", 1'000 * kSecond);  // older, still first: folders come first
  SetTime("a/TRIP.txt", 2'000 * kSecond);
  SetTime("b/trip.txt", 2'000 * kSecond);
  SetTime("c/Trip new.txt", 2'500 * kSecond);
  auto got = Search("trip");
  ASSERT_TRUE(got.ok());
  // Same time, names equal but for case: the order they were found in.
  EXPECT_EQ(HitPaths(got->entries),
            (Paths{"Trip", "Trip/trip.jpg", "c/Trip new.txt", "a/TRIP.txt", "b/trip.txt"}));

  std::filesystem::rename(At("a/TRIP.txt"), At("a/trip.txt"));
  std::filesystem::rename(At("b/trip.txt"), At("b/TRIP.txt"));
  SetTime("a/trip.txt", 2'000 * kSecond);
  SetTime("b/TRIP.txt", 2'000 * kSecond);
  got = Search("trip");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(HitPaths(got->entries),
            (Paths{"Trip", "Trip/trip.jpg", "c/Trip new.txt", "a/trip.txt", "b/TRIP.txt"}));
}

}  // namespace
}  // namespace vumo::app::shares
