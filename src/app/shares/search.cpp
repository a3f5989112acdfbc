/*
 * Answers a name search by walking the share's folder on disk. Query and start path are checked
 * before the root is opened; then one callback filters the names, keeps the limits and turns
 * matches into hit records, which are sorted once the walk ends. The state of a search is local to
 * its call, so two searches share nothing here.
 */
#include "app/shares/search.hpp"

#include <algorithm>
#include <ctime>
#include <utility>

#include "app/engine/enqueue.hpp"
#include "app/media/kinds.hpp"
#include "app/shares/confined.hpp"
#include "app/shares/fold.hpp"
#include "app/shares/listing.hpp"
#include "app/shares/relpath.hpp"

namespace vumo::app::shares {
namespace {

Error Missing() { return Error("share_entry_missing"); }

}  // namespace

std::int64_t SystemNanos() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

protocol::RemoteEntry searchHit(std::string_view name, const struct stat& st, std::string parent,
                                bool video) {
  protocol::RemoteEntry e;
  e.name = std::string(name);
  e.dir = S_ISDIR(st.st_mode);
  // Whole seconds times 1000 plus the nanoseconds cut to milliseconds: 1'700'000'000 s and
  // 123'456'789 ns give 1'700'000'000'123.
  e.mtime = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
  if (!e.dir) {
    e.size = static_cast<std::int64_t>(st.st_size);
    e.image = media::IsPreviewable(name);
    e.video = video && media::IsVideo(name);
  }
  e.parent = std::move(parent);
  return e;
}

void orderHits(std::vector<protocol::RemoteEntry>& hits) {
  std::vector<keyedEntry> keyed;
  keyed.reserve(hits.size());
  for (protocol::RemoteEntry& e : hits) {
    // The key is taken before the entry is moved, since the move may leave its name empty.
    std::string lower = lowerName(e.name);
    keyed.push_back({std::move(e), std::move(lower)});
  }
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const keyedEntry& a, const keyedEntry& b) { return entryLess(a, b, "newest"); });
  hits.clear();
  for (keyedEntry& k : keyed) hits.push_back(std::move(k.entry));
}

Result<protocol::SearchResult> searchShare(std::string_view path, std::string_view query,
                                           const NanoClock& clock, const Share& share,
                                           std::size_t max_entries) {
  auto words = queryWords(query);
  if (!words) return words.error();
  auto start = shareRelPath(path);
  if (!start) return start.error();
  // No link anywhere, not even one that stays inside: a folder swapped for a
  // link while the walk is under way is not entered.
  ConfinedRoot root;
  if (ConfinedRoot::Open(share.path, root, ConfinedRoot::Links::kNone) != 0) return Missing();
  struct stat st {};
  if (root.Stat(*start, false, st) != 0 || !S_ISDIR(st.st_mode)) return Missing();

  const std::int64_t deadline = clock() + kSearchBudgetNs;
  const bool video = !media::ffmpegBinary().empty();
  protocol::SearchResult out;
  std::size_t visited = 0;
  const bool listed = WalkTree(root, *start, [&](const std::string& folder, const RootEntry& e) {
    if (ignoredName(e.name) || S_ISLNK(e.type)) return walkStep::kSkip;
    ++visited;
    // Counted before the test, so with a limit of 100 the 101st entry stops the walk. The hit test
    // comes before matching: a walk that ends right on its 500th hit stays complete. The clock is
    // read at every 256th entry, so a search may overrun its deadline by up to 255 entries.
    if (visited > max_entries || out.entries.size() >= kMaxSearchHits ||
        (visited % 256 == 0 && clock() > deadline)) {
      out.partial = true;
      return walkStep::kStop;
    }
    if (matchesAll(foldName(e.name), *words)) {
      struct stat est {};
      // An entry gone since it was listed fails here and is left out, as is a FIFO or a socket.
      if (root.Stat(JoinRel(folder, e.name), false, est) == 0 &&
          (S_ISDIR(est.st_mode) || S_ISREG(est.st_mode)))
        out.entries.push_back(searchHit(e.name, est, folder == "." ? "" : folder, video));
    }
    // Folders are walked into whether they matched or not.
    return walkStep::kGoOn;
  });
  if (!listed) return Missing();
  orderHits(out.entries);
  out.total = static_cast<std::int64_t>(out.entries.size());
  out.next = 0;
  return out;
}

}  // namespace vumo::app::shares
