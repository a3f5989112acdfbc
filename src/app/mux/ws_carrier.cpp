#include "app/mux/ws_carrier.hpp"

#include "app/mux/frame.hpp"

namespace vumo::app::mux {

boost::asio::awaitable<Status> WsCarrier::WriteBinary(const runtime::Context& ctx, ByteView message) {
  co_return co_await ws_->WriteBinary(ctx, message);
}

boost::asio::awaitable<Result<ByteView>> WsCarrier::ReadBinary(const runtime::Context& ctx, Bytes& buffer) {
  if (buffer.capacity() < first_buffer_) buffer.reserve(first_buffer_);
  Result<runtime::WsType> type = co_await ws_->ReadWhole(ctx, buffer);
  if (!type.ok()) co_return type.error();
  if (*type != runtime::WsType::kBinary) co_return Error(std::string(kMuxClosed), "text message on the link");
  co_return ByteView(buffer);
}

boost::asio::awaitable<Status> WsCarrier::Ping(const runtime::Context& ctx) {
  co_return co_await ws_->Ping(ctx);
}

void WsCarrier::CloseNow() { ws_->CloseNow(); }

}  // namespace vumo::app::mux
