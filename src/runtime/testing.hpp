#pragma once
// Test helpers for tasks: a value handed from a task to the test thread, and
// BlockOn, which runs a task and blocks the test thread until it ends. Both
// wait with a generous bound, so that a hang fails instead of stalling the
// suite. (std::promise is not used: a test that returns as soon as the value
// is ready may destroy the promise while set_value is still running.)

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace vumo::runtime::testing {

inline constexpr std::chrono::milliseconds kBound = std::chrono::seconds(60);

// One value, set once by any thread, taken by the test thread. The setter
// notifies under the lock, so the slot may be destroyed as soon as Get
// returns.
template <class T = bool>
class Slot {
 public:
  void Set(T v) {
    std::lock_guard lk(mu_);
    value_.emplace(std::move(v));
    cv_.notify_all();
  }
  bool IsSet() {
    std::lock_guard lk(mu_);
    return value_.has_value();
  }
  // Waits up to `bound`; false when the value did not come.
  bool WaitFor(std::chrono::milliseconds bound) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, bound, [&] { return value_.has_value(); });
  }
  // Waits for the value; a hang past kBound aborts the test program.
  T Get() {
    if (!WaitFor(kBound)) {
      std::fprintf(stderr, "testing::Slot: no value within the bound\n");
      std::abort();
    }
    std::lock_guard lk(mu_);
    return std::move(*value_);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> value_;
};

template <class T>
T BlockOn(const boost::asio::any_io_executor& ex, boost::asio::awaitable<T> task) {
  // T need not be default-constructible (Result<T> is not), so the value
  // goes through an optional filled by a wrapper task.
  using Box = std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>;
  Box out{};
  Slot<std::exception_ptr> done;
  auto wrapper = [](boost::asio::awaitable<T> t, Box& o) -> boost::asio::awaitable<void> {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(t);
    } else {
      o.emplace(co_await std::move(t));
    }
  };
  boost::asio::co_spawn(boost::asio::make_strand(ex), wrapper(std::move(task), out),
                        [&done](std::exception_ptr e) { done.Set(e); });
  if (auto e = done.Get()) std::rethrow_exception(e);
  if constexpr (!std::is_void_v<T>) return std::move(*out);
}

}  // namespace vumo::runtime::testing
