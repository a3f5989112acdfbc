#pragma once
// The name index of one share: every folder of the share with the sorted
// names of its entries, their folded forms and the positions of its
// sub-folders, held in memory so that a search need not walk the disk. It is
// built by a small pool of workers, re-checked against the disk before it
// answers (only folders whose time changed are read again), and answers a
// search by walking its folders in memory, confirming every hit on disk.
//
// Paths are share-relative: "/"-separated, "." for the share's own folder,
// a name in folder p is p + "/" + name ("name" when p is "."). Times are
// Unix nanoseconds. Every disk access goes through the share's folder opened
// as a confined root that takes no link at all, so nothing reaches outside
// the share and a folder swapped for a link is not read through it.
//
// Memory: a folder is one block holding its name offsets, the positions of
// its sub-folders, its names and its folded names, so an index costs a few
// dozen bytes a name and two allocations a folder, not a string a name.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/shares/confined.hpp"
#include "app/shares/search.hpp"
#include "base/error.hpp"
#include "protocol/share.hpp"
#include "runtime/sync.hpp"

namespace vumo::app::shares {

// The most names one index holds.
inline constexpr std::size_t kIndexLimit = 2'000'000;
// How long a build may take, and a staleness check with its refresh.
inline constexpr std::int64_t kIndexBuildBudgetNs = 300'000'000'000;
inline constexpr std::int64_t kIndexRefreshBudgetNs = 8'000'000'000;
// A folder read within 2 s of its last change may have changed again in
// the same tick of its time stamp: it counts as stale until read later.
inline constexpr std::int64_t kIndexSettleNs = 2'000'000'000;

// One folder as it was read; never changed once made (a refresh replaces it).
// Copies share its one block, so a snapshot captures the folders of an index
// without copying their names, and they outlive a refresh that replaces them.
class indexedDir {
 public:
  // The folder's modification time when it was read, and the clock reading
  // taken just before it was opened.
  std::int64_t modTime = 0;
  std::int64_t scannedAt = 0;

  // The kept entries, sorted by name (byte order).
  std::size_t size() const { return n_; }
  std::string_view name(std::size_t i) const;
  // foldName of name(i): a view into blob().
  std::string_view folded(std::size_t i) const;
  // The folded names, each followed by one zero byte: one substring test a
  // word rejects a folder whose names cannot match.
  std::string_view blob() const { return {chars() + names_bytes_, blob_bytes_}; }
  // The positions of the entries that are folders, ascending.
  std::span<const std::int32_t> subdirs() const;
  bool isDir(std::size_t i) const;
  // Appends the positions of the names whose folded form holds every word,
  // ascending; nothing unless the blob holds every word. The first word is
  // sought through the blob once, so names without it cost nothing more:
  // put the word likeliest to be missing first.
  void matching(const std::vector<std::string>& words, std::vector<std::uint32_t>& out) const;
  // The position of the entry with this name, if any.
  std::optional<std::size_t> find(std::string_view name) const;
  // The bytes it holds on the heap.
  std::size_t heapBytes() const;

  // An entry to make a record of: its name (a view into memory the caller
  // keeps while make runs) and whether it is a folder.
  struct entry {
    std::string_view name;
    bool dir = false;
  };
  // The record of entries sorted by name (byte order).
  static indexedDir make(std::span<const entry> entries, std::int64_t modTime, std::int64_t scannedAt);

 private:
  const std::uint32_t* table() const { return arena_.get(); }
  const char* chars() const { return reinterpret_cast<const char*>(arena_.get() + 2 * n_ + k_); }

  // One block: the end offset of each name in the names, the end offset of
  // each folded name in the blob (its zero byte excluded), the sub-folder
  // positions, then the names and the blob back to back.
  std::shared_ptr<const std::uint32_t[]> arena_;
  std::uint32_t n_ = 0;
  std::uint32_t k_ = 0;
  std::uint32_t names_bytes_ = 0;
  std::uint32_t blob_bytes_ = 0;
};

// A folder of an index under its share-relative path.
struct indexedFolder {
  std::string path;
  indexedDir dir;
};

// The order of folders in an index: a folder first, then its contents
// (each sub-folder's path right after it and before the names that follow
// it), so a depth-first walk in name order is one pass from a folder's place
// and a folder's subtree is the run of paths after it.
bool folderBefore(std::string_view a, std::string_view b);

// Reads one folder: its status and entries, sorted; names never indexed,
// links and entries that are neither folders nor regular files are left
// out. A path that is no folder fails like a missing one (ENOENT); a listing
// that fails part way keeps what was listed, unless that is nothing. A
// folder of more than 2,000,000 names fails with "index_too_big".
Result<indexedDir> readIndexedDir(const ConfinedRoot& root, std::string_view path, std::int64_t scannedAt);

// The folders that a parallel scan read, in no particular order.
struct indexScanResult {
  std::vector<indexedFolder> found;
  std::size_t count = 0;         // names in them
  std::optional<Error> failure;  // what ended the scan, if anything did
};

// Reads the folders paths and every folder below them, with clamp(processors,
// 2, 8) workers. Fails with "index_too_big" past limit names,
// "index_root_missing" when "." cannot be read, "index_too_slow" once the
// clock passes deadline; any other folder that cannot be read is left out.
indexScanResult scanIndexTree(const ConfinedRoot& root, std::vector<std::string> paths, std::size_t limit,
                              const NanoClock& clock, std::int64_t deadline);

// The workers a scan or a staleness check uses: the processors this
// program may run on, at least 2 and at most 8.
std::size_t indexWorkers();

// The name index of one share. Every method runs with mu held by its
// caller, so a search never sees a half-built or half-refreshed index and
// the searches of one share run one at a time.
class shareIndex {
 public:
  // path: the share's folder; usedAt starts at now.
  explicit shareIndex(std::string path, std::size_t limit = kIndexLimit, std::int64_t now = SystemNanos());

  const std::string path;
  const std::size_t limit;
  // Set once loading or building has ended, whether it worked or not.
  runtime::Event ready;
  std::mutex mu;

  // Guarded by mu.
  std::optional<Error> err;  // the build's or the last refresh's failure
  // Every folder reachable from "." (which it holds whenever the index is
  // usable), in folderBefore order.
  std::vector<indexedFolder> dirs;
  std::size_t count = 0;       // names in dirs
  std::int64_t builtAt = 0;    // built, or loaded from a snapshot
  std::int64_t checkedAt = 0;  // last checked against the disk; 0 after a load
  bool dirty = false;          // holds changes its snapshot lacks

  // Not guarded: last use and last snapshot save (0 for never).
  std::atomic<std::int64_t> usedAt;
  std::atomic<std::int64_t> savedAt{0};

  // Scans the share from "." within budget; on failure nothing changes.
  Status build(const NanoClock& clock, std::int64_t budget);
  // The positions in dirs of the folders that changed on disk since they
  // were read (or were read too soon after a change); "index_too_slow" when
  // the check passes deadline.
  Result<std::vector<std::size_t>> staleDirs(const ConfinedRoot& root, const NanoClock& clock,
                                             std::int64_t deadline) const;
  // Reads the stale folders again, scans the sub-folders that are new, and
  // drops the folders no longer reached; within 8 s. On failure the folders
  // are left as they were.
  Status refresh(const ConfinedRoot& root, const NanoClock& clock);
  // Keeps exactly the folders reached from "." through their parents'
  // sub-folders, and recounts the names.
  void prune();

  // The hits for words below the folder start, ordered, with total their
  // number and next 0; partial when 8 s passed or more than 500 valid hits
  // were found. A hit whose status can no longer be read, or that is no
  // longer a folder or a regular file, is left out. nullopt when the index
  // does not hold start (the caller then walks the disk).
  std::optional<protocol::SearchResult> search(const ConfinedRoot& root, std::string_view start,
                                               const std::vector<std::string>& words,
                                               const NanoClock& clock) const;

  // Called for each name that holds every word, with its folder; false stops
  // the walk.
  using Visitor = std::function<bool(std::string_view folder, std::string_view name)>;
  // Visits the matching names below start depth first in name order, a
  // folder's own name before its contents; a folder whose blob lacks a word
  // costs one substring test. False when the visitor stopped it.
  bool walk(std::string_view start, const std::vector<std::string>& words, const Visitor& visit) const;

  // The folder at path, if the index holds it.
  const indexedDir* find(std::string_view folder) const;
  // The bytes the index holds on the heap.
  std::size_t heapBytes() const;
};

}  // namespace vumo::app::shares
