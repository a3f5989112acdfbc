#include "runtime/waiter.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace asio = boost::asio;

namespace vumo::runtime::detail {

template <class H>
struct Waiter::HandlerImpl final : Waiter::Handler {
  explicit HandlerImpl(H h) : h(std::move(h)) {}
  void Call(Outcome o) override { std::move(h)(o); }
  H h;
};

void Waiter::Deliver(Armed a, Outcome o) {
  // The completing thread is often not one of the task's (a clock's, a
  // worker's). Its copy of the task's executor must be let go before the
  // task resumes: a resumed task may end and its pool be destroyed at once,
  // and a strand let go after its pool is gone touches freed memory.
  struct Resume {
    Armed a;
    Outcome o;
    std::shared_ptr<std::atomic<bool>> let_go;
    void operator()() {
      if (!let_go->load(std::memory_order_acquire)) {
        // The completing thread is still inside the post: after it.
        const asio::any_io_executor ex = a.executor;
        asio::post(ex, std::move(*this));
        return;
      }
      // On the task's executor, where its cancellation slot may be touched:
      // nothing can cancel this wait any more.
      if (a.slot.is_connected()) a.slot.clear();
      a.handler->Call(o);
    }
  };
  auto let_go = std::make_shared<std::atomic<bool>>(false);
  {
    const asio::any_io_executor ex = a.executor;
    asio::post(ex, Resume{std::move(a), o, let_go});
  }
  let_go->store(true, std::memory_order_release);
}

bool Waiter::Complete(Outcome o) {
  std::optional<Armed> a;
  {
    std::lock_guard lk(mu_);
    if (done_) return false;
    done_ = true;
    outcome_ = o;
    a.swap(armed_);
  }
  if (a) Deliver(std::move(*a), o);
  return true;
}

bool Waiter::Done() {
  std::lock_guard lk(mu_);
  return done_;
}

void Waiter::Arm(Armed a) {
  std::unique_lock lk(mu_);
  if (done_) {
    Outcome o = outcome_;
    lk.unlock();
    Deliver(std::move(a), o);
    return;
  }
  if (a.slot.is_connected()) {
    a.slot.assign([weak = weak_from_this()](asio::cancellation_type) {
      if (auto self = weak.lock()) self->Complete(Outcome::kCancelled);
    });
  }
  armed_.emplace(std::move(a));
}

asio::awaitable<Outcome> Waiter::Wait() {
  // The initiation captures only a raw pointer: g++ 12 may destroy a
  // temporary inside a co_await expression twice, which a captured
  // shared_ptr would not survive. The caller's reference keeps this alive.
  Waiter* self = this;
  auto init = [self](auto handler) {
    Armed a;
    // The task's executor and cancellation slot, taken before the handler
    // is erased.
    a.executor = asio::get_associated_executor(handler);
    a.slot = asio::get_associated_cancellation_slot(handler);
    a.handler = std::make_unique<HandlerImpl<decltype(handler)>>(std::move(handler));
    self->Arm(std::move(a));
  };
  Outcome o =
      co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Outcome)>(init, asio::use_awaitable);
  co_return o;
}

asio::awaitable<Outcome> Park(const Context& ctx, const std::shared_ptr<Waiter>& waiter,
                              std::optional<SteadyTime> until) {
  // The caller awaits at once, so the reference is good for the first step;
  // the copy lives in this frame.
  std::shared_ptr<Waiter> w = waiter;
  std::unique_ptr<Timer> timer;
  if (until) timer = ctx.clock().CallAt(*until, [w] { w->Complete(Outcome::kTimedOut); });
  auto reg = ctx.OnCancel([w](const Error&) { w->Complete(Outcome::kCancelled); });
  Outcome o = co_await w->Wait();
  co_return o;
}

Error CancelError(const Context& ctx) { return ctx.Cause().value_or(Canceled()); }

std::shared_ptr<Waiter> WaiterQueue::Add() {
  q_.push_back(std::make_shared<Waiter>());
  return q_.back();
}

void WaiterQueue::Remove(const std::shared_ptr<Waiter>& w) {
  auto it = std::find(q_.begin(), q_.end(), w);
  if (it != q_.end()) q_.erase(it);
}

bool WaiterQueue::empty() {
  std::erase_if(q_, [](const std::shared_ptr<Waiter>& w) { return w->Done(); });
  return q_.empty();
}

std::shared_ptr<Waiter> WaiterQueue::Pop() {
  if (q_.empty()) return nullptr;
  auto w = std::move(q_.front());
  q_.pop_front();
  return w;
}

}  // namespace vumo::runtime::detail
