#pragma once
// For tests that put themselves between a task and its WebSocket: a
// connection that passes every call to the one it wraps; a subclass
// overrides only the calls it watches or changes.

#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "runtime/ws_conn.hpp"

namespace vumo::runtime::testing {

class ForwardingConn : public WsConn {
 public:
  explicit ForwardingConn(WsConnPtr inner) : inner_(std::move(inner)) {}
  using WsConn::Ping;

  boost::asio::awaitable<Result<WsMessage>> Read(const Context& ctx, MutByteView buffer) override {
    return inner_->Read(ctx, buffer);
  }
  boost::asio::awaitable<Result<WsType>> ReadWhole(const Context& ctx, Bytes& out) override {
    return inner_->ReadWhole(ctx, out);
  }
  boost::asio::awaitable<Status> Write(const Context& ctx, WsType type, ByteView data) override {
    return inner_->Write(ctx, type, data);
  }
  boost::asio::awaitable<Status> Close(const Context& ctx, std::uint16_t code,
                                       std::string_view reason) override {
    return inner_->Close(ctx, code, reason);
  }
  boost::asio::awaitable<Status> Ping(const Context& ctx) override { return inner_->Ping(ctx); }
  void CloseNow() override { inner_->CloseNow(); }
  void SetAbortiveClose() override { inner_->SetAbortiveClose(); }
  void SetReadLimit(std::size_t bytes) override { inner_->SetReadLimit(bytes); }
  std::optional<WsClose> PeerClose() const override { return inner_->PeerClose(); }
  bool IsOpen() const override { return inner_->IsOpen(); }

 protected:
  const WsConnPtr inner_;
};

}  // namespace vumo::runtime::testing
