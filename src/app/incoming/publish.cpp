#include "app/incoming/publish.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

#include "app/common/partname.hpp"
#include "app/incoming/twins.hpp"
#include "app/shares/writes.hpp"
#include "base/fsutil.hpp"

namespace vumo::app::incoming {
namespace {

std::string Join(const std::string& folder, const std::string& rel) {
  if (folder == "/") return "/" + rel;
  return folder + "/" + rel;
}

// A part path that does not carry the job's suffix would be its own "twin"
// and be removed as a duplicate of itself; it is refused instead.
Error NotAPartFile(const std::string& path) { return SysError("publish", path, EINVAL); }

Result<std::string> publishDownload(const Job& job) {
  const std::string final_path = StripPartSuffix(job.part_path, job.id);
  if (final_path == job.part_path) return NotAPartFile(job.part_path);
  if (auto twin = existingTwin(PlainFiles(), job.part_path, final_path, 1)) {
    ::unlink(job.part_path.c_str());
    return *twin;
  }
  return renameToFree([&](const std::string& to) { return renamePlainNoReplace(job.part_path, to); },
                      final_path, 1);
}

Result<std::string> publishShared(const ShareStore& shares, const Job& job) {
  auto ref = shares::shareRoot(shares, job);
  if (!ref) return ref.error();
  std::string final_rel = StripPartSuffix(ref->rel, job.id);
  if (final_rel == ref->rel) return NotAPartFile(job.part_path);
  const std::size_t base = final_rel.rfind('/') == std::string::npos ? 0 : final_rel.rfind('/') + 1;
  if (final_rel.compare(base, 1, ".") == 0) final_rel.erase(base, 1);

  const shares::ConfinedRoot& root = ref->root;
  if (auto twin = existingTwin(RootFiles(root), ref->rel, final_rel, 2)) {
    (void)root.Remove(ref->rel);
    return Join(ref->share.path, *twin);
  }
  auto placed =
      renameToFree([&](const std::string& to) { return root.RenameNoReplace(ref->rel, to); }, final_rel, 2);
  if (!placed) return placed.error();
  if (job.mtime > 0) {
    const timespec t{static_cast<time_t>(job.mtime / 1000), static_cast<long>(job.mtime % 1000) * 1000000L};
    // The file is in place whatever its times; a failure here loses nothing.
    (void)root.SetTimes(*placed, t, t);
  }
  return Join(ref->share.path, *placed);
}

}  // namespace

// Without the flag, a hard link fails on a taken name just the same.
int renamePlainNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  const int err = errno;
  if (err != EINVAL && err != ENOSYS) return err;
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

std::string StripPartSuffix(std::string_view part_path, std::string_view transfer_id) {
  std::string suffix = ".";
  suffix += transfer_id.substr(0, 8);
  suffix += kPartSuffix;
  if (part_path.size() > suffix.size() && part_path.ends_with(suffix)) {
    return std::string(part_path.substr(0, part_path.size() - suffix.size()));
  }
  return std::string(part_path);
}

Result<std::string> renameToFree(const std::function<int(const std::string& to)>& rename,
                                 const std::string& target, int first) {
  // Each EEXIST is a distinct name that exists, so the search ends at a free
  // name or at another error (a name grown too long among them).
  for (std::uint64_t n = 0;; ++n) {
    const std::string candidate =
        n == 0 ? target : numberedPath(target, static_cast<std::uint64_t>(first) + n - 1);
    const int err = rename(candidate);
    if (err == 0) return candidate;
    if (err != EEXIST) return SysError("rename", candidate, err);
  }
}

Result<std::string> publishPart(std::mutex& drop_mu, const ShareStore& shares, const Job& job) {
  std::lock_guard lk(drop_mu);
  if (!job.share_id.empty()) return publishShared(shares, job);
  return publishDownload(job);
}

Result<std::string> publishPart(App& app, const Job& job) {
  return publishPart(app.dropMu(), app.shares(), job);
}

}  // namespace vumo::app::incoming
