#include "app/store/jsonfile.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "base/fsutil.hpp"

namespace vumo::app {
namespace {

// The folder of a path, as the directory the rename happens in.
std::string DirOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Status WriteAll(int fd, std::string_view bytes, const std::string& path) {
  std::size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("write", path, errno);
    }
    off += static_cast<std::size_t>(n);
  }
  return Ok();
}

Status SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return SysError("open", dir, errno);
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  // Some file systems cannot flush a folder; the rename is all they offer.
  if (rc != 0 && err != EINVAL && err != ENOTSUP) return SysError("fsync", dir, err);
  return Ok();
}

}  // namespace

Result<std::optional<std::string>> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return SysError("open", path, errno);
  }
  std::string out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out.reserve(static_cast<std::size_t>(st.st_size));
  }
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return SysError("read", path, err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(out));
}

Status writeFileAtomic(const std::string& path, std::string_view bytes) {
  const std::string dir = DirOf(path);
  VUMO_TRY_STATUS(MakeDirs(dir, 0700));
  // A name of its own for every write: a second process (a command-line
  // launch beside the running instance) may write the same file at the same
  // time, and two writers sharing one temporary file would truncate each
  // other's bytes and rename them away. mkostemp creates it exclusively, 0600.
  std::string tmp = path + std::string(kTempSuffix) + "XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return SysError("open", tmp, errno);
  Status st = WriteAll(fd, bytes, tmp);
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

bool IsTempFileName(std::string_view name) {
  if (name.size() > 4 && name.ends_with(".tmp")) return true;
  const std::size_t at = name.rfind(kTempSuffix);
  return at != std::string_view::npos && at > 0 && name.size() - at == kTempSuffix.size() + 6;
}

void removeStaleTempFiles(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  const int dfd = ::dirfd(d);
  const std::time_t now = std::time(nullptr);
  while (struct dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (!IsTempFileName(name)) continue;
    struct stat st {};
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    // A file this young may belong to a write in progress in another
    // process; a later start clears it if it stays.
    if (now - st.st_mtime < kTempFileStale.count()) continue;
    ::unlinkat(dfd, e->d_name, 0);
  }
  ::closedir(d);
}

void EscapeHtmlInJson(std::string& text) {
  std::size_t extra = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '<' || c == '>' || c == '&') {
      extra += 5;
    } else if (c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
               (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
      extra += 3;
    }
  }
  if (extra == 0) return;
  std::string out;
  out.reserve(text.size() + extra);
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        if (c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
            (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
          out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
          i += 2;
        } else {
          out += c;
        }
    }
  }
  text = std::move(out);
}

std::string EncodeJsonFile(const json::Value& v) {
  std::string text = json::DumpIndented(v);
  EscapeHtmlInJson(text);
  return text;
}

}  // namespace vumo::app
