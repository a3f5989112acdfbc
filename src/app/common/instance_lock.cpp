#include "app/common/instance_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "base/fsutil.hpp"

namespace vumo::app {

Result<InstanceLock> InstanceLock::TryAcquire(const std::string& root) {
  VUMO_TRY_STATUS(MakeDirs(root, 0700));
  const std::string path = root + "/" + kLockFile;
  // Close-on-exec: programs this process starts (a browser, a relaunch) must
  // not inherit the lock and keep it after this process has gone.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return SysError("open", path, errno);
  // flock locks belong to the open file, so a second open in this process
  // conflicts too, just as another process would.
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    if (err == EINTR) continue;
    ::close(fd);
    if (err == EWOULDBLOCK) return Error("already_running", path);
    return SysError("flock", path, err);
  }
  return InstanceLock(fd);
}

InstanceLock& InstanceLock::operator=(InstanceLock&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace vumo::app
