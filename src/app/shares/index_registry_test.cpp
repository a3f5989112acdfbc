#include "app/shares/index_registry.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/shares/index_snapshot.hpp"
#include "app/shares/search.hpp"
#include "app/shares/test_tree.hpp"
#include "runtime/clock.hpp"
#include "runtime/executor.hpp"
#include "runtime/testing.hpp"

namespace vumo::app::shares {
namespace {

using namespace std::chrono_literals;
using testing::HitPaths;
using testing::kSecond;
using Paths = std::vector<std::string>;

constexpr std::int64_t kT0 = 1'600'000'000 * kSecond;

// The registry's clock as the share server passes it (the fake clock's
// calendar), which a test may also stop at its next reading, until let go,
// or make jump forward at every reading.
class gatedClock {
 public:
  explicit gatedClock(runtime::FakeClock& c) : wall_(WallNanos(c)) {}
  NanoClock fn() {
    return [this] { return read(); };
  }
  void HoldNextReading() {
    std::lock_guard lock(mu_);
    hold_ = true;
    held_ = false;
  }
  // Waits until a reading is being held.
  bool WaitHeld() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return held_; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    hold_ = false;
    cv_.notify_all();
  }
  void JumpEveryReading(std::int64_t ns) { jump_.store(ns); }

 private:
  std::int64_t read() {
    {
      std::unique_lock lock(mu_);
      if (hold_ && !held_) {
        held_ = true;
        cv_.notify_all();
        cv_.wait(lock, [&] { return !hold_; });
      }
    }
    return wall_() + (extra_ += jump_.load());
  }

  NanoClock wall_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = false;
  bool held_ = false;
  std::atomic<std::int64_t> jump_{0};
  std::atomic<std::int64_t> extra_{0};
};

class IndexRegistryTest : public testing::shareTreeTest {
 protected:
  void SetUp() override {
    shareTreeTest::SetUp();
    File("Café Été.jpg", "12345");
    File("docs/summer-2019.txt", "ab");
    File("docs/2019 Summer.txt");
    File("docs/deep/cafe/menu.pdf", "menu");
    File("docs/deep/notes.md");
    File("._cafe.jpg");
    File("Photos/cafe.vumopart");
    Dir("Photos/Cafe 2020");
    File("Photos/Cafe 2020/IMG_0001.JPG");
    Link("cafe-link", "docs");
    SettleFolders();
    indexes_ = shareIndexes::New(Path("search-index"), timers_);
  }
  void TearDown() override {
    indexes_.reset();
    shareTreeTest::TearDown();
  }

  // Every folder of the share gets the time kT0 - 100 s: settled, and
  // changed exactly when the test changes it.
  void SettleFolders() {
    SetTime(".", kT0 - 100 * kSecond);
    for (auto it = std::filesystem::recursive_directory_iterator(root_);
         it != std::filesystem::recursive_directory_iterator(); ++it) {
      if (it->is_directory() && !it->is_symlink())
        SetTime(it->path().string().substr(root_.size() + 1), kT0 - 100 * kSecond);
    }
  }

  Result<protocol::SearchResult> Search(const std::string& query, const std::string& path = "",
                                        const Share* s = nullptr) {
    return runtime::testing::BlockOn(
        io_.executor(), searchShareIndexed(indexes_, &workers_, path, query, clock_.fn(), s ? *s : share()));
  }
  // The search, answered while the test moves the fake clock past the
  // 4 s wait for the index.
  Result<protocol::SearchResult> SearchPastTheWait(const std::string& query) {
    // The wait's timer, and the sweep's when the search makes the index.
    const std::size_t armed = timers_.PendingTimers() + (indexes_->sweeping() ? 1 : 2);
    auto found = std::async(std::launch::async, [&] { return Search(query); });
    EXPECT_TRUE(timers_.WaitForTimers(armed)) << "the search waits for the index";
    timers_.Advance(4s);
    return found.get();
  }
  Paths Walk(const std::string& query, const std::string& path = "") {
    Result<protocol::SearchResult> r = searchShare(path, query, clock_.fn(), share());
    EXPECT_TRUE(r.ok());
    return r.ok() ? HitPaths(r->entries) : Paths{};
  }

  // The share's index once it is loaded or built.
  std::shared_ptr<shareIndex> Ready(const Share& s) {
    std::shared_ptr<shareIndex> index = indexes_->fetch(clock_.fn(), true, s);
    if (!index) return nullptr;
    for (int i = 0; i < 20'000 && !index->ready.IsSet(); ++i) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(index->ready.IsSet());
    return index;
  }
  std::shared_ptr<shareIndex> Ready() { return Ready(share()); }
  // Waits until the loading task has dropped the failed index.
  void WaitDropped(const Share& s) {
    for (int i = 0; i < 20'000 && indexes_->held(s.id); ++i) std::this_thread::sleep_for(1ms);
  }

  runtime::FakeClock timers_{runtime::WallTime(std::chrono::nanoseconds(kT0))};
  gatedClock clock_{timers_};
  runtime::IoPool io_{2};
  runtime::WorkerPool workers_{2};
  std::shared_ptr<shareIndexes> indexes_;
};

TEST_F(IndexRegistryTest, TheIndexAnswersWhatTheWalkAnswers) {
  ASSERT_TRUE(Ready());
  const struct {
    const char* query;
    const char* path;
  } cases[] = {
      {"cafe", ""},         {"CAFÉ", "."},      {"2019 summer", ""}, {"summer_2019", "docs"},
      {"menu", "docs"},     {"cafe", "docs"},   {"jpg", ""},         {"img 0001", "Photos"},
      {"nothing here", ""}, {"cafe", "Photos"}, {"md", "docs/deep"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.query) + " in " + c.path);
    Result<protocol::SearchResult> walked = searchShare(c.path, c.query, clock_.fn(), share());
    Result<protocol::SearchResult> indexed = Search(c.query, c.path);
    ASSERT_EQ(indexed.ok(), walked.ok());
    if (!walked.ok()) {
      EXPECT_EQ(indexed.error().code(), walked.error().code());
      continue;
    }
    EXPECT_EQ(indexed->entries, walked->entries);
    EXPECT_EQ(indexed->total, walked->total);
    EXPECT_EQ(indexed->next, 0);
    EXPECT_FALSE(indexed->partial);
  }
  EXPECT_EQ(Walk("cafe"), (Paths{"docs/deep/cafe", "Photos/Cafe 2020", "Café Été.jpg"}))
      << "never the link, the part file or the \"._\" file";
}

TEST_F(IndexRegistryTest, RefusesBadQueriesAndPathsAndMissingFolders) {
  const struct {
    std::string query;
    std::string path;
    const char* code;
  } cases[] = {
      {"é", "", "share_request_invalid"},
      {"a_", "", "share_request_invalid"},
      {"  a  ", "", "share_request_invalid"},
      {std::string(201, 'a'), "", "share_request_invalid"},
      {"cafe", "../outside", "share_request_invalid"},
      {"cafe", "nope", "share_entry_missing"},
      {"cafe", "Café Été.jpg", "share_entry_missing"},
      {"cafe", "cafe-link", "share_entry_missing"},
  };
  for (const auto& c : cases) {
    Result<protocol::SearchResult> r = Search(c.query, c.path);
    ASSERT_FALSE(r.ok()) << c.query << " in " << c.path;
    EXPECT_EQ(r.error().code(), c.code) << c.query << " in " << c.path;
  }
  EXPECT_TRUE(Search(std::string(200, 'a')).ok()) << "200 bytes is the longest";
  EXPECT_TRUE(Search("a b").ok());

  // The share folder deleted: refused before the index is asked, which stays.
  ASSERT_TRUE(Ready());
  std::filesystem::remove_all(root_);
  Result<protocol::SearchResult> r = Search("cafe");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), "share_entry_missing");
  EXPECT_TRUE(indexes_->held(share().id));
}

TEST_F(IndexRegistryTest, TheWalkAnswersWhileTheIndexTakesMoreThanFourSeconds) {
  clock_.HoldNextReading();  // the build's first reading
  std::shared_ptr<shareIndex> index = indexes_->fetch(clock_.fn(), true, share());
  ASSERT_TRUE(index);
  ASSERT_TRUE(clock_.WaitHeld());
  Result<protocol::SearchResult> first = SearchPastTheWait("menu");
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_EQ(HitPaths(first->entries), Paths{"docs/deep/cafe/menu.pdf"});
  EXPECT_EQ(indexes_->held(share().id), index);
  EXPECT_FALSE(index->ready.IsSet()) << "still building";

  clock_.Release();
  ASSERT_EQ(Ready(), index);
  // Now the index answers: a file made less than 3 s after its check is not
  // seen yet (the walk would see it).
  File("docs/menu-2.pdf");
  Result<protocol::SearchResult> later = Search("menu");
  ASSERT_TRUE(later.ok());
  EXPECT_EQ(HitPaths(later->entries), Paths{"docs/deep/cafe/menu.pdf"});
  EXPECT_EQ(Walk("menu").size(), 2u);
}

TEST_F(IndexRegistryTest, AFileMadeIsFoundOnceTheCheckIsMoreThanThreeSecondsOld) {
  std::shared_ptr<shareIndex> index = Ready();
  ASSERT_TRUE(index);
  const std::int64_t checked = index->checkedAt;
  File("docs/deep/new cafe.txt");
  timers_.Advance(3s);
  ASSERT_TRUE(Search("new cafe").ok());
  EXPECT_TRUE(Search("new cafe")->entries.empty()) << "checked exactly 3 s ago: not again";
  EXPECT_EQ(index->checkedAt, checked);
  timers_.Advance(1ms);
  Result<protocol::SearchResult> r = Search("new cafe");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(HitPaths(r->entries), Paths{"docs/deep/new cafe.txt"});
  EXPECT_GT(index->checkedAt, checked);
  EXPECT_TRUE(index->dirty);
}

TEST_F(IndexRegistryTest, AStartFolderTheIndexLacksIsWalked) {
  ASSERT_TRUE(Ready());
  // Made after the check, searched within 3 s: the index has no such folder.
  File("late/cafe.txt");
  Result<protocol::SearchResult> r = Search("cafe", "late");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(HitPaths(r->entries), Paths{"late/cafe.txt"});
}

// A failed build refuses the share at its folder for 30 minutes, whatever
// the failure; searches meanwhile walk, and the first fetch after the
// refusal makes a new index.
TEST_F(IndexRegistryTest, AFailedBuildRefusesTheShareForThirtyMinutes) {
  const struct {
    const char* what;
    std::function<void()> fail;
    const char* code;
  } cases[] = {
      // The build's clock passes its 5 minutes.
      {"too slow", [&] { clock_.JumpEveryReading(400 * kSecond); }, "index_too_slow"},
      // The share folder is no folder when the build opens it (and again a
      // folder when the walk looks).
      {"root missing",
       [&] {
         std::filesystem::rename(root_, root_ + ".away");
         WriteAll(root_, "");
       },
       "index_root_missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    indexes_ = shareIndexes::New(Path("search-index"), timers_);
    c.fail();
    std::shared_ptr<shareIndex> index = Ready();
    ASSERT_TRUE(index);
    {
      std::lock_guard lock(index->mu);
      ASSERT_TRUE(index->err);
      EXPECT_EQ(index->err->code(), c.code);
    }
    WaitDropped(share());
    EXPECT_FALSE(indexes_->held(share().id));
    clock_.JumpEveryReading(0);
    if (std::filesystem::is_regular_file(root_)) {
      std::filesystem::remove(root_);
      std::filesystem::rename(root_ + ".away", root_);
    }

    EXPECT_FALSE(indexes_->fetch(clock_.fn(), true, share())) << "refused";
    Result<protocol::SearchResult> r = Search("menu");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(HitPaths(r->entries), Paths{"docs/deep/cafe/menu.pdf"}) << "walked";
    EXPECT_FALSE(indexes_->held(share().id));
    // Another folder of the same share is not refused.
    Share moved = share();
    moved.path = outside_;
    EXPECT_TRUE(indexes_->fetch(clock_.fn(), false, moved));
    indexes_->drop(indexes_->held(share().id), 0, moved);

    timers_.Advance(30min - 1s);
    EXPECT_FALSE(indexes_->fetch(clock_.fn(), true, share()));
    timers_.Advance(2s);
    EXPECT_TRUE(Ready()) << "the refusal ran out";
  }
}

TEST_F(IndexRegistryTest, ARefreshThatRunsOutOfTimeDropsTheIndexWithoutRefusal) {
  std::shared_ptr<shareIndex> index = Ready();
  ASSERT_TRUE(index);
  timers_.Advance(4s);
  clock_.JumpEveryReading(9 * kSecond);
  Result<protocol::SearchResult> r = Search("menu");
  clock_.JumpEveryReading(0);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(HitPaths(r->entries), Paths{"docs/deep/cafe/menu.pdf"}) << "walked";
  EXPECT_FALSE(indexes_->held(share().id));
  {
    std::lock_guard lock(index->mu);
    ASSERT_TRUE(index->err);
    EXPECT_EQ(index->err->code(), "index_too_slow");
  }
  std::shared_ptr<shareIndex> next = indexes_->fetch(clock_.fn(), true, share());
  EXPECT_TRUE(next) << "not refused";
  EXPECT_NE(next, index);
}

TEST_F(IndexRegistryTest, AnIndexOlderThanSixHoursAnswersOnceThenGoesWithItsSnapshot) {
  std::shared_ptr<shareIndex> index = Ready();
  ASSERT_TRUE(index);
  indexes_->save(*index, nullptr, share(), clock_.fn());
  const std::string snapshot = *indexes_->file(share().id);
  ASSERT_TRUE(std::filesystem::exists(snapshot));

  // Six hours of use (an idle index would be swept).
  for (int i = 0; i < 36; ++i) {
    timers_.Advance(10min);
    ASSERT_EQ(indexes_->fetch(clock_.fn(), true, share()), index);
  }
  ASSERT_TRUE(Search("menu").ok());
  EXPECT_EQ(indexes_->held(share().id), index) << "6 h exactly is not older";
  timers_.Advance(1s);
  Result<protocol::SearchResult> r = Search("menu");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(HitPaths(r->entries), Paths{"docs/deep/cafe/menu.pdf"});
  EXPECT_FALSE(indexes_->held(share().id));
  EXPECT_FALSE(std::filesystem::exists(snapshot)) << "forgotten";
  std::shared_ptr<shareIndex> fresh = Ready();
  ASSERT_TRUE(fresh) << "no refusal";
  EXPECT_NE(fresh, index);
}

TEST_F(IndexRegistryTest, ASnapshotIsLoadedAndRefreshedByTheFirstSearch) {
  {
    std::shared_ptr<shareIndex> built = Ready();
    ASSERT_TRUE(built);
    indexes_->save(*built, nullptr, share(), clock_.fn());
  }
  // As after a restart, with a file made meanwhile.
  indexes_ = shareIndexes::New(Path("search-index"), timers_);
  File("docs/deep/cafe/wine.pdf");
  SetTime("docs/deep/cafe/wine.pdf", kT0);  // older than menu.pdf, made now
  std::shared_ptr<shareIndex> index = Ready();
  ASSERT_TRUE(index);
  {
    std::lock_guard lock(index->mu);
    EXPECT_FALSE(index->err);
    EXPECT_EQ(index->checkedAt, 0) << "loaded, not built";
    EXPECT_FALSE(index->dirty);
  }
  Result<protocol::SearchResult> r = Search("pdf");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(HitPaths(r->entries), (Paths{"docs/deep/cafe/menu.pdf", "docs/deep/cafe/wine.pdf"}));
  EXPECT_GT(index->checkedAt, 0);
  EXPECT_TRUE(index->dirty);
  EXPECT_EQ(indexes_->held(share().id), index);
}

TEST_F(IndexRegistryTest, ASnapshotOfAnotherFolderIsDeletedAndTheIndexBuilt) {
  std::shared_ptr<shareIndex> built = Ready();
  ASSERT_TRUE(built);
  indexes_->save(*built, nullptr, share(), clock_.fn());
  const std::string snapshot = *indexes_->file(share().id);

  // The share's folder moved.
  indexes_ = shareIndexes::New(Path("search-index"), timers_);
  std::filesystem::rename(root_, Path("moved"));
  Share moved = share();
  moved.path = Path("moved");
  std::shared_ptr<shareIndex> index = Ready(moved);
  ASSERT_TRUE(index);
  std::lock_guard lock(index->mu);
  EXPECT_FALSE(index->err);
  EXPECT_NE(index->checkedAt, 0) << "built";
  EXPECT_FALSE(std::filesystem::exists(snapshot));
}

TEST_F(IndexRegistryTest, AShareThatMovedGetsANewIndex) {
  std::shared_ptr<shareIndex> old = Ready();
  ASSERT_TRUE(old);
  EXPECT_EQ(indexes_->fetch(clock_.fn(), true, share()), old) << "the same while the folder is";
  Share moved = share();
  moved.path = outside_;
  File("../outside/cafe outside.txt");
  std::shared_ptr<shareIndex> now = Ready(moved);
  ASSERT_TRUE(now);
  EXPECT_NE(now, old);
  EXPECT_EQ(now->path, outside_);
  EXPECT_EQ(indexes_->held(share().id), now);
  // The old index going later leaves the new one alone.
  indexes_->drop(old, 0, share());
  EXPECT_EQ(indexes_->held(share().id), now);
  Result<protocol::SearchResult> r = Search("cafe", "", &moved);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(HitPaths(r->entries), Paths{"cafe outside.txt"});
}

TEST_F(IndexRegistryTest, TheSweepForgetsIndexesUnusedForTwentyMinutes) {
  Share other = share();
  other.id = "fedcba9876543210fedcba9876543210";
  ASSERT_TRUE(Ready());
  ASSERT_TRUE(Ready(other));
  EXPECT_TRUE(indexes_->sweeping());

  timers_.Advance(20min);  // the first sweep: unused for exactly 20 minutes is not idle yet
  EXPECT_TRUE(indexes_->held(share().id));
  EXPECT_TRUE(indexes_->held(other.id));
  timers_.Advance(5min);
  // Listing or searching marks an index used; the keeper's fetch does not.
  ASSERT_TRUE(indexes_->fetch(clock_.fn(), true, share()));
  ASSERT_TRUE(indexes_->fetch(clock_.fn(), false, other));
  timers_.Advance(15min);  // the second sweep
  EXPECT_TRUE(indexes_->held(share().id));
  EXPECT_FALSE(indexes_->held(other.id));
  EXPECT_TRUE(indexes_->sweeping());
  timers_.Advance(20min);  // the third
  EXPECT_FALSE(indexes_->held(share().id));
  EXPECT_FALSE(indexes_->sweeping()) << "nothing left to sweep";
  EXPECT_EQ(timers_.PendingTimers(), 0u);

  // The next fetch makes an index and arms the sweep again.
  ASSERT_TRUE(Ready());
  EXPECT_TRUE(indexes_->sweeping());
  EXPECT_EQ(timers_.PendingTimers(), 1u);
}

}  // namespace
}  // namespace vumo::app::shares
