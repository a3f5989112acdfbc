#pragma once
// The relay's I/O threads: one io_context per thread, each run by that
// thread alone. A connection lives on one of them from accept to close, so
// its reads, writes and timers never wait for a lock another thread holds
// or wake a thread that sleeps; new connections are spread over them in
// turn. Work for another connection (an envelope for its queue) is posted
// to that connection's context.

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>

namespace vumo::relay {

class IoPool {
 public:
  explicit IoPool(int threads);
  ~IoPool();
  IoPool(const IoPool&) = delete;
  IoPool& operator=(const IoPool&) = delete;

  std::size_t size() const { return contexts_.size(); }
  boost::asio::io_context& At(std::size_t i);
  // The next context in turn, for a new connection.
  boost::asio::io_context& Next();
  // The same context for the same key (and offset): offsets 0 and 1 give
  // two contexts side by side, the same two for the same key.
  boost::asio::io_context& ForKey(std::string_view key, std::size_t offset = 0);

  // Runs every context, one thread each (the caller runs the first), until
  // Stop. A handler that throws loses only its own task: the exception's
  // text goes to `failed` and the context runs on.
  void Run(const std::function<void(const std::string&)>& failed = {});
  void Stop();
  // After Run: ends everything still pending on every context (suspended
  // tasks and the connections they hold) before any context is destroyed,
  // since a connection of one context may be freed by a task of another.
  void Shutdown();

 private:
  class Context;
  std::vector<std::unique_ptr<Context>> contexts_;
  std::atomic<std::size_t> next_{0};
};

}  // namespace vumo::relay
