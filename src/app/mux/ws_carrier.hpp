#pragma once
// A WebSocket as the carrier of a multiplexed link. A text message on the
// link is a protocol fault: the read fails with "direct_mux_closed".

#include <cstddef>
#include <memory>

#include "app/mux/carrier.hpp"
#include "runtime/ws_conn.hpp"

namespace vumo::app::mux {

class WsCarrier final : public MuxCarrier {
 public:
  // `first_buffer`: the least storage of the receive buffer, which then
  // doubles as longer messages come.
  explicit WsCarrier(runtime::WsConnPtr ws, std::size_t first_buffer = 0)
      : ws_(std::move(ws)), first_buffer_(first_buffer) {}

  boost::asio::awaitable<Status> WriteBinary(const runtime::Context& ctx, ByteView message) override;
  boost::asio::awaitable<Result<ByteView>> ReadBinary(const runtime::Context& ctx, Bytes& buffer) override;
  boost::asio::awaitable<Status> Ping(const runtime::Context& ctx) override;
  void CloseNow() override;
  void SetAbortiveClose() override { ws_->SetAbortiveClose(); }

  const runtime::WsConnPtr& ws() const { return ws_; }

 private:
  runtime::WsConnPtr ws_;
  const std::size_t first_buffer_;
};

}  // namespace vumo::app::mux
