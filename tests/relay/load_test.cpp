// A bounded load on loopback: 1,000 control channels held open at once, and
// 100 pipes moving data at the same time.

#include <thread>

#include "fixture.hpp"

namespace vumo::relay::testing {
namespace {

class RelayLoadTest : public RelayFixture {};

TEST_F(RelayLoadTest, ThousandChannelsAndHundredPipes) {
  // All from one address: lift the per-address limits.
  StartRelay({"--max-pipes", "4", "--max-connections-per-address", "0", "--registrations-per-address", "0"});
  constexpr int kDevices = 1000;
  std::vector<TestDevice> devices;
  devices.reserve(kDevices);
  for (int i = 0; i < kDevices; ++i) {
    devices.push_back(TestDevice::New("load " + std::to_string(i)));
    ASSERT_EQ(RegisterRaw(devices.back()).status, 200) << i;
  }
  std::vector<std::unique_ptr<WsClient>> channels;
  for (int i = 0; i < kDevices; ++i) {
    channels.push_back(Control(devices[i]));
    ASSERT_TRUE(channels.back()) << i;
  }
  // Every device watches its successor and gets the answer at once.
  for (int i = 0; i < kDevices; ++i) {
    ASSERT_TRUE(
        channels[i]->SendText(EnvelopeText("watch", "", {{"ids", {devices[(i + 1) % kDevices].id()}}})).ok());
  }
  for (int i = 0; i < kDevices; ++i) {
    auto p = ReadEnvelope(*channels[i], "presence", std::chrono::seconds(30));
    ASSERT_TRUE(p.ok()) << i;
    EXPECT_EQ((*p)["body"]["online"][devices[(i + 1) % kDevices].id()], true) << i;
  }
  // Each sends one envelope to its successor, all channels at once.
  for (int i = 0; i < kDevices; ++i) {
    ASSERT_TRUE(
        channels[i]->SendText(EnvelopeText("hello", devices[(i + 1) % kDevices].id(), {{"n", i}})).ok());
  }
  for (int i = 0; i < kDevices; ++i) {
    auto h = ReadEnvelope(*channels[i], "hello", std::chrono::seconds(30));
    ASSERT_TRUE(h.ok()) << i;
    int from = (i + kDevices - 1) % kDevices;
    EXPECT_EQ((*h)["from"], devices[from].id());
    EXPECT_EQ((*h)["body"]["n"], from);
  }

  // 100 pipes between 200 devices, all open before any data moves, then
  // each moved by its own thread.
  constexpr int kPipes = 100;
  constexpr std::size_t kChunk = 65536, kChunks = 32;  // 2 MiB a pipe
  std::vector<std::unique_ptr<WsClient>> senders, receivers;
  for (int p = 0; p < kPipes; ++p) {
    const auto& s = devices[2 * p];
    const auto& r = devices[2 * p + 1];
    std::string id = "load-" + std::to_string(p) + "-" + RandomHex(4);
    senders.push_back(Pipe(s, id, r.id(), "send"));
    receivers.push_back(Pipe(r, id, s.id(), "recv"));
    ASSERT_TRUE(senders.back() && receivers.back()) << p;
  }
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int p = 0; p < kPipes; ++p) {
    threads.emplace_back([&, p] {
      std::string chunk(kChunk, static_cast<char>(p));
      bool ok = true;
      for (std::size_t c = 0; c < kChunks && ok; ++c) {
        ok = senders[p]->Send(true, chunk).ok();
        auto m = receivers[p]->Read(std::chrono::seconds(60));
        ok = ok && m.error.empty() && m.data == chunk;
      }
      ok = ok && receivers[p]->SendText("done").ok() &&
           senders[p]->Read(std::chrono::seconds(60)).data == "done";
      if (ok) ++good;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good, kPipes);
  // And the control channels are all still served.
  ASSERT_TRUE(channels[0]->SendText(EnvelopeText("hello", devices[kDevices - 1].id(), {})).ok());
  EXPECT_TRUE(ReadEnvelope(*channels[kDevices - 1], "hello").ok());
}

}  // namespace
}  // namespace vumo::relay::testing
