#pragma once
// The job store: every job in memory, keyed by id, persisted whole in
// "jobs.json" (one job per line). Callers get copies; every change goes
// through the store under its lock and signals the change bus afterwards.
//
// Saving is built so that a large store never stalls progress updates: each
// job's encoded line is cached beside it, and a save only collects the lines
// (and the jobs whose line is stale) under the lock; encoding, assembling and
// writing the file happen outside it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/store/job.hpp"
#include "base/error.hpp"

namespace vumo::runtime {
class Context;
class Event;
class WakeSignal;
class WorkerPool;
}  // namespace vumo::runtime

namespace vumo::app {

class Bus;

inline constexpr const char* kJobsFile = "jobs.json";
// Finished units (a group, or a job without a group) kept by pruning.
inline constexpr std::size_t kKeptFinishedUnits = 300;
// The saver's regular save, and the delay of an early one after a change
// that asks for it (a burst of such changes is saved together).
inline constexpr std::chrono::milliseconds kJobSaveInterval{2000};
inline constexpr std::chrono::milliseconds kJobEarlySaveDelay{250};

// The "jobs.json" form of jobs in the given order: "[", the lines joined by
// "\n,", "\n]"; no jobs is "[]".
std::string EncodeJobsFile(const std::vector<Job>& jobs);

class JobStore {
 public:
  using Clock = std::function<std::int64_t()>;  // Unix milliseconds now

  // The bus (if any) is signalled after every change, with no lock held.
  // now_ms defaults to the system's calendar clock.
  JobStore(std::string path, Bus* bus, Clock now_ms = nullptr);
  ~JobStore();
  JobStore(const JobStore&) = delete;
  JobStore& operator=(const JobStore&) = delete;

  // Loads the file once, before any other use: rates read 0, interrupted
  // outgoing jobs become "queued" and interrupted incoming ones "waiting". A
  // missing file is an empty store; a read or decode error is returned and
  // the store refuses to save, so a damaged file is never replaced.
  Status Init();

  // Saves now when there are unsaved changes. A failed write keeps the
  // store dirty and is returned. Blocks on the disk.
  Status Flush();

  // How many changes (Add, Update, Remove, RemoveWhere) the store has seen:
  // a save that begins after a change includes it.
  std::uint64_t Changes() const;
  // Waits until a save has put change `seq` (a count from Changes) in the
  // file, asking the saver for its early save; so whatever a caller does
  // afterwards can rely on the change surviving a crash, at no cost beyond
  // the save that change was due anyway. Without a running saver the
  // caller's own save does it, on the workers. The error of the save that
  // should have written it when that save failed; ctx's cause when ctx ends
  // first.
  boost::asio::awaitable<Status> Saved(runtime::Context ctx, std::uint64_t seq, runtime::WorkerPool* workers);

  // The saver, until ctx ends (then it returns at once, without saving): a
  // save every kJobSaveInterval on the context's clock, and one
  // kJobEarlySaveDelay after a change that asks for an early save. Saves run
  // on the worker pool; a failed one goes to on_error and is tried again at
  // the next tick or request. The last save at shutdown is the owner's Flush.
  boost::asio::awaitable<void> Run(runtime::Context ctx, runtime::WorkerPool& workers,
                                   std::function<void(const Error&)> on_error);

  // Stores the jobs (replacing any with the same id) with creation times
  // that are unique and strictly increasing, and asks for an early save.
  void Add(std::vector<Job> jobs);

  std::optional<Job> Get(std::string_view id) const;
  // Whether a job of that id exists and pred holds for it. pred runs on the
  // store's own record with the lock held (nothing is copied): it must be
  // short and must not call the store.
  bool Matches(std::string_view id, const std::function<bool(const Job&)>& pred) const;

  // Runs change on the stored job under the lock, stamps updated_at, and
  // asks for an early save when save_soon is set (user actions and outcomes;
  // progress is saved at the next regular save). change must not alter id or
  // created_at (they are kept), nor call the store. "job_unknown" when no job
  // has that id; nothing is changed or signalled then.
  Result<Job> Update(std::string_view id, bool save_soon, const std::function<void(Job&)>& change);

  // Both always succeed, and signal even when nothing was removed.
  Status Remove(std::string_view id);
  Status RemoveWhere(const std::function<bool(const Job&)>& pred);

  // Every job in creation order (created_at, then id), with the lock held:
  // fn must be short and must not call the store.
  void ReadEach(const std::function<void(const Job&)>& fn) const;
  // Calls fn once with every job in creation order, as the store's own
  // records: nothing is copied, and the lock is held only while the list of
  // them is taken. The records stay as they were for the call, whatever
  // changes meanwhile (a change makes a new record; the old one is kept
  // until fn returns). For readers of many jobs, such as the state record.
  void ReadAll(const std::function<void(const std::vector<const Job*>&)>& fn) const;
  // Copies of the matching jobs in creation order; at most n when n > 0.
  std::vector<Job> SelectFirst(const std::function<bool(const Job&)>& pred, int n) const;
  std::vector<Job> Select(const std::function<bool(const Job&)>& pred) const { return SelectFirst(pred, 0); }

  // How many outgoing jobs wait to go out ("queued", "waiting" or
  // "retrying"), kept as jobs change, so that a scheduler with nothing to
  // send need not walk the store. Read without the lock: a change may land
  // just after it is read, and signals the bus, and kicks, as always.
  std::size_t OutgoingWaiting() const { return outgoing_waiting_.load(); }
  // How many photo-backup jobs (with a backup key) are "queued", kept the
  // same way, so that the scheduler's look at the backup cluster need not
  // walk the store when there are none.
  std::size_t QueuedBackups() const { return queued_backups_.load(); }

  // Whether a job that is neither "done" nor "canceled" has this part path
  // (as the sweeper counts live part files). Kept as jobs change, so that
  // choosing a new job's part file need not walk the store.
  bool HoldsPart(const std::string& part_path) const;

  // Number of early-save requests made so far (the saver's wake-ups).
  std::uint64_t SaveRequests() const { return save_requests_.load(); }
  // How many times the saver has begun a wait, for tests that drive it with
  // a fake clock: it counts just before the wait arms its timer.
  std::uint64_t SaverWaits() const { return saver_waits_.load(); }

 private:
  // One state of a job. Never changed once stored: Update stores a new
  // snapshot, so a save can hold on to the old one outside the lock. The
  // encoded line is filled by the first save that meets the snapshot.
  struct Snapshot {
    explicit Snapshot(Job j) : job(std::move(j)) {}
    const Job job;
    mutable std::string line;      // guarded by save_mu_
    mutable bool encoded = false;  // guarded by save_mu_
  };
  struct Unit;
  struct Entry {
    std::unique_ptr<const Snapshot> snap;
    std::size_t order_pos = 0;  // index in order_ and order_snaps_
    Unit* unit = nullptr;
    std::size_t unit_pos = 0;  // index in unit->members
  };
  using Iter = std::unordered_map<std::string, Entry>::iterator;
  // A group, or a job without a group: pruning keeps or drops it whole.
  struct Unit {
    std::string key;
    std::vector<Entry*> members;
    std::size_t unfinished = 0;
    std::int64_t latest = 0;  // largest created_at of the members, unless stale
    bool latest_stale = false;
  };

  void InsertLocked(Job job);
  // Leaves a hole in the order; CompactOrderLocked closes the holes.
  void EraseLocked(Iter it);
  void CompactOrderLocked();
  void RetireLocked(std::unique_ptr<const Snapshot> snap);
  void AttachUnitLocked(Entry& e);
  void DetachUnitLocked(Entry& e);
  void PruneLocked();
  void HoldPartLocked(const Job& j, int by);
  // The counts kept beside the jobs (waiting outgoing, queued backups), as
  // job j comes (by 1) or goes (by -1).
  void CountLocked(const Job& j, int by);
  void RecountLocked(const Job& before, const Job& after);
  void requestSave();
  void signal() const;

  const std::string path_;
  Bus* const bus_;
  const Clock now_ms_;

  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> jobs_;
  // Creation order, always valid: Add hands out times above every stored
  // one, so new jobs go to the end. The snapshots sit in an array of their
  // own so that a save copies one contiguous array under the lock.
  std::vector<Entry*> order_;
  std::vector<const Snapshot*> order_snaps_;
  std::unordered_map<std::string, Unit> units_;
  std::unordered_set<Unit*> finished_units_;
  std::size_t finished_jobs_ = 0;
  // Changed under mu_ only.
  std::atomic<std::size_t> outgoing_waiting_{0};
  std::atomic<std::size_t> queued_backups_{0};
  // The part paths of the jobs that hold one, with how many hold each.
  std::unordered_map<std::string, std::size_t> live_parts_;
  std::int64_t latest_ = 0;
  bool dirty_ = false;
  // Changes so far; those that are in the file; those the last failed save
  // should have written, and its error. A save's end (whatever its outcome)
  // sets save_ended_, and a fresh event takes its place.
  std::uint64_t changes_ = 0;
  std::uint64_t saved_through_ = 0;
  std::uint64_t failed_through_ = 0;
  std::optional<Error> failed_with_;
  std::shared_ptr<runtime::Event> save_ended_;
  bool saver_running_ = false;
  bool loaded_ = false;
  std::optional<Error> load_error_;
  // While a save or a reader runs outside the lock it reads snapshots it
  // collected; those replaced or removed meanwhile wait here until the last
  // of them ends.
  mutable int pins_ = 0;
  mutable std::vector<std::unique_ptr<const Snapshot>> retired_;
  // Ends a pin taken under the lock: the retired snapshots to free, outside
  // the lock, when it was the last.
  std::vector<std::unique_ptr<const Snapshot>> UnpinLocked() const;

  std::mutex save_mu_;  // serialises saves; guards encoded_ and collected_
  std::string encoded_;
  std::vector<const Snapshot*> collected_;

  const std::unique_ptr<runtime::WakeSignal> poke_;
  std::atomic<std::uint64_t> save_requests_{0};
  std::atomic<std::uint64_t> saver_waits_{0};
};

std::shared_ptr<JobStore> NewJobStore(std::string path, Bus* bus, JobStore::Clock now_ms = nullptr);

}  // namespace vumo::app
