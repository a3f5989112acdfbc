#include "base/fsutil.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace vumo {

Error SysError(std::string_view op, std::string_view path, int err) {
  std::string detail(op);
  detail += ' ';
  detail += path;
  detail += ": ";
  detail += std::strerror(err);
  return Error("io_error", detail);
}

bool ReadFull(int fd, MutByteView out, std::int64_t at) {
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(at + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

int WriteFull(int fd, ByteView data) {
  std::size_t put = 0;
  while (put < data.size()) {
    const ssize_t n = ::write(fd, data.data() + put, data.size() - put);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    put += static_cast<std::size_t>(n);
  }
  return 0;
}

namespace {

Status SyncDir(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return SysError("open", dir, errno);
  const int rc = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  // Some file systems cannot flush a folder; the rename is all they offer.
  if (rc != 0 && err != EINVAL && err != ENOTSUP) return SysError("fsync", dir, err);
  return Ok();
}

}  // namespace

Status WriteFileAtomic(const std::string& path, std::string_view bytes, mode_t mode, mode_t dir_mode) {
  const std::string dir = DirOf(path);
  VUMO_TRY_STATUS(MakeDirs(dir, dir_mode));
  // A name of its own for every write: a second process (a command-line
  // launch beside the running instance) may write the same file at the same
  // time, and two writers sharing one temporary file would truncate each
  // other's bytes and rename them away. mkostemp creates it exclusively, 0600.
  std::string tmp = path + std::string(kAtomicTempSuffix) + "XXXXXX";
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return SysError("open", tmp, errno);
  Status st = Ok();
  if (const int err = WriteFull(fd, AsBytes(bytes)); err != 0) st = SysError("write", tmp, err);
  if (st.ok() && mode != 0600 && ::fchmod(fd, mode) != 0) st = SysError("chmod", tmp, errno);
  if (st.ok() && ::fsync(fd) != 0) st = SysError("fsync", tmp, errno);
  if (::close(fd) != 0 && st.ok()) st = SysError("close", tmp, errno);
  if (st.ok() && ::rename(tmp.c_str(), path.c_str()) != 0) st = SysError("rename", path, errno);
  if (!st.ok()) {
    // No later write reuses the name, so nothing else would clear it.
    ::unlink(tmp.c_str());
    return st;
  }
  // Without this a crash soon after could bring back the old file. The new
  // content is already in place when it fails; the error still says the
  // write is not known to be durable.
  return SyncDir(dir);
}

Status MakeDirs(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return SysError("mkdir", path, ENOTDIR);
  }
  // Create the parent first (the path without its last element and any
  // separators before it).
  std::size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  while (end > 0 && path[end - 1] != '/') --end;
  while (end > 1 && path[end - 1] == '/') --end;
  if (end > 0) {
    VUMO_TRY_STATUS(MakeDirs(path.substr(0, end), mode));
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int err = errno;
    // Someone else may have made it in the meantime.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
    return SysError("mkdir", path, err);
  }
  return Ok();
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t dotdots = 0;  // leading ".." elements of a relative path
  std::size_t pos = 0;
  while (pos < path.size()) {
    std::size_t next = path.find('/', pos);
    if (next == std::string_view::npos) next = path.size();
    std::string_view elem = path.substr(pos, next - pos);
    pos = next + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (parts.size() > dotdots) {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
        ++dotdots;
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

std::string FindExecutable(const std::string& name, const std::string& search) {
  std::size_t start = 0;
  while (start <= search.size()) {
    std::size_t colon = search.find(':', start);
    if (colon == std::string::npos) colon = search.size();
    std::string dir = search.substr(start, colon - start);
    start = colon + 1;
    if (dir.empty()) continue;
    std::string full = dir + "/" + name;
    struct stat st {};
    if (::stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(full.c_str(), X_OK) == 0)
      return full;
  }
  return "";
}

std::string DirOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseOf(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace vumo
