#pragma once
// The chunks of shared files this device read lately from other devices
// (ranges.hpp), kept so that repeated reads of one region are served here.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/bytes.hpp"
#include "runtime/clock.hpp"

namespace vumo::app::shares {

// Chunks the opener keeps, and for how long after each was stored.
inline constexpr std::size_t kRangeCacheChunks = 16;
inline constexpr runtime::Duration kRangeCacheLife = std::chrono::minutes(2);

struct RangeChunk {
  Bytes data;
  std::int64_t size = 0;   // the file's size
  std::int64_t mtime = 0;  // Unix ns

  friend bool operator==(const RangeChunk&, const RangeChunk&) = default;
};

// The chunks read lately, most recently used first; at most 16, each for
// two minutes after it was stored.
class rangeCache {
 public:
  explicit rangeCache(runtime::Clock& clock) : clock_(clock) {}
  // A chunk stored at most two minutes ago, which becomes the most recently
  // used; an older one is dropped.
  std::optional<RangeChunk> get(const std::string& key);
  // Stores the chunk in front (replacing one of the key); the least
  // recently used go while more than 16 are kept.
  void put(const std::string& key, RangeChunk chunk);
  std::size_t size() const;

 private:
  struct rangeEntry {
    std::string key;
    RangeChunk chunk;
    runtime::SteadyTime at;
  };
  runtime::Clock& clock_;
  mutable std::mutex mu_;
  std::list<rangeEntry> recent_;
  std::unordered_map<std::string, std::list<rangeEntry>::iterator> by_key_;
};

}  // namespace vumo::app::shares
