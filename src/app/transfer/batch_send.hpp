#pragma once
// Sending a batch: small files to one device travel under one offer, one
// answer and one pipe, with one frame counter across them. The item list is
// fitted into one envelope, the accepted files are streamed back to back
// while the next few are opened ahead, acknowledgements are taken between
// files, and each job is settled on its own acknowledgement with the same
// outcome rules as a single file. A batch that breaks is not resumed: its
// files go back to the queue, the one cut in the middle of its data marked
// to travel alone (and resumable) next time.

#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "app/core/app.hpp"
#include "app/store/job.hpp"
#include "app/transfer/protocol.hpp"
#include "protocol/transfer.hpp"

namespace vumo::app::transfer {

// An offer's item list must leave room in one envelope: its estimated
// size, (length + 64) × 4 / 3 + 512, may not pass kBatchOfferLimit.
inline constexpr std::size_t kBatchOfferLimit = 32768;
std::size_t offerEstimate(std::size_t list_json_length);

// The items of a batch offer for the jobs, in order.
std::vector<protocol::BatchItem> batchItems(const std::vector<Job>& jobs, std::size_t n);

// The item list that fits: all jobs, or, while the estimate is too large,
// three quarters of them (at least one).
struct FittedOffer {
  std::vector<protocol::BatchItem> items;
  std::size_t fitted = 0;  // the first `fitted` jobs travel
  std::string json;        // the item list as it is sealed
};
FittedOffer fitOffer(const std::vector<Job>& jobs);

// The answer read against the fitted items: the indexes of the accepted
// ones, in offer order, and each refused one with its failure.
struct AnswerSplit {
  std::vector<std::size_t> accepted;
  std::vector<std::pair<std::size_t, transferFailure>> refused;
};
AnswerSplit splitAnswer(const std::vector<std::string>& ids, const protocol::BatchAccept& answer);

// The scheduler's start of a batch: each job registered as a run in one
// slot (the batch id) and marked "connecting", then the batch task. False
// when no job could be registered.
bool startBatch(App& app, const boost::asio::any_io_executor& ex, std::vector<Job> jobs);

}  // namespace vumo::app::transfer
