#include "app/common/hasher.hpp"

#include <atomic>
#include <cassert>
#include <chrono>
#include <mutex>
#include <thread>

#include "runtime/sync.hpp"

namespace vumo::app {
namespace {

constexpr std::uint32_t kCountMask = 0x7FFFFFFFu;
// No worker is lingering: outside the range of chunk numbers.
constexpr std::uint32_t kNoChunk = 0xFFFFFFFFu;

// How long a blocked waiter lets an untaken chunk lie before hashing it
// itself: about the time an idle worker needs to wake up.
constexpr std::chrono::microseconds kClaimGrace{20};
// How long a blocked waiter spins for the end of a chunk before sleeping: a
// whole 256 KiB chunk on a slow machine; it has nothing else to do.
constexpr std::chrono::microseconds kWaiterSpin{400};
// How long a worker that has hashed a chunk keeps looking for the next one
// before returning to the pool: a busy pipeline hands it over within
// microseconds, and taking it there saves a worker's wake-up per chunk. A
// pipeline held back by a slow pipe does not keep the worker.
constexpr std::chrono::microseconds kWorkerLinger{50};

void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#else
  std::this_thread::yield();
#endif
}

}  // namespace

struct chunkHasher::Shared {
  explicit Shared(std::function<void(ByteView)> w) : write(std::move(w)) {}

  // Claims chunk n for the calling thread; false when another claimed it.
  bool Claim(std::uint32_t n) {
    std::uint32_t expected = (n - 1) & kCountMask;
    return claimed.compare_exchange_strong(expected, n, std::memory_order_acq_rel, std::memory_order_acquire);
  }

  // Hashes the claimed chunk n and publishes it as done.
  void Hash(std::uint32_t n) {
    write(chunk);
    std::function<void()> callback;
    {
      std::lock_guard lock(callback_mu);
      done.store(n, std::memory_order_release);
      callback = std::move(pending_callback);
      pending_callback = nullptr;
    }
    done.notify_all();
    if (callback) callback();
  }

  // A job posted for chunk n; after hashing a chunk it lingers for the next.
  void Run(std::uint32_t n) {
    while (Claim(n)) {
      Hash(n);
      n = (n + 1) & kCountMask;
      if (!Linger(n)) return;
    }
  }

  // Waits a little for chunk n to be handed over; false when it was not.
  //
  // The user posts no job for chunk n when it sees a worker lingering for
  // that very chunk. The number matters: a worker held up between two
  // chunks may still linger for one that is long done, and a mere "someone
  // lingers" would let a later chunk go without a job while that worker
  // waits for the wrong one and gives up. Before giving up, the worker takes
  // its number back (only if it is still its own) and looks at the count
  // once more; both steps are in one total order with the user's
  // publish-then-look, so a chunk the user left to this worker is seen.
  bool Linger(std::uint32_t n) {
    lingering_for.store(n, std::memory_order_seq_cst);
    const std::uint32_t before = (n - 1) & kCountMask;
    const auto until = std::chrono::steady_clock::now() + kWorkerLinger;
    for (unsigned i = 1; handed.load(std::memory_order_seq_cst) == before; ++i) {
      CpuRelax();
      if (closed.load(std::memory_order_relaxed) ||
          (i % 64 == 0 && std::chrono::steady_clock::now() >= until)) {
        break;
      }
    }
    std::uint32_t mine = n;
    lingering_for.compare_exchange_strong(mine, kNoChunk, std::memory_order_seq_cst);
    // Past n (the caller took chunk n itself and went on): nothing for us.
    return handed.load(std::memory_order_seq_cst) == n;
  }

  const std::function<void(ByteView)> write;
  // The chunk in hand; written by the user before the chunk's number is
  // published in handed, and read by whoever claims the chunk.
  ByteView chunk;
  // The numbers of chunks handed over, claimed and hashed, modulo 2^31.
  std::atomic<std::uint32_t> handed{0};
  std::atomic<std::uint32_t> claimed{0};
  std::atomic<std::uint32_t> done{0};
  std::mutex callback_mu;
  std::function<void()> pending_callback;
  // The chunk a worker is looking for, or kNoChunk.
  std::atomic<std::uint32_t> lingering_for{kNoChunk};
  std::atomic<bool> closed{false};
};

chunkHasher::chunkHasher(runtime::WorkerPool& pool, std::function<void(ByteView)> write)
    : pool_(pool), shared_(std::make_shared<Shared>(std::move(write))) {}

chunkHasher::chunkHasher(runtime::WorkerPool& pool, crypto::Sha256& hash)
    : chunkHasher(pool, [&hash](ByteView chunk) { hash.Update(chunk); }) {}

chunkHasher::~chunkHasher() {
  wait();
  close();
}

void chunkHasher::start(ByteView chunk) {
  assert(!closed_ && "start after close");
  wait();
  shared_->chunk = chunk;
  handed_ = (handed_ + 1) & kCountMask;
  shared_->handed.store(handed_, std::memory_order_seq_cst);
  // A worker lingering for this chunk takes it; else a job does (the caller
  // or a lingering worker may take it first, and the job then finds it
  // taken).
  if (shared_->lingering_for.load(std::memory_order_seq_cst) != handed_) {
    boost::asio::post(pool_.executor(), [shared = shared_, n = handed_] { shared->Run(n); });
  }
}

void chunkHasher::wait() {
  Shared& s = *shared_;
  if (s.done.load(std::memory_order_acquire) == handed_) return;
  // Give a worker a moment to take the chunk; if none has, take it here.
  auto until = std::chrono::steady_clock::now() + kClaimGrace;
  for (unsigned i = 1; s.claimed.load(std::memory_order_acquire) != handed_; ++i) {
    CpuRelax();
    if (i % 32 == 0 && std::chrono::steady_clock::now() >= until) {
      if (s.Claim(handed_)) s.Hash(handed_);
      break;
    }
  }
  until = std::chrono::steady_clock::now() + kWaiterSpin;
  std::uint32_t done = s.done.load(std::memory_order_acquire);
  for (unsigned i = 1; done != handed_; ++i) {
    CpuRelax();
    done = s.done.load(std::memory_order_acquire);
    if (i % 64 == 0 && std::chrono::steady_clock::now() >= until) break;
  }
  while (done != handed_) {
    s.done.wait(done, std::memory_order_acquire);
    done = s.done.load(std::memory_order_acquire);
  }
}

boost::asio::awaitable<void> chunkHasher::waitAsync() {
  if (shared_->done.load(std::memory_order_acquire) == handed_) co_return;
  auto finished = std::make_shared<runtime::Event>();
  whenDone([finished] { finished->Set(); });
  // The background context is never cancelled: the wait ends only when the
  // worker no longer reads the caller's bytes.
  Status st = co_await finished->Wait(runtime::Context::Background());
  assert(st.ok());
  (void)st;
}

void chunkHasher::whenDone(std::function<void()> done) {
  {
    std::lock_guard lock(shared_->callback_mu);
    if (shared_->done.load(std::memory_order_acquire) != handed_) {
      shared_->pending_callback = std::move(done);
      return;
    }
  }
  done();
}

void chunkHasher::close() {
  closed_ = true;
  shared_->closed.store(true, std::memory_order_relaxed);
}

}  // namespace vumo::app
