// How the batch sender fits its item list into one offer and reads the
// answer against the items it offered.

#include "app/transfer/batch_send.hpp"

#include <gtest/gtest.h>

#include "app/store/job.hpp"
#include "json/json.hpp"

namespace vumo::app::transfer {
namespace {

// Builds n jobs whose JSON size the caller steers through name_length: the names are plain ASCII
// letters, which JSON does not escape, so each adds exactly name_length bytes to the list. Names
// repeat after 26 jobs, so only the id tells jobs apart in a long list.
std::vector<Job> Jobs(std::size_t n, std::size_t name_length, bool to_share = false) {
  std::vector<Job> jobs;
  for (std::size_t i = 0; i < n; ++i) {
    Job j;
    j.id = NewJobID();
    j.name = std::string(name_length, 'a' + static_cast<char>(i % 26));
    j.size = 1024;
    // One millisecond apart, so an item filled from the wrong job shows up in its mod_time.
    j.mtime = 1700000000000 + static_cast<std::int64_t>(i);
    j.group_id = "g1";
    j.group_name = "Holiday";
    // Without a share id the item's dest stays nullopt, which the single-job check in the field
    // test relies on.
    if (to_share) {
      j.share_id = "s1";
      j.share_dir = "in";
    }
    jobs.push_back(j);
  }
  return jobs;
}

TEST(OfferEstimateTest, CountsTheEnvelopeAroundTheList) {
  // Integer division rounds down: (0 + 64) × 4 / 3 is 85, plus 512 gives 597.
  EXPECT_EQ(offerEstimate(0), 597u);
  EXPECT_EQ(offerEstimate(30000), 40597u);
  // The largest list that fits.
  EXPECT_LE(offerEstimate(24128), kBatchOfferLimit);
  // 24128 lands exactly on the limit: 24192 × 4 / 3 = 32256, plus 512 is 32768. 24131 gives 32260
  // + 512 = 32772, just over.
  EXPECT_GT(offerEstimate(24131), kBatchOfferLimit);
}

TEST(FitOfferTest, ItemsCarryEveryFieldTheReceiverNeeds) {
  std::vector<Job> jobs = Jobs(2, 5, true);
  FittedOffer fit = fitOffer(jobs);
  ASSERT_EQ(fit.fitted, 2u);
  ASSERT_EQ(fit.items.size(), 2u);
  // The second item, since its name and time differ from the first job's.
  const protocol::BatchItem& it = fit.items[1];
  EXPECT_EQ(it.transfer_id, jobs[1].id);
  EXPECT_EQ(it.meta.name, jobs[1].name);
  EXPECT_EQ(it.meta.size, 1024);
  EXPECT_EQ(it.meta.mod_time, jobs[1].mtime);
  EXPECT_EQ(it.meta.group_id, "g1");
  EXPECT_EQ(it.meta.group_name, "Holiday");
  EXPECT_TRUE(it.meta.seal_ack);
  ASSERT_TRUE(it.meta.dest.has_value());
  EXPECT_EQ(*it.meta.dest, (protocol::ShareDest{"s1", "in"}));
  // The list as sealed is the JSON of exactly these items.
  auto back = json::Decode<std::vector<protocol::BatchItem>>(fit.json);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, fit.items);
  EXPECT_EQ(fitOffer(Jobs(1, 5)).items[0].meta.dest, std::nullopt);
}

TEST(FitOfferTest, ALongListShrinksByQuartersUntilItFits) {
  struct Case {
    std::size_t jobs;
    std::size_t name_length;
    std::size_t fitted;
    std::size_t last_refused;  // the size tried before, which did not fit (0: none)
  };
  const Case cases[] = {
      {64, 10, 64, 0},     // small names: all of them
      {64, 300, 48, 64},   // one step
      {64, 400, 36, 48},   // two steps
      {64, 1000, 20, 27},  // 64 → 48 → 36 → 27 → 20
      {3, 40000, 1, 2},    // one item is sent however long
      {1, 40000, 1, 0},
  };
  // Measures a list of n items apart from fitOffer's own loop, so the cases can test sizes it
  // tried and dropped.
  auto estimate = [](const std::vector<Job>& jobs, std::size_t n) {
    return offerEstimate(json::Dump(json::ToJson(batchItems(jobs, n))).size());
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.jobs) + " names of " + std::to_string(c.name_length));
    std::vector<Job> jobs = Jobs(c.jobs, c.name_length);
    FittedOffer fit = fitOffer(jobs);
    EXPECT_EQ(fit.fitted, c.fitted);
    EXPECT_EQ(fit.items.size(), c.fitted);
    // A single item is exempt: a 40000-byte name alone exceeds the limit, yet it is still offered.
    if (c.fitted > 1) {
      EXPECT_LE(estimate(jobs, c.fitted), kBatchOfferLimit);
    }
    // The step before must have been too large, which proves the shrinking stopped at the first
    // size that fits. Steps round down, so 27 goes to 20 and 3 to 2.
    if (c.last_refused > 0) {
      EXPECT_GT(estimate(jobs, c.last_refused), kBatchOfferLimit);
    }
    for (std::size_t i = 0; i < fit.fitted; ++i) EXPECT_EQ(fit.items[i].transfer_id, jobs[i].id);
  }
}

TEST(SplitAnswerTest, RefusedItemsTakeTheirOwnReasonElseTheBatchs) {
  const std::vector<std::string> ids = {"a1111111", "b2222222", "c3333333", "d4444444"};
  protocol::BatchAccept answer;
  // "zzzzzzzz" was never offered and must add no index; the others come back as 0 and 2, in offer
  // order.
  answer.accepted = {"c3333333", "a1111111", "zzzzzzzz"};  // order of the answer does not matter
  answer.rejected = {{"b2222222", "name_invalid"}};
  AnswerSplit split = splitAnswer(ids, answer);
  EXPECT_EQ(split.accepted, (std::vector<std::size_t>{0, 2}));
  ASSERT_EQ(split.refused.size(), 2u);
  EXPECT_EQ(split.refused[0].first, 1u);
  EXPECT_EQ(split.refused[0].second, (transferFailure{"vumo_refused_name_invalid", kPermanent}));
  // Neither accepted nor named: "meta_invalid".
  EXPECT_EQ(split.refused[1].first, 3u);
  EXPECT_EQ(split.refused[1].second, (transferFailure{"vumo_refused_meta_invalid", kPermanent}));

  struct Whole {
    const char* reason;
    const char* code;
    transferFailure failure;
  };
  // Nothing is accepted or named here, so all four ids take the batch's failure. A non-empty code
  // wins over the reason, as "receive_off" does over "meta_invalid"; with both empty the result
  // falls back to "meta_invalid". "already_done" is the one outcome here that is not kPermanent.
  const Whole wholes[] = {
      {"not_paired", "", {"vumo_not_paired", kPermanent}},
      {"meta_invalid", "receive_off", {"vumo_receive_off", kPermanent}},
      {"disk_full", "", {"vumo_disk_full", kPermanent}},
      {"already_done", "", {"already_done", kAlreadyDone}},
      {"", "", {"vumo_refused_meta_invalid", kPermanent}},
  };
  for (const Whole& w : wholes) {
    SCOPED_TRACE(w.reason);
    protocol::BatchAccept refused;
    refused.reason = w.reason;
    refused.code = w.code;
    AnswerSplit s = splitAnswer(ids, refused);
    EXPECT_TRUE(s.accepted.empty());
    ASSERT_EQ(s.refused.size(), ids.size());
    for (auto& [i, f] : s.refused) EXPECT_EQ(f, w.failure) << i;
  }
}

}  // namespace
}  // namespace vumo::app::transfer
