#pragma once
// Free space of the file system that holds a path, checked before receiving.

#include <cstdint>
#include <optional>
#include <string>

namespace vumo::app {

// Bytes available to an unprivileged user on the file system that holds path
// (available blocks times the block size); nothing when the query fails, and
// callers then skip their space check.
std::optional<std::uint64_t> FreeSpace(const std::string& path);

// The free space of the file system that will hold dir, which need not
// exist yet (its nearest existing parent is asked).
std::optional<std::uint64_t> FreeSpaceFor(const std::string& dir);

}  // namespace vumo::app
