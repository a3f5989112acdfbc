// Two application objects with direct listeners, against a vumo-relay
// process: their sealed hellos carry each other's direct information (LAN
// addresses, both ports, the public address the relay observed) and the
// direct feature words, and a device that stops no longer listens.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/core/app.hpp"
#include "app/direct/link.hpp"
#include "applog/memory_sink.hpp"
#include "fixture.hpp"
#include "runtime/testing.hpp"

namespace vumo {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using app::testing::Eventually;

struct DirectDevice : app::testing::AppDevice {
  std::vector<std::string> lan;
  app::direct::DirectLinkState& direct() const { return *app::direct::DirectOf(*app); }
};

class AppDirectTest : public app::testing::AppRelayFixture {
 protected:
  void SetUp() override {
    ::unsetenv(app::direct::kDirectPortEnv);
    AppRelayFixture::SetUp();
  }

  // A registered device whose LAN addresses are `lan`, whose machine has no
  // global IPv6 address, and which (the relay being on loopback) takes a
  // loopback address for a public one.
  DirectDevice& Make(const std::string& name, std::vector<std::string> lan) {
    return AppRelayFixture::Make<DirectDevice>(name, [lan](app::Wiring& w, DirectDevice& d) {
      d.lan = lan;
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
    });
  }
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

  // Beta stops: it listens no more. The listeners stop on a task of their
  // own once the run's context ends, which may come after the run returns.
  Stop(b);
  EXPECT_TRUE(Eventually([&] { return b.direct().listenPort() == 0; }));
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
