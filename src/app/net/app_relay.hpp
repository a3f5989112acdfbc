#pragma once
// The relay client as the application object owns it: the dispatcher is its
// envelope handler, the start of every relay session runs the application's
// on-online work, and its status changes signal the change bus.

#include <memory>

#include "app/core/app.hpp"
#include "app/net/relay_client.hpp"

namespace vumo::app::net {

class AppRelay final : public app::RelayClient {
 public:
  explicit AppRelay(std::shared_ptr<net::RelayClient> client) : client_(std::move(client)) {}

  boost::asio::awaitable<void> Run(runtime::Context ctx) override;
  app::RelayStatus Status() const override;
  boost::asio::awaitable<vumo::Status> Send(const runtime::Context& ctx, protocol::Envelope env) override;
  boost::asio::awaitable<Result<std::string>> Observed(const runtime::Context& ctx, bool ipv6) override;
  void Reconnect() override { client_->Reconnect(); }
  boost::asio::awaitable<bool> Alive(runtime::Duration timeout) override { return client_->Alive(timeout); }
  boost::asio::awaitable<vumo::Status> Unregister(const runtime::Context& ctx) override;
  boost::asio::awaitable<Result<protocol::RelayInfo>> Info(const runtime::Context& ctx,
                                                           std::string server_url) override;
  boost::asio::awaitable<std::optional<protocol::DeviceLimits>> Limits(const runtime::Context& ctx,
                                                                       std::string server_url) override;
  boost::asio::awaitable<vumo::Status> ReportDevice(const runtime::Context& ctx, std::string target,
                                                    std::string reason, std::string text) override;

  // The whole client: HTTP calls, pipes, reconnection.
  net::RelayClient& client() const { return *client_; }

 private:
  const std::shared_ptr<net::RelayClient> client_;
};

// Builds the application's relay client on its identity, settings, log,
// clock and worker pool. options.clock and options.workers, when left
// empty, are the application's.
Result<std::shared_ptr<app::RelayClient>> NewAppRelay(App& app, RelayClientOptions options = {});

// The application's relay client when it is the real one; null otherwise.
net::RelayClient* RelayOf(const App& app);

}  // namespace vumo::app::net
