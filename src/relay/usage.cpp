/*
 * Counts bytes per device within the current quota period and the pipes each device has open.
 * Callers pass in the time, from which Period derives the start that tells a current count from a
 * stale one; one mutex guards both maps.
 */
#include "relay/usage.hpp"

#include <ctime>

namespace vumo::relay {

std::pair<std::int64_t, std::int64_t> Usage::Period(std::int64_t now) const {
  // The double modulo rounds down for negative times too: -1 gives a remainder of 86399 and a day
  // start of -86400.
  std::int64_t day_start = now - (now % 86400 + 86400) % 86400;
  if (!monthly_) return {day_start, day_start + 86400};
  std::time_t t = static_cast<std::time_t>(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::tm start{};
  start.tm_year = tm.tm_year;
  start.tm_mon = tm.tm_mon;
  start.tm_mday = 1;
  std::tm end = start;
  end.tm_mon += 1;  // timegm normalises December + 1 into January
  return {static_cast<std::int64_t>(timegm(&start)), static_cast<std::int64_t>(timegm(&end))};
}

void Usage::Add(const std::string& device, std::int64_t bytes, std::int64_t now) {
  auto start = Period(now).first;
  std::lock_guard lock(mu_);
  auto& e = used_[device];
  // No timer resets counts; the first Add in another period does.
  if (e.period_start != start) e = Entry{start, 0};
  e.used += bytes;
}

std::int64_t Usage::Used(const std::string& device, std::int64_t now) {
  auto start = Period(now).first;
  std::lock_guard lock(mu_);
  auto it = used_.find(device);
  if (it == used_.end() || it->second.period_start != start) return 0;
  return it->second.used;
}

bool Usage::TakePipe(const std::string& device, std::int64_t max) {
  std::lock_guard lock(mu_);
  auto& n = pipes_[device];
  if (n >= max) return false;
  ++n;
  return true;
}

void Usage::ReleasePipe(const std::string& device) {
  std::lock_guard lock(mu_);
  auto it = pipes_.find(device);
  if (it == pipes_.end()) return;
  // The last release drops the entry, and a release without one is ignored above.
  if (--it->second <= 0) pipes_.erase(it);
}

std::int64_t Usage::OpenPipes(const std::string& device) {
  std::lock_guard lock(mu_);
  auto it = pipes_.find(device);
  return it == pipes_.end() ? 0 : it->second;
}

}  // namespace vumo::relay
