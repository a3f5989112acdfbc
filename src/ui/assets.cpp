/*
 * Finds an embedded file by binary search over the sorted table.
 */
#include "ui/assets.hpp"

#include <algorithm>

namespace vumo::ui {

const Asset* FindAsset(AssetTable table, std::string_view name) {
  auto it = std::lower_bound(table.begin(), table.end(), name,
                             [](const Asset& a, std::string_view n) { return a.name < n; });
  // lower_bound may stop at a different, later name.
  if (it == table.end() || it->name != name) return nullptr;
  return &*it;
}

}  // namespace vumo::ui
