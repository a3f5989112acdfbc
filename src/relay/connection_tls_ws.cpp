/*
 * Instantiates the WebSocket half for TLS streams, to match the extern declaration beside
 * ServeTls.
 */
#include "relay/connection_ws.hpp"
#include "relay/tls_stream.hpp"

namespace vumo::relay::server {

template asio::awaitable<void> Accepted<TlsStream>(Relay&, TlsStream, Request, std::string, std::string,
                                                   std::optional<LegId>, ConnectionSlot);

}  // namespace vumo::relay::server
