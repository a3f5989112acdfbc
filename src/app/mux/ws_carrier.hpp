#pragma once
// A WebSocket as the carrier of a multiplexed link. A text message on the
// link is a protocol fault: the read fails with "direct_mux_closed".

#include <memory>

#include "app/mux/carrier.hpp"
#include "runtime/ws_conn.hpp"

namespace vumo::app::mux {

class WsCarrier final : public MuxCarrier {
 public:
  explicit WsCarrier(runtime::WsConnPtr ws) : ws_(std::move(ws)) {}

  boost::asio::awaitable<Status> WriteBinary(const runtime::Context& ctx, ByteView message) override;
  boost::asio::awaitable<Result<ByteView>> ReadBinary(const runtime::Context& ctx, Bytes& buffer) override;
  boost::asio::awaitable<Status> Ping(const runtime::Context& ctx) override;
  void CloseNow() override;

  const runtime::WsConnPtr& ws() const { return ws_; }

 private:
  runtime::WsConnPtr ws_;
};

}  // namespace vumo::app::mux
