#include <boost/beast/ssl.hpp>

#include "relay/connection.hpp"

namespace vumo::relay::server {

using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// In connection_tls_ws.cpp.
extern template asio::awaitable<void> Accepted<TlsStream>(Relay&, TlsStream, Request, std::string,
                                                          std::string, std::optional<LegId>, ConnectionSlot);

asio::awaitable<void> ServeTls(Relay& relay, tcp::socket socket, std::string remote, ConnectionSlot slot) {
  TlsStream stream(beast::tcp_stream(std::move(socket)), *relay.tls);
  beast::get_lowest_layer(stream).expires_after(kHttpTimeout);
  auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, kTuple);
  if (ec) co_return;
  co_await Connection(relay, std::move(stream), std::move(remote), std::move(slot));
}

}  // namespace vumo::relay::server
