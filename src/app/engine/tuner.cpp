/*
 * Tunes a concurrency limit by trial steps on measured throughput. On each tick tuneLoop turns the
 * byte counter into a rate for observe, which judges the last step before climb or descend may
 * take another. The limit then goes out through a shared atomic.
 */
#include "app/engine/tuner.hpp"

#include "runtime/timer.hpp"

namespace vumo::app {

concurrencyTuner newConcurrencyTuner() { return concurrencyTuner{}; }

void concurrencyTuner::descend() {
  // Returning before probing is set keeps observe from later undoing a step that was not taken.
  if (limit <= kTunerMin) return;
  --limit;
  probing = true;
  probeDown = true;
}

void concurrencyTuner::climb() {
  if (limit >= max) return;
  ++limit;
  probing = true;
  probeDown = false;
}

void concurrencyTuner::reset() {
  limit = start;
  baseline = 0;
  probing = false;
  probeDown = false;
  cooldown = 0;
}

int concurrencyTuner::observe(bool saturated, double rate) {
  if (!saturated) return limit;
  if (probing) {
    probing = false;
    if (rate > kTunerGain * baseline) {
      baseline = rate;
      if (probeDown) {
        descend();
      } else {
        climb();
      }
    } else {
      cooldown = kTunerCooldown;
      if (probeDown) {
        ++limit;
      } else {
        --limit;
      }
      probeDown = false;
    }
    return limit;
  }
  if (baseline == 0) {
    baseline = rate;
    return limit;
  }
  if (rate < kTunerDrop * baseline && limit > kTunerMin) {
    // The slow rate becomes the reference first: after 1000 then 700, the lower limit must beat
    // 770 to be kept.
    baseline = rate;
    descend();
    return limit;
  }
  baseline = 0.7 * baseline + 0.3 * rate;
  if (cooldown > 0) {
    --cooldown;
    return limit;
  }
  climb();
  return limit;
}

int ConcurrencyLimit(std::int64_t setting, int auto_limit) {
  if (setting != 0) return static_cast<int>(setting);
  if (auto_limit > 0) return auto_limit;
  return kTunerStart;
}

boost::asio::awaitable<void> tuneLoop(runtime::Context ctx, TunerPorts ports) {
  concurrencyTuner tuner = newConcurrencyTuner();
  runtime::Ticker ticker(ctx.clock(), kTuneEvery);
  ports.auto_limit->store(tuner.limit);
  for (;;) {
    Status st = co_await ticker.Wait(ctx);
    if (!st.ok()) break;
    // 0.25 is one over the four seconds of kTuneEvery, so 4000 bytes give 1000 per second; change
    // both together.
    const double rate = static_cast<double>(ports.sent_bytes->exchange(0)) * 0.25;
    const bool saturated = ports.saturated->exchange(false);
    if (saturated) {
      tuner.observe(true, rate);
    } else if (ports.running_out() == 0) {
      tuner.reset();
    } else {
      tuner.observe(false, rate);
    }
    // Stored before the kick, so work it starts can already read the new limit.
    ports.auto_limit->store(tuner.limit);
    ports.kick();
  }
}

}  // namespace vumo::app
