#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "relay/connection_ws.hpp"

namespace vumo::relay::server {

using TlsStream = beast::ssl_stream<beast::tcp_stream>;

template asio::awaitable<void> Accepted<TlsStream>(Relay&, TlsStream, Request, std::string, std::string,
                                                   std::optional<LegId>, ConnectionSlot);

}  // namespace vumo::relay::server
