/*
 * Runs the cache on a real temporary folder: storing and reading back, files cut short, folders
 * that cannot be made, writers racing for one key, and trims set off by a direct call, by bytes
 * written and by time. Make sets no worker pool, so a trim started by write() is over when write()
 * returns and can be checked on the next line. PutFile plants files of a chosen size and age
 * behind the cache's back, so its size counter takes them in only at a trim.
 */
#include "app/media/thumbs/cache.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "app/common/test_tempdir.hpp"
#include "applog/memory_sink.hpp"
#include "crypto/encoding.hpp"
#include "crypto/hash.hpp"
#include "runtime/eventually.hpp"
#include "runtime/executor.hpp"
#include "runtime/testing.hpp"

namespace vumo::app::media {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// SHA-256 in hex gives 64 characters, well over the four that path() takes for the sub-folder, and
// the same i gives the same key again.
std::string KeyOf(int i) { return crypto::HexEncode(crypto::Sha256Digest("key " + std::to_string(i))); }

// n bytes that read as a whole JPEG, filled with c.
Bytes Jpeg(std::size_t n, std::uint8_t c = 0x55) {
  // n must be at least 4, or the markers written below would overlap or fall outside the buffer.
  Bytes b(n, c);
  b[0] = 0xFF;
  b[1] = 0xD8;
  b[n - 2] = 0xFF;
  b[n - 1] = 0xD9;
  return b;
}

void SetMTime(const std::string& p, runtime::WallTime t) {
  // utimensat wants seconds and nanoseconds apart: 1.5 s is 1,500,000,000 ns, split into 1 and
  // 500,000,000. The split assumes a time after the epoch, as a negative remainder is no valid
  // tv_nsec.
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  const timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  const timespec both[2] = {ts, ts};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), both, 0), 0) << p;
}

runtime::WallTime MTimeOf(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return runtime::WallTime(std::chrono::duration_cast<runtime::WallTime::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// Every file under the folder, temporary ones included.
std::vector<std::string> FilesIn(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_directory()) out.push_back(it->path().filename().string());
  }
  return out;
}

// Takes the cache by value, so the coroutine itself keeps it alive, and fills the slot only after
// Run has returned, which lets a test wait for that.
boost::asio::awaitable<void> RunUntilEnd(std::shared_ptr<thumbCache> cache, runtime::Context ctx,
                                         runtime::testing::Slot<bool>* done) {
  co_await cache->Run(std::move(ctx));
  done->Set(true);
}

class ThumbCacheTest : public testing::TempDirTest {
 protected:
  std::shared_ptr<thumbCache> Make(std::int64_t limit, runtime::Clock* clock = &runtime::Clock::System()) {
    thumbCache::Options o;
    o.dir = Path("thumbs");
    o.limit = limit;
    o.log = log_;
    o.clock = clock;
    return thumbCache::New(std::move(o));
  }
  void PutFile(const std::string& name, std::size_t n, runtime::WallTime used) {
    const std::string p = Path("thumbs/" + name);
    fs::create_directories(fs::path(p).parent_path());
    // The filler is not a JPEG: such a file counts in a trim and for has(), but read() would
    // delete it as cut short.
    WriteAll(p, std::string(n, 'x'));
    SetMTime(p, used);
  }

  std::shared_ptr<applog::MemorySink> sink_ = std::make_shared<applog::MemorySink>();
  std::shared_ptr<applog::Logger> log_ = std::make_shared<applog::Logger>(sink_, applog::Level::kDebug);
};

TEST(ThumbCacheLimitTest, FromTheEnvironment) {
  struct Case {
    const char* env;
    std::int64_t want;
  } cases[] = {
      {"512", 536'870'912},    {" 64 ", 64 * kMiB},
      {"\t1\n", kMiB},         {"0", 2'147'483'648},
      {"-5", 2'147'483'648},   {"1.5", 2'147'483'648},
      {"", 2'147'483'648},     {nullptr, 2'147'483'648},
      {"64MB", 2'147'483'648}, {"99999999999999999", 2'147'483'648},
  };
  for (const Case& c : cases) EXPECT_EQ(thumbCacheLimit(c.env), c.want) << (c.env ? c.env : "(unset)");
}

TEST_F(ThumbCacheTest, WrittenPicturesAreReadBackAndTouched) {
  auto cache = Make(kDefaultThumbCacheLimit);
  const std::string key = KeyOf(1);
  EXPECT_FALSE(cache->has(key));
  // On a folder that does not exist yet, both lookups have to come back as plain misses.
  EXPECT_FALSE(cache->read(key));
  const Bytes pic = Jpeg(1000);
  cache->write(key, pic);
  const std::string p = cache->path(key);
  EXPECT_EQ(p, Path("thumbs/" + key.substr(0, 4) + "/" + key + ".jpg"));
  EXPECT_TRUE(cache->has(key));
  EXPECT_EQ(cache->size(), 1000);
  EXPECT_EQ(FilesIn(Path("thumbs")), std::vector<std::string>{key + ".jpg"}) << "no temporary file left";
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // Reading marks it as used now.
  const runtime::WallTime before = runtime::Clock::System().WallNow();
  // Set two days back, so that a time close to now can only come from the read below.
  SetMTime(p, before - 48h);
  std::optional<Bytes> got = cache->read(key);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, pic);
  // One second of slack, since file times may be coarser than the clock.
  EXPECT_GE(MTimeOf(p), before - 1s);
}

TEST_F(ThumbCacheTest, APictureCutShortOnDiskIsAMissAndGoes) {
  auto cache = Make(kDefaultThumbCacheLimit);
  const std::string key = KeyOf(2);
  cache->write(key, Jpeg(500));
  const std::string p = cache->path(key);
  // At 400 bytes the start marker is still there and the end marker is gone; at 0 the length check
  // has to catch it. The write at the end of each round puts the file back for the next cut.
  for (off_t cut : {400, 0}) {
    ASSERT_EQ(::truncate(p.c_str(), cut), 0);
    EXPECT_FALSE(cache->read(key)) << cut;
    EXPECT_FALSE(cache->has(key)) << "removed, to be rendered again";
    cache->write(key, Jpeg(500));
    EXPECT_TRUE(cache->read(key));
  }
}

TEST_F(ThumbCacheTest, AFolderThatCannotBeWrittenKeepsNothing) {
  // The cache folder's place taken by a file: no sub-folder can be made.
  WriteAll(Path("thumbs"), "in the way");
  auto cache = Make(kDefaultThumbCacheLimit);
  cache->write(KeyOf(3), Jpeg(100));
  EXPECT_FALSE(cache->read(KeyOf(3)));
  // A failed write must return before it adds to the counter, or size() would report a picture
  // that is not there.
  EXPECT_EQ(cache->size(), 0);
  fs::remove(Path("thumbs"));
  // A sub-folder that is a file.
  const std::string key = KeyOf(4);
  fs::create_directories(Path("thumbs"));
  WriteAll(Path("thumbs/" + key.substr(0, 4)), "in the way");
  cache->write(key, Jpeg(100));
  EXPECT_FALSE(cache->has(key));
  EXPECT_EQ(cache->size(), 0);
  EXPECT_EQ(FilesIn(Path("thumbs")), std::vector<std::string>{key.substr(0, 4)});
}

// Two renders of one key written at once, read meanwhile: every read is
// one whole picture or the other, never a mix or a part.
TEST_F(ThumbCacheTest, WritesOfOneKeyAtOnceNeverMix) {
  auto cache = Make(kDefaultThumbCacheLimit);
  const std::string key = KeyOf(5);
  // The two pictures differ in length and filling, so a part of one or a blend of both equals
  // neither.
  const Bytes a = Jpeg(3'000'000, 0x11);
  const Bytes b = Jpeg(2'000'000, 0x22);
  cache->write(key, a);
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> writers;
  // Each picture has two writers, so equal and different contents both meet under the key.
  for (const Bytes* pic : {&a, &b, &a, &b}) {
    writers.emplace_back([&, pic] {
      for (int i = 0; i < 300; ++i) cache->write(key, *pic);
    });
  }
  std::thread reader([&] {
    while (!stop.load()) {
      std::optional<Bytes> got = cache->read(key);
      // A miss is not counted as bad; only bytes that match neither picture are.
      if (got && *got != a && *got != b) bad.fetch_add(1);
    }
  });
  for (auto& w : writers) w.join();
  stop.store(true);
  reader.join();
  EXPECT_EQ(bad.load(), 0);
  std::optional<Bytes> last = cache->read(key);
  ASSERT_TRUE(last);
  EXPECT_TRUE(*last == a || *last == b);
  // One file is left after some 1,200 writes: each temporary file was renamed into place.
  EXPECT_EQ(FilesIn(Path("thumbs")), std::vector<std::string>{key + ".jpg"});
}

TEST_F(ThumbCacheTest, ATrimRemovesTheLeastRecentlyUsedDownTo80Percent) {
  auto cache = Make(kMiB);
  const runtime::WallTime now = runtime::Clock::System().WallNow();
  // 32 files of 64 KiB (2 MiB), file i last used i minutes after the oldest.
  for (int i = 0; i < 32; ++i)
    PutFile(KeyOf(i).substr(0, 4) + "/" + KeyOf(i) + ".jpg", 65'536, now - 10h + i * 1min);
  // These two lie on either side of kStaleTempAge, one hour: the first is deleted for its age
  // whatever the total, the second is kept and counted like a picture.
  PutFile("abcd/old.jpg.123456.tmp", 1000, now - 2h);
  PutFile("abcd/young.jpg.654321.tmp", 1000, now - 30min);
  // Reading the oldest makes it the newest.
  const Bytes pic = Jpeg(65'536);
  // PutFile left plain filler here, which read() would remove, so a whole JPEG of the same size
  // takes its place before the old time is set again.
  WriteAll(cache->path(KeyOf(0)), std::string(pic.begin(), pic.end()));
  SetMTime(cache->path(KeyOf(0)), now - 10h);
  ASSERT_TRUE(cache->read(KeyOf(0)));

  cache->trim();
  // 838,860 bytes at most: 12 pictures of 64 KiB and the young temporary file.
  EXPECT_EQ(cache->size(), 12 * 65'536 + 1000);
  EXPECT_LE(cache->size(), 838'860);
  EXPECT_FALSE(Exists(Path("thumbs/abcd/old.jpg.123456.tmp")));
  EXPECT_TRUE(Exists(Path("thumbs/abcd/young.jpg.654321.tmp")));
  EXPECT_TRUE(cache->has(KeyOf(0)));
  // File 0 was just touched by its read, so the oldest are now 1 to 20.
  for (int i = 1; i <= 20; ++i) EXPECT_FALSE(cache->has(KeyOf(i))) << i;
  for (int i = 21; i < 32; ++i) EXPECT_TRUE(cache->has(KeyOf(i))) << i;
  // The stale temporary file is missing from these figures, as it goes before anything is added
  // up.
  EXPECT_TRUE(sink_->Has({"level=INFO", "thumbnail cache trimmed", "removed=20",
                          "freed_bytes=" + std::to_string(20 * 65'536),
                          "size_bytes=" + std::to_string(12 * 65'536 + 1000)}))
      << sink_->Text();

  // Within the limit: counted, nothing logged.
  const std::size_t lines = sink_->Lines().size();
  cache->trim();
  EXPECT_EQ(cache->size(), 12 * 65'536 + 1000);
  EXPECT_EQ(sink_->Lines().size(), lines);
}

TEST_F(ThumbCacheTest, SixtyFourMiBWrittenStartATrim) {
  auto cache = Make(kDefaultThumbCacheLimit);
  const runtime::WallTime now = runtime::Clock::System().WallNow();
  PutFile("abcd/old.jpg.123456.tmp", 10, now - 2h);
  const Bytes pic = Jpeg(4 * kMiB);
  // 15 * 4 MiB = 60 MiB, one write short of kTrimAfterWritten.
  for (int i = 0; i < 15; ++i) cache->write(KeyOf(i), pic);
  EXPECT_TRUE(Exists(Path("thumbs/abcd/old.jpg.123456.tmp"))) << "60 MiB: no trim yet";
  EXPECT_EQ(cache->size(), 60 * kMiB) << "counted from the writes alone";
  cache->write(KeyOf(15), pic);
  EXPECT_FALSE(Exists(Path("thumbs/abcd/old.jpg.123456.tmp")));
  // The planted file was deleted in the walk before being counted, so only the 16 pictures are
  // left in the sum.
  EXPECT_EQ(cache->size(), 64 * kMiB) << "recounted";
  EXPECT_EQ(sink_->Text().find("trimmed"), std::string::npos) << "far below the limit";
}

TEST_F(ThumbCacheTest, RunTrimsAtOnceAndEveryFifteenMinutes) {
  runtime::FakeClock clock;
  auto cache = Make(kDefaultThumbCacheLimit, &clock);
  // Ages are measured against the fake clock, so file times are taken from it too; 61 minutes is
  // just past the hour.
  PutFile("abcd/a.jpg.111111.tmp", 10, clock.WallNow() - 61min);
  runtime::IoPool io(1);
  runtime::Context ctx = runtime::Context::Root(clock);
  runtime::testing::Slot<bool> done;
  runtime::Spawn(io.executor(), "run", RunUntilEnd(cache, ctx, &done));
  EXPECT_TRUE(runtime::testing::Eventually([&] { return !Exists(Path("thumbs/abcd/a.jpg.111111.tmp")); }));
  // The ticker must have its timer set before the clock is moved, or the 15 minutes would start
  // from a later time.
  ASSERT_TRUE(clock.WaitForTimers(1));
  // At minute 14 this file is 64 minutes old, so any trim by then would have removed it; that it
  // is still there shows that none ran. At minute 15 the next trim takes it.
  PutFile("abcd/b.jpg.222222.tmp", 10, clock.WallNow() - 50min);
  clock.Advance(14min);
  ASSERT_TRUE(clock.WaitForTimers(1));
  EXPECT_TRUE(Exists(Path("thumbs/abcd/b.jpg.222222.tmp"))) << "no trim before 15 minutes";
  clock.Advance(1min);
  EXPECT_TRUE(runtime::testing::Eventually([&] { return !Exists(Path("thumbs/abcd/b.jpg.222222.tmp")); }));
  // Cancelling ends the wait in Run; the slot is awaited before the pool stops, so that the
  // coroutine finishes while its executor still runs.
  ctx.Cancel();
  done.Get();
  io.Stop();
  io.Join();
}

}  // namespace
}  // namespace vumo::app::media
