// What a send attempt's outcome and a receive's failure make of the job,
// where a source is refused before anything is offered, and what the
// receiver's completion checks, on a real application object over a folder
// of its own (no network).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "app/common/partname.hpp"
#include "app/common/test_tempdir.hpp"
#include "app/core/app.hpp"
#include "app/core/peer_fixture.hpp"
#include "app/transfer/checkpoint.hpp"
#include "app/transfer/receive.hpp"
#include "app/transfer/send.hpp"
#include "applog/memory_sink.hpp"
#include "crypto/encoding.hpp"
#include "crypto/hash.hpp"
#include "protocol/envelope.hpp"
#include "protocol/test_identity.hpp"
#include "runtime/clock.hpp"

namespace vumo::app::transfer {
namespace {

using namespace std::chrono_literals;
// Wall time of the fake clock, in milliseconds. Stamps taken from that clock can be compared
// exactly: a retry due after 5 s is expected at kStartMs + 5000.
constexpr std::int64_t kStartMs = 1700000000000;

// Gives each test a real App in a temporary folder, with a fake clock and a log kept in memory.
// The tests built on this fixture never advance the clock, so a stamp such as finished_at must
// equal kStartMs exactly.
class TransferOutcomeTest : public app::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    App::Options o;
    o.clock = &clock_;
    auto made =
        App::New(Path("root"), std::make_shared<applog::Logger>(sink_, applog::Level::kDebug), std::move(o));
    ASSERT_TRUE(made.ok()) << made.error().text();
    app_ = *made;
    auto id = protocol::NewIdentity();
    ASSERT_TRUE(id.ok());
    // The generated identity's ID becomes device_, which ties together the jobs built below and
    // the presence messages sent by SetOnline.
    ASSERT_TRUE(app_->vumos().Add(id->Card("Phone")).ok());
    device_ = id->ID();
    downloads_ = Path("downloads");
    // Only the setting is made here. Tests that put files into the download folder call
    // create_directories themselves first.
    ASSERT_TRUE(app_->settings().Update(SettingsUpdate{.download_dir = downloads_}).ok());
  }

  // Adds a running outgoing job to the store and returns a copy of it. The copy does not follow
  // later changes, so tests read results through Get. The checkpoint lies far beyond the 10 bytes
  // of the file; it is there only so that a test can see whether it was cleared.
  Job Out(int attempts = 0) {
    Job j;
    j.id = NewJobID();
    j.direction = std::string(kDirectionOut);
    j.vumo_id = device_;
    j.name = "report.pdf";
    j.size = 10;
    j.state = std::string(kJobRunning);
    j.attempts = attempts;
    j.checkpoints = {{64 << 20, Bytes{1, 2}}};
    app_->jobs().Add({j});
    return j;
  }
  // Presence goes in as an envelope through dispatch, the way a message would, rather than by
  // setting state in the app directly.
  void SetOnline(bool on) {
    protocol::Envelope env;
    env.type = "presence";
    env.body = json::ToJson(protocol::Presence{{{device_, on}}});
    app_->dispatch(env);
  }
  // The job must exist, because the optional from the store is dereferenced without a check.
  Job Get(const std::string& id) { return *app_->jobs().Get(id); }

  // The app is given a pointer to this member. Members are destroyed in reverse order, so
  // declaring clock_ before app_ lets the clock outlive the fixture's reference to the app.
  runtime::FakeClock clock_{runtime::WallTime(std::chrono::milliseconds(kStartMs))};
  std::shared_ptr<applog::MemorySink> sink_ = std::make_shared<applog::MemorySink>();
  std::shared_ptr<App> app_;
  std::string device_;
  std::string downloads_;
};

// The argument counts the attempts already made, from 0: the first retry waits 2 s, the sixth 60
// s, and later ones stay at 60 s.
TEST(BackoffTest, GrowsThenRepeatsTheLastStep) {
  const int seconds[] = {2, 5, 10, 20, 30, 60, 60, 60};
  for (int n = 0; n < 8; ++n) EXPECT_EQ(backoffFor(n), std::chrono::seconds(seconds[n])) << n;
}

// The decision rests on the error's code. "superseded" is not local here, yet a receive whose
// context was canceled with it still leaves its job untouched, as the receive failure test below
// shows; the two rules must not be merged.
TEST(StopCauseTest, OnlyStopsMadeHereAreLocal) {
  for (const char* local : {"paused_by_user", "canceled_by_user", "shutdown", "canceled"})
    EXPECT_TRUE(stoppedLocally(Error(local))) << local;
  for (const char* other : {"superseded", "connection_lost", "deadline_exceeded"})
    EXPECT_FALSE(stoppedLocally(Error(other))) << other;
}

// Each row feeds one failure to finishOutgoing and checks the stored job. The delay follows from
// the attempts made before: with 1 behind it, the job waits backoffFor(1), 5000 ms, and the count
// becomes 2. With progress the count first falls back to 0, so 4 attempts give 2000 ms and a new
// count of 1.
TEST_F(TransferOutcomeTest, FailureKindsSetTheJobsState) {
  struct Case {
    transferFailure failure;
    int attempts_before;
    bool progressed;
    // Decides between two outcomes of the same failure: kVumoOffline leaves the job waiting while
    // the device is offline, but schedules a retry if the device is online by the time the attempt
    // is settled.
    bool online;
    std::string_view state;
    int attempts_after;
    std::int64_t next_in_ms;  // -1: not set
    std::string error;
  };
  // The last row is the exception among the transient failures: switch_direct retries at once,
  // resets the count from 3 to 0 and records no error, so changing the route costs the job
  // nothing.
  const Case cases[] = {
      {{"vumo_disk_full", kPermanent}, 0, false, true, kJobFailed, 0, -1, "vumo_disk_full"},
      {{"paused", kPausedByVumo}, 0, false, true, kJobPausedVumo, 0, -1, "paused"},
      {{"canceled_by_vumo", kCanceledByVumo}, 0, false, true, kJobCanceled, 0, -1, "canceled_by_vumo"},
      {{"vumo_offline", kVumoOffline}, 0, false, false, kJobWaiting, 0, -1, "vumo_offline"},
      {{"vumo_offline", kVumoOffline}, 1, false, true, kJobRetrying, 2, 5000, "vumo_offline"},
      {{"connection_lost", kTransient}, 0, false, true, kJobRetrying, 1, 2000, "connection_lost"},
      {{"connection_lost", kTransient}, 2, false, true, kJobRetrying, 3, 10000, "connection_lost"},
      {{"connection_lost", kTransient}, 9, false, true, kJobRetrying, 10, 60000, "connection_lost"},
      // An attempt that moved forward starts the back-off again.
      {{"connection_lost", kTransient}, 4, true, true, kJobRetrying, 1, 2000, "connection_lost"},
      {{"switch_direct", kTransient}, 3, false, true, kJobRetrying, 0, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failure.code + " after " + std::to_string(c.attempts_before));
    // The cases share one app, so presence must be set again for each; otherwise the offline row
    // would affect the rows after it.
    SetOnline(c.online);
    Job j = Out(c.attempts_before);
    finishOutgoing(*app_, c.failure, c.progressed, j.id);
    Job after = Get(j.id);
    EXPECT_EQ(after.state, c.state);
    EXPECT_EQ(after.error, c.error);
    EXPECT_EQ(after.attempts, c.attempts_after);
    // Rows with -1 leave next_attempt_at unchecked, as those states have no scheduled retry.
    if (c.next_in_ms >= 0) {
      EXPECT_EQ(after.next_attempt_at, kStartMs + c.next_in_ms);
    }
    // Only the two final states in this table carry a finish time. A paused, waiting or retrying
    // job must keep 0.
    const bool finished = c.state == kJobFailed || c.state == kJobCanceled;
    EXPECT_EQ(after.finished_at, finished ? kStartMs : 0);
  }
  const std::vector<Notice> notices = app_->bus().Notices().notices;
  // Notices add up over all the cases, so this also proves that the paused, canceled, waiting and
  // retrying rows raised none. The single one comes from the vumo_disk_full row.
  ASSERT_EQ(notices.size(), 1u) << "only a permanent failure is shown";
  EXPECT_EQ(notices[0].kind, "failed");
}

// A missing failure means success. The loop runs the same settlement for a spooled copy and for
// the user's own file, which differ only in whether the source may be deleted.
TEST_F(TransferOutcomeTest, DoneSettlesTheJobAndDeletesOnlyASpooledSource) {
  for (bool spooled : {false, true}) {
    Job j = Out();
    const std::string src = Path(spooled ? "spooled" : "own");
    WriteAll(src, "0123456789");
    // The old error is planted so that the test can see it cleared; without it, the empty error
    // checked below would prove nothing.
    ASSERT_TRUE(app_->jobs()
                    .Update(j.id, false,
                            [&](Job& x) {
                              x.source_path = src;
                              x.spooled = spooled;
                              x.error = "connection_lost";
                            })
                    .ok());
    finishOutgoing(*app_, std::nullopt, false, j.id);
    Job after = Get(j.id);
    EXPECT_EQ(after.state, kJobDone);
    // Out never sets transferred, so the value 10 shows that settling raises it to the job's full
    // size.
    EXPECT_EQ(after.transferred, 10);
    EXPECT_EQ(after.error, "");
    EXPECT_TRUE(after.checkpoints.empty());
    EXPECT_EQ(after.finished_at, kStartMs);
    // Deleting a source that is not spooled would destroy the user's own file.
    EXPECT_EQ(Exists(src), !spooled);
  }
  // A receiver that proved it holds the file: done as well.
  Job k = Out();
  finishOutgoing(*app_, transferFailure{"already_done", kAlreadyDone}, false, k.id);
  EXPECT_EQ(Get(k.id).state, kJobDone);
  const std::vector<Notice> notices = app_->bus().Notices().notices;
  // Two jobs from the loop and the already_done one make three: a file the receiver already held
  // is announced as sent too.
  EXPECT_EQ(notices.size(), 3u);
  for (auto& n : notices) EXPECT_EQ(n.kind, "sent");
}

TEST_F(TransferOutcomeTest, SourcesAreCheckedBeforeAnythingIsOffered) {
  const std::string path = Path("source.bin");
  WriteAll(path, "0123456789");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Job times are whole milliseconds, so the nanoseconds are cut down, not rounded: 123999999 ns
  // count as 123 ms. openSource must arrive at the same value, or an untouched file would look
  // changed.
  const std::int64_t mtime =
      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
  struct Case {
    std::string what;
    std::string path;
    std::int64_t size;
    std::int64_t mtime;
    std::string code;  // empty: opened
  };
  // Each refused row differs from the accepted one in a single field, so its code can only come
  // from that field. One byte or one millisecond of difference is enough for source_changed.
  const Case cases[] = {
      {"as queued", path, 10, mtime, ""},
      {"gone", Path("missing.bin"), 10, mtime, "source_missing"},
      {"a folder", dir_, 10, mtime, "source_unreadable"},
      {"another size", path, 11, mtime, "source_changed"},
      {"touched", path, 10, mtime + 1, "source_changed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Job j;
    j.source_path = c.path;
    j.size = c.size;
    j.mtime = c.mtime;
    Outcome<UniqueFd> fd = openSource(*app_, j);
    if (c.code.empty()) {
      ASSERT_TRUE(fd.ok());
      EXPECT_TRUE(fd->valid());
    } else {
      ASSERT_FALSE(fd.ok());
      // These refusals are kPermanent, which finishOutgoing turns into a failed job instead of a
      // retry.
      EXPECT_EQ(fd.failure(), (transferFailure{c.code, kPermanent}));
    }
  }
  // A file fetched from a share goes by its share, never by its path: this
  // device has no such share, so nothing is opened.
  Job fetched;
  fetched.vumo_id = "dev";
  fetched.source_path = path;
  fetched.source_share = "s1";
  fetched.source_rel = "source.bin";
  fetched.size = 10;
  fetched.mtime = mtime;
  // Path, size and time all match a real file, so falling back to the path would succeed here. The
  // share_denied failure proves that the share fields take precedence.
  Outcome<UniqueFd> fd = openSource(*app_, fetched);
  ASSERT_FALSE(fd.ok());
  EXPECT_EQ(fd.failure(), (transferFailure{"share_denied", kPermanent}));
}

// Four rows share the close code 1001 and still end differently, so the reason text decides and
// not the number. A reason without a meaning of its own, an empty one and no close at all fall
// back to waiting with connection_lost, which keeps the job resumable.
TEST(InterruptionTest, TheSendersCloseReasonDecides) {
  struct Case {
    std::optional<runtime::WsClose> close;
    receiveFailure want;
  };
  const Case cases[] = {
      {runtime::WsClose{1001, "canceled"}, {"canceled", "canceled_by_vumo"}},
      {runtime::WsClose{1001, "source_error"}, {"waiting", "vumo_source_error"}},
      {runtime::WsClose{1001, "paused"}, {"paused_vumo", "paused"}},
      {runtime::WsClose{1001, "shutdown"}, {"waiting", "connection_lost"}},
      {runtime::WsClose{1000, ""}, {"waiting", "connection_lost"}},
      {std::nullopt, {"waiting", "connection_lost"}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(interruption(c.close), c.want) << (c.close ? c.close->reason : "none");
}

TEST_F(TransferOutcomeTest, ReceiveFailuresAreRecordedUnlessTheRunWasStoppedHere) {
  // Adds a running incoming job together with a real part file on disk, so the tests can tell
  // whether a failure keeps or removes the received bytes.
  auto incoming = [&](const std::string& part_content) {
    Job j;
    j.id = NewJobID();
    j.direction = std::string(kDirectionIn);
    j.vumo_id = device_;
    j.name = "a.bin";
    j.size = 100;
    j.state = std::string(kJobRunning);
    std::filesystem::create_directories(downloads_);
    j.part_path = PartPath(downloads_ + "/a.bin", j.id);
    WriteAll(j.part_path, part_content);
    app_->jobs().Add({j});
    return j;
  };
  // This context is never canceled, so a failure passed along with it counts as real and is
  // written to the job.
  runtime::Context live = runtime::Context::Root(clock_);

  Job waiting = incoming("x");
  finishIncoming(*app_, live, interruption(runtime::WsClose{1001, "shutdown"}), waiting.id);
  EXPECT_EQ(Get(waiting.id).state, kJobWaiting);
  EXPECT_EQ(Get(waiting.id).error, "connection_lost");
  EXPECT_TRUE(Exists(waiting.part_path)) << "kept for the resume";

  Job canceled = incoming("x");
  // Unlike the interrupted job above, a canceled one will not be resumed, so its part file goes
  // and the finish time is set.
  finishIncoming(*app_, live, interruption(runtime::WsClose{1001, "canceled"}), canceled.id);
  EXPECT_EQ(Get(canceled.id).state, kJobCanceled);
  EXPECT_EQ(Get(canceled.id).finished_at, kStartMs);
  EXPECT_FALSE(Exists(canceled.part_path));

  Job failed = incoming("x");
  finishIncoming(*app_, live, receiveFailure{"failed", "disk_full"}, failed.id);
  EXPECT_EQ(Get(failed.id).state, kJobFailed);
  EXPECT_EQ(Get(failed.id).error, "disk_full");

  // Any other error is an interruption; its text is kept.
  Job other = incoming("x");
  finishIncoming(*app_, live, receiveFailure{"", "relay_offline"}, other.id);
  EXPECT_EQ(Get(other.id).state, kJobWaiting);
  EXPECT_EQ(Get(other.id).error, "relay_offline");

  // When the run's context was canceled here, the failure is only a side effect of that stop.
  // Recording it would overwrite the state chosen by whoever stopped the run, so the job must stay
  // as it was, even for a failure that would otherwise be final.
  for (const char* cause : {"paused_by_user", "canceled_by_user", "superseded", "shutdown"}) {
    Job j = incoming("x");
    runtime::Context stopped = runtime::Context::Root(clock_);
    stopped.Cancel(Error(cause));
    finishIncoming(*app_, stopped, receiveFailure{"failed", "frame_invalid"}, j.id);
    EXPECT_EQ(Get(j.id).state, kJobRunning) << cause;
  }
  Job finished = incoming("x");
  // receiveFinished() marks a run whose completion has already settled the job, so finishIncoming
  // changes nothing. No completion ran in this test, which is why the job is still running.
  finishIncoming(*app_, live, receiveFinished(), finished.id);
  EXPECT_EQ(Get(finished.id).state, kJobRunning);
}

TEST_F(TransferOutcomeTest, AdmissionResumesOrRefusesAnEarlierJobOfTheSameId) {
  protocol::TransferMeta meta;
  meta.name = "notes.txt";
  meta.size = 5;
  meta.mod_time = kStartMs;

  // The part file's name takes the first 8 characters of the transfer id: 0123456789abcdef gives
  // notes.txt.01234567.vumopart.
  Admission fresh = prepareIncoming(*app_, device_, "0123456789abcdef", meta);
  ASSERT_EQ(fresh.code, "");
  EXPECT_EQ(fresh.job.state, kJobConnecting);
  EXPECT_EQ(fresh.job.part_path, downloads_ + "/notes.txt.01234567.vumopart");
  EXPECT_EQ(fresh.job.direction, kDirectionIn);
  ASSERT_TRUE(app_->jobs().Get("0123456789abcdef").has_value());

  struct Case {
    std::string_view state;
    std::string code;
  };
  // A job paused, canceled or done on this side refuses the sender and returns the reason as the
  // code. A failed or waiting job, or one paused by the other device, is taken up again.
  const Case cases[] = {{kJobPaused, "paused"}, {kJobCanceled, "canceled"}, {kJobDone, "already_done"},
                        {kJobFailed, ""},       {kJobWaiting, ""},          {kJobPausedVumo, ""}};
  for (const Case& c : cases) {
    // The state is set anew before each case, because an admission that succeeds may itself change
    // the stored job.
    ASSERT_TRUE(
        app_->jobs().Update("0123456789abcdef", false, [&](Job& j) { j.state = std::string(c.state); }).ok());
    Admission again = prepareIncoming(*app_, device_, "0123456789abcdef", meta);
    EXPECT_EQ(again.code, c.code) << c.state;
  }
  // The same id from another device, or aimed elsewhere, is not a resume.
  EXPECT_EQ(prepareIncoming(*app_, "otherdevice00000", "0123456789abcdef", meta).code, "meta_invalid");
  // Names that clean to nothing, or that leave the download folder.
  for (const char* name : {"...", " / ", "../x"}) {
    meta.name = name;
    // A new id each time rules out a clash with an earlier job, so the refusal can only come from
    // the name.
    Admission bad = prepareIncoming(*app_, device_, NewJobID(), meta);
    EXPECT_EQ(bad.code, "name_invalid") << name;
  }
}

// Every live job gets a part file of its own, whatever the ids and names: a
// part path that another live job holds, or that a file already occupies
// (another transfer's, or one left behind), is passed over for the next
// numbered name, so no job resumes from bytes it did not write.
TEST_F(TransferOutcomeTest, AdmissionGivesEveryJobAPartFileOfItsOwn) {
  protocol::TransferMeta meta;
  meta.name = "same.bin";
  meta.size = 5;
  meta.mod_time = kStartMs;
  // Transfer ids whose first 8 characters, those in a part file's name, agree.
  auto id = [](char c) { return "3f9a0c12" + std::string(24, c); };

  // The ids a and b agree in their first 8 characters and ask for the same file name, so both
  // would lead to one part path. The second job must get "same (1).bin", with the number placed
  // before the extension.
  Admission first = prepareIncoming(*app_, device_, id('a'), meta);
  ASSERT_EQ(first.code, "");
  EXPECT_TRUE(first.fresh);
  EXPECT_EQ(first.job.part_path, downloads_ + "/same.bin.3f9a0c12.vumopart");
  Admission second = prepareIncoming(*app_, device_, id('b'), meta);
  ASSERT_EQ(second.code, "");
  EXPECT_EQ(second.job.part_path, downloads_ + "/same (1).bin.3f9a0c12.vumopart");

  std::filesystem::create_directories(downloads_);
  // This file belongs to no job in the store, so only a look at the disk can reveal that the path
  // is taken. Its content is checked afterwards to show that it was not reused.
  WriteAll(downloads_ + "/left.bin.3f9a0c12.vumopart", "old bytes");
  meta.name = "left.bin";
  Admission third = prepareIncoming(*app_, device_, id('c'), meta);
  ASSERT_EQ(third.code, "");
  EXPECT_EQ(third.job.part_path, downloads_ + "/left (1).bin.3f9a0c12.vumopart");
  EXPECT_EQ(ReadAll(downloads_ + "/left.bin.3f9a0c12.vumopart"), "old bytes");

  // An earlier job of the id keeps the part file it has; a finished job
  // holds none.
  meta.name = "same.bin";
  Admission again = prepareIncoming(*app_, device_, id('b'), meta);
  ASSERT_EQ(again.code, "");
  EXPECT_FALSE(again.fresh);
  EXPECT_EQ(again.job.part_path, second.job.part_path);
  // Once job a is done its path is free again, and the new id d gets the name without a number,
  // although job a is still in the store.
  ASSERT_TRUE(app_->jobs().Update(id('a'), false, [](Job& j) { j.state = std::string(kJobDone); }).ok());
  EXPECT_EQ(prepareIncoming(*app_, device_, id('d'), meta).job.part_path, first.job.part_path);
}

// A name in the form of a part file is refused: published, the file would
// pass for an abandoned part file and be swept away.
TEST_F(TransferOutcomeTest, NamesInTheFormOfAPartFileAreRefused) {
  protocol::TransferMeta meta;
  meta.size = 5;
  meta.mod_time = kStartMs;
  struct Case {
    const char* name;
    std::string code;
  };
  // Only the last component of the name counts, so a folder in front does not hide the form. An id
  // in capitals, or no id at all, does not match the form and is let through.
  const Case cases[] = {{"keep.0123abcd.vumopart", "name_invalid"},
                        {"Album/keep.0123abcd.vumopart", "name_invalid"},
                        {"keep.0123ABCD.vumopart", ""},
                        {"keep.vumopart", ""}};
  for (const Case& c : cases) {
    meta.name = c.name;
    EXPECT_EQ(prepareIncoming(*app_, device_, NewJobID(), meta).code, c.code) << c.name;
  }
}

// Tests the last step of a receive. Part supplies a job whose bytes are all on disk, Trailer
// builds what the sender would claim about them, and completeFile compares the two before it
// publishes the file.
class CompletionTest : public TransferOutcomeTest {
 protected:
  // An incoming job whose part file holds `bytes`, open for completion.
  std::pair<Job, int> Part(const std::string& bytes) {
    Job j;
    j.id = NewJobID();
    j.direction = std::string(kDirectionIn);
    j.vumo_id = device_;
    j.name = "photo.jpg";
    j.size = static_cast<std::int64_t>(bytes.size());
    // A time about two minutes before the clock's differs from both the fake time and the real
    // time of writing, so a match later proves that it was set on purpose.
    j.mtime = kStartMs - 123456;
    j.state = std::string(kJobRunning);
    j.checkpoints = {{262144, Bytes{1}}};
    std::filesystem::create_directories(downloads_);
    j.part_path = PartPath(downloads_ + "/photo.jpg", j.id);
    WriteAll(j.part_path, bytes);
    app_->jobs().Add({j});
    int fd = ::open(j.part_path.c_str(), O_RDWR);
    return {j, fd};
  }
  static crypto::Digest256 Digest(const std::string& bytes) {
    crypto::Sha256 h;
    h.Update(bytes);
    return h.Final();
  }
  // Builds the 40 bytes that end a file: the size as 8 bytes, highest first, then the 32 bytes of
  // the digest. For size 5 the first seven bytes are 0 and the eighth is 5.
  static Bytes Trailer(std::uint64_t size, const crypto::Digest256& d) {
    Bytes t(8);
    for (int i = 0; i < 8; ++i) t[i] = static_cast<std::uint8_t>(size >> (56 - 8 * i));
    t.insert(t.end(), d.begin(), d.end());
    return t;
  }
};

TEST_F(CompletionTest, AVerifiedFileIsPublishedWithItsTime) {
  auto [job, fd] = Part("hello");
  const crypto::Digest256 d = Digest("hello");
  // The digest and the count 5 stand for what the receiver worked out while writing; the trailer
  // carries the sender's claim.
  Completion c = completeFile(*app_, fd, d, 5, Trailer(5, d), job.id);
  ASSERT_FALSE(c.failure.has_value()) << c.failure->code;
  EXPECT_TRUE(c.ack.ok);
  EXPECT_EQ(c.ack.saved_as, "photo.jpg");
  EXPECT_EQ(c.ack.sha256, crypto::HexEncode(ByteView(d.data(), d.size())));
  Job after = Get(job.id);
  EXPECT_EQ(after.state, kJobDone);
  // The job stores the full path, while the acknowledgement sent to the other device names only
  // the file.
  EXPECT_EQ(after.saved_as, downloads_ + "/photo.jpg");
  EXPECT_EQ(after.sha256, c.ack.sha256);
  EXPECT_TRUE(after.checkpoints.empty());
  EXPECT_EQ(ReadAll(after.saved_as), "hello");
  EXPECT_FALSE(Exists(job.part_path));
  struct stat st {};
  ASSERT_EQ(::stat(after.saved_as.c_str(), &st), 0);
  EXPECT_EQ(static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000, job.mtime);
  EXPECT_TRUE(sink_->Has({"file received", job.id}));
}

// The same bytes already under the name: that file is the result, and it
// keeps its own times (the sender's are set on the part file, which goes).
TEST_F(CompletionTest, ATwinAlreadyThereIsTheResultAndKeepsItsTimes) {
  auto [job, fd] = Part("hello");
  const std::string twin = downloads_ + "/photo.jpg";
  WriteAll(twin, "hello");
  // Access and modification time are set well before the job's own mtime, so overwriting them
  // would show in the check at the end.
  const timespec old[2] = {{1600000000, 0}, {1600000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, twin.c_str(), old, 0), 0);
  const crypto::Digest256 d = Digest("hello");
  Completion c = completeFile(*app_, fd, d, 5, Trailer(5, d), job.id);
  ASSERT_FALSE(c.failure.has_value()) << c.failure->code;
  EXPECT_EQ(c.ack.saved_as, "photo.jpg");
  EXPECT_EQ(Get(job.id).saved_as, twin);
  EXPECT_FALSE(Exists(job.part_path));
  // A numbered copy is only for a name taken by different content; here it would duplicate the
  // file.
  EXPECT_FALSE(Exists(downloads_ + "/photo (1).jpg"));
  struct stat st {};
  ASSERT_EQ(::stat(twin.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1600000000);
}

TEST_F(CompletionTest, ABadTrailerOrDigestIsRefused) {
  const crypto::Digest256 d = Digest("hello");
  struct Case {
    std::string what;
    Bytes trailer;
    std::int64_t written;
    std::string code;
    bool part_kept;
  };
  Bytes short_trailer = Trailer(5, d);
  short_trailer.pop_back();
  // The first three rows fail on length or size and keep the part file and its checkpoints. In the
  // last the sizes agree but the digests differ, so the bytes on disk are wrong somewhere; both
  // are dropped, since a resume would carry the error along.
  const Case cases[] = {
      {"a trailer of 39 bytes", short_trailer, 5, "frame_invalid", true},
      {"another size in the trailer", Trailer(6, d), 5, "frame_invalid", true},
      {"fewer bytes written", Trailer(5, d), 4, "frame_invalid", true},
      {"another digest", Trailer(5, Digest("hellp")), 5, "hash_mismatch", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto [job, fd] = Part("hello");
    Completion out = completeFile(*app_, fd, d, c.written, c.trailer, job.id);
    ASSERT_TRUE(out.failure.has_value());
    EXPECT_EQ(*out.failure, (receiveFailure{"failed", c.code}));
    EXPECT_FALSE(out.ack.ok);
    EXPECT_EQ(out.ack.error, c.code);
    EXPECT_EQ(Exists(job.part_path), c.part_kept);
    EXPECT_EQ(Get(job.id).checkpoints.empty(), !c.part_kept) << "a mismatch starts the next attempt at 0";
    EXPECT_FALSE(Exists(downloads_ + "/photo.jpg"));
  }
}

// The "files sent" summary of a burst: one line once 5 s have passed
// without a new file of the device and group, counting every file of the
// burst; a file that comes during the quiet time pushes the summary back.
class FilesSentTest : public peertest::PeerAppTest {};

TEST_F(FilesSentTest, OneSummaryFiveSecondsAfterTheBurstsLastFile) {
  StartApp();
  Job j;
  j.id = NewJobID();
  j.direction = std::string(kDirectionOut);
  j.vumo_id = "files-sent-" + NewJobID();  // the summaries are the process's
  j.group_id = "g1";
  j.group_name = "Holiday";
  j.size = 100;
  // Counts only lines that also name this test's device id, so summaries of other devices do not
  // disturb the result.
  auto summaries = [&] {
    int n = 0;
    for (const std::string& line : sink_->Lines()) {
      n += line.find("files sent") != std::string::npos && line.find(j.vumo_id) != std::string::npos;
    }
    return n;
  };
  // Moves the clock a second at a time, letting the woken tasks run.
  auto advance = [&](int secs) {
    for (int i = 0; i < secs; ++i) {
      clock_.Advance(1s);
      std::this_thread::sleep_for(50ms);
    }
  };
  // Two files at 0 s and one at 3 s put the summary at 8 s. At 6 s there must be none yet; a timer
  // fixed to the first file would already have fired at 5 s.
  logFileSent(*app_, j);
  logFileSent(*app_, j);
  advance(3);
  logFileSent(*app_, j);  // 3 s in: the summary waits until 8 s
  advance(3);
  EXPECT_EQ(summaries(), 0) << LogText();
  // Waits for up to 20 more fake seconds instead of exactly 2, so a task that is scheduled late
  // does not fail the test.
  for (int i = 0; i < 20 && summaries() == 0; ++i) advance(1);
  ASSERT_EQ(summaries(), 1) << LogText();
  // Three files of 100 bytes make 300, and the group's name stands as the path.
  EXPECT_TRUE(sink_->Has({"files sent", "files=3", "bytes=300", "path=Holiday"})) << LogText();
  // The files span 3 s, from 0 to 3, so the quiet time of 5 s must not be reported as the
  // duration.
  EXPECT_FALSE(sink_->Has({"files sent", "duration=5s"})) << LogText();
  // A later file starts a burst of its own.
  logFileSent(*app_, j);
  for (int i = 0; i < 20 && summaries() == 1; ++i) advance(1);
  EXPECT_EQ(summaries(), 2) << LogText();
  // One file and 100 bytes show that the counters began again instead of going on from 3 and 300.
  EXPECT_TRUE(sink_->Has({"files sent", "files=1", "bytes=100"})) << LogText();
}

}  // namespace
}  // namespace vumo::app::transfer
