// Batches between two application objects in this process through a
// vumo-relay process, each device with its real scheduler, transfer engine
// and offer handlers: a folder of small files goes as two batch offers into
// one group folder, refused or vanished files fail alone while the others
// arrive, a pipe cut in the middle of a file sends that file alone and the
// rest again, a paused file is dropped by both sides, a receiver that
// already holds the files proves it, and item lists a receiver must not
// take are refused as a whole.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/net/app_relay.hpp"
#include "app/pipe/opener.hpp"
#include "app/transfer/answers.hpp"
#include "app/transfer/batch_receive.hpp"
#include "app/transfer/pipe_frames.hpp"
#include "app/transfer/protocol.hpp"
#include "json/json.hpp"
#include "pipe_wrap.hpp"
#include "protocol/envelope.hpp"
#include "runtime/testing.hpp"
#include "runtime/timer.hpp"
#include "seal/ack.hpp"
#include "seal/keys.hpp"
#include "transfer_fixture.hpp"

namespace vumo {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace app::testing;
using runtime::Context;

// Envelopes of the type the relay saw from the device, in its observation
// log.
int Envelopes(const std::string& log, const std::string& type, const std::string& from) {
  int n = 0;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    auto v = json::Parse(line);
    if (!v || !v->is_object()) continue;
    if (v->value("ev", "") == "envelope" && v->value("type", "") == type && v->value("from", "") == from) ++n;
  }
  return n;
}

// Every regular file below the folder, by its path relative to it.
std::vector<std::string> FilesBelow(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto& e : fs::recursive_directory_iterator(dir, ec)) {
    if (e.is_regular_file()) out.push_back(fs::relative(e.path(), dir).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The pipes a device opened, kept so that a test can see how each ended.
class RecordedPipes {
 public:
  runtime::WsConnPtr Keep(runtime::WsConnPtr c) {
    std::lock_guard lk(mu_);
    opened_.push_back(c);
    return c;
  }
  std::vector<runtime::WsConnPtr> Opened() {
    std::lock_guard lk(mu_);
    return opened_;
  }

 private:
  std::mutex mu_;
  std::vector<runtime::WsConnPtr> opened_;
};

// Lines of the device's log that hold the text.
int LogLines(Device& d, std::string_view text) {
  int n = 0;
  for (const std::string& line : d.sink->Lines()) n += line.find(text) != std::string::npos;
  return n;
}

class AppBatchTest : public TransferFixture {
 protected:
  // Queues every file below the folder (one group) and gives the job ids
  // by source path.
  std::map<std::string, std::string> QueueFolder(Device& from, Device& to, const std::string& folder) {
    std::set<std::string> before;
    for (const app::Job& j : from.app->jobs().Select([](const app::Job&) { return true; }))
      before.insert(j.id);
    Result<int> n = Block(from.app->engine().EnqueuePaths(to.id(), {folder}));
    EXPECT_TRUE(n.ok()) << (n.ok() ? "" : n.error().text());
    std::map<std::string, std::string> out;
    for (const app::Job& j : from.app->jobs().Select([&](const app::Job& j) {
           return !before.count(j.id) && j.source_path.rfind(folder + "/", 0) == 0;
         })) {
      out[j.source_path] = j.id;
    }
    EXPECT_EQ(static_cast<int>(out.size()), n.ok() ? *n : -1);
    return out;
  }

  // A batch offer of the items, sealed as a sender would: the answer, and
  // the batch's id and keys for a test that goes on to stream the items.
  struct Offered {
    protocol::BatchAccept answer;
    std::string batch_id;
    std::optional<seal::TransferKeys> keys;
  };
  Result<Offered> OfferBatchFor(Device& from, Device& to, const std::vector<protocol::BatchItem>& items) {
    const crypto::Key32 salt = seal::NewSalt();
    std::optional<app::Vumo> peer = from.app->vumos().Get(to.id());
    if (!peer) return Error("unknown");
    auto keys = app::transfer::SenderKeys(from.app->identity(), peer->card.kx_pub, salt, to.id());
    if (!keys) return keys.error();
    const std::string batch_id = app::NewJobID();
    auto waiter = from.app->registerWaiter(batch_id, to.id());
    protocol::BatchOffer offer =
        app::transfer::SealBatchOffer(*keys, batch_id, ByteView(salt.data(), salt.size()), items);
    protocol::Envelope env = protocol::NewEnvelope("batch_offer", to.id(), offer);
    Status sent = Block(from.app->relay().Send(Context::Root(), std::move(env)));
    if (!sent.ok()) return sent.error();
    auto answer = Block(app::transfer::awaitBatchAnswer(Context::Root(), *waiter, to.id()));
    from.app->unregisterWaiter(batch_id);
    if (!answer) return Error(answer.failure().code);
    return Offered{*answer, batch_id, *keys};
  }
  Result<protocol::BatchAccept> OfferBatch(Device& from, Device& to,
                                           const std::vector<protocol::BatchItem>& items) {
    Result<Offered> offered = OfferBatchFor(from, to, items);
    if (!offered) return offered.error();
    return offered->answer;
  }

  // A folder of many small files against a relay that lets each device hold
  // only `max_pipes` pipes: batches that have sent everything and wait for
  // their acknowledgements still hold their pipes, the sender never opens
  // more than the relay allows, and a half refused because the device's
  // earlier halves are still closing is opened again once they are gone. No
  // batch the receiver accepted is left without its sender, and no pipe
  // waits for a partner that never comes.
  void SendManyBatches(Device& a, Device& b) {
    for (int i = 0; i < 64 * 8; ++i) {
      Source("Many/f" + std::to_string(i) + ".bin", Content(512, static_cast<std::uint32_t>(i) + 1, ""),
             1700000000000);
    }
    std::map<std::string, std::string> jobs = QueueFolder(a, b, SourceDir() + "/Many");
    ASSERT_EQ(jobs.size(), 64u * 8u);
    for (auto& [path, id] : jobs) {
      SCOPED_TRACE(path);
      ExpectDelivered(a, b, id, path);
    }
    EXPECT_EQ(LogLines(a, "partner_timeout"), 0) << a.Log();
    EXPECT_EQ(LogLines(a, "too_many_pipes"), 0) << a.Log();
    EXPECT_EQ(LogLines(b, "batch pipe refused"), 0) << b.Log();
    EXPECT_EQ(LogLines(b, "batch accepted"), LogLines(a, "batch sent")) << a.Log() << b.Log();
  }
};

TEST_F(AppBatchTest, AFolderOfSmallFilesGoesAsTwoBatchesIntoOneGroupFolder) {
  char obs[] = "/tmp/vumo-app-batch-observe-XXXXXX";
  int fd = ::mkstemp(obs);
  ASSERT_GE(fd, 0);
  ::close(fd);
  RestartRelay({"--observe", obs});
  auto [pa, pb] = Pair();
  Device& a = *pa;
  Device& b = *pb;

  // 70 files of 1 KiB in seven subfolders.
  std::int64_t mtime = 1700000000000;
  for (int i = 0; i < 70; ++i) {
    const std::string name = "Holiday/day" + std::to_string(i % 7) + "/photo-" + std::to_string(i) + ".jpg";
    Source(name, Content(1024, static_cast<std::uint32_t>(i) + 1, "MARKER-w3b7"), mtime += 1001);
  }
  const std::string folder = SourceDir() + "/Holiday";
  std::map<std::string, std::string> jobs = QueueFolder(a, b, folder);
  ASSERT_EQ(jobs.size(), 70u);
  for (auto& [path, id] : jobs) {
    SCOPED_TRACE(path);
    ExpectDelivered(a, b, id, path);
    EXPECT_EQ(b.job(id)->saved_as, b.downloads + "/Holiday/" + fs::relative(path, folder).string());
    // The sender keeps the name the receiver published under, from its
    // acknowledgement.
    EXPECT_EQ(a.job(id)->saved_as, fs::path(path).filename().string());
  }
  EXPECT_TRUE(PartFiles(b.downloads).empty());
  EXPECT_EQ(FilesBelow(b.downloads).size(), 70u);
  EXPECT_TRUE(a.sink->Has({"batch sent", "files=64", "result=ok"})) << a.Log();
  EXPECT_TRUE(a.sink->Has({"batch sent", "files=6", "result=ok"}));

  std::string seen = ReadAll(obs);
  EXPECT_EQ(Envelopes(seen, "batch_offer", a.id()), 2);
  EXPECT_EQ(Envelopes(seen, "offer", a.id()), 0);
  EXPECT_EQ(seen.find("MARKER-w3b7"), std::string::npos);
  EXPECT_EQ(seen.find("photo-"), std::string::npos);

  // Another folder of the same name lands beside the first.
  fs::remove_all(folder);
  Source("Holiday/a.txt", "first", mtime);
  Source("Holiday/b.txt", "second", mtime);
  std::map<std::string, std::string> again = QueueFolder(a, b, folder);
  ASSERT_EQ(again.size(), 2u);
  for (auto& [path, id] : again) {
    ExpectDelivered(a, b, id, path);
    EXPECT_EQ(b.job(id)->saved_as, b.downloads + "/Holiday (1)/" + fs::path(path).filename().string());
  }
  seen = ReadAll(obs);
  ::unlink(obs);
  EXPECT_EQ(Envelopes(seen, "batch_offer", a.id()), 3);
  EXPECT_EQ(Envelopes(seen, "offer", a.id()), 0);
}

// A receiver slow to take the sender's close: each of its batch pipes
// reads nothing after the last acknowledgement until the relay has refused
// one of the device's pipes as one too many (or its wait for the close
// ends), so that its halves of finished batches are still open at the relay
// when the next batch's offer comes.
struct CloseGate {
  runtime::Event refused;  // the relay refused a pipe of the device as one too many
};

class SlowCloseConn final : public ForwardingConn {
 public:
  SlowCloseConn(runtime::WsConnPtr inner, std::shared_ptr<CloseGate> gate)
      : ForwardingConn(std::move(inner)), gate_(std::move(gate)) {}

  // The batch receiver reads whole messages only for the sender's close.
  asio::awaitable<Result<runtime::WsType>> ReadWhole(const Context& ctx, Bytes& out) override {
    (void)co_await gate_->refused.Wait(ctx);
    co_return co_await inner_->ReadWhole(ctx, out);
  }

 private:
  std::shared_ptr<CloseGate> gate_;
};

// The program's opener over the device's relay client, without direct
// paths, its pipes slow to take the close; the gate opens at the relay's
// first refusal of one too many.
Result<std::shared_ptr<app::Pipes>> SlowCloseOpener(app::App& app, std::shared_ptr<CloseGate> gate) {
  app::App* a = &app;
  app::pipe::PipeLinks links;
  links.dialRelay = [a, gate](Context ctx, std::string pipe_id, std::string device_id, std::string role,
                              bool stream) -> asio::awaitable<Result<runtime::WsConnPtr>> {
    app::net::RelayClient* relay = app::net::RelayOf(*a);
    if (!relay) co_return Error("relay_offline");
    Result<runtime::WsConnPtr> r =
        co_await relay->DialPipeKind(ctx, std::move(pipe_id), std::move(device_id), std::move(role), stream);
    if (!r && r.error().is("too_many_pipes")) gate->refused.Set();
    co_return r;
  };
  auto opener = std::make_shared<app::pipe::PipeOpener>(std::move(links), app.clock(), app.logger());
  auto wrap = [gate](runtime::WsConnPtr c) -> runtime::WsConnPtr {
    return std::make_shared<SlowCloseConn>(std::move(c), gate);
  };
  return std::shared_ptr<app::Pipes>(std::make_shared<WrappedPipes>(opener, wrap, nullptr));
}

TEST_F(AppBatchTest, ManyBatchesStayWithinTheRelaysPipeLimit) {
  RestartRelay({"--max-pipes", "2", "--pipe-wait", "5"});
  auto [pa, pb] = Pair();
  SendManyBatches(*pa, *pb);
}

TEST_F(AppBatchTest, ManyBatchesToAReceiverSlowToTakeTheClose) {
  RestartRelay({"--max-pipes", "4", "--pipe-wait", "5"});
  Device& a = MakeDevice("Alpha");
  auto gate = std::make_shared<CloseGate>();
  Device& b = MakeDevice("Beta", {}, {}, [gate](app::Wiring& w) {
    w.pipes = [gate](app::App& app) { return SlowCloseOpener(app, gate); };
  });
  Link(a, b);
  Start(a);
  Start(b);
  Acquaint(a, b);
  SendManyBatches(a, b);
  // The receiver did hold as many pipes as the relay allows, the halves of
  // finished batches among them, when a later batch's came.
  EXPECT_TRUE(gate->refused.IsSet());
}

// Once every acknowledgement is in, the sender closes the batch's pipe
// normally, and the receiver gets that close (not a pipe dropped under it).
TEST_F(AppBatchTest, TheSenderClosesTheBatchPipeNormallyAtTheEnd) {
  auto recorded = std::make_shared<RecordedPipes>();
  Device& a = MakeDevice("Alpha");
  Device& b = MakeDevice("Beta", {}, {}, [recorded](app::Wiring& w) {
    w.pipes = [recorded](app::App& app) -> Result<std::shared_ptr<app::Pipes>> {
      auto pipes = app::pipe::NewAppPipes(app);
      if (!pipes) return pipes.error();
      auto keep = [recorded](runtime::WsConnPtr c) { return recorded->Keep(std::move(c)); };
      return std::shared_ptr<app::Pipes>(std::make_shared<WrappedPipes>(*pipes, keep, keep));
    };
  });
  Link(a, b);
  Start(a);
  Start(b);
  Acquaint(a, b);

  const std::string one = Source("one.bin", Content(300000, 41, "M"), 1700000000000);
  const std::string two = Source("two.bin", Content(1000, 42, "M"), 1700000000000);
  std::vector<std::string> ids = AddJobs(a, b, {one, two}, {"one.bin", "two.bin"});
  ExpectDelivered(a, b, ids[0], one);
  ExpectDelivered(a, b, ids[1], two);
  std::vector<runtime::WsConnPtr> pipes = recorded->Opened();
  ASSERT_EQ(pipes.size(), 1u);
  ASSERT_TRUE(Patiently([&] { return pipes[0]->PeerClose().has_value(); }));
  EXPECT_EQ(*pipes[0]->PeerClose(), (runtime::WsClose{runtime::kCloseNormal, ""}));
}

// A skip notice is plain text on the pipe: one forged for the first item
// (here written by a scripted sender, as a relay could insert it) must not
// make the receiver publish the first item's bytes under the second's name.
// The two items have the same size, so the trailer's check alone cannot
// tell them apart.
TEST_F(AppBatchTest, AForgedSkipNeverPutsOneItemsBytesUnderAnothersName) {
  auto [pa, pb] = Pair();
  Device& a = *pa;
  Device& b = *pb;

  const std::string first = Content(1000, 51, "FIRST");
  const std::string second = Content(1000, 52, "SECOND");
  auto item = [](const std::string& name) {
    protocol::BatchItem it;
    it.transfer_id = app::NewJobID();
    it.meta.name = name;
    it.meta.size = 1000;
    it.meta.mod_time = 1700000000000;
    it.meta.seal_ack = true;
    return it;
  };
  const std::vector<protocol::BatchItem> items = {item("first.bin"), item("second.bin")};
  Result<Offered> offered = OfferBatchFor(a, b, items);
  ASSERT_TRUE(offered.ok()) << offered.error().text();
  ASSERT_EQ(offered->answer.accepted.size(), 2u);
  Result<runtime::WsConnPtr> pipe =
      Block(a.app->pipes().openPipe(Context::Root(), offered->batch_id, b.id(), "send"));
  ASSERT_TRUE(pipe.ok()) << pipe.error().text();

  // The notice, then both items in full as the sender streams them.
  auto stream = [&]() -> asio::awaitable<Status> {
    const Context ctx = Context::Root();
    const std::string notice = json::EncodeCompact(protocol::BatchSkip{items[0].transfer_id, "source_error"});
    Status st = co_await (*pipe)->WriteText(ctx, notice);
    app::transfer::FrameWriter frames(*offered->keys, 0);
    for (const std::string* bytes : {&first, &second}) {
      if (!st.ok()) co_return st;
      st = co_await frames.writeChunk(ctx, **pipe, AsBytes(*bytes));
      if (!st.ok()) co_return st;
      crypto::Sha256 h;
      h.Update(*bytes);
      const crypto::Digest256 digest = h.Final();
      st = co_await frames.writeTrailer(ctx, **pipe, bytes->size(), digest);
    }
    co_return st;
  };
  (void)Block(stream());

  // The second item ends without a file; nothing holds the first's bytes.
  const std::string id = items[1].transfer_id;
  ASSERT_TRUE(Patiently([&] { return b.job(id) && b.job(id)->Finished(); }));
  EXPECT_EQ(b.job(id)->state, app::kJobFailed);
  EXPECT_EQ(b.job(id)->error, "frame_invalid");
  for (const std::string& f : FilesBelow(b.downloads)) {
    EXPECT_TRUE(f.ends_with(".vumopart")) << f;
    EXPECT_FALSE(ReadAll(b.downloads + "/" + f) == first) << f << " holds the first item's bytes";
  }
  (*pipe)->CloseNow();
}

// A sender that skips an item whose file is gone, before an item of the
// same size: the receiver cannot place that item's frames, ends the batch,
// and the sender's next try delivers it.
TEST_F(AppBatchTest, AnItemAfterASkipOfTheSameSizeArrivesOnTheNextTry) {
  auto [pa, pb] = Pair();
  Device& a = *pa;
  Device& b = *pb;

  // (A job for a file that is not there is queued with 5 bytes.)
  const std::string gone = SourceDir() + "/gone.bin";
  const std::string kept = Source("kept.bin", "abcde", 1700000000000);
  std::vector<std::string> ids = AddJobs(a, b, {gone, kept}, {"gone.bin", "kept.bin"});
  ASSERT_TRUE(EndsIn(a, ids[0], app::kJobFailed));
  EXPECT_EQ(a.job(ids[0])->error, "source_missing");
  ExpectDelivered(a, b, ids[1], kept);
  EXPECT_TRUE(b.sink->Has({"batch item after a skip cannot be told from the skipped one", ids[1]}))
      << b.Log();
}

TEST_F(AppBatchTest, RefusedAndVanishedFilesFailAloneWhileTheOthersArrive) {
  auto [pa, pb] = Pair();
  Device& a = *pa;
  Device& b = *pb;

  const std::string first = Source("first.bin", Content(300000, 1, "M"), 1700000000000);
  const std::string dots = Source("dots.bin", "x", 1700000000000);
  const std::string gone = Source("gone.bin", Content(1000, 2, "M"), 1700000000000);
  const std::string last = Source("last.bin", Content(700000, 3, "M"), 1700000000000);
  ASSERT_EQ(::unlink(gone.c_str()), 0);
  // The second is offered under a name that cleans to nothing.
  std::vector<std::string> ids =
      AddJobs(a, b, {first, dots, gone, last}, {"first.bin", "...", "gone.bin", "last.bin"});

  ExpectDelivered(a, b, ids[0], first);
  ExpectDelivered(a, b, ids[3], last);
  ASSERT_TRUE(EndsIn(a, ids[1], app::kJobFailed));
  EXPECT_EQ(a.job(ids[1])->error, "vumo_refused_name_invalid");
  EXPECT_FALSE(b.job(ids[1]).has_value());
  // The vanished file was skipped on the pipe; the file after it still
  // opened with the batch's counter.
  ASSERT_TRUE(EndsIn(a, ids[2], app::kJobFailed));
  EXPECT_EQ(a.job(ids[2])->error, "source_missing");
  ASSERT_TRUE(EndsIn(b, ids[2], app::kJobWaiting));
  EXPECT_EQ(b.job(ids[2])->error, "vumo_source_error");
  EXPECT_TRUE(PartFiles(b.downloads).empty());
  EXPECT_TRUE(a.sink->Has({"batch sent", "files=3", "result=ok"})) << a.Log();

  // Receiving turned off: the whole batch is refused.
  ASSERT_TRUE(b.app->vumos().SetReceive(a.id(), false).ok());
  const std::string x = Source("x.bin", "x", 1700000000000);
  const std::string y = Source("y.bin", "y", 1700000000000);
  std::vector<std::string> off = AddJobs(a, b, {x, y}, {"x.bin", "y.bin"});
  for (const std::string& id : off) {
    ASSERT_TRUE(EndsIn(a, id, app::kJobFailed));
    EXPECT_EQ(a.job(id)->error, "vumo_receive_off");
    EXPECT_FALSE(b.job(id).has_value());
  }
  EXPECT_TRUE(b.sink->Has({"batch refused, receiving turned off for vumo"}));
}

TEST_F(AppBatchTest, ACutInTheMiddleOfAFileSendsItAloneAndTheRestAgain) {
  // The first pipe is cut after 6 MiB from the sender: in the second file
  // for the receiver, while the sender is still writing later ones.
  RestartRelay({"--pipe-fault", "cut=6291456", "--pipe-fault", "pipes=1"});
  auto [pa, pb] = Pair();
  Device& a = *pa;
  Device& b = *pb;

  std::vector<std::string> paths;
  std::vector<std::string> names;
  for (int i = 0; i < 8; ++i) {
    names.push_back("part-" + std::to_string(i) + ".bin");
    paths.push_back(
        Source(names.back(), Content(4u << 20, static_cast<std::uint32_t>(i) + 10, "M"), 1700000000000 + i));
  }
  std::vector<std::string> ids = AddJobs(a, b, paths, names);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(names[i]);
    ExpectDelivered(a, b, ids[i], paths[i]);
  }
  EXPECT_TRUE(PartFiles(b.downloads).empty());
  EXPECT_EQ(FilesBelow(b.downloads).size(), ids.size()) << "no file arrived twice";

  // The receiver ended the broken batch with the files after the cut one
  // waiting for another try, and the sender tried them again.
  EXPECT_TRUE(b.sink->Has({"batch ended early", "error=connection_lost", "waiting=6"})) << b.Log();
  EXPECT_TRUE(a.sink->Has({"batch sent", "files=8", "result=connection_lost"})) << a.Log();
  // The file the sender was in the middle of (if the cut did not fall
  // between two of its files) went alone next time, as a resumable single
  // file.
  int solo = 0;
  for (const std::string& id : ids) {
    if (!a.job(id)->solo) continue;
    ++solo;
    EXPECT_FALSE(Accepted(b, id).empty()) << "sent as a single file";
  }
  EXPECT_LE(solo, 1);
}

TEST_F(AppBatchTest, AFilePausedMidBatchIsDroppedByBothAndArrivesOnResume) {
  // Frames are held back on the relay, so the batch is still on its way.
  RestartRelay({"--pipe-fault", "delay=20"});
  auto [pa, pb] = Pair();
  Device& a = *pa;
  Device& b = *pb;

  std::vector<std::string> paths;
  std::vector<std::string> names;
  for (int i = 0; i < 6; ++i) {
    names.push_back("slow-" + std::to_string(i) + ".bin");
    paths.push_back(
        Source(names.back(), Content(4u << 20, static_cast<std::uint32_t>(i) + 20, "M"), 1700000000000));
  }
  std::vector<std::string> ids = AddJobs(a, b, paths, names);
  ASSERT_TRUE(Patiently([&] {
    auto j = b.job(ids[0]);
    return j && j->state == app::kJobRunning;
  }));
  const std::string paused = ids[5];
  ASSERT_TRUE(Block(a.app->engine().Pause(paused)).ok());
  ASSERT_TRUE(EndsIn(b, paused, app::kJobPausedVumo));
  EXPECT_EQ(b.job(paused)->error, "paused");
  EXPECT_EQ(a.job(paused)->state, app::kJobPaused);
  for (int i = 0; i < 5; ++i) ExpectDelivered(a, b, ids[i], paths[i]);
  EXPECT_EQ(a.job(paused)->state, app::kJobPaused);

  ASSERT_TRUE(Block(a.app->engine().Resume(paused)).ok());
  ExpectDelivered(a, b, paused, paths[5]);
  EXPECT_TRUE(PartFiles(b.downloads).empty());
}

TEST_F(AppBatchTest, AlreadyDoneCountsOnlyWithTheReceiversSealedProof) {
  // The receiver's batch answers come from the real handler, or, when a
  // forgery is set, from one that claims every item is already there.
  const std::string sha = Sha256Hex("precious");
  auto forgery = std::make_shared<std::string>();
  auto [pa, pb] = Pair({}, [forgery, sha](app::App& app, protocol::Envelope env) -> asio::awaitable<void> {
    if (forgery->empty()) {
      co_await app::transfer::receiveBatchOffer(app, std::move(env));
      co_return;
    }
    auto offer = app::transfer::DecodeBatchOffer(env.body);
    auto peer = app.vumos().Get(env.from);
    if (!offer || !peer) co_return;
    auto keys = app::transfer::ReceiverKeys(app.identity(), peer->card.kx_pub, offer->salt, env.from);
    auto other = app::transfer::ReceiverKeys(app.identity(), peer->card.kx_pub, seal::NewSalt(), env.from);
    auto items = app::transfer::OpenBatchItems(*keys, *offer);
    if (!items) co_return;
    protocol::BatchAccept body;
    body.batch_id = offer->batch_id;
    for (std::size_t k = 0; k < items->size(); ++k) {
      const std::string id = (*items)[k].transfer_id;
      body.rejected[id] = "already_done";
      protocol::TransferAck claim;
      claim.transfer_id = id;
      claim.ok = true;
      claim.sha256 = sha;
      if (*forgery == "plain") {
        body.acks[id] = json::EncodeCompact(claim);
      } else if (*forgery == "other keys") {
        body.acks[id] = *seal::AckSeal{*other, offer->batch_id, true}.Encode(claim);
      } else if (*forgery == "another item's proof") {
        claim.transfer_id = (*items)[(k + 1) % items->size()].transfer_id;
        body.acks[id] = *seal::AckSeal{*keys, offer->batch_id, true}.Encode(claim);
      } else if (*forgery == "a sealed refusal") {
        protocol::TransferAck refusal;
        refusal.transfer_id = id;
        refusal.ok = false;
        refusal.error = "already_done";
        body.acks[id] = *seal::AckSeal{*keys, offer->batch_id, true}.Encode(refusal);
      }
    }
    protocol::Envelope answer = protocol::NewEnvelope("batch_accept", env.from, body);
    Context ctx = Context::Root();
    (void)co_await app.relay().Send(ctx, std::move(answer));
  });
  Device& a = *pa;
  Device& b = *pb;

  // The acknowledgements were lost: the files are offered again, and the
  // receiver's proofs settle the jobs without another copy.
  const std::string one = Source("one.bin", Content(300000, 4, "M"), 1700000000000);
  const std::string two = Source("two.bin", Content(1000, 5, "M"), 1700000000000);
  std::vector<std::string> ids = AddJobs(a, b, {one, two}, {"one.bin", "two.bin"});
  ExpectDelivered(a, b, ids[0], one);
  ExpectDelivered(a, b, ids[1], two);
  for (const std::string& id : ids) {
    ASSERT_TRUE(a.app->jobs()
                    .Update(id, false,
                            [](app::Job& j) {
                              j.state = std::string(app::kJobQueued);
                              j.sha256.clear();
                            })
                    .ok());
  }
  a.app->Kick();
  for (std::size_t i = 0; i < ids.size(); ++i) {
    ASSERT_TRUE(EndsIn(a, ids[i], app::kJobDone));
    EXPECT_EQ(a.job(ids[i])->sha256, Sha256Hex(ReadAll(i == 0 ? one : two)));
  }
  // The second offer was answered without taking a file.
  EXPECT_TRUE(b.sink->Has({"batch accepted", "files=0"})) << b.Log();
  EXPECT_EQ(FilesBelow(b.downloads).size(), 2u);

  // A claim without a sound proof never settles a job. Both files hold the
  // same bytes, so a proof made for the other item carries the right digest.
  const std::vector<std::string> forgeries = {"no proof", "plain", "other keys", "another item's proof",
                                              "a sealed refusal"};
  for (const std::string& f : forgeries) {
    SCOPED_TRACE(f);
    *forgery = f;
    const std::string p =
        Source("same-1-" + std::to_string(&f - forgeries.data()), "precious", 1700000000000);
    const std::string q =
        Source("same-2-" + std::to_string(&f - forgeries.data()), "precious", 1700000000000);
    std::vector<std::string> claimed = AddJobs(a, b, {p, q}, {"p.bin", "q.bin"});
    for (const std::string& id : claimed) {
      ASSERT_TRUE(Patiently([&] {
        auto j = a.job(id);
        return j && j->state == app::kJobRetrying;
      }));
      EXPECT_EQ(a.job(id)->error, "ack_invalid");
    }
    EXPECT_EQ(ReadAll(p), "precious");
    for (const std::string& id : claimed) ASSERT_TRUE(Block(a.app->engine().Cancel(id)).ok());
  }
}

TEST_F(AppBatchTest, ItemListsAReceiverMustNotTakeAreRefusedAsAWhole) {
  auto [pa, pb] = Pair();
  Device& a = *pa;
  Device& b = *pb;

  auto item = [](std::string id, std::int64_t size) {
    protocol::BatchItem it;
    it.transfer_id = std::move(id);
    it.meta.name = "f.bin";
    it.meta.size = size;
    it.meta.seal_ack = true;
    return it;
  };
  std::vector<protocol::BatchItem> many;
  for (int i = 0; i < 257; ++i) many.push_back(item(app::NewJobID(), 1));
  const std::string twice = app::NewJobID();
  struct Case {
    const char* what;
    std::vector<protocol::BatchItem> items;
  };
  const std::vector<Case> cases = {
      {"no item", {}},
      {"257 items", many},
      {"the same id twice", {item(twice, 1), item(app::NewJobID(), 1), item(twice, 1)}},
      {"an item of 64 MiB and a byte", {item(app::NewJobID(), 1), item(app::NewJobID(), (64 << 20) + 1)}},
      {"a negative size", {item(app::NewJobID(), -5)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result<protocol::BatchAccept> answer = OfferBatch(a, b, c.items);
    ASSERT_TRUE(answer.ok()) << answer.error().text();
    EXPECT_TRUE(answer->accepted.empty());
    EXPECT_EQ(answer->reason, "meta_invalid");
    EXPECT_TRUE(answer->rejected.empty());
    for (const protocol::BatchItem& it : c.items) EXPECT_FALSE(b.job(it.transfer_id).has_value());
  }
  EXPECT_TRUE(PartFiles(b.downloads).empty());
}

}  // namespace
}  // namespace vumo
