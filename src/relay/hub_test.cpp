#include "relay/hub.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "applog/memory_sink.hpp"
#include "relay/memory_ws.hpp"

namespace vumo::relay {
namespace {

const std::string kDevice = "aaaaaaaaaaaaaaaa";

// Channels over in-memory connections, all on one thread: Settle runs
// everything that can run, so what a test reads afterwards is final.
class HubTest : public ::testing::Test {
 protected:
  ~HubTest() override { hub_.Clear(); }

  std::shared_ptr<testing::WsPeer> Open(const std::string& device, std::function<bool()> known) {
    return testing::Serve(ioc_,
                          [&](std::unique_ptr<Ws> ws) { return hub_.Run(std::move(ws), device, known); });
  }

  void Settle() { testing::Settle(ioc_); }

  Config config_;
  Observer observer_;
  applog::Logger log_{std::make_shared<applog::MemorySink>(), applog::Level::kError};
  Hub hub_{config_, observer_, log_};
  // Last, so that it goes first.
  asio::io_context ioc_;
};

// A device removed after its channel was upgraded but before the channel
// was attached: the removal found no channel to end, so the attach must see
// the removal and close the channel itself. A device still known is
// attached, and a later removal ends its channel through Kick.
TEST_F(HubTest, AChannelOfADeviceRemovedWhileItWasSetUpIsClosedNotAttached) {
  struct Case {
    std::string name;
    bool known;
  };
  for (const Case& c : {Case{"still registered", true}, Case{"removed meanwhile", false}}) {
    SCOPED_TRACE(c.name);
    auto peer = Open(kDevice, [known = c.known] { return known; });
    EXPECT_EQ(hub_.Online(kDevice), c.known);
    if (c.known) {
      EXPECT_FALSE(peer->relay_close.has_value());
      hub_.Kick(kDevice);
      Settle();
    }
    ASSERT_TRUE(peer->relay_close.has_value()) << "the channel stays open";
    EXPECT_EQ(peer->relay_close->code, websocket::close_code::normal);
    EXPECT_TRUE(peer->relay_close->reason == "device_removed");
    EXPECT_FALSE(hub_.Online(kDevice));
    EXPECT_EQ(hub_.Sessions(), 0u);
  }
}

}  // namespace
}  // namespace vumo::relay
