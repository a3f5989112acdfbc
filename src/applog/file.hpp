#pragma once
// The log file of a data root, "vumo.log": opened at every launch, rotated
// into a single backup ("vumo.log.1") before a write would pass 5 MiB.

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "applog/log.hpp"
#include "base/error.hpp"

namespace vumo::applog {

inline constexpr std::size_t kMaxLogBytes = 5u << 20;  // 5,242,880
inline constexpr const char* kLogFile = "vumo.log";
inline constexpr const char* kBackupSuffix = ".1";

// The rotating file writer. Each Write is one step under its lock (size
// check, rotation, write), so records never interleave within a process.
// Several processes may append to the same file; each counts only its own
// writes toward the limit.
class rotator {
 public:
  // Opens a file: returns a descriptor, or -1 with errno set. Tests replace
  // it to make an open fail.
  using Opener = std::function<int(const std::string& path)>;

  // Opens (appending, creating with mode 0600) the file at path.
  static Result<std::unique_ptr<rotator>> Open(std::string path, std::size_t max = kMaxLogBytes,
                                               Opener opener = {});
  ~rotator();
  rotator(const rotator&) = delete;
  rotator& operator=(const rotator&) = delete;

  // Writes bytes whole. When the file holds something and the bytes would take
  // it past the limit, it first becomes the backup (replacing an older one)
  // and a new file is started; when that new file cannot be opened the bytes
  // are lost and the error returned, and the next write tries the open again
  // (without rotating, so that backup survives). A record larger than the
  // limit still goes whole into an empty file.
  Result<std::size_t> Write(std::string_view bytes);

 private:
  rotator(std::string path, std::size_t max, Opener opener);
  Status OpenFile();  // with mu_ held

  std::mutex mu_;
  const std::string path_;
  const std::size_t max_;
  const Opener opener_;
  int fd_ = -1;
  std::size_t size_ = 0;
};

// Level Debug when the value is "debug" in any case, else Info.
Level LevelFromEnv(const char* value);

// The program's logger for a data root: creates the root (mode 0700, missing
// parents too) and logs into its "vumo.log" at the level of VUMO_LOG_LEVEL.
// Never fails: when the root or the file cannot be used, it logs to standard
// error instead (no rotation).
std::shared_ptr<Logger> Open(const std::string& data_root);

}  // namespace vumo::applog
