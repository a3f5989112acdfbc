// The network watch of a running application object, with an injected
// address list and recording neighbours: what a change does to the relay
// client, the direct-link state, the run registry and the jobs.

#include <gtest/gtest.h>

#include <mutex>

#include "app/core/peer_fixture.hpp"
#include "app/netwatch/watch.hpp"

namespace vumo::app::netwatch {
namespace {

using namespace std::chrono_literals;
using peertest::PresenceOf;

class AppWatchTest : public peertest::PeerAppTest {
 protected:
  void StartWatching(std::vector<std::string> addrs) {
    SetAddrs(std::move(addrs));
    StartApp([this](Wiring& w) {
      w.watch_network = [this](App& a, runtime::Context ctx) {
        return watchApp(a, std::move(ctx), [this] { return Addrs(); });
      };
    });
    ASSERT_TRUE(Eventually([&] { return Reads() >= 1; })) << "the watch lists the addresses at its start";
  }
  void SetAddrs(std::vector<std::string> a) {
    std::lock_guard lk(mu_);
    addrs_ = std::move(a);
  }
  std::vector<std::string> Addrs() {
    std::lock_guard lk(mu_);
    ++reads_;
    return addrs_;
  }
  int Reads() {
    std::lock_guard lk(mu_);
    return reads_;
  }
  // Moves the clock on in small steps until pred holds (bounded): the
  // poll and the debounce run on the clock as the watch's tasks reach them.
  bool AdvanceUntil(const std::function<bool()>& pred) {
    return Eventually([&] {
      if (pred()) return true;
      clock_.Advance(100ms);
      return pred();
    });
  }
  static Job Retrying(std::string id) {
    Job j;
    j.id = std::move(id);
    j.direction = "out";
    j.vumo_id = "devicexxxxxxxxxx";
    j.name = "f";
    j.state = "retrying";
    j.next_attempt_at = 99;
    return j;
  }

  std::mutex mu_;
  std::vector<std::string> addrs_;
  int reads_ = 0;
};

TEST_F(AppWatchTest, ALostAddressWithADeadRelayReconnectsCutsEveryRunAndRetriesTwice) {
  relay_->SetAlive(false);
  direct_->SetReady({"r1"});
  direct_->SetLinks({{"l1", "lan"}, {"n1", "nat"}});
  StartWatching({"192.168.1.2", "2001:db8::5"});
  app_->jobs().Add({Retrying("r")});
  auto run = app_->beginRunInSlot("r", "r");
  ASSERT_TRUE(run);

  SetAddrs({"192.168.1.2"});
  // The clock stands still once the reaction has begun: what follows needs
  // no time, and the second retry must not come early.
  ASSERT_TRUE(AdvanceUntil([&] { return notes_.Count("forget failures") >= 1; }));
  ASSERT_TRUE(relay_->WaitReconnects(1));
  EXPECT_TRUE(sink_->Has({"network changed", "forced=false", "addresses=1", "lost=true", "lan=false"}))
      << LogText();
  EXPECT_TRUE(sink_->Has({"relay session dead after a network change, reconnecting"})) << LogText();
  // The address the links ran over is gone: they are reset.
  for (const char* n : {"forget failures", "reset r1", "reset link l1", "reset link n1", "wake ready"}) {
    EXPECT_TRUE(notes_.WaitFor(n)) << n;
  }
  ASSERT_TRUE(Eventually([&] { return run->ctx.Cancelled(); }));
  EXPECT_EQ(run->ctx.Cause()->code(), "network_changed");
  EXPECT_TRUE(Eventually([&] { return app_->jobs().Get("r")->next_attempt_at == 0; })) << "due at once";

  // And due again two seconds later.
  ASSERT_TRUE(app_->jobs().Update("r", false, [](Job& j) { j.next_attempt_at = 99; }));
  ASSERT_TRUE(AdvanceUntil([&] { return app_->jobs().Get("r")->next_attempt_at == 0; }));
}

TEST_F(AppWatchTest, ANewPrivateAddressWithALiveRelayEndsOnlyLinksOffTheLanAndGreetsTheOnlineDevices) {
  direct_->SetLinks({{"l1", "lan"}, {"n1", "nat"}, {"s1", "direct6"}});
  StartWatching({"192.168.1.2"});
  peertest::Peer b = Linked("B");
  app_->dispatch(PresenceOf({{b.id(), true}}));
  ASSERT_TRUE(relay_->WaitSent("hello", b.id()));
  relay_->Clear();

  SetAddrs({"10.0.0.7", "192.168.1.2"});
  // The public addresses are unchanged (direct links are off here), so the
  // watch itself greets every online device, asking for no reply.
  ASSERT_TRUE(AdvanceUntil([&] { return !relay_->SentOf("hello", b.id()).empty(); }));
  auto hello = protocol::DecodeBody<protocol::Hello>(relay_->SentOf("hello", b.id())[0]);
  ASSERT_TRUE(hello.ok());
  EXPECT_FALSE(hello->ask_reply);
  EXPECT_TRUE(sink_->Has({"network changed", "addresses=2", "lost=false", "lan=true"})) << LogText();
  EXPECT_TRUE(notes_.WaitFor("kill link n1"));
  EXPECT_TRUE(notes_.WaitFor("kill link s1"));
  EXPECT_TRUE(notes_.WaitFor("wake ready", 2)) << "once by the reaction, once after the relay check";
  EXPECT_EQ(notes_.Count("kill link l1"), 0);
  EXPECT_EQ(relay_->Reconnects(), 0);
}

}  // namespace
}  // namespace vumo::app::netwatch
