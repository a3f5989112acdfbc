// The nearby service of the application object.

#include <cstdlib>

#include "app/core/app.hpp"
#include "app/direct/link.hpp"
#include "app/nearby/service/nearby.hpp"
#include "app/nearby/service/targets.hpp"

namespace vumo::app::nearby {

namespace {

// The route holds the service weakly: the listener may outlive it.
boost::asio::awaitable<void> ServeNearby(std::weak_ptr<NearbyService> weak, direct::DirectExchange& x) {
  if (auto s = weak.lock()) co_await s->serveNearby(x);
}

}  // namespace

NearbyOptions loopbackOptions(const char* env, NearbyOptions options) {
  if (!env) return options;
  const std::string_view value(env);
  if (value != "1") {
    // A port of its own: programs of tests running at once do not hear
    // each other's beacons.
    int port = 0;
    if (value.empty() || value.size() > 5) return options;
    for (char c : value) {
      if (c < '0' || c > '9') return options;
      port = port * 10 + (c - '0');
    }
    if (port < 1024 || port > 65535) return options;
    options.port = port;
  }
  options.bind = "127.0.0.1";
  const int port = options.port;
  options.targets = [port](int) {
    return std::vector<udp::endpoint>{
        udp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port))};
  };
  options.allowSource = [](const direct::IpAddr& ip) { return ip.IsLoopback() || lanSource(ip); };
  return options;
}

Result<std::shared_ptr<app::Nearby>> NewAppNearby(App& app, NearbyOptions options) {
  options = loopbackOptions(std::getenv(kNearbyLoopbackEnv), std::move(options));
  App* a = &app;
  NearbyDeps d;
  d.identity = &app.identity();
  d.settings = &app.settings();
  d.book = &app.vumos();
  d.bus = &app.bus();
  d.log = &app.log();
  d.clock = &app.clock();
  d.workers = app.workers();
  // The application object owns the service and outlives it.
  d.listen_port = [a] { return a->direct().listenPort(); };
  d.watch_vumos = [a] { a->watchVumos(); };
  d.spool = &app.nearbySpool();
  d.drop_mu = &app.dropMu();
  auto svc = NearbyService::New(std::move(d), std::move(options));
  if (direct::DirectLinkState* state = direct::DirectOf(app)) {
    direct::DirectPlugs plugs = state->plugs();
    std::weak_ptr<NearbyService> weak = svc;
    plugs.routes.nearby = [weak](direct::DirectExchange& x) { return ServeNearby(weak, x); };
    state->plug(std::move(plugs));
  }
  return std::shared_ptr<app::Nearby>(svc);
}

}  // namespace vumo::app::nearby
