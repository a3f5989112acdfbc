/*
 * Answers name searches of a share from an index held in memory, and walks the disk when no usable
 * one exists. A search fetches the index, waits briefly for its ready event, then refreshes and
 * searches it on a worker. fetch registers a new index at once and starts a thread that loads or
 * builds it, sets ready and drops it on failure. mu_ guards the maps and the sweep, loaders_mu_
 * the threads, and an index's own mu its content. fetch can take mu_ while holding loaders_mu_, so
 * the reverse nesting would risk deadlock.
 */
#include "app/shares/index_registry.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <limits>
#include <system_error>
#include <utility>

#include "app/core/app.hpp"
#include "app/shares/confined.hpp"
#include "app/shares/fold.hpp"
#include "app/shares/index_snapshot.hpp"
#include "app/shares/relpath.hpp"
#include "app/shares/search.hpp"
#include "app/shares/sessions.hpp"
#include "runtime/context.hpp"
#include "runtime/sync.hpp"

namespace vumo::app::shares {
namespace {

namespace asio = boost::asio;

Error Missing() { return Error("share_entry_missing"); }

// What a stopping registry's builds read from their clock: past every
// deadline, so that a scan gives up at its next folder.
constexpr std::int64_t kPastEveryDeadline = std::numeric_limits<std::int64_t>::max() / 2;

// The answer of the share's index, on the worker: "share_entry_missing"
// when the share's folder or the start folder is missing or no folder; none
// when the index cannot answer (it failed, or lacks the start folder), and
// the walk search must.
Result<std::optional<protocol::SearchResult>> AnswerFromIndex(shareIndexes& indexes,
                                                              const std::shared_ptr<shareIndex>& index,
                                                              const std::string& start,
                                                              const std::vector<std::string>& words,
                                                              const NanoClock& clock, const Share& share) {
  // Both folders are checked on disk before the index is locked, so a missing folder is reported
  // as such and does not count against the index.
  ConfinedRoot root;
  if (ConfinedRoot::Open(share.path, root, ConfinedRoot::Links::kNone) != 0) return Missing();
  struct stat st {};
  if (root.Stat(start, false, st) != 0 || !S_ISDIR(st.st_mode)) return Missing();

  // Copies made under the lock, because the index is shared and its err may not be read once the
  // lock is released.
  std::optional<Error> failed;
  std::optional<protocol::SearchResult> hits;
  bool old = false;
  {
    // Held through refresh and search, so searches of the same share take turns on its index.
    std::lock_guard lock(index->mu);
    try {
      if (!index->err) {
        // Strictly older: an index built exactly 6 h ago still counts as young, one built 6 h and
        // 1 s ago as old.
        old = clock() - index->builtAt > kIndexMaxAgeNs;
        // An index loaded from a snapshot has checkedAt 0, so this holds at its first search and
        // the disk is compared before it answers.
        if (clock() - index->checkedAt > kIndexRecheckNs) {
          Status refreshed = index->refresh(root, clock);
          if (!refreshed.ok()) index->err = refreshed.error();
        }
      }
      if (!index->err) hits = index->search(root, start, words, clock);
    } catch (const std::bad_alloc&) {
      // More than this process can hold.
      index->err = Error("index_too_big");
    }
    failed = index->err;
  }
  // An empty optional, unlike an error, sends the caller to the walk.
  if (failed) {
    indexes.dropFailed(index, *failed, clock, share);
    return std::optional<protocol::SearchResult>();
  }
  // The snapshot goes before the index. In the other order a fetch in between could load the old
  // snapshot, and load would stamp it as built now, giving it another 6 h.
  if (old) {
    indexes.forget(share.id);
    indexes.drop(index, 0, share);
  }
  return hits;
}

}  // namespace

// The returned function refers to the clock, which must outlive it.
NanoClock WallNanos(runtime::Clock& clock) {
  return [&clock] {
    return static_cast<std::int64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(clock.WallNow().time_since_epoch()).count());
  };
}

// The constructor is private, so make_shared cannot reach it; shared ownership is needed because
// armSweep calls weak_from_this.
std::shared_ptr<shareIndexes> shareIndexes::New(std::string dir, runtime::Clock& clock) {
  return std::shared_ptr<shareIndexes>(new shareIndexes(std::move(dir), clock));
}

shareIndexes::shareIndexes(std::string folder, runtime::Clock& clock)
    : dir(std::move(folder)), clock_(clock) {}

// The loading threads use this directly, so they must be joined before the members go. stopping_
// is set first to cut builds short. The joins run without a lock, since a failing loader needs mu_
// in drop to finish.
shareIndexes::~shareIndexes() {
  stopping_.store(true);
  {
    std::lock_guard lock(mu_);
    sweep_timer_.reset();
  }
  std::vector<loader> all;
  {
    std::lock_guard lock(loaders_mu_);
    all = std::move(loaders_);
  }
  for (loader& l : all) l.thread.join();
}

std::int64_t shareIndexes::now() const {
  return static_cast<std::int64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.WallNow().time_since_epoch()).count());
}

std::shared_ptr<shareIndex> shareIndexes::fetch(const NanoClock& clock, bool touch, const Share& share) {
  std::shared_ptr<shareIndex> index;
  {
    std::lock_guard lock(mu_);
    auto it = by_share_.find(share.id);
    // An index of another folder does not match: a moved share falls through and gets a new one.
    if (it != by_share_.end() && it->second->path == share.path) {
      if (touch) it->second->usedAt.store(now());
      return it->second;
    }
    const std::string key = share.id + "|" + share.path;
    if (auto r = refused_.find(key); r != refused_.end()) {
      // The refusal ends at its very limit: refused until T, a fetch that reads T goes on and
      // makes an index.
      if (clock() < r->second) return nullptr;
      refused_.erase(r);
    }
    // In place of an index of the share's older folder, if any.
    index = std::make_shared<shareIndex>(share.path, kIndexLimit, now());
    // Registered before its thread starts, so that a second fetch finds this index and waits for
    // it instead of starting another build.
    by_share_[share.id] = index;
    if (!sweeping_) armSweep();
  }

  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(loaders_mu_);
  // Finished threads are collected here, at the next index made. done is set as a thread's last
  // step, so the join is short; erasing a thread without joining it would end the process.
  std::erase_if(loaders_, [](loader& l) {
    if (!l.done->load()) return false;
    l.thread.join();
    return true;
  });
  try {
    loaders_.push_back({std::thread([this, index, clock, share, done] {
                          loadIndex(index, clock, share);
                          done->store(true);
                        }),
                        done});
  } catch (const std::system_error& e) {
    // No thread for it: the index fails as one that ran out of time would.
    {
      std::lock_guard index_lock(index->mu);
      index->err = Error("index_too_slow", e.what());
    }
    // Without this, searches already holding the index would sit out their whole wait. The drop
    // with 0 lets the next fetch try again at once.
    index->ready.Set();
    drop(index, 0, share);
  }
  return index;
}

// Runs on the loader's thread and holds the index's lock for the whole load or build. Others
// should therefore wait for ready before they lock the index.
void shareIndexes::loadIndex(const std::shared_ptr<shareIndex>& index, const NanoClock& clock,
                             const Share& share) {
  std::optional<Error> failed;
  {
    std::lock_guard lock(index->mu);
    try {
      if (!load(*index, clock, share)) {
        // The build reads its time here, so a stop that comes in the middle of it looks like a
        // passed deadline and ends it as too slow.
        const NanoClock stoppable = [this, &clock] {
          return stopping_.load() ? kPastEveryDeadline : clock();
        };
        Status built =
            stopping_.load() ? Status(Error("index_too_slow")) : index->build(stoppable, kIndexBuildBudgetNs);
        if (!built.ok()) index->err = built.error();
        // A freshly built index differs from what is on disk until it is saved.
        index->dirty = built.ok();
      }
    } catch (const std::exception& e) {
      // Out of memory (or threads) on the way.
      index->err = Error("index_too_big", e.what());
    }
    failed = index->err;
  }
  // Set after the lock is released and on failure too. A search that wakes before the drop below
  // finds err set and walks.
  index->ready.Set();
  // Any failure of the build, running out of time included, refuses the
  // share at that folder for a while.
  if (failed) drop(index, clock() + kIndexRefusalNs, share);
}

void shareIndexes::drop(const std::shared_ptr<shareIndex>& index, std::int64_t until, const Share& share) {
  std::shared_ptr<shareIndex> gone;  // freed once the lock is released
  std::lock_guard lock(mu_);
  auto it = by_share_.find(share.id);
  // Compares the index itself, not just the id, so a late drop of an old index leaves its
  // successor in place.
  if (it != by_share_.end() && it->second == index) {
    gone = std::move(it->second);
    by_share_.erase(it);
  }
  // Recorded even when the index is no longer held, as when a search dropped it before its loader
  // did.
  if (until != 0) refused_[share.id + "|" + share.path] = until;
}

void shareIndexes::dropFailed(const std::shared_ptr<shareIndex>& index, const Error& e,
                              const NanoClock& clock, const Share& share) {
  drop(index, e.is("index_too_slow") ? 0 : clock() + kIndexRefusalNs, share);
}

void shareIndexes::armSweep() {
  // A weak pointer, so that the pending timer does not keep the registry alive.
  std::weak_ptr<shareIndexes> self = weak_from_this();
  sweep_timer_ = clock_.CallAt(clock_.Now() + kIndexSweepEvery, [self] {
    if (std::shared_ptr<shareIndexes> s = self.lock()) s->sweep();
  });
  sweeping_ = true;
}

// Idle time is only looked at every 20 minutes, so an index can outlive its limit. With sweeps at
// minutes 20 and 40, one last used at minute 5 is 15 minutes idle at the first and stays, then
// goes at the second.
void shareIndexes::sweep() {
  std::vector<std::shared_ptr<shareIndex>> gone;  // freed once the lock is released
  std::lock_guard lock(mu_);
  const std::int64_t idle_since = now() - kIndexIdleNs;
  for (auto it = by_share_.begin(); it != by_share_.end();) {
    if (it->second->usedAt.load() < idle_since) {
      // Only the registry's reference goes; a search still holding the index can finish with it.
      gone.push_back(std::move(it->second));
      it = by_share_.erase(it);
    } else {
      ++it;
    }
  }
  // The timer that ran is spent. With no index left none is armed, and the next fetch that makes
  // one starts the sweeps again.
  sweeping_ = false;
  if (!by_share_.empty()) armSweep();
}

std::shared_ptr<shareIndex> shareIndexes::held(std::string_view id) const {
  std::lock_guard lock(mu_);
  auto it = by_share_.find(id);
  return it == by_share_.end() ? nullptr : it->second;
}

bool shareIndexes::sweeping() const {
  std::lock_guard lock(mu_);
  return sweeping_;
}

// The id becomes part of a file name, so one such as "../x" must not lead out of dir. Without a
// name, load reports nothing loaded, and save and forget do nothing.
std::optional<std::string> shareIndexes::file(std::string_view id) const {
  if (id.empty() || id.find_first_of("/\\.") != std::string_view::npos) return std::nullopt;
  return dir + "/" + std::string(id) + std::string(kSnapshotSuffix);
}

bool shareIndexes::load(shareIndex& index, const NanoClock& clock, const Share& share) const {
  const std::optional<std::string> path = file(share.id);
  if (!path) return false;
  // The share's folder is passed along because a snapshot taken of another folder must not be
  // used; the id alone does not tell them apart.
  Result<loadedSnapshot> got = readIndexSnapshot(*path, share.path, index.limit);
  if (!got) {
    // Whatever is wrong with it, it goes (a missing one is simply not there).
    ::unlink(path->c_str());
    return false;
  }
  index.dirs = std::move(got->dirs);
  // The search walks only folders reached from the top, and prune counts.
  index.prune();
  // Age counts from the load, not from the original build, while checkedAt 0 makes the first
  // search refresh.
  index.builtAt = clock();
  index.checkedAt = 0;
  return true;
}

void shareIndexes::save(shareIndex& index, applog::Logger* log, const Share& share,
                        const NanoClock& clock) const {
  const std::optional<std::string> path = file(share.id);
  if (!path) return;
  Status written = Ok();
  try {
    indexSnapshot snapshot;
    {
      // Only the copy is made under the lock, so searches need not wait for the disk write.
      std::lock_guard lock(index.mu);
      snapshot = snapshotOf(index);
    }
    written = writeIndexSnapshot(*path, snapshot);
  } catch (const std::bad_alloc&) {
    written = Error("index_too_big");
  }
  if (!written.ok()) {
    // An old snapshot would no longer match the index: it goes too.
    ::unlink(path->c_str());
    if (!written.error().is("index_too_big") && log)
      log->Warn("search index not saved", {{"share", share.id}, {"error", written.error()}});
    return;
  }
  // Reached only after a successful write; a failed save leaves the earlier time.
  index.savedAt.store(clock());
}

void shareIndexes::forget(std::string_view id) const {
  if (const std::optional<std::string> path = file(id)) ::unlink(path->c_str());
}

void shareIndexes::prune(const std::set<std::string>& known, std::int64_t now_ns) const {
  pruneSnapshots(dir, known, now_ns);
}

asio::awaitable<Result<protocol::SearchResult>> searchShareIndexed(std::shared_ptr<shareIndexes> indexes,
                                                                   runtime::WorkerPool* workers,
                                                                   std::string path, std::string query,
                                                                   NanoClock clock, Share share) {
  // Query and path are checked before fetch, so a bad request starts no index.
  Result<std::vector<std::string>> words = queryWords(query);
  if (!words) co_return words.error();
  Result<std::string> start = shareRelPath(path);
  if (!start) co_return start.error();
  std::shared_ptr<shareIndex> index;
  if (indexes) index = indexes->fetch(clock, true, share);
  if (index) {
    runtime::Clock& timers = indexes->timers();
    const runtime::Context wait = runtime::Context::Root(timers);
    // Waiting suspends the coroutine and blocks no thread. The deadline is on the registry's
    // timers, not on the calendar clock that dates the index.
    Result<bool> ready = co_await index->ready.WaitUntil(wait, timers.Now() + kIndexReadyWait);
    if (!ready.ok() || !*ready) index.reset();  // still loading: the walk answers
  }
  // Holds its own copies, the registry and index included, since it may run on another thread. The
  // walk takes the original path and query, not the parsed forms.
  auto answer = [indexes, index, start = std::move(*start), words = std::move(*words), path, query, clock,
                 share]() -> Result<protocol::SearchResult> {
    if (index) {
      Result<std::optional<protocol::SearchResult>> got =
          AnswerFromIndex(*indexes, index, start, words, clock, share);
      // An error, such as a missing folder, is final; only an empty answer falls through to the
      // walk.
      if (!got) return got.error();
      if (*got) return std::move(**got);
    }
    return searchShare(path, query, clock, share);
  };
  Result<protocol::SearchResult> found = co_await runtime::OffLoad(workers, std::move(answer));
  co_return found;
}

// Null without share sessions, which searchShareIndexed takes as walk only and touchShareIndex as
// nothing to do.
std::shared_ptr<shareIndexes> IndexesOf(App& app) {
  AppShareSessions* sessions = SessionsOf(app);
  return sessions ? sessions->indexes : nullptr;
}

asio::awaitable<Result<protocol::SearchResult>> searchShareIndexed(App& app, std::string path,
                                                                   std::string query, NanoClock clock,
                                                                   Share share) {
  std::shared_ptr<shareIndexes> indexes = IndexesOf(app);
  Result<protocol::SearchResult> found =
      co_await searchShareIndexed(std::move(indexes), app.workers(), std::move(path), std::move(query),
                                  std::move(clock), std::move(share));
  co_return found;
}

// Only the side effect of fetch matters here; the null it returns for a refused share is ignored.
void touchShareIndex(App& app, const Share& share) {
  if (std::shared_ptr<shareIndexes> indexes = IndexesOf(app))
    (void)indexes->fetch(WallNanos(app.clock()), true, share);
}

}  // namespace vumo::app::shares
