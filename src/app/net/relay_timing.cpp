#include "app/net/relay_timing.hpp"

#include "runtime/timer.hpp"

namespace vumo::app::net {

runtime::SteadyTime SendPacer::Reserve() {
  std::lock_guard lk(mu_);
  runtime::SteadyTime now = clock_.Now();
  runtime::SteadyTime slot = next_ < now ? now : next_;
  next_ = slot + spacing_;
  return slot;
}

boost::asio::awaitable<Status> SendPacer::Pace(const runtime::Context& ctx) {
  runtime::SteadyTime slot = Reserve();
  runtime::Duration wait = slot - clock_.Now();
  if (wait <= runtime::Duration::zero()) co_return Ok();
  // On the pacer's own clock the wait ends at the slot itself: a wait
  // measured again from the moment it is armed would end as much later as
  // the time that passed since the reservation, and every send behind it
  // would keep its slot while this one lost its own. A context on another
  // clock waits the duration, about the right time.
  if (&ctx.clock() == &clock_) {
    Status st = co_await runtime::SleepUntil(ctx, slot);
    co_return st;
  }
  Status st = co_await runtime::Sleep(ctx, wait);
  co_return st;
}

}  // namespace vumo::app::net
