#pragma once
// Files sent by a writer straight into a folder of one of this device's
// shares: the rules on the destination folder, the receiver's checks, where
// the part file of such a file lies (inside the share, hidden) and how it is
// reached (only through the share's folder opened as a confined root), and
// the sender's check that the owner takes such files at all. Publishing the
// finished file is in app/incoming (publish.hpp), shared with downloads.

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "app/common/names.hpp"
#include "app/common/partname.hpp"
#include "app/core/services.hpp"
#include "app/shares/confined.hpp"
#include "app/store/job.hpp"
#include "base/error.hpp"
#include "protocol/transfer.hpp"

namespace vumo::app {
class App;
}

namespace vumo::app::shares {

// Modes of what is created inside a share.
inline constexpr mode_t kShareDirMode = 0755;
inline constexpr mode_t kSharePartMode = 0644;

// A share this device received a file for, and the checked folder in it.
struct shareTarget {
  Share share;
  std::string dir;
};

// The receiver's checks of a destination, in order: the folder's name
// ("dest_invalid"), the share ("share_missing"), the sender being one of its
// writers ("share_read_only"), the share's folder opening as a confined root
// ("share_missing") and the destination folder existing there as a folder,
// links inside followed ("folder_missing"; another failure "dest_invalid").
// No destination: no target. Blocks on the disk.
Result<std::optional<shareTarget>> authorizeDest(const ShareStore& shares, std::string_view sender,
                                                 const std::optional<protocol::ShareDest>& dest);

// Aims an incoming job at the share: its part file lies in the destination
// folder, below the folders the (sanitised) name itself carries. Sets
// share_id, share_dir and part_path (absolute) and clears group_dir.
void shareJob(Job& job, const shareTarget& target, std::string_view name, std::string_view transfer_id);

// The share's folder opened as a confined root, with the part file's path
// inside it and the share as registered now.
struct ShareRootRef {
  Share share;
  ConfinedRoot root;
  std::string rel;
};

// Reaches a share job's part file: the share still exists, the part path
// lies inside its current folder, and the folder opens as a confined root.
// "share_target_failed" otherwise.
Result<ShareRootRef> shareRoot(const ShareStore& shares, const Job& job);

// Creates the part file's folders (0755) and opens the part file with the
// open flags (0644 when created), through the share's root. A link at the
// part file's name is never followed.
Result<Fd> createSharePart(const ShareStore& shares, int flags, const Job& job);

// Removes a share job's part file through the share's root; nothing when the
// root cannot be reached. Errors are ignored.
void removeSharePart(const ShareStore& shares, const Job& job);

// Why an upload into a share cannot be offered: kind 0 is transient (retried
// with back-off), kind 1 permanent.
struct ShareWriteRefusal {
  std::string code;
  int kind = 0;
};

// Before offering an outgoing job: one without a destination share passes;
// one with passes when the device announces "share_write" (asking it for a
// hello and waiting up to 1.5 s). Otherwise "vumo_no_answer" (transient)
// when the device announced no features at all, else
// "vumo_share_write_unsupported" (permanent).
boost::asio::awaitable<std::optional<ShareWriteRefusal>> requireShareWrite(App& app, std::string device,
                                                                           Job job);

}  // namespace vumo::app::shares
