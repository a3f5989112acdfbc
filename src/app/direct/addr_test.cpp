/*
 * These tests pin down how direct links read, classify and collect IP addresses. Most are tables
 * of an input text with the expected outcome, where a null text means that the input must be
 * refused, so a new case is one more row. Parsing comes first, because the class tests build their
 * addresses with ParseAddr. The interface tests then feed made-up listings through the same filter
 * that serves the real machine. The last two ask the running system, one of them with interfaces
 * that it sets up itself.
 */
#include "app/direct/addr.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace vumo::app::direct {
namespace {

// Parsing and printing are checked together: the parsed address is printed and the text compared,
// so 2001:DB8::A must come out as 2001:db8::a. Each accepted row is also parsed a second time from
// its own output, which catches a printer whose text names another address.
TEST(DirectAddrTest, ParsesToCanonicalText) {
  struct Case {
    const char* in;
    const char* text;  // null: does not parse
    // Rows without a third value expect an empty zone, so a zone that appears from nowhere fails
    // the row.
    const char* zone = "";
  } cases[] = {
      {"192.168.1.5", "192.168.1.5"},
      {"0.0.0.0", "0.0.0.0"},
      {"::ffff:192.168.1.5", "192.168.1.5"},
      {"::FFFF:c0a8:105", "192.168.1.5"},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"2001:DB8::A", "2001:db8::a"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // the first of equal runs
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},                 // the longest run
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // one zero group stays
      {"0:0:0:0:0:0:0:0", "::"},
      {"0::1", "::1"},
      {"1::", "1::"},
      {"::1.2.3.4", "::102:304"},  // only mapped addresses become IPv4
      {"fe80::1%en0", "fe80::1", "en0"},
      {"FE80::0001%eth0.5", "fe80::1", "eth0.5"},
      {"", nullptr},
      {"1.2.3", nullptr},
      {"01.2.3.4", nullptr},
      {"256.1.1.1", nullptr},
      {"1.2.3.4%eth0", nullptr},  // zones belong to IPv6
      {"fe80::1%", nullptr},
      {"1.2.3.4/24", nullptr},
      {"[::1]", nullptr},
      {"1.2.3.4:80", nullptr},
      {"::1::2", nullptr},
      {"g::1", nullptr},
      {" 1.2.3.4", nullptr},
  };
  for (const auto& c : cases) {
    // The trace puts the input text into each failure message, since all rows share the same
    // assertions.
    SCOPED_TRACE(c.in);
    auto parsed = ParseAddr(c.in);
    // A refused row ends here, because there is no address to print or compare.
    if (!c.text) {
      EXPECT_FALSE(parsed.has_value());
      continue;
    }
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->ip.Text(), c.text);
    EXPECT_EQ(parsed->zone, c.zone);
    // Canonical text parses back to the same address.
    EXPECT_EQ(ParseAddr(parsed->ip.Text())->ip, parsed->ip);
  }
}

TEST(DirectAddrTest, PrefixesAndAddressPorts) {
  struct Prefix {
    const char* in;
    const char* text;
  } prefixes[] = {
      {"192.168.1.5/24", "192.168.1.5"}, {"fe80::1/64", "fe80::1"},    {"::ffff:10.0.0.1/128", "10.0.0.1"},
      {"10.0.0.1/33", nullptr},          {"10.0.0.1", nullptr},        {"10.0.0.1/", nullptr},
      {"10.0.0.1/x", nullptr},           {"fe80::1%eth0/64", nullptr},
  };
  for (const auto& c : prefixes) {
    SCOPED_TRACE(c.in);
    auto parsed = ParsePrefix(c.in);
    // A fatal assertion on presence alone, so that the texts are compared only when both the
    // expected and the parsed one exist.
    ASSERT_EQ(parsed.has_value(), c.text != nullptr);
    if (parsed) {
      EXPECT_EQ(parsed->ip.Text(), c.text);
    }
  }

  struct Pair {
    const char* in;
    const char* ip;
    // An int, wider than the parsed 16-bit port. The rows on both sides of the limit matter: 65535
    // is the largest port, and 65536 must be refused and not wrap round to 0.
    int port;
  } pairs[] = {
      {"1.2.3.4:80", "1.2.3.4", 80},
      {"[2001:db8::1]:443", "2001:db8::1", 443},
      {"[::ffff:192.168.1.20]:5000", "192.168.1.20", 5000},
      {"[fe80::1%eth0]:7", "fe80::1", 7},
      {"1.2.3.4:65535", "1.2.3.4", 65535},
      {"1.2.3.4:65536", nullptr, 0},
      {"1.2.3.4:", nullptr, 0},
      {"1.2.3.4", nullptr, 0},
      {"2001:db8::1:80", nullptr, 0},
      {"[1.2.3.4]:80", nullptr, 0},
      {"[2001:db8::1]80", nullptr, 0},
      {"host:80", nullptr, 0},
  };
  for (const auto& c : pairs) {
    SCOPED_TRACE(c.in);
    auto parsed = ParseAddrPort(c.in);
    ASSERT_EQ(parsed.has_value(), c.ip != nullptr);
    if (!parsed) continue;
    EXPECT_EQ(parsed->addr.ip.Text(), c.ip);
    EXPECT_EQ(parsed->port, c.port);
  }
  // IPv6 needs brackets here, since its own colons would otherwise run into the one before the
  // port. This is the form that ParseAddrPort reads.
  EXPECT_EQ(JoinAddrPort(ParseAddr("2001:db8::1")->ip, 9), "[2001:db8::1]:9");
  EXPECT_EQ(JoinAddrPort(ParseAddr("10.0.0.1")->ip, 9), "10.0.0.1:9");
}

TEST(DirectAddrTest, AddressClasses) {
  struct Case {
    const char* ip;
    bool lan, pub, global6, dialable;
  } cases[] = {
      {"10.1.2.3", true, false, false, true},
      {"172.16.0.1", true, false, false, true},
      {"172.31.255.255", true, false, false, true},
      {"172.32.0.1", false, true, false, false},
      {"192.168.1.1", true, false, false, true},
      {"192.169.1.1", false, true, false, false},
      {"fd12:3456::1", true, false, false, true},  // unique local
      {"fc00::1", true, false, false, true},
      {"127.0.0.1", false, false, false, true},
      {"127.8.9.10", false, false, false, true},
      {"::1", false, false, false, true},
      {"169.254.10.20", false, false, false, false},
      {"fe80::1", false, false, false, false},
      {"febf::1", false, false, false, false},
      {"100.64.1.2", false, true, false, false},  // shared address space counts as public
      {"8.8.8.8", false, true, false, false},
      {"2001:db8::1", false, true, true, false},
      {"2a00:1450::200e", false, true, true, false},
      {"255.255.255.255", false, false, false, false},
      {"224.0.0.251", false, false, false, false},
      {"ff02::1", false, false, false, false},
      {"ff0e::1", false, false, false, false},
      {"0.0.0.0", false, false, false, false},
      {"::", false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    // The result is used without a check, so each row has to hold an address that parses.
    IpAddr ip = ParseAddr(c.ip)->ip;
    EXPECT_EQ(lanAddr(ip), c.lan);
    EXPECT_EQ(publicAddr(ip), c.pub);
    EXPECT_EQ(globalV6Addr(ip), c.global6);
    // This function takes the text and not the parsed address, because it also has to refuse zones
    // and ports.
    EXPECT_EQ(dialableAddr(c.ip).has_value(), c.dialable);
  }
  // Zones and texts that are not addresses are never dialable.
  for (const char* text : {"fe80::1%en0", "fd00::1%eth0", "192.168.1.5:80", "", "lan"}) {
    EXPECT_FALSE(dialableAddr(text).has_value()) << text;
  }
  EXPECT_EQ(dialableAddr("::ffff:192.168.1.5")->Text(), "192.168.1.5");
}

TEST(DirectAddrTest, Ipv4FirstKeepsOrderWithinFamilies) {
  std::vector<std::string> v = {"fd00::2", "10.0.0.2", "2001:db8::1", "192.168.1.1", "fd00::1", "10.0.0.1"};
  ipv4First(v);
  EXPECT_EQ(v, (std::vector<std::string>{"10.0.0.2", "192.168.1.1", "10.0.0.1", "fd00::2", "2001:db8::1",
                                         "fd00::1"}));
}

// By default the interface is up and not loopback. The addresses are always present, even if the
// list is empty, so a failed address listing has to be written out as a NetInterface with nullopt.
NetInterface If(std::string name, std::vector<std::string> addrs, bool up = true, bool loopback = false) {
  return NetInterface{std::move(name), up, loopback, std::move(addrs)};
}

// The closure owns a copy of the list and returns a new copy at each call, so the result does not
// depend on how often the code under test asks.
InterfaceLister Fixed(std::vector<NetInterface> list) {
  return [list] { return std::optional<std::vector<NetInterface>>(list); };
}

TEST(DirectAddrTest, InterfaceAddresses) {
  struct Case {
    const char* what;
    std::vector<NetInterface> interfaces;
    std::vector<std::string> lan, global;
  } cases[] = {
      {"loopback and link-local only",
       {If("lo", {"127.0.0.1/8", "::1/128"}, true, true), If("eth0", {"169.254.3.4/16", "fe80::1/64"})},
       {},
       {}},
      {"nine private IPv4 and one unique-local IPv6: the IPv6 goes first",
       {If("eth0", {"fd00::9/64", "10.0.0.1/8", "10.0.0.2/8", "10.0.0.3/8", "10.0.0.4/8"}),
        If("eth1",
           {"192.168.0.1/24", "192.168.0.2/24", "192.168.0.3/24", "192.168.0.4/24", "192.168.0.5/24"})},
       {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "192.168.0.1", "192.168.0.2", "192.168.0.3",
        "192.168.0.4"},
       {}},
      {"an address on two interfaces, once",
       {If("eth0", {"192.168.1.2/24", "2001:db8::5/64"}), If("wlan0", {"192.168.1.2/24", "2001:db8::5/64"})},
       {"192.168.1.2"},
       {"2001:db8::5"}},
      {"interfaces that are down or loopback, and addresses that do not parse, are skipped",
       {If("eth0", {"10.1.1.1/8"}, false), If("lo", {"10.2.2.2/8"}, true, true),
        If("eth1", {"bogus", "10.3.3.3", "10.4.4.4/8"}), NetInterface{"eth2", true, false, std::nullopt}},
       {"10.4.4.4"},
       {}},
      {"IPv4-mapped addresses are IPv4; global IPv6 in interface order, neither sorted nor cut",
       {If("eth0", {"::ffff:192.168.9.9/128", "2001:db8::2/64", "100.64.0.1/10"}),
        If("eth1", {"2001:db8::1/64", "fd00::1/64"})},
       {"192.168.9.9", "fd00::1"},
       {"2001:db8::2", "2001:db8::1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(privateAddrs(Fixed(c.interfaces)), c.lan);
    EXPECT_EQ(globalAddrs(Fixed(c.interfaces)), c.global);
  }
  // An absent list stands for a listing that failed, which differs from a machine without
  // interfaces but must give the same empty result.
  InterfaceLister failing = [] { return std::optional<std::vector<NetInterface>>(); };
  EXPECT_TRUE(privateAddrs(failing).empty());
}

TEST(DirectAddrTest, SystemInterfacesListTheLoopback) {
  auto interfaces = systemInterfaces();
  ASSERT_TRUE(interfaces.has_value());
  bool found = false;
  for (const NetInterface& i : *interfaces) {
    // Addresses are optional even for an interface that was listed, so they are tested before the
    // inner loop reads them.
    if (!i.loopback || !i.addrs) continue;
    for (const std::string& a : *i.addrs) found = found || a == "127.0.0.1/8";
  }
  EXPECT_TRUE(found) << "the loopback interface with 127.0.0.1/8";
  // None of the machine's announced addresses is loopback or link-local.
  for (const std::string& a : privateAddrs()) {
    IpAddr ip = ParseAddr(a)->ip;
    EXPECT_TRUE(lanAddr(ip)) << a;
  }
}

// Real interfaces with addresses of every class, in a network namespace of
// the test's own: it belongs to one thread (and the commands it starts) and
// goes away with it.
TEST(DirectAddrTest, SystemInterfacesInANetworkNamespace) {
  if (std::system("command -v ip >/dev/null 2>&1") != 0) GTEST_SKIP() << "no ip command";
  // The thread reports through these variables, because a skip or a fatal assertion returns only
  // from the function it stands in, which would be the lambda and not the test.
  std::string skip, failed;
  std::vector<std::string> lan, global;
  std::thread t([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      skip = std::string("cannot make a network namespace (needs root): ") + std::strerror(errno);
      return;
    }
    // Order matters: a link has to exist before it is brought up or given an address.
    const char* setup[] = {
        "ip link set lo up",
        "ip addr add 10.99.0.1/8 dev lo",  // on the loopback interface: skipped
        // va before vb in interface order.
        "ip link add va index 50 type veth peer name vb index 60",
        "ip link add vc index 70 type veth peer name vd index 80",  // left down
        "ip link set va up",
        "ip link set vb up",
        "ip addr add 192.168.50.2/24 dev va",
        "ip addr add 169.254.9.9/16 dev va",
        "ip addr add 100.64.7.7/10 dev va",
        "ip -6 addr add fd00:50::2/64 dev va nodad",
        "ip -6 addr add 2001:db8:50::2/64 dev va nodad",
        "ip addr add 10.50.0.3/16 dev vb",
        "ip addr add 192.168.50.2/24 dev vb",  // on two interfaces
        "ip -6 addr add 2001:db8:50::3/64 dev vb nodad",
        "ip addr add 10.60.0.1/16 dev vc",
    };
    // The first command that fails ends the setup and is kept by name for the message, as later
    // ones may depend on it.
    for (const char* cmd : setup) {
      if (std::system((std::string(cmd) + " >/dev/null 2>&1").c_str()) != 0) {
        failed = cmd;
        return;
      }
    }
    // Both calls have to run on this thread, since the thread that runs the test still sees the
    // machine's own interfaces.
    lan = privateAddrs();
    global = globalAddrs();
  });
  // The strings and lists may be read only after the join, when the thread can no longer write to
  // them.
  t.join();
  if (!skip.empty()) GTEST_SKIP() << skip;
  ASSERT_EQ(failed, "") << "setting up the namespace failed";
  // The link-local addresses (fe80:: of every veth, 169.254.9.9), the
  // loopback interface, the interface that is down and the shared address
  // space stay out; the duplicate is listed once.
  EXPECT_EQ(lan, (std::vector<std::string>{"192.168.50.2", "10.50.0.3", "fd00:50::2"}));
  // The address on va, index 50, comes before the one on vb, index 60.
  EXPECT_EQ(global, (std::vector<std::string>{"2001:db8:50::2", "2001:db8:50::3"}));
}

}  // namespace
}  // namespace vumo::app::direct
