/*
 * Pins down the batching rules with plain Job values and a feature lookup built from a set,
 * without a store or an engine. The Batchable table varies one condition at a time, and the
 * CollectBatch tests make one limit at a time the one that ends the walk: count, total size or
 * metadata. The expected numbers follow from the constants in the header, so a changed limit shows
 * up here.
 */
#include "app/engine/batching.hpp"

#include <gtest/gtest.h>

#include <set>

namespace vumo::app {
namespace {

constexpr std::int64_t kKiB = 1024;
constexpr std::int64_t kMiB = 1024 * 1024;

// The id doubles as the name, which keeps the metadata cost near the fixed 160 bytes unless a test
// sets longer fields.
Job Out(std::string id, std::int64_t size, std::string device = "dev-a") {
  Job j;
  j.id = std::move(id);
  j.direction = "out";
  j.vumo_id = std::move(device);
  j.name = j.id;
  j.size = size;
  j.state = "queued";
  return j;
}

std::vector<Job> Many(int n, std::int64_t size, std::string device = "dev-a") {
  std::vector<Job> v;
  for (int i = 0; i < n; ++i) v.push_back(Out("j" + std::to_string(i), size, device));
  return v;
}

// The lambda keeps its own copy of the set, so the lookup stays valid after the argument is gone.
FeatureLookup Features(std::set<std::pair<std::string, std::string>> have) {
  return [have](std::string_view id, std::string_view word) {
    return have.count({std::string(id), std::string(word)}) > 0;
  };
}

// dev-c is left out on purpose: the table uses it as a device that announced nothing.
const FeatureLookup kBatchDevice = Features({{"dev-a", "batch"}, {"dev-b", "batch"}});
const auto kAll = [](const Job&) { return true; };

std::vector<std::string> Ids(const std::vector<Job>& jobs) {
  std::vector<std::string> ids;
  for (const Job& j : jobs) ids.push_back(j.id);
  return ids;
}

TEST(Batchable, Table) {
  struct Case {
    const char* what;
    Job job;
    FeatureLookup features;
    bool want;
  };
  Job solo = Out("s", kKiB);
  solo.solo = true;
  Job share = Out("sh", kKiB);
  share.share_id = "0123456789abcdef0123456789abcdef";
  const std::vector<Case> cases = {
      {"small file to a batch device", Out("a", kKiB), kBatchDevice, true},
      {"exactly 16 MiB", Out("a", 16 * kMiB), kBatchDevice, true},
      {"16 MiB and one byte", Out("a", 16 * kMiB + 1), kBatchDevice, false},
      {"17 MiB", Out("a", 17 * kMiB), kBatchDevice, false},
      {"solo", solo, kBatchDevice, false},
      {"device without batch", Out("a", kKiB), Features({{"dev-a", "share_write"}}), false},
      {"features of another device", Out("a", kKiB, "dev-c"), kBatchDevice, false},
      {"no lookup", Out("a", kKiB), nullptr, false},
      {"share without share_write", share, kBatchDevice, false},
      {"share with share_write", share, Features({{"dev-a", "batch"}, {"dev-a", "share_write"}}), true},
  };
  for (const Case& c : cases) EXPECT_EQ(batchable(c.job, c.features), c.want) << c.what;
}

TEST(CollectBatch, SeventyFilesGiveSixtyFourThenSix) {
  auto due = Many(70, kKiB);
  std::unordered_set<std::string> taken;
  // The count is what stops this walk: at no more than 163 metadata bytes each, 64 files stay near
  // 10 KB, well under the budget.
  auto first = collectBatch(due, taken, kAll, due[0]);
  ASSERT_EQ(first.size(), 64u);
  EXPECT_EQ(first.front().id, "j0");
  EXPECT_EQ(first.back().id, "j63");
  for (const Job& j : first) taken.insert(j.id);
  // The trigger only supplies the device id; it is the taken set that moves the walk on to j64.
  auto second = collectBatch(due, taken, kAll, due[64]);
  EXPECT_EQ(Ids(second), (std::vector<std::string>{"j64", "j65", "j66", "j67", "j68", "j69"}));
}

TEST(CollectBatch, TotalSizeStopsAtTwelveFilesOfTenMiB) {
  auto due = Many(20, 10 * kMiB);
  // Twelve files make 120 MiB; a thirteenth would make 130, above 128.
  EXPECT_EQ(collectBatch(due, {}, kAll, due[0]).size(), 12u);
  // Exactly 128 MiB fits: eight files of 16 MiB.
  auto big = Many(9, 16 * kMiB);
  EXPECT_EQ(collectBatch(big, {}, kAll, big[0]).size(), 8u);
}

TEST(CollectBatch, MetadataBudgetStopsLongNamesAtFortyFour) {
  auto due = Many(64, kKiB);
  for (Job& j : due) j.name = std::string(300, 'n');  // 300 + 160 = 460 per file
  // 44 * 460 = 20240 fits in 20480; the 45th file would bring it to 20700.
  EXPECT_EQ(collectBatch(due, {}, kAll, due[0]).size(), 44u);
  // Every field of the item counts.
  auto grouped = Many(64, kKiB);
  for (Job& j : grouped) {
    j.name = std::string(100, 'n');
    j.group_name = std::string(50, 'g');
    j.group_id = std::string(32, 'i');
    j.share_id = std::string(32, 's');
    j.share_dir = std::string(86, 'd');  // 300 in all
  }
  EXPECT_EQ(BatchItemCost(grouped[0]), 460);
  EXPECT_EQ(collectBatch(grouped, {}, kAll, grouped[0]).size(), 44u);
}

TEST(CollectBatch, FirstCandidateAlwaysJoins) {
  auto due = Many(3, kKiB);
  due[0].name = std::string(30000, 'n');  // over the budget on its own
  // The first job costs 30160 and joins only because the batch is still empty. Its cost stays in
  // the sum, so the next job ends the walk.
  auto batch = collectBatch(due, {}, kAll, due[0]);
  EXPECT_EQ(Ids(batch), std::vector<std::string>{"j0"});
  // A file too big for the total still starts a batch as its first member.
  auto huge = Many(2, 200 * kMiB);
  EXPECT_EQ(collectBatch(huge, {}, kAll, huge[0]).size(), 1u);
}

TEST(CollectBatch, SkipsTakenOtherDevicesAndFilteredJobs) {
  std::vector<Job> due = {Out("a1", kKiB, "dev-a"),      Out("b1", kKiB, "dev-b"), Out("a2", kKiB, "dev-a"),
                          Out("a3", 17 * kMiB, "dev-a"), Out("a4", kKiB, "dev-a"), Out("a5", kKiB, "dev-a")};
  std::unordered_set<std::string> taken = {"a4"};
  auto filter = [](const Job& j) { return batchable(j, kBatchDevice); };
  // Skipped jobs do not end the walk and add nothing to the totals: b1 is for another device, a3
  // is above 16 MiB and fails the filter, a4 is taken.
  EXPECT_EQ(Ids(collectBatch(due, taken, filter, due[0])), (std::vector<std::string>{"a1", "a2", "a5"}));
  EXPECT_EQ(Ids(collectBatch(due, taken, filter, due[1])), std::vector<std::string>{"b1"});
}

TEST(CollectBatch, StopsAtTheFirstJobThatDoesNotFit) {
  // The walk stops at the job that would pass the total; a smaller one
  // after it is not examined.
  std::vector<Job> due = {Out("a", 100 * kMiB), Out("b", 30 * kMiB), Out("c", kKiB)};
  // 100 + 30 = 130 MiB passes the limit at b, although c alone would still have fitted.
  EXPECT_EQ(Ids(collectBatch(due, {}, kAll, due[0])), std::vector<std::string>{"a"});
}

}  // namespace
}  // namespace vumo::app
