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
  // Measured as a duration, so a context on another clock still waits
  // about the right time.
  Status st = co_await runtime::Sleep(ctx, wait);
  co_return st;
}

}  // namespace vumo::app::net
