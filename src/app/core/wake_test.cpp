// Wake-up requests, hellos to every online device and the cut of running
// transfers, on the application object with recording neighbours.

#include <gtest/gtest.h>

#include "app/core/peer_fixture.hpp"
#include "app/engine/engine.hpp"

namespace vumo::app {
namespace {

using namespace std::chrono_literals;
using peertest::FromRelay;
using peertest::PresenceOf;

class WakeTest : public peertest::PeerAppTest {
 protected:
  // Waits until `n` "wake" envelopes have gone to the device (sends run on
  // tasks of their own) and returns how many did.
  std::size_t WakesTo(const std::string& id, std::size_t n) {
    EXPECT_TRUE(relay_->WaitSent("wake", id, n));
    return relay_->SentOf("wake", id).size();
  }
  const std::string a_ = "aaaaaaaaaaaaaaaa", b_ = "bbbbbbbbbbbbbbbb";
};

TEST_F(WakeTest, OneWakePerDeviceEveryThirtySecondsHoweverOftenAsked) {
  StartApp();
  EXPECT_TRUE(app_->wakeVumo(a_));
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(app_->wakeVumo(a_)) << i;
  EXPECT_TRUE(app_->wakeVumo(b_)) << "each device has its own spacing";
  EXPECT_EQ(WakesTo(a_, 1), 1u);
  EXPECT_EQ(WakesTo(b_, 1), 1u);
  EXPECT_TRUE(relay_->SentOf("wake", a_)[0].body.is_null()) << "a wake carries no body";

  clock_.Advance(kWakeSpacing - 1ms);
  EXPECT_FALSE(app_->wakeVumo(a_));
  clock_.Advance(1ms);
  EXPECT_TRUE(app_->wakeVumo(a_));
  EXPECT_FALSE(app_->wakeVumo(a_));
  EXPECT_TRUE(app_->wakeVumo(b_));
  EXPECT_EQ(WakesTo(a_, 2), 2u);
  EXPECT_EQ(WakesTo(b_, 2), 2u);
}

TEST_F(WakeTest, AFailedSendIsNotRetriedBeforeTheSpacing) {
  StartApp();
  relay_->FailSends(true);
  EXPECT_TRUE(app_->wakeVumo(a_));
  ASSERT_EQ(WakesTo(a_, 1), 1u);
  relay_->FailSends(false);
  EXPECT_FALSE(app_->wakeVumo(a_));
  clock_.Advance(kWakeSpacing);
  EXPECT_TRUE(app_->wakeVumo(a_));
  EXPECT_EQ(WakesTo(a_, 2), 2u);
}

TEST_F(WakeTest, AWakeRefusedByTheRelayStopsEveryWakeUntilTheNextRelaySession) {
  StartApp();
  EXPECT_TRUE(app_->wakeVumo(a_));
  ASSERT_EQ(WakesTo(a_, 1), 1u);
  // What the relay answers today to a wake for a device it cannot reach.
  app_->dispatch(FromRelay("error", json::ToJson(protocol::ErrorBody{"wake_unsupported", "wake"})));
  clock_.Advance(kWakeSpacing);
  EXPECT_FALSE(app_->wakeVumo(a_));
  EXPECT_FALSE(app_->wakeVumo(b_)) << "every device";
  app_->onRelayOnline();
  EXPECT_TRUE(app_->wakeVumo(b_));
  EXPECT_TRUE(app_->wakeVumo(a_)) << "its spacing had passed";
  EXPECT_EQ(WakesTo(b_, 1), 1u);
  EXPECT_EQ(WakesTo(a_, 2), 2u);
}

TEST_F(WakeTest, TheSchedulerAsksForAWakeForAJobWhoseDeviceIsOffline) {
  StartApp();
  Job j;
  j.id = "j1";
  j.direction = "out";
  j.vumo_id = a_;
  j.name = "f";
  j.state = "queued";
  app_->jobs().Add({j});
  app_->engine().schedule(io_.executor());
  ASSERT_EQ(WakesTo(a_, 1), 1u);
  EXPECT_EQ(app_->jobs().Get("j1")->state, "waiting");
  // The request went through the application's own limit.
  EXPECT_FALSE(app_->wakeVumo(a_));
}

TEST_F(WakeTest, HelloAllOnlineGreetsOnlyTheDevicesOnlineWithoutAskingForAReply) {
  StartApp();
  peertest::Peer b = Linked("B"), c = Linked("C"), d = Linked("D");
  app_->dispatch(PresenceOf({{b.id(), true}, {c.id(), true}, {d.id(), false}}));
  ASSERT_TRUE(relay_->WaitSent("hello", b.id()));
  ASSERT_TRUE(relay_->WaitSent("hello", c.id()));
  relay_->Clear();
  app_->helloAllOnline();
  ASSERT_TRUE(relay_->WaitSent("hello", b.id()));
  ASSERT_TRUE(relay_->WaitSent("hello", c.id()));
  for (const auto& e : relay_->SentOf("hello")) {
    auto h = protocol::DecodeBody<protocol::Hello>(e);
    ASSERT_TRUE(h.ok());
    EXPECT_FALSE(h->ask_reply) << e.to;
  }
  EXPECT_TRUE(relay_->SentOf("hello", d.id()).empty());
}

TEST_F(WakeTest, CutRunsCancelsEveryRunWithTheNetworkChangedCause) {
  StartApp();
  auto out = app_->beginRunInSlot("j-out", "j-out");
  auto in1 = app_->beginRunInSlot("j-in", "j-in");
  auto batch1 = app_->beginRunInSlot("b1", "batch");
  auto batch2 = app_->beginRunInSlot("b2", "batch");
  ASSERT_TRUE(out && in1 && batch1 && batch2);
  app_->cutRuns();
  for (const RunStart* r : {&*out, &*in1, &*batch1, &*batch2}) {
    ASSERT_TRUE(r->ctx.Cancelled());
    EXPECT_EQ(r->ctx.Cause()->code(), "network_changed");
  }
  // A run that is not registered any more is left alone.
  app_->endRun("j-out", out->run);
  auto later = app_->beginRunInSlot("j-later", "j-later");
  ASSERT_TRUE(later);
  EXPECT_FALSE(later->ctx.Cancelled());
}

}  // namespace
}  // namespace vumo::app
