/*
 * Decides whether a sender may write into a share's folder, places the hidden part file there and
 * reaches it later. The target from authorizeDest goes into shareJob, which stores it in the job
 * as ids and an absolute part_path. createSharePart and removeSharePart then start from the job
 * alone: shareRoot looks the share up again and opens its folder anew, so a share removed in
 * between is noticed. requireShareWrite serves the sending side and asks only about the other
 * device's features.
 */
#include "app/shares/writes.hpp"

#include <fcntl.h>

#include <cerrno>

#include "app/common/names.hpp"
#include "app/common/paths.hpp"
#include "app/core/app.hpp"
#include "base/fsutil.hpp"

namespace vumo::app::shares {
namespace {

// An empty side adds no slash, so a file at the share's top gets no stray separator; a share at
// "/" gives "/a", not "//a".
std::string Join(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  std::string out(a);
  if (out.back() != '/') out += '/';
  out += b;
  return out;
}

}  // namespace

Result<std::optional<shareTarget>> authorizeDest(const ShareStore& shares, std::string_view sender,
                                                 const std::optional<protocol::ShareDest>& dest) {
  if (!dest) return std::optional<shareTarget>();
  auto dir = CleanDestDir(dest->dir);
  if (!dir) return Error("dest_invalid");
  auto share = shares.Get(dest->share);
  if (!share) return Error("share_missing");
  if (!share->AllowedFor(sender) || !share->WritableBy(sender)) return Error("share_read_only");
  ConfinedRoot root;
  if (ConfinedRoot::Open(share->path, root) != 0) return Error("share_missing");
  struct stat st {};
  // An empty dir means the share's own folder, looked up as ".". Only ENOENT counts as a missing
  // folder; a path running through a file, such as "file.txt/x", becomes "dest_invalid".
  if (int err = root.Stat(dir->empty() ? "." : *dir, true, st)) {
    return Error(err == ENOENT ? "folder_missing" : "dest_invalid");
  }
  if (!S_ISDIR(st.st_mode)) return Error("folder_missing");
  return std::optional<shareTarget>(shareTarget{std::move(*share), std::move(*dir)});
}

void shareJob(Job& job, const shareTarget& target, std::string_view name, std::string_view transfer_id) {
  const std::size_t slash = name.rfind('/');
  const std::string_view folders =
      slash == std::string_view::npos ? std::string_view() : name.substr(0, slash);
  const std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  // Dir "Photos" and name "trip/a.jpg" give "Photos/trip/" plus the part name of "a.jpg": only the
  // last component is renamed.
  const std::string rel = Join(Join(target.dir, folders), SharePartName(last, transfer_id));
  job.share_id = target.share.id;
  job.share_dir = target.dir;
  job.part_path = Join(target.share.path, rel);
  job.group_dir.clear();
}

Result<ShareRootRef> shareRoot(const ShareStore& shares, const Job& job) {
  auto share = shares.Get(job.share_id);
  if (!share) return Error("share_target_failed");
  // The part file must lie strictly inside the share's folder as it is
  // registered now; a share moved to another folder loses its part files.
  const std::string part = CleanPath(job.part_path);
  if (part.empty() || part.front() != '/' || part == share->path || !InsideDir(share->path, part)) {
    return Error("share_target_failed");
  }
  // Cuts the folder and its slash: for "/srv/s" the cut is at 7, so "/srv/s/a/b" gives "a/b". A
  // share at "/" is itself the slash, so one character goes.
  std::string rel = part.substr(share->path == "/" ? 1 : share->path.size() + 1);
  ShareRootRef ref{std::move(*share), ConfinedRoot(), std::move(rel)};
  // The share was moved into ref above, so its path must be read from there.
  if (ConfinedRoot::Open(ref.share.path, ref.root) != 0) return Error("share_target_failed");
  return ref;
}

Result<Fd> createSharePart(const ShareStore& shares, int flags, const Job& job) {
  auto ref = shareRoot(shares, job);
  if (!ref) return ref.error();
  const std::size_t slash = ref->rel.rfind('/');
  if (slash != std::string::npos) {
    const std::string dir = ref->rel.substr(0, slash);
    if (int err = ref->root.MkdirAll(dir, kShareDirMode)) return RootError("mkdir", dir, err);
  }
  Fd fd;
  if (int err = ref->root.OpenFile(ref->rel, flags, kSharePartMode, fd))
    return RootError("open", ref->rel, err);
  return fd;
}

void removeSharePart(const ShareStore& shares, const Job& job) {
  auto ref = shareRoot(shares, job);
  if (!ref) return;
  (void)ref->root.Remove(ref->rel);
}

boost::asio::awaitable<std::optional<ShareWriteRefusal>> requireShareWrite(App& app, std::string device,
                                                                           Job job) {
  std::optional<ShareWriteRefusal> refusal;
  if (job.share_id.empty()) co_return refusal;
  // Named before the co_await: g++ 12 destroys a temporary passed into a
  // co_await expression twice.
  std::string word = "share_write";
  const bool writes = co_await app.awaitFeature(device, std::move(word));
  if (writes) co_return refusal;
  // Looked at after the wait, so a hello that came meanwhile without the word counts as a
  // permanent refusal, not as silence.
  if (!app.hasFeatures(device)) {
    refusal = ShareWriteRefusal{"vumo_no_answer", 0};
  } else {
    refusal = ShareWriteRefusal{"vumo_share_write_unsupported", 1};
  }
  co_return refusal;
}

}  // namespace vumo::app::shares
