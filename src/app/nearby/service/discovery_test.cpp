// Discovery on loopback: what the socket announces under each lease, the
// answers to queries, the table of devices heard and its limits, and the
// status the interface shows. Datagrams the tests inject by hand come
// through handlePacket with a source address of their choosing; nothing
// leaves loopback.

#include <gtest/gtest.h>

#include "app/nearby/service/targets.hpp"
#include "app/nearby/service/test_device.hpp"

namespace vumo::app::nearby {
namespace {

using namespace std::chrono_literals;
using testing::Device;
using testing::DeviceOptions;
using testing::Eventually;
using testing::Probe;

// Builds a version 1 "hi" beacon as compact JSON. Nothing is checked here, so a test can pass port
// 65536, an upper-case id or a control character in the name and leave the rejecting to
// handlePacket.
std::string Hi(const std::string& id, const std::string& name, int port = 4000, bool send = false,
               bool nolink = false) {
  protocol::NearbyBeacon b{1, "hi", id, name, port, send, nolink};
  return json::EncodeCompact(b);
}

// Views the string's bytes by pointer and length. The string has to outlive the use of the view; a
// temporary such as Hi(...) written inside a handlePacket call lasts until that call returns.
ByteView View(const std::string& s) {
  return ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

// Takes IPv4 or IPv6 text, which the mapped "::ffff:" source needs. make_address throws on text
// that is no address, so a typo fails the test instead of giving an odd source.
udp::endpoint From(const char* ip, int port = 41873) {
  return udp::endpoint(boost::asio::ip::make_address(ip), static_cast<unsigned short>(port));
}

// The device is declared last and so destroyed first, while the clock and the probe it was built
// with still exist. Keep that order when adding members.
class DiscoveryTest : public ::testing::Test {
 protected:
  // Overwrites the caller's targets with the probe's port, so what the device announces lands in
  // the probe; the other options pass through. On a second call the new device is built before the
  // old one is destroyed, so reset dev first if the two must not overlap.
  void Make(DeviceOptions o = {}) {
    o.targets = {probe.port()};
    dev = std::make_unique<Device>(clock, std::move(o));
  }
  // Injects a datagram as the current socket heard it.
  void Heard(const std::string& data, const udp::endpoint& from = From("192.168.1.20")) {
    // Reads the service's id at the moment of the call, which marks the datagram as heard by the
    // socket open now. To play a datagram from a replaced socket, call handlePacket directly with
    // another id.
    dev->svc->handlePacket(dev->svc->ownID(), View(data), from);
  }

  runtime::FakeClock clock;
  Probe probe;
  std::unique_ptr<Device> dev;
};

TEST_F(DiscoveryTest, WhatTheSocketAnnouncesUnderEachLease) {
  struct Case {
    const char* name;
    bool screen, send_lease, window;
    // The beacons at the start, then the periodic one 2 s later.
    std::vector<std::string> kinds;
    // The flags expected in the last "hi". A receive window sets send; no_link is set when the
    // window is open without the screen lease, so adding that lease in "both" turns it off again.
    bool send, nolink;
  };
  const Case cases[] = {
      {"send lease only: queries", false, true, false, {"q", "q"}, false, false},
      {"screen lease: linkable", true, false, false, {"q", "hi", "hi"}, false, false},
      {"receive window: files only", false, false, true, {"q", "hi", "hi"}, true, true},
      {"both", true, false, true, {"q", "hi", "hi"}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Make();
    // In "both" the window opens before the screen lease, so a beacon sent by this first call
    // can't reflect the second one. That is why the flags are compared on the last beacon alone.
    if (c.window) dev->svc->SetReceiving(true);
    if (c.screen) dev->svc->Visible("screen", 15s);
    if (c.send_lease) dev->svc->Visible("send", 15s);
    ASSERT_TRUE(dev->Status().visible);
    // The clock is fake: moving it sends nothing by itself, and the periodic beacon waits for the
    // tick that follows.
    clock.Advance(2s);
    dev->svc->tick();
    // The loop variable must stay a reference. The last entry is recognised by its address,
    // because the two "hi" strings in a row are equal by value.
    for (const std::string& kind : c.kinds) {
      auto b = probe.NextBeacon();
      ASSERT_TRUE(b.has_value());
      EXPECT_EQ(b->kind, kind);
      EXPECT_EQ(b->id, dev->svc->ownID());
      EXPECT_TRUE(b->Valid());
      // The periodic beacon shows every lease and the window.
      if (kind == "hi" && &kind == &c.kinds.back()) {
        EXPECT_EQ(b->name, "Device");
        EXPECT_EQ(b->port, dev->net.state->listenPort());
        EXPECT_EQ(b->send, c.send);
        EXPECT_EQ(b->no_link, c.nolink);
      }
    }
    // Ends this case's device before the next Make builds another one aimed at the same probe, so
    // their beacons don't mix.
    dev.reset();
  }
}

TEST_F(DiscoveryTest, QueriesAreAnsweredOnlyWhileAnnouncingAndAtMostEveryOneAndAHalfSeconds) {
  Make();
  Probe asker;
  const udp::endpoint from = testing::Loopback(asker.port());
  const std::string q = json::EncodeCompact(protocol::NearbyBeacon{1, "q", "00112233aabbccdd"});
  // Sends a known datagram to the asker after the queries. Reading "marker" next shows that no
  // answer was queued before it, without waiting for a timeout.
  auto marker = [&] {
    Probe other;
    other.SendTo(asker.port(), "marker");
  };

  // Only the "send" lease: no answer.
  dev->svc->Visible("send", 15s);
  Heard(q, from);
  marker();
  EXPECT_EQ(asker.Next(), "marker");

  // The beacons this lease sends go to the probe, the device's sole target, so whatever reaches
  // the asker before the marker is an answer to a query.
  dev->svc->Visible("screen", 15s);
  Heard(q, from);  // answered
  clock.Advance(1s);
  Heard(q, from);  // too soon
  // The interval runs from the last answer, not the last query: the query at 1 s is ignored and
  // doesn't restart it, so the one at 1.6 s is answered though it comes 0.6 s after the ignored
  // one.
  clock.Advance(600ms);
  Heard(q, from);  // 1.6 s after the first: answered
  marker();
  for (int i = 0; i < 2; ++i) {
    auto got = asker.Next();
    ASSERT_TRUE(got.has_value());
    auto b = protocol::DecodeBeacon(*got);
    ASSERT_TRUE(b.ok()) << *got;
    EXPECT_EQ(b->kind, "hi");
  }
  EXPECT_EQ(asker.Next(), "marker");
}

TEST_F(DiscoveryTest, TheTableKeepsADeviceForSevenSeconds) {
  Make();
  // The lease outlasts the 8 s the test covers. With a shorter one the socket would close and
  // forget the table, and the device would vanish for another reason than its age.
  dev->svc->Visible("screen", 60s);
  Heard(Hi("00000000000000aa", "Bob"));
  EXPECT_TRUE(dev->Lists("00000000000000aa"));
  // Exactly 7 s is still within the limit; a device goes once its age is greater than that and a
  // tick has run.
  clock.Advance(7s);
  dev->svc->tick();
  EXPECT_TRUE(dev->Lists("00000000000000aa")) << "7 s old: still there";
  clock.Advance(1s);
  dev->svc->tick();
  EXPECT_FALSE(dev->Lists("00000000000000aa")) << "8 s old: gone";
}

TEST_F(DiscoveryTest, AtMostThirtyTwoDevicesAndKnownOnesStillRefresh) {
  Make();
  dev->svc->Visible("screen", 60s);
  // Makes a valid id of 16 lower-case hex digits, padded with zeros: 32 gives "0000000000000020".
  // The buffer holds 17 characters to leave room for the terminator.
  auto id = [](int i) {
    char b[17];
    std::snprintf(b, sizeof(b), "%016x", i);
    return std::string(b);
  };
  for (int i = 0; i < 33; ++i) Heard(Hi(id(i), "D" + std::to_string(i)));
  EXPECT_EQ(dev->Status().devices.size(), 32u);
  EXPECT_FALSE(dev->Lists(id(32)));
  // A known one renames itself; the 33rd still finds no room.
  Heard(Hi(id(3), "Renamed"));
  bool renamed = false;
  for (const auto& d : dev->Status().devices) renamed |= d.id == id(3) && d.name == "Renamed";
  EXPECT_TRUE(renamed);
  // Once the others are forgotten, there is room again.
  clock.Advance(5s);
  Heard(Hi(id(0), "D0"));
  // Now D0 was heard 3 s ago and the other 31 devices 8 s ago, so the tick leaves D0 alone. D32
  // then finds room and makes the count 2.
  clock.Advance(3s);
  dev->svc->tick();
  Heard(Hi(id(32), "D32"));
  EXPECT_TRUE(dev->Lists(id(32)));
  EXPECT_EQ(dev->Status().devices.size(), 2u);
}

TEST_F(DiscoveryTest, AtMostThreeHundredDatagramsASecond) {
  Make();
  dev->svc->Visible("screen", 60s);
  const std::string id = "0123456789abcdef";
  auto name = [&] {
    for (const auto& d : dev->Status().devices) {
      if (d.id == id) return d.name;
    }
    return std::string();
  };
  // Datagrams from the same second; the clock's wall second may begin at
  // any point, so the count starts on a fresh one.
  clock.SetWall(runtime::WallTime(std::chrono::seconds(1'800'000'000)));
  // One id is used throughout, so the limit of 32 devices plays no part, and repeats that change
  // nothing still count towards the 300. The different name in the next datagram shows whether it
  // got through.
  for (int i = 0; i < 300; ++i) Heard(Hi(id, "Early"));
  Heard(Hi(id, "Late"));
  EXPECT_EQ(name(), "Early") << "the 301st is dropped";
  clock.SetWall(runtime::WallTime(std::chrono::seconds(1'800'000'001)));
  Heard(Hi(id, "Late"));
  EXPECT_EQ(name(), "Late") << "a new second counts afresh";
}

TEST_F(DiscoveryTest, InvalidForeignAndOwnBeaconsAreDropped) {
  DeviceOptions o;
  o.allow = lanSource;  // the program's own filter
  Make(std::move(o));
  dev->svc->Visible("screen", 60s);
  struct Case {
    const char* name;
    std::string data;
    udp::endpoint from;
  };
  // Read after Visible, since a closed socket has an empty id.
  const std::string own = dev->svc->ownID();
  // The ids differ and each entry is meant to fail for the one reason in its name. The missing
  // name and version 2 are written out as JSON because Hi always writes version 1 and takes a
  // name.
  const Case dropped[] = {
      {"port 0", Hi("00000000000000a1", "A", 0), From("192.168.1.20")},
      {"port 65536", Hi("00000000000000a2", "A", 65536), From("192.168.1.20")},
      {"empty name", R"({"v":1,"k":"hi","id":"00000000000000a3","port":4000})", From("192.168.1.20")},
      {"control character", Hi("00000000000000a4", "A\x01"), From("192.168.1.20")},
      {"upper-case id", Hi("00000000000000A5", "A"), From("192.168.1.20")},
      {"version 2", R"({"v":2,"k":"hi","id":"00000000000000a6","name":"A","port":4000})",
       From("192.168.1.20")},
      {"bad JSON", R"({"v":1,"k":"hi",)", From("192.168.1.20")},
      {"own id", Hi(own, "Me"), From("192.168.1.20")},
      {"public source", Hi("00000000000000a7", "A"), From("8.8.8.8")},
      {"loopback source", Hi("00000000000000a8", "A"), From("127.0.0.1")},
      {"link-local source", Hi("00000000000000a9", "A"), From("169.254.1.1")},
  };
  for (const Case& c : dropped) {
    SCOPED_TRACE(c.name);
    Heard(c.data, c.from);
    EXPECT_TRUE(dev->Status().devices.empty());
  }
  // A mapped private source passes like the plain one.
  Heard(Hi("00000000000000b1", "Fine"), From("::ffff:10.1.2.3"));
  EXPECT_TRUE(dev->Lists("00000000000000b1"));
  // A datagram the socket heard before it was replaced is dropped.
  dev->svc->handlePacket("ffffffffffffffff", View(Hi("00000000000000b2", "Old")), From("10.1.2.4"));
  EXPECT_FALSE(dev->Lists("00000000000000b2"));
}

TEST_F(DiscoveryTest, DatagramsOverFiveHundredTwelveBytesAreDropped) {
  Make();
  dev->svc->Visible("screen", 60s);
  // A beacon padded with spaces to the size.
  auto padded = [](const std::string& id, std::size_t size) {
    std::string b = Hi(id, "Pad");
    // Puts the spaces right after the opening brace, where JSON allows them, so size is the one
    // thing that can get the beacon dropped. The size must not be below the beacon's own length,
    // or the unsigned subtraction wraps round.
    b.insert(1, size - b.size(), ' ');
    return b;
  };
  // These datagrams travel through the real socket rather than Heard, so the size limit is tried
  // on the receiving path: 513 bytes is too long, 512 still passes.
  Probe sender;
  sender.SendTo(dev->udp_port, padded("00000000000000c1", 513));
  sender.SendTo(dev->udp_port, padded("00000000000000c2", 512));
  ASSERT_TRUE(Eventually([&] { return dev->Lists("00000000000000c2"); }));
  // The one sent first was read first and dropped.
  EXPECT_FALSE(dev->Lists("00000000000000c1"));
}

TEST_F(DiscoveryTest, DevicesAndTargetsAreSortedByNameWithoutCaseThenById) {
  Make();
  dev->svc->Visible("screen", 60s);
  // send puts a device among the targets and no_link keeps it out of the devices: d2 is a device
  // only, d4 a target only, d1 and d3 are both. Comparing bytes would put "Bob" before "alice",
  // and d4 is heard before d3 so that arrival order can't pass for order by id.
  Heard(Hi("00000000000000d1", "Bob", 4000, true, false));
  Heard(Hi("00000000000000d2", "alice", 4000, false, false));
  Heard(Hi("00000000000000d4", "Carl", 4000, true, true));
  Heard(Hi("00000000000000d3", "Carl", 4000, true, false));
  auto ids = [](const std::vector<NearbyDevice>& list) {
    std::vector<std::string> out;
    for (const auto& d : list) out.push_back(d.id);
    return out;
  };
  NearbyStatus st = dev->Status();
  EXPECT_EQ(ids(st.devices),
            (std::vector<std::string>{"00000000000000d2", "00000000000000d1", "00000000000000d3"}));
  EXPECT_EQ(ids(st.targets),
            (std::vector<std::string>{"00000000000000d1", "00000000000000d3", "00000000000000d4"}));
  // The flags never reach the JSON.
  EXPECT_EQ(json::EncodeCompact(st.devices[0]), R"({"id":"00000000000000d2","name":"alice"})");
}

TEST_F(DiscoveryTest, TheBusIsSignalledOnlyWhenTheShownTableChanges) {
  Make();
  dev->svc->Visible("screen", 60s);
  // Subscribes after the socket has opened, so signals from the opening don't count. A successful
  // TryConsume uses up the signal, which lets the later checks start from none.
  BusSubscription sub = dev->bus.Subscribe();
  Heard(Hi("00000000000000e1", "Eve"));
  EXPECT_TRUE(sub.signal->TryConsume());
  Heard(Hi("00000000000000e1", "Eve"));
  clock.Advance(1s);
  dev->svc->tick();
  EXPECT_FALSE(sub.signal->TryConsume()) << "a repeated beacon changes nothing shown";
  // The name is the same, but send is now set, so the device joins the targets and the shown
  // status does change.
  Heard(Hi("00000000000000e1", "Eve", 4000, true));
  EXPECT_TRUE(sub.signal->TryConsume());
  sub.unsubscribe();
}

TEST_F(DiscoveryTest, TheSocketOpensOnlyWithALeaseOrWindowAndADirectPort) {
  Make();
  EXPECT_FALSE(dev->Status().visible);
  EXPECT_TRUE(dev->Status().available);
  dev->port_off = true;
  // The lease is taken even though the socket can't open. That is why the tick after the port
  // returns opens it without another call to Visible.
  dev->svc->Visible("screen", 15s);
  EXPECT_FALSE(dev->Status().visible);
  EXPECT_FALSE(dev->Status().available);
  dev->port_off = false;
  dev->svc->tick();
  EXPECT_TRUE(dev->Status().visible);
  // The listener lost its port: closed at the next tick.
  dev->port_off = true;
  dev->svc->tick();
  EXPECT_FALSE(dev->Status().visible);
}

TEST_F(DiscoveryTest, ReopeningDrawsANewIdAndForgetsTheTable) {
  Make();
  dev->svc->Visible("screen", 15s);
  const std::string first = dev->svc->ownID();
  EXPECT_TRUE(protocol::ValidNearbyID(first));
  Heard(Hi("00000000000000f1", "Fay"));
  ASSERT_TRUE(dev->Lists("00000000000000f1"));
  // One second past the 15 s lease. The tick then closes the socket, and the service has no id
  // until it opens again.
  clock.Advance(16s);
  dev->svc->tick();
  EXPECT_FALSE(dev->Status().visible);
  EXPECT_EQ(dev->svc->ownID(), "");
  dev->svc->Visible("screen", 15s);
  EXPECT_TRUE(dev->Status().visible);
  EXPECT_NE(dev->svc->ownID(), first);
  EXPECT_TRUE(dev->Status().devices.empty());
  // Hidden ends the lease at once.
  dev->svc->Hidden("screen");
  EXPECT_FALSE(dev->Status().visible);
}

TEST_F(DiscoveryTest, TheReceiveWindowLastsTenMinutesFromTheLastCall) {
  Make();
  clock.SetWall(runtime::WallTime(std::chrono::seconds(1'800'000'000)));
  dev->svc->SetReceiving(true);
  NearbyStatus st = dev->Status();
  EXPECT_TRUE(st.receiving);
  // In milliseconds of wall time: 1,800,000,000 s is 1,800,000,000,000 ms, plus 600,000 ms for ten
  // minutes.
  EXPECT_EQ(st.receiving_until, 1'800'000'000'000 + 600'000);
  clock.Advance(5min);
  dev->svc->SetReceiving(true);
  // Minute 14 from the start: past the first call's end at 10, within the second's at 15. One more
  // minute reaches the end exactly, and the window already counts as closed there.
  clock.Advance(9min);
  EXPECT_TRUE(dev->Status().receiving) << "renewed from the second call";
  clock.Advance(1min);
  st = dev->Status();
  EXPECT_FALSE(st.receiving) << "reported closed before the next tick";
  EXPECT_EQ(json::ToJson(st).dump().find("receiving_until"), std::string::npos);
  // Status reports the window closed by itself, but the socket stays until a tick finds no lease
  // or window left.
  dev->svc->tick();
  EXPECT_FALSE(dev->Status().visible);
  dev->svc->SetReceiving(true);
  dev->svc->SetReceiving(false);
  EXPECT_FALSE(dev->Status().receiving);
}

TEST_F(DiscoveryTest, ASecondInstanceOnThePortHasNoDiscovery) {
  Make();
  DeviceOptions o;
  // Both devices ask for the same UDP port. The first one already holds it when the second tries
  // to open, so the second stays invisible and logs the error.
  o.udp_port = dev->udp_port;
  o.targets = {probe.port()};
  Device second(clock, std::move(o));
  dev->svc->Visible("screen", 15s);
  ASSERT_TRUE(dev->Status().visible);
  second.svc->Visible("screen", 15s);
  EXPECT_FALSE(second.Status().visible);
  EXPECT_TRUE(second.sink->Has({"nearby discovery unavailable", "error="}));
}

TEST_F(DiscoveryTest, TwoDevicesOnLoopbackListEachOther) {
  runtime::FakeClock c;
  DeviceOptions oa, ob;
  oa.name = "Alpha";
  ob.name = "Beta";
  // Alpha needs Beta's port before Beta exists, so a free one is picked in advance. Beta is built
  // later and can simply read Alpha's.
  ob.udp_port = testing::FreeUdpPort();
  oa.targets = {ob.udp_port};
  Device a(c, std::move(oa));
  ob.targets = {a.udp_port};
  Device b(c, std::move(ob));
  // Beta opens first so that Alpha's opening beacons find a listener. The test neither ticks nor
  // moves the clock, so Alpha has to learn of Beta from the answer to its opening query, and Beta
  // of Alpha from its "hi".
  b.svc->Visible("screen", 15s);
  a.svc->Visible("screen", 15s);
  ASSERT_TRUE(Eventually([&] { return a.Lists(b.svc->ownID()) && b.Lists(a.svc->ownID()); }));
}

TEST(BroadcastTargets, TheLoopbackSwitchKeepsDiscoveryOffTheInterfaces) {
  // Values that leave the options as they were: unset, empty, zero, not a number, a port below
  // 1024 or above 65535, and trailing or surplus characters. The cast gives the list one element
  // type, which a bare nullptr beside string literals would prevent.
  for (const char* off :
       {static_cast<const char*>(nullptr), "", "0", "yes", "1023", "65536", "4000x", "123456"}) {
    NearbyOptions o = loopbackOptions(off, {});
    EXPECT_EQ(o.bind, "") << (off ? off : "unset");
    EXPECT_FALSE(o.targets);
  }
  // "1" is the plain switch, not port 1: it binds to loopback and keeps the usual port. A number
  // such as 40001 does the same with that port, and the target follows it.
  NearbyOptions o = loopbackOptions("1", {});
  EXPECT_EQ(o.bind, "127.0.0.1");
  ASSERT_TRUE(o.targets);
  const auto targets = o.targets(kNearbyPort);
  ASSERT_EQ(targets.size(), 1u);
  EXPECT_EQ(targets[0], testing::Loopback(kNearbyPort));
  EXPECT_TRUE(o.allowSource(direct::IpAddr::V4(127, 0, 0, 1)));
  EXPECT_FALSE(o.allowSource(direct::IpAddr::V4(8, 8, 8, 8)));
  // A port of its own.
  NearbyOptions own = loopbackOptions("40001", {});
  EXPECT_EQ(own.bind, "127.0.0.1");
  EXPECT_EQ(own.port, 40001);
  ASSERT_TRUE(own.targets);
  EXPECT_EQ(own.targets(own.port), std::vector<udp::endpoint>{testing::Loopback(40001)});
}

TEST(BroadcastTargets, DirectedBroadcastsOfPrivateNetworksThenTheLimitedOne) {
  using direct::IpAddr;
  auto v4 = [](std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    return IpAddr::V4(a, b, c, d);
  };
  // The defaults describe an ordinary interface that is up and can broadcast, so a case spells out
  // just the flag that should rule its interface out.
  auto iface = [](IpAddr ip, std::vector<std::uint8_t> mask, bool up = true, bool bcast = true,
                  bool loop = false) {
    return IfaceAddr{up, bcast, loop, ip, std::move(mask)};
  };
  auto texts = [](const std::vector<udp::endpoint>& eps) {
    std::vector<std::string> out;
    for (const auto& e : eps) out.push_back(e.address().to_string() + ":" + std::to_string(e.port()));
    return out;
  };
  const std::vector<std::uint8_t> m24 = {255, 255, 255, 0}, m16 = {255, 255, 0, 0};
  std::array<std::uint8_t, 16> mapped{};
  mapped[10] = mapped[11] = 0xff;
  mapped[12] = 10, mapped[15] = 7;
  struct Case {
    const char* name;
    std::vector<IfaceAddr> ifaces;
    std::optional<IpAddr> guess;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"one /24",
       {iface(v4(192, 168, 1, 7), m24)},
       std::nullopt,
       {"192.168.1.255:41873", "255.255.255.255:41873"}},
      {"two networks, one twice",
       {iface(v4(10, 1, 2, 3), m16), iface(v4(10, 1, 9, 9), m16), iface(v4(172, 16, 0, 1), m24)},
       std::nullopt,
       {"10.1.255.255:41873", "172.16.0.255:41873", "255.255.255.255:41873"}},
      {"down, no broadcast, loopback, public, link-local, no mask: guess",
       {iface(v4(192, 168, 1, 7), m24, false), iface(v4(192, 168, 2, 7), m24, true, false),
        iface(v4(127, 0, 0, 1), {255, 0, 0, 0}, true, true, true), iface(v4(8, 8, 8, 8), m24),
        iface(v4(169, 254, 3, 3), m16), iface(v4(192, 168, 3, 3), {})},
       v4(192, 168, 50, 20),
       {"192.168.50.255:41873", "255.255.255.255:41873"}},
      {"a mapped address with a 16-byte mask does not count",
       {iface(IpAddr::V6(mapped), std::vector<std::uint8_t>(16, 255))},
       std::nullopt,
       {"255.255.255.255:41873"}},
      {"a public guess adds nothing", {}, v4(203, 0, 113, 5), {"255.255.255.255:41873"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto guess = [&]() { return c.guess; };
    EXPECT_EQ(texts(broadcastTargetsFrom(c.ifaces, guess, 41873)), c.want);
  }
}

}  // namespace
}  // namespace vumo::app::nearby
