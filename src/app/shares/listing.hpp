#pragma once
// Listing a folder of a share for another device: one page of 1,000
// entries in one of four orders, without what a browsing user is never
// shown (".DS_Store", "Thumbs.db", "desktop.ini", "._*", part files, links,
// pipes, devices and sockets). The folder is read through the share's
// folder opened as a confined root that takes no link anywhere, from one
// descriptor: the folder that is checked is the folder that is read.
// Folders of more than one page stay sorted in a small cache for two
// minutes, from which the following pages are served while the folder's
// modification time is unchanged.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/services.hpp"
#include "base/error.hpp"
#include "protocol/share.hpp"
#include "runtime/clock.hpp"

namespace vumo::app::shares {

// Entries of one page.
inline constexpr std::size_t kListingPage = 1000;
// Folders the cache keeps at most, and for how long after they were stored.
inline constexpr std::size_t kListingCacheFolders = 8;
inline constexpr std::int64_t kListingCacheLifeNs = 120'000'000'000;
// A folder read less than this long after its last change is never served
// from the cache: entries changed within the same tick of the file system's
// clock would not change its modification time.
inline constexpr std::int64_t kListingSettleNs = 2'000'000'000;

// The order words: "" (by name), "newest", "oldest", "largest"; any other
// word sorts by name.
std::string listingOrder(std::string_view sort);

// An entry with its lower-cased name, computed once before sorting.
struct keyedEntry {
  protocol::RemoteEntry entry;
  std::string lower;
};

// Listing order, first difference wins: folders first; by the sort word
// (later, earlier or larger first); lower-cased names (lowerName) byte-wise;
// the names byte-wise. A total order for the entries of one folder.
int compareKeyed(std::string_view sort, const keyedEntry& a, const keyedEntry& b);
// Search order (orderHits in search.hpp): the first three steps only, so two
// entries whose lower-cased names are equal compare as equal. Keyed entries,
// so that names are lower-cased once per hit rather than per comparison.
bool entryLess(const keyedEntry& a, const keyedEntry& b, std::string_view sort);
// The entries in the order of the sort word (a new list).
std::vector<protocol::RemoteEntry> sortEntries(std::vector<protocol::RemoteEntry> entries,
                                               std::string_view sort);

// One page of a sorted list: from offset (clamped to 0..n), at most 1,000
// entries; "next" the page's end while entries remain after it, else 0.
protocol::RemoteListing cutPage(const std::vector<protocol::RemoteEntry>& sorted, std::int64_t offset);

// Sorted listings of large folders, by share id, share folder and folder.
class listingCache {
 public:
  // The page when a record of the key was read at this modification time
  // at most two minutes ago, at least two seconds after that time, and
  // holds the list of this sort word.
  std::optional<protocol::RemoteListing> page(const std::string& key, std::int64_t mod_time,
                                              const std::string& sort, std::int64_t offset, std::int64_t now);
  // Keeps the sorted list: beside the key's other orders when its record is
  // of the same modification time and fresh; else in a new record, after
  // the key's old one and every stale one are gone and, with eight left,
  // the earliest stored.
  void store(const std::string& key, std::int64_t mod_time, const std::string& sort,
             std::vector<protocol::RemoteEntry> sorted, std::int64_t now);
  std::size_t size() const;

 private:
  struct cachedListing {
    std::string key;
    std::int64_t mod_time = 0;  // the folder's, Unix ns, when read
    std::int64_t read_at = 0;   // Unix ns
    std::map<std::string, std::shared_ptr<const std::vector<protocol::RemoteEntry>>> sorted;
  };
  mutable std::mutex mu_;
  std::deque<cachedListing> records_;  // earliest stored first
};

// What the owner knows when it lists: whether it can render video frames
// (only then are videos flagged as such).
struct listingEnv {
  bool videos = false;
};

// A folder's visible entries (unsorted) and its modification time in Unix
// ns. "share_request_invalid" for a bad path; "share_entry_missing" when the
// share's folder cannot be opened, the path is missing, not a folder or
// reached through a link, or the folder cannot be read. Entries whose status
// cannot be read are left out. Blocks on the disk.
struct dirListing {
  std::vector<protocol::RemoteEntry> entries;
  std::int64_t mod_time = 0;
};
Result<dirListing> readShareDir(std::string_view path, const Share& share, const listingEnv& env);

// The folder's modification time in Unix ns; none when the share's folder
// cannot be opened or the path is not a folder reached without a link.
std::optional<std::int64_t> dirModTime(std::string_view rel, const Share& share);

// One page of a folder: offset 0 always reads the folder afresh (and renews
// the cache for the pages after it); a later page comes from the cache when
// it can. A negative offset counts as 0, one past the end gives no entries.
// Blocks on the disk.
Result<protocol::RemoteListing> listSharePaged(std::string_view path, std::int64_t offset,
                                               std::string_view sort, runtime::Clock& clock,
                                               const Share& share, listingCache& cache,
                                               const listingEnv& env);

}  // namespace vumo::app::shares
