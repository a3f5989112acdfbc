#pragma once
// Per-device byte counts of relay pipes and the open-pipe count, in memory,
// with the quota period (a UTC day or a UTC calendar month).

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace vumo::relay {

class Usage {
 public:
  Usage(std::int64_t quota_bytes, bool monthly) : quota_(quota_bytes), monthly_(monthly) {}

  // Start and end (Unix seconds) of the period that holds `now`.
  std::pair<std::int64_t, std::int64_t> Period(std::int64_t now) const;

  void Add(const std::string& device, std::int64_t bytes, std::int64_t now);
  std::int64_t Used(const std::string& device, std::int64_t now);
  bool OverQuota(const std::string& device, std::int64_t now) {
    return quota_ > 0 && Used(device, now) >= quota_;
  }

  // Reserves one of at most `max` open pipes; false when all are taken.
  bool TakePipe(const std::string& device, std::int64_t max);
  void ReleasePipe(const std::string& device);
  std::int64_t OpenPipes(const std::string& device);

 private:
  struct Entry {
    std::int64_t period_start = 0;
    std::int64_t used = 0;
  };
  std::int64_t quota_;
  bool monthly_;
  std::mutex mu_;
  std::map<std::string, Entry> used_;
  std::map<std::string, std::int64_t> pipes_;
};

}  // namespace vumo::relay
