/*
 * Pins down the address rules of a DirectLinkState: which texts count as public, when the
 * remembered direct information is rebuilt, which candidates a dial gets and how an inbound
 * address is classed. The pure rules run as tables of cases on a bare state that does not listen.
 * Direct information exists only while listening, so its tests start real listeners through the
 * Listening fixture. LAN interface lists come from injected functions, so the machine's own
 * addresses do not matter.
 */
#include "app/direct/link.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "app/direct/test_fixture.hpp"
#include "json/json.hpp"

namespace vumo::app::direct {
namespace {

using testing::Listening;

protocol::DirectInfo Info(std::vector<std::string> addrs, std::vector<std::string> pub, int port = 4000,
                          int port2 = 0) {
  protocol::DirectInfo d;
  d.addrs = std::move(addrs);
  d.public_addrs = std::move(pub);
  d.port = port;
  d.port2 = port2;
  return d;
}

TEST(DirectLinkTest, NormalizesPublicAddresses) {
  DirectLinkState link;
  struct Case {
    const char* what;
    std::vector<std::string> in, out;
  } cases[] = {
      {"private, loopback, link-local, zoned and unparsable texts are dropped",
       {"192.168.1.1", "127.0.0.1", "169.254.1.1", "fe80::1", "2001:db8::1%eth0", "fd00::1", "nonsense", "",
        "203.0.113.9"},
       {"203.0.113.9"}},
      {"canonical, once, IPv4 first",
       {"2001:0DB8::1", "::ffff:198.51.100.7", "198.51.100.7", "2001:db8::1", "100.64.1.2"},
       {"198.51.100.7", "100.64.1.2", "2001:db8::1"}},
      {"at most eight, cut after the sort",
       {"2001:db8::1", "1.0.0.1", "1.0.0.2", "1.0.0.3", "1.0.0.4", "1.0.0.5", "1.0.0.6", "1.0.0.7", "1.0.0.8",
        "1.0.0.9"},
       {"1.0.0.1", "1.0.0.2", "1.0.0.3", "1.0.0.4", "1.0.0.5", "1.0.0.6", "1.0.0.7", "1.0.0.8"}},
      {"nothing", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(link.normalizePublic(c.in), c.out);
  }

  // The public test is the link's own: a test double may accept more.
  DirectLinkState lenient(
      DirectLinkOptions{.publicOK = [](const IpAddr& ip) { return !ip.IsUnspecified(); }});
  EXPECT_EQ(lenient.normalizePublic({"::1", "10.0.0.1", "0.0.0.0"}),
            (std::vector<std::string>{"10.0.0.1", "::1"}));
  EXPECT_TRUE(lenient.publicCandidate("10.0.0.1").has_value());
  EXPECT_FALSE(link.publicCandidate("10.0.0.1").has_value());
  EXPECT_FALSE(lenient.publicCandidate("fe80::1%eth0").has_value()) << "zoned texts never qualify";
}

TEST(DirectLinkTest, SetPublicReportsChanges) {
  DirectLinkState link;
  struct Step {
    std::vector<std::string> list;
    bool changed;
  } steps[] = {
      {{}, false},
      {{"203.0.113.1"}, true},
      {{"203.0.113.1"}, false},
      {{"203.0.113.1", "2001:db8::1"}, true},
      {{"2001:db8::1", "203.0.113.1"}, true},  // order counts
      {{"2001:db8::1", "203.0.113.2"}, true},
      {{}, true},
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(link.setPublic(steps[i].list), steps[i].changed);
    EXPECT_EQ(link.publicAddrs(), steps[i].list);
  }
}

TEST(DirectLinkTest, InfoAndAnnouncedFollowTheListeners) {
  // These three stand before the fixture because its callback holds them by reference and they
  // must outlive it. The counter shows whether a record was rebuilt, since building one lists the
  // LAN addresses.
  std::atomic<int> listings{0};
  std::vector<std::string> lan = {"192.168.1.20"};
  std::mutex mu;
  Listening l(DirectLinkOptions{.addrs = [&] {
    ++listings;
    std::lock_guard lk(mu);
    return lan;
  }});
  EXPECT_FALSE(l.state->info().has_value()) << "not listening";
  EXPECT_FALSE(l.state->announced().has_value());
  EXPECT_EQ(listings.load(), 0);

  ASSERT_TRUE(l.Start(0).ok());
  const int port = l.state->listenPort(), port2 = l.state->secondPort();
  ASSERT_NE(port, 0);
  ASSERT_NE(port2, 0);
  auto first = l.state->info();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, Info({"192.168.1.20"}, {}, port, port2));
  EXPECT_EQ(json::EncodeCompact(*first), R"({"addrs":["192.168.1.20"],"port":)" + std::to_string(port) +
                                             R"(,"port2":)" + std::to_string(port2) + "}");

  // A LAN change alone keeps the remembered record.
  {
    std::lock_guard lk(mu);
    lan = {"10.0.0.5"};
  }
  EXPECT_EQ(*l.state->announced(), *first);
  // A change of the public addresses makes a fresh one.
  l.state->setPublic({"203.0.113.4"});
  auto fresh = l.state->announced();
  EXPECT_EQ(*fresh, Info({"10.0.0.5"}, {"203.0.113.4"}, port, port2));
  const int before = listings.load();
  EXPECT_EQ(*l.state->announced(), *fresh);
  EXPECT_EQ(listings.load(), before) << "a current record needs no listing";

  l.Stop();
  ASSERT_TRUE(testing::Eventually([&] { return l.state->listenPort() == 0; }));
  // No polling from here on: once the first port reads 0, the second port and the remembered
  // record must be gone too.
  EXPECT_EQ(l.state->secondPort(), 0);
  EXPECT_FALSE(l.state->info().has_value());
  EXPECT_FALSE(l.state->announced().has_value());
}

TEST(DirectLinkTest, OnlyLoopbackAndLinkLocalAnnounceAnEmptyList) {
  InterfaceLister machine = [] {
    return std::optional<std::vector<NetInterface>>(
        {{"lo", true, true, std::vector<std::string>{"127.0.0.1/8", "::1/128"}},
         {"eth0", true, false, std::vector<std::string>{"169.254.7.7/16", "fe80::abcd/64"}}});
  };
  // The real filters run over the made-up interfaces. Loopback and link-local addresses pass
  // neither of them, so both lists come out empty.
  Listening l(DirectLinkOptions{.addrs = [machine] { return privateAddrs(machine); },
                                .globals = [machine] { return globalAddrs(machine); }});
  ASSERT_TRUE(l.Start(0).ok());
  EXPECT_TRUE(l.state->globals().empty());
  auto info = l.state->info();
  ASSERT_TRUE(info.has_value());
  const std::string text = json::EncodeCompact(*info);
  // An empty addrs list is still written as [], while an empty public list leaves no key at all.
  EXPECT_EQ(text.rfind(R"({"addrs":[],"port":)", 0), 0u) << text;
  EXPECT_EQ(text.find("public"), std::string::npos) << text;
}

TEST(DirectLinkTest, Candidates) {
  DirectLinkState link;
  const auto own4 = Info({"192.168.1.2"}, {"198.51.100.1"});
  const auto own6 = Info({"192.168.1.2"}, {"2001:db8::aa"});
  const auto own46 = Info({}, {"198.51.100.1", "2001:db8::aa"});
  const auto remote =
      Info({"::ffff:192.168.1.5", "fe80::1%en0", "127.0.0.1", "203.0.113.7", "fd00::5", "junk"},
           {"203.0.113.9", "2001:db8::bb", "10.0.0.1", "2001:db8::bb"});
  using C = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* what;
    protocol::DirectInfo own;
    bool p2p;
    C want;
  } cases[] = {
      {"without p2p, LAN candidates only",
       own46,
       false,
       {{"192.168.1.5", "lan"}, {"127.0.0.1", "lan"}, {"fd00::5", "lan"}}},
      {"p2p with only IPv6 of our own: direct6, no nat",
       own6,
       true,
       {{"192.168.1.5", "lan"},
        {"127.0.0.1", "lan"},
        {"fd00::5", "lan"},
        {"2001:db8::bb", "direct6"},
        {"2001:db8::bb", "direct6"}}},
      {"p2p with only IPv4 of our own: nat, no direct6",
       own4,
       true,
       {{"192.168.1.5", "lan"}, {"127.0.0.1", "lan"}, {"fd00::5", "lan"}, {"203.0.113.9", "nat"}}},
      {"p2p without public addresses of our own",
       Info({"192.168.1.2"}, {"10.0.0.9"}),
       true,
       {{"192.168.1.5", "lan"}, {"127.0.0.1", "lan"}, {"fd00::5", "lan"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    C got;
    for (const auto& cand : link.candidates(remote, c.own, c.p2p))
      got.emplace_back(cand.ip.Text(), cand.path);
    EXPECT_EQ(got, c.want);
  }
}

TEST(DirectLinkTest, ClassifiesInboundConnections) {
  // The LAN list can change a verdict: 2001:db8::20 is global yet "lan" because it is listed
  // there. The public list makes no difference here, as 2001:db8::99 and the unlisted 2001:db8::77
  // both give "direct6".
  const auto remote = Info({"192.168.1.20", "2001:db8::20"}, {"203.0.113.5", "2001:db8::99"});
  struct Case {
    const char* from;
    const char* path;
  } cases[] = {
      {"100.64.1.2:5000", "nat"},          // public, in neither list
      {"192.168.1.20:5000", "lan"},        // listed
      {"192.168.7.7:5000", "lan"},         // private, unlisted
      {"[2001:db8::20]:5000", "lan"},      // a global address listed as LAN
      {"203.0.113.5:5000", "nat"},         // listed as public
      {"[2001:db8::99]:5000", "direct6"},  // listed as public
      {"[2001:db8::77]:5000", "direct6"},  // global, unlisted
      {"[::ffff:203.0.113.8]:1", "nat"},   // mapped: IPv4
      {"[::ffff:192.168.1.20]:1", "lan"},  // mapped: matches the IPv4 entry
      {"127.0.0.1:9", "lan"},              // loopback
      {"[fe80::1%eth0]:9", "lan"},         // link-local, zone dropped
      {"169.254.0.9:9", "lan"},
      {"[fd00::1]:9", "lan"},  // unique local
      {"garbage", "lan"},      // unparsable
      {"8.8.8.8", "lan"},      // no port: unparsable
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from);
    EXPECT_EQ(classifyRemote(c.from, remote), c.path);
  }
  EXPECT_EQ(classifyRemote("203.0.113.5:1", protocol::DirectInfo{}), "nat") << "nothing stored";
}

}  // namespace
}  // namespace vumo::app::direct
