#pragma once
// A direct-link state listening on loopback for a test, on an I/O pool of
// its own, with the log kept in memory; stopped when the fixture ends.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string_view>
#include <thread>

#include "app/direct/link.hpp"
#include "applog/memory_sink.hpp"
#include "runtime/eventually.hpp"
#include "runtime/executor.hpp"
#include "runtime/ws_conn.hpp"

namespace vumo::app::direct::testing {

using runtime::testing::Eventually;

// A WebSocket that notes whether it was asked to close abortively, and
// otherwise is the one it wraps.
class WatchedConn final : public runtime::WsConn {
 public:
  explicit WatchedConn(runtime::WsConnPtr inner) : inner_(std::move(inner)) {}
  using runtime::WsConn::Ping;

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
  void SetAbortiveClose() override {
    abortive_ = true;
    inner_->SetAbortiveClose();
  }
  void SetReadLimit(std::size_t bytes) override { inner_->SetReadLimit(bytes); }
  std::optional<runtime::WsClose> PeerClose() const override { return inner_->PeerClose(); }
  bool IsOpen() const override { return inner_->IsOpen(); }

  bool abortive() const { return abortive_.load(); }

 private:
  const runtime::WsConnPtr inner_;
  std::atomic<bool> abortive_{false};
};

class Listening {
 public:
  explicit Listening(DirectLinkOptions options = {})
      : state(std::make_shared<DirectLinkState>(std::move(options))) {}
  ~Listening() { Shutdown(); }

  Status Start(int port, ListenOptions options = {}) {
    return state->start(io.executor(), ctx, port, log, std::move(options));
  }
  void Stop() { ctx.Cancel(Error("test_over")); }
  // Stops the listeners and the pool and waits for its threads: no task of
  // the pool runs afterwards, so handlers that use what a test owns can no
  // longer reach it once it is gone.
  void Shutdown() {
    Stop();
    io.Stop();
    io.Join();
  }
  std::string Log() const { return sink->Text(); }

  runtime::IoPool io{2};
  runtime::Context ctx = runtime::Context::Root();
  std::shared_ptr<applog::MemorySink> sink = std::make_shared<applog::MemorySink>();
  applog::Logger log{sink, applog::Level::kDebug};
  std::shared_ptr<DirectLinkState> state;
};

}  // namespace vumo::app::direct::testing
