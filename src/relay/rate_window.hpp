#pragma once
// How often each key (a device) did something within a sliding window.
// Events are forgotten oldest first from one queue in the order they were
// counted, so a call costs the same whether ten keys or ten thousand are
// held, and a key is dropped as soon as its last event leaves the window.
// Not locked: the owner guards it.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <utility>

namespace vumo::relay {

class RateWindow {
 public:
  RateWindow(std::size_t max_events, std::int64_t window_ms) : max_(max_events), window_(window_ms) {}

  // Counts one event of `key` at now_ms (a clock that does not go back),
  // unless the key already had max_events within the window: false then,
  // and nothing is counted.
  bool Allow(const std::string& key, std::int64_t now_ms);

  // Keys with an event in the window at the last call, and events held.
  std::size_t Keys() const { return counts_.size(); }
  std::size_t Events() const { return events_.size(); }

 private:
  using Counts = std::map<std::string, std::size_t>;
  std::size_t max_;
  std::int64_t window_;
  Counts counts_;
  std::deque<std::pair<std::int64_t, Counts::iterator>> events_;  // oldest first
};

}  // namespace vumo::relay
