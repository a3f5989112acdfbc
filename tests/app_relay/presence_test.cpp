// Two application objects in this process, each with its own data root and
// the real relay client, against a vumo-relay process: presence, sealed
// hellos and features, the newly-online work and owed job-control notices
// as they happen over a real control channel. The devices are linked by
// writing each other's cards into their books.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/core/app.hpp"
#include "app/engine/engine.hpp"
#include "applog/memory_sink.hpp"
#include "fixture.hpp"
#include "runtime/testing.hpp"

namespace vumo {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using app::testing::Eventually;

// Counts the devices the application reports newly online.
class RecordingInvites final : public app::Invites {
 public:
  Status Init() override { return Ok(); }
  asio::awaitable<void> vumoOnline(std::string id) override {
    {
      std::lock_guard lk(mu_);
      ++online_[id];
    }
    co_return;
  }
  int Online(const std::string& id) {
    std::lock_guard lk(mu_);
    return online_[id];
  }

 private:
  std::mutex mu_;
  std::map<std::string, int> online_;
};

struct Device : app::testing::AppDevice {
  std::shared_ptr<RecordingInvites> invites = std::make_shared<RecordingInvites>();
};

// The first line of the log that holds the text, or "".
std::string LineWith(const std::string& log, const std::string& text) {
  std::size_t at = log.find(text);
  if (at == std::string::npos) return "";
  std::size_t begin = log.rfind('\n', at);
  begin = begin == std::string::npos ? 0 : begin + 1;
  return log.substr(begin, log.find('\n', at) - begin);
}

class AppRelayTest : public app::testing::AppRelayFixture {
 protected:
  // A device registered at the relay, not running yet.
  Device& Make(const std::string& name) {
    return AppRelayFixture::Make<Device>(name, [](app::Wiring& w, Device& d) {
      w.invites = [inv = d.invites](app::App&) -> Result<std::shared_ptr<app::Invites>> { return inv; };
    });
  }
  // Both devices say hello and know each other's features.
  void ExpectAcquainted(Device& a, Device& b) {
    EXPECT_TRUE(Eventually([&] { return a.app->isOnline(b.id()) && b.app->isOnline(a.id()); }));
    EXPECT_TRUE(Eventually(
        [&] { return a.app->vumoHas(b.id(), "sealed_ctrl") && b.app->vumoHas(a.id(), "sealed_ctrl"); }));
  }

  // Sends an envelope on the device's control channel and waits until the
  // relay has answered everything the device sent before it: the relay
  // answers a "wake" for a device it cannot wake with an "error" (ref
  // "wake"), in order on the same channel, which marks wake-ups unsupported.
  void SendThenSync(Device& d, protocol::Envelope env) {
    runtime::Context ctx = runtime::Context::Root();
    ASSERT_FALSE(d.app->wakeUnsupported());
    ASSERT_TRUE(Block(d.relay().Send(ctx, std::move(env))).ok());
    ASSERT_TRUE(Block(d.relay().Send(ctx, protocol::NewEnvelope("wake", "nobody"))).ok());
    ASSERT_TRUE(Eventually([&] { return d.app->wakeUnsupported(); }));
  }
};

app::Job WaitingJob(std::string id, std::string direction, std::string device) {
  app::Job j;
  j.id = std::move(id);
  j.direction = std::move(direction);
  j.vumo_id = std::move(device);
  j.name = "report.pdf";
  j.size = 10;
  j.state = std::string(app::kJobWaiting);
  return j;
}

TEST_F(AppRelayTest, LinkedDevicesSeeEachOtherAndExchangeSealedHellos) {
  Device& a = Make("Alpha");
  Device& b = Make("Beta");
  Link(a, b);
  Start(a);
  Start(b);
  ExpectAcquainted(a, b);
  EXPECT_TRUE(Block(a.app->awaitFeature(b.id(), "batch")));
  EXPECT_TRUE(Block(b.app->awaitFeature(a.id(), "batch")));
  EXPECT_TRUE(Eventually([&] {
    return a.app->vumos().SealedCtrl(b.id()) && b.app->vumos().SealedCtrl(a.id());
  })) << "each book remembers that the other seals";
  for (const Device* d : {&a, &b}) {
    EXPECT_EQ(d->Log().find("hello refused"), std::string::npos) << d->name;
    EXPECT_EQ(d->Log().find("sealed hello rejected"), std::string::npos) << d->name;
  }

  // Beta goes away: Alpha sees it offline and forgets its features.
  Stop(b);
  EXPECT_TRUE(Eventually([&] { return !a.app->isOnline(b.id()); }));
  EXPECT_FALSE(a.app->hasFeatures(b.id()));
  EXPECT_FALSE(Block(a.app->awaitFeature(b.id(), "batch"))) << "an offline device is not asked";
}

TEST_F(AppRelayTest, NewlyOnlineWorkRunsOncePerRelaySession) {
  Device& a = Make("Alpha");
  Device& b = Make("Beta");
  Link(a, b);
  Start(a);
  Start(b);
  ExpectAcquainted(a, b);
  EXPECT_TRUE(Eventually([&] { return a.invites->Online(b.id()) == 1; }));
  const std::uint64_t session = a.app->relaySession();

  // A job for Beta that waits (as the scheduler leaves a job for a device it
  // found offline); only Beta coming online again may queue it.
  a.app->jobs().Add({WaitingJob("0123456789abcdef0123456789abcdef", "out", b.id())});

  // The same report again, asked for by a second watch list: no news.
  protocol::Watch watch;
  watch.ids = a.app->vumos().IDs();
  SendThenSync(a, protocol::NewEnvelope("watch", "", watch));
  EXPECT_TRUE(a.app->isOnline(b.id()));
  EXPECT_EQ(a.invites->Online(b.id()), 1);
  EXPECT_EQ(a.app->jobs().Get("0123456789abcdef0123456789abcdef")->state, app::kJobWaiting);

  // A new relay session starts presence afresh: Beta is newly online again.
  a.relay().Reconnect();
  EXPECT_TRUE(Eventually([&] { return a.invites->Online(b.id()) == 2; }));
  EXPECT_EQ(a.app->relaySession(), session + 1);
  EXPECT_FALSE(a.app->wakeUnsupported()) << "the new session forgets the refused wake";
  EXPECT_TRUE(Eventually(
      [&] { return a.app->jobs().Get("0123456789abcdef0123456789abcdef")->state == app::kJobQueued; }));
  ExpectAcquainted(a, b);
}

TEST_F(AppRelayTest, PresenceForgedByAnotherDeviceChangesNothing) {
  Device& a = Make("Alpha");
  Device& b = Make("Beta");
  Device& m = Make("Mallory");
  Link(a, b);
  Link(a, m);
  Start(a);
  Start(b);
  Start(m);
  ExpectAcquainted(a, b);
  ExpectAcquainted(a, m);

  // Mallory tells Alpha that Beta went offline. Sent with an addressee, it
  // would reach Alpha stamped with Mallory's id (the relay refuses such
  // types from a device outright); either way Alpha's view must not move.
  protocol::Presence forged;
  forged.online[b.id()] = false;
  runtime::Context ctx = runtime::Context::Root();
  (void)Block(m.relay().Send(ctx, protocol::NewEnvelope("presence", a.id(), forged)));
  // Then a plain hello, which Alpha refuses with a log line: once it is
  // there, whatever Mallory sent before has been handled.
  protocol::Hello plain;
  plain.features = {"batch"};
  ASSERT_TRUE(Block(m.relay().Send(ctx, protocol::NewEnvelope("hello", a.id(), plain))).ok());
  EXPECT_TRUE(Eventually([&] { return !LineWith(a.Log(), "plain hello refused").empty(); }));
  EXPECT_NE(LineWith(a.Log(), "plain hello refused").find("vumo=" + m.id()), std::string::npos);

  EXPECT_TRUE(a.app->isOnline(b.id()));
  EXPECT_TRUE(a.app->vumoHas(b.id(), "batch"));
  EXPECT_EQ(a.invites->Online(b.id()), 1);
  EXPECT_TRUE(a.app->vumoHas(m.id(), "sealed_ctrl"))
      << "the refused plain hello left Mallory's features alone";
}

TEST_F(AppRelayTest, OwedCancelGoesOutWhenTheDeviceComesOnline) {
  Device& a = Make("Alpha");
  Device& b = Make("Beta");
  Link(a, b);
  const std::string id = "fedcba9876543210fedcba9876543210";
  a.app->jobs().Add({WaitingJob(id, "out", b.id())});
  b.app->jobs().Add({WaitingJob(id, "in", a.id())});
  Start(a);
  // Alpha's first report, with Beta offline.
  ASSERT_TRUE(Eventually([&] { return a.app->OnlineMap().count(b.id()) == 1; }));
  ASSERT_FALSE(a.app->isOnline(b.id()));

  // Canceled while Beta is away: the notice is recorded, not sent.
  ASSERT_TRUE(Block(a.app->engine().Cancel(id)).ok());
  EXPECT_EQ(a.app->jobs().Get(id)->state, app::kJobCanceled);
  EXPECT_EQ(a.app->jobs().Get(id)->notify_vumo, "cancel");

  // Beta comes online: the cancel goes out, Beta's job ends, Alpha's notice
  // is cleared.
  Start(b);
  EXPECT_TRUE(Eventually([&] { return b.app->jobs().Get(id)->state == app::kJobCanceled; }));
  EXPECT_EQ(b.app->jobs().Get(id)->error, "canceled_by_vumo");
  EXPECT_TRUE(Eventually([&] { return a.app->jobs().Get(id)->notify_vumo.empty(); }));
}

}  // namespace
}  // namespace vumo
