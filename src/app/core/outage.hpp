#pragma once
// The relay-outage watch: the relay status is read every 30 s, and an outage
// is announced to the user once the relay has been unreachable for ten
// readings in a row (about five minutes), its end at the next "online".

#include <chrono>
#include <string_view>

#include "runtime/clock.hpp"

namespace vumo::app {

inline constexpr int kOutageThreshold = 10;
inline constexpr runtime::Duration kOutageTick = std::chrono::seconds(30);

enum class OutageChange { kNone, kStart, kEnd };

// Turns a series of relay status words into the start and end of an outage.
// Belongs to the one task that feeds it.
class outageTracker {
 public:
  // "offline" and "connecting" count towards an outage; "online" ends an
  // announced one and starts the count again; any other word ("setup",
  // "clock_skew", "forgotten") starts the count again and leaves an
  // announced outage as it is.
  OutageChange observe(std::string_view word);

  int count() const { return count_; }
  bool announced() const { return announced_; }

 private:
  int count_ = 0;
  bool announced_ = false;
};

}  // namespace vumo::app
