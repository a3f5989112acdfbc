#include "serve.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

namespace vumo::cmd {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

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

}  // namespace
}  // namespace vumo::cmd
