/*
 * Decides whether a job may travel in a batch, and gathers the next batch in one walk over the due
 * jobs. The caller joins the two by passing batchable as the filter; collectBatch itself does not
 * check features or the size of a single file.
 */
#include "app/engine/batching.hpp"

namespace vumo::app {

bool batchable(const Job& job, const FeatureLookup& has) {
  if (job.solo || job.size > kBatchMaxFileBytes) return false;
  if (!has || !has(job.vumo_id, "batch")) return false;
  if (!job.share_id.empty() && !has(job.vumo_id, "share_write")) return false;
  return true;
}

std::int64_t BatchItemCost(const Job& job) {
  return static_cast<std::int64_t>(job.name.size() + job.group_name.size() + job.group_id.size() +
                                   job.share_id.size() + job.share_dir.size()) +
         kBatchItemOverhead;
}

std::vector<Job> collectBatch(const std::vector<Job>& selection, const std::unordered_set<std::string>& taken,
                              const std::function<bool(const Job&)>& filter, const Job& trigger) {
  std::vector<Job> batch;
  std::int64_t bytes = 0;
  std::int64_t meta = 0;
  for (const Job& job : selection) {
    if (taken.count(job.id) || job.vumo_id != trigger.vumo_id) continue;
    if (filter && !filter(job)) continue;
    meta += BatchItemCost(job);
    // meta already includes this job, while the count and bytes do not yet, which is why the three
    // comparisons differ in form.
    if (!batch.empty() &&
        (batch.size() >= kBatchMaxFiles || bytes + job.size > kBatchMaxBytes || meta > kBatchMetaBudget)) {
      break;
    }
    batch.push_back(job);
    bytes += job.size;
  }
  return batch;
}

}  // namespace vumo::app
