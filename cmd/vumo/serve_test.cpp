/*
 * Tests the server's listening side on real sockets. listen takes its port from VUMO_UI_PORT and
 * settles for another when that one is taken or unreadable, whereas listenAt gets an explicit
 * address and reports failure. From the resulting endpoint, loopbackAddr makes a host:port for
 * this machine and pageAddresses the page URLs, the latter checked against a fixed interface list
 * so that the host's own network does not matter.
 */
#include "serve.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <optional>
#include <string>

namespace vumo::cmd {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Sets the port variable for one block, or removes it for null; the destructor unsets it, so no
// value leaks into a later test.
class ScopedPortEnv {
 public:
  explicit ScopedPortEnv(const char* v) {
    if (v) {
      ::setenv("VUMO_UI_PORT", v, 1);
    } else {
      ::unsetenv("VUMO_UI_PORT");
    }
  }
  ~ScopedPortEnv() { ::unsetenv("VUMO_UI_PORT"); }
};

unsigned short PortOf(const tcp::acceptor& a) { return a.local_endpoint().port(); }

TEST(ListenTest, UsesTheConfiguredPortAndFallsBackToAnyPort) {
  asio::io_context io;
  // A free port to ask for: take one and let it go.
  unsigned short free_port;
  {
    // Port 0 lets the system choose; the acceptor closes with the block, which frees the number
    // for listen below.
    tcp::acceptor probe(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    free_port = PortOf(probe);
  }
  {
    ScopedPortEnv env(std::to_string(free_port).c_str());
    auto l = listen(io);
    ASSERT_TRUE(l.ok()) << l.error().text();
    EXPECT_EQ(PortOf(*l), free_port);
    EXPECT_EQ(l->local_endpoint().address().to_string(), "127.0.0.1");
    EXPECT_EQ(loopbackAddr(*l), "127.0.0.1:" + std::to_string(free_port));

    // Taken now: another port is chosen.
    auto second = listen(io);
    ASSERT_TRUE(second.ok());
    EXPECT_NE(PortOf(*second), free_port);
    EXPECT_NE(PortOf(*second), 0);
  }
  // Text, a number above 65535, a negative one and digits after a space: each must be ignored, not
  // reported, and still give a listener.
  for (const char* bad : {"not-a-port", "70000", "-1", " 1"}) {
    ScopedPortEnv env(bad);
    auto l = listen(io);
    ASSERT_TRUE(l.ok()) << bad;
    EXPECT_NE(PortOf(*l), 0) << bad;
  }
}

TEST(ListenTest, ListenAtHasNoFallback) {
  asio::io_context io;
  auto any = listenAt(io, "127.0.0.1:0");
  ASSERT_TRUE(any.ok()) << any.error().text();
  // The first listener stays open, so its port is occupied when asked for again.
  const std::string taken = "127.0.0.1:" + std::to_string(PortOf(*any));
  auto again = listenAt(io, taken);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().code(), "listen_failed");

  auto all = listenAt(io, ":0");
  ASSERT_TRUE(all.ok()) << all.error().text();
  EXPECT_TRUE(all->local_endpoint().address().is_unspecified());
  EXPECT_EQ(loopbackAddr(*all), "127.0.0.1:" + std::to_string(PortOf(*all)));

  EXPECT_FALSE(listenAt(io, "no-port").ok());
  EXPECT_FALSE(listenAt(io, "127.0.0.1:x").ok());
}

TEST(ListenTest, PageAddressesNameWhereTheServerIsReached) {
  auto ip = [](const char* t) { return asio::ip::make_address(t); };
  const std::vector<asio::ip::address> ifs = {ip("192.168.1.5"), ip("127.0.0.1"), ip("fe80::1"),
                                              ip("2001:db8::5"), ip("::1"),       ip("192.168.1.5")};
  struct Case {
    const char* what;
    tcp::endpoint ep;
    bool dual_stack;
    std::vector<std::string> want;
  } cases[] = {
      {"one address", tcp::endpoint(ip("10.0.0.2"), 47321), false, {"http://10.0.0.2:47321"}},
      {"one IPv6 address", tcp::endpoint(ip("::1"), 80), false, {"http://[::1]:80"}},
      {"every IPv4 interface",
       tcp::endpoint(ip("0.0.0.0"), 47321),
       false,
       {"http://127.0.0.1:47321", "http://192.168.1.5:47321"}},
      {"dual stack",
       tcp::endpoint(ip("::"), 47321),
       true,
       {"http://127.0.0.1:47321", "http://[::1]:47321", "http://192.168.1.5:47321",
        "http://[2001:db8::5]:47321"}},
      {"IPv6 only", tcp::endpoint(ip("::"), 1), false, {"http://[::1]:1", "http://[2001:db8::5]:1"}},
  };
  for (const Case& c : cases) EXPECT_EQ(pageAddresses(c.ep, c.dual_stack, ifs), c.want) << c.what;
  // This machine has at least its loopback interface.
  const auto here = interfaceAddresses();
  EXPECT_NE(std::find(here.begin(), here.end(), ip("127.0.0.1")), here.end());
}

}  // namespace
}  // namespace vumo::cmd
