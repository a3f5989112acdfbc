/*
 * Adapts net::RelayClient to the interface the application holds. Most calls are forwarded to
 * client_ and their results handed back, while Status and Info convert between the result types of
 * the two sides. NewAppRelay builds the client with callbacks into the application, and RelayOf
 * leads from the application back to the concrete client for code that needs more than the
 * interface.
 */
#include "app/net/app_relay.hpp"

namespace vumo::app::net {

namespace asio = boost::asio;

asio::awaitable<void> AppRelay::Run(runtime::Context ctx) { co_await client_->Run(std::move(ctx)); }

app::RelayStatus AppRelay::Status() const {
  net::RelayStatus st = client_->Status();
  // Filled by position, so this order must follow the fields of app::RelayStatus; two strings
  // swapped could still compile.
  return {std::move(st.word), std::move(st.error), st.since, std::move(st.reason)};
}

asio::awaitable<vumo::Status> AppRelay::Send(const runtime::Context& ctx, protocol::Envelope env) {
  vumo::Status st = co_await client_->Send(ctx, std::move(env));
  co_return st;
}

asio::awaitable<Result<std::string>> AppRelay::Observed(const runtime::Context& ctx, bool ipv6) {
  Result<std::string> r = co_await client_->Observed(ctx, ipv6 ? IpNetwork::kTcp6 : IpNetwork::kTcp4);
  co_return r;
}

asio::awaitable<vumo::Status> AppRelay::Unregister(const runtime::Context& ctx) {
  vumo::Status st = co_await client_->Unregister(ctx);
  co_return st;
}

asio::awaitable<Result<protocol::RelayInfo>> AppRelay::Info(const runtime::Context& ctx,
                                                            std::string server_url) {
  RelayInfoResult got = co_await client_->Info(ctx, std::move(server_url));
  if (got.error) co_return *got.error;
  co_return std::move(got.info);
}

asio::awaitable<std::optional<protocol::DeviceLimits>> AppRelay::Limits(const runtime::Context& ctx,
                                                                        std::string server_url) {
  auto got = co_await client_->Limits(ctx, std::move(server_url));
  co_return got;
}

asio::awaitable<vumo::Status> AppRelay::ReportDevice(const runtime::Context& ctx, std::string target,
                                                     std::string reason, std::string text) {
  vumo::Status st =
      co_await client_->ReportDevice(ctx, std::move(target), std::move(reason), std::move(text));
  co_return st;
}

Result<std::shared_ptr<app::RelayClient>> NewAppRelay(App& app, RelayClientOptions options) {
  // Must happen before options is moved away: with a null clock the client would take the system
  // clock, and with null workers it would write settings on the calling task.
  if (!options.clock) options.clock = &app.clock();
  if (!options.workers) options.workers = app.workers();
  // The application object owns the client, so the handlers may hold it by
  // reference.
  App* a = &app;
  auto client = net::RelayClient::New(
      app.identity(), app.settingsStore(), app.logger(), [a] { a->bus().Changed(); },
      [a](const protocol::Envelope& env) { a->dispatch(env); }, [a] { a->onRelayOnline(); },
      std::move(options));
  if (!client) return client.error();
  return std::shared_ptr<app::RelayClient>(std::make_shared<AppRelay>(std::move(*client)));
}

net::RelayClient* RelayOf(const App& app) {
  // Gives null when the application holds another implementation, so callers must test it. The
  // pointer is borrowed and lasts only as long as the relay does.
  auto* relay = dynamic_cast<AppRelay*>(&app.relay());
  return relay ? &relay->client() : nullptr;
}

}  // namespace vumo::app::net
