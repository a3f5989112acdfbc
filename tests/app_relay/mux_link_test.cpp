// The multiplexed link between two application objects in this process,
// with a vumo-relay process for hellos, presence and relay pipes: both
// devices establishing at once end with one link, which then carries every
// pipe without a new TCP connection; path readiness makes the link before
// any pipe needs it and again after it closed; and a file that started
// through the relay moves to the link once it comes up and arrives intact.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/core/app.hpp"
#include "app/direct/link.hpp"
#include "app/direct/route.hpp"
#include "app/engine/engine.hpp"
#include "app/pipe/opener.hpp"
#include "app/store/job.hpp"
#include "app/transfer/service.hpp"
#include "crypto/hash.hpp"
#include "crypto/random.hpp"
#include "fixture.hpp"
#include "relay_testing/client.hpp"
#include "runtime/testing.hpp"

namespace vumo {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using app::testing::Eventually;
using runtime::Context;

struct Device : app::testing::AppDevice {
  std::string downloads;
  app::pipe::PipeOpener& pipes() const { return *app::pipe::OpenerOf(*app); }
  app::direct::DirectLinkState& direct() const { return *app::direct::DirectOf(*app); }
  app::direct::MuxLinks& links() const { return *direct().links(); }
  // Connections both direct listeners admitted so far.
  std::size_t admitted() const {
    return direct().admittedConnections(false) + direct().admittedConnections(true);
  }
};

bool Patiently(const std::function<bool()>& pred) {
  const auto until = std::chrono::steady_clock::now() + 120s;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

std::size_t Count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

struct Options {
  bool ready = false;      // the path readiness loop runs
  bool transfers = false;  // the scheduler and transfer engine run
};

class AppMuxLinkTest : public app::testing::AppRelayFixture {
 protected:
  void SetUp() override {
    ::unsetenv(app::direct::kDirectPortEnv);
    AppRelayFixture::SetUp();
  }
  Device& Make(const std::string& name, Options opt) {
    Device& d = AppRelayFixture::Make<Device>(name, [opt](app::Wiring& w, Device&) {
      w.pipes = [](app::App& a) { return app::pipe::NewAppPipes(a, app::direct::NewAppDirectRoute(a)); };
      w.direct = [](app::App& a) {
        app::direct::DirectLinkOptions o;
        o.addrs = [] { return std::vector<std::string>{"127.0.0.1"}; };
        o.globals = [] { return std::vector<std::string>{}; };
        return app::direct::NewDirectLink(a, std::move(o));
      };
      w.start_direct = [](app::App& a, Context ctx) { return app::direct::startDirect(a, std::move(ctx)); };
      if (opt.ready)
        w.ready = [](app::App& a, Context ctx) { return app::direct::readyLoop(a, std::move(ctx)); };
      if (opt.transfers) {
        w.schedule = [](app::App& a, Context ctx) { return a.engine().scheduleLoop(std::move(ctx)); };
        w.clean_spool = [](app::App& a) { a.engine().CleanSpool(); };
        app::transfer::WireTransfers(w);
      }
    });
    d.downloads = d.root + "/downloads";
    EXPECT_TRUE(d.app->settings().Update(app::SettingsUpdate{.download_dir = d.downloads}).ok());
    return d;
  }
  // Two linked devices, running, that have heard each other's features.
  std::pair<Device*, Device*> Pair(Options opt) {
    Device& a = Make("Alpha", opt);
    Device& b = Make("Beta", opt);
    Link(a, b);
    Start(a);
    Start(b);
    EXPECT_TRUE(Patiently([&] {
      return a.app->isOnline(b.id()) && b.app->isOnline(a.id()) && a.app->vumoHas(b.id(), "directmux") &&
             b.app->vumoHas(a.id(), "directmux") && a.app->directInfoOf(b.id()) &&
             b.app->directInfoOf(a.id());
    }));
    return {&a, &b};
  }
  // Both devices establish their link at the same moment.
  void EstablishAtOnce(Device& a, Device& b) {
    auto ea = a.links().establishFor(b.id(), false);
    auto eb = b.links().establishFor(a.id(), false);
    if (ea.pending) {
      ASSERT_TRUE(Block(ea.pending->done.Wait(Context::Root().WithTimeout(60s))).ok());
    }
    if (eb.pending) {
      ASSERT_TRUE(Block(eb.pending->done.Wait(Context::Root().WithTimeout(60s))).ok());
    }
  }
  // One pipe opened by both ends at once: a sends, b receives.
  std::pair<Result<app::OpenedPipe>, Result<app::OpenedPipe>> OpenBoth(Device& a, Device& b,
                                                                       const std::string& pipe_id) {
    Context ctx = Context::Root().WithTimeout(60s);
    runtime::testing::Slot<Result<app::OpenedPipe>> oa, ob;
    Go(oa, a.app->pipes().openPipePath(ctx, pipe_id, b.id(), "send", false));
    Go(ob, b.app->pipes().openPipePath(ctx, pipe_id, a.id(), "recv", false));
    return {oa.Get(), ob.Get()};
  }

  std::string Source(const std::string& name, std::size_t size) {
    const Bytes bytes = crypto::RandomBytes(size);
    const std::string path = SourceDir() + "/" + name;
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
  }
  static std::string Digest(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const std::string all((std::istreambuf_iterator<char>(in)), {});
    const crypto::Digest256 d = crypto::Sha256Digest(AsBytes(all));
    return std::string(reinterpret_cast<const char*>(d.data()), d.size());
  }
};

TEST_F(AppMuxLinkTest, BothSidesAtOnceMakeOneLinkAndTwentyPipesRideItWithoutNewConnections) {
  auto [pa, pb] = Pair({});
  Device& a = *pa;
  Device& b = *pb;
  EstablishAtOnce(a, b);
  ASSERT_TRUE(a.links().liveSession(b.id())) << a.Log();
  ASSERT_TRUE(b.links().liveSession(a.id())) << b.Log();
  EXPECT_EQ(Count(a.Log(), "direct link opened"), 1u);
  EXPECT_EQ(Count(b.Log(), "direct link opened"), 1u);
  EXPECT_EQ(a.app->direct().VumoPath(b.id()), "lan");
  EXPECT_EQ(a.app->direct().VumoLink(b.id()).kind, "direct");
  // The lower id opens odd stream ids on its side of the one link.
  const bool a_lower = a.id() < b.id();
  EXPECT_EQ(a.links().session(b.id())->parity(), a_lower ? 1u : 0u);
  EXPECT_EQ(b.links().session(a.id())->parity(), a_lower ? 0u : 1u);

  const std::size_t before = a.admitted() + b.admitted();
  std::vector<runtime::testing::Slot<Result<app::OpenedPipe>>> sends(20), recvs(20);
  std::vector<std::string> ids;
  const Context ctx = Context::Root().WithTimeout(60s);
  for (int i = 0; i < 20; ++i) {
    ids.push_back(app::NewJobID());
    Go(sends[i], a.app->pipes().openPipePath(ctx, ids[i], b.id(), "send", false));
    Go(recvs[i], b.app->pipes().openPipePath(ctx, ids[i], a.id(), "recv", false));
  }
  for (int i = 0; i < 20; ++i) {
    Result<app::OpenedPipe> s = sends[i].Get();
    Result<app::OpenedPipe> r = recvs[i].Get();
    ASSERT_TRUE(s.ok()) << s.error().text();
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(s->path, "lan") << i;
    EXPECT_EQ(r->path, "lan") << i;
    // Each pipe is its own: what one end writes the other end of the same
    // pipe reads.
    const Bytes data = crypto::RandomBytes(200000 + i);
    runtime::testing::Slot<Status> w;
    Go(w, s->conn->WriteBinary(ctx, data));
    Bytes got;
    auto t = Block(r->conn->ReadWhole(ctx, got));
    ASSERT_TRUE(t.ok()) << t.error().text();
    EXPECT_EQ(got, data) << i;
    EXPECT_TRUE(w.Get().ok());
    s->conn->CloseNow();
    r->conn->CloseNow();
  }
  EXPECT_EQ(a.admitted() + b.admitted(), before);
  EXPECT_EQ(Count(a.Log(), "direct link opened"), 1u);
  EXPECT_EQ(Count(b.Log(), "direct link opened"), 1u);
  EXPECT_EQ(Count(a.Log(), "direct attempt failed"), 0u);
}

TEST_F(AppMuxLinkTest, ReadinessMakesTheLinkAheadOfNeedAndAgainAfterItCloses) {
  auto [pa, pb] = Pair({.ready = true});
  Device& a = *pa;
  Device& b = *pb;
  Device& lower = a.id() < b.id() ? a : b;
  Device& higher = a.id() < b.id() ? b : a;
  ASSERT_TRUE(Patiently([&] { return a.links().liveSession(b.id()) && b.links().liveSession(a.id()); }))
      << a.Log() << b.Log();
  // The lower id led and asked the other to join; no pipe was needed. The
  // request goes through the relay at its sending pace, beside the dial, so
  // on a fast machine the link is up before the request has gone and its
  // line comes later.
  EXPECT_TRUE(Patiently([&] {
    return lower.sink->Has({"asking the vumo to open the direct link now", higher.id()});
  }));
  EXPECT_EQ(Count(a.Log(), "pipe opened"), 0u);
  EXPECT_EQ(a.app->direct().VumoPath(b.id()), "lan");

  // The link is killed on one side: both see it close, and readiness makes
  // a new one.
  higher.app->direct().killMuxSessions(lower.id());
  ASSERT_TRUE(Patiently([&] {
    return Count(a.Log(), "direct link opened") >= 2 && Count(b.Log(), "direct link opened") >= 2 &&
           a.links().liveSession(b.id()) && b.links().liveSession(a.id());
  })) << a.Log()
      << b.Log();
  EXPECT_TRUE(higher.sink->Has({"direct link closed", lower.id()}));
  EXPECT_TRUE(lower.sink->Has({"direct link closed", higher.id()}));

  // A pipe now is a stream of the ready link.
  const std::size_t before = a.admitted() + b.admitted();
  auto [sa, sb] = OpenBoth(a, b, app::NewJobID());
  ASSERT_TRUE(sa.ok() && sb.ok());
  EXPECT_EQ(sa->path, "lan");
  EXPECT_EQ(a.admitted() + b.admitted(), before);
}

TEST_F(AppMuxLinkTest, AFileStartedThroughTheRelayMovesToTheLinkOnceItComesUp) {
  // The first relay pipe is slow: 256 KiB every 60 ms.
  RestartRelay({"--pipe-fault", "delay=60", "--pipe-fault", "pipes=1"});
  auto [pa, pb] = Pair({.transfers = true});
  Device& a = *pa;
  Device& b = *pb;
  // Neither side tries a link for now: the file goes through the relay.
  a.pipes().failures().noteFailure(b.id());
  b.pipes().failures().noteFailure(a.id());

  const std::string path = Source("switch.bin", 40u << 20);
  Result<int> n = Block(a.app->engine().EnqueuePaths(b.id(), {path}));
  ASSERT_TRUE(n.ok() && *n == 1);
  auto jobs = a.app->jobs().Select([&](const app::Job& j) { return j.source_path == path; });
  ASSERT_EQ(jobs.size(), 1u);
  const std::string id = jobs[0].id;
  ASSERT_TRUE(Patiently([&] {
    auto j = a.app->jobs().Get(id);
    return j && j->state == app::kJobRunning && j->transferred > 0;
  }));
  EXPECT_EQ(a.app->direct().VumoPath(b.id()), "relay");
  EXPECT_TRUE(a.sink->Has({"pipe opened", "path=relay", "role=send"}));

  // The link comes up while much is left to send.
  a.pipes().failures().clearFailure(b.id());
  b.pipes().failures().clearFailure(a.id());
  EstablishAtOnce(a, b);
  ASSERT_TRUE(a.links().liveSession(b.id()));

  ASSERT_TRUE(Patiently([&] {
    auto out = a.app->jobs().Get(id);
    auto in = b.app->jobs().Get(id);
    return out && in && out->state == app::kJobDone && in->state == app::kJobDone;
  })) << a.Log()
      << b.Log();
  EXPECT_TRUE(a.sink->Has({"switching a transfer to the direct link", b.id()}));
  EXPECT_TRUE(a.sink->Has({"send attempt ended", id, "error=switch_direct"}));
  EXPECT_TRUE(a.sink->Has({"pipe opened", "path=lan", "role=send"}));
  EXPECT_TRUE(b.sink->Has({"pipe opened", "path=lan", "role=recv"}));
  auto in = b.app->jobs().Get(id);
  EXPECT_EQ(Digest(in->saved_as), Digest(path));
  auto out = a.app->jobs().Get(id);
  EXPECT_EQ(out->sha256, in->sha256);
  EXPECT_TRUE(out->error.empty());
}

}  // namespace
}  // namespace vumo
