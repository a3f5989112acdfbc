#pragma once
// Receiving a batch: one sealed "batch_offer" lists up to 256 small files,
// each admitted or refused on its own by the rules of a single file, free
// space checked per destination folder, one "batch_accept" answers them
// all, and one pipe then carries the admitted files in turn. Each file is
// written into a freshly truncated part file through a pooled writer with
// its hash beside the writing; at its trailer a completion (at most eight at
// once) verifies, publishes and acknowledges it while the next file is
// read. Batch items never resume: an interrupted one comes again as a
// single file.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/common/freespace.hpp"
#include "app/core/app.hpp"
#include "app/store/job.hpp"
#include "protocol/envelope.hpp"
#include "protocol/transfer.hpp"
#include "runtime/context.hpp"
#include "seal/keys.hpp"

namespace vumo::app::transfer {

inline constexpr std::size_t kBatchMaxItems = 256;
// The largest item a receiver takes in a batch (64 MiB).
inline constexpr std::int64_t kBatchItemMaxBytes = 64 << 20;
// Completions (verify, publish, acknowledge) running at once per batch.
inline constexpr std::size_t kBatchCompletions = 8;

// 1 to 256 items, every transfer id of the id pattern and unique, every
// size (read as unsigned, so a negative one fails) at most 64 MiB.
bool validBatchItems(const std::vector<protocol::BatchItem>& items);

// One admitted item: its incoming job and its run, registered in the
// batch's slot.
struct batchIn {
  Job job;
  runtime::Context ctx = runtime::Context::Background();
  std::shared_ptr<activeRun> run;
  bool fresh = false;  // the job was made by this offer (Admission::fresh)
};

struct BatchAdmission {
  std::vector<batchIn> kept;                    // in offer order
  std::map<std::string, std::string> rejected;  // transfer id to reason
  // For the items refused "already_done": the sealed proof.
  std::map<std::string, std::string> proofs;
};

// Admits every item in offer order: receiving off refuses those without a
// share destination ("receive_off"); a newer offer supersedes a running
// one of the same id; the single-file admission decides the rest (an
// existing job of another size is "meta_invalid"); a run that cannot be
// registered is "superseded". Free space is checked last.
boost::asio::awaitable<BatchAdmission> prepareBatch(App& app, std::string from, std::string batch_id,
                                                    std::vector<protocol::BatchItem> items, bool receive_off,
                                                    seal::TransferKeys keys);

// The folder whose free space an item's file takes: its share's folder, or
// the download folder.
std::string volumeDir(App& app, const Job& job);

// Bytes free for the folder, none when unknown.
using FreeSpaceFn = std::function<std::optional<std::uint64_t>(const std::string& dir)>;

// Per folder, the kept items' sizes must fit in its free space with 64 MiB
// to spare; the items of a folder that is too full are refused "disk_full",
// recorded "failed" and their runs ended. The others stay, in order.
std::vector<batchIn> checkBatchSpace(App& app, std::vector<batchIn> items,
                                     std::map<std::string, std::string>& rejected,
                                     const FreeSpaceFn& free_space = FreeSpaceFor);

// The handler of a "batch_offer" envelope, on a task of its own.
boost::asio::awaitable<void> receiveBatchOffer(App& app, protocol::Envelope env);

}  // namespace vumo::app::transfer
