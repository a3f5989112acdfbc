#pragma once
// The application object: one per process, built once for a data root (New)
// and run (Run) until the program's context ends. It owns the identity, the
// stores, the change bus and every service, the state that several parts of
// the engine share under its lock, the registry of running transfers and the
// reply waiters through which answers from the relay reach the code that
// waits for them. The local API calls its methods; the rest of the engine is
// written as functions that receive it.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/core/book.hpp"
#include "app/core/bus.hpp"
#include "app/core/jobstore.hpp"
#include "app/core/services.hpp"
#include "app/core/settings.hpp"
#include "applog/log.hpp"
#include "base/error.hpp"
#include "json/json.hpp"
#include "protocol/envelope.hpp"
#include "protocol/identity.hpp"
#include "runtime/clock.hpp"
#include "runtime/context.hpp"
#include "runtime/executor.hpp"
#include "runtime/sync.hpp"

namespace vumo::app {

inline constexpr const char* kSpoolDir = "spool";
inline constexpr const char* kSharesFile = "shares.json";
inline constexpr const char* kPhotoBackupFile = "photobackup.json";
inline constexpr const char* kInvitesFile = "invites.json";
inline constexpr const char* kFamilyFile = "family.json";
inline constexpr const char* kSearchIndexDir = "search-index";
inline constexpr const char* kThumbsDir = "thumbs";

// The cause with which shutdown cancels every run; the transfer code treats
// it as a stop made on this device.
inline Error ShutdownCause() { return Error("shutdown"); }

// Shutdown waits this long, in total, for the runs it cancelled.
inline constexpr runtime::Duration kStopAllWait = std::chrono::seconds(5);
// stopRun waits this long for a single transfer to end.
inline constexpr runtime::Duration kStopRunWait = std::chrono::seconds(10);
inline constexpr runtime::Duration kSampleEvery = std::chrono::seconds(1);
inline constexpr std::size_t kWaiterCapacity = 4;

struct DemoConfig {
  bool enabled = false;
  std::string share_path;
};

// One running transfer: a single outgoing or incoming job, or one job of a
// batch.
struct activeRun {
  // The job id for a single transfer, the batch id for each job of a batch.
  std::string slot;
  // The run's context; cancelling it with a cause stops the run.
  runtime::Context ctx;
  // Set when the run has ended (endRun).
  runtime::Event done;
  // Written by the transfer code, read by the sampler and the scheduler.
  std::atomic<std::int64_t> progress{0};
  std::atomic<bool> switching{false};
  std::atomic<bool> drained{false};  // a batch that only waits for acknowledgements
  std::atomic<std::int64_t> start{0};

  // Touched only by the sampler, under the application lock.
  std::int64_t last_bytes = 0;
  std::optional<runtime::SteadyTime> last_at;
  double rate = 0;

  activeRun(std::string s, runtime::Context c) : slot(std::move(s)), ctx(std::move(c)) {}
};

struct RunStart {
  runtime::Context ctx;
  std::shared_ptr<activeRun> run;
};

// A queue of answers for one transfer, batch or share session; delivery
// drops what does not fit.
using ReplyWaiter = runtime::Mailbox<protocol::Envelope, kWaiterCapacity>;

class App : public std::enable_shared_from_this<App> {
 public:
  struct Options {
    // Every timer of the application and its loops.
    runtime::Clock* clock = &runtime::Clock::System();
    // Blocking file work of Run (spool clearing, final flushes). Required
    // by Run.
    runtime::WorkerPool* workers = nullptr;
    Wiring wiring;
  };

  // Builds and loads everything for the data root, in a fixed order: the
  // data root and "spool" (mode 0700), the identity, the change bus, the
  // stores (settings, device book, shares, jobs), the thumbnail cache, then
  // the stores are loaded in the order settings, device book, shares, jobs;
  // then the relay client, code pairing, photo backup (loaded), nearby and
  // one-time exchange, invitations (loaded), family (loaded) and the engine
  // (outgoing queue, scheduler, job control). The first
  // error is returned; what was already written stays. Uses no network and
  // starts no task. Blocks on the disk.
  static Result<std::shared_ptr<App>> New(std::string root, std::shared_ptr<applog::Logger> log,
                                          Options opts);

  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Records ctx as the program's context (runs may register from now on),
  // starts the direct listeners and then the service loops in their fixed
  // order, clears the spool, runs the scheduler until ctx ends, stops every
  // run, and flushes the job store and the photo backup. Loops still running
  // afterwards keep the application object alive.
  boost::asio::awaitable<void> Run(runtime::Context ctx);

  // Start-up settings, made before Run.
  void SetNotify(std::function<void(const std::string& title, const std::string& body)> fn);
  void SetHeadless(DemoConfig demo);
  // Shows a desktop notification; nothing when there is no hook.
  void Notify(const std::string& title, const std::string& body) const;
  bool server() const { return server_; }
  const DemoConfig& demo() const { return demo_; }

  const std::string& root() const { return root_; }
  const std::string& spool() const { return spool_; }
  const protocol::Identity& identity() const { return identity_; }
  applog::Logger& log() const { return *log_; }
  runtime::Clock& clock() const { return *clock_; }
  // For blocking file work; none when the application was built without.
  runtime::WorkerPool* workers() const { return workers_; }
  Bus& bus() const { return *bus_; }
  SettingsStore& settings() const { return *settings_; }
  VumoBook& vumos() const { return *vumos_; }
  ShareStore& shares() const { return *shares_; }
  JobStore& jobs() const { return *jobs_; }
  ThumbCache& thumbs() const { return *thumbs_; }
  RelayClient& relay() const { return *relay_; }
  Pairing& pairing() const { return *pairing_; }
  PhotoBackup& backup() const { return *backup_; }
  Nearby& nearby() const { return *nearby_; }
  Once& once() const { return *once_; }
  Invites& invites() const { return *invites_; }
  Family& family() const { return *family_; }
  // The outgoing queue, scheduler and job control (engine.hpp).
  Engine& engine() const { return *engine_; }
  const std::string& searchIndexDir() const { return search_index_; }

  // The program's context once Run has begun; none before.
  std::optional<runtime::Context> baseContext() const;

  // The run registry, keyed by job id. Refused (none) before Run and while a
  // run is registered under the key. The run's context is a child of the
  // program's context.
  std::optional<RunStart> beginRunInSlot(const std::string& key, const std::string& slot);
  // Removes the entry only when it is this very run; in every case cancels
  // the run's context, marks it done and kicks the scheduler.
  void endRun(const std::string& key, const std::shared_ptr<activeRun>& run);
  // Cancels the key's run with the cause; for a single transfer (slot equal
  // to key) waits until it has ended or kStopRunWait has passed.
  boost::asio::awaitable<void> stopRun(std::string key, Error cause);
  // Outgoing transfers in flight: distinct slots of runs not drained whose
  // job exists and goes out. A batch counts once.
  int runningOut() const;
  // Cancels every run with ShutdownCause() and waits for them against one
  // shared deadline of kStopAllWait.
  boost::asio::awaitable<void> stopAll();
  // One pass of the rate sampler at `now`.
  void sample(runtime::SteadyTime now);

  bool isOnline(std::string_view id) const;
  std::map<std::string, bool> OnlineMap() const;

  // Registers a waiter for the id, replacing an earlier one.
  std::shared_ptr<ReplyWaiter> registerWaiter(const std::string& id);
  void unregisterWaiter(const std::string& id);
  // Hands the envelope to the id's waiter without ever blocking; dropped
  // when there is no waiter or it already holds kWaiterCapacity envelopes.
  void deliverToWaiter(const std::string& id, std::string type, std::string to, std::string from,
                       json::Value body);

  // Asks the scheduler to look for work at once; never blocks.
  void Kick() { kick_.Notify(); }
  runtime::WakeSignal& kick() { return kick_; }
  runtime::WakeSignal& enrollWake() { return enroll_wake_; }
  runtime::AsyncSemaphore& imageSlots() { return image_slots_; }
  runtime::AsyncSemaphore& remoteImages() { return remote_images_; }
  runtime::AsyncSemaphore& remoteRanges() { return remote_ranges_; }

  // Written by one task and read by another, without a lock.
  std::atomic<std::int64_t> sentBytes{0};
  std::atomic<bool> saturated{false};
  std::atomic<int> autoLimit{0};
  std::atomic<bool> enrollManual{false};
  std::atomic<bool> enrollOffline{false};

 private:
  App(std::string root, std::shared_ptr<applog::Logger> log, Options opts, protocol::Identity id);
  boost::asio::awaitable<void> sampleLoop(runtime::Context ctx);

  const std::string root_;
  const std::string spool_;
  const std::string search_index_;
  const std::shared_ptr<applog::Logger> log_;
  runtime::Clock* const clock_;
  runtime::WorkerPool* const workers_;
  const Wiring wiring_;
  const protocol::Identity identity_;

  std::shared_ptr<Bus> bus_;
  std::shared_ptr<SettingsStore> settings_;
  std::shared_ptr<VumoBook> vumos_;
  std::shared_ptr<ShareStore> shares_;
  std::shared_ptr<JobStore> jobs_;
  std::shared_ptr<ThumbCache> thumbs_;
  std::shared_ptr<RelayClient> relay_;
  std::shared_ptr<Pairing> pairing_;
  std::shared_ptr<PhotoBackup> backup_;
  std::shared_ptr<Nearby> nearby_;
  std::shared_ptr<Once> once_;
  std::shared_ptr<Invites> invites_;
  std::shared_ptr<Family> family_;
  std::shared_ptr<Engine> engine_;

  std::function<void(const std::string&, const std::string&)> notify_;
  bool server_ = false;
  DemoConfig demo_;

  runtime::WakeSignal kick_;
  runtime::WakeSignal enroll_wake_;
  runtime::AsyncSemaphore image_slots_{2};
  runtime::AsyncSemaphore remote_images_{4};
  runtime::AsyncSemaphore remote_ranges_{3};

  // The application lock: held only for map work, never while calling
  // another store or service, sending, waiting or signalling the bus.
  mutable std::mutex mu_;
  std::optional<runtime::Context> ctx_;
  std::map<std::string, bool, std::less<>> online_;
  std::map<std::string, std::shared_ptr<activeRun>> active_;
  std::map<std::string, std::shared_ptr<ReplyWaiter>> waiters_;
};

}  // namespace vumo::app
