#include "relay/connection.hpp"
#include "relay/tls_stream.hpp"

namespace vumo::relay::server {

// In connection_tls_ws.cpp.
extern template asio::awaitable<void> Accepted<TlsStream>(Relay&, TlsStream, Request, std::string,
                                                          std::string, std::optional<LegId>, ConnectionSlot);

asio::awaitable<void> ServeTls(Relay& relay, tcp::socket socket, std::string remote, ConnectionSlot slot) {
  // The TLS state is made by the handshake once the first bytes arrive.
  TlsStream stream(beast::tcp_stream(std::move(socket)), relay.tls->native_handle());
  beast::get_lowest_layer(stream).expires_after(kHttpTimeout);
  auto [ec] = co_await stream.async_handshake(kTuple);
  if (ec) co_return;
  co_await Connection(relay, std::move(stream), std::move(remote), std::move(slot));
}

}  // namespace vumo::relay::server
