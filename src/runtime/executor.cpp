/*
 * Drives one io_context from a fixed set of threads and starts detached tasks on it, logging what
 * escapes a handler or a task. A work guard keeps idle threads inside the context until Stop or
 * Join drops it. Tasks enter through Spawn, each on its own strand.
 */
#include "runtime/executor.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

#include "applog/log.hpp"
#include "asio/guarded_run.hpp"
#include "runtime/clock_sync.hpp"

namespace asio = boost::asio;

namespace vumo::runtime {

void RunGuarded(asio::io_context& io) {
  vumo::RunGuarded(io, [](const std::string& what) {
    applog::Default()->Error("handler failed", {{"error", what}});
  });
}

IoPool::IoPool(unsigned threads) : work_(asio::make_work_guard(io_)) {
  if (threads == 0) threads = 1;
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { RunGuarded(io_); });
}

IoPool::~IoPool() {
  // Stopping first drops the queued handlers, so Join waits only for those already running and not
  // for tasks that never end.
  Stop();
  Join();
  // A timer callback may still hold this pool's executor.
  detail::SyncSystemClock();
}

void IoPool::Stop() {
  work_.reset();
  io_.stop();
}

void IoPool::Join() {
  work_.reset();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

void Spawn(const asio::any_io_executor& ex, std::string name, asio::awaitable<void> task) {
  asio::co_spawn(asio::make_strand(ex), std::move(task), [name = std::move(name)](std::exception_ptr e) {
    if (!e) return;
    applog::Default()->Error("task failed", {{"task", name}, {"error", ExceptionText(e)}});
  });
}

}  // namespace vumo::runtime
