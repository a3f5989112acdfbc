// What the phone asks of the backup: the plan, the uploads, the marks and a
// fresh start; and the ledger kept in step with the jobs' outcomes.

#include <algorithm>
#include <utility>

#include "app/backup/backup.hpp"
#include "app/common/names.hpp"
#include "crypto/encoding.hpp"
#include "crypto/hash.hpp"

namespace vumo::app::backup {

namespace asio = boost::asio;

namespace {

// Codes of a job's failure that say the target refuses the destination.
bool destinationRefusal(std::string_view code) {
  // Only these codes become dest_error_ when a job ends; any other, such as "timeout" or
  // "hash_mismatch", says nothing about the destination, and the plan goes on.
  return code == "dest_invalid" || code == "share_missing" || code == "folder_missing" ||
         code == "share_read_only" || code == "vumo_share_write_unsupported";
}

// The uploaded body as the queue reads it, hashed on the way: at its end,
// content already in the ledger is reported as "backup_twin" instead of the
// end, so the queue drops its spool copy and queues nothing.
class sumReader final : public BodyReader {
 public:
  sumReader(BodyReader& source, std::function<bool(const std::string&)> known)
      : source_(source), known_(std::move(known)) {}

  // A read error passes through unhashed and leaves digest_ empty, so a cut body never gets a sum.
  // The check can only come at the end, when the digest exists; it calls sumKnown, which takes
  // mu_, so whoever drives this reader must not hold that lock.
  asio::awaitable<Result<std::size_t>> Read(std::span<std::uint8_t> buf) override {
    Result<std::size_t> n = co_await source_.Read(buf);
    if (!n) co_return n;
    if (*n > 0) {
      sha_.Update(ByteView(buf.data(), *n));
      co_return n;
    }
    // The hash is closed once: a further read at the end finds digest_ filled and only repeats the
    // check.
    if (digest_.empty()) {
      const auto d = sha_.Final();
      digest_ = crypto::HexEncode(ByteView(d.data(), d.size()));
    }
    if (known_(digest_)) co_return Error("backup_twin");
    co_return n;
  }

  // Empty until the body has been read to its end.
  const std::string& digest() const { return digest_; }

 private:
  BodyReader& source_;
  std::function<bool(const std::string&)> known_;
  crypto::Sha256 sha_;
  std::string digest_;
};

bool validKey(std::string_view key) { return !key.empty() && key.size() <= kMaxKeyBytes; }

}  // namespace

// Keys are gathered first because eraseLocked removes them from queued_keys_, which would upset
// the loop over it. A queued entry without a job id goes too, as no outcome could ever match it.
void PhotoBackupStore::dropMissingJobsLocked() {
  std::vector<std::string> gone;
  for (const std::string& key : queued_keys_) {
    const backupEntry& e = file_.entries.at(key);
    if (e.job_id.empty() || !links_.job_exists(e.job_id)) gone.push_back(key);
  }
  for (const std::string& key : gone) eraseLocked(key);
  if (!gone.empty()) scheduleSaveLocked();
}

// recheckDest suspends and takes mu_ itself, so it runs before the lock; from there to the end
// nothing suspends, and the plan is built from one consistent ledger.
asio::awaitable<BackupPlan> PhotoBackupStore::PlanCounted(runtime::Context, BackupDevice device,
                                                          std::vector<BackupItem> items, bool counted,
                                                          std::int64_t total, std::int64_t todo) {
  // 1.
  co_await recheckDest();
  // 2.
  std::lock_guard lk(mu_);
  report_ = device;
  report_at_ = links_.clock->Now();
  // 3.
  dropMissingJobsLocked();
  // 4.
  const BackupSettings& s = file_.settings;
  BackupPlan plan;
  plan.since = s.existing ? 0 : s.since;
  if (!s.enabled) {
    plan.state = "off";
    co_return plan;
  }
  // 5.
  std::vector<const std::string*> candidates;
  for (const BackupItem& it : items) {
    // A photo added exactly at plan.since still counts. Any entry, queued or done, keeps its key
    // out.
    if (!validKey(it.key) || it.added < plan.since || file_.entries.count(it.key)) continue;
    candidates.push_back(&it.key);
  }
  // 6.
  const auto n = static_cast<std::int64_t>(candidates.size());
  if (counted) {
    plan.pending = std::max(n, todo + n - static_cast<std::int64_t>(items.size()));
    library_total_ = total;
  } else {
    plan.pending = std::max(n, pending_);
  }
  pending_ = plan.pending;
  // 7.
  plan.state = stateLocked(device.access, device.wifi, device.charging, plan.pending, s);
  // 8.
  if (plan.state == "running" || plan.state == "idle") {
    const std::size_t queued = queued_keys_.size();
    // With 10 queued and a limit of 128 there is room for 118. The comparison comes first because
    // the subtraction is unsigned and would wrap round if the queue were over the limit.
    const std::size_t room = queued >= kMaxQueued ? 0 : kMaxQueued - queued;
    for (std::size_t i = 0; i < candidates.size() && i < room; ++i) plan.upload.push_back(*candidates[i]);
    if (!plan.upload.empty()) plan.state = "running";
  }
  co_return plan;
}

// Settings and epoch_ are copied under mu_, the queue then reads the body without it, and the lock
// is taken again to record the result. Whatever changed in between shows only through epoch_,
// which resetLocked raises.
asio::awaitable<Result<Job>> PhotoBackupStore::Upload(runtime::Context, std::string key, std::string name,
                                                      BodyReader& body) {
  // 1-3.
  if (!validKey(key)) co_return Error("backup_key_invalid");
  BackupSettings s;
  bool known = false;
  std::uint64_t epoch = 0;
  {
    std::lock_guard lk(mu_);
    s = file_.settings;
    known = file_.entries.count(key) > 0;
    epoch = epoch_;
  }
  if (!s.enabled) co_return Error("backup_disabled");
  if (known) co_return Error("backup_not_allowed");
  // 4.
  const std::string base = LastNameElement(name);
  if (base.empty()) co_return Error("name_invalid");
  std::string job_name;
  std::optional<ShareDest> dest;
  // With a share chosen the folder travels in dest and the job gets the bare file name; otherwise
  // the folder named after the device is part of the job's name.
  if (!s.dest_share.empty()) {
    job_name = base;
    dest = ShareDest{s.dest_share, s.dest_dir};
  } else {
    job_name = kFolderPrefix + links_.device_name() + "/" + base;
  }
  // 5-6.
  sumReader reader(body, [this, &key](const std::string& digest) { return sumKnown(key, digest); });
  // Not under mu_: the call suspends, and at the body's end the reader calls sumKnown, which locks
  // it.
  Result<Job> job = co_await links_.enqueue(s.vumo_id, std::move(job_name), std::move(dest), key, reader);
  std::lock_guard lk(mu_);
  // The ledger was started afresh meanwhile: this photo belongs to the old
  // one, and its job is one of those that go on to the old destination.
  const bool stale = epoch != epoch_;
  // 7.
  if (!job && job.error().code() == "backup_twin") {
    if (!stale) {
      // The twin flag keeps this entry out of per_sum_, so it never vouches for the content by
      // itself. The caller gets a success with an empty job id.
      putLocked(key, backupEntry{"", 0, std::string(kEntryDone), reader.digest(), true});
      pending_ = std::max<std::int64_t>(0, pending_ - 1);
      scheduleSaveLocked();
    }
    co_return Job{};
  }
  // 8.
  if (!job) {
    const std::string& code = job.error().code();
    if (!s.dest_share.empty() && !stale &&
        (code == "vumo_share_write_unsupported" || code == "dest_invalid")) {
      dest_error_ = code;
    }
    co_return job.error();
  }
  // 9.
  if (stale) {
    // The job has no entry in the new ledger; its id in cleared_ makes ownsEntryLocked refuse its
    // later outcome.
    cleared_.insert(job->id);
    co_return job;
  }
  putLocked(key, backupEntry{job->id, job->size, std::string(kEntryQueued), reader.digest(), false});
  // The photo moves from pending to queued; Status adds the two, so its figure stays the same.
  pending_ = std::max<std::int64_t>(0, pending_ - 1);
  scheduleSaveLocked();
  co_return job;
}

// Counts the entries holding this content, without the key's own. If k1 alone holds it, the count
// is 1: k3 gets 1 > 0, true, while k1 gets 1 - 1 = 0, false.
bool PhotoBackupStore::sumKnown(const std::string& key, const std::string& digest) const {
  if (digest.empty()) return false;
  std::lock_guard lk(mu_);
  auto it = per_sum_.find(digest);
  std::int64_t n = it == per_sum_.end() ? 0 : it->second;
  auto own = file_.entries.find(key);
  if (own != file_.entries.end() && own->second.sum == digest && !own->second.twin) --n;
  return n > 0;
}

bool PhotoBackupStore::ownsEntryLocked(const Job& job) const {
  if (cleared_.count(job.id)) return false;
  auto it = file_.entries.find(job.backup_key);
  return it != file_.entries.end() && it->second.state == kEntryQueued && it->second.job_id == job.id;
}

void PhotoBackupStore::JobEnded(const Job& job) {
  if (job.backup_key.empty()) return;
  const bool done = job.state == kJobDone;
  const bool failed = job.state == kJobFailed;
  if (!done && !failed && job.state != kJobCanceled) return;
  {
    std::lock_guard lk(mu_);
    if (ownsEntryLocked(job)) {
      if (done) {
        // Copied before putLocked, which erases the old entry; the done entry needs the sum so
        // that later twins are still recognised.
        const std::string sum = file_.entries.at(job.backup_key).sum;
        putLocked(job.backup_key, backupEntry{"", 0, std::string(kEntryDone), sum, false});
        file_.settings.last_backup_at =
            std::chrono::duration_cast<std::chrono::milliseconds>(links_.clock->WallNow().time_since_epoch())
                .count();
      } else {
        // Without an entry the key is a candidate again in the next plan, for a canceled job as
        // for a failed one.
        eraseLocked(job.backup_key);
        if (destinationRefusal(job.error)) dest_error_ = job.error;
      }
      scheduleSaveLocked();
    }
  }
  // A failed photo is planned again and uploaded anew: its job and spool
  // copy are of no more use.
  if (failed) links_.discard(job.id);
}

// The entry turns done instead of being erased as in JobEnded, so a photo the user canceled is not
// planned again. last_backup_at stays, since nothing was sent.
void PhotoBackupStore::JobCanceledByUser(const Job& job) {
  if (job.backup_key.empty()) return;
  std::lock_guard lk(mu_);
  if (!ownsEntryLocked(job)) return;
  const std::string sum = file_.entries.at(job.backup_key).sum;
  putLocked(job.backup_key, backupEntry{"", 0, std::string(kEntryDone), sum, false});
  scheduleSaveLocked();
}

vumo::Status PhotoBackupStore::Resend() {
  std::vector<std::string> collected;
  vumo::Status st = Ok();
  {
    std::lock_guard lk(mu_);
    collected = resetLocked();
    dest_error_.clear();
    st = saveLocked();
  }
  discardAll(collected);
  return st;
}

// A key without an entry is left out of the answer rather than given an empty state; keys beyond
// kMaxMarks are ignored.
std::map<std::string, std::string> PhotoBackupStore::Marks(const std::vector<std::string>& keys) const {
  std::map<std::string, std::string> out;
  std::lock_guard lk(mu_);
  for (std::size_t i = 0; i < keys.size() && i < kMaxMarks; ++i) {
    auto it = file_.entries.find(keys[i]);
    if (it != file_.entries.end()) out[keys[i]] = it->second.state;
  }
  return out;
}

}  // namespace vumo::app::backup
