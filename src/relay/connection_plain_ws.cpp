/*
 * Instantiates the WebSocket half for plain TCP, so that files declaring it extern need not
 * compile it.
 */
#include "relay/connection_ws.hpp"

namespace vumo::relay::server {

template asio::awaitable<void> Accepted<beast::tcp_stream>(Relay&, beast::tcp_stream, Request, std::string,
                                                           std::string, std::optional<LegId>, ConnectionSlot);

}  // namespace vumo::relay::server
