/*
 * Reads and writes the small JSON file that holds the serving instance's address and token, and
 * draws new tokens. Reading turns every failure into nullopt, while writing reports the first
 * system error.
 */
#include "uiinfo.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "app/store/jsonfile.hpp"
#include "base/fsutil.hpp"
#include "crypto/encoding.hpp"
#include "crypto/random.hpp"

namespace vumo::cmd {

std::optional<UIInfo> readUIInfo(const std::string& root) {
  auto text = app::readFile(root + "/" + kUIInfoFile);
  if (!text.ok() || !text->has_value()) return std::nullopt;
  auto info = json::DecodeFile<UIInfo>(**text);
  if (!info.ok() || info->token.empty()) return std::nullopt;
  return *info;
}

Status writeUIInfo(const std::string& root, const UIInfo& info) {
  const std::string path = root + "/" + kUIInfoFile;
  const std::string bytes = json::EncodeCompact(info);
  // O_NOFOLLOW makes the open fail when the path is a symbolic link, so the token is not written
  // through it.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return SysError("open", path, errno);
  Status st = Ok();
  // The mode given to open counts only for a newly created file; an existing one is narrowed here,
  // before any byte is written.
  if (::fchmod(fd, 0600) != 0) st = SysError("chmod", path, errno);
  std::size_t done = 0;
  while (st.ok() && done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      st = SysError("write", path, errno);
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0 && st.ok()) st = SysError("close", path, errno);
  return st;
}

std::string newToken() {
  auto raw = crypto::RandomArray<24>();
  return crypto::HexEncode(raw);
}

}  // namespace vumo::cmd
