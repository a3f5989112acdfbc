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
  Status collected = Ok();
  // A folder that cannot be listed, the fetched one included, adds nothing.
  (void)WalkTree(root, folder, [&](const std::string& in, const RootEntry& e) {
    if (S_ISDIR(e.type) || ignoredName(e.name) || !S_ISREG(e.type)) return walkStep::kGoOn;
    const std::string rel = JoinRel(in, e.name);
    struct stat st {};
    if (root.Stat(rel, false, st) != 0 || !S_ISREG(st.st_mode)) return walkStep::kGoOn;
    if (jobs.size() >= limit) {
      collected = Error("too_many_files");
      return walkStep::kStop;
    }
    const std::string below = rel.substr(folder.size() + 1);
    jobs.push_back(
        fetchJob(device, share, rel, group_name + "/" + below, sourceInfoOf(st), group_id, group_name));
    return walkStep::kGoOn;
  });
  return collected;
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
