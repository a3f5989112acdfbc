#pragma once
// The one suspension point under every wait of the async kit: a one-shot
// wait that any thread may complete, at most once, without blocking and
// without ever running the waiting task inline. Cancellation by a context,
// by a clock and by Asio's per-operation cancellation all go through it.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/error.hpp"
#include "runtime/clock.hpp"
#include "runtime/context.hpp"

namespace vumo::runtime::detail {

enum class Outcome { kSignalled, kTimedOut, kCancelled };

class Waiter : public std::enable_shared_from_this<Waiter> {
 public:
  // The first call decides the outcome and returns true; later calls return
  // false. The waiting task is resumed on its own executor.
  bool Complete(Outcome o);
  bool Done();
  // May be awaited once. Asio cancellation of the awaiting operation (for
  // instance from a parallel group) completes it with kCancelled.
  boost::asio::awaitable<Outcome> Wait();

 private:
  // The awaiting task's completion handler, type-erased. (Boost 1.81's
  // any_completion_handler cannot be move-assigned safely.)
  struct Handler {
    virtual ~Handler() = default;
    virtual void Call(Outcome o) = 0;
  };
  template <class H>
  struct HandlerImpl;
  struct Armed {
    std::unique_ptr<Handler> handler;
    boost::asio::any_io_executor executor;
    boost::asio::cancellation_slot slot;
  };

  void Arm(Armed a);
  static void Deliver(Armed a, Outcome o);

  std::mutex mu_;
  bool done_ = false;
  Outcome outcome_ = Outcome::kSignalled;
  std::optional<Armed> armed_;
};

// Waits for w while the context lasts and, with a deadline, until then.
boost::asio::awaitable<Outcome> Park(const Context& ctx, const std::shared_ptr<Waiter>& waiter,
                                     std::optional<SteadyTime> until = std::nullopt);

// The error for an outcome that is not kSignalled: the context's cause, or
// "canceled" for an Asio cancellation.
Error CancelError(const Context& ctx);

// FIFO of parked waiters, guarded by the owner's lock.
class WaiterQueue {
 public:
  std::shared_ptr<Waiter> Add();
  void Remove(const std::shared_ptr<Waiter>& w);
  // Takes the oldest waiter out (null when none); the caller completes it
  // after releasing its lock, and takes the next one if it refuses.
  std::shared_ptr<Waiter> Pop();
  // Takes every waiter out.
  std::deque<std::shared_ptr<Waiter>> TakeAll() { return std::exchange(q_, {}); }
  // True when no waiter is still waiting (cancelled ones are dropped).
  bool empty();

 private:
  std::deque<std::shared_ptr<Waiter>> q_;
};

}  // namespace vumo::runtime::detail
