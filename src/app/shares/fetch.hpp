#pragma once
// A fetch: another device asks for files and folders of one of this
// device's shares, and this device sends them to it as ordinary outgoing
// jobs. The paths are checked through the share's folder opened as a
// confined root that takes no link anywhere; a folder is walked in name
// order without following links, skipping the names never sent. Each job
// keeps the share and the file's path inside it, so that its sending opens
// the file the same way again and only while the share admits the device
// (source.hpp).

#include <cstddef>
#include <string>
#include <vector>

#include "app/core/services.hpp"
#include "app/engine/enqueue.hpp"
#include "app/shares/confined.hpp"
#include "app/store/job.hpp"
#include "base/error.hpp"

namespace vumo::app {
class App;
}

namespace vumo::app::shares {

// A job sending the share's file at rel (share-relative) to the device.
Job fetchJob(const std::string& device, const Share& share, const std::string& rel, std::string name,
             const SourceInfo& info, std::string group_id, std::string group_name);

// Appends a job for every regular file below the folder (share-relative,
// opened through root): one new group named after the folder's last
// element, each file named "<group name>/<path below the folder>". Folders
// that cannot be read, links, other non-regular entries, files whose status
// cannot be read and the names never sent are skipped. "too_many_files" when
// a file would be added to a list that already holds `limit` jobs.
Status collectShareFolder(const std::string& device, const ConfinedRoot& root, const std::string& folder,
                          std::vector<Job>& jobs, const Share& share, std::size_t limit = kMaxQueuedFiles);

// Queues the paths of the share for the device, all or nothing: the share's
// folder must open ("share_entry_missing"); the paths must pass
// topLevelPaths ("share_request_invalid"); each must be a folder or a
// regular file reached without a link ("share_entry_missing"); folders are
// collected; at least one file ("nothing_to_send"). The jobs are stored and
// on disk when it returns the number queued (the job store's write error
// otherwise, with nothing left queued). Blocks on the disk.
Result<int> enqueueFromShare(App& app, const std::string& device, const std::vector<std::string>& paths,
                             const Share& share, std::size_t limit = kMaxQueuedFiles);

}  // namespace vumo::app::shares
