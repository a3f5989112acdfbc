#pragma once
// Sending one outgoing job as a single-file transfer: check the source, offer
// it, resume from the offset the receiver accepts, stream sealed frames
// through a pipeline (file reader → sealer, hashing beside it → pipe writer)
// with recycled buffers, record hash checkpoints every 64 MiB, watch for a
// stalled pipe, check the sealed acknowledgement against the sender's own
// digest and record the outcome on the job with a retry back-off.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/core/app.hpp"
#include "app/store/job.hpp"
#include "app/transfer/protocol.hpp"
#include "base/error.hpp"
#include "base/fsutil.hpp"
#include "base/unique_fd.hpp"
#include "runtime/clock.hpp"
#include "runtime/context.hpp"
#include "seal/ack.hpp"

namespace vumo::app::transfer {

// A pipe on which nothing moves for this long is given up (a program-wide
// value; tests shorten it).
runtime::Duration stallTimeout();
void setStallTimeout(runtime::Duration d);

// Back-off before the n-th retry (from 0): 2, 5, 10, 20, 30 s, then 60 s.
runtime::Duration backoffFor(int attempts);

// Causes of a stop made on this device, after which the operation that
// stopped the run has already set the job's state: "paused_by_user",
// "canceled_by_user", "shutdown" and a plain cancellation.
bool stoppedLocally(const Error& cause);

// The switch of a sending run from its relay pipe to the direct link: marks
// the run as switching, closes the relay pipe with 1001 "shutdown" (the
// sender then ends the attempt as "switch_direct", due again at once) and
// calls `cancel`, which ends the pipe's watchers.
std::function<void()> switchPipe(std::shared_ptr<activeRun> run, runtime::WsConnPtr relay_pipe,
                                 std::function<void()> cancel, boost::asio::any_io_executor ex);

// The scheduler's task for one registered run of an outgoing job: one
// attempt, its outcome recorded unless the run was stopped locally, and the
// run ended in every case.
boost::asio::awaitable<void> runOutgoing(App& app, runtime::Context ctx, std::string job_id,
                                         std::shared_ptr<activeRun> run);

// One attempt; none on success.
boost::asio::awaitable<std::optional<transferFailure>> sendOnce(App& app, runtime::Context ctx,
                                                                std::shared_ptr<activeRun> run, Job job);

// The job's source, opened for the attempt: "source_missing",
// "source_unreadable" or "source_changed" (size or modification time in
// whole milliseconds differ from the job), all permanent. A file fetched
// from a share is opened through the share (shares::openShareSource), and
// fails "share_denied" once the share no longer admits the device. Blocks on
// the disk.
Outcome<UniqueFd> openSource(App& app, const Job& job);

// Checks the proof that a receiver which answered "already_done" puts in
// its refusal: it must open with the decoder (the transfer's control key
// and ref), name transfer_id (empty for a single file), be a successful
// acknowledgement ("ok" true) and carry the SHA-256 of this very source,
// read in full from fd. "already_done" (kind
// 3) when it holds, with the job's digest and published name recorded;
// else "ack_invalid" (retried), "hash_mismatch" or "source_unreadable".
// Without it, the refusal proves nothing.
boost::asio::awaitable<std::optional<transferFailure>> verifyAlreadyDone(App& app, seal::AckDecodeFn decode,
                                                                         Job job, std::string proof, int fd,
                                                                         std::string transfer_id);

// Records the attempt's outcome on the job: done (a spooled source is
// deleted), or by the failure's kind failed, paused_vumo, waiting,
// canceled or retrying with the back-off; progressed resets the back-off.
// also (when set) changes the job further in the same update, such as what
// the receiver's acknowledgement tells. Blocks on the disk when a spooled
// source is deleted.
void finishOutgoing(App& app, const std::optional<transferFailure>& failure, bool progressed,
                    const std::string& job_id, const std::function<void(Job&)>& also = nullptr);

// "file sent" for each file, and one "files sent" line per device and
// group 5 s after the last file of a burst.
void logFileSent(App& app, const Job& job);

}  // namespace vumo::app::transfer
