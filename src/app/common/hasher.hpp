#pragma once
// The chunk hasher: hashes one chunk on the worker pool while the caller
// seals or writes the same bytes, so hashing and sealing of a transfer
// overlap.
//
// One user per hasher: start(chunk), work with the same bytes (reading only),
// wait for the chunk (wait, waitAsync or whenDone) before the bytes are
// reused or the next chunk is started, close() when finished, and read the
// hash only after the last chunk is done. The hash sees the chunks in order
// and at most one is being hashed at any time: by a worker or, when no worker
// takes it soon enough, by a caller blocked in wait; never by both.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>

#include "base/bytes.hpp"
#include "crypto/hash.hpp"
#include "runtime/executor.hpp"

namespace vumo::app {

class chunkHasher {
 public:
  // Feeds every chunk to write (any streaming hash) on pool's threads.
  chunkHasher(runtime::WorkerPool& pool, std::function<void(ByteView)> write);
  chunkHasher(runtime::WorkerPool& pool, crypto::Sha256& hash);
  // Waits for the chunk in hand, if any, and closes.
  ~chunkHasher();
  chunkHasher(const chunkHasher&) = delete;
  chunkHasher& operator=(const chunkHasher&) = delete;

  // Hands a chunk to the worker pool and returns at once. The bytes must
  // stay unchanged until the chunk is done. A chunk still in hand is waited
  // for first, so a forgotten wait cannot mix two chunks.
  void start(ByteView chunk);
  // Blocks until the chunk of the last start is hashed; for callers on a
  // worker or a thread of their own, never on an I/O thread. When no worker
  // has taken the chunk shortly after wait is called (all are busy or still
  // waking), the caller hashes it itself: a busy pool costs the overlap,
  // never a stall.
  void wait();
  // For tasks: resumes on the task's executor once the chunk of the last
  // start is hashed. Not cancellable, since the worker may still be reading
  // the caller's bytes; a chunk takes well under a millisecond.
  boost::asio::awaitable<void> waitAsync();
  // Calls done once the chunk of the last start is hashed, on the thread that
  // finishes it, or at once when it is already hashed. done must not block;
  // it typically posts a wake-up to an executor.
  void whenDone(std::function<void()> done);
  // Marks the end of the input: a worker waiting for a next chunk returns
  // to the pool at once. No start may follow.
  void close();

 private:
  struct Shared;
  runtime::WorkerPool& pool_;
  // Shared with the jobs posted to the pool: a job that loses the race for
  // its chunk to the caller may run after the hasher is gone.
  std::shared_ptr<Shared> shared_;
  // The user's own count of chunks handed over, modulo 2^31.
  std::uint32_t handed_ = 0;
  bool closed_ = false;
};

inline std::unique_ptr<chunkHasher> newChunkHasher(runtime::WorkerPool& pool, crypto::Sha256& hash) {
  return std::make_unique<chunkHasher>(pool, hash);
}

}  // namespace vumo::app
