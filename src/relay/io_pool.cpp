/*
 * Spreads work over a fixed set of io_contexts made in the constructor. At, Next and ForKey only
 * pick a context; Run then blocks its caller while the contexts are served, and Stop makes their
 * loops return. Shutdown comes after that, and the destructor calls it too.
 */
#include "relay/io_pool.hpp"

#include <functional>
#include <thread>

#include "asio/guarded_run.hpp"

namespace vumo::relay {

// A context told that one thread runs it, with its shutdown reachable.
class IoPool::Context : public boost::asio::io_context {
 public:
  Context() : boost::asio::io_context(1) {}
  using boost::asio::execution_context::shutdown;
};

IoPool::IoPool(int threads) {
  // At least one context must exist: Run uses the first, and the picks divide by their number.
  if (threads < 1) threads = 1;
  for (int i = 0; i < threads; ++i) contexts_.push_back(std::make_unique<Context>());
}

IoPool::~IoPool() { Shutdown(); }

boost::asio::io_context& IoPool::At(std::size_t i) { return *contexts_[i]; }

boost::asio::io_context& IoPool::Next() {
  return *contexts_[next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()];
}

boost::asio::io_context& IoPool::ForKey(std::string_view key, std::size_t offset) {
  // The remainder wraps around: with 4 contexts, a key landing on 3 gets context 0 at offset 1.
  // With a single context both offsets give the same one.
  return *contexts_[(std::hash<std::string_view>{}(key) + offset) % contexts_.size()];
}

void IoPool::Run(const std::function<void(const std::string&)>& failed) {
  // Each context keeps running while it has nothing to do, until Stop.
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
  for (auto& c : contexts_) work.push_back(boost::asio::make_work_guard(*c));
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < contexts_.size(); ++i)
    threads.emplace_back([c = contexts_[i].get(), &failed] { RunGuarded(*c, failed); });
  RunGuarded(*contexts_[0], failed);
  for (auto& t : threads) t.join();
}

void IoPool::Stop() {
  for (auto& c : contexts_) c->stop();
}

void IoPool::Shutdown() {
  for (auto& c : contexts_) c->shutdown();
}

}  // namespace vumo::relay
