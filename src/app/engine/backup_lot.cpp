#include "app/engine/backup_lot.hpp"

#include <algorithm>

#include "app/store/jobstore.hpp"

namespace vumo::app {

LotReadiness backupLotReady(const JobStore& jobs, std::int64_t now_ms) {
  // None queued: nothing to hold back, and the store need not be walked
  // (every scheduler pass asks).
  if (jobs.QueuedBackups() == 0) return {};
  std::int64_t count = 0;
  std::int64_t bytes = 0;
  std::int64_t earliest = 0;
  std::int64_t latest = 0;
  jobs.ReadEach([&](const Job& j) {
    if (j.state != kJobQueued || j.backup_key.empty()) return;
    if (count == 0) {
      earliest = latest = j.created_at;
    } else {
      earliest = std::min(earliest, j.created_at);
      latest = std::max(latest, j.created_at);
    }
    ++count;
    bytes += j.size;
  });
  if (count == 0 || count >= kLotFullCount || bytes >= kLotFullBytes) return {};
  const std::int64_t deadline = std::min(earliest + kLotMaxWaitMs, latest + kLotQuietMs);
  if (now_ms >= deadline) return {};
  return {false, deadline - now_ms + 1};
}

lotWaker::~lotWaker() {
  std::unique_ptr<runtime::Timer> t;
  {
    std::lock_guard lk(mu_);
    t = std::move(timer_);
  }
  if (t) t->Cancel();
}

void lotWaker::arm(runtime::Duration wait, std::function<void()> action,
                   std::optional<runtime::SteadyTime> from) {
  std::unique_ptr<runtime::Timer> old;
  {
    std::lock_guard lk(mu_);
    const runtime::SteadyTime now = clock_.Now();
    const runtime::SteadyTime target = from.value_or(now) + wait;
    if (timer_ && at_ > now && at_ <= target) return;
    old = std::move(timer_);
    at_ = target;
    timer_ = clock_.CallAt(target, std::move(action));
  }
  // Stopped outside the lock: a clock may run other due timers while it
  // cancels one.
  if (old) old->Cancel();
}

}  // namespace vumo::app
