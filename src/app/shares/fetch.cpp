#include "app/shares/fetch.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "app/core/app.hpp"
#include "app/shares/relpath.hpp"

namespace vumo::app::shares {
namespace {

std::string LastElement(const std::string& rel) {
  const std::size_t slash = rel.rfind('/');
  return slash == std::string::npos ? rel : rel.substr(slash + 1);
}

std::string JoinRel(const std::string& dir, const std::string& name) {
  return dir.empty() ? name : dir + "/" + name;
}

// The entries of a folder, sorted by name; false when it cannot be listed.
bool ListSorted(const ConfinedRoot& root, const std::string& rel, std::vector<RootEntry>& out) {
  if (root.List(rel, false, out) != 0) return false;
  std::sort(out.begin(), out.end(), [](const RootEntry& a, const RootEntry& b) { return a.name < b.name; });
  return true;
}

}  // namespace

Job fetchJob(const std::string& device, const Share& share, const std::string& rel, std::string name,
             const SourceInfo& info, std::string group_id, std::string group_name) {
  // source_path shows where the file lies; the sending goes by share and rel.
  Job j = newOutgoingJob(device, share.path + "/" + rel, std::move(name), info, std::move(group_id),
                         std::move(group_name));
  j.source_share = share.id;
  j.source_rel = rel;
  return j;
}

Status collectShareFolder(const std::string& device, const ConfinedRoot& root, const std::string& folder,
                          std::vector<Job>& jobs, const Share& share, std::size_t limit) {
  const std::string group_id = NewJobID();
  const std::string group_name = LastElement(folder);
  // An explicit stack, so that a deep tree cannot exhaust the call stack.
  struct Frame {
    std::string below;  // the folder's path below the fetched one, "" for it
    std::vector<RootEntry> entries;
    std::size_t next = 0;
  };
  std::vector<Frame> stack;
  stack.push_back({"", {}, 0});
  if (!ListSorted(root, folder, stack.back().entries)) return Ok();
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.entries.size()) {
      stack.pop_back();
      continue;
    }
    const RootEntry& e = top.entries[top.next++];
    const std::string below = JoinRel(top.below, e.name);
    const std::string rel = folder + "/" + below;
    if (S_ISDIR(e.type)) {
      Frame sub{below, {}, 0};
      if (ListSorted(root, rel, sub.entries)) stack.push_back(std::move(sub));
      continue;  // `top` may be gone now
    }
    if (ignoredName(e.name) || !S_ISREG(e.type)) continue;
    struct stat st {};
    if (root.Stat(rel, false, st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (jobs.size() >= limit) return Error("too_many_files");
    jobs.push_back(
        fetchJob(device, share, rel, group_name + "/" + below, sourceInfoOf(st), group_id, group_name));
  }
  return Ok();
}

Result<int> enqueueFromShare(App& app, const std::string& device, const std::vector<std::string>& paths,
                             const Share& share, std::size_t limit) {
  // No link anywhere: what is checked here is exactly what will be sent.
  ConfinedRoot root;
  if (ConfinedRoot::Open(share.path, root, ConfinedRoot::Links::kNone) != 0)
    return Error("share_entry_missing");
  auto top = topLevelPaths(paths);
  if (!top) return top.error();
  std::vector<Job> jobs;
  for (const std::string& rel : *top) {
    struct stat st {};
    if (root.Stat(rel, false, st) != 0) return Error("share_entry_missing");
    if (S_ISDIR(st.st_mode)) {
      VUMO_TRY_STATUS(collectShareFolder(device, root, rel, jobs, share, limit));
    } else if (S_ISREG(st.st_mode)) {
      if (jobs.size() >= limit) return Error("too_many_files");
      jobs.push_back(fetchJob(device, share, rel, LastElement(rel), sourceInfoOf(st), "", ""));
    } else {
      // A link, a pipe, a device, a socket.
      return Error("share_entry_missing");
    }
  }
  if (jobs.empty()) return Error("nothing_to_send");
  const int count = static_cast<int>(jobs.size());
  std::unordered_set<std::string> added;
  for (const Job& j : jobs) added.insert(j.id);
  app.jobs().Add(std::move(jobs));
  // The asking device is told they are queued: they must survive a crash
  // from now on.
  Status saved = app.jobs().Flush();
  if (!saved.ok()) {
    (void)app.jobs().RemoveWhere([&](const Job& j) { return added.count(j.id) > 0; });
    return saved.error();
  }
  app.log().Info("share fetch queued", {{"vumo", device}, {"share", share.id}, {"count", count}});
  app.Kick();
  return count;
}

}  // namespace vumo::app::shares
