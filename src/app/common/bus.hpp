#pragma once
// The change bus: how the engine tells the interface that something changed.
// Every holder of state the interface shows signals it after each change (and
// after releasing its own lock); every open event stream subscribes. Signals
// merge: a subscriber that has not yet taken a signal sees one signal for any
// number of changes and then reads the whole state. The bus also keeps the
// last notices with a running count, so the interface can tell new ones.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/common/notices.hpp"

namespace vumo::runtime {
class WakeSignal;
}

namespace vumo::app {

struct BusSubscription {
  // One slot, merging, never blocking the bus; wait on it with Wait(ctx)
  // (runtime/sync.hpp) or take a pending signal with TryConsume.
  std::shared_ptr<runtime::WakeSignal> signal;
  // Removes the subscriber; once it returns, the signal is never notified
  // again. Calling it again does nothing.
  std::function<void()> unsubscribe;
};

struct NoticeList {
  std::uint64_t count = 0;      // notices ever added since start
  std::vector<Notice> notices;  // the kept ones, oldest first
};

class Bus {
 public:
  Bus();
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  // A new subscriber, whose signal is never closed.
  BusSubscription Subscribe();

  // Signals every subscriber; never waits for a slow one.
  void Changed();

  // Adds a notice (keeping the last kNoticesKept) and signals.
  void Notify(std::string kind, std::string text, std::string ref);

  NoticeList Notices() const;

 private:
  struct State {
    mutable std::mutex mu;
    std::vector<std::shared_ptr<runtime::WakeSignal>> subscribers;
    std::deque<Notice> notices;
    std::uint64_t notice_count = 0;
  };
  // Shared with the unsubscribe functions, which may outlive the bus.
  std::shared_ptr<State> state_;
};

}  // namespace vumo::app
