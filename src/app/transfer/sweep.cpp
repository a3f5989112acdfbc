/*
 * Deletes abandoned part files from a set of folders, once or on a timer. Each sweep asks its
 * sources for the folders and the live part paths, then walks each distinct folder with a fresh
 * FolderSweep, which keeps its own counts of entries and removals. A file goes only if its name,
 * type, age and path all allow it; whatever cannot be opened, read or removed is skipped. The loop
 * alternates sleeping and sweeping until its context ends, so its sources must stay callable that
 * long.
 */
#include "app/transfer/sweep.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "app/common/tables.hpp"
#include "app/core/app.hpp"
#include "app/store/jobstore.hpp"
#include "base/fsutil.hpp"
#include "base/unique_fd.hpp"
#include "runtime/timer.hpp"

namespace vumo::app::transfer {

namespace asio = boost::asio;

namespace {

struct Entry {
  std::string name;
  // Only a hint: some file systems leave it DT_UNKNOWN, and Run then settles the type with
  // fstatat.
  unsigned char type = DT_UNKNOWN;
};

// Opens rel (a "/"-separated path below the root, "" for the root itself)
// one component at a time, never through a symbolic link.
UniqueFd OpenBelow(int root, const std::string& rel) {
  UniqueFd cur(::dup(root));
  if (!cur || rel.empty()) return cur;
  std::size_t start = 0;
  // For "a/b" the passes take "a" (start 0, end 1) and "b" (start 2, end 3); start then becomes 4,
  // past the size of 3, which ends the loop.
  while (start <= rel.size()) {
    std::size_t end = rel.find('/', start);
    if (end == std::string::npos) end = rel.size();
    std::string part = rel.substr(start, end - start);
    // O_NOFOLLOW guards only the last component of a path, which is why each component gets its
    // own openat.
    int fd = ::openat(cur.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return UniqueFd();
    cur.reset(fd);
    start = end + 1;
  }
  return cur;
}

// The entries of an open folder, in name order; the folder's descriptor
// stays usable.
bool List(int dir, std::vector<Entry>& out) {
  out.clear();
  // closedir closes the descriptor given to fdopendir, so that gets a duplicate. The two share one
  // read position: a folder must be opened anew before it is listed again.
  int fd = ::dup(dir);
  if (fd < 0) return false;
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return false;
  }
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    out.push_back(Entry{std::string(name), e->d_type});
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return true;
}

struct FolderSweep {
  const std::string& folder;
  const std::set<std::string>& live;
  runtime::WallTime now;
  std::size_t cap;
  applog::Logger& log;
  int removed = 0;
  std::size_t visited = 0;

  bool Full() const { return visited >= cap; }

  bool Old(const struct stat& st) const {
    auto mtime = runtime::WallTime(std::chrono::duration_cast<runtime::WallTime::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    // A time stamp later than now gives a negative age, so such a file stays.
    return now - mtime >= kPartMaxAge;
  }

  // One folder's files, then its sub-folders (in name order), depth first.
  void Run() {
    UniqueFd root(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root) return;
    visited = 1;  // the folder itself
    // A stack of paths, not of descriptors, so the number of open folders does not grow with the
    // tree.
    std::vector<std::string> pending{""};
    std::vector<Entry> entries;
    while (!pending.empty() && !Full()) {
      std::string rel = std::move(pending.back());
      pending.pop_back();
      UniqueFd dir = OpenBelow(root.get(), rel);
      if (!dir || !List(dir.get(), entries)) continue;
      std::vector<std::string> subdirs;
      for (const Entry& e : entries) {
        if (Full()) break;
        ++visited;
        bool part = IsPartFileName(e.name);
        // Saves a stat for ordinary files; a part name still gets one, since a folder may bear it.
        if (!part && e.type != DT_DIR && e.type != DT_UNKNOWN) continue;
        struct stat st {};
        if (::fstatat(dir.get(), e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        std::string child = rel.empty() ? e.name : rel + "/" + e.name;
        // Tested before the name, so a folder with a part name is entered and not unlinked.
        if (S_ISDIR(st.st_mode)) {
          subdirs.push_back(std::move(child));
          continue;
        }
        if (!part || !S_ISREG(st.st_mode) || !Old(st)) continue;
        if (live.count(CleanPath(folder + "/" + child)) > 0) continue;
        if (::unlinkat(dir.get(), e.name.c_str(), 0) != 0) continue;
        // Tested before the increment: counts 0 to 19 are logged, so 20 names at most.
        if (removed < kSweepLogEach) log.Info("abandoned partial file removed", {{"name", e.name}});
        ++removed;
      }
      // Deepest first, and each folder's sub-folders in name order.
      for (auto it = subdirs.rbegin(); it != subdirs.rend(); ++it) pending.push_back(std::move(*it));
    }
  }
};

}  // namespace

int SweepParts(const SweepSources& sources, runtime::WallTime now, applog::Logger& log) {
  std::vector<std::string> folders;
  if (sources.downloadDir) folders.push_back(sources.downloadDir());
  if (sources.shareFolders) {
    for (auto& f : sources.shareFolders()) folders.push_back(std::move(f));
  }
  // Read once, before the walks; a part file written after now is kept by its age.
  std::set<std::string> live;
  if (sources.liveParts) {
    for (const std::string& p : sources.liveParts()) live.insert(CleanPath(p));
  }
  std::set<std::string> seen;
  int total = 0;
  for (const std::string& raw : folders) {
    if (raw.empty()) continue;
    std::string folder = CleanPath(raw);
    // Merges paths that are equal once cleaned. A share inside the download folder is walked
    // again, but files already removed are gone and not counted twice.
    if (folder == "." || !seen.insert(folder).second) continue;
    FolderSweep sweep{folder, live, now, sources.entryCap, log};
    sweep.Run();
    total += sweep.removed;
  }
  if (total > 0) log.Info("abandoned partial files removed", {{"count", std::to_string(total)}});
  return total;
}

std::set<std::string> LiveParts(const JobStore& jobs) {
  std::set<std::string> live;
  jobs.ReadEach([&live](const Job& j) {
    if (j.part_path.empty() || j.state == kJobDone || j.state == kJobCanceled) return;
    live.insert(CleanPath(j.part_path));
  });
  return live;
}

asio::awaitable<void> partSweepLoop(runtime::Context ctx, SweepSources sources, runtime::WorkerPool* workers,
                                    std::shared_ptr<applog::Logger> log) {
  if (!log) log = applog::Default();
  runtime::Duration wait = kSweepFirst;
  for (;;) {
    Status slept = co_await runtime::Sleep(ctx, wait);
    if (!slept.ok()) co_return;
    runtime::WallTime now = ctx.clock().WallNow();
    auto sweep = [&sources, now, log] { return SweepParts(sources, now, *log); };
    if (workers) {
      (void)co_await runtime::RunOnWorker(*workers, sweep);
    } else {
      (void)sweep();
    }
    wait = kSweepEvery;
  }
}

SweepSources AppSweepSources(App& app) {
  SweepSources s;
  App* a = &app;
  // Read at each sweep, so a changed download folder counts from the next one. The application
  // must outlive these functions.
  s.downloadDir = [a] { return a->settings().Get().download_dir; };
  s.shareFolders = [a] {
    std::vector<std::string> out;
    for (const Share& share : a->shares().List()) out.push_back(share.path);
    return out;
  };
  s.liveParts = [a] { return LiveParts(a->jobs()); };
  return s;
}

asio::awaitable<void> partSweepLoop(App& app, runtime::Context ctx) {
  // (Named first: g++ 12 destroys a temporary passed by value to a
  // coroutine inside a co_await twice.)
  SweepSources sources = AppSweepSources(app);
  std::shared_ptr<applog::Logger> log = app.logger();
  co_await partSweepLoop(std::move(ctx), std::move(sources), app.workers(), std::move(log));
}

}  // namespace vumo::app::transfer
