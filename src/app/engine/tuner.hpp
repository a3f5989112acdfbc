#pragma once
// The concurrency tuner: how many outgoing runs may be in flight at once
// when the user left the choice to the program. Every few seconds it looks
// at the bytes actually sent and, only while due work waited for a free
// slot, probes the limit down or up by one, keeping a step that pays off by
// more than 10 % and undoing it otherwise.

#include <atomic>
#include <cstdint>
#include <functional>

#include <boost/asio/awaitable.hpp>

#include "runtime/clock.hpp"
#include "runtime/context.hpp"

namespace vumo::app {

inline constexpr int kTunerStart = 8;
inline constexpr int kTunerMax = 8;
inline constexpr int kTunerMin = 2;
inline constexpr runtime::Duration kTuneEvery = std::chrono::seconds(4);
// A step pays off when the next sample is this much faster.
inline constexpr double kTunerGain = 1.1;
// A sample this much slower than the smoothed rate makes the tuner step down.
inline constexpr double kTunerDrop = 0.75;
// Saturated samples to let pass after an undone step before climbing again.
inline constexpr int kTunerCooldown = 8;

// Owned by the tuner loop alone.
struct concurrencyTuner {
  int start = kTunerStart;
  int max = kTunerMax;
  int limit = kTunerStart;
  double baseline = 0;     // smoothed bytes per second; 0 = no sample yet
  bool probing = false;    // the last sample moved the limit; the next one judges it
  bool probeDown = false;  // that step lowered the limit
  int cooldown = 0;

  // One sample: whether due work was held back by the limit, and the
  // throughput in bytes per second. Returns the limit.
  int observe(bool saturated, double rate);
  void descend();
  void climb();
  void reset();
};

concurrencyTuner newConcurrencyTuner();

// The limit in force: the user's setting when not 0, else the tuned value
// when above 0, else 8.
int ConcurrencyLimit(std::int64_t setting, int auto_limit);

// What the tuner loop reads and writes of the application.
struct TunerPorts {
  std::atomic<std::int64_t>* sent_bytes;
  std::atomic<bool>* saturated;
  std::atomic<int>* auto_limit;
  std::function<int()> running_out;
  std::function<void()> kick;
};

// Stores kTunerStart in auto_limit, then every kTuneEvery on the context's
// clock: takes the bytes sent and the saturation mark (both reset), feeds a
// saturated sample to the tuner, resets it when nothing runs, stores its
// limit and kicks the scheduler. Returns when ctx ends.
boost::asio::awaitable<void> tuneLoop(runtime::Context ctx, TunerPorts ports);

}  // namespace vumo::app
