#pragma once
// A direct-link state listening on loopback for a test, on an I/O pool of
// its own, with the log kept in memory; stopped when the fixture ends.

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "app/direct/link.hpp"
#include "applog/memory_sink.hpp"
#include "runtime/executor.hpp"

namespace vumo::app::direct::testing {

// Waits (bounded, generously) until pred holds.
inline bool Eventually(const std::function<bool()>& pred) {
  for (int i = 0; i < 3000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

class Listening {
 public:
  explicit Listening(DirectLinkOptions options = {})
      : state(std::make_shared<DirectLinkState>(std::move(options))) {}
  ~Listening() {
    Stop();
    io.Stop();
    io.Join();
  }

  Status Start(int port, ListenOptions options = {}) {
    return state->start(io.executor(), ctx, port, log, std::move(options));
  }
  void Stop() { ctx.Cancel(Error("test_over")); }
  std::string Log() const { return sink->Text(); }

  runtime::IoPool io{2};
  runtime::Context ctx = runtime::Context::Root();
  std::shared_ptr<applog::MemorySink> sink = std::make_shared<applog::MemorySink>();
  applog::Logger log{sink, applog::Level::kDebug};
  std::shared_ptr<DirectLinkState> state;
};

}  // namespace vumo::app::direct::testing
