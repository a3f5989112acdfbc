#include "desktop/open.hpp"

#include "desktop/notify.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/fsutil.hpp"
#include "install/launch.hpp"

namespace vumo::desktop {
namespace {

// Appends one line in a single write, so records of several processes never
// mix.
Status Record(const char* path, const std::string& line) {
  int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return SysError("open", path, errno);
  std::string text = line + "\n";
  ssize_t n = ::write(fd, text.data(), text.size());
  int err = errno;
  ::close(fd);
  if (n != static_cast<ssize_t>(text.size())) return SysError("write", path, n < 0 ? err : EIO);
  return Ok();
}

const char* RecordPath() {
  const char* p = std::getenv(kRecordEnv);
  return p && *p ? p : nullptr;
}

}  // namespace

Status OpenURL(const std::string& url) {
  if (const char* rec = RecordPath()) return Record(rec, "open " + url);
  auto st = install::Launch("xdg-open", {url});
  if (!st.ok()) return Error("open_failed", st.error().detail());
  return Ok();
}

Status Notify(const std::string& title, const std::string& body) {
  if (const char* rec = RecordPath()) return Record(rec, "notify " + title + "\t" + body);
  auto st = install::Launch("notify-send", {title, body});
  if (!st.ok()) return Error("notify_failed", st.error().detail());
  return Ok();
}

}  // namespace vumo::desktop
