#include "app/mux/ws_carrier.hpp"

#include "app/mux/frame.hpp"

namespace vumo::app::mux {

boost::asio::awaitable<Status> WsCarrier::WriteBinary(const runtime::Context& ctx, ByteView message) {
  co_return co_await ws_->WriteBinary(ctx, message);
}

boost::asio::awaitable<Result<ByteView>> WsCarrier::ReadBinary(const runtime::Context& ctx, Bytes& buffer) {
  // The buffer keeps its size from message to message (ReadInto), so its
  // room is cleared only when it grows.
  if (buffer.size() < first_buffer_) buffer.resize(first_buffer_);
  Result<runtime::WsMessage> msg = co_await ws_->ReadInto(ctx, buffer);
  if (!msg.ok()) co_return msg.error();
  if (msg->type != runtime::WsType::kBinary)
    co_return Error(std::string(kMuxClosed), "text message on the link");
  co_return ByteView(msg->data);
}

boost::asio::awaitable<Status> WsCarrier::Ping(const runtime::Context& ctx) {
  co_return co_await ws_->Ping(ctx);
}

void WsCarrier::CloseNow() { ws_->CloseNow(); }

}  // namespace vumo::app::mux
