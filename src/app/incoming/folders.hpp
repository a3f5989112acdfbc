#pragma once
// Where a received file lands in the download folder. Files sent together
// carry one group id; when such a file's name has a folder part (a file of a
// sent folder), every file of the group goes into one folder chosen once per
// sending device and group, which never takes a name that exists already or
// that another group holds.

#include <set>
#include <string>
#include <string_view>

#include "app/core/app.hpp"
#include "app/store/jobstore.hpp"
#include "base/error.hpp"

namespace vumo::app::incoming {

// How many names freeDir tries before it gives up.
inline constexpr int kMaxFreeDirTries = 10000;

// The first of the path itself and "path (1)", "path (2)", ... that nothing
// on disk occupies (a status failure other than "does not exist" counts as
// occupied) and that is not in taken. Creates nothing. kPathLookupFailed
// when kMaxFreeDirTries names are all occupied.
Result<std::string> freeDir(const std::string& path, const std::set<std::string>& taken);

struct IncomingTarget {
  std::string path;       // where the file goes
  std::string group_dir;  // the group's folder, or empty
};

// The folder of a group: the one chosen before in this process, else the
// group_dir of the group's first incoming job from this device in the job
// store (so a restart keeps filling the same folder), else a free name for
// wanted (freeDir, with every folder chosen so far taken). Holds the cache's
// lock for its whole run. The folder is created later, with the first part
// file.
Result<std::string> groupDir(GroupFolders& cache, const JobStore& jobs, std::string_view device,
                             std::string_view group, const std::string& wanted);
Result<std::string> groupDir(App& app, std::string_view device, std::string_view group,
                             const std::string& wanted);

// The target of a received file with a sanitised name: with a group id and a
// folder part, the group's folder for the name's top folder, then the rest
// of the name; otherwise the download folder joined with the name. The
// caller still checks that the target lies inside the download folder.
Result<IncomingTarget> incomingTarget(GroupFolders& cache, const JobStore& jobs, const std::string& download,
                                      std::string_view device, std::string_view name, std::string_view group);
Result<IncomingTarget> incomingTarget(App& app, const std::string& download, std::string_view device,
                                      std::string_view name, std::string_view group);

}  // namespace vumo::app::incoming
