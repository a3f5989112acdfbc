// The relay under load on loopback: envelopes per second through the control
// channel, pipe throughput beside a plain loopback TCP copy of the same
// bytes, and the relay's memory per open control channel.

#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <thread>

#include "relay_testing/client.hpp"

namespace vumo::relay::testing {
namespace {

struct Bench {
  Bench() : relay(VUMO_RELAY_BIN, {"--max-pipes", "64"}) {
    if (!relay.Start().ok()) std::abort();
  }
  TestDevice Register(const std::string& name) {
    auto d = TestDevice::New(name);
    json::Value body = {{"card", json::ToJson(d.card())}, {"join_key", ""}};
    auto r = Http("127.0.0.1", relay.port(), "POST", "/v1/register", json::Dump(body),
                  d.Auth("POST", "/v1/register"));
    if (r.status != 200) std::abort();
    return d;
  }
  std::unique_ptr<WsClient> Dial(const TestDevice& d, const std::string& path) {
    auto ws = WsClient::Dial("127.0.0.1", relay.port(), path, d.Auth("GET", path));
    if (!ws) std::abort();
    return std::move(*ws);
  }
  RelayProcess relay;
};

Bench& B() {
  static Bench b;
  return b;
}

void BM_ControlEnvelopes(benchmark::State& state) {
  auto a = B().Register("A"), b = B().Register("B");
  auto wa = B().Dial(a, "/v1/control");
  auto wb = B().Dial(b, "/v1/control");
  const int batch = 1000;
  std::string text = EnvelopeText("hello", b.id(), {{"features", {"batch", "share"}}});
  for (auto _ : state) {
    std::thread reader([&] {
      for (int i = 0; i < batch; ++i) {
        if (!wb->Read(std::chrono::seconds(30)).error.empty()) std::abort();
      }
    });
    for (int i = 0; i < batch; ++i) (void)wa->SendText(text);
    reader.join();
  }
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_ControlEnvelopes)->Unit(benchmark::kMillisecond)->UseRealTime();

constexpr std::size_t kMessage = 262144;
constexpr std::size_t kTotal = 64u << 20;

void BM_PipeThroughput(benchmark::State& state) {
  auto a = B().Register("A"), b = B().Register("B");
  std::string data(kMessage, 'x');
  int n = 0;
  for (auto _ : state) {
    std::string pipe = "bench-pipe-" + std::to_string(n++);
    auto send = B().Dial(a, "/v1/pipe/" + pipe + "/" + b.id() + "/send");
    auto recv = B().Dial(b, "/v1/pipe/" + pipe + "/" + a.id() + "/recv");
    std::thread writer([&] {
      for (std::size_t off = 0; off < kTotal; off += kMessage) (void)send->Send(true, data);
    });
    std::size_t got = 0;
    while (got < kTotal) {
      auto m = recv->Read(std::chrono::seconds(30));
      if (!m.error.empty()) std::abort();
      got += m.data.size();
    }
    writer.join();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
}
BENCHMARK(BM_PipeThroughput)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same bytes over one plain loopback TCP connection: the ceiling the
// relay's two hops and WebSocket framing are measured against.
void BM_LoopbackTcpCopy(benchmark::State& state) {
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(lfd, 1);
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::string data(kMessage, 'x');
  std::vector<char> buf(kMessage);
  for (auto _ : state) {
    int cfd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(cfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
    int sfd = ::accept(lfd, nullptr, nullptr);
    std::thread writer([&] {
      for (std::size_t off = 0; off < kTotal; off += kMessage) {
        for (std::size_t w = 0; w < kMessage;) {
          auto r = ::write(cfd, data.data() + w, kMessage - w);
          if (r <= 0) std::abort();
          w += static_cast<std::size_t>(r);
        }
      }
    });
    std::size_t got = 0;
    while (got < kTotal) {
      auto r = ::read(sfd, buf.data(), buf.size());
      if (r <= 0) std::abort();
      got += static_cast<std::size_t>(r);
    }
    writer.join();
    ::close(cfd);
    ::close(sfd);
  }
  ::close(lfd);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
}
BENCHMARK(BM_LoopbackTcpCopy)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MemoryPerChannel(benchmark::State& state) {
  const int channels = 1000;
  std::vector<TestDevice> devices;
  for (int i = 0; i < channels; ++i) devices.push_back(B().Register("mem " + std::to_string(i)));
  double per = 0;
  for (auto _ : state) {
    std::int64_t before = ResidentBytes(B().relay.pid());
    std::vector<std::unique_ptr<WsClient>> open;
    for (const auto& d : devices) open.push_back(B().Dial(d, "/v1/control"));
    // One round trip on the last channel so the relay has attached them all.
    (void)open.back()->SendText(EnvelopeText("watch", "", {{"ids", json::Value::array()}}));
    (void)open.back()->Read();
    std::int64_t after = ResidentBytes(B().relay.pid());
    per = static_cast<double>(after - before) / channels;
    for (auto& ws : open) (void)ws->Close(1000, "");
  }
  state.counters["bytes_per_channel"] = per;
}
BENCHMARK(BM_MemoryPerChannel)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace vumo::relay::testing

BENCHMARK_MAIN();
