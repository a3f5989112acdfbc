#include "app/shares/index_keeper.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include "app/core/peer_fixture.hpp"
#include "app/shares/index_registry.hpp"
#include "app/shares/index_snapshot.hpp"
#include "app/shares/registry.hpp"
#include "app/shares/sessions.hpp"
#include "runtime/testing.hpp"

namespace vumo::app::shares {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::int64_t kSecond = 1'000'000'000;

// The application object with the share registry and the share sessions
// (which hold the index registry) plugged in as the program does.
class IndexKeeperTest : public peertest::PeerAppTest {
 protected:
  void SetUp() override {
    PeerAppTest::SetUp();
    app_ = Build([](Wiring& w) {
      w.shares = [](App& a) { return NewShareStore(a.root() + "/" + kSharesFile); };
      WireShareSessions(w);
    });
    ASSERT_TRUE(app_);
    indexes_ = IndexesOf(*app_);
    ASSERT_TRUE(indexes_);
    granted_ = MakeShare("Granted", {"dev"});
    alone_ = MakeShare("Alone", {});
  }
  void TearDown() override {
    indexes_.reset();
    app_.reset();
    PeerAppTest::TearDown();
  }

  Share MakeShare(const std::string& name, std::vector<std::string> devices) {
    const std::string folder = Path(name);
    fs::create_directories(folder + "/sub");
    WriteAll(folder + "/sub/" + name + ".txt", "x");
    Settle(folder);
    Result<Share> s = app_->shares().Add(folder, std::move(devices));
    EXPECT_TRUE(s.ok()) << s.error().text();
    return s.ok() ? *s : Share{};
  }
  // The folders' times, well before the fake clock: settled, and changed
  // only when the test changes them.
  void Settle(const std::string& folder) {
    const std::int64_t at = WallNanos(clock_)() - 100 * kSecond;
    const timespec t[2] = {{at / kSecond, at % kSecond}, {at / kSecond, at % kSecond}};
    for (const std::string& p : {folder, folder + "/sub"})
      ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), t, 0), 0);
  }
  std::string SnapshotOf(const Share& s) { return *indexes_->file(s.id); }

  void Keep(const Share& s) {
    runtime::testing::BlockOn(io_.executor(), keepIndex(*app_, runtime::Context::Root(clock_), s));
  }

  std::shared_ptr<App> app_;
  std::shared_ptr<shareIndexes> indexes_;
  Share granted_;
  Share alone_;
};

TEST_F(IndexKeeperTest, RunsAfterFortyFiveSecondsThenTenMinutesAfterEachRun) {
  // A snapshot of a share that is gone, and a temporary file an hour old.
  const std::string dir = app_->searchIndexDir();
  fs::create_directories(dir);
  WriteAll(dir + "/ffffffffffffffffffffffffffffffff.idx", "old");
  WriteAll(dir + "/idx-crash.tmp", "half");
  const std::int64_t hour_ago = WallNanos(clock_)() - 3601 * kSecond;
  const timespec t[2] = {{hour_ago / kSecond, 0}, {hour_ago / kSecond, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir + "/idx-crash.tmp").c_str(), t, 0), 0);

  runtime::Context ctx = runtime::Context::Root(clock_);
  runtime::testing::Slot<bool> done;
  boost::asio::co_spawn(
      boost::asio::make_strand(io_.executor()),
      [&]() -> boost::asio::awaitable<void> {
        co_await KeepSearchIndex(*app_, ctx, keeperTimes{});
        done.Set(true);
      },
      boost::asio::detached);
  // However the test ends, the keeper ends before what it uses goes.
  struct stopKeeper {
    runtime::Context& ctx;
    runtime::testing::Slot<bool>& done;
    ~stopKeeper() {
      ctx.Cancel(Error("test_over"));
      done.Get();
    }
  } stop{ctx, done};

  ASSERT_TRUE(clock_.WaitForTimers(1));
  clock_.Advance(45s - 1ms);
  EXPECT_FALSE(indexes_->held(granted_.id)) << "not before 45 s";
  EXPECT_TRUE(fs::exists(dir + "/idx-crash.tmp"));
  clock_.Advance(1ms);
  // The run: the stray files go, the granted share's index is built and
  // saved, the share granted to nobody is left alone.
  ASSERT_TRUE(Eventually([&] { return fs::exists(SnapshotOf(granted_)); }));
  // The next run's timer, beside the idle sweep's of the registry.
  ASSERT_TRUE(clock_.WaitForTimers(2)) << "the next run's timer";
  EXPECT_FALSE(fs::exists(dir + "/ffffffffffffffffffffffffffffffff.idx"));
  EXPECT_FALSE(fs::exists(dir + "/idx-crash.tmp"));
  EXPECT_FALSE(indexes_->held(alone_.id));
  EXPECT_FALSE(fs::exists(SnapshotOf(alone_)));
  std::shared_ptr<shareIndex> index = indexes_->held(granted_.id);
  ASSERT_TRUE(index);
  EXPECT_FALSE(index->dirty) << "saved";
  const std::int64_t saved = index->savedAt.load();
  EXPECT_GT(saved, 0);
  const std::int64_t used = index->usedAt.load();

  // A change; the next run comes 10 minutes later, refreshes and saves it.
  WriteAll(granted_.path + "/sub/new.txt", "y");
  clock_.Advance(10min - 1ms);
  EXPECT_EQ(index->savedAt.load(), saved);
  clock_.Advance(1ms);
  ASSERT_TRUE(Eventually([&] { return index->savedAt.load() != saved; }));
  ASSERT_TRUE(clock_.WaitForTimers(2));
  EXPECT_EQ(index->usedAt.load(), used) << "the keeper does not mark an index used";
  Result<loadedSnapshot> snap = readIndexSnapshot(SnapshotOf(granted_), granted_.path, kIndexLimit);
  ASSERT_TRUE(snap.ok()) << snap.error().text();
  ASSERT_EQ(snap->dirs.size(), 2u);
  EXPECT_EQ(snap->dirs[1].dir.size(), 2u) << "new.txt is in it";
}

TEST_F(IndexKeeperTest, SavesAChangedIndexAtMostEveryTwoMinutes) {
  Keep(granted_);
  std::shared_ptr<shareIndex> index = indexes_->held(granted_.id);
  ASSERT_TRUE(index);
  const std::int64_t first = index->savedAt.load();
  ASSERT_GT(first, 0) << "built, so saved";
  const std::string file = SnapshotOf(granted_);

  // Nothing changed: nothing saved, however long after.
  clock_.Advance(5min);
  Keep(granted_);
  EXPECT_EQ(index->savedAt.load(), first);

  const struct {
    std::chrono::milliseconds after;
    bool saved;
  } steps[] = {{0ms, true}, {119'000ms, false}, {1'001ms, true}};
  std::int64_t last = first;
  for (const auto& s : steps) {
    // Changed, and marked dirty by the keeper's refresh.
    WriteAll(granted_.path + "/sub/" + std::to_string(s.after.count()) + ".txt", "z");
    clock_.Advance(s.after);
    Keep(granted_);
    EXPECT_EQ(index->savedAt.load() != last, s.saved) << s.after.count();
    EXPECT_EQ(index->dirty, !s.saved) << s.after.count();
    last = index->savedAt.load();
  }
  EXPECT_TRUE(fs::exists(file));
}

TEST_F(IndexKeeperTest, AFailedIndexIsDroppedAndItsShareRefusedUnlessItRanOutOfTime) {
  const struct {
    const char* code;
    bool refused;
  } cases[] = {{"index_root_missing", true}, {"index_too_big", true}, {"index_too_slow", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    Share s = MakeShare(std::string("Failing-") + c.code, {"dev"});
    Keep(s);
    std::shared_ptr<shareIndex> index = indexes_->held(s.id);
    ASSERT_TRUE(index);
    {
      // As a search's refresh leaves it.
      std::lock_guard lock(index->mu);
      index->err = Error(c.code);
    }
    Keep(s);
    EXPECT_FALSE(indexes_->held(s.id));
    std::shared_ptr<shareIndex> next = indexes_->fetch(WallNanos(clock_), false, s);
    EXPECT_EQ(next == nullptr, c.refused);
  }

  // A share folder that cannot be opened leaves the index alone.
  Keep(granted_);
  std::shared_ptr<shareIndex> index = indexes_->held(granted_.id);
  ASSERT_TRUE(index);
  fs::remove_all(granted_.path);
  WriteAll(granted_.path, "");
  Keep(granted_);
  EXPECT_EQ(indexes_->held(granted_.id), index);
  std::lock_guard lock(index->mu);
  EXPECT_FALSE(index->err);
}

TEST_F(IndexKeeperTest, TheFirstWaitComesFromTheEnvironment) {
  const struct {
    const char* value;
    std::chrono::milliseconds first;
  } cases[] = {
      {nullptr, 45'000ms},    {"1500", 1'500ms}, {"0", 0ms},          {"86400000", 86'400'000ms},
      {"86400001", 45'000ms}, {"-5", 45'000ms},  {"12abc", 45'000ms}, {"", 45'000ms},
  };
  for (const auto& c : cases) {
    const keeperTimes t = keeperTimesFrom(c.value);
    EXPECT_EQ(t.first, c.first) << (c.value ? c.value : "(none)");
    EXPECT_EQ(t.every, std::chrono::minutes(10));
  }
}

}  // namespace
}  // namespace vumo::app::shares
