#pragma once
// The WebSocket half of a connection: the accepted upgrade and the
// WebSocket the hub or the pipes run over. Included by the two files that
// instantiate it (plain and TLS).

#include <memory>

#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "relay/connection.hpp"
#include "relay/drain.hpp"

namespace vumo::relay::server {

// What a WebSocket of the relay runs over: a plain connection's is a stream
// whose teardown drains the peer; a TLS stream brings its own.
template <class Stream>
struct WsLayer {
  using type = Stream;
};
template <>
struct WsLayer<beast::tcp_stream> {
  using type = DrainingTcp;
};

template <class Stream>
class WsImpl final : public Ws {
 public:
  using Layer = typename WsLayer<Stream>::type;

  WsImpl(Stream&& s, std::string remote) : ws_(Layer(std::move(s))), remote_(std::move(remote)) {
    ws_.auto_fragment(false);
    ws_.read_message_max(kMaxPipeMessage);
  }
  websocket::stream<Layer>& raw() { return ws_; }

  asio::any_io_executor executor() override { return ws_.get_executor(); }
  asio::awaitable<WsRead> Read(beast::flat_buffer& buf) override {
    buf.clear();
    // A quiet channel waits with a few bytes of room, not the frame's worth
    // Beast would make ready; once a message comes, Beast sizes the rest.
    std::size_t room = 64;
    for (;;) {
      auto [ec, n] = co_await ws_.async_read_some(buf, room, kTuple);
      (void)n;
      if (ec || ws_.is_message_done()) co_return WsRead{ec, ws_.got_binary()};
      room = 0;
    }
  }
  asio::awaitable<beast::error_code> Write(bool binary, asio::const_buffer data) override {
    ws_.binary(binary);
    auto [ec, n] = co_await ws_.async_write(data, kTuple);
    (void)n;
    co_return ec;
  }
  asio::awaitable<beast::error_code> Close(websocket::close_reason reason) override {
    auto [ec] = co_await ws_.async_close(reason, kTuple);
    co_return ec;
  }
  websocket::close_reason PeerReason() override { return ws_.reason(); }
  void Abort() override {
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).socket().close(ec);
  }
  bool IsOpen() override { return ws_.is_open(); }
  void SetReadLimit(std::size_t bytes) override { ws_.read_message_max(bytes); }
  std::string RemoteAddress() override { return remote_; }

 private:
  websocket::stream<Layer> ws_;
  std::string remote_;
};

template <class Stream>
asio::awaitable<void> Accepted(Relay& relay, Stream stream, Request req, std::string remote,
                               std::string device, std::optional<LegId> leg,
                               [[maybe_unused]] ConnectionSlot slot) {  // held for the connection's life
  const bool control = !leg;
  beast::get_lowest_layer(stream).expires_never();
  auto ws = std::make_unique<WsImpl<Stream>>(std::move(stream), remote);
  auto& raw = ws->raw();
  websocket::stream_base::timeout t{};
  t.handshake_timeout = std::chrono::seconds(20);
  if (control) {
    t.idle_timeout = std::chrono::seconds(90);
    t.keep_alive_pings = true;
  } else {
    // A pipe leg may go unread for long while its partner is slow; TCP
    // keep-alive finds dead peers instead.
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
  }
  raw.set_option(t);
  raw.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& res) { res.set(http::field::server, "vumo-relay"); }));
  auto [ec] = co_await raw.async_accept(req, kTuple);
  req = {};  // its headers are not needed for the rest of the connection's life
  if (ec) {
    if (leg) relay.usage.ReleasePipe(leg->self);
    co_return;
  }
  if (control) {
    // The device may be removed while its channel is being set up.
    auto known = [&relay, id = device] { return relay.store->SignKey(id).has_value(); };
    co_await relay.hub.Run(std::move(ws), std::move(device), std::move(known));
  } else {
    co_await relay.pipes.Run(std::move(ws), std::move(*leg));
  }
}

}  // namespace vumo::relay::server
