#pragma once
// Photo-backup items are queued one by one as the host finds them. The
// scheduler holds them back briefly so that they leave together as batches:
// until a second has passed since the first of them, or 300 ms without a new
// one, or the cluster is full.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "runtime/clock.hpp"

namespace vumo::app {

class JobStore;

inline constexpr std::int64_t kLotMaxWaitMs = 1000;  // after the oldest item
inline constexpr std::int64_t kLotQuietMs = 300;     // after the newest item
inline constexpr std::int64_t kLotFullCount = 64;
inline constexpr std::int64_t kLotFullBytes = 128 * 1024 * 1024;

struct LotReadiness {
  bool ready = true;
  // When not ready: how long to wait before asking again.
  std::int64_t wait_ms = 0;
};

// Looks at the queued jobs that carry a backup key: ready when there is
// none, 64 or more, or 128 MiB or more of them, or at or after the earlier
// of (oldest created + 1000 ms) and (newest created + 300 ms); otherwise
// not ready, with the wait (deadline - now + 1) ms. One pass over the store.
LotReadiness backupLotReady(const JobStore& jobs, std::int64_t now_ms);

// One pending wake-up of the scheduler for a backup cluster.
class lotWaker {
 public:
  explicit lotWaker(runtime::Clock& clock) : clock_(clock) {}
  lotWaker(const lotWaker&) = delete;
  lotWaker& operator=(const lotWaker&) = delete;
  ~lotWaker();

  // Runs action at from + wait (from: now when not given), unless a timer
  // already armed fires in the future no later than that: then that one is
  // kept. Otherwise the old timer is stopped and replaced. action must be
  // short (it runs on the clock's timer thread). A caller that measured the
  // wait at some moment passes that moment, so that the target does not
  // drift by the time taken since.
  void arm(runtime::Duration wait, std::function<void()> action,
           std::optional<runtime::SteadyTime> from = std::nullopt);

 private:
  runtime::Clock& clock_;
  std::mutex mu_;
  runtime::SteadyTime at_{};
  std::unique_ptr<runtime::Timer> timer_;
};

}  // namespace vumo::app
