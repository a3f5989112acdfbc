#pragma once
// Sleeps and tickers on the context's clock.

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "runtime/clock.hpp"
#include "runtime/context.hpp"

namespace vumo::runtime {

class WakeSignal;

// Ok after the time has passed; the cause when the context ends first.
boost::asio::awaitable<Status> Sleep(const Context& ctx, Duration d);
boost::asio::awaitable<Status> SleepUntil(const Context& ctx, SteadyTime t);

// Ticks every period on a fixed grid from its start (the first tick one
// period after it). A receiver that falls behind gets one tick at once and
// then the grid again: missed ticks are dropped, not queued. For one task.
class Ticker {
 public:
  enum class Fired { kTick, kWake };

  Ticker(Clock& clock, Duration period);

  // Waits for the next tick.
  boost::asio::awaitable<Status> Wait(const Context& ctx);
  // Waits for the next tick or a wake of `wake`, whichever comes first; a
  // wake leaves the tick due.
  boost::asio::awaitable<Result<Fired>> Wait(const Context& ctx, WakeSignal& wake);
  // Starts the grid again from now with a new period.
  void Reset(Duration period);
  SteadyTime next() const { return next_; }

 private:
  void Consume();

  Clock& clock_;
  Duration period_;
  SteadyTime next_;
};

}  // namespace vumo::runtime
