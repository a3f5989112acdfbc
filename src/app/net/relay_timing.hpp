#pragma once
// The two timings of the relay connection: the pacing of sends (one slot
// every thirtieth of a second, reserved in call order, with no queue) and
// the back-off between connection attempts.

#include <boost/asio/awaitable.hpp>
#include <mutex>

#include "base/error.hpp"
#include "runtime/clock.hpp"
#include "runtime/context.hpp"

namespace vumo::app::net {

inline constexpr runtime::Duration kSendSpacing = std::chrono::nanoseconds(33'333'333);
inline constexpr runtime::Duration kBackoffFirst = std::chrono::seconds(1);
inline constexpr runtime::Duration kBackoffMax = std::chrono::seconds(30);

class SendPacer {
 public:
  explicit SendPacer(runtime::Clock& clock, runtime::Duration spacing = kSendSpacing)
      : clock_(clock), spacing_(spacing) {}

  // Reserves the next slot: the later of now and the slot after the last
  // one reserved.
  runtime::SteadyTime Reserve();
  // Reserves a slot and waits for it (not at all when it is now). Each
  // caller waits on its own task; the lock is held only for the
  // reservation. The context's cause when it ends first (the slot stays
  // used).
  boost::asio::awaitable<Status> Pace(const runtime::Context& ctx);

 private:
  runtime::Clock& clock_;
  const runtime::Duration spacing_;
  std::mutex mu_;
  runtime::SteadyTime next_{};
};

// Attempts that never got online wait 1, 2, 4, 8, 16, 30, 30 … s; after a
// session that was online the pause is 1 s and the doubling starts from it.
class Backoff {
 public:
  runtime::Duration Next(bool reached_online) {
    runtime::Duration pause = reached_online ? kBackoffFirst : next_;
    next_ = std::min(pause * 2, kBackoffMax);
    return pause;
  }

 private:
  runtime::Duration next_ = kBackoffFirst;
};

}  // namespace vumo::app::net
