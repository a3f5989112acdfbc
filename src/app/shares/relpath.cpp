#include "app/shares/relpath.hpp"

#include <algorithm>
#include <set>

#include "base/fsutil.hpp"
#include "base/utf8.hpp"

namespace vumo::app::shares {
namespace {

Error Invalid() { return Error("share_request_invalid"); }

}  // namespace

Result<std::string> shareRelPath(std::string_view path) {
  std::string p(path);
  std::replace(p.begin(), p.end(), '\\', '/');
  const std::size_t first = p.find_first_not_of('/');
  if (first == std::string::npos) return std::string(".");
  p = p.substr(first, p.find_last_not_of('/') - first + 1);
  std::string clean = CleanPath(p);
  if (clean == "." || clean == ".." || clean.starts_with("../")) return Invalid();
  // A NUL byte names nothing on any file system.
  if (clean.find('\0') != std::string::npos || !utf8::Valid(clean)) return Invalid();
  return clean;
}

Result<std::vector<std::string>> topLevelPaths(const std::vector<std::string>& paths) {
  std::vector<std::string> cleaned;
  cleaned.reserve(paths.size());
  for (const std::string& p : paths) {
    auto rel = shareRelPath(p);
    if (!rel || *rel == ".") return Invalid();
    cleaned.push_back(std::move(*rel));
  }
  std::sort(cleaned.begin(), cleaned.end());
  // A folder sorts before what lies inside it, though not always right
  // before ("a-b" comes between "a" and "a/c"): every ancestor is looked up.
  std::set<std::string, std::less<>> kept;
  std::vector<std::string> out;
  for (std::string& p : cleaned) {
    bool inside = kept.count(p) > 0;
    for (std::size_t slash = p.find('/'); !inside && slash != std::string::npos;
         slash = p.find('/', slash + 1)) {
      inside = kept.count(std::string_view(p).substr(0, slash)) > 0;
    }
    if (inside) continue;
    kept.insert(p);
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace vumo::app::shares
