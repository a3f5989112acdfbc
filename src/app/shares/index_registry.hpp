#pragma once
// The registry of name indexes, one per share: an index is made on first
// demand and loaded from its snapshot, or built, on a thread of its own; a
// share whose index failed is refused for 30 minutes (searches walk the disk
// meanwhile); an index nobody used for 20 minutes, one that grew older than
// 6 hours or one whose share moved is forgotten. The share server's search
// enters here: it waits up to 4 s for the share's index, refreshes it when
// it was last checked more than 3 s ago and answers from it, and whenever
// the index cannot answer it walks the disk, so an answer is never worse
// than the walk's. Listing a folder asks for the index too, so that
// browsing a share starts its index early.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/core/services.hpp"
#include "app/shares/name_index.hpp"
#include "applog/log.hpp"
#include "base/error.hpp"
#include "protocol/share.hpp"
#include "runtime/clock.hpp"
#include "runtime/executor.hpp"

namespace vumo::app {
class App;
}

namespace vumo::app::shares {

// How long a share is refused after its index failed.
inline constexpr std::int64_t kIndexRefusalNs = 30 * 60 * 1'000'000'000ll;
// An index unused this long goes at the next sweep; sweeps run this often.
inline constexpr std::int64_t kIndexIdleNs = 20 * 60 * 1'000'000'000ll;
inline constexpr runtime::Duration kIndexSweepEvery = std::chrono::minutes(20);
// The longest a search waits for an index being loaded or built.
inline constexpr runtime::Duration kIndexReadyWait = std::chrono::seconds(4);
// A search checks the index against the disk when it was last checked
// longer ago than this.
inline constexpr std::int64_t kIndexRecheckNs = 3'000'000'000;
// An index built (or loaded) longer ago than this answers once more, then
// goes with its snapshot, so that the next search builds it afresh.
inline constexpr std::int64_t kIndexMaxAgeNs = 6 * 3600 * 1'000'000'000ll;

// The clock's calendar time in Unix nanoseconds.
NanoClock WallNanos(runtime::Clock& clock);

class shareIndexes : public std::enable_shared_from_this<shareIndexes> {
 public:
  // dir: the snapshot folder ("search-index" in the data root). clock: the
  // idle sweep's timer, and the time of use of every index (its calendar).
  static std::shared_ptr<shareIndexes> New(std::string dir, runtime::Clock& clock);
  // Stops the loading tasks still running (a build gives up at its next
  // folder) and waits for them.
  ~shareIndexes();
  shareIndexes(const shareIndexes&) = delete;
  shareIndexes& operator=(const shareIndexes&) = delete;

  const std::string dir;
  runtime::Clock& timers() const { return clock_; }

  // The share's index, made (and its loading task started) when there is
  // none for the share's folder; none while the share is refused at that
  // folder. touch marks an index already there as used now. Never waits:
  // the index's ready event fires once it is loaded or built.
  std::shared_ptr<shareIndex> fetch(const NanoClock& clock, bool touch, const Share& share);
  // Forgets the index (only if it is still the share's) and, when until is
  // not 0, refuses the share at its folder until then (Unix ns).
  void drop(const std::shared_ptr<shareIndex>& index, std::int64_t until, const Share& share);
  // drop after the index failed with e: refusing the share for 30 minutes,
  // unless the failure was only a check or scan running out of time (the
  // next search then makes the index again, from its snapshot).
  void dropFailed(const std::shared_ptr<shareIndex>& index, const Error& e, const NanoClock& clock,
                  const Share& share);
  // Forgets every index unused for 20 minutes; run by its own timer.
  void sweep();

  // The snapshot file of a share: none for an id that is empty or holds
  // "/", "\" or ".".
  std::optional<std::string> file(std::string_view id) const;
  // Loads the share's snapshot into the index (its lock held by the caller):
  // built now, never checked (the first use refreshes it), pruned to what is
  // reached from its top. A snapshot that cannot be used is deleted.
  // Whether one was loaded.
  bool load(shareIndex& index, const NanoClock& clock, const Share& share) const;
  // Writes the index's snapshot (captured under its lock, written without
  // it). On failure the file goes, and the failure is logged as "search
  // index not saved" unless it is index_too_big or there is no log.
  void save(shareIndex& index, applog::Logger* log, const Share& share, const NanoClock& clock) const;
  // Deletes the share's snapshot, if any.
  void forget(std::string_view id) const;
  // Removes stray, orphaned and excess snapshot files (pruneSnapshots).
  void prune(const std::set<std::string>& known, std::int64_t now) const;

  // The index the registry holds for the share id, if any.
  std::shared_ptr<shareIndex> held(std::string_view id) const;
  // Whether the sweep's timer is armed.
  bool sweeping() const;

 private:
  shareIndexes(std::string dir, runtime::Clock& clock);
  // Loads or builds the index, fires ready, drops it when it failed.
  void loadIndex(const std::shared_ptr<shareIndex>& index, const NanoClock& clock, const Share& share);
  void armSweep();  // mu_ held
  std::int64_t now() const;

  runtime::Clock& clock_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<shareIndex>, std::less<>> by_share_;
  std::map<std::string, std::int64_t, std::less<>> refused_;  // id + "|" + folder -> until
  bool sweeping_ = false;
  std::unique_ptr<runtime::Timer> sweep_timer_;

  // The loading tasks: each a thread of its own, joined once done (or when
  // the registry goes).
  struct loader {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex loaders_mu_;
  std::vector<loader> loaders_;
  std::atomic<bool> stopping_{false};
};

// The search of a share by name: the query rule and the path rule first
// ("share_request_invalid"); then the share's index when it is ready within
// 4 s, usable and holds the start folder (a share folder or start folder
// that is missing or no folder is "share_entry_missing"), else the walk
// search. Every hit, ordered, with total their number and next 0. Blocking
// work runs on the worker pool (inline without one).
boost::asio::awaitable<Result<protocol::SearchResult>> searchShareIndexed(
    std::shared_ptr<shareIndexes> indexes, runtime::WorkerPool* workers, std::string path, std::string query,
    NanoClock clock, Share share);

// The application's registry (held with its share sessions); none when the
// wiring built no share sessions.
std::shared_ptr<shareIndexes> IndexesOf(App& app);

// searchShareIndexed with the application's registry and workers (the walk
// search alone without a registry).
boost::asio::awaitable<Result<protocol::SearchResult>> searchShareIndexed(App& app, std::string path,
                                                                          std::string query, NanoClock clock,
                                                                          Share share);

// What listing a share's folder does to its index: makes it when there is
// none yet, marks it used otherwise. Never waits.
void touchShareIndex(App& app, const Share& share);

}  // namespace vumo::app::shares
