#pragma once
// The list of files a nearby or one-time send offers: names and sizes, made
// from local paths on the sending side and checked on the receiving side
// with the same rules, so that both sides agree on what is acceptable.

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "protocol/nearby.hpp"

namespace vumo::app {

// The limits a caller sets on a manifest, and the error of the byte limit.
struct ManifestLimits {
  std::size_t max_files = 0;
  std::int64_t max_bytes = 0;  // for each file and for the sum
  std::string_view too_big;    // the code when a size or the sum goes past max_bytes
};

// A nearby send: 100 files, 4 GiB each and in total.
inline constexpr ManifestLimits kNearbyManifestLimits{100, std::int64_t{4} << 30, "nearby_too_big"};
// A one-time exchange: 100 files, 50 GiB each and in total.
inline constexpr ManifestLimits kOnceManifestLimits{100, std::int64_t{50} << 30, "once_too_big"};

// A name of a manifest entry is at most this many bytes.
inline constexpr std::size_t kMaxManifestName = 200;

struct CheckedManifest {
  std::vector<protocol::NearbyFile> files;  // as given
  std::int64_t total = 0;                   // the sum of the sizes
};

// Applies the rules file by file in order, the first failure winning: at
// least one file ("nearby_no_files"), at most max_files ("nearby_too_many"),
// each name 1 to 200 bytes with no "/", "\" or NUL that stays one component
// through SanitizeRelativePath ("nearby_name"), each size from 0 to
// max_bytes and the running sum never above it (limits.too_big).
Result<CheckedManifest> checkManifest(std::vector<protocol::NearbyFile> files, const ManifestLimits& limits);

struct SourceManifest {
  std::vector<protocol::NearbyFile> files;
  std::vector<std::string> paths;  // the cleaned source paths, in the same order
  std::int64_t total = 0;
};

// The manifest of local files: each path cleaned and examined through
// symbolic links ("nearby_source" when it cannot be, "nearby_no_folder" for
// a folder, "nearby_source" for anything but a regular file), named by
// uniqueName of its last element, then checkManifest with the limits.
Result<SourceManifest> manifestOf(const std::vector<std::string>& paths, const ManifestLimits& limits);

// The name, or the first of "stem (n)ext" for n = 2, 3, ... whose
// lower-cased form is not in `taken`; the lower-cased result is added to
// `taken`. The extension starts at the last "." (a name whose only "." is
// its first character is all extension), so a.txt, A.txt, a.txt become
// a.txt, A (2).txt, a (3).txt.
std::string uniqueName(std::string_view name, std::set<std::string>& taken);

}  // namespace vumo::app
