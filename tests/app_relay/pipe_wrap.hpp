// Data pipes that tests put between a device and its real pipes: a
// connection that passes every call through unless a test's subclass
// changes it, and the program's pipes with each opened connection handed to
// the test first.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "app/core/services.hpp"
#include "runtime/ws_conn.hpp"

namespace vumo::app::testing {

class ForwardingConn : public runtime::WsConn {
 public:
  explicit ForwardingConn(runtime::WsConnPtr inner) : inner_(std::move(inner)) {}
  using WsConn::Ping;

  boost::asio::awaitable<Result<runtime::WsMessage>> Read(const runtime::Context& ctx,
                                                          MutByteView buffer) override {
    return inner_->Read(ctx, buffer);
  }
  boost::asio::awaitable<Result<runtime::WsType>> ReadWhole(const runtime::Context& ctx,
                                                            Bytes& out) override {
    return inner_->ReadWhole(ctx, out);
  }
  boost::asio::awaitable<Status> Write(const runtime::Context& ctx, runtime::WsType type,
                                       ByteView data) override {
    return inner_->Write(ctx, type, data);
  }
  boost::asio::awaitable<Status> Close(const runtime::Context& ctx, std::uint16_t code,
                                       std::string_view reason) override {
    return inner_->Close(ctx, code, reason);
  }
  boost::asio::awaitable<Status> Ping(const runtime::Context& ctx) override { return inner_->Ping(ctx); }
  void CloseNow() override { inner_->CloseNow(); }
  void SetReadLimit(std::size_t bytes) override { inner_->SetReadLimit(bytes); }
  std::optional<runtime::WsClose> PeerClose() const override { return inner_->PeerClose(); }
  bool IsOpen() const override { return inner_->IsOpen(); }

 protected:
  runtime::WsConnPtr inner_;
};

// Each connection opened by openPipePath goes through `paths`, each opened
// by openJobPipePath through `job_paths` (none: as it is), which returns
// the connection the device gets.
class WrappedPipes final : public app::Pipes {
 public:
  using Wrap = std::function<runtime::WsConnPtr(runtime::WsConnPtr)>;
  WrappedPipes(std::shared_ptr<app::Pipes> inner, Wrap paths, Wrap job_paths)
      : inner_(std::move(inner)), paths_(std::move(paths)), job_paths_(std::move(job_paths)) {}

  boost::asio::awaitable<Result<app::OpenedPipe>> openPipePath(runtime::Context ctx, std::string pipe_id,
                                                               std::string device_id, std::string role,
                                                               bool stream) override {
    Result<app::OpenedPipe> opened = co_await inner_->openPipePath(
        std::move(ctx), std::move(pipe_id), std::move(device_id), std::move(role), stream);
    if (opened && paths_) opened->conn = paths_(opened->conn);
    co_return opened;
  }
  boost::asio::awaitable<Result<app::OpenedPipe>> openJobPipePath(runtime::Context ctx, std::string device_id,
                                                                  std::string role, app::Job job) override {
    Result<app::OpenedPipe> opened = co_await inner_->openJobPipePath(std::move(ctx), std::move(device_id),
                                                                      std::move(role), std::move(job));
    if (opened && job_paths_) opened->conn = job_paths_(opened->conn);
    co_return opened;
  }
  bool directViable(const std::string& device_id) override { return inner_->directViable(device_id); }

 private:
  std::shared_ptr<app::Pipes> inner_;
  Wrap paths_;
  Wrap job_paths_;
};

}  // namespace vumo::app::testing
