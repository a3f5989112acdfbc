#pragma once
// The sender's side of a file fetched from one of this device's shares: at
// every attempt the share must still admit the device that asked for it,
// and the file is opened through the share's folder, no link followed
// anywhere on the way, and checked on the opened descriptor. A file or
// folder swapped for a link after the fetch was queued is therefore never
// followed out of the share, and a device taken off the share gets nothing
// more from it.

#include "app/core/services.hpp"
#include "app/store/job.hpp"
#include "base/error.hpp"
#include "base/unique_fd.hpp"

namespace vumo::app::shares {

// Opens the job's file for reading: "share_denied" when its share is gone or
// no longer admits the job's device; "source_missing" when the share's
// folder, the file or any folder on the way is missing or is a link;
// "source_unreadable" when it is no regular file or cannot be read;
// "source_changed" when its size or modification time (whole milliseconds)
// differ from the job's. Blocks on the disk.
Result<UniqueFd> openShareSource(const ShareStore& shares, const Job& job);

}  // namespace vumo::app::shares
