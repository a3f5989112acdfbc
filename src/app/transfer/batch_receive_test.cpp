// The receiver's checks of a batch before any pipe: the item list's limits,
// and the free space of each destination folder, on a real application
// object over a folder of its own (no network); and the pooled writers the
// items are written through.

#include "app/transfer/batch_receive.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "app/common/test_tempdir.hpp"
#include "app/core/app.hpp"
#include "app/shares/registry.hpp"
#include "app/transfer/writer.hpp"
#include "applog/memory_sink.hpp"
#include "protocol/test_identity.hpp"

namespace vumo::app::transfer {
namespace {

// The id and size go in unchecked, so a case can pass a malformed id or a size out of range and
// leave the judging to validBatchItems.
protocol::BatchItem Item(std::string id, std::int64_t size) {
  protocol::BatchItem it;
  it.transfer_id = std::move(id);
  it.meta.name = "a.txt";
  it.meta.size = size;
  return it;
}

// Pads with zeros on the left to 32 characters: Id(7) is 31 zeros and a "7". Different numbers
// give different ids, and equal numbers give the duplicate a case needs.
std::string Id(int n) {
  std::string s = std::to_string(n);
  return std::string(32 - s.size(), '0') + s;
}

TEST(ValidBatchItemsTest, CountIdsAndSizes) {
  // Ids run from Id(0) to Id(n - 1), all distinct, and each size is one byte, so only the count
  // can decide these cases.
  auto many = [](int n) {
    std::vector<protocol::BatchItem> v;
    for (int i = 0; i < n; ++i) v.push_back(Item(Id(i), 1));
    return v;
  };
  struct Case {
    const char* what;
    std::vector<protocol::BatchItem> items;
    bool valid;
  };
  const Case cases[] = {
      {"no item", {}, false},
      {"one item", many(1), true},
      {"256 items", many(256), true},
      {"257 items", many(257), false},
      {"the same id twice", {Item(Id(1), 1), Item(Id(2), 1), Item(Id(1), 1)}, false},
      {"an id too short", {Item("abc", 1)}, false},
      {"an id with a slash", {Item("abcdefgh/1", 1)}, false},
      {"exactly 64 MiB", {Item(Id(1), 64 << 20)}, true},
      {"64 MiB and a byte", {Item(Id(1), (64 << 20) + 1)}, false},
      {"a negative size", {Item(Id(1), -1)}, false},
      {"an empty file", {Item(Id(1), 0)}, true},
  };
  // EXPECT rather than ASSERT, so a failing row does not hide the rows after it; the label tells
  // which one failed.
  for (const Case& c : cases) EXPECT_EQ(validBatchItems(c.items), c.valid) << c.what;
}

// Builds the application object with real job, settings and share stores under the test's
// temporary folder, so what checkBatchSpace records can be read back through them. Fatal
// assertions in SetUp keep a test body from running on a half-built fixture.
class BatchSpaceTest : public app::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    app::Wiring w;
    w.shares = [this](App&) {
      return Result<std::shared_ptr<ShareStore>>(shares::NewShareStore(Path("root/shares.json")));
    };
    auto made =
        App::New(Path("root"), std::make_shared<applog::Logger>(sink_, applog::Level::kDebug), {.wiring = w});
    ASSERT_TRUE(made.ok()) << made.error().text();
    app_ = *made;
    auto id = protocol::NewIdentity();
    ASSERT_TRUE(id.ok());
    device_ = id->ID();
    downloads_ = Path("downloads");
    // Set explicitly so that the folder looked up for an item without a share is the very string
    // the test uses as its key in the free space map.
    ASSERT_TRUE(app_->settings().Update(SettingsUpdate{.download_dir = downloads_}).ok());
    std::filesystem::create_directories(Path("photos"));
    auto share = app_->shares().Add(Path("photos"), {device_});
    ASSERT_TRUE(share.ok()) << share.error().text();
    share_ = *share;
  }

  // An admitted incoming item with a run of its own.
  batchIn In(std::int64_t size, bool to_share = false) {
    Job j;
    j.id = NewJobID();
    j.direction = std::string(kDirectionIn);
    j.vumo_id = device_;
    j.name = "f.bin";
    j.size = size;
    j.state = std::string(kJobConnecting);
    if (to_share) j.share_id = share_.id;
    // The job must be in the store as well as in the item: a refusal is recorded there, and the
    // tests read state and error back by id.
    app_->jobs().Add({j});
    // Each item gets a root context of its own, shared with its run, so ending one refused run
    // cannot cancel a kept item.
    runtime::Context ctx = runtime::Context::Root();
    return batchIn{j, ctx, std::make_shared<activeRun>("batch", ctx)};
  }

  std::shared_ptr<applog::MemorySink> sink_ = std::make_shared<applog::MemorySink>();
  std::shared_ptr<App> app_;
  std::string device_;
  std::string downloads_;
  Share share_;
};

TEST_F(BatchSpaceTest, EachFolderIsJudgedByItsOwnFreeSpace) {
  constexpr std::uint64_t kMiB = 1 << 20;
  // 83 MiB is one short of the 20 + 64 needed. Either file alone would need only 10 + 64 = 74 and
  // fit, so a refusal shows that sizes are added up per folder.
  std::map<std::string, std::uint64_t> free = {{downloads_, 83 * kMiB}, {share_.path, 200 * kMiB}};
  std::vector<std::string> asked;
  // Captures by reference: later changes to the map take effect without a new function, and a
  // folder absent from the map reads as unknown space.
  auto space = [&](const std::string& dir) -> std::optional<std::uint64_t> {
    asked.push_back(dir);
    auto it = free.find(dir);
    if (it == free.end()) return std::nullopt;
    return it->second;
  };
  // Two files of 10 MiB for the download folder need 20 + 64 MiB there; the
  // share's folder has room for its file.
  std::vector<batchIn> items = {In(10 * kMiB), In(10 * kMiB, true), In(10 * kMiB)};
  const std::string to_share = items[1].job.id;
  const std::string first = items[0].job.id;
  const std::string last = items[2].job.id;
  // Shares the run with the copy handed to checkBatchSpace, so its cancellation is visible here
  // afterwards.
  std::shared_ptr<activeRun> first_run = items[0].run;
  std::map<std::string, std::string> rejected;
  std::vector<batchIn> kept = checkBatchSpace(*app_, items, rejected, space);

  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].job.id, to_share);
  // Comparing the whole map also shows that the kept item got no reason.
  EXPECT_EQ(rejected, (std::map<std::string, std::string>{{first, "disk_full"}, {last, "disk_full"}}));
  for (const std::string& id : {first, last}) {
    Job j = *app_->jobs().Get(id);
    EXPECT_EQ(j.state, kJobFailed);
    EXPECT_EQ(j.error, "disk_full");
  }
  EXPECT_TRUE(first_run->ctx.Cancelled()) << "a refused item's run is ended";
  EXPECT_EQ(app_->jobs().Get(to_share)->state, kJobConnecting);
  EXPECT_EQ(asked.size(), 2u) << "one query per folder";

  // With 84 MiB free the same two files fit exactly.
  free[downloads_] = 84 * kMiB;
  // The map is filled by reference and still holds the first call's two refusals.
  rejected.clear();
  // New items, because the earlier two jobs are already recorded as failed. 10 + 10 + 64 equals
  // the 84 MiB free, so the limit is inclusive.
  std::vector<batchIn> again = {In(10 * kMiB), In(10 * kMiB)};
  EXPECT_EQ(checkBatchSpace(*app_, again, rejected, space).size(), 2u);
  EXPECT_TRUE(rejected.empty());

  // A folder whose space cannot be told is not refused.
  free.clear();
  std::vector<batchIn> unknown = {In(10 * kMiB)};
  EXPECT_EQ(checkBatchSpace(*app_, unknown, rejected, space).size(), 1u);
}

TEST_F(BatchSpaceTest, AFolderNotMadeYetIsAskedThroughItsNearestParent) {
  const std::string deep = Path("not/made/yet");
  std::optional<std::uint64_t> space = FreeSpaceFor(deep);
  ASSERT_TRUE(space.has_value());
  EXPECT_GT(*space, 0u);
  EXPECT_FALSE(std::filesystem::exists(Path("not"))) << "asking creates nothing";
}

TEST(WriterPoolTest, WritersAreReusedAndWriteWhereTheyArePointed) {
  // A writable array, since mkstemp puts the real name in place of the X's; the same array then
  // serves to reopen and remove the file.
  char tmpl[] = "/tmp/vumo-writer-XXXXXX";
  int fd = ::mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  WriterPool pool;
  // Starting at offset 3 leaves bytes 0 to 2 for the reused writer to fill later.
  std::unique_ptr<BufferedWriter> w = pool.Take(fd, 3);
  // Kept only to compare identity once ownership has moved to the pool.
  BufferedWriter* first = w.get();
  const std::string text = "hello";
  EXPECT_FALSE(w->WouldFlush(text.size()));
  EXPECT_EQ(w->Write(AsBytes(text)), 0);
  EXPECT_EQ(w->Flush(), 0);
  // What a writer holds when it goes back is dropped, never written.
  EXPECT_EQ(w->Write(AsBytes(std::string_view("lost"))), 0);
  pool.Give(std::move(w));
  EXPECT_EQ(pool.idle(), 1u);
  // The offset given here replaces the old position, which had moved past "hello".
  std::unique_ptr<BufferedWriter> again = pool.Take(fd, 0);
  EXPECT_EQ(again.get(), first);
  EXPECT_EQ(pool.idle(), 0u);
  EXPECT_EQ(again->Write(AsBytes(std::string_view("abc"))), 0);
  EXPECT_EQ(again->Flush(), 0);
  // A second writer while the first is out is a new one.
  std::unique_ptr<BufferedWriter> other = pool.Take(-1, 0);
  EXPECT_NE(other.get(), first);
  // Even an empty writer reports a flush for a full buffer's worth of bytes.
  EXPECT_TRUE(other->WouldFlush(kWriteBuffer));

  std::ifstream in(tmpl, std::ios::binary);
  std::string got((std::istreambuf_iterator<char>(in)), {});
  // Bytes 0 to 2 come from the second use and 3 to 7 from the first. Exactly eight bytes means
  // "lost" reached the file at neither position.
  EXPECT_EQ(got, std::string("abchello"));
  ::close(fd);
  ::unlink(tmpl);
}

}  // namespace
}  // namespace vumo::app::transfer
