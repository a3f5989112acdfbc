#pragma once
// For the fuzz targets of the nearby and one-time exchanges: what a manifest
// that passes checkManifest must hold, whoever sent it.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "app/common/names.hpp"
#include "app/nearby/manifest.hpp"

namespace vumo::app::fuzzing {

// A checked manifest names only files that stay one clean name in the
// receiving folder, with sizes that sum to its total within the limit.
// Aborts otherwise; returns the checked manifest, if any.
inline std::optional<CheckedManifest> CheckManifestHolds(const std::vector<protocol::NearbyFile>& files,
                                                         const ManifestLimits& limits) {
  auto checked = checkManifest(files, limits);
  if (!checked.ok()) return std::nullopt;
  auto fail = [](const char* what, const std::string& name) {
    std::fprintf(stderr, "%s: %s\n", what, name.c_str());
    std::abort();
  };
  std::int64_t sum = 0;
  for (const protocol::NearbyFile& f : checked->files) {
    auto clean = SanitizeRelativePath(f.name);
    if (!clean.ok() || clean->empty() || clean->find('/') != std::string::npos || *clean == "." ||
        *clean == "..")
      fail("a checked manifest names a file that is not one clean name", f.name);
    if (f.size < 0) fail("a checked manifest has a negative size", f.name);
    sum += f.size;
  }
  if (sum != checked->total || sum > limits.max_bytes) fail("a checked manifest's total is wrong", "");
  return std::move(*checked);
}

}  // namespace vumo::app::fuzzing
