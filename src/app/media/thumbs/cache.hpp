#pragma once
// The disk cache of rendered pictures (thumbnails and previews): one JPEG
// per key under "thumbs" in the data root, in sub-folders named by the key's
// first four characters. Its use time is the file's modification time; a
// trim removes the least recently used pictures once the cache is over its
// limit, and leftover temporary files. Every failure is silent: a read that
// fails is a miss, a write that fails leaves no picture.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app/core/services.hpp"
#include "applog/log.hpp"
#include "base/bytes.hpp"
#include "runtime/clock.hpp"
#include "runtime/context.hpp"
#include "runtime/executor.hpp"

namespace vumo::app::media {

inline constexpr std::int64_t kMiB = 1'048'576;
inline constexpr std::int64_t kDefaultThumbCacheLimit = 2048 * kMiB;
// Bytes written since the last trim that start another.
inline constexpr std::int64_t kTrimAfterWritten = 64 * kMiB;
// A temporary file older than this is a leftover of a write that never ended.
inline constexpr runtime::Duration kStaleTempAge = std::chrono::hours(1);
inline constexpr runtime::Duration kTrimEvery = std::chrono::minutes(15);

// The limit from the value of VUMO_THUMB_CACHE_MB: white space trimmed, a
// decimal integer of at least 1 is that many MiB; anything else (none, 0,
// negative, a fraction, text) the default of 2 GiB.
std::int64_t thumbCacheLimit(const char* env);

class thumbCache final : public ThumbCache, public std::enable_shared_from_this<thumbCache> {
 public:
  struct Options {
    std::string dir;
    std::int64_t limit = kDefaultThumbCacheLimit;
    std::shared_ptr<applog::Logger> log;
    runtime::Clock* clock = &runtime::Clock::System();
    // Where trims run; without one they run on the caller's thread.
    runtime::WorkerPool* workers = nullptr;
  };
  static std::shared_ptr<thumbCache> New(Options opts);

  // A trim at once, then one every kTrimEvery until ctx ends.
  boost::asio::awaitable<void> Run(runtime::Context ctx) override;
  // The whole picture, marked as used now. A file that is not a whole JPEG
  // (cut short on disk) is removed and read as a miss, so the picture is
  // rendered and stored again. Blocks on the disk.
  std::optional<Bytes> read(const std::string& key) override;
  // Stores the picture through a temporary file of its own, renamed into
  // place, so that a reader never sees part of a picture and two writers
  // of one key never mix their bytes. After kTrimAfterWritten bytes a trim
  // is started on the worker pool. Blocks on the disk.
  void write(const std::string& key, ByteView jpeg) override;

  bool has(const std::string& key) const;
  // One trim; returns at once while another runs. Blocks on the disk.
  void trim();
  // Whether limit × fraction is above the size counted so far.
  bool roomy(double fraction) const;

  std::string path(const std::string& key) const;
  const std::string& dir() const { return opts_.dir; }
  std::int64_t limit() const { return opts_.limit; }
  std::int64_t size() const { return size_.load(); }

 private:
  explicit thumbCache(Options opts) : opts_(std::move(opts)) {}
  void startTrim();

  const Options opts_;
  std::atomic<std::int64_t> written_{0};
  std::atomic<std::int64_t> size_{0};
  std::atomic<bool> trimming_{false};
};

}  // namespace vumo::app::media
