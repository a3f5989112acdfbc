// Direct pipes between two application objects in this process, with a
// vumo-relay process for their hellos and the fallback: both ends open one
// pipe at once and get the same direct connection ("lan" over a LAN
// address, "nat" over a punched public address, here loopback), or the
// relay pipe with the reason recorded (a refused handshake, direct links
// off on one side), and a device that reached nothing is left alone for a
// while.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "app/core/app.hpp"
#include "app/direct/handshake.hpp"
#include "app/direct/link.hpp"
#include "app/direct/punch.hpp"
#include "app/direct/route.hpp"
#include "app/direct/test_client.hpp"
#include "app/pipe/opener.hpp"
#include "app/store/job.hpp"
#include "applog/memory_sink.hpp"
#include "crypto/hash.hpp"
#include "crypto/random.hpp"
#include "fixture.hpp"
#include "runtime/testing.hpp"

namespace vumo {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using app::testing::Eventually;
using runtime::Context;

struct Device : app::testing::AppDevice {
  app::pipe::PipeOpener& pipes() const { return *app::pipe::OpenerOf(*app); }
  app::direct::DirectLinkState& direct() const { return *app::direct::DirectOf(*app); }
};

struct Options {
  std::vector<std::string> lan;  // its LAN addresses
  bool loopback_public = false;  // the relay's view of it (loopback) counts as public
  bool direct_off = false;
};

class AppDirectPipeTest : public app::testing::AppRelayFixture {
 protected:
  void SetUp() override {
    ::unsetenv(app::direct::kDirectPortEnv);
    AppRelayFixture::SetUp();
  }

  Device& Make(const std::string& name, Options opt) {
    Device& d = AppRelayFixture::Make<Device>(name, [opt](app::Wiring& w, Device&) {
      w.pipes = [](app::App& a) { return app::pipe::NewAppPipes(a, app::direct::NewAppDirectRoute(a)); };
      w.direct = [opt](app::App& a) {
        app::direct::DirectLinkOptions o;
        o.addrs = [lan = opt.lan] { return lan; };
        o.globals = [] { return std::vector<std::string>{}; };
        o.publicOK = [loop = opt.loopback_public](const app::direct::IpAddr& ip) {
          return (loop && ip.IsLoopback()) || app::direct::publicAddr(ip);
        };
        return app::direct::NewDirectLink(a, std::move(o));
      };
      w.start_direct = [](app::App& a, Context ctx) { return app::direct::startDirect(a, std::move(ctx)); };
    });
    if (opt.direct_off) {
      EXPECT_TRUE(d.app->settings().Update(app::SettingsUpdate{.direct_port = -1}).ok());
    }
    return d;
  }
  // Both devices have heard each other's hello.
  static bool Heard(Device& a, Device& b, const char* word) {
    return Eventually([&] { return a.app->vumoHas(b.id(), word) && b.app->vumoHas(a.id(), word); });
  }
  // Opens one pipe on both ends at once: a sends, b receives.
  std::pair<Result<app::OpenedPipe>, Result<app::OpenedPipe>> OpenBoth(Device& a, Device& b,
                                                                       const std::string& pipe_id) {
    Context ctx = Context::Root().WithTimeout(60s);
    runtime::testing::Slot<Result<app::OpenedPipe>> oa, ob;
    Go(oa, a.app->pipes().openPipePath(ctx, pipe_id, b.id(), "send", false));
    Go(ob, b.app->pipes().openPipePath(ctx, pipe_id, a.id(), "recv", false));
    return {oa.Get(), ob.Get()};
  }
  // 4 MiB of random bytes from one end, and back, arrive intact.
  void ExpectCarries(const runtime::WsConnPtr& from, const runtime::WsConnPtr& to) {
    Bytes data = crypto::RandomBytes(4u << 20);
    auto send = [&]() -> asio::awaitable<Status> {
      Context ctx = Context::Root().WithTimeout(60s);
      for (std::size_t off = 0; off < data.size(); off += 256 * 1024) {
        ByteView part(data.data() + off, 256 * 1024);
        Status st = co_await from->WriteBinary(ctx, part);
        if (!st.ok()) co_return st;
      }
      co_return Ok();
    };
    auto recv = [&]() -> asio::awaitable<Result<Bytes>> {
      Context ctx = Context::Root().WithTimeout(60s);
      Bytes all, buf;
      while (all.size() < data.size()) {
        auto t = co_await to->ReadWhole(ctx, buf);
        if (!t) co_return t.error();
        all.insert(all.end(), buf.begin(), buf.end());
      }
      co_return all;
    };
    runtime::testing::Slot<Status> sent;
    Go(sent, send());
    Result<Bytes> got = Block(recv());
    EXPECT_TRUE(sent.Get().ok());
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(crypto::Sha256Digest(*got), crypto::Sha256Digest(data));
  }
};

TEST_F(AppDirectPipeTest, LanAddressGivesALanPipe) {
  Device& a = Make("Alpha", {.lan = {"127.0.0.1"}});
  Device& b = Make("Beta", {.lan = {"127.0.0.1"}});
  Link(a, b);
  Start(a);
  Start(b);
  ASSERT_TRUE(Heard(a, b, "direct"));
  ASSERT_TRUE(a.app->directInfoOf(b.id()) && b.app->directInfoOf(a.id()));

  auto [pa, pb] = OpenBoth(a, b, app::NewJobID());
  ASSERT_TRUE(pa.ok()) << pa.error().text();
  ASSERT_TRUE(pb.ok()) << pb.error().text();
  EXPECT_EQ(pa->path, "lan");
  EXPECT_EQ(pb->path, "lan");
  ExpectCarries(pa->conn, pb->conn);
  ExpectCarries(pb->conn, pa->conn);
  EXPECT_EQ(a.pipes().paths().pathWithin(b.id()), "lan");
  EXPECT_TRUE(a.sink->Has({"pipe opened", b.id(), "path=lan", "role=send"}));
  EXPECT_TRUE(b.sink->Has({"pipe opened", a.id(), "path=lan", "role=recv"}));
  // Large messages pass: the chosen pipe reads as much as a relay pipe.
  Bytes big = crypto::RandomBytes(app::direct::kPipeReadLimit - 64);
  runtime::testing::Slot<Status> w;
  const Context write_ctx = Context::Root().WithTimeout(30s);
  Go(w, pa->conn->WriteBinary(write_ctx, big));
  Bytes buf;
  auto t = Block(pb->conn->ReadWhole(Context::Root().WithTimeout(30s), buf));
  ASSERT_TRUE(t.ok()) << t.error().text();
  EXPECT_EQ(buf, big);
  EXPECT_TRUE(w.Get().ok());
}

TEST_F(AppDirectPipeTest, PunchedPublicAddressGivesANatPipe) {
  // No LAN address: the only candidate is the public address the relay saw.
  Device& a = Make("Alpha", {.lan = {}, .loopback_public = true});
  Device& b = Make("Beta", {.lan = {}, .loopback_public = true});
  Link(a, b);
  Start(a);
  Start(b);
  ASSERT_TRUE(Eventually([&] {
    auto ab = a.app->directInfoOf(b.id());
    auto ba = b.app->directInfoOf(a.id());
    return ab && ba && !ab->public_addrs.empty() && !ba->public_addrs.empty() &&
           a.app->vumoHas(b.id(), "p2p") && b.app->vumoHas(a.id(), "p2p");
  }));
  for (int round = 0; round < 2; ++round) {
    // Both directions: each uses its own port pair.
    Device& s = round == 0 ? a : b;
    Device& r = round == 0 ? b : a;
    auto [ps, pr] = OpenBoth(s, r, app::NewJobID());
    ASSERT_TRUE(ps.ok()) << ps.error().text();
    ASSERT_TRUE(pr.ok()) << pr.error().text();
    EXPECT_EQ(ps->path, "nat") << round;
    EXPECT_EQ(pr->path, "nat") << round;
    ExpectCarries(ps->conn, pr->conn);
  }
}

TEST_F(AppDirectPipeTest, RefusedHandshakeFallsBackToTheRelay) {
  Device& a = Make("Alpha", {.lan = {"127.0.0.1"}});
  Device& b = Make("Beta", {.lan = {"127.0.0.1"}});
  Link(a, b);
  Start(a);
  Start(b);
  ASSERT_TRUE(Heard(a, b, "direct"));
  // Alpha forgets Beta (its direct information stays known): Alpha makes no
  // attempt, and Beta's dial is refused as "not_paired".
  ASSERT_TRUE(a.app->vumos().Remove(b.id()).ok());
  auto [pa, pb] = OpenBoth(a, b, app::NewJobID());
  ASSERT_TRUE(pa.ok()) << pa.error().text();
  ASSERT_TRUE(pb.ok()) << pb.error().text();
  EXPECT_EQ(pa->path, "relay");
  EXPECT_EQ(pb->path, "relay");
  EXPECT_EQ(a.pipes().paths().relayWhy(b.id())->word, "no_candidate");
  EXPECT_EQ(b.pipes().paths().relayWhy(a.id())->word, "refused");
  EXPECT_TRUE(a.sink->Has({"direct link refused", "not_paired"}));
  EXPECT_TRUE(b.sink->Has({"direct attempt failed", "proof_refused_not_paired"}));
  ExpectCarries(pa->conn, pb->conn);
}

TEST_F(AppDirectPipeTest, DirectOffOnOneSide) {
  Device& a = Make("Alpha", {.lan = {"127.0.0.1"}});
  Device& b = Make("Beta", {.lan = {"127.0.0.1"}, .direct_off = true});
  Link(a, b);
  Start(a);
  Start(b);
  ASSERT_TRUE(Heard(a, b, "batch"));
  auto [pa, pb] = OpenBoth(a, b, app::NewJobID());
  ASSERT_TRUE(pa.ok()) << pa.error().text();
  ASSERT_TRUE(pb.ok()) << pb.error().text();
  EXPECT_EQ(pa->path, "relay");
  EXPECT_EQ(pb->path, "relay");
  EXPECT_EQ(a.pipes().paths().relayWhy(b.id())->word, "vumo_no_direct");
  EXPECT_EQ(b.pipes().paths().relayWhy(a.id())->word, "direct_off");
}

TEST_F(AppDirectPipeTest, TheDirectPortRefusesBadPreamblesAndStalledHandshakes) {
  Device& a = Make("Alpha", {.lan = {"127.0.0.1"}});
  Device& b = Make("Beta", {.lan = {"127.0.0.1"}});
  Link(a, b);
  Start(a);
  ASSERT_TRUE(Eventually([&] { return a.direct().listenPort() != 0; }));
  const auto port = static_cast<unsigned short>(a.direct().listenPort());
  const asio::ip::tcp::endpoint to(asio::ip::make_address("127.0.0.1"), port);
  using app::direct::Preamble;

  // Garbage, and a preamble from an end that says it accepted: closed.
  Preamble garbage{};
  garbage.fill('x');
  for (const Preamble& p : {garbage, app::direct::newPreamble(app::direct::kPreambleListened)}) {
    asio::ip::tcp::socket s(io_.executor());
    s.connect(to);
    asio::write(s, asio::buffer(p));
    EXPECT_TRUE(app::direct::testing::ClosedByPeer(s));
  }

  // A dialler's preamble gets the listener's back, and Alpha is then the TLS
  // server on that connection: Beta's handshake over it succeeds.
  asio::ip::tcp::socket punched(io_.executor());
  punched.connect(to);
  asio::write(punched, asio::buffer(app::direct::newPreamble(app::direct::kPreambleDialed)));
  Preamble back{};
  asio::read(punched, asio::buffer(back));
  EXPECT_EQ(std::string(back.begin(), back.begin() + 8), "VUMOP2P1");
  EXPECT_EQ(back[8], 'L');
  app::direct::DirectClient handed(std::move(punched));
  app::direct::DialedDirect d = Block(app::direct::dialDirect(
      Context::Root().WithTimeout(30s), b.app->identity(), "127.0.0.1", port, "transfer-0001",
      app::direct::DialTarget{a.app->identity().Card("Alpha"), "send"}, handed));
  ASSERT_TRUE(d.conn) << d.error->text();
  d.conn->CloseNow();

  // A dialler that reads the challenge and then stalls is refused after 5 s.
  auto stall = [&]() -> asio::awaitable<std::optional<runtime::WsClose>> {
    const Context ctx = Context::Root().WithTimeout(30s);
    app::direct::DirectClient client;
    const std::string url = app::direct::directURL("127.0.0.1", port);
    auto dialed = co_await client.Dial(ctx, url);
    if (!dialed) co_return std::nullopt;
    Bytes buf;
    if (!(co_await dialed->conn->ReadWhole(ctx, buf))) co_return std::nullopt;
    auto end = co_await dialed->conn->ReadWhole(ctx, buf);
    EXPECT_FALSE(end.ok());
    co_return dialed->conn->PeerClose();
  };
  auto close = Block(stall());
  ASSERT_TRUE(close);
  EXPECT_EQ(*close, (runtime::WsClose{1008, "handshake_invalid"}));
  // Logged once the acceptor's read has ended behind its close.
  EXPECT_TRUE(Eventually([&] { return a.sink->Has({"direct link refused", "handshake_invalid"}); }));
}

}  // namespace
}  // namespace vumo
