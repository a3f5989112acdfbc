/*
 * Turns a deadline on the context's clock into an awaitable wait. Sleep becomes a SleepUntil,
 * which parks a one-shot waiter that either the clock or the context completes. The ticker builds
 * its waits on absolute due times and moves the due time on only when it hands out a tick.
 */
#include "runtime/timer.hpp"

#include <memory>

#include "runtime/sync.hpp"
#include "runtime/waiter.hpp"

namespace vumo::runtime {

boost::asio::awaitable<Status> Sleep(const Context& ctx, Duration d) {
  co_return co_await SleepUntil(ctx, ctx.clock().Now() + d);
}

boost::asio::awaitable<Status> SleepUntil(const Context& ctx, SteadyTime t) {
  if (auto st = ctx.Check(); !st.ok()) co_return st;
  auto w = std::make_shared<detail::Waiter>();
  detail::Outcome o = co_await detail::Park(ctx, w, t);
  if (o == detail::Outcome::kTimedOut) co_return Ok();
  co_return detail::CancelError(ctx);
}

Ticker::Ticker(Clock& clock, Duration period) : clock_(clock), period_(period), next_(clock.Now() + period) {}

void Ticker::Consume() {
  SteadyTime now = clock_.Now();
  next_ += period_;
  if (next_ <= now) {
    // Behind by more than a period: drop the missed ticks, keep the grid.
    auto behind = (now - next_) / period_ + 1;
    // Period 5 s, due at 5 s, now 22 s: the first step gives 10 s, behind is 12 / 5 + 1 = 3, and
    // the next tick is at 25 s. The + 1 puts next_ strictly after now even when now lies on the
    // grid.
    next_ += behind * period_;
  }
}

boost::asio::awaitable<Status> Ticker::Wait(const Context& ctx) {
  if (clock_.Now() < next_) {
    if (auto st = co_await SleepUntil(ctx, next_); !st.ok()) co_return st;
  } else if (auto st = ctx.Check(); !st.ok()) {
    co_return st;
  }
  Consume();
  co_return Ok();
}

boost::asio::awaitable<Result<Ticker::Fired>> Ticker::Wait(const Context& ctx, WakeSignal& wake) {
  if (auto st = ctx.Check(); !st.ok()) co_return st.error();
  if (clock_.Now() >= next_) {
    Consume();
    co_return Fired::kTick;
  }
  auto woke = co_await wake.WaitUntil(ctx, next_);
  if (!woke.ok()) co_return woke.error();
  if (*woke) co_return Fired::kWake;
  Consume();
  co_return Fired::kTick;
}

void Ticker::Reset(Duration period) {
  period_ = period;
  next_ = clock_.Now() + period;
}

}  // namespace vumo::runtime
