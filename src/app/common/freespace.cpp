#include "app/common/freespace.hpp"

#include <sys/statvfs.h>

namespace vumo::app {

std::optional<std::uint64_t> FreeSpace(const std::string& path) {
  struct statvfs st;
  if (::statvfs(path.c_str(), &st) != 0) return std::nullopt;
  // f_bavail counts fragments of f_frsize bytes; f_bsize is only the
  // preferred I/O size, which some file systems report differently.
  const std::uint64_t unit = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
  return static_cast<std::uint64_t>(st.f_bavail) * unit;
}

}  // namespace vumo::app
