/*
 * Syncs a part file on the worker pool and then records the position that the sync covers. start
 * first waits for the previous sync, then spawns a task that syncs, updates the job and sets an
 * event; wait blocks on that event. That order keeps positions recorded one after another.
 */
#include "app/transfer/checkpoint_sync.hpp"

#include <unistd.h>

#include <boost/asio/this_coro.hpp>
#include <cerrno>

#include "app/transfer/checkpoint.hpp"
#include "app/transfer/protocol.hpp"

namespace vumo::app::transfer {

namespace asio = boost::asio;

namespace {

int FsyncFile(int fd) { return ::fsync(fd) == 0 ? 0 : errno; }

}  // namespace

checkpointSync::checkpointSync(JobStore& jobs, runtime::WorkerPool* workers, std::string job_id, int fd,
                               SyncFn sync)
    : jobs_(jobs),
      workers_(workers),
      job_id_(std::move(job_id)),
      fd_(fd),
      sync_(sync ? std::move(sync) : FsyncFile) {}

asio::awaitable<void> checkpointSync::wait() {
  if (!in_flight_) co_return;
  runtime::Context bg = runtime::Context::Background();
  (void)co_await in_flight_->Wait(bg);
  in_flight_.reset();
}

asio::awaitable<void> checkpointSync::start(std::int64_t written, std::optional<Bytes> state) {
  co_await wait();
  auto done = std::make_shared<runtime::Event>();
  in_flight_ = done;
  // Everything comes in as a parameter because the task outlives this lambda object: parameters
  // live in the coroutine's frame, captures would not. `jobs` stays a reference, so the store must
  // outlive the task.
  auto task = [](JobStore& jobs, runtime::WorkerPool* workers, std::string id, int fd, SyncFn sync,
                 std::int64_t at, std::optional<Bytes> st,
                 std::shared_ptr<runtime::Event> ended) -> asio::awaitable<void> {
    auto run = [&sync, fd] { return sync(fd); };
    const int err = co_await runtime::OffLoad(workers, std::move(run));
    // A position between chunks is synced but not recorded: a resume
    // starts at a whole number of chunks.
    if (err == 0 && at % static_cast<std::int64_t>(kChunkSize) == 0) {
      (void)jobs.Update(id, false, [&](Job& j) {
        if (st) j.checkpoints = recordCheckpoint(std::move(j.checkpoints), at, st);
        j.transferred = at;
      });
    }
    // Set after the update and on a failed sync too; otherwise wait would never return.
    ended->Set();
  };
  auto ex = co_await asio::this_coro::executor;
  runtime::Spawn(ex, "checkpoint sync",
                 task(jobs_, workers_, job_id_, fd_, sync_, written, std::move(state), done));
}

}  // namespace vumo::app::transfer
