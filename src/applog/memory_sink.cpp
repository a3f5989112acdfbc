/*
 * Collects log lines in a vector under one mutex, and wakes waiting threads whenever a line is
 * added.
 */
#include "applog/memory_sink.hpp"

#include <algorithm>

namespace vumo::applog {

void MemorySink::Write(std::string_view line) {
  {
    std::lock_guard lk(mu_);
    lines_.emplace_back(line);
  }
  // Called after the lock is released, so a woken waiter does not run straight into a held mutex.
  cv_.notify_all();
}

std::vector<std::string> MemorySink::Lines() {
  std::lock_guard lk(mu_);
  return lines_;
}

std::string MemorySink::Text() {
  std::lock_guard lk(mu_);
  std::string out;
  for (const auto& l : lines_) out += l;
  return out;
}

// The caller must hold mu_. An empty list of texts matches any line, so it is true once something
// was logged.
bool MemorySink::HasLocked(std::initializer_list<std::string_view> texts) const {
  return std::any_of(lines_.begin(), lines_.end(), [&](const std::string& l) {
    return std::all_of(texts.begin(), texts.end(),
                       [&](std::string_view t) { return l.find(t) != std::string::npos; });
  });
}

bool MemorySink::Has(std::initializer_list<std::string_view> texts) {
  std::lock_guard lk(mu_);
  return HasLocked(texts);
}

bool MemorySink::WaitFor(std::string_view needle, std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  // The condition is tested before sleeping, so a line already present returns at once.
  return cv_.wait_for(lk, timeout, [&] { return HasLocked({needle}); });
}

}  // namespace vumo::applog
