/*
 * Each call first drops expired events from the front, lowering their keys' counts, then judges
 * the new event.
 */
#include "relay/rate_window.hpp"

namespace vumo::relay {

bool RateWindow::Allow(const std::string& key, std::int64_t now_ms) {
  while (!events_.empty() && now_ms - events_.front().first >= window_) {
    auto it = events_.front().second;
    events_.pop_front();
    if (--it->second == 0) counts_.erase(it);
  }
  auto it = counts_.find(key);
  if ((it == counts_.end() ? 0 : it->second) >= max_) return false;
  if (it == counts_.end()) it = counts_.emplace(key, 0).first;
  ++it->second;
  // The iterator stays valid because std::map keeps it through other keys' inserts and erases.
  events_.emplace_back(now_ms, it);
  return true;
}

}  // namespace vumo::relay
