// The backup's settings, ledger and counters, the destination checks and the
// status the interface shows.

#include <algorithm>
#include <regex>
#include <unordered_set>
#include <utility>

#include "app/backup/backup.hpp"
#include "app/common/names.hpp"
#include "app/store/jsonfile.hpp"

namespace vumo::app::backup {

namespace asio = boost::asio;

// Keeps the order of first appearance and drops repeats: camera, -5, camera becomes camera, -5.
// One bad id refuses the whole list, and the limit applies to the list as given, before repeats
// are dropped.
Result<std::vector<std::string>> validAlbums(const std::vector<std::string>& list) {
  if (list.empty() || list.size() > kMaxAlbums) return Error("backup_albums_invalid");
  static const std::regex kAlbumId("^-?[0-9]{1,20}$");
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const std::string& a : list) {
    if (a != "camera" && !std::regex_match(a, kAlbumId)) return Error("backup_albums_invalid");
    if (seen.insert(a).second) out.push_back(a);
  }
  return out;
}

PhotoBackupStore::PhotoBackupStore(std::string path, std::shared_ptr<applog::Logger> log, BackupLinks links)
    : path_(std::move(path)), log_(std::move(log)), links_(std::move(links)) {}

PhotoBackupStore::~PhotoBackupStore() = default;

// Wall time, not the clock's Now, because since is compared with the dates of photos and has to
// hold across restarts.
std::int64_t PhotoBackupStore::nowSeconds() const {
  return std::chrono::duration_cast<std::chrono::seconds>(links_.clock->WallNow().time_since_epoch()).count();
}

// A read error returns before anything is touched. Otherwise only the settings are taken over as
// they are; the entries go through putLocked one by one, so the counters and queued_keys_ are
// built from them and need no place in the file.
vumo::Status PhotoBackupStore::Init() {
  backupFile loaded;
  auto found = readJSONFile(path_, loaded);
  if (!found) return found.error();
  std::lock_guard lk(mu_);
  file_ = backupFile{loaded.settings, {}};
  per_state_.clear();
  per_sum_.clear();
  queued_keys_.clear();
  queued_bytes_ = 0;
  for (auto& [key, e] : loaded.entries) putLocked(key, std::move(e));
  return Ok();
}

// Called with +1 when an entry comes in and -1 when it goes. Both calls must see the same state,
// size, sum and twin flag, or the counters drift from the ledger; so entries are replaced through
// putLocked and not edited in place.
void PhotoBackupStore::countLocked(const backupEntry& e, int sign) {
  per_state_[e.state] += sign;
  if (e.state == kEntryQueued) queued_bytes_ += sign * e.size;
  if (!e.sum.empty() && !e.twin) {
    auto& n = per_sum_[e.sum];
    n += sign;
    if (n <= 0) per_sum_.erase(e.sum);
  }
}

// The old entry is counted out before the new one is counted in: a queued photo of 10 bytes
// turning done takes 1 and 10 off the queue and adds 1 to done. The key must not refer into
// queued_keys_ or the ledger, as it is used again after the erase.
void PhotoBackupStore::putLocked(const std::string& key, backupEntry e) {
  eraseLocked(key);
  countLocked(e, +1);
  if (e.state == kEntryQueued) queued_keys_.insert(key);
  file_.entries[key] = std::move(e);
}

void PhotoBackupStore::eraseLocked(const std::string& key) {
  auto it = file_.entries.find(key);
  if (it == file_.entries.end()) return;
  countLocked(it->second, -1);
  queued_keys_.erase(key);
  file_.entries.erase(it);
}

// Two kinds of work outlive a reset. Jobs already queued are remembered in cleared_, so their late
// outcomes are ignored; uploads still being read have no job id yet and are told by epoch_. The
// ids are returned so that the caller can discard the jobs once mu_ is released.
std::vector<std::string> PhotoBackupStore::resetLocked() {
  std::vector<std::string> jobs;
  for (const std::string& key : queued_keys_) {
    const backupEntry& e = file_.entries.at(key);
    if (!e.job_id.empty()) {
      jobs.push_back(e.job_id);
      cleared_.insert(e.job_id);
    }
  }
  file_.entries.clear();
  queued_keys_.clear();
  per_state_.clear();
  per_sum_.clear();
  queued_bytes_ = 0;
  pending_ = 0;
  library_total_ = 0;
  ++epoch_;
  return jobs;
}

vumo::Status PhotoBackupStore::saveLocked() {
  vumo::Status st = writeFileAtomic(path_, json::EncodeCompact(file_));
  // A failed write leaves the store dirty, so the next Flush tries again.
  dirty_ = !st.ok();
  return st;
}

// The first change sets the timer and later ones join it, so a run of uploads costs one write. The
// weak pointers keep a waiting timer from holding the store alive, and the write is passed on to
// links_.later rather than done in the clock's callback.
void PhotoBackupStore::scheduleSaveLocked() {
  dirty_ = true;
  if (save_timer_) return;
  std::weak_ptr<PhotoBackupStore> weak = weak_from_this();
  save_timer_ = links_.clock->CallAt(links_.clock->Now() + kSaveDelay, [weak] {
    auto self = weak.lock();
    if (!self) return;
    self->links_.later([weak] {
      if (auto s = weak.lock()) s->saveTimerFired();
    });
  });
}

void PhotoBackupStore::saveTimerFired() {
  std::unique_ptr<runtime::Timer> fired;
  {
    std::lock_guard lk(mu_);
    // Taken out before the save: a change made after the write then finds no timer and sets its
    // own. Were it cleared afterwards, such a change would count on a timer that has already
    // fired.
    fired = std::move(save_timer_);
  }
  vumo::Status st = Flush();
  if (!st.ok()) log_->Error("failed to save photo backup", {{"error", st.error()}});
}

vumo::Status PhotoBackupStore::Flush() {
  std::lock_guard lk(mu_);
  if (!dirty_) return Ok();
  return saveLocked();
}

BackupSettings PhotoBackupStore::Settings() const {
  std::lock_guard lk(mu_);
  return file_.settings;
}

QueueDepthInfo PhotoBackupStore::QueueDepth() const {
  std::lock_guard lk(mu_);
  auto it = per_state_.find(kEntryQueued);
  return {it == per_state_.end() ? 0 : it->second, queued_bytes_};
}

void PhotoBackupStore::discardAll(const std::vector<std::string>& ids) {
  for (const std::string& id : ids) links_.discard(id);
}

// Must be called without mu_, since it waits for the target. An empty share is a valid choice,
// meaning no share, and gives an empty result without asking anyone. The root of a share needs no
// listing; a folder below it must open.
asio::awaitable<Result<CheckedDest>> PhotoBackupStore::checkDest(std::string target, std::string share,
                                                                 std::string dir) {
  if (share.empty()) co_return CheckedDest{};
  auto clean = CleanDestDir(dir);
  if (!clean) co_return Error("backup_dest_invalid");
  if (!links_.vumo(target)) co_return Error("backup_vumo_invalid");
  auto shares = co_await links_.shares(target);
  if (!shares) co_return Error("backup_dest_unreachable");
  const protocol::RemoteShare* found = nullptr;
  for (const auto& s : *shares) {
    if (s.id == share) found = &s;
  }
  if (!found || !found->writable) co_return Error("backup_dest_invalid");
  CheckedDest out{found->id, found->name, *clean};
  if (!out.dir.empty()) {
    vumo::Status listed = co_await links_.list_dir(target, out.share, out.dir);
    if (!listed.ok()) co_return Error("backup_dest_invalid");
  }
  co_return out;
}

asio::awaitable<void> PhotoBackupStore::recheckDest() {
  BackupSettings s;
  {
    std::lock_guard lk(mu_);
    if (dest_error_.empty() || file_.settings.dest_share.empty()) co_return;
    const auto now = links_.clock->Now();
    if (rechecked_at_ && now - *rechecked_at_ < kRecheckEvery) co_return;
    // Checked before the time is noted, so an offline target does not use up the interval.
    if (!links_.online(file_.settings.vumo_id)) co_return;
    // Noted before the wait, so that another plan arriving meanwhile does not ask a second time. A
    // check that fails leaves dest_error_ standing until the next one.
    rechecked_at_ = now;
    s = file_.settings;
  }
  auto checked = co_await checkDest(s.vumo_id, s.dest_share, s.dest_dir);
  if (!checked) co_return;
  std::lock_guard lk(mu_);
  // Only for the destination that was asked about.
  if (file_.settings.vumo_id == s.vumo_id && file_.settings.dest_share == s.dest_share &&
      file_.settings.dest_dir == s.dest_dir) {
    dest_error_.clear();
  }
}

// The target is asked first, without the lock; then all changes are made on a copy of the
// settings, so a refusal halfway leaves the stored ones as they were.
asio::awaitable<Result<BackupSettings>> PhotoBackupStore::Update(BackupSettingsUpdate change) {
  // 1-2. What needs no lock, and what asks the target.
  std::optional<std::vector<std::string>> albums;
  if (change.albums) {
    auto checked = validAlbums(*change.albums);
    if (!checked) co_return checked.error();
    albums = std::move(*checked);
  }
  std::optional<CheckedDest> dest;
  if (change.dest) {
    // The share is looked up on the target this same change selects, if it selects one.
    const std::string target = change.vumo_id ? *change.vumo_id : Settings().vumo_id;
    auto checked = co_await checkDest(target, change.dest->share, change.dest->dir);
    if (!checked) co_return checked.error();
    dest = std::move(*checked);
  }
  std::vector<std::string> collected;
  Result<BackupSettings> out = Error("internal_error");
  {
    // 3.
    std::lock_guard lk(mu_);
    // Read only now, after the wait, so that a change made by another call in the meantime is not
    // written over.
    BackupSettings s = file_.settings;
    bool reset = false;
    bool clear_error = false;
    // 4.
    if (change.vumo_id) {
      if (!links_.vumo(*change.vumo_id)) co_return Error("backup_vumo_invalid");
      if (*change.vumo_id != s.vumo_id) {
        // A share belongs to its target, so a new target drops it. This must come before step 6,
        // which may set a share on the new target in the same change. The very first target resets
        // nothing.
        s.dest_share.clear();
        s.dest_name.clear();
        s.dest_dir.clear();
        clear_error = true;
        if (!s.vumo_id.empty()) reset = true;
      }
      s.vumo_id = *change.vumo_id;
    }
    // 5.
    if (change.wifi_only) s.wifi_only = *change.wifi_only;
    if (change.charging_only) s.charging_only = *change.charging_only;
    if (change.existing) s.existing = *change.existing;
    if (albums) {
      s.albums = std::move(albums);
      s.albums_on = true;
    }
    // 6.
    if (dest) {
      // Choosing the same share and folder again keeps the ledger and only clears the error;
      // another place means the photos have to be sent anew.
      if (dest->share != s.dest_share || dest->dir != s.dest_dir) reset = true;
      s.dest_share = dest->share;
      s.dest_name = dest->name;
      s.dest_dir = dest->dir;
      clear_error = true;
    }
    // 7.
    if (change.enabled) {
      if (*change.enabled && s.vumo_id.empty()) co_return Error("backup_vumo_invalid");
      if (*change.enabled && !s.enabled) {
        // Only the step from off to on moves since; enabling what is already on keeps it. Photos
        // added while the backup was off are therefore left out unless existing is set.
        s.since = nowSeconds();
        clear_error = true;
        // Step 5 has run by now, so albums given in the same change win over this default.
        if (!s.albums_on) {
          s.albums = std::vector<std::string>{"camera"};
          s.albums_on = true;
        }
      }
      s.enabled = *change.enabled;
    }
    // 8.
    if (reset) collected = resetLocked();
    if (clear_error) dest_error_.clear();
    file_.settings = s;
    vumo::Status saved = saveLocked();
    if (!saved.ok()) {
      out = saved.error();
    } else {
      // 9.
      log_->Info("photo backup settings changed", {{"enabled", s.enabled}, {"vumo", s.vumo_id}});
      out = s;
    }
  }
  // 10.
  discardAll(collected);
  co_return out;
}

// The order is the precedence: a refused destination is shown even while the target is offline,
// and with nothing to send no Wi-Fi or charger is asked for. Whether the backup is enabled is not
// looked at here; both callers settle that first.
std::string PhotoBackupStore::stateLocked(const std::string& access, bool wifi, bool charging,
                                          std::int64_t pending, const BackupSettings& s) const {
  if (access == "none") return "no_access";
  if (!links_.vumo(s.vumo_id)) return "no_destination";
  if (!dest_error_.empty()) return "dest_refused";
  if (pending == 0 && queued_keys_.empty()) return "idle";
  if (s.wifi_only && !wifi) return "waiting_wifi";
  if (s.charging_only && !charging) return "waiting_charging";
  if (!links_.online(s.vumo_id)) return "waiting_vumo";
  return "running";
}

BackupStatus PhotoBackupStore::Status(const runtime::Context&) const {
  const std::string folder = kFolderPrefix + links_.device_name();
  std::lock_guard lk(mu_);
  const BackupSettings& s = file_.settings;
  BackupStatus st;
  st.settings = s;
  st.state = "off";
  st.access = report_.access;
  auto count = [&](std::string_view state) -> std::int64_t {
    auto it = per_state_.find(state);
    return it == per_state_.end() ? 0 : it->second;
  };
  st.queued = count(kEntryQueued);
  st.queued_bytes = queued_bytes_;
  st.sent = count(kEntryDone);
  st.folder = folder;
  if (auto v = links_.vumo(s.vumo_id)) st.vumo_name = v->name;
  if (!s.vumo_id.empty()) {
    const std::string path = links_.fresh_path(s.vumo_id, kRouteWindow);
    st.route = path.empty() ? "" : path == "relay" ? "relay" : "direct";
  }
  st.settings.since = s.existing ? 0 : s.since;
  st.started = s.since;
  st.dest_error = dest_error_;
  // Shows what enabling would choose. Only the answer is filled in; the stored settings stay
  // without albums.
  if (!s.enabled && !s.albums_on) {
    st.settings.albums_on = true;
    st.settings.albums = std::vector<std::string>{"camera"};
  }
  if (!st.settings.albums) st.settings.albums = std::vector<std::string>{};
  if (s.enabled) {
    // Here pending includes the queued photos, unlike pending_. The total never falls below what
    // is known: 480 pending and 10 queued make 490, so a counted library of 900 stands, while an
    // uncounted one of 0 would show 490.
    st.pending = pending_ + st.queued;
    st.total = std::max(library_total_, st.pending + st.sent);
    // The phone's report ages: past kReportFresh its Wi-Fi and charging count as absent, so a
    // backup limited to Wi-Fi shows as waiting. The access it reported is kept.
    const bool fresh = report_at_ && links_.clock->Now() - *report_at_ <= kReportFresh;
    st.state = stateLocked(report_.access, fresh && report_.wifi, fresh && report_.charging, st.pending, s);
  }
  return st;
}

}  // namespace vumo::app::backup
