/*
 * Chooses where received files go by looking at the disk, the cache and the job store, without
 * creating anything. incomingTarget splits the name and, for a grouped file with a folder part,
 * asks groupDir, which falls back on freeDir for a new group. The App overloads pass on the app's
 * own cache and job store.
 */
#include "app/incoming/folders.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <mutex>

#include "app/common/paths.hpp"
#include "base/fsutil.hpp"

namespace vumo::app::incoming {

Result<std::string> freeDir(const std::string& path, const std::set<std::string>& taken) {
  std::string candidate = path;
  for (int n = 0; n < kMaxFreeDirTries; ++n) {
    if (n > 0) candidate = path + " (" + std::to_string(n) + ")";
    struct stat st {};
    // lstat does not follow links, so even a dangling link occupies its name. errno is read right
    // after the failed call, before anything can change it.
    if (::lstat(candidate.c_str(), &st) != 0 && errno == ENOENT && !taken.contains(candidate))
      return candidate;
  }
  return Error(std::string(kPathLookupFailed), path + ": no free folder name");
}

Result<std::string> groupDir(GroupFolders& cache, const JobStore& jobs, std::string_view device,
                             std::string_view group, const std::string& wanted) {
  std::string key(device);
  key += '/';
  key += group;
  // Held from lookup to insertion, so two first files of a group cannot pick different folders.
  std::lock_guard lk(cache.mu);
  if (auto it = cache.dirs.find(key); it != cache.dirs.end()) return it->second;
  auto earlier = jobs.SelectFirst(
      [&](const Job& j) {
        return j.direction == kDirectionIn && j.vumo_id == device && j.group_id == group &&
               !j.group_dir.empty();
      },
      1);
  if (!earlier.empty()) {
    cache.dirs.emplace(key, earlier.front().group_dir);
    return earlier.front().group_dir;
  }
  std::set<std::string> taken;
  // Chosen folders may not exist on disk yet, so the disk alone would offer their names again.
  for (const auto& [k, dir] : cache.dirs) taken.insert(dir);
  auto dir = freeDir(wanted, taken);
  // A failure is not cached; the group's next file tries again.
  if (!dir) return dir.error();
  cache.dirs.emplace(std::move(key), *dir);
  return dir;
}

Result<std::string> groupDir(App& app, std::string_view device, std::string_view group,
                             const std::string& wanted) {
  return groupDir(app.groupFolders(), app.jobs(), device, group, wanted);
}

Result<IncomingTarget> incomingTarget(GroupFolders& cache, const JobStore& jobs, const std::string& download,
                                      std::string_view device, std::string_view name,
                                      std::string_view group) {
  // "Photos/sub/b.jpg" splits into "Photos", which the group's folder replaces, and "sub/b.jpg",
  // which is kept below it.
  const std::size_t slash = name.find('/');
  if (group.empty() || slash == std::string_view::npos) {
    return IncomingTarget{CleanPath(download + "/" + std::string(name)), ""};
  }
  auto dir =
      groupDir(cache, jobs, device, group, CleanPath(download + "/" + std::string(name.substr(0, slash))));
  if (!dir) return dir.error();
  return IncomingTarget{CleanPath(*dir + "/" + std::string(name.substr(slash + 1))), *dir};
}

Result<IncomingTarget> incomingTarget(App& app, const std::string& download, std::string_view device,
                                      std::string_view name, std::string_view group) {
  return incomingTarget(app.groupFolders(), app.jobs(), download, device, name, group);
}

}  // namespace vumo::app::incoming
