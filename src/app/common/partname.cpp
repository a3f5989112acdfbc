/*
 * Names a part file by adding a tail of fixed length to the final path, and cuts that tail off
 * again to get the path back.
 */
#include "app/common/partname.hpp"

namespace vumo::app {

namespace {

// The length of ".<8 characters>.vumopart".
constexpr std::size_t kTail = 1 + kPartIdChars + kPartSuffix.size();

}  // namespace

std::string PartPath(std::string_view final_path, std::string_view transfer_id) {
  std::string out(final_path);
  out += '.';
  out += transfer_id.substr(0, kPartIdChars);
  out += kPartSuffix;
  return out;
}

std::string SharePartName(std::string_view final_name, std::string_view transfer_id) {
  return "." + PartPath(final_name, transfer_id);
}

std::optional<std::string> FinalNameOfPart(std::string_view part_name, bool in_share) {
  // kTail is 1 + 8 + 9 = 18, so "photo.jpg.3f9a0c12.vumopart" with 27 characters has its dot at
  // index 9; the size test comes first because the subtraction would wrap on a shorter name.
  if (part_name.size() <= kTail || !part_name.ends_with(kPartSuffix) ||
      part_name[part_name.size() - kTail] != '.') {
    return std::nullopt;
  }
  std::string_view final_name = part_name.substr(0, part_name.size() - kTail);
  if (in_share) {
    if (!final_name.starts_with('.') || final_name.size() < 2) return std::nullopt;
    final_name.remove_prefix(1);
  }
  return std::string(final_name);
}

}  // namespace vumo::app
