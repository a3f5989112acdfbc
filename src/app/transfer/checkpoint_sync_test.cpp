#include "app/transfer/checkpoint_sync.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "app/common/test_tempdir.hpp"
#include "app/transfer/protocol.hpp"
#include "runtime/testing.hpp"

namespace vumo::app::transfer {
namespace {

using runtime::testing::BlockOn;
using namespace std::chrono_literals;

constexpr std::int64_t kAt = 64 << 20;

// A sync that blocks until the test lets it return, and counts its calls.
struct HeldSync {
  std::mutex mu;
  std::condition_variable cv;
  int calls = 0;
  int released = 0;
  int result = 0;
  int fd = -1;
  checkpointSync::SyncFn fn() {
    return [this](int f) {
      std::unique_lock lk(mu);
      fd = f;
      const int mine = ++calls;
      cv.notify_all();
      cv.wait(lk, [&] { return released >= mine; });
      return result;
    };
  }
  void release() {
    std::lock_guard lk(mu);
    ++released;
    cv.notify_all();
  }
  int count() {
    std::lock_guard lk(mu);
    return calls;
  }
  bool waitCalls(int n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 10s, [&] { return calls >= n; });
  }
};

class CheckpointSyncTest : public app::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    store_ = std::make_unique<JobStore>(Path("jobs.json"), nullptr);
    ASSERT_TRUE(store_->Init().ok());
    Job j;
    j.id = "job";
    j.direction = "in";
    j.state = "running";
    j.size = 4 * kAt;
    j.transferred = 0;
    store_->Add({j});
  }
  Job job() { return *store_->Get("job"); }
  bool eventually(const std::function<bool()>& pred) {
    for (int i = 0; i < 2000; ++i) {
      if (pred()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return pred();
  }

  runtime::IoPool io_{2};
  runtime::WorkerPool workers_{2};
  std::unique_ptr<JobStore> store_;
};

// The position and its checkpoint reach the job only once the sync that
// covers them has returned; the write goes on meanwhile.
TEST_F(CheckpointSyncTest, APositionIsRecordedOnlyAfterItsSync) {
  HeldSync held;
  checkpointSync cs(*store_, &workers_, "job", 7, held.fn());
  BlockOn(io_.executor(), cs.start(kAt, Bytes{1, 2, 3}));  // returns with the sync running
  ASSERT_TRUE(held.waitCalls(1));
  EXPECT_EQ(held.fd, 7) << "another file synced";
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(job().transferred, 0);
  EXPECT_TRUE(job().checkpoints.empty());
  held.release();
  BlockOn(io_.executor(), cs.wait());
  EXPECT_EQ(job().transferred, kAt);
  ASSERT_EQ(job().checkpoints.size(), 1u);
  EXPECT_EQ(job().checkpoints[0].offset, kAt);
  EXPECT_EQ(job().checkpoints[0].state, (Bytes{1, 2, 3}));
}

// One sync at a time: a second position waits for the first sync, and the
// two are recorded in order.
TEST_F(CheckpointSyncTest, ASecondPositionWaitsForTheFirstSync) {
  HeldSync held;
  checkpointSync cs(*store_, &workers_, "job", 7, held.fn());
  BlockOn(io_.executor(), cs.start(kAt, Bytes{1}));
  ASSERT_TRUE(held.waitCalls(1));
  runtime::testing::Slot<bool> second;
  std::thread t([&] {
    BlockOn(io_.executor(), cs.start(2 * kAt, Bytes{2}));
    second.Set(true);
  });
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(second.WaitFor(0ms)) << "started while the first sync ran";
  EXPECT_EQ(held.count(), 1);
  held.release();
  EXPECT_TRUE(second.WaitFor(10s));
  t.join();
  ASSERT_TRUE(held.waitCalls(2));
  EXPECT_TRUE(eventually([&] { return job().transferred == kAt; }));
  held.release();
  BlockOn(io_.executor(), cs.wait());
  EXPECT_EQ(job().transferred, 2 * kAt);
  ASSERT_EQ(job().checkpoints.size(), 2u);
  EXPECT_EQ(job().checkpoints[1].offset, 2 * kAt);
}

// A failed sync records nothing; neither does a position between chunks
// (synced all the same), and a position without a state keeps the list.
TEST_F(CheckpointSyncTest, FailedSyncsAndOddPositionsRecordNothing) {
  struct Case {
    const char* what;
    int sync_result;
    std::int64_t at;
    std::optional<Bytes> state;
    std::int64_t transferred;
    std::size_t checkpoints;
  };
  const Case cases[] = {
      {"failed sync", EIO, kAt, Bytes{1}, 0, 0},
      {"between chunks", 0, kAt + 5, Bytes{1}, 0, 0},
      {"no state", 0, kAt, std::nullopt, kAt, 0},
      {"recorded", 0, kAt, Bytes{1}, kAt, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    (void)store_->Update("job", false, [](Job& j) {
      j.transferred = 0;
      j.checkpoints.clear();
    });
    int syncs = 0;
    checkpointSync cs(*store_, &workers_, "job", 7, [&](int) {
      ++syncs;
      return c.sync_result;
    });
    BlockOn(io_.executor(), cs.start(c.at, c.state));
    BlockOn(io_.executor(), cs.wait());
    EXPECT_EQ(syncs, 1);
    EXPECT_EQ(job().transferred, c.transferred);
    EXPECT_EQ(job().checkpoints.size(), c.checkpoints);
  }
}

}  // namespace
}  // namespace vumo::app::transfer
