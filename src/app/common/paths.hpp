#pragma once
// Path questions asked before a received file is placed: whether a path stays
// inside its folder, and a free name next to one that is taken.

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace vumo::app {

// The failure of UniquePath when a candidate cannot be looked up for another
// reason than its absence (a folder that cannot be searched, a name too long).
inline constexpr std::string_view kPathLookupFailed = "path_lookup_failed";

// Whether path lies in folder or is folder itself, decided lexically (no file
// system access, symbolic links not resolved) and by whole components: "/a/b"
// is not inside "/a/bc". False when one is absolute and the other is not.
bool InsideDir(std::string_view folder, std::string_view path);

// The path itself when nothing exists there (a final symbolic link counts as
// existing), else the first free "stem (n)ext" beside it for n = 1, 2, ...
// The extension runs from the last "." of the last element unless that dot is
// its first character (".profile" has none). A lookup that fails for another
// reason than "does not exist" stops the search with kPathLookupFailed.
Result<std::string> UniquePath(std::string_view path);

}  // namespace vumo::app
