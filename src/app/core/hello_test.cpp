#include <gtest/gtest.h>

#include "app/core/peer_fixture.hpp"
#include "runtime/testing.hpp"
#include "seal/hello.hpp"

namespace vumo::app {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using peertest::Peer;
using peertest::PresenceOf;

const std::vector<std::string> kAll = {
    "batch",  "share", "search",    "share_write", "share_range", "share_range_any", "share_stream",
    "direct", "p2p",   "directmux", "directready", "directsync",  "clipboard",       "sealed_ctrl"};

protocol::DirectInfo Info(std::vector<std::string> addrs, int port, int port2 = 0,
                          std::vector<std::string> pub = {}) {
  protocol::DirectInfo d;
  d.addrs = std::move(addrs);
  d.port = port;
  d.port2 = port2;
  d.public_addrs = std::move(pub);
  return d;
}

// The direct information before and after the public address is learnt.
const protocol::DirectInfo kLearning = Info({"192.168.1.5"}, 40000, 40001);
const protocol::DirectInfo kLearnt = Info({"192.168.1.5"}, 40000, 40001, {"203.0.113.7"});

asio::awaitable<void> AwaitInto(App& a, std::string id, std::string word, runtime::testing::Slot<bool>& out) {
  out.Set(co_await a.awaitFeature(std::move(id), std::move(word)));
}

class HelloTest : public peertest::PeerAppTest {
 protected:
  // The hello the application sent to the peer, opened as the peer would.
  protocol::HelloSealed OpenAtPeer(const Peer& p, const protocol::Envelope& env) {
    auto hello = protocol::DecodeBody<protocol::Hello>(env);
    EXPECT_TRUE(hello.ok());
    if (!hello) return {};
    auto opened = seal::OpenHello(p.identity, me_, *hello);
    EXPECT_TRUE(opened.ok()) << (opened ? "" : opened.error().text());
    if (!opened) return {};
    return *opened;
  }
  protocol::Hello SentHello(const std::string& to, std::size_t n = 1) {
    EXPECT_TRUE(relay_->WaitSent("hello", to, n));
    auto sent = relay_->SentOf("hello", to);
    if (sent.size() < n) return {};
    auto h = protocol::DecodeBody<protocol::Hello>(sent[n - 1]);
    EXPECT_TRUE(h.ok());
    return h ? *h : protocol::Hello{};
  }
  void Online(const Peer& p) { app_->dispatch(PresenceOf({{p.id(), true}})); }
  // The application started with this direct information, and a linked peer.
  Peer StartListeningWith(const protocol::DirectInfo& info) {
    direct_->Listen(info.port, info);
    StartApp();
    return Linked("B");
  }
  // The peer got two hellos: the first with `first`, then one with `second`
  // and the given ask-reply flag.
  void ExpectTwoHellos(const Peer& p, const protocol::DirectInfo& first, const protocol::DirectInfo& second,
                       bool second_asks) {
    auto sent = relay_->SentOf("hello", p.id());
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(OpenAtPeer(p, sent[0]).direct, first);
    EXPECT_EQ(OpenAtPeer(p, sent[1]).direct, second);
    auto h = protocol::DecodeBody<protocol::Hello>(sent[1]);
    ASSERT_TRUE(h.ok());
    EXPECT_EQ(h->ask_reply, second_asks);
  }
};

TEST_F(HelloTest, OwnFeaturesFollowDirectLinksAndHeadlessMode) {
  struct Case {
    int port;
    bool headless;
    std::vector<std::string> want;
  };
  const std::vector<std::string> off = {"batch",        "share",       "search",
                                        "share_write",  "share_range", "share_range_any",
                                        "share_stream", "clipboard",   "sealed_ctrl"};
  std::vector<std::string> off_server = off;
  off_server.insert(off_server.end() - 2, "server");
  std::vector<std::string> on_server = kAll;
  on_server.insert(on_server.end() - 2, "server");
  const std::vector<Case> cases = {
      {0, false, off}, {0, true, off_server}, {40000, false, kAll}, {40000, true, on_server}};
  for (const Case& c : cases) {
    direct_->Listen(c.port, std::nullopt);
    auto app = Build();
    ASSERT_TRUE(app);
    if (c.headless) app->SetHeadless({});
    EXPECT_EQ(app->ownFeatures(), c.want) << "port " << c.port << " headless " << c.headless;
  }
}

TEST_F(HelloTest, HellosToLinkedDevicesAreSealedForThem) {
  direct_->Listen(40000, Info({"192.168.1.5"}, 40000, 40001, {"203.0.113.7"}));
  StartApp();
  Peer b = Linked("B");
  family_->Share(b.id(), protocol::FamilyHello{"common1", "photos1"});

  app_->startHello(b.id(), true);
  protocol::Hello h = SentHello(b.id());
  EXPECT_EQ(h.features, kAll);
  EXPECT_TRUE(h.ask_reply);
  EXPECT_FALSE(h.direct.has_value()) << "addresses travel only inside the seal";
  EXPECT_EQ(h.salt.size(), 32u);
  protocol::HelloSealed opened = OpenAtPeer(b, relay_->SentOf("hello", b.id())[0]);
  EXPECT_EQ(opened.direct, Info({"192.168.1.5"}, 40000, 40001, {"203.0.113.7"}));
  EXPECT_EQ(opened.family, (protocol::FamilyHello{"common1", "photos1"}));

  // Sealed for B alone: another device cannot open it.
  Peer c = Peer::New("C");
  EXPECT_FALSE(seal::OpenHello(c.identity, me_, h).ok());

  // A device that says hello without sealed_ctrl still gets sealed hellos.
  app_->dispatch(b.SealedHello(me_, {"batch"}, true));
  protocol::Hello again = SentHello(b.id(), 2);
  EXPECT_FALSE(again.sealed.empty());
  EXPECT_FALSE(again.direct.has_value());
}

TEST_F(HelloTest, PlainFormCarriesTheDirectInformation) {
  direct_->Listen(40000, Info({"10.0.0.2"}, 40000));
  StartApp();
  Peer b = Linked("B");
  protocol::Hello plain = app_->helloFor(b.id(), false, true);
  EXPECT_EQ(plain.direct, Info({"10.0.0.2"}, 40000));
  EXPECT_TRUE(plain.sealed.empty());
  EXPECT_TRUE(plain.salt.empty());
}

// The other device keeps the last hello it gets, and hellos may overtake
// each other on their way out: a hello built before the direct information
// changed is followed by one that carries the change.
TEST_F(HelloTest, AHelloOvertakenByAChangeIsFollowedByOneThatHoldsIt) {
  const auto before = kLearning, after = kLearnt;
  Peer b = StartListeningWith(before);
  bool changed = false;
  relay_->OnSend([&](const protocol::Envelope& env) {
    if (env.type != "hello" || changed) return;
    changed = true;
    direct_->Listen(40000, after);
  });
  runtime::testing::BlockOn(io_.executor(), app_->sendHello(b.id(), true));
  // One reply asked for is enough.
  ExpectTwoHellos(b, before, after, false);

  // Nothing changed on the way: one hello.
  relay_->Clear();
  runtime::testing::BlockOn(io_.executor(), app_->sendHello(b.id(), false));
  EXPECT_EQ(relay_->SentOf("hello", b.id()).size(), 1u);
}

// A hello asked for while another to the same device is still on its way
// goes out after it, built then: the device never gets older information
// after newer, and the reply asked for is kept.
TEST_F(HelloTest, HellosToOneDeviceGoOutInTheOrderTheyWereBuilt) {
  const auto before = kLearning, after = kLearnt;
  Peer b = StartListeningWith(before);
  auto gate = relay_->HoldNextSend();
  app_->startHello(b.id(), false);
  ASSERT_TRUE(relay_->WaitHeld());
  // The public address is learnt while the first hello waits for its slot.
  direct_->Listen(40000, after);
  runtime::testing::BlockOn(io_.executor(), app_->sendHello(b.id(), true));
  gate->Set();
  ASSERT_TRUE(relay_->WaitSent("hello", b.id(), 2));
  // The reply asked for while the first was out is kept.
  ExpectTwoHellos(b, before, after, true);

  // The device's turn is given back: a later hello still goes out.
  relay_->Clear();
  runtime::testing::BlockOn(io_.executor(), app_->sendHello(b.id(), false));
  EXPECT_TRUE(relay_->WaitSent("hello", b.id(), 1));
}

TEST_F(HelloTest, DeviceOutsideTheBookGetsFeaturesOnly) {
  direct_->Listen(40000, Info({"10.0.0.2"}, 40000));
  StartApp();
  Peer stranger = Peer::New("S");
  app_->startHello(stranger.id(), false);
  protocol::Hello h = SentHello(stranger.id());
  EXPECT_EQ(h.features, kAll);
  EXPECT_FALSE(h.direct.has_value());
  EXPECT_TRUE(h.sealed.empty());
  EXPECT_NE(LogText().find("failed to seal hello"), std::string::npos);
}

TEST_F(HelloTest, FailedSendIsLogged) {
  StartApp();
  Peer b = Linked("B");
  relay_->FailSends(true);
  runtime::testing::BlockOn(io_.executor(), app_->sendHello(b.id(), true));
  EXPECT_NE(LogText().find("failed to send hello"), std::string::npos);
  EXPECT_NE(LogText().find("vumo=" + b.id()), std::string::npos);
}

TEST_F(HelloTest, SealedHelloIsStored) {
  StartApp();
  Peer b = Linked("B");
  app_->dispatch(
      b.SealedHello(me_, {"batch", "share", "sealed_ctrl"}, false,
                    Info({"192.168.1.9"}, 41000, 0, {"198.51.100.2", "198.51.100.1", "198.51.100.2"}),
                    protocol::FamilyHello{"fam", ""}));
  EXPECT_TRUE(app_->vumoHas(b.id(), "batch"));
  EXPECT_TRUE(app_->vumoHas(b.id(), "sealed_ctrl"));
  EXPECT_FALSE(app_->vumoHas(b.id(), "search"));
  EXPECT_EQ(app_->VumoFeatures(b.id()), (std::set<std::string>{"batch", "share", "sealed_ctrl"}));
  EXPECT_TRUE(app_->VumoFeatures("nobodyatallxxxxx").empty());
  // The public list is stored in its normalised form.
  EXPECT_EQ(app_->directInfoOf(b.id()), Info({"192.168.1.9"}, 41000, 0, {"198.51.100.1", "198.51.100.2"}));
  EXPECT_EQ(notes_.Count("heard " + b.id() + " fam"), 1);
  EXPECT_EQ(notes_.Count("touch " + b.id()), 1);
  EXPECT_TRUE(Eventually([&] { return app_->vumos().SealedCtrl(b.id()); })) << "the book remembers it sealed";
  // Nothing was sent to B in this session yet: it gets a reply, not asking
  // for one back.
  protocol::Hello reply = SentHello(b.id());
  EXPECT_FALSE(reply.ask_reply);
}

TEST_F(HelloTest, PlainOrForgedHellosChangeNothing) {
  StartApp();
  Peer b = Linked("B");
  Peer marked = Linked("M");
  ASSERT_TRUE(app_->vumos().MarkSealedCtrl(marked.id()).ok());
  Peer stranger = Peer::New("S");
  Peer other = Linked("O");

  protocol::Hello plain;
  plain.features = {"batch"};
  plain.ask_reply = true;
  plain.direct = Info({"10.9.9.9"}, 1234);

  protocol::Envelope tampered = b.SealedHello(me_, {"batch"}, true, Info({"10.1.1.1"}, 5000));
  {
    auto h = protocol::DecodeBody<protocol::Hello>(tampered);
    ASSERT_TRUE(h.ok());
    h->sealed.back() ^= 1;
    tampered.body = json::ToJson(*h);
  }
  // Made by O for another device, then sent by O to us.
  protocol::Envelope not_for_us = other.SealedHello(Peer::New("X").card, {"batch"}, true);
  not_for_us.to = me_.id;
  // B's sealed hello, replayed by O under its own name.
  protocol::Envelope replayed = b.SealedHello(me_, {"batch"}, true);
  replayed.from = other.id();

  struct Case {
    const char* what;
    protocol::Envelope env;
    std::string from;
    const char* log;
  };
  std::vector<Case> cases = {
      {"plain from a device that never sealed", b.FromHere("hello", me_.id, plain), b.id(),
       "plain hello refused"},
      {"plain from a device that sealed before", marked.FromHere("hello", me_.id, plain), marked.id(),
       "plain hello refused from a vumo that sealed before"},
      {"tampered seal", tampered, b.id(), "sealed hello rejected"},
      {"sealed for another device", not_for_us, other.id(), "sealed hello rejected"},
      {"replayed under another name", replayed, other.id(), "sealed hello rejected"},
      {"not in the book", stranger.SealedHello(me_, {"batch"}, true), stranger.id(), nullptr},
      {"body not a hello", b.FromHere("hello", me_.id, protocol::Watch{}), b.id(), nullptr},
  };
  cases.back().env.body = json::Value::array();
  for (const Case& c : cases) {
    std::string before = LogText();
    app_->dispatch(c.env);
    EXPECT_FALSE(app_->hasFeatures(c.from)) << c.what;
    EXPECT_FALSE(app_->directInfoOf(c.from).has_value()) << c.what;
    std::string added = LogText().substr(before.size());
    if (c.log) {
      EXPECT_NE(added.find(c.log), std::string::npos) << c.what;
    } else {
      EXPECT_EQ(added, "") << c.what;
    }
  }
  EXPECT_EQ(notes_.Get(), std::vector<std::string>{}) << "no family, no readiness, nothing";
  EXPECT_TRUE(relay_->Sent().empty()) << "no reply to any of them";
  EXPECT_FALSE(app_->vumos().SealedCtrl(b.id()));
}

TEST_F(HelloTest, ChangesOfDirectInformation) {
  struct Case {
    const char* what;
    std::optional<protocol::DirectInfo> first, second;
    bool reset, kill;
  };
  const auto a = Info({"10.0.0.1", "10.0.0.2"}, 4000, 4001, {"203.0.113.1"});
  auto reordered = a;
  std::swap(reordered.addrs[0], reordered.addrs[1]);
  auto new_port2 = a;
  new_port2.port2 = 4002;
  auto new_port = a;
  new_port.port = 4100;
  auto new_public = a;
  new_public.public_addrs = {"203.0.113.9"};
  const std::vector<Case> cases = {
      {"none twice", std::nullopt, std::nullopt, false, false},
      {"same twice", a, a, false, false},
      {"added", std::nullopt, a, true, false},
      {"removed", a, std::nullopt, true, false},
      {"addresses reordered", a, reordered, true, false},
      {"public list changed", a, new_public, true, false},
      {"second port changed", a, new_port2, true, true},
      {"first port changed", a, new_port, true, true},
  };
  StartApp();
  for (const Case& c : cases) {
    Peer p = Linked(c.what);
    app_->dispatch(p.SealedHello(me_, {"sealed_ctrl"}, false, c.first));
    int clears = notes_.Count("clear " + p.id());
    app_->dispatch(p.SealedHello(me_, {"sealed_ctrl"}, false, c.second));
    EXPECT_EQ(notes_.Count("clear " + p.id()) - clears, c.reset ? 1 : 0) << c.what;
    EXPECT_EQ(notes_.Count("reset " + p.id()), notes_.Count("clear " + p.id())) << c.what;
    EXPECT_EQ(notes_.Count("kill " + p.id()), c.kill ? 1 : 0) << c.what;
    EXPECT_EQ(app_->directInfoOf(p.id()), c.second) << c.what;
  }
}

TEST(LinkLeftBehind, WhenTheDevicesAddressesShowItEndedTheLink) {
  const auto old = Info({"192.168.1.5", "10.0.0.5"}, 4000, 0, {"203.0.113.1", "2001:db8::1"});
  struct Case {
    const char* what;
    protocol::DirectInfo now;
    std::string path;
    bool gone;
  };
  const auto lan = old.addrs;
  const std::vector<Case> cases = {
      {"a LAN address lost: every link", Info({"10.0.0.5"}, 4000, 0, old.public_addrs), "lan", true},
      {"a LAN address lost, nat", Info({"10.0.0.5"}, 4000, 0, old.public_addrs), "nat", true},
      {"a LAN address gained: nat", Info({"192.168.1.5", "10.0.0.5", "10.0.0.6"}, 4000, 0, old.public_addrs),
       "nat", true},
      {"a LAN address gained: lan stays",
       Info({"192.168.1.5", "10.0.0.5", "10.0.0.6"}, 4000, 0, old.public_addrs), "lan", false},
      {"the same addresses reordered", Info({"10.0.0.5", "192.168.1.5"}, 4000, 0, old.public_addrs), "nat",
       false},
      {"other public IPv4: nat", Info(lan, 4000, 0, {"198.51.100.7", "2001:db8::1"}), "nat", true},
      {"other public IPv4: lan stays", Info(lan, 4000, 0, {"198.51.100.7", "2001:db8::1"}), "lan", false},
      {"other public IPv6: direct6", Info(lan, 4000, 0, {"203.0.113.1", "2001:db8::2"}), "direct6", true},
      {"other public IPv6: nat stays", Info(lan, 4000, 0, {"203.0.113.1", "2001:db8::2"}), "nat", false},
      {"no public address left: nat", Info(lan, 4000), "nat", true},
      {"another port only", Info(lan, 4100, 0, old.public_addrs), "nat", false},
      {"no link", Info({"192.168.30.5"}, 4000), "", false},
  };
  for (const Case& c : cases) EXPECT_EQ(linkLeftBehind(old, c.now, c.path), c.gone) << c.what;
}

TEST_F(HelloTest, ALinkTheDeviceEndedWhenItMovedEndsHereToo) {
  StartApp();
  Peer b = Linked("B");
  const auto home = Info({"192.168.10.2"}, 4000, 4001, {"203.0.113.2"});
  direct_->SetLinks({{b.id(), "nat"}});
  app_->dispatch(b.SealedHello(me_, {"sealed_ctrl"}, false, home));
  // A new LAN address beside the old one: B's watch ends its punched link;
  // ours is given up (reset), not closed in order.
  auto joined = home;
  joined.addrs = {"192.168.10.2", "192.168.40.5"};
  app_->dispatch(b.SealedHello(me_, {"sealed_ctrl"}, false, joined));
  EXPECT_EQ(notes_.Count("drop " + b.id()), 1);
  // Only its public address seen anew (same LAN): nothing ended there.
  auto seen = joined;
  seen.public_addrs = {"203.0.113.2", "2001:db8::7"};
  app_->dispatch(b.SealedHello(me_, {"sealed_ctrl"}, false, seen));
  EXPECT_EQ(notes_.Count("drop " + b.id()), 1);
  // Behind another translator, on another LAN.
  app_->dispatch(
      b.SealedHello(me_, {"sealed_ctrl"}, false, Info({"192.168.30.5"}, 4000, 4001, {"203.0.113.4"})));
  EXPECT_EQ(notes_.Count("drop " + b.id()), 2);
}

TEST_F(HelloTest, WhatEachDeviceWasToldOfThePublicAddresses) {
  direct_->Listen(40000, Info({"192.168.1.5"}, 40000, 0, {"203.0.113.7"}));
  StartApp();
  Peer b = Linked("B");
  auto ex = io_.executor();
  EXPECT_TRUE(app_->publicToldTo(b.id()).empty());
  EXPECT_FALSE(app_->heardSince(b.id()).has_value());
  notes_.Clear();
  runtime::testing::BlockOn(ex, app_->sendHello(b.id(), false));
  EXPECT_EQ(app_->publicToldTo(b.id()), std::vector<std::string>{"203.0.113.7"});
  EXPECT_EQ(notes_.Count("wake ready"), 1) << "the exchange may be complete now";
  runtime::testing::BlockOn(ex, app_->sendHello(b.id(), false));
  EXPECT_EQ(notes_.Count("wake ready"), 1) << "nothing new told";

  const runtime::SteadyTime first = clock_.Now();
  app_->dispatch(b.SealedHello(me_, {"sealed_ctrl"}, false));
  clock_.Advance(3s);
  app_->dispatch(b.SealedHello(me_, {"sealed_ctrl"}, false));
  EXPECT_EQ(app_->heardSince(b.id()), first) << "the first hello of the session counts";

  // Offline: both forgotten.
  app_->dispatch(PresenceOf({{b.id(), false}}));
  EXPECT_TRUE(app_->publicToldTo(b.id()).empty());
  EXPECT_FALSE(app_->heardSince(b.id()).has_value());
}

TEST_F(HelloTest, ThePublicAddressesAreUnknownUntilAskedForAfterAChange) {
  direct_->Listen(40000, Info({"10.0.0.1"}, 40000));
  StartApp();
  auto ex = io_.executor();
  clock_.Advance(1s);
  app_->forgetPublic();
  EXPECT_EQ(app_->publicUnknownSince(), clock_.Now());
  // Asking settles them, even when the relay sees no public address.
  EXPECT_FALSE(runtime::testing::BlockOn(ex, app_->refreshPublic()));
  EXPECT_FALSE(app_->publicUnknownSince().has_value());
  app_->forgetPublic();
  relay_->SetObserved("198.51.100.4", "");
  EXPECT_TRUE(runtime::testing::BlockOn(ex, app_->refreshPublic()));
  EXPECT_FALSE(app_->publicUnknownSince().has_value());
}

TEST_F(HelloTest, WhenAReplyIsDue) {
  StartApp();
  Peer b = Linked("B");
  // We said hello first (marks set), so B's hellos are answered only when
  // asked, or when B's features show it cannot read what we sent.
  runtime::testing::BlockOn(io_.executor(), app_->sendHello(b.id(), false));
  ASSERT_EQ(relay_->SentOf("hello", b.id()).size(), 1u);

  app_->dispatch(b.SealedHello(me_, {"batch", "sealed_ctrl"}, false));
  app_->dispatch(b.SealedHello(me_, {"batch", "sealed_ctrl"}, true));
  SentHello(b.id(), 2);
  app_->dispatch(b.SealedHello(me_, {"batch"}, false));
  SentHello(b.id(), 3);
  // Give a wrongly sent reply the time to show up.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(relay_->SentOf("hello", b.id()).size(), 3u)
      << "one reply for ask_reply, one for the missing seal";
  for (const auto& e : relay_->SentOf("hello", b.id())) {
    auto h = protocol::DecodeBody<protocol::Hello>(e);
    EXPECT_FALSE(h->ask_reply) << "replies never ask for one back";
  }
}

TEST_F(HelloTest, AwaitFeature) {
  StartApp();
  Peer b = Linked("B");
  Peer offline = Linked("Off");
  auto ex = io_.executor();

  // Not online: false at once, nothing sent.
  EXPECT_FALSE(runtime::testing::BlockOn(ex, app_->awaitFeature(offline.id(), "batch")));
  EXPECT_TRUE(relay_->Sent().empty());

  // Online and answering: true as soon as its hello is handled.
  Online(b);
  ASSERT_TRUE(relay_->WaitSent("hello", b.id(), 1));
  runtime::testing::Slot<bool> got;
  runtime::Spawn(ex, "await", AwaitInto(*app_, b.id(), "batch", got));
  ASSERT_TRUE(relay_->WaitSent("hello", b.id(), 2));
  auto ask = protocol::DecodeBody<protocol::Hello>(relay_->SentOf("hello", b.id()).back());
  EXPECT_TRUE(ask->ask_reply);
  // Another device's hello wakes the wait, which goes on.
  Peer c = Linked("C");
  app_->dispatch(c.SealedHello(me_, {"batch"}, false));
  EXPECT_FALSE(got.WaitFor(50ms));
  app_->dispatch(b.SealedHello(me_, {"batch", "sealed_ctrl"}, false));
  EXPECT_TRUE(got.Get());

  // Known already: true without asking (a reply to B's hello may still be
  // on its way, but nothing asks for one).
  relay_->Clear();
  EXPECT_TRUE(runtime::testing::BlockOn(ex, app_->awaitFeature(b.id(), "batch")));
  std::this_thread::sleep_for(20ms);
  for (const auto& e : relay_->SentOf("hello", b.id())) {
    EXPECT_FALSE(protocol::DecodeBody<protocol::Hello>(e)->ask_reply);
  }

  // Online, known not to have it, silent: false after the wait.
  runtime::testing::Slot<bool> missing;
  const runtime::SteadyTime start = clock_.Now();
  runtime::Spawn(ex, "await", AwaitInto(*app_, b.id(), "share", missing));
  ASSERT_TRUE(relay_->WaitSent("hello", b.id()));
  for (int i = 0; i < 400 && !missing.WaitFor(5ms); ++i) clock_.Advance(100ms);
  EXPECT_FALSE(missing.Get());
  EXPECT_GE(clock_.Now() - start, kAwaitFeatureWait);
}

TEST_F(HelloTest, RefreshPublic) {
  StartApp();
  Peer b = Linked("B");
  Peer off = Linked("Off");
  app_->dispatch(PresenceOf({{b.id(), true}, {off.id(), false}}));
  ASSERT_TRUE(relay_->WaitSent("hello", b.id()));
  auto ex = io_.executor();

  // Direct links off: nothing asked.
  EXPECT_FALSE(runtime::testing::BlockOn(ex, app_->refreshPublic()));
  EXPECT_EQ(relay_->ObservedCalls(), 0);

  // Both observations failing and no global address: still empty, no news.
  direct_->Listen(40000, Info({"10.0.0.1"}, 40000));
  EXPECT_FALSE(runtime::testing::BlockOn(ex, app_->refreshPublic()));
  EXPECT_EQ(relay_->ObservedCalls(), 2);
  EXPECT_EQ(LogText().find("public direct addresses changed"), std::string::npos);

  // New addresses: stored normalised, and online devices are told.
  relay_->SetObserved("198.51.100.4", "");
  direct_->SetGlobals({"2001:db8::1", "198.51.100.4"});
  relay_->Clear();
  EXPECT_TRUE(runtime::testing::BlockOn(ex, app_->refreshPublic()));
  EXPECT_EQ(direct_->Public(), (std::vector<std::string>{"198.51.100.4", "2001:db8::1"}));
  EXPECT_NE(LogText().find("public direct addresses changed\" count=2"), std::string::npos);
  protocol::Hello told = SentHello(b.id());
  EXPECT_FALSE(told.ask_reply);
  EXPECT_TRUE(relay_->SentOf("hello", off.id()).empty());
  // An attempt to B under way was made without them: no back-off for it.
  EXPECT_EQ(notes_.Count("reset " + b.id()), 1);
  EXPECT_EQ(notes_.Count("reset " + off.id()), 0);

  // The same again: no change.
  EXPECT_FALSE(runtime::testing::BlockOn(ex, app_->refreshPublic()));
}

}  // namespace
}  // namespace vumo::app
