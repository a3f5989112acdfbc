#pragma once
// Part file names: an incoming file is written under a temporary name beside
// its final place and gets its final name only once it is verified. The name
// carries the first 8 characters of the transfer id, so two transfers of the
// same name never share a part file, and the sweeper can tell part files
// from anything else (IsPartFileName, tables.hpp).
//
//   download folder:  <final path>.<id8>.vumopart       photo.jpg.3f9a0c12.vumopart
//   shared folder:    .<final name>.<id8>.vumopart      .photo.jpg.3f9a0c12.vumopart
//
// Transfer ids are checked (IsValidId: 8 to 64 characters) before a part
// name is made from one.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vumo::app {

inline constexpr std::string_view kPartSuffix = ".vumopart";
inline constexpr std::size_t kPartIdChars = 8;

// The part file of a file received into the download folder.
std::string PartPath(std::string_view final_path, std::string_view transfer_id);
// The base name of the part file of a file received into a shared folder.
std::string SharePartName(std::string_view final_name, std::string_view transfer_id);
// The final name a part file's base name (or path) stands for: the
// ".<id8>.vumopart" cut off (and, in a share, the leading dot); none when
// the name is not such a part name.
std::optional<std::string> FinalNameOfPart(std::string_view part_name, bool in_share);

}  // namespace vumo::app
