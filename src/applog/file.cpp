/*
 * Appends log records to one file and moves it aside as the backup before a record would pass the
 * limit. Open builds the program's logger on top of this, with standard error as the fallback.
 * Write works on fd_ and size_ under mu_, and an fd_ of -1 tells it to open the file first.
 */
#include "applog/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/fsutil.hpp"

namespace vumo::applog {
namespace {

int DefaultOpen(const std::string& path) {
  // O_APPEND puts each write at the current end even when several processes share the file, and
  // O_CLOEXEC keeps programs started later from inheriting the descriptor.
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
}

// Log calls never report errors: a record that cannot be written is dropped.
class RotatorSink final : public Sink {
 public:
  explicit RotatorSink(std::unique_ptr<rotator> r) : r_(std::move(r)) {}
  void Write(std::string_view line) override { (void)r_->Write(line); }

 private:
  std::unique_ptr<rotator> r_;
};

}  // namespace

rotator::rotator(std::string path, std::size_t max, Opener opener)
    : path_(std::move(path)), max_(max), opener_(opener ? std::move(opener) : Opener(DefaultOpen)) {}

rotator::~rotator() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::unique_ptr<rotator>> rotator::Open(std::string path, std::size_t max, Opener opener) {
  std::unique_ptr<rotator> r(new rotator(std::move(path), max, std::move(opener)));
  // Declared after r, so on failure the lock is released before r and its mutex are destroyed.
  std::lock_guard lock(r->mu_);
  VUMO_TRY_STATUS(r->OpenFile());
  return r;
}

Status rotator::OpenFile() {
  int fd = opener_(path_);
  if (fd < 0) return SysError("open", path_, errno);
  // A log made by an older program may be readable by others; it is kept
  // private like every file of the data root.
  (void)::fchmod(fd, 0600);
  struct stat st {};
  // Content from earlier runs counts toward the limit; if the size can't be read, counting starts
  // at 0.
  size_ = ::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0;
  fd_ = fd;
  return Ok();
}

Result<std::size_t> rotator::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  if (fd_ < 0) {
    // The open of an earlier rotation failed; the backup it made stays.
    VUMO_TRY_STATUS(OpenFile());
  } else if (size_ > 0 && size_ + bytes.size() > max_) {
    ::close(fd_);
    // Cleared before the reopen, so a failure there sends the next Write to the branch above.
    fd_ = -1;
    const std::string backup = path_ + kBackupSuffix;
    (void)::unlink(backup.c_str());
    (void)::rename(path_.c_str(), backup.c_str());
    VUMO_TRY_STATUS(OpenFile());
  }
  std::size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd_, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      // Bytes written before the error are in the file, so they still count.
      size_ += off;
      return SysError("write", path_, err);
    }
    off += static_cast<std::size_t>(n);
  }
  size_ += off;
  return off;
}

Level LevelFromEnv(const char* value) {
  if (!value) return Level::kInfo;
  std::string_view v(value);
  // Checking the length first keeps "debug1" from matching.
  if (v.size() != 5) return Level::kInfo;
  for (std::size_t i = 0; i < 5; ++i) {
    char c = v[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != "debug"[i]) return Level::kInfo;
  }
  return Level::kDebug;
}

std::shared_ptr<Logger> Open(const std::string& data_root) {
  const Level level = LevelFromEnv(std::getenv("VUMO_LOG_LEVEL"));
  std::shared_ptr<Sink> sink;
  if (MakeDirs(data_root, 0700).ok()) {
    if (auto r = rotator::Open(data_root + "/" + kLogFile); r.ok()) {
      sink = std::make_shared<RotatorSink>(std::move(*r));
    }
  }
  if (!sink) sink = StderrSink();
  return std::make_shared<Logger>(std::move(sink), level);
}

}  // namespace vumo::applog
