/*
 * Builds and checks the list of files a send offers. manifestOf turns local paths into entries,
 * takes each size from the file system, makes the names distinct through uniqueName, and passes
 * the result to checkManifest, which can also be called directly on a list from elsewhere. Either
 * way the first broken rule gives an error and no partial list.
 */
#include "app/nearby/manifest.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "app/common/names.hpp"
#include "base/fsutil.hpp"

namespace vumo::app {
namespace {

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool validName(std::string_view name) {
  if (name.empty() || name.size() > kMaxManifestName) return false;
  // The explicit length 3 keeps the NUL in the search set; a plain C string would end before it.
  if (name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) return false;
  auto clean = SanitizeRelativePath(name);
  return clean.ok() && clean->find('/') == std::string::npos;
}

}  // namespace

Result<CheckedManifest> checkManifest(std::vector<protocol::NearbyFile> files, const ManifestLimits& limits) {
  if (files.empty()) return Error("nearby_no_files");
  if (files.size() > limits.max_files) return Error("nearby_too_many");
  std::int64_t total = 0;
  for (const protocol::NearbyFile& f : files) {
    if (!validName(f.name)) return Error("nearby_name");
    // Compared before adding, so that a lying size cannot overflow the sum.
    if (f.size < 0 || f.size > limits.max_bytes || total > limits.max_bytes - f.size) {
      return Error(std::string(limits.too_big));
    }
    total += f.size;
  }
  return CheckedManifest{std::move(files), total};
}

Result<SourceManifest> manifestOf(const std::vector<std::string>& paths, const ManifestLimits& limits) {
  SourceManifest out;
  std::set<std::string> taken;
  for (const std::string& given : paths) {
    std::string path = CleanPath(given);
    struct stat st {};
    if (given.empty() || ::stat(path.c_str(), &st) != 0) return Error("nearby_source");
    if (S_ISDIR(st.st_mode)) return Error("nearby_no_folder");
    if (!S_ISREG(st.st_mode)) return Error("nearby_source");
    // The suffix is added before checkManifest counts bytes: a clashing 198-byte name becomes 202
    // bytes with " (2)" and fails as "nearby_name".
    out.files.push_back({uniqueName(BaseOf(path), taken), static_cast<std::int64_t>(st.st_size)});
    out.paths.push_back(std::move(path));
  }
  auto checked = checkManifest(std::move(out.files), limits);
  if (!checked) return checked.error();
  out.files = std::move(checked->files);
  out.total = checked->total;
  return out;
}

std::string uniqueName(std::string_view name, std::set<std::string>& taken) {
  std::string_view stem = name, ext;
  if (auto dot = name.rfind('.'); dot != std::string_view::npos) {
    stem = name.substr(0, dot);
    ext = name.substr(dot);
  }
  std::string candidate(name);
  // Each candidate is rebuilt from the original stem, so numbers never pile up as "a (2) (3).txt".
  for (int n = 2; taken.count(lowerASCII(candidate)); ++n) {
    candidate = std::string(stem) + " (" + std::to_string(n) + ")" + std::string(ext);
  }
  taken.insert(lowerASCII(candidate));
  return candidate;
}

}  // namespace vumo::app
