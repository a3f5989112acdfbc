#pragma once
// How files to send become outgoing jobs: local paths (single files and
// whole folders), and the rules the folder walk follows. The jobs made here
// are not stored yet; the engine stores them all at once.

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/store/job.hpp"
#include "base/error.hpp"

namespace vumo::app {

// The most jobs one call may queue.
inline constexpr std::size_t kMaxQueuedFiles = 100000;

// What a job needs of a source file.
struct SourceInfo {
  std::int64_t size = 0;
  std::int64_t mtime_ms = 0;  // Unix milliseconds
};

// The size and modification time (whole milliseconds) of a file's status.
SourceInfo sourceInfoOf(const struct stat& st);

// Whether a symbolic link met in a folder walk may be followed, given the
// link's path; an empty rule follows every link (to a file).
using LinkAllowed = std::function<bool(const std::string& link_path)>;

// A new outgoing job, "queued", with a fresh id; every other field empty.
Job newOutgoingJob(std::string device_id, std::string source_path, std::string name, const SourceInfo& info,
                   std::string group_id, std::string group_name);

// Names a folder walk never sends: the table of names never sent,
// AppleDouble files ("._…") and part files of incoming transfers.
bool ignoredName(std::string_view name);

// The source's size and modification time, following symbolic links;
// "source_invalid" when the lookup fails or it is not a regular file.
Result<SourceInfo> RegularFileInfo(const std::string& path);

// Adds a job for every file under the folder, walked in lexical order (each
// folder's entries sorted by name, sub-folders walked where they fall):
// one new group for the folder, named after its base name, and each file
// named "<group name>/<path inside the folder>". Skips ignored names,
// entries that are not regular files once links are followed (links to
// folders are not walked), links that `follow` refuses, and folders that
// cannot be read. Fails with "too_many_files" when a file would be added
// to a list that already holds `limit` jobs.
Status collectFolder(const std::string& device_id, const std::string& folder, std::vector<Job>& jobs,
                     std::size_t limit = kMaxQueuedFiles, const LinkAllowed& follow = {});

// The jobs for a selection of local paths, each cleaned lexically: a
// regular file becomes one job named by its base name, a folder adds its
// files (collectFolder, with `follow`). Two or more given files share one new group id
// without a name. "source_invalid" for a path that does not exist or is
// neither a regular file nor a folder, "nothing_to_send" when no job
// results, or the folder walk's error; nothing is returned then. Blocks on
// the disk.
Result<std::vector<Job>> CollectPaths(const std::string& device_id, const std::vector<std::string>& paths,
                                      std::size_t limit = kMaxQueuedFiles, const LinkAllowed& follow = {});

}  // namespace vumo::app
