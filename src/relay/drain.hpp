#pragma once
// Ending a WebSocket connection so that the relay's close frame reaches the
// peer. A socket closed while bytes from the peer are still unread resets
// the connection, and the reset makes the peer drop what it had not read
// yet: a device still writing the rest of an envelope over the limit then
// sees its connection fail (1006) instead of the 1009 it was sent. So once
// the close is written, nothing more is sent (the send side is shut) and
// what the peer still sends is read and dropped until it closes its side,
// for a bounded time and number of bytes. (Beast's own teardown of a TCP
// stream reads once and closes.)

#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <utility>

#include <boost/asio/compose.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace vumo::relay::server {

// How much a closing connection may still be sent before it is dropped.
inline constexpr std::size_t kDrainBytes = 4u << 20;
inline constexpr auto kDrainTime = std::chrono::seconds(10);

namespace detail {

struct DrainOp {
  boost::beast::tcp_stream& tcp;
  std::unique_ptr<std::array<char, 16 * 1024>> buf;
  std::size_t dropped = 0;

  template <class Self>
  void operator()(Self& self, boost::beast::error_code ec = {}, std::size_t n = 0) {
    if (!buf) {
      boost::beast::error_code ignored;
      tcp.socket().shutdown(boost::asio::socket_base::shutdown_send, ignored);
      tcp.expires_after(kDrainTime);
      buf = std::make_unique<std::array<char, 16 * 1024>>();
    } else {
      dropped += n;
      if (ec || dropped >= kDrainBytes) {
        boost::beast::error_code ignored;
        tcp.socket().close(ignored);
        if (ec == boost::asio::error::eof) ec = {};
        return self.complete(ec);
      }
    }
    tcp.async_read_some(boost::asio::buffer(*buf), std::move(self));
  }
};

}  // namespace detail

// Shuts the send side of `tcp`, reads and drops what still comes until the
// peer closes (or the bounds are reached), then closes the socket.
// Completes with void(error_code): none when the peer closed its side.
template <class Token>
auto AsyncDrain(boost::beast::tcp_stream& tcp, Token&& token) {
  return boost::asio::async_compose<Token, void(boost::beast::error_code)>(detail::DrainOp{tcp, nullptr, 0},
                                                                           token, tcp);
}

// The plain stream under a relay WebSocket: a TCP stream whose teardown drains.
class DrainingTcp {
 public:
  using executor_type = boost::beast::tcp_stream::executor_type;
  using next_layer_type = boost::beast::tcp_stream;

  explicit DrainingTcp(boost::beast::tcp_stream&& tcp) : tcp_(std::move(tcp)) {}

  executor_type get_executor() noexcept { return tcp_.get_executor(); }
  next_layer_type& next_layer() noexcept { return tcp_; }
  const next_layer_type& next_layer() const noexcept { return tcp_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return tcp_.async_read_some(buffers, std::forward<Token>(token));
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return tcp_.async_write_some(buffers, std::forward<Token>(token));
  }

 private:
  boost::beast::tcp_stream tcp_;
};

// Found by Beast's WebSocket for its closing handshake and its failures.
template <class Handler>
void async_teardown(boost::beast::role_type, DrainingTcp& stream, Handler&& handler) {
  AsyncDrain(stream.next_layer(), std::forward<Handler>(handler));
}

inline void teardown(boost::beast::role_type, DrainingTcp& stream, boost::beast::error_code& ec) {
  stream.next_layer().socket().shutdown(boost::asio::socket_base::shutdown_send, ec);
  stream.next_layer().socket().close(ec);
}

}  // namespace vumo::relay::server
