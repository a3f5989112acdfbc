#pragma once
// Paths inside a share as other devices name them: "/"-separated, relative
// to the share's folder, "." for the folder itself. One rule cleans and
// checks every such path before any file operation; the operations then go
// through the share's folder opened as a confined root, so a path can never
// leave it whatever the rule let through.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace vumo::app::shares {

// The most paths one fetch may name.
inline constexpr std::size_t kMaxFetchPaths = 1000;

// "\" read as "/", separators trimmed at both ends, cleaned lexically; an
// empty path is the root ("."). Refused ("share_request_invalid"): a path
// that cleans to the root (a/..) or climbs above it (.., ../x), and one that
// is not valid UTF-8 or holds a NUL byte.
Result<std::string> shareRelPath(std::string_view path);

// The paths of a fetch, each cleaned by shareRelPath (one that is invalid
// or names the root itself fails the whole list), sorted byte-wise, without
// repeats and without paths that lie inside another one of the list.
Result<std::vector<std::string>> topLevelPaths(const std::vector<std::string>& paths);

}  // namespace vumo::app::shares
