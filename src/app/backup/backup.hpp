#pragma once
// Photo backup: inside the phone's host application, the host reports the
// phone's state and pages of its photo list, asks which photos to send now
// (the plan), uploads them one by one and asks which are already queued or
// done (the marks). Each uploaded photo becomes an outgoing job aimed at one
// linked device; the ledger of photos queued or done, the settings and the
// counters derived from the ledger live in "photobackup.json".
//
// Locks: mu_ guards everything here and is held only briefly; every call
// that may wait (the destination check on the target device, the upload's
// copy into the spool, the removal of jobs) runs without it. JobEnded is
// called from transfer tasks with the job store's lock released.
//
// A job's outcome only ever acts on the entry that job made: the key's entry
// must be "queued" under that very job id, and a job whose entry was dropped
// by a reset (its id in the cleared set) is ignored whatever its outcome.
// A late failure of a job from before a reset therefore neither forgets the
// new entry of its photo nor blames the new destination.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/core/services.hpp"
#include "app/engine/engine.hpp"
#include "app/store/book.hpp"
#include "app/store/job.hpp"
#include "applog/log.hpp"
#include "base/error.hpp"
#include "json/json.hpp"
#include "protocol/share.hpp"
#include "runtime/clock.hpp"
#include "runtime/context.hpp"

namespace vumo::app::backup {

inline constexpr const char* kFolderPrefix = "Photos de ";
// The most "queued" entries at any time; a plan never asks for more.
inline constexpr std::size_t kMaxQueued = 128;
inline constexpr std::size_t kMaxKeyBytes = 200;
inline constexpr std::size_t kMaxAlbums = 200;
// Marks answer for at most this many keys of one request.
inline constexpr std::size_t kMaxMarks = 1000;
// Changes of the ledger are written this long after the first of them.
inline constexpr runtime::Duration kSaveDelay = std::chrono::seconds(1);
// A refused destination is asked again at most this often.
inline constexpr runtime::Duration kRecheckEvery = std::chrono::seconds(5);
// The route shown is the one of transfers seen within this window.
inline constexpr runtime::Duration kRouteWindow = std::chrono::minutes(10);
// The phone's Wi-Fi and charging flags count for this long after its report.
inline constexpr runtime::Duration kReportFresh = std::chrono::hours(6);

inline constexpr std::string_view kEntryQueued = "queued";
inline constexpr std::string_view kEntryDone = "done";

struct BackupSettings {
  bool enabled = false;
  std::string vumo_id;  // the target device; "" when none
  bool wifi_only = false;
  bool charging_only = false;
  std::int64_t since = 0;           // Unix seconds: when the backup was last switched on
  std::int64_t last_backup_at = 0;  // Unix ms: when the last backup job completed
  bool albums_on = false;
  std::optional<std::vector<std::string>> albums;  // null until chosen
  bool existing = false;                           // photos added before "since" too
  std::string dest_share;                          // a share of the target; "" for its download folder
  std::string dest_name;
  std::string dest_dir;

  friend bool operator==(const BackupSettings&, const BackupSettings&) = default;
};
VUMO_JSON_FIELDS(BackupSettings, json::F("enabled", &R::enabled), json::F("vumo_id", &R::vumo_id),
                 json::F("wifi_only", &R::wifi_only), json::F("charging_only", &R::charging_only),
                 json::F("since", &R::since), json::F("last_backup_at", &R::last_backup_at),
                 json::F("albums_on", &R::albums_on), json::F("albums", &R::albums),
                 json::F("existing", &R::existing), json::F("dest_share", &R::dest_share),
                 json::F("dest_name", &R::dest_name), json::F("dest_dir", &R::dest_dir))

// One photo of the ledger, by the host's key.
struct backupEntry {
  std::string job_id;  // "queued": the job carrying it
  std::int64_t size = 0;
  std::string state;  // "queued" or "done"
  std::string sum;    // lower-case hex SHA-256 of the content
  bool twin = false;  // not sent: the same content is already in the ledger

  friend bool operator==(const backupEntry&, const backupEntry&) = default;
};
VUMO_JSON_FIELDS(backupEntry, json::F("job_id", &R::job_id, json::kOmitEmpty),
                 json::F("size", &R::size, json::kOmitEmpty), json::F("state", &R::state),
                 json::F("sum", &R::sum, json::kOmitEmpty), json::F("twin", &R::twin, json::kOmitEmpty))

// "photobackup.json".
struct backupFile {
  BackupSettings settings;
  std::map<std::string, backupEntry> entries;
};
VUMO_JSON_FIELDS(backupFile, json::F("settings", &R::settings),
                 json::F("entries", &R::entries, json::kEmptyArray))

// What the phone last said of itself.
struct BackupDevice {
  std::string access;  // "none": no access to the library
  bool wifi = false;
  bool charging = false;
};
VUMO_JSON_FIELDS(BackupDevice, json::F("access", &R::access), json::F("wifi", &R::wifi),
                 json::F("charging", &R::charging))

struct BackupItem {
  std::string key;
  std::int64_t size = 0;
  std::int64_t added = 0;  // Unix seconds
};
VUMO_JSON_FIELDS(BackupItem, json::F("key", &R::key), json::F("size", &R::size), json::F("added", &R::added))

struct BackupPlan {
  std::string state;
  std::vector<std::string> upload;
  std::int64_t pending = 0;
  std::int64_t since = 0;

  friend bool operator==(const BackupPlan&, const BackupPlan&) = default;
};
VUMO_JSON_FIELDS(BackupPlan, json::F("state", &R::state), json::F("upload", &R::upload, json::kEmptyArray),
                 json::F("pending", &R::pending), json::F("since", &R::since))

// What the interface shows: the settings ("since" 0 when "existing"), then
// what the backup is doing.
struct BackupStatus {
  BackupSettings settings;
  std::string state;
  std::string vumo_name;
  std::int64_t pending = 0;
  std::int64_t total = 0;
  std::int64_t queued = 0;
  std::int64_t queued_bytes = 0;
  std::int64_t sent = 0;
  std::string route;  // "direct", "relay" or ""
  std::string access;
  std::string folder;  // the default folder on the target
  std::string dest_error;
  std::int64_t started = 0;  // Unix seconds: the switch-on time
};
VUMO_JSON_FIELDS(BackupStatus, json::Inline(&R::settings), json::F("state", &R::state),
                 json::F("vumo_name", &R::vumo_name), json::F("pending", &R::pending),
                 json::F("total", &R::total), json::F("queued", &R::queued),
                 json::F("queued_bytes", &R::queued_bytes), json::F("sent", &R::sent),
                 json::F("route", &R::route), json::F("access", &R::access), json::F("folder", &R::folder),
                 json::F("dest_error", &R::dest_error, json::kOmitEmpty), json::F("started", &R::started))

struct BackupDest {
  std::string share;
  std::string dir;
};
VUMO_JSON_FIELDS(BackupDest, json::F("share", &R::share), json::F("dir", &R::dir))

// A partial change of the settings; absent keys stay as they are.
struct BackupSettingsUpdate {
  std::optional<bool> enabled;
  std::optional<std::string> vumo_id;
  std::optional<bool> wifi_only;
  std::optional<bool> charging_only;
  std::optional<std::vector<std::string>> albums;
  std::optional<bool> existing;
  std::optional<BackupDest> dest;
};
VUMO_JSON_FIELDS(BackupSettingsUpdate, json::F("enabled", &R::enabled, json::kOmitEmpty),
                 json::F("vumo_id", &R::vumo_id, json::kOmitEmpty),
                 json::F("wifi_only", &R::wifi_only, json::kOmitEmpty),
                 json::F("charging_only", &R::charging_only, json::kOmitEmpty),
                 json::F("albums", &R::albums, json::kOmitEmpty),
                 json::F("existing", &R::existing, json::kOmitEmpty),
                 json::F("dest", &R::dest, json::kOmitEmpty))

// The "queued" entries: how many, and their bytes.
struct QueueDepthInfo {
  std::int64_t queued = 0;
  std::int64_t bytes = 0;
};

// A destination as the target accepted it.
struct CheckedDest {
  std::string share;
  std::string name;
  std::string dir;
};

// The rest of the program, as the backup reaches it. Every member is
// required.
struct BackupLinks {
  // The device's book entry when it is linked (known, not pending, not invited).
  std::function<std::optional<Vumo>(std::string_view id)> vumo;
  std::function<bool(std::string_view id)> online;
  // The path word of the device's transfers seen within the window.
  std::function<std::string(std::string_view id, runtime::Duration window)> fresh_path;
  // Copies the body into the spool and queues a backup job (direct-only off).
  std::function<boost::asio::awaitable<Result<Job>>(
      std::string device, std::string name, std::optional<ShareDest> dest, std::string key, BodyReader& body)>
      enqueue;
  // Removes a finished job (the others are refused); never waits for it.
  std::function<void(const std::string& job_id)> discard;
  std::function<bool(const std::string& job_id)> job_exists;
  // The shares the device exposes to this one.
  std::function<boost::asio::awaitable<Result<std::vector<protocol::RemoteShare>>>(std::string device)>
      shares;
  // Lists one folder of a share of the device; only success matters.
  std::function<boost::asio::awaitable<vumo::Status>(std::string device, std::string share, std::string dir)>
      list_dir;
  std::function<std::string()> device_name;
  runtime::Clock* clock = nullptr;
  // Runs blocking work (the delayed save) off the clock's thread.
  std::function<void(std::function<void()>)> later;
};

// "backup_albums_invalid" for an empty list, more than 200 entries, or an
// entry that is neither "camera" nor an integer of at most 20 digits; else
// the list without duplicates (first occurrences kept in place).
Result<std::vector<std::string>> validAlbums(const std::vector<std::string>& list);

class PhotoBackupStore final : public PhotoBackup, public std::enable_shared_from_this<PhotoBackupStore> {
 public:
  PhotoBackupStore(std::string path, std::shared_ptr<applog::Logger> log, BackupLinks links);
  ~PhotoBackupStore() override;

  // A missing file means defaults; a damaged one is an error.
  vumo::Status Init() override;
  // Writes the file when it has unsaved changes.
  vumo::Status Flush() override;

  BackupSettings Settings() const;
  QueueDepthInfo QueueDepth() const;
  // "backup_albums_invalid", "backup_vumo_invalid", "backup_dest_invalid",
  // "backup_dest_unreachable" (nothing changed), or the write's error (the
  // change is kept in memory and written later).
  boost::asio::awaitable<Result<BackupSettings>> Update(BackupSettingsUpdate change);
  BackupStatus Status(const runtime::Context& ctx) const;

  // Asks the target for the destination: the share's id and name and the
  // folder as it is kept; empty values for an empty share id.
  boost::asio::awaitable<Result<CheckedDest>> checkDest(std::string target, std::string share,
                                                        std::string dir);
  // Clears a recorded destination error once the target accepts the
  // destination again (asked at most every kRecheckEvery, only while the
  // target is online).
  boost::asio::awaitable<void> recheckDest();

  // Which of the listed photos to upload now.
  boost::asio::awaitable<BackupPlan> PlanCounted(runtime::Context ctx, BackupDevice device,
                                                 std::vector<BackupItem> items, bool counted,
                                                 std::int64_t total, std::int64_t todo);
  // One photo: the queued job, or an empty job when its content is already
  // in the ledger. "backup_key_invalid", "backup_disabled",
  // "backup_not_allowed" or the queue's errors.
  boost::asio::awaitable<Result<Job>> Upload(runtime::Context ctx, std::string key, std::string name,
                                             BodyReader& body);
  // The state of each of the first kMaxMarks keys that has an entry.
  std::map<std::string, std::string> Marks(const std::vector<std::string>& keys) const;
  // Forgets the ledger so that every photo goes again; written at once.
  vumo::Status Resend();

  void JobEnded(const Job& job) override;
  void JobCanceledByUser(const Job& job) override;

  // Whether another entry than the key's own already carries the content.
  bool sumKnown(const std::string& key, const std::string& digest) const;

 private:
  // The state word (the caller decides "off").
  std::string stateLocked(const std::string& access, bool wifi, bool charging, std::int64_t pending,
                          const BackupSettings& s) const;
  void putLocked(const std::string& key, backupEntry e);
  void eraseLocked(const std::string& key);
  void countLocked(const backupEntry& e, int sign);
  // Forgets every entry; the queued jobs' ids join the cleared set and are
  // returned for removal.
  std::vector<std::string> resetLocked();
  void dropMissingJobsLocked();
  vumo::Status saveLocked();
  void scheduleSaveLocked();
  void saveTimerFired();
  void discardAll(const std::vector<std::string>& ids);
  std::int64_t nowSeconds() const;
  // Whether an outcome of the job may act on the ledger: not cleared, and
  // the key's entry is "queued" under this very job.
  bool ownsEntryLocked(const Job& job) const;

  const std::string path_;
  const std::shared_ptr<applog::Logger> log_;
  const BackupLinks links_;

  mutable std::mutex mu_;
  backupFile file_;
  BackupDevice report_;
  std::optional<runtime::SteadyTime> report_at_;
  std::int64_t pending_ = 0;        // remembered pending count
  std::int64_t library_total_ = 0;  // remembered library total
  std::set<std::string> cleared_;
  // Raised by every reset: an upload that began before one does not enter
  // the new ledger.
  std::uint64_t epoch_ = 0;
  std::string dest_error_;
  std::optional<runtime::SteadyTime> rechecked_at_;
  // Derived from the entries.
  std::map<std::string, std::int64_t, std::less<>> per_state_;
  std::int64_t queued_bytes_ = 0;
  std::unordered_map<std::string, std::int64_t> per_sum_;
  // The keys of the "queued" entries, so that a plan never walks the whole
  // ledger.
  std::set<std::string> queued_keys_;
  bool dirty_ = false;
  std::unique_ptr<runtime::Timer> save_timer_;
};

// The photo backup of the application object (not loaded: New loads it).
Result<std::shared_ptr<PhotoBackup>> NewAppPhotoBackup(App& app);
// The application's photo backup when it is this one; none otherwise.
PhotoBackupStore* Of(App& app);

}  // namespace vumo::app::backup
