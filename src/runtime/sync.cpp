#include "runtime/sync.hpp"

namespace vumo::runtime {

using detail::Outcome;

// Signallers complete a waiter after releasing the lock, so that a woken
// task may destroy the object at once. A waiter cancelled at the same moment
// refuses the wake; it then goes to the next waiter or stays pending, and is
// never lost.
void WakeSignal::Notify() {
  for (;;) {
    std::shared_ptr<detail::Waiter> w;
    {
      std::lock_guard lk(mu_);
      w = waiters_.Pop();
      if (!w) {
        pending_ = true;
        return;
      }
    }
    if (w->Complete(Outcome::kSignalled)) return;
  }
}

bool WakeSignal::TryConsume() {
  std::lock_guard lk(mu_);
  return std::exchange(pending_, false);
}

boost::asio::awaitable<Status> WakeSignal::Wait(const Context& ctx) {
  auto r = co_await DoWait(ctx, std::nullopt);
  if (!r.ok()) co_return r.error();
  co_return Ok();
}

boost::asio::awaitable<Result<bool>> WakeSignal::WaitUntil(const Context& ctx, SteadyTime until) {
  co_return co_await DoWait(ctx, until);
}

boost::asio::awaitable<Result<bool>> WakeSignal::DoWait(const Context& ctx, std::optional<SteadyTime> until) {
  Status pre = ctx.Check();
  if (!pre.ok()) co_return pre.error();
  std::shared_ptr<detail::Waiter> w;
  bool pending;
  {
    std::lock_guard lk(mu_);
    pending = std::exchange(pending_, false);
    if (!pending) w = waiters_.Add();
  }
  if (pending) co_return true;
  Outcome o = co_await detail::Park(ctx, w, until);
  if (o == Outcome::kSignalled) co_return true;
  {
    std::lock_guard lk(mu_);
    waiters_.Remove(w);
  }
  if (o == Outcome::kTimedOut) co_return false;
  co_return detail::CancelError(ctx);
}

void Event::Set() {
  std::deque<std::shared_ptr<detail::Waiter>> woken;
  {
    std::lock_guard lk(mu_);
    set_ = true;
    woken = waiters_.TakeAll();
  }
  for (auto& w : woken) w->Complete(Outcome::kSignalled);
}

bool Event::IsSet() {
  std::lock_guard lk(mu_);
  return set_;
}

boost::asio::awaitable<Status> Event::Wait(const Context& ctx) {
  auto r = co_await DoWait(ctx, std::nullopt);
  if (!r.ok()) co_return r.error();
  co_return Ok();
}

boost::asio::awaitable<Result<bool>> Event::WaitUntil(const Context& ctx, SteadyTime until) {
  co_return co_await DoWait(ctx, until);
}

boost::asio::awaitable<Result<bool>> Event::DoWait(const Context& ctx, std::optional<SteadyTime> until) {
  std::shared_ptr<detail::Waiter> w;
  {
    std::lock_guard lk(mu_);
    if (set_) co_return true;
    w = waiters_.Add();
  }
  Outcome o = co_await detail::Park(ctx, w, until);
  if (o == Outcome::kSignalled) co_return true;
  {
    std::lock_guard lk(mu_);
    waiters_.Remove(w);
    // Set may have come at the same moment as the time-out; being set wins.
    if (set_) co_return true;
  }
  if (o == Outcome::kTimedOut) co_return false;
  co_return detail::CancelError(ctx);
}

boost::asio::awaitable<Status> AsyncSemaphore::Acquire(const Context& ctx) {
  if (auto st = ctx.Check(); !st.ok()) co_return st;
  std::shared_ptr<detail::Waiter> w;
  {
    std::lock_guard lk(mu_);
    if (permits_ > 0 && waiters_.empty()) {
      --permits_;
      co_return Ok();
    }
    w = waiters_.Add();
  }
  // kSignalled means Release handed its permit to this waiter.
  Outcome o = co_await detail::Park(ctx, w);
  if (o == Outcome::kSignalled) co_return Ok();
  {
    std::lock_guard lk(mu_);
    waiters_.Remove(w);
  }
  co_return detail::CancelError(ctx);
}

bool AsyncSemaphore::TryAcquire() {
  std::lock_guard lk(mu_);
  if (permits_ == 0 || !waiters_.empty()) return false;
  --permits_;
  return true;
}

void AsyncSemaphore::Release() {
  for (;;) {
    std::shared_ptr<detail::Waiter> w;
    {
      std::lock_guard lk(mu_);
      w = waiters_.Pop();
      if (!w) {
        ++permits_;
        return;
      }
    }
    // Success hands this permit to that waiter.
    if (w->Complete(Outcome::kSignalled)) return;
  }
}

std::size_t AsyncSemaphore::available() {
  std::lock_guard lk(mu_);
  return permits_;
}

}  // namespace vumo::runtime
