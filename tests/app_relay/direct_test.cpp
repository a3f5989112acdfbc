// Two application objects with direct listeners, against a vumo-relay
// process: their sealed hellos carry each other's direct information (LAN
// addresses, both ports, the public address the relay observed) and the
// direct feature words, and a device that stops no longer listens.

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/core/app.hpp"
#include "app/direct/link.hpp"
#include "app/net/app_relay.hpp"
#include "applog/memory_sink.hpp"
#include "relay_testing/client.hpp"
#include "runtime/testing.hpp"

namespace vumo {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using relay::testing::RelayProcess;

bool Eventually(const std::function<bool()>& pred) {
  for (int i = 0; i < 3000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

struct DirectDevice {
  std::string name;
  std::string root;
  std::vector<std::string> lan;
  std::shared_ptr<applog::MemorySink> sink = std::make_shared<applog::MemorySink>();
  std::shared_ptr<app::App> app;
  runtime::Context ctx = runtime::Context::Background();
  runtime::testing::Slot<bool> done;
  bool running = false;

  const std::string& id() const { return app->identity().ID(); }
  app::direct::DirectLinkState& direct() const { return *app::direct::DirectOf(*app); }
};

class AppDirectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv(app::direct::kDirectPortEnv);
    relay_ = std::make_unique<RelayProcess>(VUMO_RELAY_BIN, std::vector<std::string>{});
    Status st = relay_->Start();
    ASSERT_TRUE(st.ok()) << st.error().text();
    url_ = "http://127.0.0.1:" + std::to_string(relay_->port());
  }
  void TearDown() override {
    for (auto& d : devices_) Stop(*d);
    workers_.Join();
    io_.Stop();
    io_.Join();
    if (HasFailure()) {
      std::cerr << "relay log:\n" << relay_->log();
      for (auto& d : devices_) std::cerr << d->name << " log:\n" << d->sink->Text();
    }
    for (auto& d : devices_) std::filesystem::remove_all(d->root);
  }

  // A registered device whose LAN addresses are `lan`, whose machine has no
  // global IPv6 address, and which (the relay being on loopback) takes a
  // loopback address for a public one.
  DirectDevice& Make(const std::string& name, std::vector<std::string> lan) {
    auto d = std::make_unique<DirectDevice>();
    d->name = name;
    d->lan = lan;
    char tmpl[] = "/tmp/vumo-app-direct-XXXXXX";
    if (!::mkdtemp(tmpl)) std::abort();
    d->root = tmpl;
    app::Wiring w;
    w.relay = [](app::App& a) { return app::net::NewAppRelay(a); };
    w.direct = [lan](app::App& a) {
      return app::direct::NewDirectLink(
          a, app::direct::DirectLinkOptions{.addrs = [lan] { return lan; },
                                            .globals = [] { return std::vector<std::string>{}; },
                                            .publicOK =
                                                [](const app::direct::IpAddr& ip) {
                                                  return ip.IsLoopback() || app::direct::publicAddr(ip);
                                                }});
    };
    w.start_direct = [](app::App& a, runtime::Context ctx) {
      return app::direct::startDirect(a, std::move(ctx));
    };
    app::App::Options o;
    o.workers = &workers_;
    o.wiring = std::move(w);
    auto made = app::App::New(d->root, std::make_shared<applog::Logger>(d->sink, applog::Level::kDebug),
                              std::move(o));
    EXPECT_TRUE(made.ok()) << made.error().text();
    if (!made) std::abort();
    d->app = *made;
    EXPECT_TRUE(d->app->settings().Update(app::SettingsUpdate{.server_url = url_}).ok());
    runtime::Context ctx = runtime::Context::Root();
    Status reg =
        runtime::testing::BlockOn(io_.executor(), app::net::RelayOf(*d->app)->Register(ctx, url_, name, ""));
    EXPECT_TRUE(reg.ok()) << reg.error().text();
    EXPECT_TRUE(d->app->settings().SetRegistered(true).ok());
    devices_.push_back(std::move(d));
    return *devices_.back();
  }
  void Start(DirectDevice& d) {
    d.ctx = runtime::Context::Root();
    d.running = true;
    asio::co_spawn(
        asio::make_strand(io_.executor()),
        [app = d.app, ctx = d.ctx, done = &d.done]() -> asio::awaitable<void> {
          co_await app->Run(ctx);
          done->Set(true);
        },
        asio::detached);
  }
  void Stop(DirectDevice& d) {
    if (!d.running) return;
    d.ctx.Cancel(Error("test_over"));
    d.done.Get();
    d.running = false;
  }
  static void Link(DirectDevice& a, DirectDevice& b) {
    ASSERT_TRUE(a.app->vumos().Add(b.app->identity().Card(b.name)).ok());
    ASSERT_TRUE(b.app->vumos().Add(a.app->identity().Card(a.name)).ok());
  }

  runtime::IoPool io_{4};
  runtime::WorkerPool workers_{2};
  std::unique_ptr<RelayProcess> relay_;
  std::string url_;
  std::vector<std::unique_ptr<DirectDevice>> devices_;
};

// What a device announces: its LAN addresses, its two ports and the public
// address the relay saw.
protocol::DirectInfo Expected(const DirectDevice& d) {
  protocol::DirectInfo info;
  info.addrs = d.lan;
  info.port = d.direct().listenPort();
  info.port2 = d.direct().secondPort();
  info.public_addrs = {"127.0.0.1"};
  return info;
}

TEST_F(AppDirectTest, HellosCarryEachOthersDirectAddresses) {
  DirectDevice& a = Make("Alpha", {"192.168.77.2", "fd00::77:2"});
  DirectDevice& b = Make("Beta", {"10.20.30.40"});
  Link(a, b);
  Start(a);
  Start(b);
  // The listeners are up before the first hello goes out.
  ASSERT_TRUE(Eventually([&] { return a.direct().listenPort() != 0 && b.direct().listenPort() != 0; }));
  EXPECT_NE(a.direct().secondPort(), 0);
  EXPECT_NE(a.direct().listenPort(), b.direct().listenPort());

  EXPECT_TRUE(Eventually([&] {
    auto ab = a.app->directInfoOf(b.id());
    auto ba = b.app->directInfoOf(a.id());
    return ab && ba && *ab == Expected(b) && *ba == Expected(a);
  })) << "Alpha has "
      << json::EncodeCompact(a.app->directInfoOf(b.id()).value_or(protocol::DirectInfo{})) << ", Beta has "
      << json::EncodeCompact(b.app->directInfoOf(a.id()).value_or(protocol::DirectInfo{}));
  for (const char* word : {"direct", "p2p", "directmux", "directready", "directsync"}) {
    EXPECT_TRUE(a.app->vumoHas(b.id(), word)) << word;
    EXPECT_TRUE(b.app->vumoHas(a.id(), word)) << word;
  }
  EXPECT_NE(a.sink->Text().find("direct links listening"), std::string::npos);

  // Beta stops: it listens no more.
  Stop(b);
  EXPECT_EQ(b.direct().listenPort(), 0);
  EXPECT_EQ(b.direct().secondPort(), 0);
  EXPECT_FALSE(b.direct().info().has_value());
}

TEST_F(AppDirectTest, DirectOffAnnouncesNothing) {
  ::setenv(app::direct::kDirectPortEnv, "-1", 1);
  DirectDevice& a = Make("Alpha", {"192.168.77.2"});
  DirectDevice& b = Make("Beta", {"10.20.30.40"});
  ASSERT_TRUE(b.app->settings().Update(app::SettingsUpdate{.direct_port = 40000}).ok());
  Link(a, b);
  Start(a);
  Start(b);
  // Each has heard the other's hello ("batch" is always announced).
  ASSERT_TRUE(Eventually([&] { return a.app->vumoHas(b.id(), "batch") && b.app->vumoHas(a.id(), "batch"); }));
  ::unsetenv(app::direct::kDirectPortEnv);
  EXPECT_EQ(a.direct().listenPort(), 0);
  EXPECT_EQ(b.direct().listenPort(), 0) << "the environment wins over the setting";
  EXPECT_FALSE(a.app->directInfoOf(b.id()).has_value());
  EXPECT_FALSE(a.app->vumoHas(b.id(), "direct"));
  EXPECT_FALSE(b.app->vumoHas(a.id(), "p2p"));
}

}  // namespace
}  // namespace vumo
