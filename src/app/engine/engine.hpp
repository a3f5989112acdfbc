#pragma once
// The outgoing queue, the scheduler and job control of the application:
// files to send become jobs (EnqueuePaths, uploads into the spool, photo
// backup items), one scheduler turns due jobs into runs (single sends, or
// batches of small files for one device) within the concurrency limit, and
// the user and the other device act on jobs (pause, resume, retry, cancel,
// remove, clear finished; remote cancel and resume).
//
// The engine works on its host's stores, run registry and counters (the
// application object is the host, see host.hpp); what later parts of the program provide (the transfer
// engine, device features, presence, wake-ups, relay sends, shares, photo backup) reaches it through
// EngineLinks.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "app/engine/backup_lot.hpp"
#include "app/engine/batching.hpp"
#include "app/engine/enqueue.hpp"
#include "app/engine/host.hpp"
#include "app/store/job.hpp"
#include "base/error.hpp"
#include "protocol/envelope.hpp"
#include "runtime/context.hpp"
#include "runtime/executor.hpp"
#include "runtime/sync.hpp"

namespace vumo::app {

inline constexpr runtime::Duration kScheduleEvery = std::chrono::seconds(1);
// Due jobs a pass reads beyond 64 per free slot.
inline constexpr int kSelectionSlack = 256;
inline constexpr int kSelectionPerSlot = 64;
// Relay pipes a device may hold at once when the relay does not say.
inline constexpr std::int64_t kDefaultMaxPipes = 32;
// How long the relay's announced pipe limit is taken as current.
inline constexpr runtime::Duration kPipeLimitFresh = std::chrono::seconds(60);

// Stop causes that job control hands to a run in flight.
inline Error PausedByUser() { return Error("paused_by_user"); }
inline Error CanceledByUser() { return Error("canceled_by_user"); }

// Notices a job may owe the other device.
inline constexpr std::string_view kNotifyCancel = "cancel";
inline constexpr std::string_view kNotifyResume = "resume";

// The transfer engine, as the scheduler and job control use it.
class TransferService {
 public:
  virtual ~TransferService() = default;
  // Draws a batch id, registers a run for each job under its id with the
  // batch id as slot (a job already running is left out), marks each
  // registered job "connecting" and starts the batch sender on a task of its
  // own on ex. False when no run could be registered.
  virtual bool startBatch(const boost::asio::any_io_executor& ex, std::vector<Job> jobs) = 0;
  // One single-file send attempt of the job under its registered run; the
  // scheduler runs it on a task of its own. Records the outcome unless the
  // run was stopped locally, and always ends the run.
  virtual boost::asio::awaitable<void> runOutgoing(runtime::Context ctx, std::string job_id,
                                                   std::shared_ptr<activeRun> run) = 0;
  // Deletes an incoming job's part file (through its share's root for a job
  // aimed at a share); errors are ignored. Blocks on the disk.
  virtual void removePart(const Job& job) = 0;
};

// What the engine needs from parts of the program that are built beside it.
// Each empty member has a stand-in, given with it.
struct EngineLinks {
  // None: the scheduler starts nothing (jobs stay due).
  std::shared_ptr<TransferService> transfers;
  // Whether the device announced the feature word. None: never.
  FeatureLookup vumoHas;
  // Whether the device announced any features at all. None: never.
  std::function<bool(std::string_view device_id)> hasFeatures;
  // Asks the device for a hello and waits (up to 1.5 s) until it is known
  // whether it has the word. None: vumoHas.
  std::function<boost::asio::awaitable<bool>(std::string device_id, std::string word)> awaitFeature;
  // A copy of the presence map (a device absent from it is offline). None:
  // the application's online map.
  std::function<std::map<std::string, bool>()> onlineMap;
  // Notes the device as in use for path readiness. None: nothing.
  std::function<void(const std::string& device_id)> touch;
  // Asks the relay to wake an offline device (the relay client's own limit
  // applies). None: nothing.
  std::function<void(const std::string& device_id)> wakeVumo;
  // Sends an envelope over the relay. None: "relay_offline".
  std::function<boost::asio::awaitable<Status>(protocol::Envelope)> send;
  // The destination folder of an upload into a share of the receiving
  // device, checked by the shares' folder rule: the folder as it will
  // travel, or "dest_invalid". Only the folder is looked at here: the share
  // belongs to the other device, which checks that it exists and that this
  // device may write into it. None: "dest_invalid".
  std::function<Result<std::string>(const std::string& dir)> cleanDestDir;
  // Deletes an incoming job's part file. None: the transfer engine's, else
  // the file at PartPath for a job that is not aimed at a share.
  std::function<void(const Job&)> removePart;
  // Tells the photo backup that the user canceled a job. None: nothing.
  std::function<void(const Job&)> jobCanceledByUser;
  // Asks the relay how many pipes this device may hold at once and hands
  // the figure to `done`, later and on any task (0 when the relay announces
  // none or cannot be asked). None: kDefaultMaxPipes.
  std::function<void(std::function<void(std::int64_t)> done)> askMaxPipes;
};

// A share destination of an upload: the share's id and a folder inside it.
struct ShareDest {
  std::string share_id;
  std::string dir;
};

// The body of an upload, read in pieces.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // The next bytes into buf: how many were read, 0 at the end of the body,
  // or the read's error.
  virtual boost::asio::awaitable<Result<std::size_t>> Read(std::span<std::uint8_t> buf) = 0;
};

// The concurrency tuner's loop on the application's counters: the bytes
// sent, the saturation mark, the tuned limit, the outgoing runs in flight
// and the scheduler's kick.
boost::asio::awaitable<void> tuneLoop(EngineHost& host, runtime::Context ctx);

class Engine {
 public:
  Engine(EngineHost& host, EngineLinks links);
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  EngineHost& host() const { return host_; }

  // Wakes the scheduler; never blocks.
  void Kick() { host_.Kick(); }

  // The limit in force: the "concurrency" setting when not 0, else the
  // tuned value, else 8.
  int ConcurrencyLimit() const;

  // --- Scheduler ---

  // Runs schedule() at once, then on every kick and every kScheduleEvery on
  // the application's clock, until ctx ends. Runs are started on the loop's
  // own executor.
  boost::asio::awaitable<void> scheduleLoop(runtime::Context ctx);
  // One pass: only while the relay is "online", starts the oldest due work
  // within the concurrency limit (a batch takes one slot), marks jobs of
  // offline devices "waiting" and asks to wake them, and sets `saturated`
  // when due work was held back. Started runs go to ex.
  void schedule(const boost::asio::any_io_executor& ex);
  // Passes completed so far (for tests that wait for the loop).
  std::uint64_t SchedulePasses() const { return passes_.load(); }
  // Whether the photo-backup jobs may start now (Unix ms).
  LotReadiness backupLotReady(std::int64_t now_ms) const;
  // The due test of one pass.
  // `online` is the presence map of the pass.
  bool due(const Job& job, std::int64_t now_ms, bool lot_ready,
           const std::map<std::string, bool>& online) const;
  bool batchable(const Job& job) const;

  // --- Queue ---

  // Queues the files of local paths (files and folders) for the device in
  // one go and returns how many; nothing is queued on any error
  // ("vumo_unknown", "source_invalid", "too_many_files", "nothing_to_send",
  // or the job store's save error). The jobs are on disk when it returns.
  // Links met in a folder are followed only where `follow` allows (a share
  // root keeps the walk inside it).
  boost::asio::awaitable<Result<int>> EnqueuePaths(std::string device_id, std::vector<std::string> paths,
                                                   LinkAllowed follow = {});
  boost::asio::awaitable<Result<Job>> EnqueueUpload(std::string device_id, std::string name,
                                                    std::string group_id, std::string group_name,
                                                    BodyReader& body);
  boost::asio::awaitable<Result<Job>> EnqueueUploadTo(std::string device_id, std::string name,
                                                      std::string group_id, std::string group_name,
                                                      std::optional<ShareDest> dest, BodyReader& body);
  // Copies the body into a new spool file (exclusive, mode 0600) and queues
  // one job for it; on any error nothing is queued and no spool file is
  // left. The job is on disk when it returns. Waits until CleanSpool has
  // run, so that the clean-up can never remove an upload in progress.
  boost::asio::awaitable<Result<Job>> enqueueUpload(std::string device_id, std::string name,
                                                    std::string group_id, std::string group_name,
                                                    std::optional<ShareDest> dest, BodyReader& body,
                                                    std::function<void(Job&)> adjust);
  // A photo-backup item: an upload without a group, with DirectOnly and
  // BackupKey set.
  boost::asio::awaitable<Result<Job>> enqueueBackup(std::string device_id, std::string name,
                                                    std::optional<ShareDest> dest, bool direct_only,
                                                    std::string backup_key, BodyReader& body);
  // Deletes the spool entries that no unfinished or failed job needs, then
  // lets uploads in. Blocks on the disk; run once at start.
  void CleanSpool();

  // --- Job control ---

  // Each: "job_unknown" or "job_state_invalid" before anything changes.
  boost::asio::awaitable<Status> Pause(std::string id);
  boost::asio::awaitable<Status> Resume(std::string id);
  boost::asio::awaitable<Status> Retry(std::string id);
  boost::asio::awaitable<Status> Cancel(std::string id);
  boost::asio::awaitable<Status> Remove(std::string id);
  boost::asio::awaitable<Status> ClearFinished();
  // A "cancel" from a device: only for that device's own job.
  boost::asio::awaitable<void> handleRemoteCancel(std::string from, std::string id);
  // A "resume" (without direct_open) from a device, run inline by the
  // dispatcher: re-queues that device's own outgoing job when it is
  // "failed", "waiting", "retrying" or "paused_vumo".
  void handleRemoteResume(std::string_view from, std::string_view id);
  // Deletes what the job keeps on this device: an incoming job's part file,
  // an outgoing job's spool copy. Never a user's own file. Blocks on the
  // disk.
  void discardLocalData(const Job& job);
  // Records that the job owes its device the notice ("cancel" or "resume")
  // and sends it at once when the device is online.
  boost::asio::awaitable<void> notifyVumo(Job job, std::string_view kind);
  // Sends the notice the job owes; on success clears it unless a newer one
  // was recorded meanwhile. A failed send leaves it owed.
  boost::asio::awaitable<void> sendNotification(Job job);

 private:
  void pass(const boost::asio::any_io_executor& ex);
  std::map<std::string, bool> onlineMap() const;
  bool online(std::string_view id) const;
  boost::asio::awaitable<Status> restartWithNewVersion(Job job);
  // Blocking work on the application's worker pool, or inline without one.
  template <class F>
  boost::asio::awaitable<Status> offload(F fn) {
    Status st = co_await runtime::OffLoad(host_.workers(), std::move(fn));
    co_return st;
  }
  std::int64_t nowMs() const;
  // The pipes outgoing transfers may hold, as the relay last announced
  // them; asks again once the figure is older than kPipeLimitFresh. 0 while
  // the first answer is awaited.
  std::int64_t maxPipes(runtime::SteadyTime now);

  EngineHost& host_;
  const EngineLinks links_;
  mutable lotWaker lot_wake_;
  runtime::Event spool_ready_;
  std::atomic<std::uint64_t> passes_{0};
  // The relay's pipe limit (0: not known yet), when it was asked for last
  // (steady nanoseconds) and whether an answer is awaited.
  std::atomic<std::int64_t> max_pipes_{0};
  std::atomic<std::int64_t> max_pipes_asked_{0};
  std::atomic<bool> max_pipes_asking_{false};
};

}  // namespace vumo::app
