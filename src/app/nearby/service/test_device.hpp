#pragma once
// Nearby devices for tests, all on loopback: each has its own data folder,
// identity, settings, book and bus, a direct listener on a free port with
// the "/v1/nearby" route, and a nearby service whose UDP socket is bound to
// 127.0.0.1 on a port of its own and whose broadcasts go only to the ports
// the test names. Nothing is ever sent to another interface. Every device
// of one test shares a fake clock.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/ip/udp.hpp>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/direct/handshake.hpp"
#include "app/direct/test_fixture.hpp"
#include "app/nearby/service/nearby.hpp"
#include "app/nearby/service/raw_peer.hpp"
#include "app/nearby/service/targets.hpp"
#include "applog/memory_sink.hpp"
#include "protocol/test_identity.hpp"
#include "runtime/eventually.hpp"
#include "runtime/executor.hpp"

namespace vumo::app::nearby::testing {

using namespace std::chrono_literals;
using runtime::testing::Eventually;
using udp = boost::asio::ip::udp;

inline constexpr const char* kRelay = "https://relay.example";

// A UDP port that was free a moment ago.
inline int FreeUdpPort() {
  boost::asio::io_context io;
  udp::socket s(io, udp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), 0));
  return s.local_endpoint().port();
}

inline udp::endpoint Loopback(int port) {
  return udp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port));
}

// Loopback counts as the local network here.
inline bool LoopbackOrLan(const direct::IpAddr& ip) { return ip.IsLoopback() || lanSource(ip); }

struct DeviceOptions {
  std::string name = "Device";
  std::string relay = kRelay;
  // Other devices' UDP ports (or probes) its broadcasts reach.
  std::vector<int> targets;
  int udp_port = 0;  // 0: a free one
  bool listen = true;
  std::function<bool(const direct::IpAddr&)> allow = LoopbackOrLan;
  // The download folder's free space; none: the real one.
  std::function<std::optional<std::uint64_t>(const std::string&)> free_space;
};

class Device {
 public:
  Device(runtime::FakeClock& clock, DeviceOptions o) : clock_(clock), name(o.name) {
    char tmpl[] = "/tmp/vumo-nearby-XXXXXX";
    if (!::mkdtemp(tmpl)) std::abort();
    dir = tmpl;
    settings = NewSettingsStore(dir + "/settings.json");
    EXPECT_TRUE(settings->Init().ok());
    SettingsUpdate up;
    up.device_name = o.name;
    up.server_url = o.relay;
    up.download_dir = dir + "/downloads";
    EXPECT_TRUE(settings->Update(up).ok());
    book = std::make_unique<VumoBook>(dir + "/vumos.json");
    EXPECT_TRUE(book->Init().ok());
    udp_port = o.udp_port ? o.udp_port : FreeUdpPort();

    NearbyDeps d;
    d.identity = &identity;
    d.settings = settings.get();
    d.book = book.get();
    d.bus = &bus;
    d.log = &log;
    d.clock = &clock_;
    d.listen_port = [this] { return port_off ? 0 : net.state->listenPort(); };
    d.executor = net.io.executor();
    d.watch_vumos = [this] { ++watched; };
    d.free_space = o.free_space;
    NearbyOptions no;
    no.bind = "127.0.0.1";
    no.port = udp_port;
    targets = o.targets;
    no.targets = [this](int) {
      std::lock_guard lk(mu_);
      std::vector<udp::endpoint> out;
      for (int p : targets) out.push_back(Loopback(p));
      return out;
    };
    no.allowSource = o.allow;
    svc = NearbyService::New(std::move(d), std::move(no));
    std::weak_ptr<NearbyService> weak = svc;
    net.state->plug(direct::DirectPlugs{
        .routes = {.nearby = [weak](direct::DirectExchange& x) { return Serve(weak, x); }}});
    if (o.listen) {
      EXPECT_TRUE(net.Start(0).ok());
    }
  }
  ~Device() {
    net.Shutdown();
    svc.reset();
    std::filesystem::remove_all(dir);
  }

  void SetTargets(std::vector<int> ports) {
    std::lock_guard lk(mu_);
    targets = std::move(ports);
  }
  NearbyStatus Status() const { return svc->Status(); }
  json::Value Session() const { return svc->Status().session; }
  std::string State() const {
    json::Value s = Session();
    return s.is_object() && s.contains("state") ? s["state"].get<std::string>() : "";
  }
  std::string Failure() const {
    json::Value s = Session();
    return s.is_object() && s.contains("error") ? s["error"].get<std::string>() : "";
  }
  std::string Code() const {
    json::Value s = Session();
    return s.is_object() && s.contains("code") ? s["code"].get<std::string>() : "";
  }
  bool Lists(const std::string& nearby_id) const {
    for (const auto& d : svc->Status().devices) {
      if (d.id == nearby_id) return true;
    }
    return false;
  }
  bool WaitState(const std::string& state) const {
    return Eventually([&] { return State() == state; }, 20s);
  }
  std::string Log() const { return sink->Text(); }

  runtime::FakeClock& clock_;
  std::string name;
  std::string dir;
  protocol::Identity identity = protocol::testing::MustNewIdentity();
  std::shared_ptr<SettingsStore> settings;
  std::unique_ptr<VumoBook> book;
  Bus bus;
  std::shared_ptr<applog::MemorySink> sink = std::make_shared<applog::MemorySink>();
  applog::Logger log{sink, applog::Level::kDebug};
  direct::testing::Listening net;
  int udp_port = 0;
  std::atomic<bool> port_off{false};
  std::atomic<int> watched{0};
  std::shared_ptr<NearbyService> svc;

 private:
  static boost::asio::awaitable<void> Serve(std::weak_ptr<NearbyService> weak, direct::DirectExchange& x) {
    if (auto s = weak.lock()) co_await s->serveNearby(x);
  }
  std::mutex mu_;
  std::vector<int> targets;
};

// A UDP socket on loopback that the test reads beacons from.
class Probe {
 public:
  Probe() : socket_(io_, Loopback(0)) {}
  int port() const { return socket_.local_endpoint().port(); }
  // The next datagram within a few seconds (none: empty).
  std::optional<std::string> Next(std::chrono::milliseconds bound = 5s) {
    timeval tv{};
    tv.tv_sec = bound.count() / 1000;
    tv.tv_usec = (bound.count() % 1000) * 1000;
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    std::array<char, 2048> buf{};
    udp::endpoint from;
    boost::system::error_code ec;
    std::size_t n = socket_.receive_from(boost::asio::buffer(buf), from, 0, ec);
    if (ec) return std::nullopt;
    return std::string(buf.data(), n);
  }
  // The next beacon, decoded.
  std::optional<protocol::NearbyBeacon> NextBeacon() {
    auto d = Next();
    if (!d) return std::nullopt;
    auto b = protocol::DecodeBeacon(*d);
    if (!b) return std::nullopt;
    return *b;
  }
  void SendTo(int port, std::string_view data) {
    boost::system::error_code ec;
    socket_.send_to(boost::asio::buffer(data.data(), data.size()), Loopback(port), 0, ec);
  }

 private:
  boost::asio::io_context io_;
  udp::socket socket_;
};

}  // namespace vumo::app::nearby::testing
