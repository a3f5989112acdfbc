#include "app/common/freespace.hpp"

#include <sys/statvfs.h>
#include <unistd.h>

namespace vumo::app {

std::optional<std::uint64_t> FreeSpace(const std::string& path) {
  struct statvfs st;
  if (::statvfs(path.c_str(), &st) != 0) return std::nullopt;
  // f_bavail counts fragments of f_frsize bytes; f_bsize is only the
  // preferred I/O size, which some file systems report differently.
  const std::uint64_t unit = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
  return static_cast<std::uint64_t>(st.f_bavail) * unit;
}

std::optional<std::uint64_t> FreeSpaceFor(const std::string& dir) {
  std::string at = dir;
  for (;;) {
    if (::access(at.c_str(), F_OK) == 0) return FreeSpace(at);
    auto slash = at.rfind('/');
    if (slash == std::string::npos || at.empty()) return std::nullopt;
    at = slash == 0 ? std::string("/") : at.substr(0, slash);
    if (at == "/" && ::access("/", F_OK) != 0) return std::nullopt;
  }
}

}  // namespace vumo::app
