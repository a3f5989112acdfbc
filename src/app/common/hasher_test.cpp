#include "app/common/hasher.hpp"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/testing.hpp"

namespace vumo::app {
namespace {

constexpr std::size_t kChunk = 256 * 1024;

Bytes Pattern(std::size_t n) {
  Bytes b(n);
  std::uint32_t x = 2463534242u;
  for (auto& v : b) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    v = static_cast<std::uint8_t>(x);
  }
  return b;
}

class ChunkHasherTest : public ::testing::Test {
 protected:
  // Feeds data through the hasher in chunks, reusing one buffer the way a
  // sender reuses its read buffer: it is overwritten only after wait.
  crypto::Digest256 HashInChunks(const Bytes& data, std::size_t chunk) {
    crypto::Sha256 h;
    {
      chunkHasher hasher(pool_, h);
      Bytes buffer(chunk);
      for (std::size_t off = 0; off < data.size(); off += chunk) {
        const std::size_t n = std::min(chunk, data.size() - off);
        std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(off), n, buffer.begin());
        hasher.start(ByteView(buffer).first(n));
        hasher.wait();
      }
      hasher.close();
    }
    return h.Final();
  }

  runtime::WorkerPool pool_{2};
};

TEST_F(ChunkHasherTest, DigestEqualsOneShot) {
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, kChunk, kChunk + 1, 3 * kChunk + 17}) {
    const Bytes data = Pattern(size);
    EXPECT_EQ(HashInChunks(data, kChunk), crypto::Sha256Digest(data)) << size;
  }
  // Small chunks: many hand-overs in a row.
  const Bytes data = Pattern(100000);
  EXPECT_EQ(HashInChunks(data, 7), crypto::Sha256Digest(data));
}

TEST_F(ChunkHasherTest, OverlapsWithTheCallersWork) {
  // While the hasher holds a chunk, the caller reads the same bytes.
  const Bytes data = Pattern(8 * kChunk);
  crypto::Sha256 h;
  crypto::Sha256 side;
  {
    chunkHasher hasher(pool_, h);
    for (std::size_t off = 0; off < data.size(); off += kChunk) {
      const ByteView chunk = ByteView(data).subspan(off, kChunk);
      hasher.start(chunk);
      side.Update(chunk);
      hasher.wait();
    }
  }
  const crypto::Digest256 want = crypto::Sha256Digest(data);
  EXPECT_EQ(h.Final(), want);
  EXPECT_EQ(side.Final(), want);
}

TEST_F(ChunkHasherTest, AnyStreamingSink) {
  std::string seen;
  {
    chunkHasher hasher(pool_, [&seen](ByteView b) { seen.append(AsChars(b)); });
    for (std::string_view part : {"ab", "", "cde", "f"}) {
      hasher.start(AsBytes(part));
      hasher.wait();
    }
  }
  EXPECT_EQ(seen, "abcdef");
}

TEST_F(ChunkHasherTest, WaitAsyncFromATask) {
  runtime::IoPool io(2);
  const Bytes data = Pattern(6 * kChunk + 5);
  crypto::Sha256 h;
  chunkHasher hasher(pool_, h);
  runtime::testing::BlockOn(io.executor(), [&]() -> boost::asio::awaitable<void> {
    co_await hasher.waitAsync();  // nothing handed yet
    for (std::size_t off = 0; off < data.size(); off += kChunk) {
      hasher.start(ByteView(data).subspan(off, std::min(kChunk, data.size() - off)));
      co_await hasher.waitAsync();
    }
    hasher.close();
  }());
  EXPECT_EQ(h.Final(), crypto::Sha256Digest(data));
}

TEST_F(ChunkHasherTest, WhenDoneSignalsEachChunk) {
  const Bytes data = Pattern(5 * kChunk + 3);
  crypto::Sha256 h;
  std::mutex mu;
  std::condition_variable cv;
  int done = 0;
  {
    chunkHasher hasher(pool_, h);
    hasher.whenDone([&] {
      std::lock_guard lock(mu);
      ++done;
    });  // nothing handed yet: runs at once
    EXPECT_EQ(done, 1);
    int chunks = 0;
    for (std::size_t off = 0; off < data.size(); off += kChunk) {
      hasher.start(ByteView(data).subspan(off, std::min(kChunk, data.size() - off)));
      ++chunks;
      hasher.whenDone([&] {
        std::lock_guard lock(mu);
        ++done;
        cv.notify_all();
      });
      std::unique_lock lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return done == chunks + 1; }));
    }
  }
  EXPECT_EQ(h.Final(), crypto::Sha256Digest(data));
}

TEST_F(ChunkHasherTest, DestructionWaitsForTheChunkInHand) {
  const Bytes data = Pattern(kChunk);
  crypto::Sha256 h;
  {
    chunkHasher hasher(pool_, h);
    hasher.start(data);
    hasher.close();
  }
  EXPECT_EQ(h.Final(), crypto::Sha256Digest(data));
}

TEST_F(ChunkHasherTest, StartWithoutWaitKeepsOrder) {
  // A missing wait must not let two chunks be hashed at once or out of order.
  const Bytes data = Pattern(4 * kChunk);
  crypto::Sha256 h;
  {
    chunkHasher hasher(pool_, h);
    for (std::size_t off = 0; off < data.size(); off += kChunk)
      hasher.start(ByteView(data).subspan(off, kChunk));
    hasher.wait();
  }
  EXPECT_EQ(h.Final(), crypto::Sha256Digest(data));
}

TEST_F(ChunkHasherTest, CallerHashesWhenNoWorkerIsFree) {
  runtime::WorkerPool one(1);
  std::mutex mu;
  std::condition_variable cv;
  bool busy = false, release = false;
  // Occupy the pool's only thread, as other transfers' work would.
  boost::asio::post(one.executor(), [&] {
    std::unique_lock lock(mu);
    busy = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return busy; });
  }
  std::vector<std::pair<std::string, std::thread::id>> seen;
  {
    chunkHasher hasher(one,
                       [&seen](ByteView b) { seen.emplace_back(AsChars(b), std::this_thread::get_id()); });
    hasher.start(AsBytes("one"));
    hasher.wait();
    hasher.start(AsBytes("two"));
    hasher.wait();
    {
      std::lock_guard lock(mu);
      release = true;
    }
    cv.notify_all();
    // The stale jobs of "one" and "two" now find their chunks taken; the
    // worker, free again, may take "three".
    hasher.start(AsBytes("three"));
    hasher.wait();
  }
  one.Join();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], std::make_pair(std::string("one"), std::this_thread::get_id()));
  EXPECT_EQ(seen[1], std::make_pair(std::string("two"), std::this_thread::get_id()));
  EXPECT_EQ(seen[2].first, "three");
}

// Pins the calling thread to its first `cpus` allowed processors while it
// lives; threads started meanwhile inherit the mask and keep it.
class ScopedPin {
 public:
  explicit ScopedPin(int cpus) {
    pthread_getaffinity_np(pthread_self(), sizeof saved_, &saved_);
    cpu_set_t pinned;
    CPU_ZERO(&pinned);
    int taken = 0;
    for (int c = 0; c < CPU_SETSIZE && taken < cpus; ++c) {
      if (CPU_ISSET(c, &saved_)) {
        CPU_SET(c, &pinned);
        ++taken;
      }
    }
    pthread_setaffinity_np(pthread_self(), sizeof pinned, &pinned);
  }
  ~ScopedPin() { pthread_setaffinity_np(pthread_self(), sizeof saved_, &saved_); }
  ScopedPin(const ScopedPin&) = delete;
  ScopedPin& operator=(const ScopedPin&) = delete;

 private:
  cpu_set_t saved_;
};

// Workers and the awaiting task crowded onto one or two processors, over
// thousands of small chunks: a worker held up between two chunks must never
// leave a later chunk without anyone to hash it. A lost chunk leaves the
// task waiting for good, and BlockOn's bound then stops the test program.
TEST(ChunkHasherStressTest, AsyncWaitsEndWithPinnedWorkers) {
  constexpr std::size_t kChunks = 20000;
  const Bytes data = Pattern(kChunks * 64);
  for (int cpus : {1, 2}) {
    for (unsigned workers : {2u, 3u}) {
      std::optional<runtime::WorkerPool> pool;
      std::optional<runtime::IoPool> io;
      {
        ScopedPin pin(cpus);
        pool.emplace(workers);
        io.emplace(1);
      }
      crypto::Sha256 h;
      {
        chunkHasher hasher(*pool, h);
        runtime::testing::BlockOn(io->executor(), [&]() -> boost::asio::awaitable<void> {
          auto ex = co_await boost::asio::this_coro::executor;
          std::size_t off = 0;
          for (std::size_t i = 0; off < data.size(); ++i) {
            // Sizes from empty to 127 bytes, so hand-overs come fast and
            // uneven, as the waiter sometimes lets other work run first.
            const std::size_t n = std::min<std::size_t>((i * 37) % 128, data.size() - off);
            hasher.start(ByteView(data).subspan(off, n));
            off += n;
            if (i % 3 == 0) co_await boost::asio::post(ex, boost::asio::use_awaitable);
            co_await hasher.waitAsync();
          }
          hasher.close();
        }());
      }
      EXPECT_EQ(h.Final(), crypto::Sha256Digest(data)) << cpus << " cpus, " << workers << " workers";
    }
  }
}

TEST_F(ChunkHasherTest, FactoryFeedsTheGivenHash) {
  crypto::Sha256 h;
  std::unique_ptr<chunkHasher> hasher = newChunkHasher(pool_, h);
  hasher->start(AsBytes("abc"));
  hasher->wait();
  hasher->close();
  hasher.reset();
  EXPECT_EQ(h.Final(), crypto::Sha256Digest("abc"));
}

}  // namespace
}  // namespace vumo::app
