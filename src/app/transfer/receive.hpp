#pragma once
// Receiving one offered file: admission (the sender linked, the metadata
// sound, receiving on or a share that takes it, an earlier job of the same
// id resumed), the part file opened and cut to a whole number of chunks, a
// free-space check, "accept" with the offset to resume from, then the frames
// read from the pipe while a write stage opens, hashes and writes the ones
// read before, with a checkpoint every 64 MiB whose sync overlaps further
// writing (recorded once that sync has returned); at the
// trailer the size and digest are checked, the file is published under its
// final name and a sealed acknowledgement goes back.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app/core/app.hpp"
#include "app/store/job.hpp"
#include "app/transfer/writer.hpp"
#include "base/error.hpp"
#include "base/unique_fd.hpp"
#include "protocol/envelope.hpp"
#include "protocol/transfer.hpp"
#include "runtime/context.hpp"
#include "runtime/ws_conn.hpp"
#include "seal/frames.hpp"
#include "seal/keys.hpp"

namespace vumo::app::transfer {

// Free space the receiver keeps beyond the bytes still to come.
inline constexpr std::int64_t kFreeSpaceMargin = 64 << 20;

// The receiving side's outcome: the job state to record and its code. The
// code "finished" (no state) marks a file received and acknowledged.
struct receiveFailure {
  std::string state;
  std::string code;
  bool finished() const { return code == "finished"; }
  friend bool operator==(const receiveFailure&, const receiveFailure&) = default;
};
inline receiveFailure receiveFinished() { return {"", "finished"}; }

// The handler of an "offer" envelope, on a task of its own.
boost::asio::awaitable<void> receiveOffer(App& app, protocol::Envelope env);

// Admits a file as an incoming job, new or an earlier one of the same id:
// the job, or the refusal code ("meta_invalid", "paused", "canceled",
// "already_done", "name_invalid" (also for a name that has the form of a
// part file) or the share's own codes). A new job gets a part file of its
// own: a name whose part file another live job holds, or that something
// already occupies, is passed over for the next numbered one. Blocks on the
// disk.
struct Admission {
  Job job;
  std::string code;  // empty: admitted
  // The job names a group folder that does not exist yet: the job must be
  // saved (saveBeforeFolders) before its part file makes the folder.
  bool new_folder = false;
  // The job was made now: its part path is free, and its first open creates
  // the part file exclusively (an earlier job of the id reopens its own).
  bool fresh = false;
};
Admission prepareIncoming(App& app, const std::string& from, const std::string& transfer_id,
                          const protocol::TransferMeta& meta);
// Saves the job store now, so that a group folder made from here on is
// named by a saved job: after a crash the rest of the group finds the
// folder again (through that job) instead of starting "Name (1)". A failed
// save is logged. Blocks on the disk.
void saveBeforeFolders(App& app);

// Creates (or opens) the job's part file with the open flags, in the
// download folder or through the share's root. Blocks on the disk.
Result<UniqueFd> createJobPart(App& app, const Job& job, int flags);
// Removes the job's part file, wherever it lies; errors are ignored.
// Blocks on the disk.
void removeJobPart(App& app, const Job& job);

// What a receiver that already holds the file puts in its refusal
// "already_done": the acknowledgement the file got, with the digest and
// name it was published under, sealed under ref as on the pipe (with the
// item's transfer id in a batch), so the sender can check the claim. Empty
// when it cannot be sealed.
std::string alreadyDoneProof(const seal::TransferKeys& keys, const std::string& ref, const Job& job,
                             const std::string& transfer_id);

// The job outcome of a pipe read error: the sender's close reason
// "canceled", "source_error" or "paused", else "connection_lost" (waiting).
receiveFailure interruption(const std::optional<runtime::WsClose>& peer_close);

// Records a receive's failure on the job, unless the run was stopped on
// this device or by a newer offer, or the file was received.
void finishIncoming(App& app, const runtime::Context& ctx, const receiveFailure& r,
                    const std::string& job_id);

// Checks the trailer against the job and the bytes written, and on a match
// publishes the part file; the acknowledgement to send back, and on failure
// the outcome to record ("frame_invalid", "hash_mismatch" with the part file
// removed and the checkpoints cleared, "write_failed"). Takes the part
// file's descriptor (closed in every case). Blocks on the disk.
// On success `done` is the job store's change that made the job "done".
struct Completion {
  protocol::TransferAck ack;
  std::optional<receiveFailure> failure;
  std::uint64_t done = 0;
};
Completion completeFile(App& app, int fd, const crypto::Digest256& digest, std::int64_t written,
                        ByteView trailer, const std::string& job_id);

// How long an acknowledgement waits for its job's "done" to be saved.
inline constexpr runtime::Duration kDoneSavedWait = std::chrono::seconds(10);
// Waits until a successful completion's "done" is in the job store's file:
// the acknowledgement settles the sender's job for good, so a crash after
// it must not bring this job back unfinished. A save that fails (or takes
// longer than kDoneSavedWait) is logged, and the acknowledgement goes all
// the same. Nothing to wait for after a failed completion.
boost::asio::awaitable<void> awaitDoneSaved(App& app, const Completion& c, const std::string& job_id);

}  // namespace vumo::app::transfer
