// When both devices know each other's public addresses, on an application
// object whose neighbours are the recording fakes of the core tests: what
// this device told the other in its hellos, what the other announced, and
// the wait for both.

#include <gtest/gtest.h>

#include "app/core/peer_fixture.hpp"
#include "app/direct/route.hpp"
#include "runtime/testing.hpp"

namespace vumo::app::direct {
namespace {

using namespace std::chrono_literals;
using peertest::Peer;

const std::vector<std::string> kP2p = {"direct",      "p2p",        "directmux",
                                       "directready", "directsync", "sealed_ctrl"};

protocol::DirectInfo Info(std::vector<std::string> pub) {
  protocol::DirectInfo d;
  d.addrs = {"192.168.1.5"};
  d.port = 40000;
  d.public_addrs = std::move(pub);
  return d;
}

class PublicExchangeTest : public peertest::PeerAppTest {
 protected:
  // This device listens with the public address; its own public addresses
  // have been asked for.
  void Start(std::vector<std::string> own) {
    direct_->Listen(40000, Info(std::move(own)));
    StartApp();
    (void)runtime::testing::BlockOn(io_.executor(), app_->refreshPublic());
    ASSERT_FALSE(app_->publicUnknownSince().has_value());
  }
  // A hello to the device carries our public addresses; it may go out on
  // the task of a reply already on its way.
  void TellPeer(const Peer& p) {
    runtime::testing::BlockOn(io_.executor(), app_->sendHello(p.id(), false));
    const auto own = direct_->info()->public_addrs;
    ASSERT_TRUE(Eventually([&] { return app_->publicToldTo(p.id()) == own; }));
  }
  void HeardFrom(const Peer& p, std::vector<std::string> features, std::vector<std::string> pub) {
    app_->dispatch(p.SealedHello(me_, std::move(features), false, Info(std::move(pub))));
  }
};

TEST_F(PublicExchangeTest, SettledOnceBothHaveToldTheirsOrTheWaitIsOver) {
  const std::vector<std::string> own = {"203.0.113.7"};
  Start(own);
  Peer b = Linked("B");
  TellPeer(b);
  EXPECT_FALSE(publicExchanged(*app_, b.id(), own)) << "B's are not known";
  HeardFrom(b, kP2p, {"198.51.100.9"});
  EXPECT_TRUE(publicExchanged(*app_, b.id(), own));
  EXPECT_TRUE(publicSettled(*app_, b.id()));
  // Ours change: B was told the older list.
  const std::vector<std::string> newer = {"203.0.113.8"};
  direct_->Listen(40000, Info(newer));
  EXPECT_FALSE(publicExchanged(*app_, b.id(), newer));
  EXPECT_FALSE(publicSettled(*app_, b.id()));
  TellPeer(b);
  EXPECT_TRUE(publicSettled(*app_, b.id()));

  // A network change: ours are not known until asked for anew, and the
  // wait counts from the change.
  clock_.Advance(30s);
  app_->forgetPublic();
  EXPECT_FALSE(publicSettled(*app_, b.id()));
  clock_.Advance(kPublicWait - 1s);
  EXPECT_FALSE(publicSettled(*app_, b.id()));
  clock_.Advance(1s);
  EXPECT_TRUE(publicSettled(*app_, b.id()));
}

TEST_F(PublicExchangeTest, ADeviceThatAnnouncesNoPublicAddressIsWaitedForAWhile) {
  Start({"203.0.113.7"});
  Peer c = Linked("C");
  HeardFrom(c, kP2p, {});
  TellPeer(c);
  EXPECT_FALSE(publicSettled(*app_, c.id()));
  clock_.Advance(kPublicWait / 2);
  HeardFrom(c, kP2p, {});  // a later hello does not restart the wait
  clock_.Advance(kPublicWait / 2);
  EXPECT_TRUE(publicSettled(*app_, c.id()));
}

TEST_F(PublicExchangeTest, NothingToWaitForWithoutPunching) {
  // This device has no public address: it punches nothing, and the other
  // learns none to punch towards.
  Start({});
  Peer b = Linked("B");
  HeardFrom(b, kP2p, {"198.51.100.9"});
  EXPECT_TRUE(publicSettled(*app_, b.id()));
  // A device without "p2p" is never punched.
  Peer d = Linked("D");
  HeardFrom(d, {"direct", "sealed_ctrl"}, {});
  EXPECT_TRUE(publicSettled(*app_, d.id()));
}

}  // namespace
}  // namespace vumo::app::direct
