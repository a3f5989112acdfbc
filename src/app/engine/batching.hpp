#pragma once
// Which due outgoing jobs may travel together in one batch, and which of
// them form the next batch. The scheduler asks these rules in each pass; the
// batch sender relies on the batches staying inside these limits.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "app/store/job.hpp"

namespace vumo::app {

// The largest file a batch may carry (16 MiB).
inline constexpr std::int64_t kBatchMaxFileBytes = 16 * 1024 * 1024;
inline constexpr std::size_t kBatchMaxFiles = 64;
// The largest total size of one batch (128 MiB).
inline constexpr std::int64_t kBatchMaxBytes = 128 * 1024 * 1024;
// The item list of a batch offer must stay small: each file counts the
// bytes of its name, group name, group id, share id and share folder plus
// kBatchItemOverhead, and the sum may not pass kBatchMetaBudget.
inline constexpr std::int64_t kBatchItemOverhead = 160;
inline constexpr std::int64_t kBatchMetaBudget = 20480;

// Whether a device has announced a feature word in its hellos.
using FeatureLookup = std::function<bool(std::string_view device_id, std::string_view word)>;

// True when the outgoing job is not solo, is at most kBatchMaxFileBytes, its
// device announced "batch" and, for a job aimed at a share, also
// "share_write".
bool batchable(const Job& job, const FeatureLookup& has);

// The metadata cost of one job inside a batch offer.
std::int64_t BatchItemCost(const Job& job);

// The jobs of one batch for trigger's device: walks the selection (due jobs
// in creation order) and considers each job not in `taken`, of the same
// device and passing the filter; the first one considered always joins.
// Before each further job the walk stops when 64 jobs are collected, or the
// job would bring the total size above kBatchMaxBytes, or the running
// metadata cost (counting this job) has passed kBatchMetaBudget.
std::vector<Job> collectBatch(const std::vector<Job>& selection, const std::unordered_set<std::string>& taken,
                              const std::function<bool(const Job&)>& filter, const Job& trigger);

}  // namespace vumo::app
