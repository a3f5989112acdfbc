/*
 * Runs an unencrypted connection: the accepted socket becomes a Beast stream and goes to
 * Connection with its remote address and slot, with no handshake first, unlike the TLS
 * counterpart.
 */
#include "relay/connection.hpp"

namespace vumo::relay::server {

// In connection_plain_ws.cpp.
extern template asio::awaitable<void> Accepted<beast::tcp_stream>(Relay&, beast::tcp_stream, Request,
                                                                  std::string, std::string,
                                                                  std::optional<LegId>, ConnectionSlot);

asio::awaitable<void> ServePlain(Relay& relay, tcp::socket socket, std::string remote, ConnectionSlot slot) {
  co_await Connection(relay, beast::tcp_stream(std::move(socket)), std::move(remote), std::move(slot));
}

}  // namespace vumo::relay::server
