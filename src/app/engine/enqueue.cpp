/*
 * Turns local paths into queued outgoing jobs, in memory only. CollectPaths cleans the given
 * paths, makes a job for each regular file itself and hands each folder to collectFolder, which
 * appends to the same list, so the limit tested there also counts jobs made earlier in the call.
 * Both build their jobs with newOutgoingJob from what sourceInfoOf takes out of a stat result. A
 * bad path given by the caller fails the whole call, while an unusable entry met inside a folder
 * is passed over.
 */
#include "app/engine/enqueue.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <utility>

#include "app/common/tables.hpp"
#include "base/fsutil.hpp"

namespace vumo::app {
namespace {

std::string BaseName(const std::string& cleaned) {
  // The root has nothing after its last slash, so without this line its base name would be empty.
  if (cleaned == "/") return cleaned;
  auto slash = cleaned.rfind('/');
  return slash == std::string::npos ? cleaned : cleaned.substr(slash + 1);
}

std::string Join(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

Error SourceInvalid() { return Error("source_invalid"); }

struct DirEntry {
  std::string name;
  bool is_dir = false;
  bool is_link = false;
};

// The entries of a folder sorted by name, with whether each is a folder
// itself (a link is not) or a link. False when the folder cannot be read.
bool ReadSorted(const std::string& dir, std::vector<DirEntry>& out) {
  // The deleter closes the folder on every way out; unique_ptr does not call it for null, so a
  // failed opendir is fine.
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return false;
  out.clear();
  while (struct dirent* e = ::readdir(d.get())) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    bool is_link = e->d_type == DT_LNK;
    // Some file systems leave the type unset. lstat does not follow links, so a link to a folder
    // stays a link here and is not walked. If lstat fails, both flags stay false and the walk's
    // own stat decides.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      if (::lstat(Join(dir, name).c_str(), &st) == 0) {
        is_dir = S_ISDIR(st.st_mode);
        is_link = S_ISLNK(st.st_mode);
      }
    }
    out.push_back({std::move(name), is_dir, is_link});
  }
  // readdir promises no order. Names compare byte by byte, so "B.txt" comes before "a.txt".
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return true;
}

}  // namespace

SourceInfo sourceInfoOf(const struct stat& st) {
  return {static_cast<std::int64_t>(st.st_size),
          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000};
}

Job newOutgoingJob(std::string device_id, std::string source_path, std::string name, const SourceInfo& info,
                   std::string group_id, std::string group_name) {
  Job j;
  j.id = NewJobID();
  j.direction = std::string(kDirectionOut);
  j.vumo_id = std::move(device_id);
  j.name = std::move(name);
  j.size = info.size;
  j.mtime = info.mtime_ms;
  j.source_path = std::move(source_path);
  j.group_id = std::move(group_id);
  j.group_name = std::move(group_name);
  j.state = std::string(kJobQueued);
  return j;
}

bool ignoredName(std::string_view name) {
  return IsIgnoredName(name) || name.starts_with("._") || name.ends_with(".vumopart");
}

Result<SourceInfo> RegularFileInfo(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return SourceInvalid();
  return sourceInfoOf(st);
}

Status collectFolder(const std::string& device_id, const std::string& folder, std::vector<Job>& jobs,
                     std::size_t limit, const LinkAllowed& follow) {
  const std::string group_id = NewJobID();
  const std::string group_name = BaseName(CleanPath(folder));
  // An explicit stack, so that a deep tree cannot exhaust the call stack.
  struct Frame {
    std::string dir;
    std::string rel;  // the folder's path inside the walked folder, "" at the top
    std::vector<DirEntry> entries;
    std::size_t next = 0;
  };
  std::vector<Frame> stack;
  stack.push_back({folder, "", {}, 0});
  if (!ReadSorted(folder, stack.back().entries)) return Ok();  // unreadable: nothing from it
  while (!stack.empty()) {
    // `top` and `e` refer into the stack, and push_back may move its frames. That is why `path`
    // and `rel` are copies made before a sub-folder is pushed.
    Frame& top = stack.back();
    // A finished frame hands control back to its parent, whose `next` already points past this
    // sub-folder.
    if (top.next == top.entries.size()) {
      stack.pop_back();
      continue;
    }
    const DirEntry& e = top.entries[top.next++];
    const std::string path = Join(top.dir, e.name);
    const std::string rel = top.rel.empty() ? e.name : top.rel + "/" + e.name;
    if (e.is_dir) {
      Frame sub{path, rel, {}, 0};
      if (ReadSorted(path, sub.entries)) stack.push_back(std::move(sub));
      continue;  // `top` may be gone now
    }
    if (ignoredName(e.name)) continue;
    if (e.is_link && follow && !follow(path)) continue;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // Tested before the add: with a limit of 3, the third job fits and a fourth file fails. Jobs
    // already added stay in `jobs`; CollectPaths drops the list.
    if (jobs.size() >= limit) return Error("too_many_files");
    jobs.push_back(
        newOutgoingJob(device_id, path, group_name + "/" + rel, sourceInfoOf(st), group_id, group_name));
  }
  return Ok();
}

Result<std::vector<Job>> CollectPaths(const std::string& device_id, const std::vector<std::string>& paths,
                                      std::size_t limit, const LinkAllowed& follow) {
  std::vector<std::string> cleaned;
  cleaned.reserve(paths.size());
  // Loose files are counted in a pass of their own, because the first job already needs to know
  // whether there is a shared group. A path whose stat fails is not counted; the second pass
  // refuses it.
  int loose = 0;
  for (const std::string& p : paths) {
    cleaned.push_back(CleanPath(p));
    struct stat st {};
    if (::stat(cleaned.back().c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) ++loose;
  }
  const std::string loose_group = loose >= 2 ? NewJobID() : std::string();

  std::vector<Job> jobs;
  for (const std::string& path : cleaned) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return SourceInvalid();
    if (S_ISDIR(st.st_mode)) {
      VUMO_TRY_STATUS(collectFolder(device_id, path, jobs, limit, follow));
    } else if (S_ISREG(st.st_mode)) {
      jobs.push_back(newOutgoingJob(device_id, path, BaseName(path), sourceInfoOf(st), loose_group, ""));
    } else {
      return SourceInvalid();
    }
  }
  if (jobs.empty()) return Error("nothing_to_send");
  return jobs;
}

}  // namespace vumo::app
