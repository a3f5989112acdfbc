#pragma once
// A bounded queue between two tasks of a transfer's pipeline (the file
// reader, the sealer, the pipe writer, the disk writer): Push waits while it
// is full, Pop while it is empty, and Close lets the consumer drain what is
// left and then see the end. Its ring is sized once, so passing an item
// allocates nothing. One producer and one consumer at a time.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "runtime/context.hpp"
#include "runtime/sync.hpp"

namespace vumo::app::transfer {

template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) : ring_(capacity == 0 ? 1 : capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Queues the item, waiting for room. "queue_closed" once closed; the
  // context's cause when it ends first.
  boost::asio::awaitable<Status> Push(const runtime::Context& ctx, T item) {
    for (;;) {
      bool pushed = false;
      {
        std::lock_guard lk(mu_);
        if (closed_) co_return Error("queue_closed");
        if (count_ < ring_.size()) {
          ring_[(head_ + count_) % ring_.size()] = std::move(item);
          ++count_;
          pushed = true;
        }
      }
      if (pushed) {
        filled_.Notify();
        co_return Ok();
      }
      Status st = co_await drained_.Wait(ctx);
      if (!st.ok()) co_return st;
    }
  }

  // Queues the item when there is room; false (the item dropped) otherwise.
  bool TryPush(T item) {
    {
      std::lock_guard lk(mu_);
      if (closed_ || count_ >= ring_.size()) return false;
      ring_[(head_ + count_) % ring_.size()] = std::move(item);
      ++count_;
    }
    filled_.Notify();
    return true;
  }

  // The oldest item, waiting for one; none once the queue is closed and
  // empty; the context's cause when it ends first.
  boost::asio::awaitable<Result<std::optional<T>>> Pop(const runtime::Context& ctx) {
    for (;;) {
      std::optional<T> got = TryPop();
      if (got) co_return std::move(got);
      {
        std::lock_guard lk(mu_);
        if (closed_ && count_ == 0) co_return std::optional<T>();
      }
      Status st = co_await filled_.Wait(ctx);
      if (!st.ok()) co_return st.error();
    }
  }

  std::optional<T> TryPop() {
    std::optional<T> out;
    {
      std::lock_guard lk(mu_);
      if (count_ == 0) return out;
      out.emplace(std::move(ring_[head_]));
      head_ = (head_ + 1) % ring_.size();
      --count_;
    }
    drained_.Notify();
    return out;
  }

  // No more pushes; the consumer takes what is queued, then sees the end.
  void Close() {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    filled_.Notify();
    drained_.Notify();
  }

 private:
  std::mutex mu_;
  std::vector<T> ring_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  bool closed_ = false;
  runtime::WakeSignal filled_;
  runtime::WakeSignal drained_;
};

}  // namespace vumo::app::transfer
