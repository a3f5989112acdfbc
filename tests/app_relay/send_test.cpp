// Single files between two application objects in this process through a
// vumo-relay process, each device with its real scheduler, transfer engine
// and offer handler: files queued on one arrive byte-identical on the other
// with their modification time, a cut pipe resumes from the receiver's part
// file, a damaged frame is refused and sent again, refusals end the sender's
// job as they should, and a refusal that claims the file is already there
// counts only with the receiver's sealed proof.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/common/test_tempdir.hpp"
#include "app/core/app.hpp"
#include "app/engine/engine.hpp"
#include "app/net/app_relay.hpp"
#include "app/pipe/opener.hpp"
#include "app/store/job.hpp"
#include "app/transfer/protocol.hpp"
#include "app/transfer/service.hpp"
#include "applog/memory_sink.hpp"
#include "crypto/encoding.hpp"
#include "crypto/hash.hpp"
#include "pipe_wrap.hpp"
#include "relay_testing/client.hpp"
#include "runtime/testing.hpp"
#include "runtime/timer.hpp"
#include "seal/ack.hpp"
#include "seal/frames.hpp"
#include "seal/keys.hpp"
#include "transfer_fixture.hpp"

namespace vumo {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using relay::testing::RelayProcess;
using runtime::Context;
using namespace app::testing;

class AppSendTest : public app::testing::TransferFixture {
 protected:
  // A new pair, a relay started with `faults`, and one file of `content`
  // sent from the first device to the second through it; returns the job's
  // id once the file has arrived intact and no part file is left.
  std::string DeliveredDespite(std::vector<std::string> faults, const std::string& name,
                               std::string content) {
    RestartRelay(std::move(faults));
    auto [pa, pb] = Pair();
    a_ = pa;
    b_ = pb;
    const std::string path = Source(name, std::move(content), 1700000000000);
    const std::string id = Queue(*a_, *b_, path);
    ExpectDelivered(*a_, *b_, id, path);
    EXPECT_TRUE(PartFiles(b_->downloads).empty());
    return id;
  }

  Device* a_ = nullptr;
  Device* b_ = nullptr;
};

TEST_F(AppSendTest, FilesOfEverySizeArriveIntactAndTheRelaySeesNoNameNorContent) {
  char obs[] = "/tmp/vumo-app-send-observe-XXXXXX";
  int fd = ::mkstemp(obs);
  ASSERT_GE(fd, 0);
  ::close(fd);
  RestartRelay({"--observe", obs});
  auto [pa, pb] = Pair();
  Device& a = *pa;
  Device& b = *pb;

  struct Case {
    std::size_t size;
    const char* name;
  };
  const Case cases[] = {{0, "empty-zqxv.bin"},
                        {1, "one-zqxv.bin"},
                        {262144, "chunk-zqxv.bin"},
                        {262145, "chunk-and-one-zqxv.bin"},
                        {(3u << 20) + 7, "three-mib-zqxv.bin"}};
  std::vector<std::pair<std::string, std::string>> sent;
  std::int64_t mtime = 1700000000123;
  for (const Case& c : cases) {
    std::string path =
        Source(c.name, Content(c.size, static_cast<std::uint32_t>(c.size) + 7, "MARKER-kq81"), mtime += 1111);
    sent.emplace_back(Queue(a, b, path), path);
  }
  for (auto& [id, path] : sent) {
    SCOPED_TRACE(path);
    ExpectDelivered(a, b, id, path);
    EXPECT_EQ(a.job(id)->error, "");
  }
  EXPECT_TRUE(PartFiles(b.downloads).empty());
  EXPECT_TRUE(a.sink->Has({"files sent"}) || Within([&] { return a.sink->Has({"files sent"}); }, 30s));

  // The relay carried sealed bytes only.
  const std::string seen = ReadAll(obs);
  ::unlink(obs);
  EXPECT_FALSE(seen.empty());
  EXPECT_EQ(seen.find("zqxv"), std::string::npos);
  EXPECT_EQ(seen.find("MARKER-kq81"), std::string::npos);
}

TEST_F(AppSendTest, ACutPipeResumesFromTheReceiversPartFile) {
  // The first pipe is cut after 1.5 MiB from the sender.
  const std::string id = DeliveredDespite({"--pipe-fault", "cut=1572864", "--pipe-fault", "pipes=1"},
                                          "resume.bin", Content(5u << 20, 99, "M"));
  Device& a = *a_;
  Device& b = *b_;
  std::vector<std::int64_t> offsets = Accepted(b, id);
  ASSERT_GE(offsets.size(), 2u) << b.sink->Text();
  EXPECT_EQ(offsets.front(), 0);
  EXPECT_GT(offsets.back(), 0);
  EXPECT_LT(offsets.back(), 5 << 20);
  EXPECT_EQ(offsets.back() % 262144, 0);
  EXPECT_TRUE(a.sink->Has({"send attempt ended", id}));
}

TEST_F(AppSendTest, ADamagedFrameIsRefusedAndTheFileSentAgain) {
  // One byte of the first pipe's first frame is flipped on its way.
  const std::string id = DeliveredDespite({"--pipe-fault", "flip=1000", "--pipe-fault", "pipes=1"},
                                          "flip.bin", Content(600000, 5, "M"));
  EXPECT_TRUE(a_->sink->Has({"send attempt ended", id, "error=frame_invalid"}));
}

// A frame damaged in the middle of the file: the frames before it were
// opened and may still wait to be written when the damage is found; every
// one of them is written and kept, so the next attempt resumes exactly at
// the damaged frame's chunk.
TEST_F(AppSendTest, AFrameDamagedMidFileKeepsEveryChunkBeforeIt) {
  constexpr std::int64_t kSealedChunk = 262144 + static_cast<std::int64_t>(seal::kFrameOverhead);
  constexpr std::int64_t kDamaged = 9;  // the tenth frame
  const std::string id = DeliveredDespite(
      {"--pipe-fault", "flip=" + std::to_string(kDamaged * kSealedChunk + 5000), "--pipe-fault", "pipes=1"},
      "midflip.bin", Content(4u << 20, 17, "M"));
  EXPECT_TRUE(a_->sink->Has({"send attempt ended", id, "error=frame_invalid"}));
  const std::vector<std::int64_t> offsets = Accepted(*b_, id);
  ASSERT_EQ(offsets.size(), 2u) << b_->sink->Text();
  EXPECT_EQ(offsets[0], 0);
  EXPECT_EQ(offsets[1], kDamaged * 262144);
}

// The receiver's disk refuses the data: its close with the write stage's
// reason reaches the sender, whose job fails for good instead of being
// retried as a lost pipe.
TEST_F(AppSendTest, AWriteFailureOnTheReceiverFailsTheSendersJob) {
  // Frames are held back on the relay, so the receiver waits in a read of
  // the pipe when its write fails.
  RestartRelay({"--pipe-fault", "delay=20"});
  auto [pa, pb] = Pair();
  Device& a = *pa;
  Device& b = *pb;
  const std::string path = Source("refused.bin", Content(3u << 20, 31, "M"), 1700000000000);
  // Files of this process stop at 256 KiB: the receiver's first flush of
  // its part file fails (the sender only reads; the job stores' files are
  // smaller).
  app::testing::ScopedWriteFailure full(256 << 10);
  const std::string id = Queue(a, b, path);
  ASSERT_TRUE(Patiently([&] {
    auto j = a.job(id);
    return j && (j->state == app::kJobFailed || (j->state == app::kJobRetrying && j->attempts > 0));
  }));
  EXPECT_EQ(a.job(id)->state, app::kJobFailed) << a.job(id)->error;
  EXPECT_EQ(a.job(id)->error, "vumo_write_failed");
  ASSERT_TRUE(EndsIn(b, id, app::kJobFailed));
  EXPECT_EQ(b.job(id)->error, "write_failed");
}

TEST_F(AppSendTest, PauseResumeAndACancelByTheReceiver) {
  // Frames are held back on the relay, so the file is still on its way.
  RestartRelay({"--pipe-fault", "delay=20"});
  auto [pa, pb] = Pair();
  Device& a = *pa;
  Device& b = *pb;
  // Both ends run the job: the receiver's pipe is open, and the sender's is
  // too with the close on a stop in place. A receiver that runs alone may be
  // waiting for a sender still opening its pipe: a stop then has no pipe
  // to close, and the other side learns nothing but a lost pipe.
  auto running = [&](const std::string& id) {
    return Patiently([&] {
      auto out = a.job(id);
      auto in = b.job(id);
      return out && in && out->state == app::kJobRunning && in->state == app::kJobRunning;
    });
  };

  // The sender pauses: the receiver records the pause; a resume finishes
  // the file from where it stopped.
  const std::string path = Source("paused.bin", Content(24u << 20, 17, "M"), 1700000000000);
  const std::string id = Queue(a, b, path);
  ASSERT_TRUE(running(id));
  ASSERT_TRUE(Block(a.app->engine().Pause(id)).ok());
  EXPECT_EQ(a.job(id)->state, app::kJobPaused);
  ASSERT_TRUE(EndsIn(b, id, app::kJobPausedVumo)) << b.job(id)->state << " " << b.job(id)->error;
  EXPECT_EQ(b.job(id)->error, "paused");
  ASSERT_TRUE(Block(a.app->engine().Resume(id)).ok());
  ExpectDelivered(a, b, id, path);
  std::vector<std::int64_t> offsets = Accepted(b, id);
  ASSERT_EQ(offsets.size(), 2u);
  EXPECT_EQ(offsets[0], 0);

  // The receiver cancels: the sender's job ends canceled, and the part file
  // is gone.
  const std::string other = Queue(a, b, Source("canceled.bin", Content(24u << 20, 18, "M"), 1700000000000));
  ASSERT_TRUE(running(other));
  const std::string part = b.job(other)->part_path;
  ASSERT_TRUE(Block(b.app->engine().Cancel(other)).ok());
  ASSERT_TRUE(EndsIn(a, other, app::kJobCanceled));
  EXPECT_EQ(a.job(other)->error, "canceled_by_vumo");
  EXPECT_EQ(b.job(other)->state, app::kJobCanceled);
  EXPECT_FALSE(fs::exists(part));
}

// Two transfers of one name whose ids agree in the 8 characters a part
// file's name carries: the first is paused half-way, leaving its part file;
// the second must not resume from (and then delete) it. Each file arrives
// whole, and the first resumes from its own bytes.
TEST_F(AppSendTest, TransfersWhosePartNamesCollideEachKeepTheirOwnPartFile) {
  // Frames are held back on the relay, so the first file is still on its
  // way when it is paused.
  RestartRelay({"--pipe-fault", "delay=20"});
  auto [pa, pb] = Pair();
  Device& a = *pa;
  Device& b = *pb;

  auto add = [&](const std::string& path, char fill) {
    app::Job j;
    j.id = "3f9a0c12" + std::string(24, fill);
    j.direction = std::string(app::kDirectionOut);
    j.vumo_id = b.id();
    j.name = "same.bin";
    j.size = static_cast<std::int64_t>(fs::file_size(path));
    j.mtime = MtimeMs(path);
    j.source_path = path;
    j.state = std::string(app::kJobQueued);
    a.app->jobs().Add({j});
    a.app->Kick();
    return j.id;
  };
  const std::string first = Source("one/same.bin", Content(32u << 20, 91, "M"), 1700000000000);
  const std::string second = Source("two/same.bin", Content(3u << 20, 92, "M"), 1700000000000);

  const std::string id1 = add(first, 'a');
  ASSERT_TRUE(Patiently([&] {
    auto out = a.job(id1);
    auto in = b.job(id1);
    return out && in && out->state == app::kJobRunning && in->transferred >= (1 << 20);
  }));
  ASSERT_TRUE(Block(a.app->engine().Pause(id1)).ok());
  ASSERT_TRUE(EndsIn(b, id1, app::kJobPausedVumo));
  ASSERT_FALSE(PartFiles(b.downloads).empty());

  const std::string id2 = add(second, 'b');
  ExpectDelivered(a, b, id2, second);
  EXPECT_NE(b.job(id2)->part_path, b.job(id1)->part_path);

  ASSERT_TRUE(Block(a.app->engine().Resume(id1)).ok());
  ExpectDelivered(a, b, id1, first);
  std::vector<std::int64_t> offsets = Accepted(b, id1);
  ASSERT_EQ(offsets.size(), 2u);
  EXPECT_GT(offsets[1], 0) << "resumed from its own part file";
  EXPECT_NE(b.job(id1)->saved_as, b.job(id2)->saved_as);
  EXPECT_TRUE(PartFiles(b.downloads).empty());
}

// A sending device's pipes, whose closes wait until the test lets them go:
// a close that a slow path holds behind the data before it, for as long as
// the test likes. Each pipe takes the gate current when it opened.
struct CloseGate {
  runtime::Event held;  // a close is waiting
  runtime::Event open;  // closes may go
  std::mutex mu;
  runtime::WsConnPtr pipe;  // the pipe behind the last wrapped one
  bool Dropped() {
    std::lock_guard lk(mu);
    return pipe && !pipe->IsOpen();
  }
};

// The gate the next pipe takes (set by the test, read by the device).
class CurrentGate {
 public:
  void Set(std::shared_ptr<CloseGate> g) {
    std::lock_guard lk(mu_);
    gate_ = std::move(g);
  }
  std::shared_ptr<CloseGate> Get() {
    std::lock_guard lk(mu_);
    return gate_ ? gate_ : std::make_shared<CloseGate>();
  }

 private:
  std::mutex mu_;
  std::shared_ptr<CloseGate> gate_;
};

class GatedCloseConn final : public ForwardingConn {
 public:
  GatedCloseConn(runtime::WsConnPtr inner, std::shared_ptr<CloseGate> gate)
      : ForwardingConn(std::move(inner)), gate_(std::move(gate)) {}

  // Paced, so that a file is still on its way when the test stops it.
  asio::awaitable<Status> Write(const Context& ctx, runtime::WsType type, ByteView data) override {
    Status slept = co_await runtime::Sleep(ctx, 20ms);
    if (!slept.ok()) co_return slept;
    co_return co_await inner_->Write(ctx, type, data);
  }
  asio::awaitable<Status> Close(const Context& ctx, std::uint16_t code, std::string_view reason) override {
    const std::string why(reason);
    gate_->held.Set();
    (void)co_await gate_->open.Wait(ctx);
    co_return co_await inner_->Close(ctx, code, why);
  }
  void CloseNow() override {
    // A dropped pipe has no close left to hold.
    gate_->open.Set();
    inner_->CloseNow();
  }

 private:
  std::shared_ptr<CloseGate> gate_;
};

// The job pipes take the gate current when they open.
std::shared_ptr<app::Pipes> GatedClosePipes(std::shared_ptr<app::Pipes> inner,
                                            std::shared_ptr<CurrentGate> current) {
  auto wrap = [current](runtime::WsConnPtr c) -> runtime::WsConnPtr {
    std::shared_ptr<CloseGate> gate = current->Get();
    {
      std::lock_guard lk(gate->mu);
      gate->pipe = c;
    }
    return std::make_shared<GatedCloseConn>(std::move(c), gate);
  };
  return std::make_shared<WrappedPipes>(std::move(inner), nullptr, wrap);
}

// A pause or a cancel whose close is slow to go through: the sender keeps
// its pipe until the close has gone, so the receiver learns of the stop,
// not of a lost pipe (and a canceled file leaves no part file behind).
TEST_F(AppSendTest, AStopWhoseCloseIsSlowStillReachesTheReceiver) {
  auto current = std::make_shared<CurrentGate>();
  Device& a = MakeDevice("Alpha", {}, {}, [current](app::Wiring& w) {
    w.pipes = [current](app::App& app) -> Result<std::shared_ptr<app::Pipes>> {
      auto pipes = app::pipe::NewAppPipes(app);
      if (!pipes) return pipes.error();
      return GatedClosePipes(*pipes, current);
    };
  });
  Device& b = MakeDevice("Beta");
  Link(a, b);
  Start(a);
  Start(b);
  Acquaint(a, b);

  struct Case {
    const char* name;
    bool cancel;  // else a pause
    std::string_view state;
    const char* error;
  };
  const Case cases[] = {{"pause", false, app::kJobPausedVumo, "paused"},
                        {"cancel", true, app::kJobCanceled, "canceled_by_vumo"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto gate = std::make_shared<CloseGate>();
    current->Set(gate);
    // The stop waits for the run to end, which takes its close: it runs
    // beside the test, which lets the close go on every way out and then
    // waits for the stop.
    runtime::testing::Slot<Status> stopped;
    struct Release {
      std::shared_ptr<CloseGate> g;
      runtime::testing::Slot<Status>& s;
      bool spawned = false;
      ~Release() {
        g->open.Set();
        if (spawned) (void)s.WaitFor(60s);
      }
    } release{gate, stopped};
    const std::string id =
        Queue(a, b, Source(std::string("held-") + c.name, Content(24u << 20, 23, "M"), 1700000000000));
    // Both ends run the job (see PauseResumeAndACancelByTheReceiver).
    ASSERT_TRUE(Patiently([&] {
      auto out = a.job(id);
      auto in = b.job(id);
      return out && in && out->state == app::kJobRunning && in->state == app::kJobRunning;
    }));
    const std::string part = b.job(id)->part_path;
    Go(stopped, c.cancel ? a.app->engine().Cancel(id) : a.app->engine().Pause(id));
    release.spawned = true;
    ASSERT_TRUE(Patiently([&] { return gate->held.IsSet(); }));
    // The close is held for a while: a sender that lets its pipe go before
    // its close has gone does so in the meantime.
    EXPECT_FALSE(Within([&] { return gate->Dropped(); }, 2s)) << "the pipe was dropped before its close";
    gate->open.Set();
    ASSERT_TRUE(stopped.WaitFor(60s));
    EXPECT_TRUE(stopped.Get().ok());
    ASSERT_TRUE(EndsIn(b, id, c.state)) << b.job(id)->state << " " << b.job(id)->error;
    EXPECT_EQ(b.job(id)->error, c.error);
    if (c.cancel) {
      EXPECT_FALSE(fs::exists(part));
    }
  }
}

TEST_F(AppSendTest, RefusalsEndTheSendersJob) {
  auto [pa, pb] = Pair();
  Device& a = *pa;
  Device& b = *pb;

  // Receiving turned off for the sender.
  ASSERT_TRUE(b.app->vumos().SetReceive(a.id(), false).ok());
  const std::string off = Queue(a, b, Source("off.bin", "x", 1700000000000));
  ASSERT_TRUE(EndsIn(a, off, app::kJobFailed));
  EXPECT_EQ(a.job(off)->error, "vumo_receive_off");
  EXPECT_FALSE(b.job(off).has_value());
  ASSERT_TRUE(b.app->vumos().SetReceive(a.id(), true).ok());

  // A name that cleans to nothing.
  const std::string bad_name = Queue(a, b, Source("...", "x", 1700000000000));
  ASSERT_TRUE(EndsIn(a, bad_name, app::kJobFailed));
  EXPECT_EQ(a.job(bad_name)->error, "vumo_refused_name_invalid");
  EXPECT_FALSE(b.job(bad_name).has_value());

  // The source changed after it was queued (the job recorded another
  // time): nothing is offered.
  const std::string changed_path = Source("changed.bin", "abc", 1700000000000);
  app::Job touched;
  touched.id = app::NewJobID();
  touched.direction = std::string(app::kDirectionOut);
  touched.vumo_id = b.id();
  touched.name = "changed.bin";
  touched.size = 3;
  touched.mtime = 1700000000000 - 1000;
  touched.source_path = changed_path;
  touched.state = std::string(app::kJobQueued);
  a.app->jobs().Add({touched});
  a.app->Kick();
  const std::string changed = touched.id;
  ASSERT_TRUE(EndsIn(a, changed, app::kJobFailed));
  EXPECT_EQ(a.job(changed)->error, "source_changed");
  EXPECT_FALSE(b.job(changed).has_value());

  // A device that does not know the sender.
  ASSERT_TRUE(Block(b.app->ForgetVumo(a.id())).ok());
  const std::string unknown = Queue(a, b, Source("unknown.bin", "x", 1700000000000));
  ASSERT_TRUE(EndsIn(a, unknown, app::kJobFailed));
  EXPECT_EQ(a.job(unknown)->error, "vumo_not_paired");
}

TEST_F(AppSendTest, AlreadyDoneCountsOnlyWithTheReceiversSealedProof) {
  auto [pa, pb] = Pair();
  Device& a = *pa;
  Device& b = *pb;

  // The acknowledgement was lost: the sender offers the file again, and the
  // receiver's proof settles the job without another copy.
  const std::string path = Source("twice.bin", Content(300000, 3, "M"), 1700000000000);
  const std::string id = Queue(a, b, path);
  ExpectDelivered(a, b, id, path);
  const std::string saved = b.job(id)->saved_as;
  ASSERT_TRUE(a.app->jobs()
                  .Update(id, false,
                          [](app::Job& j) {
                            j.state = std::string(app::kJobQueued);
                            j.sha256.clear();
                          })
                  .ok());
  a.app->Kick();
  ASSERT_TRUE(EndsIn(a, id, app::kJobDone));
  EXPECT_EQ(a.job(id)->sha256, Sha256Hex(ReadAll(path)));
  EXPECT_TRUE(Within([&] { return a.sink->Has({"files sent"}); }, 30s));
  int files = 0;
  for (auto& e : fs::directory_iterator(b.downloads)) files += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 1) << saved;
}

// A receiver (or a relay speaking for it) that claims to hold the file
// without the proof, with a proof that is not sealed for this transfer, or
// with a sealed refusal in place of the file's acknowledgement. The jobs
// send spooled uploads, which a settled job would delete.
TEST_F(AppSendTest, AForgedAlreadyDoneNeverSettlesTheJob) {
  // Sealed by the receiver's handler with the transfer's own keys.
  const std::string kSealedRefusal = "sealed refusal";
  struct Forgery {
    const char* what;
    std::string ack;
  };
  const std::vector<Forgery> forgeries = {
      {"no proof", ""},
      {"a plain acknowledgement", R"({"ok":true,"sha256":"00"})"},
      {"a seal under other keys", R"({"ok":false,"sealed":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"})"},
      {"a sealed refusal that says already_done", kSealedRefusal},
  };
  auto forged = std::make_shared<std::string>();
  auto [pa, pb] =
      Pair([forged, kSealedRefusal](app::App& app, protocol::Envelope env) -> asio::awaitable<void> {
        std::string proof = *forged;
        auto offer = app::transfer::DecodeOffer(env.body);
        auto peer = app.vumos().Get(env.from);
        if (!offer || !peer) co_return;
        if (proof == kSealedRefusal) {
          auto keys = app::transfer::ReceiverKeys(app.identity(), peer->card.kx_pub, offer->salt, env.from);
          protocol::TransferAck refusal;
          refusal.ok = false;
          refusal.error = "already_done";
          proof = *seal::AckSeal{*keys, offer->transfer_id, true}.Encode(refusal);
        }
        protocol::Reject body{offer->transfer_id, "already_done", "", proof};
        protocol::Envelope answer = protocol::NewEnvelope("reject", env.from, body);
        Context ctx = Context::Root();
        (void)co_await app.relay().Send(ctx, std::move(answer));
      });
  Device& a = *pa;
  Device& b = *pb;

  for (const Forgery& f : forgeries) {
    SCOPED_TRACE(f.what);
    *forged = f.ack;
    const std::string path =
        Source(std::string("forged-") + std::to_string(&f - forgeries.data()), "precious", 1700000000000);
    app::Job upload;
    upload.id = app::NewJobID();
    upload.direction = std::string(app::kDirectionOut);
    upload.vumo_id = b.id();
    upload.name = "precious.bin";
    upload.size = 8;
    upload.mtime = 1700000000000;
    upload.source_path = path;
    upload.spooled = true;
    upload.state = std::string(app::kJobQueued);
    a.app->jobs().Add({upload});
    a.app->Kick();
    const std::string id = upload.id;
    ASSERT_TRUE(Patiently([&] {
      auto j = a.job(id);
      return j && j->state == app::kJobRetrying;
    })) << a.job(id)->state;
    EXPECT_EQ(a.job(id)->error, "ack_invalid");
    EXPECT_EQ(ReadAll(path), "precious");
    ASSERT_TRUE(Block(a.app->engine().Cancel(id)).ok());
  }
}

}  // namespace
}  // namespace vumo
