#pragma once
// The receiver's resume positions, synced while writing goes on: the sync
// of a part file runs on the worker pool beside further writes, and the
// position it covers (with its checkpoint) is recorded on the job only once
// that sync has returned, so a recorded position is always on the disk. At
// most one sync is in flight: a position reached while one runs waits for
// it first, and the owner waits for the last one before it completes or
// gives up the file.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/store/jobstore.hpp"
#include "base/bytes.hpp"
#include "runtime/executor.hpp"
#include "runtime/sync.hpp"

namespace vumo::app::transfer {

class checkpointSync {
 public:
  // The sync of the file: 0, or the errno of the failure. Blocks.
  using SyncFn = std::function<int(int fd)>;

  // sync defaults to fsync.
  checkpointSync(JobStore& jobs, runtime::WorkerPool* workers, std::string job_id, int fd,
                 SyncFn sync = nullptr);
  checkpointSync(const checkpointSync&) = delete;
  checkpointSync& operator=(const checkpointSync&) = delete;
  // The sync in flight must have been waited for.
  ~checkpointSync() = default;

  // The bytes up to `written` are in the file (the writer flushed): waits
  // for the sync in flight, if any, then starts the sync of the file on a
  // task of its own and returns. When it succeeds and `written` is a whole
  // number of chunks, the job's "transferred" becomes `written` and, with a
  // state, the checkpoint {written, state} is recorded; a failed sync
  // records nothing. The file stays open until the sync has been waited for.
  boost::asio::awaitable<void> start(std::int64_t written, std::optional<Bytes> state);
  // Waits until no sync is in flight.
  boost::asio::awaitable<void> wait();

 private:
  JobStore& jobs_;
  runtime::WorkerPool* const workers_;
  const std::string job_id_;
  const int fd_;
  const SyncFn sync_;
  std::shared_ptr<runtime::Event> in_flight_;
};

}  // namespace vumo::app::transfer
