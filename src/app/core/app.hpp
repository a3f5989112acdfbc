#pragma once
// The application object: one per process, built once for a data root (New)
// and run (Run) until the program's context ends. It owns the identity, the
// stores, the change bus and every service, the state that several parts of
// the engine share under its lock, the registry of running transfers and the
// reply waiters through which answers from the relay reach the code that
// waits for them. The local API calls its methods; the rest of the engine is
// written as functions that receive it.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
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

#include "app/common/bus.hpp"
#include "app/core/outage.hpp"
#include "app/core/services.hpp"
#include "app/engine/host.hpp"
#include "app/nearby/spool.hpp"
#include "app/store/book.hpp"
#include "app/store/jobstore.hpp"
#include "app/store/settings.hpp"
#include "applog/log.hpp"
#include "base/error.hpp"
#include "json/json.hpp"
#include "protocol/envelope.hpp"
#include "protocol/hello.hpp"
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

// A queue of answers for one transfer, batch or share session; delivery
// drops what does not fit.
using ReplyWaiter = runtime::Mailbox<protocol::Envelope, kWaiterCapacity>;

struct EngineLinks;

// How long awaitFeature waits for a hello.
inline constexpr runtime::Duration kAwaitFeatureWait = std::chrono::milliseconds(1500);

// The least time between two wake-up requests for one device.
inline constexpr runtime::Duration kWakeSpacing = std::chrono::seconds(30);
// The cause with which a network change cuts every running transfer.
inline Error NetworkChangedCause() { return Error("network_changed"); }

// Wake-up requests through the relay.
struct wakeState {
  // The relay refused a wake in this relay session.
  bool unsupported = false;
  // When each device was last asked to wake.
  std::map<std::string, runtime::SteadyTime, std::less<>> asked_at;
};

// The folders chosen for incoming groups, keyed by device id, "/" and group
// id; kept for the life of the process and never pruned.
struct GroupFolders {
  // Held for the whole choice of a folder, so that two files of one new
  // group agree on it and two new groups never get the same one.
  std::mutex mu;
  std::map<std::string, std::string> dirs;
};

// Whether a link over `path` to a device whose direct information went from
// `old` to `now` is one the device has ended on its side: its LAN addresses
// show it lost one (its network watch then ends every link) or gained one
// (it ends those not on "lan"); or, for "nat" and "direct6", none of its
// public addresses of that family is left (it is behind another
// translator). An empty path (no link) is never left behind.
bool linkLeftBehind(const protocol::DirectInfo& old, const protocol::DirectInfo& now, std::string_view path);

class App : public EngineHost, public std::enable_shared_from_this<App> {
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
  // then the relay client, the pipes, the share sessions, code pairing, photo
  // backup (loaded), nearby and one-time exchange, invitations (loaded),
  // family (loaded) and the engine (outgoing queue, scheduler, job control).
  // The first error is returned; what was already written stays. Uses no
  // network and starts no task. Blocks on the disk.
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
  // Whether automatic registration is under way or still possible; never
  // without the enrolment loop.
  bool EnrollAuto() const;
  // The relay status word as the interface shows it: "setup" and
  // "forgotten" read "connecting" (or "offline" after an attempt that
  // could not reach the relay) while automatic registration is pending.
  std::string EnrollStatus(const std::string& word) const;
  const DemoConfig& demo() const { return demo_; }

  const std::string& root() const { return root_; }
  const std::string& spool() const override { return spool_; }
  const protocol::Identity& identity() const { return identity_; }
  applog::Logger& log() const override { return *log_; }
  const std::shared_ptr<applog::Logger>& logger() const { return log_; }
  runtime::Clock& clock() const override { return *clock_; }
  // For blocking file work; none when the application was built without.
  runtime::WorkerPool* workers() const override { return workers_; }
  Bus& bus() const { return *bus_; }
  SettingsStore& settings() const override { return *settings_; }
  const std::shared_ptr<SettingsStore>& settingsStore() const { return settings_; }
  VumoBook& vumos() const override { return *vumos_; }
  ShareStore& shares() const { return *shares_; }
  JobStore& jobs() const override { return *jobs_; }
  ThumbCache& thumbs() const { return *thumbs_; }
  RelayClient& relay() const { return *relay_; }
  bool relayOnline() const override;
  // The data pipes of transfers, batches and share sessions.
  Pipes& pipes() const { return *pipes_; }
  ShareSessions& shareSessions() const { return *share_sessions_; }
  Pairing& pairing() const { return *pairing_; }
  PhotoBackup& backup() const { return *backup_; }
  Nearby& nearby() const { return *nearby_; }
  Once& once() const { return *once_; }
  // Uploads waiting for a nearby or one-time send; the nearby service
  // clears it when it starts.
  NearbySpool& nearbySpool() const { return *nearby_spool_; }
  Invites& invites() const { return *invites_; }
  Family& family() const { return *family_; }
  // The outgoing queue, scheduler and job control (engine.hpp).
  Engine& engine() const { return *engine_; }
  DirectLink& direct() const { return *direct_; }
  const std::string& searchIndexDir() const { return search_index_; }

  // The program's context once Run has begun; none before.
  std::optional<runtime::Context> baseContext() const override;

  // The run registry, keyed by job id. Refused (none) before Run and while a
  // run is registered under the key. The run's context is a child of the
  // program's context.
  std::optional<RunStart> beginRunInSlot(const std::string& key, const std::string& slot) override;
  // Removes the entry only when it is this very run; in every case cancels
  // the run's context, marks it done and kicks the scheduler.
  void endRun(const std::string& key, const std::shared_ptr<activeRun>& run) override;
  // The same for several runs (the files of a batch settled together), with
  // one kick for all: a scheduler pass per batch, not per file.
  using EndedRun = std::pair<std::string, std::shared_ptr<activeRun>>;
  void endRuns(const std::vector<EndedRun>& runs);
  // Cancels the key's run with the cause; for a single transfer (slot equal
  // to key) waits until it has ended or kStopRunWait has passed.
  boost::asio::awaitable<void> stopRun(std::string key, Error cause) override;
  // Outgoing transfers in flight: distinct slots of runs not drained whose
  // job exists and goes out. A batch counts once.
  int runningOut() const override;
  int pipesHeld() const override;
  // Cancels every run with ShutdownCause() and waits for them against one
  // shared deadline of kStopAllWait.
  boost::asio::awaitable<void> stopAll();
  // One pass of the rate sampler at `now`.
  void sample(runtime::SteadyTime now);

  bool isOnline(std::string_view id) const override;
  std::map<std::string, bool> OnlineMap() const override;

  // Registers a waiter for the id, replacing an earlier one. With a device
  // id, only answers from that device (and notices of the relay itself,
  // which carry no sender) reach it.
  std::shared_ptr<ReplyWaiter> registerWaiter(const std::string& id, std::string device = {});
  void unregisterWaiter(const std::string& id);
  // Hands the envelope to the id's waiter without ever blocking; dropped
  // when there is no waiter, when it waits for another device, or when it
  // already holds kWaiterCapacity envelopes.
  void deliverToWaiter(const std::string& id, std::string type, std::string to, std::string from,
                       json::Value body);

  // The text of a message key in the language of the settings.
  std::string_view message(std::string_view key) const;

  // Starts a task on the executor Run runs on, keeping the application
  // object alive until it ends. Before Run the task is dropped (false).
  bool spawn(std::string name, boost::asio::awaitable<void> task);

  // --- Envelope dispatch, presence and outage watch (dispatch.cpp,
  // presence.cpp, outage.cpp). dispatch and onRelayOnline are the relay
  // client's handler and on-online callback, called on its reading task;
  // they never wait.

  // Routes one envelope from the relay by its type: short work inline, long
  // work on a task of its own. Never fails.
  void dispatch(const protocol::Envelope& env);
  // A new relay session: presence state emptied, session counter raised,
  // the watch list sent, retries made due, the public addresses refreshed
  // and the invitations synchronised.
  void onRelayOnline();
  // Sends the relay the devices whose presence this device follows, on a
  // task of its own.
  void watchVumos();
  // Makes every retrying outgoing job due now and kicks the scheduler.
  void retryNow();

  // --- The device book's operations on the user's side (book.hpp); the
  // local API calls them.

  // Approves a device waiting after a guest pairing: "vumo_unknown" or the
  // book's write error, else logged, sent a hello asking for one back, the
  // watch list refreshed and the bus signalled.
  Status ApproveVumo(const std::string& id);
  // Unlinks a device and what hangs on it: its unfinished jobs cancelled as
  // the user's cancel does, its family role released, its entry removed
  // (an error returns here), its share sessions and multiplexed link
  // closed, its place in every share removed, the watch list refreshed and
  // the bus signalled.
  boost::asio::awaitable<Status> ForgetVumo(std::string id);
  // The entry of a device that is neither pending nor invited.
  std::optional<Vumo> linkedVumo(std::string_view id) const;
  // Switches the shared clipboard for a device: "vumo_unknown" for a device
  // not in the book, "clipboard_vumo_not_allowed" to turn it on for one that
  // is pending, invited or a guest, else the book's write error; the bus is
  // signalled. Blocks on the disk.
  Status SetVumoClipboard(const std::string& id, bool on);
  void handlePresence(const protocol::Envelope& env);
  void handleUndeliverable(const protocol::Envelope& env);
  // What a device that just came online gets: a hello asking for one back,
  // the invitations told, its waiting and retrying jobs queued again and
  // the notices its jobs owe it sent.
  void vumoCameOnline(const std::string& id);
  // Asks the relay to wake an offline device, on a task of its own: at most
  // once per kWakeSpacing for one device, and not at all once the relay
  // refused a wake in this relay session. A failed send is not retried.
  // Whether a request was started.
  bool wakeVumo(const std::string& id);
  // A "wake" was refused: no more wake requests in this relay session.
  void markWakeUnsupported();
  bool wakeUnsupported() const;
  // The number of the current relay session.
  std::uint64_t relaySession() const;
  // The outage watch: reads the relay status every kOutageTick until ctx
  // ends and announces long outages and their end.
  boost::asio::awaitable<void> watchRelay(runtime::Context ctx);
  // Shows the notice of an outage's start or end through the notification
  // hook; nothing without one, or for kNone.
  void announce(OutageChange kind) const;

  // --- Hello exchange and device features (hello.cpp).

  // This device's feature words, in their fixed order.
  std::vector<std::string> ownFeatures() const;
  // The hello for a device: sealed for it, or plain.
  protocol::Hello helloFor(const std::string& id, bool ask_reply, bool plain);
  // Sends the device a hello; failures are logged, never returned.
  boost::asio::awaitable<void> sendHello(std::string id, bool ask_reply);
  // sendHello on a task of its own.
  void startHello(std::string id, bool ask_reply);
  void handleHello(const protocol::Envelope& env);
  // Whether the device's last hello in this relay session had the word.
  bool vumoHas(std::string_view id, std::string_view word) const;
  // Whether the device said hello with any features in this relay session.
  bool hasFeatures(std::string_view id) const;
  std::set<std::string> VumoFeatures(std::string_view id) const;
  // The device's last announced direct information, if any.
  std::optional<protocol::DirectInfo> directInfoOf(std::string_view id) const;
  // What the device was last told of this device's public addresses: those
  // in the last hello sent to it in this relay session (none before one).
  std::vector<std::string> publicToldTo(std::string_view id) const;
  // When the device's first hello of this relay session was accepted.
  std::optional<runtime::SteadyTime> heardSince(std::string_view id) const;
  // Since when this device's public addresses are not known: from the start
  // of a relay session or a network change until refreshPublic has asked
  // for them anew (the answer may be none). Nothing while they are known.
  std::optional<runtime::SteadyTime> publicUnknownSince() const;
  // A network change: the public addresses are not known any more.
  void forgetPublic();
  // Whether the device has the word, asking it for a hello and waiting up
  // to kAwaitFeatureWait when that is not known yet.
  boost::asio::awaitable<bool> awaitFeature(std::string id, std::string word);
  // Sends every device the relay reports online a hello (no reply asked),
  // each on a task of its own.
  void helloAllOnline();
  // Cancels every active run, incoming and outgoing, with
  // NetworkChangedCause(): each ends its attempt as an interruption.
  void cutRuns();
  // Refreshes this device's public addresses; true when they changed (the
  // online devices are then sent hellos, and their readiness is reset).
  boost::asio::awaitable<bool> refreshPublic();
  // The public addresses the relay observes, IPv4 first; failed calls are
  // left out.
  boost::asio::awaitable<std::vector<std::string>> observedAddrs(runtime::Context ctx);

  // Received files: every publication under a free name holds dropMu from
  // its search for an identical file to its rename; the group folders.
  std::mutex& dropMu() const { return drop_mu_; }
  GroupFolders& groupFolders() const { return group_folders_; }

  // Asks the scheduler to look for work at once; never blocks.
  void Kick() override { kick_.Notify(); }
  runtime::WakeSignal& kick() override { return kick_; }
  runtime::WakeSignal& enrollWake() { return enroll_wake_; }
  // Renders of pictures at once, in the whole program.
  runtime::AsyncSemaphore& imageSlots() { return image_slots_; }
  runtime::AsyncSemaphore& remoteImages() { return remote_images_; }
  runtime::AsyncSemaphore& remoteRanges() { return remote_ranges_; }

  // Written by one task and read by another, without a lock.
  // enrollManual: automatic registration cannot be used (the relay's policy
  // is not "open", or it refused); enrollOffline: the last attempt of the
  // enrolment loop did not complete.
  std::atomic<bool> enrollManual{false};
  std::atomic<bool> enrollOffline{false};
  // Unix nanoseconds of the last image request let through (0 until the
  // first): the thumbnail warm-up pauses after it.
  std::atomic<std::int64_t> imageAskedAt{0};

 private:
  App(std::string root, std::shared_ptr<applog::Logger> log, Options opts, protocol::Identity id);
  boost::asio::awaitable<void> sampleLoop(runtime::Context ctx);
  // The program's context, or a root that never ends before Run.
  runtime::Context taskContext() const;
  boost::asio::awaitable<void> sendWatch();
  void routeError(const protocol::Envelope& env);
  // Marks the device sealed_ctrl in the book, off the reading task.
  boost::asio::awaitable<void> rememberSealed(std::string id);
  // What approving and forgetting a device ask of the other services.
  BookActions bookActions();
  // What the engine gets from this object when the wiring builds none:
  // features, presence, readiness and relay sends.
  EngineLinks ownEngineLinks();
  // The outgoing slots with a run not drained, or with any run
  // (drained_too); with incoming_too the incoming slots as well.
  int slotsOut(bool drained_too, bool incoming_too) const;
  // The relay's announced pipe limit to `done` (0 when there is none).
  boost::asio::awaitable<void> askMaxPipes(std::function<void(std::int64_t)> done);
  boost::asio::awaitable<Status> sendEnvelope(protocol::Envelope env);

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
  std::shared_ptr<Pipes> pipes_;
  std::shared_ptr<ShareSessions> share_sessions_;
  std::shared_ptr<Pairing> pairing_;
  std::shared_ptr<PhotoBackup> backup_;
  std::shared_ptr<Nearby> nearby_;
  std::shared_ptr<Once> once_;
  const std::shared_ptr<NearbySpool> nearby_spool_;
  std::shared_ptr<Invites> invites_;
  std::shared_ptr<Family> family_;
  std::shared_ptr<Engine> engine_;
  std::shared_ptr<TransferService> transfers_;
  std::shared_ptr<DirectLink> direct_;

  std::function<void(const std::string&, const std::string&)> notify_;
  bool server_ = false;
  DemoConfig demo_;

  mutable std::mutex drop_mu_;
  mutable GroupFolders group_folders_;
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
  // The keys of the registered runs by slot, in the order they began, so
  // that counting slots walks the slots (a few) and not every run (a large
  // send holds thousands). Kept with active_, under mu_.
  std::unordered_map<std::string, std::vector<std::pair<std::string, const activeRun*>>> slots_;
  struct Waiter {
    std::shared_ptr<ReplyWaiter> box;
    std::string device;  // empty: answers from any device
  };
  std::map<std::string, Waiter> waiters_;
  // Where tasks started by handlers run; set by Run.
  boost::asio::any_io_executor ex_;
  // Presence state of the current relay session.
  std::map<std::string, std::set<std::string>, std::less<>> features_;
  std::map<std::string, protocol::DirectInfo, std::less<>> direct_info_;
  std::map<std::string, bool, std::less<>> hello_sent_;
  std::map<std::string, bool, std::less<>> hello_plain_;
  std::map<std::string, std::vector<std::string>, std::less<>> hello_public_;
  std::map<std::string, runtime::SteadyTime, std::less<>> heard_at_;
  // Whether the public addresses are known, since when not, and a count
  // raised whenever they stop being known (so that an older refreshPublic
  // that ends later does not count).
  bool public_known_ = false;
  runtime::SteadyTime public_unknown_at_{};
  std::uint64_t public_gen_ = 0;
  // Hellos on their way, one per device at a time (sendHello): what was
  // asked for meanwhile goes out once the current one is sent.
  struct helloOut {
    bool again = false;
    bool ask_reply = false;
  };
  std::map<std::string, helloOut, std::less<>> hello_out_;
  // Set (and replaced) for every accepted hello, waking awaitFeature.
  std::shared_ptr<runtime::Event> hello_signal_ = std::make_shared<runtime::Event>();
  std::uint64_t relay_session_ = 0;
  wakeState wake_;
};

}  // namespace vumo::app
