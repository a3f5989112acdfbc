/*
 * Keeps jobs in memory as snapshots behind one mutex and writes them as a JSON array with one job
 * per line. Add, Update, Remove and RemoveWhere raise the change number, mark the store dirty and
 * signal the bus. Flush prunes old finished units, copies the snapshot pointers under the lock,
 * then encodes and writes without it; a pin count keeps replaced snapshots alive until saves and
 * readers let go. Saved waits for a change number to reach the file, and Run drives the saves.
 * Init must succeed first, since Flush refuses to write before that.
 */
#include "app/store/jobstore.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

#include "app/common/bus.hpp"
#include "app/store/jsonfile.hpp"
#include "runtime/context.hpp"
#include "runtime/executor.hpp"
#include "runtime/sync.hpp"
#include "runtime/timer.hpp"

namespace vumo::app {
namespace {

std::int64_t SystemNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The prefixes keep a lone job apart from a group with the same id: "x" gives "j:x" or "g:x".
std::string UnitKey(const Job& j) { return j.group_id.empty() ? "j:" + j.id : "g:" + j.group_id; }

// "[" line "\n" ("," line "\n")* "]", or "[]".
template <class Lines>
void AssembleFile(std::size_t n, const Lines& line_of, std::string& out) {
  out.clear();
  out += '[';
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += ',';
    out += line_of(i);
    out += '\n';
  }
  out += ']';
}

// No transfer is live after a restart, so states that imply one fall back: outgoing running,
// connecting or waiting jobs are queued again, incoming running or connecting ones go to waiting.
// Other states, and jobs with an unknown direction, only lose their rate.
void RepairLoaded(Job& j) {
  j.rate = 0;
  if (j.direction == kDirectionOut) {
    if (j.state == kJobRunning || j.state == kJobConnecting || j.state == kJobWaiting) j.state = kJobQueued;
  } else if (j.direction == kDirectionIn) {
    if (j.state == kJobRunning || j.state == kJobConnecting) j.state = kJobWaiting;
  }
}

}  // namespace

std::string EncodeJobsFile(const std::vector<Job>& jobs) {
  std::vector<std::string> lines;
  lines.reserve(jobs.size());
  for (const Job& j : jobs) lines.push_back(EncodeJobLine(j));
  std::string out;
  AssembleFile(
      lines.size(), [&](std::size_t i) -> const std::string& { return lines[i]; }, out);
  return out;
}

static bool ByCreation(const Job& x, const Job& y) {
  if (x.created_at != y.created_at) return x.created_at < y.created_at;
  return x.id < y.id;
}

JobStore::JobStore(std::string path, Bus* bus, Clock now_ms)
    : path_(std::move(path)),
      bus_(bus),
      now_ms_(now_ms ? std::move(now_ms) : Clock(SystemNowMs)),
      save_ended_(std::make_shared<runtime::Event>()),
      poke_(std::make_unique<runtime::WakeSignal>()) {}

JobStore::~JobStore() = default;

std::shared_ptr<JobStore> NewJobStore(std::string path, Bus* bus, JobStore::Clock now_ms) {
  return std::make_shared<JobStore>(std::move(path), bus, std::move(now_ms));
}

void JobStore::signal() const {
  if (bus_) bus_->Changed();
}

void JobStore::requestSave() {
  save_requests_.fetch_add(1);
  poke_->Notify();  // never blocks; a wake already waiting absorbs it
}

// The entry must already have its snapshot and be in no unit; what is counted here is what
// DetachUnitLocked takes back. Entries keep a pointer to their unit, so a unit must not move while
// it has members.
void JobStore::AttachUnitLocked(Entry& e) {
  const Job& j = e.snap->job;
  std::string key = UnitKey(j);
  auto [it, fresh] = units_.try_emplace(key);
  Unit& u = it->second;
  if (fresh) {
    u.key = std::move(key);
    u.latest = j.created_at;
  } else if (!u.latest_stale && j.created_at > u.latest) {
    u.latest = j.created_at;
  }
  e.unit = &u;
  e.unit_pos = u.members.size();
  u.members.push_back(&e);
  if (j.Finished()) {
    ++finished_jobs_;
  } else {
    ++u.unfinished;
  }
  // Invariant: finished_units_ holds exactly the units without an unfinished member.
  if (u.unfinished == 0) {
    finished_units_.insert(&u);
  } else {
    finished_units_.erase(&u);
  }
}

// Takes the entry out in constant time by moving the last member into its slot: from [A, B, C],
// removing A leaves [C, B]. It reads the finished state and creation time from e.snap, so it must
// run before the snapshot is replaced or retired.
void JobStore::DetachUnitLocked(Entry& e) {
  Unit& u = *e.unit;
  const Job& j = e.snap->job;
  Entry* last = u.members.back();
  u.members[e.unit_pos] = last;
  last->unit_pos = e.unit_pos;
  u.members.pop_back();
  e.unit = nullptr;
  if (j.Finished()) {
    --finished_jobs_;
  } else {
    --u.unfinished;
  }
  // The newest member may just have left; finding the next one needs a scan, which is put off
  // until PruneLocked.
  if (j.created_at == u.latest) u.latest_stale = true;
  if (u.members.empty()) {
    finished_units_.erase(&u);
    std::string key = u.key;
    units_.erase(key);
    return;
  }
  if (u.unfinished == 0) {
    finished_units_.insert(&u);
  } else {
    finished_units_.erase(&u);
  }
}

void JobStore::RetireLocked(std::unique_ptr<const Snapshot> snap) {
  if (pins_ > 0) retired_.push_back(std::move(snap));
  // Otherwise it is freed here: no save or reader holds it.
}

// Hands the retired snapshots to the caller once the last pin is gone, so that they can be freed
// after mu_ is released. With two pins held, the first call returns an empty list.
std::vector<std::unique_ptr<const JobStore::Snapshot>> JobStore::UnpinLocked() const {
  std::vector<std::unique_ptr<const Snapshot>> done;
  if (--pins_ == 0) done.swap(retired_);
  return done;
}

namespace {

bool WaitsToGoOut(const Job& j) {
  return j.direction == kDirectionOut &&
         (j.state == kJobQueued || j.state == kJobWaiting || j.state == kJobRetrying);
}

bool QueuedBackup(const Job& j) { return j.state == kJobQueued && !j.backup_key.empty(); }

bool HoldsItsPart(const Job& j) {
  return !j.part_path.empty() && j.state != kJobDone && j.state != kJobCanceled;
}

}  // namespace

// Here by is 1 or -1; cast to an unsigned type, -1 becomes the largest value, and adding that
// wraps round to one less.
void JobStore::CountLocked(const Job& j, int by) {
  if (WaitsToGoOut(j)) outgoing_waiting_.fetch_add(static_cast<std::size_t>(by));
  if (QueuedBackup(j)) queued_backups_.fetch_add(static_cast<std::size_t>(by));
}

void JobStore::RecountLocked(const Job& before, const Job& after) {
  // Only a count that changes is touched: the counts are read without the
  // lock, and taking one away before adding it back would show a moment
  // without the job.
  if (WaitsToGoOut(before) != WaitsToGoOut(after)) {
    outgoing_waiting_.fetch_add(WaitsToGoOut(after) ? 1 : static_cast<std::size_t>(-1));
  }
  if (QueuedBackup(before) != QueuedBackup(after)) {
    queued_backups_.fetch_add(QueuedBackup(after) ? 1 : static_cast<std::size_t>(-1));
  }
}

// Counts holders per path, since several jobs may name the same part. The key goes away at zero,
// which lets HoldsPart test for mere presence.
void JobStore::HoldPartLocked(const Job& j, int by) {
  if (!HoldsItsPart(j)) return;
  if (by > 0) {
    ++live_parts_[j.part_path];
    return;
  }
  auto it = live_parts_.find(j.part_path);
  if (it != live_parts_.end() && --it->second == 0) live_parts_.erase(it);
}

bool JobStore::HoldsPart(const std::string& part_path) const {
  std::lock_guard lk(mu_);
  return live_parts_.count(part_path) > 0;
}

void JobStore::InsertLocked(Job job) {
  auto found = jobs_.find(job.id);
  if (found != jobs_.end()) {
    // A job with a known id replaces the old one. The hole left by the erase must be closed before
    // the binary search below, which follows the pointers without a null check.
    EraseLocked(found);
    CompactOrderLocked();
  }
  std::string id = job.id;
  auto [it, inserted] = jobs_.try_emplace(std::move(id));
  Entry& e = it->second;
  e.snap = std::make_unique<const Snapshot>(std::move(job));
  const Job& j = e.snap->job;
  auto pos = static_cast<std::size_t>(
      std::upper_bound(order_snaps_.begin(), order_snaps_.end(), &j,
                       [](const Job* x, const Snapshot* y) { return ByCreation(*x, y->job); }) -
      order_snaps_.begin());
  order_.insert(order_.begin() + static_cast<std::ptrdiff_t>(pos), &e);
  order_snaps_.insert(order_snaps_.begin() + static_cast<std::ptrdiff_t>(pos), e.snap.get());
  for (std::size_t i = pos; i < order_.size(); ++i) order_[i]->order_pos = i;
  AttachUnitLocked(e);
  CountLocked(j, 1);
  HoldPartLocked(j, 1);
}

// Leaves null holes in order_ and order_snaps_, so the positions of other entries stay valid and
// many jobs can go before one compaction. The caller must run CompactOrderLocked before releasing
// the lock, because readers follow the pointers unchecked.
void JobStore::EraseLocked(Iter it) {
  Entry& e = it->second;
  CountLocked(e.snap->job, -1);
  HoldPartLocked(e.snap->job, -1);
  order_[e.order_pos] = nullptr;
  order_snaps_[e.order_pos] = nullptr;
  DetachUnitLocked(e);
  RetireLocked(std::move(e.snap));
  jobs_.erase(it);
}

// Closes the holes in place and keeps the order: [A, null, C] becomes [A, C], with C's position
// now 1.
void JobStore::CompactOrderLocked() {
  std::size_t out = 0;
  for (std::size_t i = 0; i < order_.size(); ++i) {
    if (!order_[i]) continue;
    order_[out] = order_[i];
    order_snaps_[out] = order_snaps_[i];
    order_[out]->order_pos = out;
    ++out;
  }
  order_.resize(out);
  order_snaps_.resize(out);
}

// Reads and decodes the whole file before touching the jobs in memory. A failure records the error
// and clears loaded_, which makes Flush refuse to write over the file. When the read yields no
// text, the store starts empty and may be saved.
Status JobStore::Init() {
  auto text = readFile(path_);
  auto fail = [this](Error err) -> Status {
    std::lock_guard lk(mu_);
    load_error_ = err;
    loaded_ = false;
    return err;
  };
  if (!text) return fail(text.error());
  std::vector<Job> loaded;
  if (text->has_value()) {
    const std::string& body = **text;
    auto v = json::ParseFile(body);
    if (!v) return fail(Error(v.error().code(), path_ + ": " + v.error().detail()));
    if (!v->is_array()) return fail(Error("json_invalid", path_ + ": not an array of jobs"));
    loaded.reserve(v->size());
    for (std::size_t i = 0; i < v->size(); ++i) {
      const json::Value& elem = (*v)[i];
      // A null element holds no job; anything else must be a job object.
      if (elem.is_null()) continue;
      if (!elem.is_object()) {
        return fail(Error("json_invalid", path_ + ": [" + std::to_string(i) + "] is not a job object"));
      }
      Job j;
      if (auto st = json::FromJson(elem, j); !st.ok()) {
        return fail(Error(st.error().code(), path_ + ": [" + std::to_string(i) + "]." + st.error().detail()));
      }
      RepairLoaded(j);
      loaded.push_back(std::move(j));
    }
  }
  std::lock_guard lk(mu_);
  order_.clear();
  order_snaps_.clear();
  units_.clear();
  finished_units_.clear();
  finished_jobs_ = 0;
  jobs_.clear();
  live_parts_.clear();
  latest_ = 0;
  for (Job& j : loaded) {
    latest_ = std::max(latest_, j.created_at);
    std::string id = j.id;
    auto [it, fresh] = jobs_.try_emplace(std::move(id));
    Entry& e = it->second;
    if (!fresh) DetachUnitLocked(e);  // a later duplicate replaces the earlier
    e.snap = std::make_unique<const Snapshot>(std::move(j));
    AttachUnitLocked(e);
  }
  // Sorted once here; from now on every change keeps the order.
  order_.reserve(jobs_.size());
  for (auto& [id, e] : jobs_) order_.push_back(&e);
  std::sort(order_.begin(), order_.end(),
            [](const Entry* a, const Entry* b) { return ByCreation(a->snap->job, b->snap->job); });
  order_snaps_.reserve(order_.size());
  outgoing_waiting_.store(0);
  queued_backups_.store(0);
  // Counted here and not while attaching, so an earlier duplicate that was replaced is not
  // counted.
  for (std::size_t i = 0; i < order_.size(); ++i) {
    order_[i]->order_pos = i;
    order_snaps_.push_back(order_[i]->snap.get());
    CountLocked(order_[i]->snap->job, 1);
    HoldPartLocked(order_[i]->snap->job, 1);
  }
  loaded_ = true;
  load_error_.reset();
  return Ok();
}

// Gives the batch consecutive creation times, above the earlier ones while there is room, even
// when the clock goes back: with latest_ at 100 and now at 90, three jobs get 101, 102 and 103.
void JobStore::Add(std::vector<Job> jobs) {
  std::int64_t now = now_ms_();
  {
    std::lock_guard lk(mu_);
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    std::int64_t base = latest_ == kMax ? kMax : std::max(now, latest_ + 1);
    // Times from a damaged file could leave no room above them; saturate
    // rather than overflow.
    auto n = static_cast<std::int64_t>(jobs.size());
    if (n > 0 && base > kMax - (n - 1)) base = kMax - (n - 1);
    for (std::size_t i = 0; i < jobs.size(); ++i) {
      Job& j = jobs[i];
      j.created_at = base + static_cast<std::int64_t>(i);
      j.updated_at = now;
      latest_ = std::max(latest_, j.created_at);
      InsertLocked(std::move(j));
    }
    dirty_ = true;
    ++changes_;
  }
  requestSave();
  signal();
}

std::optional<Job> JobStore::Get(std::string_view id) const {
  std::lock_guard lk(mu_);
  auto it = jobs_.find(std::string(id));
  if (it == jobs_.end()) return std::nullopt;
  return it->second.snap->job;
}

// Tests a job without copying it. The predicate runs under mu_, so it must be short and must not
// call back into the store.
bool JobStore::Matches(std::string_view id, const std::function<bool(const Job&)>& pred) const {
  std::lock_guard lk(mu_);
  auto it = jobs_.find(std::string(id));
  return it != jobs_.end() && pred(it->second.snap->job);
}

// Changes a copy of the job and swaps it in as a new snapshot, so a save or ReadAll that holds the
// old one is undisturbed. The callback runs under mu_. Without save_soon the store still becomes
// dirty, and the next save writes the change.
Result<Job> JobStore::Update(std::string_view id, bool save_soon, const std::function<void(Job&)>& change) {
  std::int64_t now = now_ms_();
  Job out;
  {
    std::lock_guard lk(mu_);
    auto it = jobs_.find(std::string(id));
    if (it == jobs_.end()) return Error("job_unknown");
    Entry& e = it->second;
    const Job& old = e.snap->job;
    Job j = old;
    change(j);
    // The creation order is keyed by these two; they never change.
    j.id = old.id;
    j.created_at = old.created_at;
    j.updated_at = now;
    bool regroup = j.group_id != old.group_id || j.Finished() != old.Finished();
    RecountLocked(old, j);
    if (HoldsItsPart(old) != HoldsItsPart(j) || old.part_path != j.part_path) {
      HoldPartLocked(old, -1);
      HoldPartLocked(j, 1);
    }
    // Detaching reads the old snapshot and attaching the new one, so the swap has to sit between
    // them.
    if (regroup) DetachUnitLocked(e);
    auto fresh = std::make_unique<const Snapshot>(std::move(j));
    order_snaps_[e.order_pos] = fresh.get();
    RetireLocked(std::exchange(e.snap, std::move(fresh)));
    if (regroup) AttachUnitLocked(e);
    dirty_ = true;
    ++changes_;
    out = e.snap->job;
  }
  if (save_soon) requestSave();
  signal();
  return out;
}

Status JobStore::Remove(std::string_view id) {
  {
    std::lock_guard lk(mu_);
    auto it = jobs_.find(std::string(id));
    if (it != jobs_.end()) {
      EraseLocked(it);
      CompactOrderLocked();
    }
    dirty_ = true;
    ++changes_;
  }
  requestSave();
  signal();
  return Ok();
}

Status JobStore::RemoveWhere(const std::function<bool(const Job&)>& pred) {
  {
    std::lock_guard lk(mu_);
    bool removed = false;
    for (auto it = jobs_.begin(); it != jobs_.end();) {
      auto next = std::next(it);
      if (pred(it->second.snap->job)) {
        EraseLocked(it);
        removed = true;
      }
      it = next;
    }
    if (removed) CompactOrderLocked();
    dirty_ = true;
    ++changes_;
  }
  requestSave();
  signal();
  return Ok();
}

void JobStore::ReadEach(const std::function<void(const Job&)>& fn) const {
  std::lock_guard lk(mu_);
  for (const Snapshot* s : order_snaps_) fn(s->job);
}

// Unlike ReadEach, this runs fn without the lock, so a slow reader does not hold up changes. The
// pin keeps the snapshots alive meanwhile; the pointers are good only until fn returns.
void JobStore::ReadAll(const std::function<void(const std::vector<const Job*>&)>& fn) const {
  std::vector<const Job*> jobs;
  {
    std::lock_guard lk(mu_);
    jobs.reserve(order_snaps_.size());
    for (const Snapshot* s : order_snaps_) jobs.push_back(&s->job);
    ++pins_;
  }
  // A destructor does the unpinning so that it also happens if fn throws; with a pin left over,
  // retired_ would never be emptied.
  struct Unpin {
    const JobStore& store;
    ~Unpin() {
      std::vector<std::unique_ptr<const Snapshot>> done;
      {
        std::lock_guard lk(store.mu_);
        done = store.UnpinLocked();
      }
      // Freed here, outside the lock.
    }
  } unpin{*this};
  fn(jobs);
}

std::vector<Job> JobStore::SelectFirst(const std::function<bool(const Job&)>& pred, int n) const {
  std::vector<Job> out;
  std::lock_guard lk(mu_);
  for (const Snapshot* s : order_snaps_) {
    if (n > 0 && out.size() >= static_cast<std::size_t>(n)) break;
    if (pred(s->job)) out.push_back(s->job);
  }
  return out;
}

// Drops all but the newest kKeptFinishedUnits finished units. Units go as a whole, and one with an
// unfinished member is never a candidate.
void JobStore::PruneLocked() {
  if (finished_jobs_ <= kKeptFinishedUnits) return;
  if (finished_units_.size() <= kKeptFinishedUnits) return;
  std::vector<Unit*> finished(finished_units_.begin(), finished_units_.end());
  for (Unit* u : finished) {
    if (!u->latest_stale) continue;
    u->latest = std::numeric_limits<std::int64_t>::min();
    for (const Entry* m : u->members) u->latest = std::max(u->latest, m->snap->job.created_at);
    u->latest_stale = false;
  }
  auto keep = finished.begin() + static_cast<std::ptrdiff_t>(kKeptFinishedUnits);
  // Only the split matters, not the order on either side, so no full sort is needed: the newest
  // units end up before keep.
  std::nth_element(finished.begin(), keep, finished.end(),
                   [](const Unit* a, const Unit* b) { return a->latest > b->latest; });
  std::vector<std::string> doomed;
  for (auto it = keep; it != finished.end(); ++it) {
    for (const Entry* m : (*it)->members) doomed.push_back(m->snap->job.id);
  }
  // Erasing the last member of a unit destroys the unit, so the ids are
  // gathered first.
  for (const std::string& id : doomed) {
    auto it = jobs_.find(id);
    if (it != jobs_.end()) EraseLocked(it);
  }
  CompactOrderLocked();
}

Status JobStore::Flush() {
  // Held to the end and taken before mu_: it keeps saves apart and guards collected_, encoded_ and
  // the cached lines, which are used without mu_.
  std::lock_guard save(save_mu_);
  std::uint64_t through = 0;
  {
    std::lock_guard lk(mu_);
    if (!loaded_) {
      // Never write over a file that did not load: it may hold the only
      // record of the jobs.
      return load_error_ ? Error("jobs_not_loaded", load_error_->text()) : Error("jobs_not_loaded");
    }
    if (!dirty_) {
      // The last save wrote every change (a failed one leaves the store
      // dirty).
      saved_through_ = changes_;
      return Ok();
    }
    // The save covers changes up to this number. One arriving during the write gets a higher
    // number and sets dirty_ again, which is why dirty_ is cleared before writing and not after.
    through = changes_;
    PruneLocked();
    // The only per-job work under the lock: one array copy.
    collected_.assign(order_snaps_.begin(), order_snaps_.end());
    dirty_ = false;
    ++pins_;
  }
  // A snapshot keeps its line, so only jobs that are new or changed since they were last encoded
  // cost work here.
  for (const Snapshot* s : collected_) {
    if (s->encoded) continue;
    s->line = EncodeJobLine(s->job);
    s->encoded = true;
  }
  AssembleFile(
      collected_.size(), [&](std::size_t i) -> const std::string& { return collected_[i]->line; }, encoded_);
  Status st = writeFileAtomic(path_, encoded_);
  // These pointers may dangle once the pin is released.
  collected_.clear();
  std::vector<std::unique_ptr<const Snapshot>> done;
  std::shared_ptr<runtime::Event> ended;
  {
    std::lock_guard lk(mu_);
    done = UnpinLocked();
    if (st.ok()) {
      saved_through_ = std::max(saved_through_, through);
      failed_with_.reset();
    } else {
      dirty_ = true;
      failed_through_ = through;
      failed_with_ = st.error();
    }
    // Every save that reaches this point ends one event: those who took it wake up, and later
    // callers wait for the next.
    ended = std::exchange(save_ended_, std::make_shared<runtime::Event>());
  }
  ended->Set();
  // The snapshots replaced during the save are freed here, outside the lock.
  return st;
}

std::uint64_t JobStore::Changes() const {
  std::lock_guard lk(mu_);
  return changes_;
}

// Waits until the change numbered seq is in the file. With seq 5, a save through 7 is enough,
// while one through 4 leads to another round.
boost::asio::awaitable<Status> JobStore::Saved(runtime::Context ctx, std::uint64_t seq,
                                               runtime::WorkerPool* workers) {
  // A failure counts once a save has ended during the wait: one before it
  // is the saver's to try again.
  bool waited = false;
  for (;;) {
    std::shared_ptr<runtime::Event> ended;
    bool saver = false;
    {
      std::lock_guard lk(mu_);
      if (saved_through_ >= seq) co_return Ok();
      if (waited && failed_with_ && failed_through_ >= seq) co_return *failed_with_;
      // Taken under the same lock as the checks, so a save that ends right after them cannot be
      // missed.
      ended = save_ended_;
      saver = saver_running_;
    }
    if (!saver) {
      Status st = co_await runtime::OffLoad(workers, [this] { return Flush(); });
      if (!st.ok()) co_return st;
      continue;
    }
    requestSave();
    Status st = co_await ended->Wait(ctx);
    if (!st.ok()) co_return st;
    waited = true;
  }
}

// Saves at each tick, and shortly after a request. A failed save is reported and the loop goes on:
// the store is dirty again, so a later round retries. It ends when a wait on ctx fails, without a
// last save.
boost::asio::awaitable<void> JobStore::Run(runtime::Context ctx, runtime::WorkerPool& workers,
                                           std::function<void(const Error&)> on_error) {
  // While it runs, waits for a save leave the saving to it; when it ends,
  // they are woken to save for themselves.
  struct Running {
    JobStore& s;
    explicit Running(JobStore& st) : s(st) {
      std::lock_guard lk(s.mu_);
      s.saver_running_ = true;
    }
    ~Running() {
      std::shared_ptr<runtime::Event> ended;
      {
        std::lock_guard lk(s.mu_);
        // The flag must fall before the event is set, or a woken waiter could still see a running
        // saver and wait again.
        s.saver_running_ = false;
        ended = std::exchange(s.save_ended_, std::make_shared<runtime::Event>());
      }
      ended->Set();
    }
  } running(*this);
  runtime::Ticker ticker(ctx.clock(), kJobSaveInterval);
  for (;;) {
    saver_waits_.fetch_add(1);
    auto fired = co_await ticker.Wait(ctx, *poke_);
    if (!fired.ok()) co_return;
    if (*fired == runtime::Ticker::Fired::kWake) {
      saver_waits_.fetch_add(1);
      // The pause lets a burst of requests end up in one save.
      Status slept = co_await runtime::Sleep(ctx, kJobEarlySaveDelay);
      if (!slept.ok()) co_return;
    }
    Status st = co_await runtime::RunOnWorker(workers, [this] { return Flush(); });
    if (!st.ok() && on_error) on_error(st.error());
  }
}

}  // namespace vumo::app
