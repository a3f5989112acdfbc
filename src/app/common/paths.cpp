#include "app/common/paths.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

namespace vumo::app {
namespace {

// The components of a lexically cleaned path: empty and "." pieces dropped,
// ".." resolved against the piece before it; a ".." at the root stays at the
// root, one at the start of a relative path is kept.
std::vector<std::string_view> CleanComponents(std::string_view path) {
  const bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view piece = path.substr(pos, slash - pos);
    pos = slash + 1;
    if (piece.empty() || piece == ".") continue;
    if (piece == "..") {
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(piece);
      }
      continue;
    }
    out.push_back(piece);
  }
  return out;
}

enum class Lookup { kAbsent, kPresent, kFailed };

Lookup LookUp(const std::string& path, int& err) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return Lookup::kPresent;
  err = errno;
  return err == ENOENT ? Lookup::kAbsent : Lookup::kFailed;
}

Error LookupError(const std::string& path, int err) {
  return Error(std::string(kPathLookupFailed), path + ": " + std::strerror(err));
}

}  // namespace

bool InsideDir(std::string_view folder, std::string_view path) {
  const bool folder_rooted = !folder.empty() && folder.front() == '/';
  const bool path_rooted = !path.empty() && path.front() == '/';
  if (folder_rooted != path_rooted) return false;
  const std::vector<std::string_view> base = CleanComponents(folder);
  const std::vector<std::string_view> target = CleanComponents(path);
  // Inside means the folder's components are a prefix of the path's; any
  // folder component left over would make the relative path climb with "..".
  if (base.size() > target.size()) return false;
  for (std::size_t i = 0; i < base.size(); ++i) {
    if (base[i] != target[i]) return false;
  }
  // A relative folder such as "." does not contain "../x".
  return base.size() == target.size() || target[base.size()] != "..";
}

Result<std::string> UniquePath(std::string_view path) {
  std::string candidate(path);
  int err = 0;
  switch (LookUp(candidate, err)) {
    case Lookup::kAbsent:
      return candidate;
    case Lookup::kFailed:
      return LookupError(candidate, err);
    case Lookup::kPresent:
      break;
  }

  const std::size_t slash = path.rfind('/');
  const std::string_view dir =
      slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1);
  const std::string_view name = path.substr(dir.size());
  std::size_t dot = name.rfind('.');
  if (dot == 0 || dot == std::string_view::npos) dot = name.size();
  const std::string_view stem = name.substr(0, dot);
  const std::string_view ext = name.substr(dot);

  // Every candidate is a distinct existing name, so the search ends: either at
  // a free name or, when the folder cannot be looked into, at the first error.
  for (std::uint64_t n = 1;; ++n) {
    candidate.assign(dir);
    candidate.append(stem);
    candidate.append(" (");
    candidate.append(std::to_string(n));
    candidate.append(")");
    candidate.append(ext);
    switch (LookUp(candidate, err)) {
      case Lookup::kAbsent:
        return candidate;
      case Lookup::kFailed:
        return LookupError(candidate, err);
      case Lookup::kPresent:
        break;
    }
  }
}

}  // namespace vumo::app
