#pragma once
// Snapshots of name indexes: each index saved as one file in the data root
// and loaded again the next time the share's index is made, so that a
// restart need not read every folder of a large share again (the staleness
// check then reads only what changed meanwhile).
//
// A snapshot file is one gzip stream (zlib, default level) holding one
// record, in a byte form only this program reads, written and read as a
// stream:
//
//   string  magic "vumo-search-index"
//   uvarint version (1)
//   string  the share's folder when the index was built
//   svarint when it was built (Unix ns)
//   uvarint number of folders, then each folder, in folderBefore order:
//     string  share-relative path
//     svarint modification time, svarint time it was read (Unix ns)
//     uvarint number of names, then each name as a string (byte order)
//     uvarint number of sub-folders, then each one's position as a uvarint
//
// where a uvarint is LEB128 (7 bits a byte, low bits first, at most 10
// bytes), an svarint the uvarint of its zig-zag form and a string a uvarint
// length and that many bytes. Nothing follows the last folder. Every count
// and length is checked against what may follow before anything is
// allocated for it; folded names are not stored but made again on load.

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/shares/name_index.hpp"
#include "base/error.hpp"

namespace vumo::app::shares {

inline constexpr std::string_view kSnapshotMagic = "vumo-search-index";
inline constexpr std::int64_t kSnapshotVersion = 1;
// The largest snapshot file (compressed), and all of them together.
inline constexpr std::int64_t kMaxSnapshotBytes = 96ll << 20;
inline constexpr std::int64_t kMaxSnapshotsTotal = 512ll << 20;
// The most bytes a snapshot inflates to: far above what 2,000,000 names of
// real folders take, far below what would strain memory.
inline constexpr std::int64_t kMaxSnapshotInflated = 256ll << 20;
// The longest name and share-relative path a snapshot may hold: a longer
// one cannot have been read through the share's folder.
inline constexpr std::size_t kMaxSnapshotName = 1024;
inline constexpr std::size_t kMaxSnapshotPath = 4096;
// A snapshot file is named after its share; temporary ones are
// "idx-<random>.tmp" beside them and go once an hour old.
inline constexpr std::string_view kSnapshotSuffix = ".idx";
inline constexpr std::int64_t kStrayTempNs = 3'600'000'000'000;

// The record of one index, as saved. The folders share their records with
// the index they were captured from.
struct indexSnapshot {
  std::string Magic;
  std::int64_t Version = 0;
  std::string Path;                 // the share's folder when the index was built
  std::int64_t BuiltAt = 0;         // Unix ns
  std::vector<indexedFolder> Dirs;  // every folder, "." included, in folderBefore order
};

// The snapshot of the index, under its lock (held by the caller); clears
// dirty (a write that then fails is retried only once a refresh finds
// changes again).
indexSnapshot snapshotOf(shareIndex& index);

// Writes the snapshot to path through a temporary file in its folder (made
// with its parents, mode 0700): gzip stream, flushed to disk, renamed into
// place. A file that would pass 96 MiB fails with "index_too_big"; nothing
// is left behind on any failure.
Status writeIndexSnapshot(const std::string& path, const indexSnapshot& snapshot);

// What a snapshot file holds once checked: its folders (in folderBefore
// order, not yet pruned) and when it says the index was built.
struct loadedSnapshot {
  std::vector<indexedFolder> dirs;
  std::int64_t builtAt = 0;
};

// Reads and checks a snapshot file: the open's error as it is; then
// "index_snapshot_bad" for anything wrong with the file (over 96 MiB, not
// a regular file, not gzip, damaged, truncated or followed by more bytes,
// inflating past 256 MiB, a wrong magic, version or share folder, a count
// or length beyond what may follow, folders out of order or without ".",
// more folders than the sub-folders named before them, a folder refused by
// restoreIndexedDir); "index_too_big" as soon as its
// names pass limit. inflate_limit is for tests.
Result<loadedSnapshot> readIndexSnapshot(const std::string& path, std::string_view share_path,
                                         std::size_t limit,
                                         std::int64_t inflate_limit = kMaxSnapshotInflated);

// The record of a stored folder, its folded names made again from the
// names; refused ("index_snapshot_bad") unless the sub-folder positions are
// strictly ascending and each below the number of names, and the names are
// what a folder read gives: strictly ascending in byte order, none empty,
// ".", "..", or holding "/" or a zero byte.
Result<indexedDir> restoreIndexedDir(std::int64_t modTime, std::int64_t scannedAt,
                                     const std::vector<std::string_view>& names,
                                     const std::vector<std::int64_t>& subdirs);

// Tidies the snapshot folder: a temporary file more than an hour old at now
// (Unix ns) goes, and so does the snapshot of a share not in known; then,
// while the snapshots of known shares pass 512 MiB together, the oldest
// (earliest modification time; of equal times, the first by name). Every
// failure is ignored.
void pruneSnapshots(const std::string& dir, const std::set<std::string>& known, std::int64_t now);

}  // namespace vumo::app::shares
