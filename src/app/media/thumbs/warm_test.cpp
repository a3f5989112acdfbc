/*
 * Runs the warm-up over real folders and a real disk cache, with a share list the test sets, and
 * compares its totals and log line with what the cache then holds. Once() makes a single run on
 * the real clock, while WarmUntilEnd carries the endless loop as a spawned task that the test
 * steps through with the injected clock. Both meet in the cache: a test recomputes a file's key
 * from its share, path and stat, exactly as the walk does, so a file has to be complete before its
 * key is taken.
 */
#include "app/media/thumbs/warm.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/core/app.hpp"
#include "app/core/peer_fixture.hpp"
#include "app/media/codec/test_pictures.hpp"
#include "app/media/thumbs/render.hpp"
#include "runtime/testing.hpp"

namespace vumo::app::media {
namespace {

namespace fs = std::filesystem;
namespace pic = media::testing;
using namespace std::chrono_literals;

// The registry's list, as the test sets it.
class ListedShares final : public ShareStore {
 public:
  Status Init() override { return Ok(); }
  // Returns a copy, which matters because warmOnce moves each share out of the list it gets: a
  // second run still finds the shares whole.
  std::vector<Share> List() const override { return shares; }
  std::vector<Share> shares;
};

// The shared pointers are taken by value, so the coroutine itself keeps the application and the
// cache alive while the loop runs. The slot is set only after the loop has returned, which lets a
// test wait for its end.
boost::asio::awaitable<void> WarmUntilEnd(std::shared_ptr<App> app, std::shared_ptr<thumbCache> cache,
                                          runtime::Context ctx, runtime::testing::Slot<bool>* done) {
  videoEncoder none;  // (named: g++ 12 destroys a temporary argument of a co_await twice)
  co_await WarmThumbnails(*app, *cache, none, std::move(ctx));
  done->Set(true);
}

class WarmTest : public peertest::PeerAppTest {
 protected:
  void SetUp() override {
    PeerAppTest::SetUp();
    app_ = Build([this](Wiring& w) {
      w.shares = [this](App&) -> Result<std::shared_ptr<ShareStore>> {
        // The store handed out is listed_ itself, so shares added after the application is built
        // appear in its next List().
        return std::shared_ptr<ShareStore>(listed_);
      };
    });
    ASSERT_TRUE(app_);
  }
  std::shared_ptr<thumbCache> MakeCache(std::int64_t limit = kDefaultThumbCacheLimit) {
    thumbCache::Options o;
    o.dir = Path("root/thumbs");
    o.limit = limit;
    o.log = log_;
    return thumbCache::New(std::move(o));
  }
  // The reference points into the vector, so another AddShare may invalidate it; callers that add
  // a second share keep a copy.
  Share& AddShare(const std::string& name, std::vector<std::string> vumos) {
    Share s;
    // The share's index ends the id, giving ...0 and ...1 for the first two. The id is part of the
    // cache key, so equal paths in two shares stay apart.
    s.id = std::string(31, '0') + std::to_string(listed_->shares.size());
    s.name = name;
    s.path = Path(name);
    s.vumos = std::move(vumos);
    fs::create_directories(s.path);
    listed_->shares.push_back(s);
    return listed_->shares.back();
  }
  void Put(const Share& s, const std::string& rel, const Bytes& data) {
    const std::string p = s.path + "/" + rel;
    fs::create_directories(fs::path(p).parent_path());
    WriteAll(p, std::string(data.begin(), data.end()));
  }
  std::string KeyOf(const Share& s, const std::string& rel) {
    struct stat st {};
    EXPECT_EQ(::lstat((s.path + "/" + rel).c_str(), &st), 0) << rel;
    return imageCacheKey(s.id, rel, st, "thumb");
  }
  // One run on the real clock (its pauses are 20 ms).
  warmTotals Once(thumbCache& cache, videoEncoder enc = {}) {
    return runtime::testing::BlockOn(io_.executor(),
                                     warmOnce(*app_, cache, std::move(enc), runtime::Context::Root()));
  }
  // Stores wall time in nanoseconds, the unit in which waitQuiet compares it with kQuietFor.
  void AskedNow() {
    app_->imageAskedAt.store(
        std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.WallNow().time_since_epoch()).count());
  }

  std::shared_ptr<ListedShares> listed_ = std::make_shared<ListedShares>();
};

TEST_F(WarmTest, OnlyGrantedSharesAndOnlyWhatTheListingShows) {
  Share& s = AddShare("Photos", {"devb"});
  const Share granted = s;
  const Bytes photo = pic::Photo(64, 48, pic::kBlue);
  Put(granted, "a.jpg", photo);
  Put(granted, "Trip/b.PNG", pic::PngOf(pic::Solid(30, 20, pic::kRed)));
  Put(granted, "Trip/deeper/c.gif", photo);  // the bytes tell the format
  // The name passes the walk's checks, so this file is opened and fails only when rendered: it is
  // the one counted in failed.
  Put(granted, "bad.jpg", ToBytes("not a picture"));
  Put(granted, "._a.jpg", photo);
  Put(granted, "._meta/inside.jpg", photo);  // skipped with its folder
  Put(granted, "Thumbs.db", photo);
  Put(granted, "d.jpg.vumopart", photo);
  Put(granted, "notes.txt", photo);
  Put(granted, "clip.mp4", ToBytes("video"));  // no encoder: passed over
  // Followed, these links would yield a.jpg and the files of Trip a second time under other paths,
  // raising made above 3.
  ASSERT_EQ(::symlink((granted.path + "/a.jpg").c_str(), (granted.path + "/link.jpg").c_str()), 0);
  ASSERT_EQ(::symlink((granted.path + "/Trip").c_str(), (granted.path + "/linked").c_str()), 0);
  // Its name looks like a picture, but the walk drops whatever is not a regular file before
  // opening it.
  ASSERT_EQ(::mkfifo((granted.path + "/fifo.jpg").c_str(), 0600), 0);
  {
    const std::string big = granted.path + "/big.jpg";
    WriteAll(big, "");
    // Grows the file to one byte above the limit without writing the data. A file of exactly
    // kMaxImageFile bytes would still be accepted.
    ASSERT_EQ(::truncate(big.c_str(), kMaxImageFile + 1), 0);
  }
  const Share nobody = AddShare("Private", {});
  Put(nobody, "u.jpg", photo);

  auto cache = MakeCache();
  warmTotals t = Once(*cache);
  EXPECT_EQ(t.made, 3);
  EXPECT_EQ(t.failed, 1);
  EXPECT_EQ(t.already_cached, 0);
  EXPECT_FALSE(t.cache_full);
  for (const char* rel : {"a.jpg", "Trip/b.PNG", "Trip/deeper/c.gif"}) {
    std::optional<Bytes> got = cache->read(KeyOf(granted, rel));
    ASSERT_TRUE(got) << rel;
    EXPECT_TRUE(pic::Decode(*got).ok()) << rel;
  }
  EXPECT_FALSE(cache->has(KeyOf(nobody, "u.jpg")));
  // Counting the files on disk also catches a picture stored under a key the test does not ask
  // for.
  int files = 0;
  for (auto it = fs::recursive_directory_iterator(cache->dir()); it != fs::recursive_directory_iterator();
       ++it)
    files += it->is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 3) << "nothing else was rendered";

  // Again: found in the cache; the failed one is tried again.
  t = Once(*cache);
  EXPECT_EQ(t.made, 0);
  EXPECT_EQ(t.already_cached, 3);
  EXPECT_EQ(t.failed, 1);
}

TEST_F(WarmTest, StopsAtSeventyPercentOfTheLimit) {
  const Share s = AddShare("Photos", {"devb"});
  Put(s, "a.jpg", pic::Photo(64, 48, pic::kBlue));
  Put(s, "b.jpg", pic::Photo(64, 48, pic::kRed));
  // 70 % of 1 MiB already there, as the first trim counts it.
  auto cache = MakeCache(kMiB);
  fs::create_directories(cache->dir() + "/abcd");
  // The limit is 1,048,576 bytes, and 70 % of it is 734,003.2. So 734,004 bytes are just too many,
  // and the 734,002 used further down just few enough.
  WriteAll(cache->dir() + "/abcd/old.jpg", std::string(734'004, 'x'));
  cache->trim();
  ASSERT_FALSE(cache->roomy(kWarmFill));
  warmTotals t = Once(*cache);
  EXPECT_TRUE(t.cache_full);
  EXPECT_EQ(t.made, 0);
  EXPECT_FALSE(cache->has(KeyOf(s, "a.jpg")));

  // Just below it: one render, and the next one finds the cache full.
  fs::resize_file(cache->dir() + "/abcd/old.jpg", 734'002);
  cache->trim();
  ASSERT_TRUE(cache->roomy(kWarmFill));
  // Name order puts a.jpg first. Only about one byte is left below the mark, so storing its
  // thumbnail passes it, and the check made before b.jpg is rendered stops the run.
  t = Once(*cache);
  EXPECT_TRUE(t.cache_full);
  EXPECT_EQ(t.made, 1);
  EXPECT_TRUE(cache->has(KeyOf(s, "a.jpg")));
  EXPECT_FALSE(cache->has(KeyOf(s, "b.jpg")));
}

// On the injected clock: the first run at 2 minutes, held while image
// requests come and for 20 s after the last, logged, then again 6 hours on.
TEST_F(WarmTest, RunsLateAndHoldsWhileRequestsArrive) {
  const Share s = AddShare("Photos", {"devb"});
  Put(s, "a.jpg", pic::Photo(64, 48, pic::kBlue));
  auto cache = MakeCache();
  runtime::Context ctx = runtime::Context::Root(clock_);
  runtime::testing::Slot<bool> done;
  runtime::Spawn(io_.executor(), "warm", WarmUntilEnd(app_, cache, ctx, &done));
  const std::string key = KeyOf(s, "a.jpg");
  // The task must be asleep before the clock moves, or its wait would start from the later time.
  // The same holds before each later step.
  ASSERT_TRUE(clock_.WaitForTimers(1));
  clock_.Advance(2min - 1s);
  AskedNow();  // a request 1 s before the run
  ASSERT_TRUE(clock_.WaitForTimers(1));
  clock_.Advance(1s);
  // Asked 1 s ago: the run waits in steps of 5 s.
  for (int step = 0; step < 3; ++step) {
    ASSERT_TRUE(clock_.WaitForTimers(1));
    EXPECT_FALSE(cache->has(key)) << step;
    clock_.Advance(5s);
  }
  // The check due at this moment may run before or after this store. It finds an age of 16 s or of
  // 0 s, both below 20 s, so the run is held either way.
  AskedNow();  // another request, 16 s after the first
  for (int step = 0; step < 4; ++step) {
    ASSERT_TRUE(clock_.WaitForTimers(1));
    EXPECT_FALSE(cache->has(key)) << "held " << step;
    clock_.Advance(5s);
  }
  // 20 s after the last request: rendered, then the 20 ms pause.
  ASSERT_TRUE(clock_.WaitForTimers(1));
  EXPECT_TRUE(cache->has(key));
  clock_.Advance(20ms);
  ASSERT_TRUE(sink_->WaitFor("thumbnails prepared", 20s));
  // The run began at 2 min. It was held for 3 and then 4 steps of 5 s and paused 20 ms, so 35.02 s
  // rounds to 35 s.
  EXPECT_TRUE(sink_->Has({"level=INFO", "thumbnails prepared", "made=1", "already_cached=0", "failed=0",
                          "cache_full=false", "took=35000ms"}))
      << sink_->Text();

  ASSERT_TRUE(clock_.WaitForTimers(1));
  // The six hours count from the end of the first run, so one second short of them there must
  // still be a single log line.
  clock_.Advance(6h - 1s);
  ASSERT_TRUE(clock_.WaitForTimers(1));
  auto runs = [&] {
    int n = 0;
    for (const std::string& line : sink_->Lines()) n += line.find("thumbnails prepared") != std::string::npos;
    return n;
  };
  EXPECT_EQ(runs(), 1);
  clock_.Advance(1s);
  ASSERT_TRUE(runtime::testing::Eventually([&] {
    return sink_->Has({"thumbnails prepared", "already_cached=1"});
  })) << sink_->Text();
  // Cancelling ends the loop's sleep, and Get waits until the coroutine has finished before the
  // test's locals go.
  ctx.Cancel();
  done.Get();
}

}  // namespace
}  // namespace vumo::app::media
