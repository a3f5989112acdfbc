#pragma once
// The job record: one file travelling in one direction between this device
// and one other device. It is the only place where a transfer's progress,
// outcome and resume state live, and the element of "jobs.json".

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "json/json.hpp"

namespace vumo::app {

// Job states, stored and shown as they stand.
inline constexpr std::string_view kJobQueued = "queued";
inline constexpr std::string_view kJobConnecting = "connecting";
inline constexpr std::string_view kJobRunning = "running";
inline constexpr std::string_view kJobWaiting = "waiting";
inline constexpr std::string_view kJobRetrying = "retrying";
inline constexpr std::string_view kJobPaused = "paused";
inline constexpr std::string_view kJobPausedVumo = "paused_vumo";
inline constexpr std::string_view kJobDone = "done";
inline constexpr std::string_view kJobFailed = "failed";
inline constexpr std::string_view kJobCanceled = "canceled";

inline constexpr std::string_view kDirectionOut = "out";
inline constexpr std::string_view kDirectionIn = "in";

// A resume point of the running SHA-256 of a transfer: the byte offset and
// the serialised hash state at that offset.
struct HashCheckpoint {
  std::int64_t offset = 0;
  Bytes state;

  friend bool operator==(const HashCheckpoint&, const HashCheckpoint&) = default;
};
VUMO_JSON_FIELDS(HashCheckpoint, json::F("offset", &R::offset), json::F("state", &R::state))

struct Job {
  // Outgoing: a generated id (NewJobID). Incoming: the sender's job id from
  // its offer, so both devices name the transfer alike.
  std::string id;
  std::string direction;  // "out" or "in"
  std::string vumo_id;    // device id of the other device
  std::string name;       // shown and offered; "folder/path/inside" for a file of a folder
  std::int64_t size = 0;
  std::int64_t mtime = 0;            // modification time of the source, Unix ms
  std::string source_path;           // outgoing: the file to send (a spool file for uploads)
  bool spooled = false;              // outgoing: the source is a spool copy owned by the job
  std::string part_path;             // incoming: the part file being written
  std::string saved_as;              // incoming: final path of the received file
  std::string group_id;              // shared by the jobs of one folder or multi-file selection
  std::string group_name;            // the folder's base name, or the first segment of uploads
  std::string group_dir;             // incoming: the folder made for the group here
  std::string share_id;              // the shared folder aimed at
  std::string share_dir;             // sub-folder inside that share
  std::string state;                 // one of the job states above
  std::int64_t transferred = 0;      // bytes so far (equal to size once done)
  double rate = 0;                   // smoothed bytes per second
  std::string error;                 // code of the last failure or interruption
  int attempts = 0;                  // failed send attempts since the last reset
  std::int64_t next_attempt_at = 0;  // Unix ms before which a "retrying" job waits; 0 now
  std::int64_t created_at = 0;       // Unix ms, unique and increasing in the order of Add
  std::int64_t updated_at = 0;       // Unix ms of the last change through the store
  std::int64_t started_at = 0;       // Unix ms of the first entry into "running"
  std::int64_t finished_at = 0;      // Unix ms of reaching a finished state
  std::string sha256;                // 64 lower-case hex digits, once verified
  std::string notify_vumo;           // "cancel" or "resume" still owed to the other device
  std::vector<HashCheckpoint> checkpoints;
  bool solo = false;         // outgoing: never sent inside a batch
  bool direct_only = false;  // outgoing: only over a direct link, never the relay
  std::string backup_key;    // outgoing: the photo-backup item this job carries
  // Outgoing, sent from one of this device's shares at the other device's
  // request: the share and the file's path inside it. The file is opened
  // through the share's folder at every attempt, and only while the share
  // still admits the device; source_path is then only shown.
  std::string source_share;
  std::string source_rel;

  // True in the states "done", "canceled" and "failed".
  bool Finished() const;

  friend bool operator==(const Job&, const Job&) = default;
};
VUMO_JSON_FIELDS(
    Job, json::F("id", &R::id), json::F("direction", &R::direction), json::F("vumo_id", &R::vumo_id),
    json::F("name", &R::name), json::F("size", &R::size), json::F("mtime", &R::mtime),
    json::F("source_path", &R::source_path, json::kOmitEmpty),
    json::F("spooled", &R::spooled, json::kOmitEmpty), json::F("part_path", &R::part_path, json::kOmitEmpty),
    json::F("saved_as", &R::saved_as, json::kOmitEmpty), json::F("group_id", &R::group_id, json::kOmitEmpty),
    json::F("group_name", &R::group_name, json::kOmitEmpty),
    json::F("group_dir", &R::group_dir, json::kOmitEmpty),
    json::F("share_id", &R::share_id, json::kOmitEmpty),
    json::F("share_dir", &R::share_dir, json::kOmitEmpty), json::F("state", &R::state),
    json::F("transferred", &R::transferred), json::F("rate", &R::rate),
    json::F("error", &R::error, json::kOmitEmpty), json::F("attempts", &R::attempts),
    json::F("next_attempt_at", &R::next_attempt_at, json::kOmitEmpty), json::F("created_at", &R::created_at),
    json::F("updated_at", &R::updated_at), json::F("started_at", &R::started_at, json::kOmitEmpty),
    json::F("finished_at", &R::finished_at, json::kOmitEmpty),
    json::F("sha256", &R::sha256, json::kOmitEmpty),
    json::F("notify_vumo", &R::notify_vumo, json::kOmitEmpty),
    json::F("checkpoints", &R::checkpoints, json::kOmitEmpty), json::F("solo", &R::solo, json::kOmitEmpty),
    json::F("direct_only", &R::direct_only, json::kOmitEmpty),
    json::F("backup_key", &R::backup_key, json::kOmitEmpty),
    json::F("source_share", &R::source_share, json::kOmitEmpty),
    json::F("source_rel", &R::source_rel, json::kOmitEmpty))

// 16 bytes from the secure random source as 32 lower-case hex digits; the id
// of jobs, groups, batches, spool files and sessions.
std::string NewJobID();

// A job as one line of "jobs.json": compact JSON, keys in field order, with
// "<", ">", "&", U+2028 and U+2029 escaped, invalid UTF-8 replaced and the
// rate in the plain form of FormatJsonFloat. No line feed.
std::string EncodeJobLine(const Job& job);

// The shortest text that reads back to x, in plain decimal notation when
// |x| is 0 or in [1e-6, 1e21), otherwise in exponent notation without
// leading zeros in the exponent ("1e-7", "1.5e+21"). Integral values have no
// fraction ("3", not "3.0"). Not-a-number and infinities, which JSON cannot
// hold, are written as 0.
std::string FormatJsonFloat(double x);

}  // namespace vumo::app
