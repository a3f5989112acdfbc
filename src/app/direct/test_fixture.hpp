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
#include "runtime/ws_forwarding.hpp"

namespace vumo::app::direct::testing {

using runtime::testing::Eventually;

// A WebSocket that notes whether it was asked to close abortively, and
// otherwise is the one it wraps.
class WatchedConn final : public runtime::testing::ForwardingConn {
 public:
  using ForwardingConn::ForwardingConn;

  void SetAbortiveClose() override {
    abortive_ = true;
    inner_->SetAbortiveClose();
  }

  bool abortive() const { return abortive_.load(); }

 private:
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
