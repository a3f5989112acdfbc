#pragma once
// Test helper: an executor that notes which copies of it the thread that
// completes a task's wait lets go, and whether the task had resumed by then.
// A copy let go after the task resumed may outlive the task's pool.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <thread>

namespace vumo::runtime::testing {

// What a task's executor saw of the thread that completed its wait.
struct ProbeState {
  boost::asio::any_io_executor inner;
  std::atomic<std::thread::id> completer{};
  std::atomic<bool> resumed{false};
  // Copies of the executor the completing thread let go; `late` of them
  // after the task had resumed, when the task may have ended and its pool
  // be gone.
  std::atomic<int> seen{0};
  std::atomic<int> late{0};
  // Copies alive: the round's state may go only once none is left (the
  // task's end still posts through them after it has resumed the test).
  std::atomic<int> live{0};
};

// An executor over the pool's that notes when the completing thread lets
// go of a copy. Small enough to be held inline by any_io_executor, so every
// copy is its own.
class ProbeExecutor {
 public:
  explicit ProbeExecutor(ProbeState* s) : s_(s) { s_->live.fetch_add(1); }
  ProbeExecutor(const ProbeExecutor& o) noexcept : s_(o.s_) { s_->live.fetch_add(1); }
  ProbeExecutor& operator=(const ProbeExecutor&) noexcept = default;
  ~ProbeExecutor() {
    Seen();
    s_->live.fetch_sub(1);
  }
  void Seen() const {
    if (std::this_thread::get_id() != s_->completer.load()) return;
    s_->seen.fetch_add(1);
    // Gives a task that was let run too early the time to run.
    for (int i = 0; i < 10 && !s_->resumed.load(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (s_->resumed.load()) s_->late.fetch_add(1);
  }
  boost::asio::execution_context& query(boost::asio::execution::context_t) const noexcept {
    return boost::asio::query(s_->inner, boost::asio::execution::context);
  }
  static constexpr boost::asio::execution::blocking_t query(boost::asio::execution::blocking_t) noexcept {
    return boost::asio::execution::blocking.never;
  }
  ProbeExecutor require(boost::asio::execution::blocking_t::never_t) const { return *this; }
  template <class F>
  void execute(F f) const {
    boost::asio::post(s_->inner, std::move(f));
  }
  friend bool operator==(const ProbeExecutor& a, const ProbeExecutor& b) noexcept { return a.s_ == b.s_; }
  friend bool operator!=(const ProbeExecutor& a, const ProbeExecutor& b) noexcept { return a.s_ != b.s_; }

 private:
  ProbeState* s_;
};

}  // namespace vumo::runtime::testing
