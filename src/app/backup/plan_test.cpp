/*
 * Drives the backup store through the fixture's queue, clock and target, and checks what the phone
 * is told and what the ledger keeps. Tests enable the backup to a target, upload bodies, then hand
 * the recorded jobs back with an outcome, as the queue would. The ledger is read through Marks,
 * Status and QueueDepth, and the queue's side through queued_ and discarded_. Several tests change
 * jobs_, online_ or enqueue_error_ between calls to bring about a vanished job, an absent target
 * or a refusal, so the order of their steps matters.
 */
#include <gtest/gtest.h>

#include "app/backup/test_fixture.hpp"

namespace vumo::app::backup {
namespace {

using testing::BackupTest;
using testing::BytesBody;
using testing::HexSum;
using testing::kStart;

const std::string kB = "bbbbbbbbbbbbbbbb";
const std::string kC = "cccccccccccccccc";

using Marks = std::map<std::string, std::string>;

// The page would hold candidates, but the plan returns before looking at them, so neither the
// counts nor the uploads are filled.
TEST_F(BackupTest, PlanWhileOffAsksForNothing) {
  ASSERT_TRUE(backup_->Init().ok());
  const BackupPlan plan = Plan(Items(20), true, 20, 20);
  EXPECT_EQ(plan, (BackupPlan{"off", {}, 0, 0}));
}

TEST_F(BackupTest, PlanCountsAndLimitsTheUploads) {
  ASSERT_TRUE(backup_->Init().ok());
  EnableTo(kB);
  for (int i = 0; i < 10; ++i)
    ASSERT_TRUE(Upload("q" + std::to_string(i), "queued" + std::to_string(i)).ok());

  // The ten queued jobs take ten of the 128 places, leaving 118: p0 to p117 in the order of the
  // page. All 300 stay pending, as planning alone queues nothing.
  BackupPlan plan = Plan(Items(300));
  EXPECT_EQ(plan.state, "running");
  ASSERT_EQ(plan.upload.size(), 118u) << "at most 128 queued at once";
  EXPECT_EQ(plan.upload.front(), "p0");
  EXPECT_EQ(plan.upload.back(), "p117");
  EXPECT_EQ(plan.pending, 300);
  EXPECT_EQ(plan.since, kStart);
  // Not counted: the larger of the candidates and what was remembered.
  EXPECT_EQ(Plan(Items(40)).pending, 300);

  // Counted: the phone's own figure, corrected by this page; 80 of 100 new.
  std::vector<BackupItem> page = Items(80);
  // The q keys are already in the ledger, so the page has 100 items and 80 candidates: 500 + 80 -
  // 100 = 480.
  for (int i = 0; i < 20; ++i) page.push_back({"q" + std::to_string(i % 10), 1, kStart + 1});
  plan = Plan(page, true, 900, 500);
  EXPECT_EQ(plan.pending, 480);
  EXPECT_EQ(backup_->Status(ctx_).total, 900);
}

TEST_F(BackupTest, PlanPassesOverOldPhotosBadKeysAndNoAccess) {
  ASSERT_TRUE(backup_->Init().ok());
  EnableTo(kB);
  // Both borders are here: one second before the start is too old while the start itself counts,
  // and a key of 200 bytes passes where 201 does not.
  const std::vector<BackupItem> items = {{"old", 1, kStart - 1},
                                         {std::string(201, 'k'), 1, kStart + 1},
                                         {"", 1, kStart + 1},
                                         {std::string(200, 'k'), 1, kStart + 1},
                                         {"new", 1, kStart}};
  BackupPlan plan = Plan(items);
  EXPECT_EQ(plan.upload, (std::vector<std::string>{std::string(200, 'k'), "new"}));

  // With existing set, since falls to 0 and the old photo joins; the two bad keys stay out
  // whatever the date.
  BackupSettingsUpdate existing;
  existing.existing = true;
  ASSERT_TRUE(Update(existing).ok());
  plan = Plan(items);
  EXPECT_EQ(plan.since, 0);
  EXPECT_EQ(plan.upload, (std::vector<std::string>{"old", std::string(200, 'k'), "new"}));

  // Without access nothing is asked for, yet the three candidates still count as pending.
  plan = Plan(items, false, 0, 0, {"none", true, true});
  EXPECT_EQ(plan.state, "no_access");
  EXPECT_TRUE(plan.upload.empty());
  EXPECT_EQ(plan.pending, 3);
}

TEST_F(BackupTest, UploadNamesTheFileForTheDestination) {
  ASSERT_TRUE(backup_->Init().ok());
  EnableTo(kB);
  auto job = Upload("k1", "jpeg bytes", "DCIM/IMG_1.jpg");
  ASSERT_TRUE(job.ok());
  ASSERT_EQ(queued_.size(), 1u);
  EXPECT_EQ(queued_[0].device, kB);
  EXPECT_EQ(queued_[0].name, "Photos de Pixel/IMG_1.jpg");
  EXPECT_FALSE(queued_[0].dest.has_value());
  EXPECT_EQ(queued_[0].key, "k1");
  EXPECT_EQ(queued_[0].body, "jpeg bytes");
  EXPECT_EQ(backup_->Marks({"k1", "k2"}), (Marks{{"k1", "queued"}}));
  // "jpeg bytes" is 10 bytes long, and the queued entry carries the size of the job.
  EXPECT_EQ(backup_->QueueDepth().bytes, 10);

  // Update checks a new destination with the target before taking it: the share must be listed and
  // writable, and the folder must open. All of that has to be in place first.
  answers_ = {kB};
  shares_[kB] = {{"s1", "Photos", true}};
  folders_ = {kB + "/s1/Phone"};
  BackupSettingsUpdate dest;
  dest.dest = BackupDest{"s1", "Phone"};
  ASSERT_TRUE(Update(dest).ok());
  // A backslash separates folders just as a slash does, and with a share chosen only the last
  // element is left.
  ASSERT_TRUE(Upload("k2", "other bytes", "DCIM\\IMG_2.jpg").ok());
  EXPECT_EQ(queued_[1].name, "IMG_2.jpg");
  ASSERT_TRUE(queued_[1].dest.has_value());
  EXPECT_EQ(queued_[1].dest->share_id, "s1");
  EXPECT_EQ(queued_[1].dest->dir, "Phone");
}

TEST_F(BackupTest, UploadRefusals) {
  ASSERT_TRUE(backup_->Init().ok());
  EXPECT_EQ(Upload("k1", "x").error().code(), "backup_disabled");
  EnableTo(kB);
  // "DCIM/" ends in a separator, so no file name remains. The store refuses all three cases before
  // calling the queue, hence the empty queued_ below.
  struct Case {
    std::string key, name, want;
  } cases[] = {
      {"", "a.jpg", "backup_key_invalid"},
      {std::string(201, 'k'), "a.jpg", "backup_key_invalid"},
      {"k1", "DCIM/", "name_invalid"},
  };
  for (const Case& c : cases) {
    auto got = Upload(c.key, "x", c.name);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().code(), c.want) << c.key.size() << " " << c.name;
  }
  EXPECT_TRUE(queued_.empty());
  ASSERT_TRUE(Upload("k1", "x").ok());
  EXPECT_EQ(Upload("k1", "x").error().code(), "backup_not_allowed");
  backup_->JobEnded(Ended(queued_[0].job, kJobDone));
  EXPECT_EQ(Upload("k1", "x").error().code(), "backup_not_allowed") << "done photos are not sent again";
}

TEST_F(BackupTest, TheSameContentUnderAnotherKeyIsNotSent) {
  ASSERT_TRUE(backup_->Init().ok());
  EnableTo(kB);
  ASSERT_TRUE(Upload("k1", "same picture").ok());
  // Upload never takes the remembered count below 0, so a plan first lifts it to 4. With one photo
  // queued Status shows 4 + 1 = 5, and after the twin 3 + 1 = 4.
  Plan(Items(4));
  const std::int64_t pending = backup_->Status(ctx_).pending;
  auto twin = Upload("k2", "same picture");
  ASSERT_TRUE(twin.ok());
  EXPECT_TRUE(twin->id.empty());
  EXPECT_EQ(queued_.size(), 1u) << "nothing queued for the twin";
  EXPECT_EQ(backup_->Marks({"k1", "k2"}), (Marks{{"k1", "queued"}, {"k2", "done"}}));
  EXPECT_EQ(backup_->Status(ctx_).pending, pending - 1);
  EXPECT_TRUE(backup_->sumKnown("k3", HexSum("same picture")));
  EXPECT_FALSE(backup_->sumKnown("k1", HexSum("same picture"))) << "a photo is no twin of itself";
  EXPECT_FALSE(backup_->sumKnown("k1", ""));

  // Once the original is forgotten, the twin alone does not hold the content.
  backup_->JobEnded(Ended(queued_[0].job, kJobFailed, "hash_mismatch"));
  EXPECT_FALSE(backup_->sumKnown("k3", HexSum("same picture")));
  ASSERT_TRUE(Upload("k3", "same picture").ok());
  EXPECT_EQ(queued_.size(), 2u);
}

TEST_F(BackupTest, AnUploadCutMidBodyLeavesNothing) {
  ASSERT_TRUE(backup_->Init().ok());
  EnableTo(kB);
  // The error comes before the body's end, so no digest is formed, the queue returns it, and
  // Upload leaves without writing an entry.
  BytesBody body("a long picture body", 9);
  auto got = Run(backup_->Upload(ctx_, "k1", "a.jpg", body));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().code(), "body_cut");
  EXPECT_TRUE(backup_->Marks({"k1"}).empty());
  EXPECT_EQ(backup_->QueueDepth().queued, 0);
  ASSERT_TRUE(Upload("k1", "a long picture body").ok()) << "the photo can come again";
}

TEST_F(BackupTest, QueueRefusalsOfTheDestinationAreRecorded) {
  ASSERT_TRUE(backup_->Init().ok());
  EnableTo(kB);
  // Without a share dest_error_ is left alone; nothing is pending or queued either, so the state
  // is idle.
  enqueue_error_ = Error("dest_invalid");
  EXPECT_EQ(Upload("k1", "x").error().code(), "dest_invalid");
  EXPECT_EQ(backup_->Status(ctx_).state, "idle") << "no share chosen: nothing to blame";

  ChooseShare();
  // A target that does not answer has refused nothing: the upload fails, but the destination keeps
  // its good name.
  enqueue_error_ = Error("vumo_no_answer");
  EXPECT_EQ(Upload("k1", "x").error().code(), "vumo_no_answer");
  EXPECT_EQ(backup_->Status(ctx_).dest_error, "");
  enqueue_error_ = Error("vumo_share_write_unsupported");
  EXPECT_EQ(Upload("k1", "x").error().code(), "vumo_share_write_unsupported");
  BackupStatus st = backup_->Status(ctx_);
  EXPECT_EQ(st.state, "dest_refused");
  EXPECT_EQ(st.dest_error, "vumo_share_write_unsupported");
  EXPECT_TRUE(backup_->Marks({"k1"}).empty());

  // A plan asks the target again once it is online, at most every 5 s.
  online_.clear();
  Plan(Items(1));
  EXPECT_EQ(backup_->Status(ctx_).state, "dest_refused");
  online_ = {kB};
  Plan(Items(1));
  EXPECT_EQ(backup_->Status(ctx_).dest_error, "") << "the target accepts the share again";
}

TEST_F(BackupTest, OutcomesKeepTheLedgerInStep) {
  ASSERT_TRUE(backup_->Init().ok());
  EnableTo(kB);
  ChooseShare();
  // One photo for each way a job can end: sent, canceled by the target, failed, canceled by the
  // user.
  for (const char* k : {"a", "b", "c", "d"}) ASSERT_TRUE(Upload(k, std::string("body ") + k).ok());
  clock_.Advance(std::chrono::seconds(2));

  // Retrying is no end, so the entry stays queued and the done outcome after it still finds its
  // job.
  backup_->JobEnded(Ended(queued_[0].job, kJobRetrying, "timeout"));
  backup_->JobEnded(Ended(queued_[0].job, kJobDone));
  // The clock moved 2 s on, and last_backup_at is in milliseconds while kStart is in seconds.
  EXPECT_EQ(backup_->Settings().last_backup_at, (kStart + 2) * 1000);
  backup_->JobEnded(Ended(queued_[1].job, kJobCanceled, "canceled_by_vumo"));
  backup_->JobEnded(Ended(queued_[2].job, kJobFailed, "share_read_only"));
  backup_->JobCanceledByUser(Ended(queued_[3].job, kJobCanceled, "canceled_by_user"));
  EXPECT_EQ(backup_->Marks({"a", "b", "c", "d"}), (Marks{{"a", "done"}, {"d", "done"}}));
  EXPECT_EQ(discarded_, std::vector<std::string>{queued_[2].job.id}) << "only the failed job is removed";
  EXPECT_EQ(backup_->Status(ctx_).state, "dest_refused");
  EXPECT_EQ(backup_->Status(ctx_).dest_error, "share_read_only");
  EXPECT_EQ(backup_->QueueDepth().queued, 0);
  // The photos without an entry are planned again; those done are not.
  online_.clear();  // no recheck now
  // Photo a is done and passed over; b and c lost their entries and count again, which makes 2.
  EXPECT_EQ(Plan({{"a", 1, kStart + 1}, {"b", 1, kStart + 1}, {"c", 1, kStart + 1}}).pending, 2);

  // Jobs that vanished from the queue take their entries with them.
  online_ = {kB};
  ASSERT_TRUE(backup_->Resend().ok());
  ASSERT_TRUE(Upload("e", "body e").ok());
  // The job is now unknown to the queue, and a plan for some other photo is enough to drop e, as
  // each plan first clears such entries.
  jobs_.clear();
  Plan(Items(1));
  EXPECT_TRUE(backup_->Marks({"e"}).empty());
}

// An outcome acts only on the entry its own job made: after the ledger was
// started afresh, a late outcome of a job from before leaves the new entry
// of the same photo alone and blames no destination.
TEST_F(BackupTest, LateOutcomesOfOldJobsLeaveTheNewLedgerAlone) {
  ASSERT_TRUE(backup_->Init().ok());
  EnableTo(kB);
  ASSERT_TRUE(Upload("k1", "first").ok());
  ASSERT_TRUE(Upload("k2", "second").ok());
  // Copied before the reset, so that their outcomes can arrive after the same keys have new
  // entries.
  const Job old1 = queued_[0].job;
  const Job old2 = queued_[1].job;

  ASSERT_TRUE(backup_->Resend().ok());
  EXPECT_EQ(discarded_, (std::vector<std::string>{old1.id, old2.id}));
  ASSERT_TRUE(Upload("k1", "first").ok());
  ASSERT_TRUE(Upload("k2", "second").ok());
  const Job new1 = queued_[2].job;

  // The keys match the new entries but the job ids are those of the old jobs. Each kind of outcome
  // is tried, since each would change the ledger in its own way: erase the entry, mark it done or
  // blame the destination.
  backup_->JobEnded(Ended(old1, kJobFailed, "share_read_only"));
  backup_->JobEnded(Ended(old2, kJobCanceled, "dest_invalid"));
  backup_->JobCanceledByUser(Ended(old2, kJobCanceled));
  backup_->JobEnded(Ended(old2, kJobDone));
  EXPECT_EQ(backup_->Marks({"k1", "k2"}), (Marks{{"k1", "queued"}, {"k2", "queued"}}));
  const BackupStatus st = backup_->Status(ctx_);
  EXPECT_EQ(st.dest_error, "");
  EXPECT_EQ(st.sent, 0);
  EXPECT_EQ(st.queued, 2);

  // A job that is not the one of the key's entry acts on nothing either.
  Job stranger = new1;
  stranger.id = "job-unknown";
  backup_->JobEnded(Ended(stranger, kJobFailed, "folder_missing"));
  EXPECT_EQ(backup_->Marks({"k1"}), (Marks{{"k1", "queued"}}));
  backup_->JobEnded(Ended(new1, kJobDone));
  EXPECT_EQ(backup_->Marks({"k1"}), (Marks{{"k1", "done"}}));
}

TEST_F(BackupTest, AnUploadUnderWayDuringAResetStaysOutOfTheNewLedger) {
  ASSERT_TRUE(backup_->Init().ok());
  EnableTo(kB);
  // The reset happens while the queue reads the body.
  class ResetWhileRead final : public BodyReader {
   public:
    explicit ResetWhileRead(PhotoBackupStore& b) : b_(b) {}
    // The first read resets the ledger and yields one byte, the second reports the end. Resend
    // takes mu_, so this also shows that Upload does not hold the lock while the body is read.
    boost::asio::awaitable<Result<std::size_t>> Read(std::span<std::uint8_t> buf) override {
      if (done_) co_return std::size_t{0};
      done_ = true;
      EXPECT_TRUE(b_.Resend().ok());
      buf[0] = 'x';
      co_return std::size_t{1};
    }

   private:
    PhotoBackupStore& b_;
    bool done_ = false;
  } body(*backup_);
  auto job = Run(backup_->Upload(ctx_, "k1", "a.jpg", body));
  ASSERT_TRUE(job.ok());
  // The upload itself succeeds and returns its job, but neither its end nor the later outcome may
  // put k1 into the new ledger.
  EXPECT_TRUE(backup_->Marks({"k1"}).empty());
  backup_->JobEnded(Ended(*job, kJobDone));
  EXPECT_TRUE(backup_->Marks({"k1"}).empty());
}

TEST_F(BackupTest, MarksAnswerForTheFirstThousandKeys) {
  ASSERT_TRUE(backup_->Init().ok());
  EnableTo(kB);
  std::vector<std::string> keys;
  // The keys run from k0, so k999 is the thousandth and still answered, while k1000 is the first
  // one beyond the limit, though it has an entry as well.
  for (int i = 0; i < 1500; ++i) keys.push_back("k" + std::to_string(i));
  ASSERT_TRUE(Upload("k999", "a").ok());
  ASSERT_TRUE(Upload("k1000", "b").ok());
  EXPECT_EQ(backup_->Marks(keys), (Marks{{"k999", "queued"}}));
}

TEST_F(BackupTest, TheLedgerIsTheSameAfterARestart) {
  ASSERT_TRUE(backup_->Init().ok());
  EnableTo(kB);
  ASSERT_TRUE(Upload("k1", "one").ok());
  ASSERT_TRUE(Upload("k2", "one").ok());  // twin
  ASSERT_TRUE(Upload("k3", "three").ok());
  // k2 was a twin and queued nothing, so the second queued job is that of k3.
  backup_->JobEnded(Ended(queued_[1].job, kJobDone));
  // Changes are otherwise saved after a delay; the flush puts them on disk before the store is
  // made anew. Counters are not read back but counted again from the entries: one queued with 3
  // bytes, two done.
  ASSERT_TRUE(backup_->Flush().ok());
  const BackupStatus before = backup_->Status(ctx_);
  Make();
  ASSERT_TRUE(backup_->Init().ok());
  const BackupStatus after = backup_->Status(ctx_);
  EXPECT_EQ(after.queued, before.queued);
  EXPECT_EQ(after.queued_bytes, before.queued_bytes);
  EXPECT_EQ(after.sent, before.sent);
  EXPECT_EQ(backup_->Marks({"k1", "k2", "k3"}), (Marks{{"k1", "queued"}, {"k2", "done"}, {"k3", "done"}}));
  // Both sums survive, that of the queued k1 and that of the done k3, so new twins are still
  // recognised.
  EXPECT_TRUE(backup_->sumKnown("k9", HexSum("one")));
  EXPECT_TRUE(backup_->sumKnown("k9", HexSum("three")));
}

}  // namespace
}  // namespace vumo::app::backup
