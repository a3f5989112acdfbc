#include "relay/hub.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "applog/memory_sink.hpp"
#include "json/json.hpp"
#include "relay/memory_ws.hpp"

namespace vumo::relay {
namespace {

const std::string kDevice = "aaaaaaaaaaaaaaaa";
const std::string kOther = "bbbbbbbbbbbbbbbb";

std::string Envelope(const std::string& type, const std::string& to,
                     const json::Value& body = json::Value()) {
  json::Value e = {{"type", type}};
  if (!to.empty()) e["to"] = to;
  if (!body.is_null()) e["body"] = body;
  return json::Dump(e);
}

// The envelopes the relay wrote to a peer, parsed.
std::vector<json::Value> Received(const testing::WsPeer& peer) {
  std::vector<json::Value> out;
  for (const auto& m : peer.from_relay) {
    auto v = json::Parse(m.data);
    out.push_back(v ? *v : json::Value());
  }
  return out;
}

// Channels over in-memory connections, all on one thread: Settle runs
// everything that can run, so what a test reads afterwards is final.
class HubTest : public ::testing::Test {
 protected:
  ~HubTest() override { hub_.Clear(); }

  std::shared_ptr<testing::WsPeer> Open(const std::string& device, std::function<bool()> known = {},
                                        std::string remote = "127.0.0.1") {
    return testing::Serve(
        ioc_, [&](std::unique_ptr<Ws> ws) { return hub_.Run(std::move(ws), device, known); },
        std::move(remote));
  }

  void Settle() { testing::Settle(ioc_); }

  // Runs the relay's handlers, timers included, until `done` holds; false
  // when it does not within a time far beyond any bound a test sets.
  template <class Done>
  bool RunUntil(Done done) {
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    if (ioc_.stopped()) ioc_.restart();
    while (!done()) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      if (ioc_.run_one_for(std::chrono::milliseconds(100)) == 0 && ioc_.stopped()) ioc_.restart();
    }
    Settle();
    return true;
  }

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

// A device that sends but never reads: the relay's write to it never
// completes. Before, its channel and all that was queued for it were kept
// for good; now a write the device does not take within the bound ends the
// channel. A device that takes its messages in time keeps its channel.
TEST_F(HubTest, AChannelWhoseDeviceTakesNothingIsCutOffAfterTheWriteBound) {
  config_.write_timeout_ms = 20;
  auto sender = Open(kOther);
  auto stuck = Open(kDevice);
  stuck->stall_writes = true;
  for (int i = 0; i < 3; ++i) sender->Send({false, Envelope("hello", kDevice, {{"n", i}})});
  Settle();
  EXPECT_TRUE(stuck->from_relay.empty());
  ASSERT_TRUE(RunUntil([&] { return stuck->aborted; })) << "the channel is kept";
  EXPECT_FALSE(hub_.Online(kDevice));
  EXPECT_TRUE(hub_.Online(kOther));
  // What is sent to it now comes back.
  sender->Send({false, Envelope("hello", kDevice)});
  Settle();
  ASSERT_FALSE(sender->from_relay.empty());
  EXPECT_EQ(Received(*sender).back()["type"], "undeliverable");

  config_.write_timeout_ms = 60'000;
  auto slow = Open(kDevice);
  slow->stall_writes = true;
  sender->Send({false, Envelope("hello", kDevice)});
  Settle();
  slow->TakeWrites();
  Settle();
  ASSERT_EQ(slow->from_relay.size(), 1u);
  EXPECT_FALSE(slow->aborted);
  EXPECT_TRUE(hub_.Online(kDevice));
}

// A newer channel of the same device ends the older one at once, whatever
// it holds: one that still reads is told why, one stuck in a write it is
// not taking is cut off instead of keeping its queue until it drains.
TEST_F(HubTest, AReplacedChannelEndsAtOnceWhateverItHolds) {
  for (bool stalled : {false, true}) {
    SCOPED_TRACE(stalled ? "stuck in a write, more queued" : "idle");
    auto sender = Open(kOther);
    auto old = Open(kDevice);
    old->stall_writes = stalled;
    for (int i = 0; stalled && i < 5; ++i) sender->Send({false, Envelope("hello", kDevice, {{"n", i}})});
    Settle();
    auto newer = Open(kDevice);
    if (stalled) {
      EXPECT_TRUE(old->aborted) << "the old channel waits for its queue to drain";
      EXPECT_TRUE(old->from_relay.empty());
    } else {
      ASSERT_TRUE(old->relay_close.has_value());
      EXPECT_EQ(old->relay_close->code, websocket::close_code::policy_error);
      EXPECT_TRUE(old->relay_close->reason == "replaced");
    }
    EXPECT_EQ(hub_.Sessions(), 2u);
    // The newer channel is the device's from now on.
    sender->Send({false, Envelope("hello", kDevice, {{"n", "next"}})});
    Settle();
    ASSERT_EQ(newer->from_relay.size(), 1u);
    EXPECT_EQ(Received(*newer)[0]["body"]["n"], "next");
    EXPECT_FALSE(newer->relay_close.has_value());
    newer->Drop();
    sender->Drop();
    Settle();
    EXPECT_EQ(hub_.Sessions(), 0u);
  }
}

// Pairing joins are limited per source address as well as per device: many
// fresh devices behind one address cannot walk the code ids, while a
// device elsewhere still reaches the code's owner.
TEST_F(HubTest, PairingJoinsAreLimitedPerAddress) {
  const std::string kSweeper = "203.0.113.5";
  auto owner = Open(kDevice, {}, "198.51.100.1");
  owner->Send({false, Envelope("pair_open", "")});
  Settle();
  ASSERT_EQ(owner->from_relay.size(), 1u);
  const std::string code = Received(*owner)[0]["body"]["code_id"];
  const std::string other_code = code == "0000" ? "0001" : "0000";
  auto join = [&](testing::WsPeer& peer, const std::string& id, const std::string& code_id) {
    json::Value card = {
        {"id", id}, {"name", "joiner"}, {"sign_pub", std::string(44, 'A')}, {"kx_pub", std::string(44, 'A')}};
    peer.Send({false, Envelope("pair_join", "",
                               {{"code_id", code_id}, {"card", card}, {"share", std::string(44, 'A')}})});
    Settle();
    auto got = Received(peer);
    return got.empty() ? std::string() : got.back()["body"]["code"].get<std::string>();
  };
  // Each device stays within its own five a minute; together they reach the address's ten.
  int joins = 0;
  std::vector<std::shared_ptr<testing::WsPeer>> sweepers;
  for (int d = 0; joins < 10; ++d) {
    std::string id(16, static_cast<char>('c' + d));
    sweepers.push_back(Open(id, {}, kSweeper));
    for (int j = 0; j < 2 && joins < 10; ++j, ++joins) {
      EXPECT_EQ(join(*sweepers.back(), id, other_code), "pair_code_unknown") << joins;
    }
  }
  auto fresh = Open("kkkkkkkkkkkkkkkk", {}, kSweeper);
  EXPECT_EQ(join(*fresh, "kkkkkkkkkkkkkkkk", code), "too_many_attempts");
  EXPECT_EQ(Received(*owner).size(), 1u) << "the sweep reached the owner";
  // From elsewhere the code still works, once.
  auto elsewhere = Open("mmmmmmmmmmmmmmmm", {}, "192.0.2.77");
  EXPECT_EQ(join(*elsewhere, "mmmmmmmmmmmmmmmm", code), "");
  ASSERT_EQ(Received(*owner).size(), 2u);
  EXPECT_EQ(Received(*owner)[1]["type"], "pair_request");
  EXPECT_EQ(Received(*owner)[1]["from"], "mmmmmmmmmmmmmmmm");
}

}  // namespace
}  // namespace vumo::relay
