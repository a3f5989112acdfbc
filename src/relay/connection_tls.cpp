#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "relay/connection.hpp"

namespace vumo::relay::server {

asio::awaitable<void> ServeTls(Relay& relay, tcp::socket socket, std::string remote) {
  beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), *relay.tls);
  beast::get_lowest_layer(stream).expires_after(kHttpTimeout);
  auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, kTuple);
  if (ec) co_return;
  co_await Connection(relay, std::move(stream), std::move(remote));
}

}  // namespace vumo::relay::server
