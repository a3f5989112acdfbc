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
#include <string>
#include <thread>
#include <vector>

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
#include "relay_testing/client.hpp"
#include "runtime/testing.hpp"
#include "transfer_fixture.hpp"

namespace vumo {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using relay::testing::RelayProcess;
using runtime::Context;
using namespace app::testing;

class AppSendTest : public app::testing::TransferFixture {};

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
  RestartRelay({"--pipe-fault", "cut=1572864", "--pipe-fault", "pipes=1"});
  auto [pa, pb] = Pair();
  Device& a = *pa;
  Device& b = *pb;

  const std::string path = Source("resume.bin", Content(5u << 20, 99, "M"), 1700000000000);
  const std::string id = Queue(a, b, path);
  ExpectDelivered(a, b, id, path);
  EXPECT_TRUE(PartFiles(b.downloads).empty());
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
  RestartRelay({"--pipe-fault", "flip=1000", "--pipe-fault", "pipes=1"});
  auto [pa, pb] = Pair();
  Device& a = *pa;
  Device& b = *pb;

  const std::string path = Source("flip.bin", Content(600000, 5, "M"), 1700000000000);
  const std::string id = Queue(a, b, path);
  ExpectDelivered(a, b, id, path);
  EXPECT_TRUE(PartFiles(b.downloads).empty());
  EXPECT_TRUE(a.sink->Has({"send attempt ended", id, "error=frame_invalid"}));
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
// without the proof, or with a proof that is not sealed for this transfer.
TEST_F(AppSendTest, AForgedAlreadyDoneNeverSettlesTheJob) {
  struct Forgery {
    const char* what;
    std::string ack;
  };
  const std::vector<Forgery> forgeries = {
      {"no proof", ""},
      {"a plain acknowledgement", R"({"ok":true,"sha256":"00"})"},
      {"a seal under other keys", R"({"ok":false,"sealed":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"})"},
  };
  auto forged = std::make_shared<std::string>();
  auto [pa, pb] = Pair([forged](app::App& app, protocol::Envelope env) -> asio::awaitable<void> {
    protocol::Reject body{env.body.value("transfer_id", ""), "already_done", "", *forged};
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
    const std::string id = Queue(a, b, path);
    ASSERT_TRUE(Patiently([&] {
      auto j = a.job(id);
      return j && j->state == app::kJobRetrying;
    }));
    EXPECT_EQ(a.job(id)->error, "ack_invalid");
    EXPECT_EQ(ReadAll(path), "precious");
    ASSERT_TRUE(Block(a.app->engine().Cancel(id)).ok());
  }
}

}  // namespace
}  // namespace vumo
