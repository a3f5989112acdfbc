#pragma once
// Wake channels between tasks. None of them blocks a thread: a waiting task
// is suspended, and every signalling call returns at once, so they may be
// used from the relay's reading task or under a caller's lock. Every wait
// ends with the context's cause when the context is cancelled.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "base/error.hpp"
#include "runtime/context.hpp"
#include "runtime/waiter.hpp"

namespace vumo::runtime {

// One slot: Notify never blocks, several notifies before a wait merge into
// one wake, and a notify that races a waiter is never lost (it either wakes
// that waiter or stays pending for the next wait).
class WakeSignal {
 public:
  void Notify();
  // Takes a pending wake without waiting; true when there was one.
  bool TryConsume();
  // Waits for a wake (or takes a pending one).
  boost::asio::awaitable<Status> Wait(const Context& ctx);
  // As Wait, but also ends at `until`: true when woken, false when the time
  // came first.
  boost::asio::awaitable<Result<bool>> WaitUntil(const Context& ctx, SteadyTime until);

 private:
  boost::asio::awaitable<Result<bool>> DoWait(const Context& ctx, std::optional<SteadyTime> until);

  std::mutex mu_;
  bool pending_ = false;
  detail::WaiterQueue waiters_;
};

// Set once; every waiter, present and future, sees it.
class Event {
 public:
  void Set();
  bool IsSet();
  boost::asio::awaitable<Status> Wait(const Context& ctx);
  // True when set, false when `until` came first.
  boost::asio::awaitable<Result<bool>> WaitUntil(const Context& ctx, SteadyTime until);

 private:
  boost::asio::awaitable<Result<bool>> DoWait(const Context& ctx, std::optional<SteadyTime> until);

  std::mutex mu_;
  bool set_ = false;
  detail::WaiterQueue waiters_;
};

// A counting semaphore; waiters are served in arrival order.
class AsyncSemaphore {
 public:
  explicit AsyncSemaphore(std::size_t permits) : permits_(permits) {}
  boost::asio::awaitable<Status> Acquire(const Context& ctx);
  bool TryAcquire();
  void Release();
  std::size_t available();

 private:
  std::mutex mu_;
  std::size_t permits_;
  detail::WaiterQueue waiters_;
};

// Releases one permit of a semaphore when destroyed, unless released first.
class SemaphoreGuard {
 public:
  SemaphoreGuard() = default;
  explicit SemaphoreGuard(AsyncSemaphore& s) : s_(&s) {}
  SemaphoreGuard(SemaphoreGuard&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
  SemaphoreGuard& operator=(SemaphoreGuard&& o) noexcept {
    if (this != &o) {
      Release();
      s_ = std::exchange(o.s_, nullptr);
    }
    return *this;
  }
  ~SemaphoreGuard() { Release(); }
  void Release() {
    if (s_) std::exchange(s_, nullptr)->Release();
  }

 private:
  AsyncSemaphore* s_ = nullptr;
};

// A bounded queue with room for N items. TryPush never blocks: it drops the
// item when the box is full. Any number of producers and consumers.
template <class T, std::size_t N>
class Mailbox {
  static_assert(N > 0);

 public:
  // False when the box was full and the item was dropped.
  bool TryPush(T item) {
    {
      std::lock_guard lk(mu_);
      if (items_.size() >= N) return false;
      items_.push_back(std::move(item));
    }
    // The item is queued; a waiter that refuses the wake (cancelled at the
    // same moment) passes it on to the next one.
    for (;;) {
      std::shared_ptr<detail::Waiter> w;
      {
        std::lock_guard lk(mu_);
        w = waiters_.Pop();
      }
      if (!w || w->Complete(detail::Outcome::kSignalled)) return true;
    }
  }

  std::optional<T> TryPop() {
    std::lock_guard lk(mu_);
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    return v;
  }

  // Takes the oldest item, waiting for one.
  boost::asio::awaitable<Result<T>> Pop(const Context& ctx) {
    for (;;) {
      std::shared_ptr<detail::Waiter> w;
      {
        std::lock_guard lk(mu_);
        if (!items_.empty()) {
          T v = std::move(items_.front());
          items_.pop_front();
          co_return Result<T>(std::move(v));
        }
        w = waiters_.Add();
      }
      detail::Outcome o = co_await detail::Park(ctx, w);
      if (o != detail::Outcome::kSignalled) {
        {
          std::lock_guard lk(mu_);
          waiters_.Remove(w);
          // A push that picked this waiter just as it was cancelled has
          // moved on to the next one, so nothing is left stranded.
        }
        co_return detail::CancelError(ctx);
      }
    }
  }

  std::size_t size() {
    std::lock_guard lk(mu_);
    return items_.size();
  }
  static constexpr std::size_t capacity() { return N; }

 private:
  std::mutex mu_;
  std::deque<T> items_;
  detail::WaiterQueue waiters_;
};

}  // namespace vumo::runtime
