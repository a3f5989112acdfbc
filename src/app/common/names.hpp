#pragma once
// Rules that every file name and relative path from outside (another device,
// an upload) passes before anything is created on disk: the result is
// portable and, joined to a folder, never leaves it.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace vumo::app {

// The refusal of a name or path; the code travels to the other device as is.
inline constexpr std::string_view kNameInvalid = "name_invalid";
// Longest clean name segment, in bytes.
inline constexpr std::size_t kMaxSegmentBytes = 200;
// Most pieces a relative path may split into, empty pieces included.
inline constexpr std::size_t kMaxPathPieces = 64;

// Whether a name's part before its first ".", upper-cased, is one of the 22
// reserved device names (CON, PRN, AUX, NUL, COM1 to COM9, LPT1 to LPT9).
bool IsReservedDeviceName(std::string_view name);

// One name segment made safe: forbidden characters become "_", surrounding
// white space and trailing dots and spaces go, a reserved device name gets a
// leading "_". Empty, ".", ".." and over-long results are "name_invalid".
Result<std::string> cleanSegment(std::string_view name);

// A relative path from outside made safe: "\" counts as "/", empty pieces are
// skipped, every other piece goes through cleanSegment, and the pieces are
// joined with "/". More than 64 pieces, any refused piece or nothing left is
// "name_invalid". The result has no "." or ".." piece and is never absolute.
Result<std::string> SanitizeRelativePath(std::string_view path);

// The last element of a name given from outside, "\" counting as "/" (so
// "DCIM\IMG_1.jpg" is "IMG_1.jpg" and "DCIM/" is ""). Nothing is cleaned.
std::string LastNameElement(std::string_view name);

// Whether one folder name of a destination folder inside a share is
// acceptable as it stands (nothing is cleaned: the folder must exist): not
// empty, ".", ".." or over 200 bytes; not ending in "." or " "; none of the
// characters cleanSegment replaces; not a reserved device name.
bool validDestSegment(std::string_view segment);

// A destination folder inside a share, unchanged: "" is the share's root;
// otherwise at most 64 "/"-separated segments, each valid (so no leading,
// trailing or doubled "/"). "dest_invalid" otherwise.
Result<std::string> CleanDestDir(std::string_view dir);

}  // namespace vumo::app
