/*
 * Exercises the engine's job control against the fixture's store, fake transfers and recorded
 * outgoing envelopes. Most tests put a job straight into the state they need, run one operation to
 * its end and then read the stored job, the sent envelopes and the files on disk. Where a live run
 * matters, StartRun lets the scheduler start one first, so that stopping it can be observed.
 * Notices to the other device are followed through their whole life: recorded on the job, sent if
 * the device is online, and cleared only after a successful send.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "app/engine/engine_fixture.hpp"
#include "protocol/transfer.hpp"

namespace vumo::app {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::EngineTest;

// Every state the operation table and the ClearFinished test go through; a new job state belongs
// here too, or those tests will not cover it.
const std::vector<std::string> kStates = {"queued", "connecting",  "running", "waiting", "retrying",
                                          "paused", "paused_vumo", "done",    "failed",  "canceled"};

class ControlTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    Start();
  }

  // Writes the state straight into the store, so a job made as "running" has no run behind it. The
  // error, attempts, next attempt and rate get non-zero values so that a test can tell which of
  // them an operation cleared and which it left.
  Job Make(const std::string& direction, const std::string& state, const std::string& device = "") {
    Job j = Queue(device.empty() ? dev_a_ : device, 10, state);
    auto u = app_->jobs().Update(j.id, false, [&](Job& x) {
      x.direction = direction;
      x.error = "connection_lost";
      x.attempts = 3;
      x.next_attempt_at = 99;
      x.rate = 5;
    });
    return *u;
  }
  // Picks the operation by name, so that one table can drive all five. An unknown name fails the
  // test instead of passing as Ok.
  Status Do(const std::string& op, const std::string& id) {
    if (op == "pause") return Block(engine_->Pause(id));
    if (op == "resume") return Block(engine_->Resume(id));
    if (op == "retry") return Block(engine_->Retry(id));
    if (op == "cancel") return Block(engine_->Cancel(id));
    if (op == "remove") return Block(engine_->Remove(id));
    ADD_FAILURE() << op;
    return Ok();
  }
  // A running single send of the job, as the scheduler starts it.
  void StartRun(const Job& j) {
    // The starts so far are counted before scheduling, so the wait below is for a new start and
    // not for one left from an earlier run.
    const auto n = transfers_->Starts().size();
    Schedule();
    ASSERT_TRUE(transfers_->WaitStarts(n + 1));
    ASSERT_EQ(transfers_->Starts().back().ids, std::vector<std::string>{j.id});
  }
  // Writes each envelope as type>device, such as "cancel>" followed by the device id, so that one
  // comparison checks both what was sent and to whom.
  std::vector<std::string> SentTypes() {
    std::vector<std::string> v;
    for (const auto& e : Sent()) v.push_back(e.type + ">" + e.to);
    return v;
  }
};

TEST_F(ControlTest, EachOperationAllowsItsStatesAndRefusesTheOthers) {
  struct Op {
    std::string name;
    std::set<std::string> allowed;
    // The state afterwards, per direction ("gone" = removed).
    std::string out_after;
    std::string in_after;
  };
  const std::vector<Op> ops = {
      {"pause",
       {"queued", "connecting", "running", "waiting", "retrying", "paused_vumo"},
       "paused",
       "paused"},
      {"resume", {"paused", "paused_vumo", "failed", "retrying", "waiting"}, "queued", "waiting"},
      {"retry", {"failed", "retrying", "paused_vumo"}, "queued", "waiting"},
      {"cancel",
       {"queued", "connecting", "running", "waiting", "retrying", "paused", "paused_vumo", "failed"},
       "canceled",
       "canceled"},
      {"remove", {"done", "failed", "canceled"}, "gone", "gone"},
  };
  for (const Op& op : ops) {
    // An unknown id is reported as such before any state is looked at.
    EXPECT_EQ(Do(op.name, "never-there").error().code(), "job_unknown") << op.name;
    for (const std::string dir : {"out", "in"}) {
      for (const std::string& state : kStates) {
        // A fresh job for each combination, so no result depends on what an earlier operation left
        // behind.
        Job j = Make(dir, state);
        Status st = Do(op.name, j.id);
        const std::string what = op.name + " " + dir + " " + state;
        if (!op.allowed.count(state)) {
          ASSERT_FALSE(st.ok()) << what;
          EXPECT_EQ(st.error().code(), "job_state_invalid") << what;
          // Compares the whole job, not just its state: a refusal must come before the first write
          // to the store.
          EXPECT_EQ(*app_->jobs().Get(j.id), j) << what << ": nothing changed";
          continue;
        }
        ASSERT_TRUE(st.ok()) << what << ": " << st.error().text();
        // The direction matters for resume and retry: an outgoing job can be queued here, while an
        // incoming one has to wait until the sender offers the file again.
        EXPECT_EQ(State(j.id), dir == "out" ? op.out_after : op.in_after) << what;
      }
    }
  }
}

TEST_F(ControlTest, WhatEachOperationClears) {
  Job paused = Make("out", "running");
  ASSERT_TRUE(Do("pause", paused.id).ok());
  Job p = *app_->jobs().Get(paused.id);
  EXPECT_EQ(p.rate, 0);
  EXPECT_EQ(p.next_attempt_at, 0);
  // Pause leaves the error alone; it is Resume, below, that clears it together with the attempts.
  EXPECT_EQ(p.error, "connection_lost") << "the last error stays visible";

  ASSERT_TRUE(Do("resume", paused.id).ok());
  Job r = *app_->jobs().Get(paused.id);
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.attempts, 0);
  EXPECT_EQ(r.next_attempt_at, 0);
  // Resume of an outgoing job ends in Kick; without it the queued job would sit there until
  // something else woke the scheduler.
  EXPECT_TRUE(app_->kick().TryConsume()) << "the scheduler is woken";

  Job c = Make("out", "failed");
  ASSERT_TRUE(Do("cancel", c.id).ok());
  Job x = *app_->jobs().Get(c.id);
  EXPECT_EQ(x.error, "");
  EXPECT_EQ(x.rate, 0);
  EXPECT_EQ(x.finished_at, NowMs());
}

TEST_F(ControlTest, PauseAndCancelStopARunWithTheirCause) {
  Job a = Queue(dev_a_);
  StartRun(a);
  ASSERT_TRUE(Do("pause", a.id).ok());
  EXPECT_EQ(transfers_->Cause(a.id), "paused_by_user");
  EXPECT_EQ(State(a.id), "paused") << "the stopped run left the job to Pause";
  // Can be checked without waiting because Pause awaits stopRun before it writes the paused state.
  // In the other order, the ending run could still write over that state.
  EXPECT_EQ(app_->runningOut(), 0) << "Pause waited for the run to end";

  Job b = Queue(dev_a_);
  StartRun(b);
  ASSERT_TRUE(Do("cancel", b.id).ok());
  EXPECT_EQ(transfers_->Cause(b.id), "canceled_by_user");
  EXPECT_EQ(State(b.id), "canceled");
  EXPECT_EQ(app_->runningOut(), 0);
}

TEST_F(ControlTest, ACancelWhileTheDeviceIsOfflineIsOwedAndSentLater) {
  Job j = Queue(dev_b_);
  StartRun(j);  // started before the device went away
  SetOnline(dev_b_, false);
  ASSERT_TRUE(Do("cancel", j.id).ok());
  EXPECT_EQ(State(j.id), "canceled") << "at once";
  Job owed = *app_->jobs().Get(j.id);
  // notifyVumo records the word on the job before it asks whether the device is online, so an
  // offline device or a failed send does not lose the notice.
  EXPECT_EQ(owed.notify_vumo, "cancel");
  EXPECT_TRUE(Sent().empty());

  // The device comes online: the presence handling sends what is owed.
  SetOnline(dev_b_, true);
  // Called with the copy read earlier: the envelope is built from that copy, and the stored notice
  // is then cleared because it still holds the same word.
  Block(engine_->sendNotification(owed));
  ASSERT_EQ(Sent().size(), 1u);
  const protocol::Envelope e = Sent()[0];
  EXPECT_EQ(e.type, "cancel");
  EXPECT_EQ(e.to, dev_b_);
  auto body = protocol::DecodeBody<protocol::Cancel>(e);
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(body->transfer_id, j.id);
  EXPECT_EQ(body->reason, "canceled");
  EXPECT_EQ(app_->jobs().Get(j.id)->notify_vumo, "") << "cleared once sent";
}

TEST_F(ControlTest, NoticesAreClearedOnlyWhenSentAndUnchanged) {
  Job j = Make("out", "failed");
  // Online: sent at once.
  ASSERT_TRUE(Do("cancel", j.id).ok());
  EXPECT_EQ(SentTypes(), std::vector<std::string>{"cancel>" + dev_a_});
  EXPECT_EQ(app_->jobs().Get(j.id)->notify_vumo, "");

  // A failed send leaves the notice owed.
  Job k = Make("in", "paused_vumo");
  {
    std::lock_guard lk(mu_);
    send_fails_ = true;
  }
  // Resume succeeds although the send fails: the state change is already stored, and the notice is
  // left to a later attempt.
  ASSERT_TRUE(Do("resume", k.id).ok());
  EXPECT_EQ(app_->jobs().Get(k.id)->notify_vumo, "resume");
  {
    std::lock_guard lk(mu_);
    send_fails_ = false;
  }
  // A newer notice recorded meanwhile survives the older one's send.
  Job stale = *app_->jobs().Get(k.id);
  // The copy still says "resume" while the store now says "cancel". After the send the two words
  // differ, so the store keeps the cancel; clearing it blindly would mean the other device never
  // hears of it.
  ASSERT_TRUE(app_->jobs().Update(k.id, false, [](Job& x) { x.notify_vumo = "cancel"; }).ok());
  Block(engine_->sendNotification(stale));
  EXPECT_EQ(app_->jobs().Get(k.id)->notify_vumo, "cancel");
}

TEST_F(ControlTest, ResumingAnIncomingJobAsksTheSender) {
  Job in = Make("in", "paused_vumo");
  ASSERT_TRUE(Do("resume", in.id).ok());
  EXPECT_EQ(State(in.id), "waiting");
  EXPECT_EQ(app_->jobs().Get(in.id)->error, "");
  ASSERT_EQ(Sent().size(), 1u);
  EXPECT_EQ(Sent()[0].type, "resume");
  auto body = protocol::DecodeBody<protocol::Resume>(Sent()[0]);
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(body->transfer_id, in.id);
  // The engine fills in only the transfer id of the resume, so this flag keeps its default.
  EXPECT_FALSE(body->direct_open);
  EXPECT_EQ(app_->jobs().Get(in.id)->notify_vumo, "");
}

// A remote resume has to pass three checks: the job belongs to the asking device, it is outgoing,
// and its state is one the remote side may restart. The paused case is the one that differs from a
// local Resume, which does accept it.
TEST_F(ControlTest, RemoteResumeOnlyForTheDevicesOwnUnpausedOutgoingJob) {
  struct Case {
    std::string direction, state, from;
    std::string after;
  };
  const std::vector<Case> cases = {
      {"out", "failed", "a", "queued"},   {"out", "waiting", "a", "queued"},
      {"out", "retrying", "a", "queued"}, {"out", "paused_vumo", "a", "queued"},
      {"out", "paused", "a", "paused"},   {"out", "done", "a", "done"},
      {"out", "failed", "b", "failed"},   {"in", "paused_vumo", "a", "paused_vumo"},
  };
  for (const Case& c : cases) {
    Job j = Make(c.direction, c.state);
    // The call returns nothing, so a refused request can only be seen by the state staying as it
    // was.
    engine_->handleRemoteResume(c.from == "a" ? dev_a_ : dev_b_, j.id);
    EXPECT_EQ(State(j.id), c.after) << c.direction << " " << c.state << " from " << c.from;
    if (c.after == "queued") {
      Job x = *app_->jobs().Get(j.id);
      EXPECT_EQ(x.error, "");
      EXPECT_EQ(x.attempts, 0);
      EXPECT_EQ(x.next_attempt_at, 0);
    }
  }
  // An id that is not in the store is ignored without an error.
  engine_->handleRemoteResume(dev_a_, "never-there");
}

TEST_F(ControlTest, RemoteCancelOnlyFromTheJobsOwnDevice) {
  Job j = Queue(dev_a_);
  StartRun(j);
  Block(engine_->handleRemoteCancel(dev_b_, j.id));
  EXPECT_EQ(State(j.id), "connecting") << "another device cannot cancel it";
  // The run still counts as active: the device check comes before stopRun, so a foreign cancel
  // does not even interrupt the transfer.
  EXPECT_EQ(app_->runningOut(), 1);

  // Puts an owed notice on the job first; otherwise the empty field below would prove nothing.
  ASSERT_TRUE(app_->jobs().Update(j.id, false, [](Job& x) { x.notify_vumo = "resume"; }).ok());
  Block(engine_->handleRemoteCancel(dev_a_, j.id));
  Job x = *app_->jobs().Get(j.id);
  EXPECT_EQ(x.state, "canceled");
  EXPECT_EQ(x.error, "canceled_by_vumo");
  EXPECT_EQ(x.notify_vumo, "") << "nothing is owed to a device that canceled";
  EXPECT_EQ(x.finished_at, NowMs());
  // The run is stopped with the same cause as for a local cancel; only the error stored on the job
  // tells the two apart.
  EXPECT_EQ(transfers_->Cause(j.id), "canceled_by_user");
  EXPECT_TRUE(Sent().empty()) << "nothing is sent back";

  // Incoming jobs too; done ones stay done.
  Job in = Make("in", "running");
  Block(engine_->handleRemoteCancel(dev_a_, in.id));
  EXPECT_EQ(State(in.id), "canceled");
  Job done = Make("out", "done");
  Block(engine_->handleRemoteCancel(dev_a_, done.id));
  EXPECT_EQ(State(done.id), "done");
}

TEST_F(ControlTest, LocalDataGoesWithTheJobButNeverAUsersFile) {
  const std::string spool = app_->spool();
  // Makes an outgoing job whose source is a real file inside the spool, so that deleting it can be
  // seen on disk.
  auto spooled = [&](const std::string& state) {
    Job j = Make("out", state);
    const std::string path = spool + "/" + NewJobID();
    WriteAll(path, "copy");
    EXPECT_TRUE(app_->jobs()
                    .Update(j.id, false,
                            [&](Job& x) {
                              x.spooled = true;
                              x.source_path = path;
                            })
                    .ok());
    return *app_->jobs().Get(j.id);
  };
  // Canceling a failed upload deletes its spool copy.
  Job upload = spooled("failed");
  ASSERT_TRUE(Do("cancel", upload.id).ok());
  EXPECT_FALSE(Exists(upload.source_path));
  // This callback comes from Cancel, which is given by the local user; handleRemoteCancel does not
  // make it.
  EXPECT_EQ(backup_told_, std::vector<std::string>{upload.id}) << "the photo backup hears of it";

  // A user's own file is never touched, nor a spooled path outside the spool.
  WriteAll(Path("mine.txt"), "mine");
  Job picked = Make("out", "failed");
  ASSERT_TRUE(app_->jobs().Update(picked.id, false, [&](Job& x) { x.source_path = Path("mine.txt"); }).ok());
  ASSERT_TRUE(Do("cancel", picked.id).ok());
  EXPECT_TRUE(Exists(Path("mine.txt")));
  // Marked as spooled, but its path lies elsewhere. The flag alone must not be enough to delete a
  // file, so discardLocalData also checks that the path is inside the spool.
  Job odd = Make("out", "failed");
  ASSERT_TRUE(app_->jobs()
                  .Update(odd.id, false,
                          [&](Job& x) {
                            x.spooled = true;
                            x.source_path = Path("mine.txt");
                          })
                  .ok());
  ASSERT_TRUE(Do("cancel", odd.id).ok());
  EXPECT_TRUE(Exists(Path("mine.txt")));

  // Canceling a failed incoming job deletes its part file.
  Job in = Make("in", "failed");
  ASSERT_TRUE(app_->jobs().Update(in.id, false, [&](Job& x) { x.part_path = Path("x.vumopart"); }).ok());
  ASSERT_TRUE(Do("cancel", in.id).ok());
  // Incoming data is not unlinked here by the engine but handed to the transfers, whose fake notes
  // the job id. That is why the test needs no part file on disk.
  EXPECT_EQ(transfers_->Parts(), std::vector<std::string>{in.id});

  // Removing a failed job discards its copy; a done one has none to keep.
  Job failed = spooled("failed");
  // Unlike Cancel, which keeps the job in the list as canceled, Remove deletes the copy and then
  // the job itself.
  ASSERT_TRUE(Do("remove", failed.id).ok());
  EXPECT_FALSE(Exists(failed.source_path));
  EXPECT_EQ(State(failed.id), "gone");
}

TEST_F(ControlTest, ClearFinishedRemovesOnlyFinishedJobs) {
  std::map<std::string, std::string> ids;  // state -> id
  // One job in each state, so the sweep has both jobs to remove and jobs to leave alone.
  for (const std::string& s : kStates) ids[s] = Make("out", s).id;
  const std::string copy = app_->spool() + "/failed-copy";
  WriteAll(copy, "c");
  ASSERT_TRUE(app_->jobs()
                  .Update(ids["failed"], false,
                          [&](Job& x) {
                            x.spooled = true;
                            x.source_path = copy;
                          })
                  .ok());
  ASSERT_TRUE(Block(engine_->ClearFinished()).ok());
  for (const auto& [state, id] : ids) {
    // Failed counts as finished although it can still be retried; clearing it gives up that retry,
    // which is why its spool copy goes as well.
    const bool finished = state == "done" || state == "failed" || state == "canceled";
    EXPECT_EQ(State(id), finished ? "gone" : state) << state;
  }
  EXPECT_FALSE(Exists(copy));
}

TEST_F(ControlTest, RetryAfterTheSourceChangedMakesANewJob) {
  const std::string src = Path("report.pdf");
  WriteAll(src, "version one");
  // Queued through the real path, so that the name and size on the job come from the file and the
  // later comparison means something.
  auto queued = Block(engine_->EnqueuePaths(dev_a_, {src}));
  ASSERT_TRUE(queued.ok());
  Job old = app_->jobs().Select([](const Job&) { return true; })[0];
  // A second job shows where the replacement lands: it is added as new and does not take the old
  // one's place.
  Job other = Queue(dev_a_);  // queued after it
  ASSERT_TRUE(app_->jobs()
                  .Update(old.id, false,
                          [](Job& x) {
                            x.state = "failed";
                            x.error = "source_changed";
                            // Set only to show that it is dropped: the replacement is built
                            // afresh, and only chosen fields, such as the share ones, are copied
                            // over.
                            x.direct_only = true;
                            x.share_id = kShare;
                            x.share_dir = "Docs";
                          })
                  .ok());
  WriteAll(src, "version two, longer");
  ASSERT_TRUE(Do("retry", old.id).ok());

  auto jobs = app_->jobs().Select([](const Job&) { return true; });
  // The device is online, so the cancel goes out at once and nothing is owed any more; only then
  // may the old job be removed.
  ASSERT_EQ(jobs.size(), 2u) << "the old job is gone once its cancel went out";
  EXPECT_EQ(jobs[0].id, other.id);
  const Job& fresh = jobs[1];  // at the end of the queue
  EXPECT_NE(fresh.id, old.id);
  EXPECT_EQ(fresh.state, "queued");
  // The 19 bytes of "version two, longer", so the size was read again from disk and not copied
  // from the old job.
  EXPECT_EQ(fresh.size, 19);
  EXPECT_EQ(fresh.name, "report.pdf");
  EXPECT_EQ(fresh.share_id, kShare);
  EXPECT_EQ(fresh.share_dir, "Docs");
  EXPECT_FALSE(fresh.direct_only) << "other flags are not carried over";
  ASSERT_EQ(Sent().size(), 1u);
  EXPECT_EQ(Sent()[0].type, "cancel");
  EXPECT_EQ(protocol::DecodeBody<protocol::Cancel>(Sent()[0])->transfer_id, old.id);
}

TEST_F(ControlTest, RetryAfterTheSourceChangedWhileTheDeviceIsOffline) {
  SetOnline(dev_b_, false);
  const std::string src = Path("a.bin");
  WriteAll(src, "1");
  Job old = Make("out", "failed", dev_b_);
  ASSERT_TRUE(app_->jobs()
                  .Update(old.id, false,
                          [&](Job& x) {
                            x.error = "source_changed";
                            x.source_path = src;
                          })
                  .ok());
  ASSERT_TRUE(Do("retry", old.id).ok());
  Job kept = *app_->jobs().Get(old.id);
  // The old job has to stay because it carries the unsent cancel; removing it would lose the
  // notice, and the receiver would keep the old transfer.
  EXPECT_EQ(kept.state, "canceled");
  EXPECT_EQ(kept.error, "replaced_by_new_version");
  EXPECT_EQ(kept.notify_vumo, "cancel") << "the notice goes out when the device is back";
  // The one queued job is the replacement, which is added without waiting for the device to
  // return.
  EXPECT_EQ(app_->jobs().Select([](const Job& j) { return j.state == "queued"; }).size(), 1u);

  // A source that is gone cannot be restarted.
  Job gone = Make("out", "failed");
  ASSERT_TRUE(app_->jobs()
                  .Update(gone.id, false,
                          [&](Job& x) {
                            x.error = "source_changed";
                            x.source_path = Path("deleted.bin");
                          })
                  .ok());
  Status st = Do("retry", gone.id);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().code(), "source_invalid");
  // The source is examined before anything is added or canceled, so a missing file leaves the old
  // job failed, as it was.
  EXPECT_EQ(State(gone.id), "failed");
}

}  // namespace
}  // namespace vumo::app
