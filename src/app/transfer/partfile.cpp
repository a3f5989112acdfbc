#include "app/transfer/partfile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fsutil.hpp"

namespace vumo::app::transfer {

Result<UniqueFd> createPart(int flags, const Job& job) {
  if (job.part_path.empty()) return Error("write_failed", "no part path");
  std::size_t slash = job.part_path.rfind('/');
  if (slash != std::string::npos && slash > 0)
    VUMO_TRY_STATUS(MakeDirs(job.part_path.substr(0, slash), 0755));
  int fd = ::open(job.part_path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return SysError("open", job.part_path, errno);
  UniqueFd out(fd);
  // Only a regular file is written to (not a device or a named pipe that
  // happens to sit in the part file's place).
  struct stat st {};
  if (::fstat(fd, &st) != 0) return SysError("fstat", job.part_path, errno);
  if (!S_ISREG(st.st_mode)) return Error("io_error", "not a regular file: " + job.part_path);
  return out;
}

void removePart(const Job& job) {
  if (job.part_path.empty()) return;
  (void)::unlink(job.part_path.c_str());
}

}  // namespace vumo::app::transfer
