#pragma once
// One serving instance per data root. Two processes that both loaded the
// stores of one data root would overwrite each other's files, so the serving
// process holds an exclusive lock on a file in the data root for its whole
// life, taken before any store is loaded. The kernel drops the lock when the
// process ends, however it ends, so a crash never leaves a stale lock.

#include <string>

#include "base/error.hpp"

namespace vumo::app {

inline constexpr const char* kLockFile = "vumo.lock";

class InstanceLock {
 public:
  // Takes the lock without waiting: creates the data root (mode 0700) and the
  // lock file (mode 0600) when missing. "already_running" when another
  // holder has it (another process, or another InstanceLock of this one).
  static Result<InstanceLock> TryAcquire(const std::string& root);

  InstanceLock(InstanceLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  InstanceLock& operator=(InstanceLock&& o) noexcept;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  // Releases the lock.
  ~InstanceLock();

 private:
  explicit InstanceLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace vumo::app
