#pragma once
// The folder chooser of headless mode, where the person using the interface
// sits at another computer: starting folders, the subfolders of a folder
// page by page, and new folders, always inside the share root when one is
// set.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "json/json.hpp"

namespace vumo::ui {

// Folders in one page of a listing.
inline constexpr std::size_t kBrowsePage = 200;
// A folder's has_children looks at this many of its entries at most.
inline constexpr std::size_t kBrowseProbe = 64;
inline constexpr std::size_t kBrowseMaxPath = 4096;
inline constexpr std::size_t kFolderNameMax = 255;

struct BrowseRoot {
  std::string name;
  std::string path;
  friend bool operator==(const BrowseRoot&, const BrowseRoot&) = default;
};
VUMO_JSON_FIELDS(BrowseRoot, json::F("name", &R::name), json::F("path", &R::path))

struct BrowseEntry {
  std::string name;
  std::string path;  // the listed folder joined with the name, links not resolved
  bool has_children = false;
  bool readable = false;
};
VUMO_JSON_FIELDS(BrowseEntry, json::F("name", &R::name), json::F("path", &R::path),
                 json::F("has_children", &R::has_children), json::F("readable", &R::readable))

struct BrowseResponse {
  std::string path;
  std::string parent;
  std::vector<BrowseRoot> roots;
  std::vector<BrowseEntry> entries;
  std::int64_t next = 0;
  bool readable = true;
};
VUMO_JSON_FIELDS(BrowseResponse, json::F("path", &R::path), json::F("parent", &R::parent),
                 json::F("roots", &R::roots, json::kOmitEmpty),
                 json::F("entries", &R::entries, json::kEmptyArray), json::F("next", &R::next),
                 json::F("readable", &R::readable))

// Whether a path may be used by the interface (the share root's rule).
using PathAllowed = std::function<bool(const std::string&)>;

// 1 to kBrowseMaxPath bytes, no zero byte, beginning with "/".
bool validBrowsePath(std::string_view path);
// A name for a new folder: not empty, no white space at either end, at most
// kFolderNameMax bytes, not "." or "..", none of / \ NUL : * ? " < > |.
bool validFolderName(std::string_view name);

// The folder the path names, links resolved; else the error code:
// "browse_invalid", "browse_missing", "browse_denied" or
// "path_outside_share_root".
Result<std::string> resolveBrowse(std::string_view path, const PathAllowed& allowed);
// The HTTP status of a browse error code.
int browseStatus(std::string_view code);

// Starting folders: with a share root only that root; otherwise the
// download folder, the usual places of a server's disks, the working
// directory and "/", each once and only when it may be browsed.
std::vector<BrowseRoot> browseRoots(const std::string& share_root, const std::string& download_dir,
                                    const PathAllowed& allowed);

// Whether the folder has a subfolder among its first kBrowseProbe entries,
// and whether it could be read.
struct Subdirs {
  bool has = false;
  bool readable = false;
};
Subdirs hasSubdirs(const std::string& folder);

// One page of the visible subfolders of a resolved folder, from position
// offset in the order of their lower-cased names.
BrowseResponse listFolder(const std::string& folder, std::int64_t offset, const PathAllowed& allowed);

// The name in lower case, as far as the C library's UTF-8 tables know;
// bytes that are not UTF-8 are kept.
std::string LowerName(std::string_view name);

}  // namespace vumo::ui
