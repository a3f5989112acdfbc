/*
 * Reads whole files into memory, passes atomic writes on to the base library, and clears out
 * temporary files that such writes left behind. JSON is first serialised with indentation, then
 * escaped in place, and the resulting text is what gets written. The functions share no state; the
 * clean-up recognises leftovers by file name, type and age alone.
 */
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

Result<std::optional<std::string>> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return SysError("open", path, errno);
  }
  std::string out;
  struct stat st {};
  // The size is only a hint to save reallocations. The loop below reads until end of file, so a
  // failed fstat or a file that grows meanwhile still gives the full content.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out.reserve(static_cast<std::size_t>(st.st_size));
  }
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno.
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
  return WriteFileAtomic(path, bytes);
}

bool IsTempFileName(std::string_view name) {
  if (name.size() > 4 && name.ends_with(".tmp")) return true;
  const std::size_t at = name.rfind(kTempSuffix);
  // With ".tmp-" as the suffix, "settings.json.tmp-Ab3dE9" has it at 13 and 24 - 13 = 5 + 6, so it
  // matches. A name that starts with the suffix does not.
  return at != std::string_view::npos && at > 0 && name.size() - at == kTempSuffix.size() + 6;
}

void removeStaleTempFiles(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  // Owned by d: closedir closes it too.
  const int dfd = ::dirfd(d);
  const std::time_t now = std::time(nullptr);
  while (struct dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (!IsTempFileName(name)) continue;
    struct stat st {};
    // Without following links, a symlink counts as itself and is skipped, whatever it points to.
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
      // One byte becomes six; below, three become six.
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
          // Skips the other two bytes of the sequence; the loop steps past the first.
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
