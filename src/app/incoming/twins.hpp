#pragma once
// Duplicate detection for received files: before a verified file is
// published, an identical regular file already present under the target name
// or one of its numbered variants is reused instead of adding another copy.
// The file functions are passed in, so the same search runs on the plain
// file system (downloads) and inside a share's confined root.

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/shares/confined.hpp"

namespace vumo::app::incoming {

// How many names the twin search looks at: the target and 1,999 variants.
inline constexpr int kTwinCandidates = 2000;
// Each side of a comparison reads this much at a time.
inline constexpr std::size_t kCompareBlock = 64 * 1024;

// The status of an entry, a last link not followed: 0 or an errno value.
using StatFn = std::function<int(const std::string& path, struct stat& st)>;
// Opens a regular file for reading, a last link not followed: 0 or an errno.
using OpenFn = std::function<int(const std::string& path, shares::Fd& out)>;

struct FileOps {
  StatFn stat;
  OpenFn open;
};

// The plain file system (lstat; open without following a link, refusing
// anything but a regular file, never waiting on a pipe).
FileOps PlainFiles();
// The same inside a confined root; paths are relative to it. The root must
// outlive the functions.
FileOps RootFiles(const shares::ConfinedRoot& root);

// The numbered variant "stem (n)ext" of a path, in its folder: the extension
// runs from the last "." of the last element, unless that "." is its first
// character (".profile" has none). report.pdf, 3 -> report (3).pdf.
std::string numberedPath(std::string_view path, std::uint64_t n);

// Whether the two files hold the same bytes, read kCompareBlock at a time.
// False when either cannot be opened or read.
bool sameContent(const OpenFn& open, const std::string& a, const std::string& b);

// A regular file identical to the part file: the target itself, then its
// numbered variants first, first + 1, ... (kTwinCandidates names in all),
// stopping at the first name that cannot be looked up (a gap). Entries that
// are not regular files (links included) are passed over. None when the part
// file is not a regular file or nothing matches.
std::optional<std::string> existingTwin(const FileOps& ops, const std::string& part,
                                        const std::string& target, int first);

}  // namespace vumo::app::incoming
