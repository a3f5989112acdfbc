#include "relay/connection.hpp"

namespace vumo::relay::server {

asio::awaitable<void> ServePlain(Relay& relay, tcp::socket socket, std::string remote) {
  co_await Connection(relay, beast::tcp_stream(std::move(socket)), std::move(remote));
}

}  // namespace vumo::relay::server
