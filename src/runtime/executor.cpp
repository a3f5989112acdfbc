#include "runtime/executor.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

#include "applog/log.hpp"
#include "runtime/clock_sync.hpp"

namespace asio = boost::asio;

namespace vumo::runtime {

IoPool::IoPool(unsigned threads) : work_(asio::make_work_guard(io_)) {
  if (threads == 0) threads = 1;
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
}

IoPool::~IoPool() {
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
    std::string what = "unknown exception";
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& err) {
      what = err.what();
    } catch (...) {
    }
    applog::Default()->Error("task failed", {{"task", name}, {"error", what}});
  });
}

}  // namespace vumo::runtime
