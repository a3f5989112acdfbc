/*
 * Turns a queued job into an open descriptor by narrowing step by step: the share's permission,
 * its folder, the file under it, then the file's type, size and time. The first failed step
 * decides the error code, so the order matters.
 */
#include "app/shares/source.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "app/engine/enqueue.hpp"
#include "app/shares/confined.hpp"

namespace vumo::app::shares {

Result<UniqueFd> openShareSource(const ShareStore& shares, const Job& job) {
  std::optional<Share> share = shares.Get(job.source_share);
  if (!share || !share->AllowedFor(job.vumo_id)) return Error("share_denied");
  ConfinedRoot root;
  if (ConfinedRoot::Open(share->path, root, ConfinedRoot::Links::kNone) != 0) return Error("source_missing");
  // Not blocking: a pipe put in the file's place must not hold the attempt.
  Fd fd;
  const int err = root.OpenFile(job.source_rel, O_RDONLY | O_NONBLOCK | O_NOCTTY, 0, fd);
  if (err == ENOENT || err == ENOTDIR || err == ELOOP || err == EXDEV || err == EINVAL) {
    return Error("source_missing");
  }
  if (err != 0) return Error("source_unreadable");
  struct stat st {};
  // Asking the descriptor, not the path, ties these checks to the very file that is handed out,
  // even if the name is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return Error("source_unreadable");
  const SourceInfo now = sourceInfoOf(st);
  if (now.size != job.size || now.mtime_ms != job.mtime) return Error("source_changed");
  const int flags = ::fcntl(fd.get(), F_GETFL);
  // Clears only O_NONBLOCK and keeps the other status flags.
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return Error("source_unreadable");
  return UniqueFd(fd.release());
}

}  // namespace vumo::app::shares
