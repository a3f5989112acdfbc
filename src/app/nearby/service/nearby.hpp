#pragma once
// The nearby service: discovery of devices on the local network by UDP
// beacons, the one nearby session this device runs at a time, and the link
// exchange over the direct TLS listener ("GET /v1/nearby") that ends with
// both devices in each other's book once both users saw the same four
// digits.
//
// Discovery. While a visibility lease is live or the receive window is
// open (and the direct listener has a port), a UDP socket on port 41873 is
// open; every 2 s it broadcasts a "hi" when this device announces itself
// (the "screen" lease or the receive window) or else a "q". A "q" from
// another device is answered by unicast, at most every 1.5 s per address.
// Every "hi" heard fills a table of at most 32 devices, each forgotten 7 s
// after its last announcement.
//
// The link exchange, requester (R) and responder (S), over one WebSocket:
//   R: "request" {card, relay, commit = H(share_R, nonce_R)}   ->
//   S: its user accepts; "reply" {card, share_S, nonce_S, relay} <-
//   R: "open" {share_R, nonce_R}; S checks the commitment      ->
//   both: transcript over both cards, shares, nonces and the TLS
//   exporter; the code from it; each user compares; "tag" each way
// R commits before it sees S's share, so nobody in the middle can choose
// shares that make the two codes agree; the exporter ties the codes to the
// one TLS connection (the certificate itself is never checked).
//
// Locks: mu_ guards every field (discovery, session, counters). It is
// taken before the direct-link lock (listen_port) and the settings store's
// lock, never held across network input or output (beacons excepted: UDP
// writes do not wait), and the change bus is signalled after it is
// released.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/common/bus.hpp"
#include "app/core/services.hpp"
#include "app/direct/addr.hpp"
#include "app/direct/server.hpp"
#include "app/engine/engine.hpp"
#include "app/nearby/manifest.hpp"
#include "app/nearby/spool.hpp"
#include "app/store/book.hpp"
#include "app/store/settings.hpp"
#include "applog/log.hpp"
#include "base/bytes.hpp"
#include "base/error.hpp"
#include "json/json.hpp"
#include "protocol/card.hpp"
#include "protocol/identity.hpp"
#include "protocol/nearby.hpp"
#include "runtime/clock.hpp"
#include "runtime/context.hpp"
#include "runtime/executor.hpp"
#include "runtime/sync.hpp"
#include "runtime/ws_conn.hpp"
#include "seal/nearby.hpp"

namespace vumo::app {
class App;
}

namespace vumo::app::nearby {

using udp = boost::asio::ip::udp;

// Discovery.
inline constexpr int kNearbyPort = 41873;
inline constexpr std::string_view kScreenLease = "screen";
inline constexpr runtime::Duration kReceiveWindow = std::chrono::minutes(10);
inline constexpr runtime::Duration kTickEvery = std::chrono::seconds(1);
inline constexpr runtime::Duration kBeaconEvery = std::chrono::seconds(2);
inline constexpr runtime::Duration kDeviceExpiry = std::chrono::seconds(7);
inline constexpr runtime::Duration kReplySpacing = std::chrono::milliseconds(1500);
inline constexpr std::size_t kMaxDevices = 32;
inline constexpr std::size_t kMaxReplied = 256;
inline constexpr int kMaxPacketsPerSecond = 300;
// One byte more than a beacon may have: a datagram that fills it is too long.
inline constexpr std::size_t kBeaconBuffer = protocol::kMaxBeaconBytes + 1;

// Sessions.
inline constexpr runtime::Duration kShowFinished = std::chrono::seconds(60);
inline constexpr runtime::Duration kCountWindow = std::chrono::seconds(600);
inline constexpr std::size_t kFailuresToLock = 3;
inline constexpr runtime::Duration kLockFor = std::chrono::seconds(300);
inline constexpr std::size_t kOutboundMax = 10;
inline constexpr runtime::Duration kLinkAllowance = std::chrono::seconds(300);

// Admission of incoming nearby connections.
inline constexpr std::size_t kAdmitGlobal = 24;
inline constexpr std::size_t kAdmitPerIP = 6;
inline constexpr std::size_t kMaxAdmitIPs = 256;
inline constexpr int kMaxShaking = 4;

// The exchange.
inline constexpr std::size_t kFirstReadLimit = 256 * 1024;
inline constexpr std::size_t kReadLimit = 4096;
inline constexpr runtime::Duration kFirstFrameWait = std::chrono::seconds(10);
inline constexpr runtime::Duration kDialWait = std::chrono::seconds(10);
inline constexpr runtime::Duration kWriteWait = std::chrono::seconds(10);
inline constexpr runtime::Duration kAnswerWait = std::chrono::seconds(60);
inline constexpr runtime::Duration kReplyWait = std::chrono::seconds(70);
inline constexpr runtime::Duration kOpenWait = std::chrono::seconds(10);
inline constexpr runtime::Duration kConfirmWait = std::chrono::seconds(90);
inline constexpr runtime::Duration kTagWait = std::chrono::seconds(90);
inline constexpr std::size_t kNonceBytes = 16;
// How long a failed write waits for the other side's decline to arrive.
inline constexpr runtime::Duration kLeftWait = std::chrono::seconds(2);
inline constexpr std::size_t kFrameQueue = 4;

// Sending files.
inline constexpr std::size_t kChunkBytes = 256 * 1024;
inline constexpr std::size_t kReceiveReadLimit = kChunkBytes + 1024;
inline constexpr runtime::Duration kChunkWait = std::chrono::seconds(30);
inline constexpr runtime::Duration kFrameWait = std::chrono::seconds(30);
inline constexpr runtime::Duration kProgressEvery = std::chrono::milliseconds(150);
inline constexpr std::uint64_t kSpaceMargin = 64u << 20;
inline constexpr runtime::Duration kMuteFor = std::chrono::minutes(10);
inline constexpr std::size_t kMaxMuted = 256;
inline constexpr std::size_t kMaxLinkOK = 64;

// Keeps the time stamps less than kCountWindow old.
void prune(std::deque<runtime::SteadyTime>& stamps, runtime::SteadyTime now);
// The failure code a decline's reason gives the other side.
std::string declineCode(std::string_view reason);
// Surrounding white space and trailing "/" removed, lower-cased.
std::string normalizeRelay(std::string_view url);
// "wss://host:port/v1/nearby", an IPv6 host in brackets.
std::string nearbyURL(std::string_view host, int port);

// The test seam of discovery, fixed at construction.
struct NearbyOptions {
  // IPv4 address the socket binds to; empty: every address.
  std::string bind;
  int port = kNearbyPort;
  // The destinations of a broadcast to a port (default broadcastTargets).
  std::function<std::vector<udp::endpoint>(int port)> targets;
  // The filter on the source of datagrams and nearby connections (default
  // lanSource).
  std::function<bool(const direct::IpAddr&)> allowSource;
};

// The neighbours of the nearby service. The pointers must outlive it.
struct NearbyDeps {
  const protocol::Identity* identity = nullptr;
  SettingsStore* settings = nullptr;
  VumoBook* book = nullptr;
  Bus* bus = nullptr;
  applog::Logger* log = nullptr;
  runtime::Clock* clock = nullptr;
  // Book writes; none: on the session's task.
  runtime::WorkerPool* workers = nullptr;
  // The direct listener's first port, 0 while it has none.
  std::function<int()> listen_port;
  // Where the socket and the service's tasks run; none: the executor Run
  // runs on.
  boost::asio::any_io_executor executor;
  // Sends the relay the updated watch list; empty: nothing.
  std::function<void()> watch_vumos;
  // Uploads waiting for a send; none: sends take local paths only.
  NearbySpool* spool = nullptr;
  // Held while a received file is published; none: a lock of the service.
  std::mutex* drop_mu = nullptr;
  // Bytes free for the download folder, none when unknown; none:
  // FreeSpaceFor (the folder need not exist before the first file).
  std::function<std::optional<std::uint64_t>(const std::string& dir)> free_space;
};

// A device heard on the network.
struct nearbySeen {
  NearbyDevice dev;
  bool send = false;     // its receive window is open
  bool no_link = false;  // it is not linkable now
  std::string addr;      // source address of its last announcement
  int port = 0;          // its direct TLS port
  runtime::SteadyTime seen{};
};

// One message of a session: a text frame, or file data ("t" is "data").
struct Frame {
  protocol::NearbyFrame f;
  Bytes data;
};

// The frames of one connection, from its reading task to the session's
// task: at most kFrameQueue wait; the reader waits for room. Every push and
// the end wake the session.
class FrameQueue {
 public:
  explicit FrameQueue(std::shared_ptr<runtime::WakeSignal> poke) : poke_(std::move(poke)) {}
  boost::asio::awaitable<Status> Push(const runtime::Context& ctx, Frame f);
  // The end of the other side's stream (after the frames already queued).
  void End();
  std::optional<Frame> TryPop();
  // No frame waits and the stream has ended.
  bool ended();

 private:
  std::shared_ptr<runtime::WakeSignal> poke_;
  runtime::AsyncSemaphore room_{kFrameQueue};
  std::mutex mu_;
  std::deque<Frame> frames_;
  bool ended_ = false;
};

// The session record; every field is guarded by the service's mutex, the
// context, the queue and the wake are safe on their own.
struct nearbySess {
  std::string role;   // "requester" or "responder"
  std::string state;  // "waiting", "incoming", "verify", "transfer", "succeeded", "failed"
  protocol::Card vumo;
  std::string code;
  bool confirmed = false;
  std::string failure;
  std::string purpose = "link";
  std::vector<protocol::NearbyFile> files;
  std::vector<std::string> sources;
  std::int64_t total = 0;
  std::int64_t done = 0;
  std::vector<std::string> received;
  bool can_link = false;
  std::string vumo_beacon;
  std::string vumo_relay;
  std::string ip;
  // The user's steps: one value each, a second offer dropped.
  std::optional<bool> answer;
  std::optional<bool> confirm;
  // A reason set from outside (the receive window closed).
  std::string closing;
  std::function<void()> cleanup;

  // Ends every wait of the session; a root of its own.
  runtime::Context ctx = runtime::Context::Background();
  // Woken by the user's steps, the closing reason and every frame.
  std::shared_ptr<runtime::WakeSignal> poke = std::make_shared<runtime::WakeSignal>();
};
using SessPtr = std::shared_ptr<nearbySess>;

// What a session's reading task makes of one message: a binary message is
// file data ("t" is "data"); a text message must decode to a frame whose
// type is neither empty nor "data", else none (and the stream ends there).
std::optional<Frame> readFrame(runtime::WsType type, Bytes message);

// Whether the first frame of an incoming connection is a well-formed
// request: version 1, purpose "link" or "send", addressed to own_id (this
// device's current nearby id, never empty), with a valid card of another
// device than `device` and a 32-byte commitment. A send's manifest is
// checked on its own (checkManifest).
bool validRequest(const protocol::NearbyFrame& req, std::string_view own_id, std::string_view device);

// A session's connection and the queue its reading task fills.
struct Exchange {
  runtime::WsConnPtr conn;
  std::shared_ptr<FrameQueue> frames;
};

class NearbyService final : public app::Nearby, public std::enable_shared_from_this<NearbyService> {
 public:
  static std::shared_ptr<NearbyService> New(NearbyDeps deps, NearbyOptions options = {});
  ~NearbyService() override;

  // Ticks every second until ctx ends; then closes the socket.
  boost::asio::awaitable<void> Run(runtime::Context ctx) override;
  NearbyStatus Status() const override;
  void Visible(const std::string& name, runtime::Duration duration) override;
  void Hidden(const std::string& name) override;
  void SetReceiving(bool on) override;
  // Starts a link with a device of the table and returns at once:
  // "nearby_unavailable", "nearby_unknown_device", "nearby_busy",
  // "nearby_limited".
  vumo::Status Link(const std::string& nearby_id) override;
  void Answer(bool accept) override;
  void Confirm(bool same) override;
  void Cancel() override;
  // Starts a send to a device whose receive window is open and returns at
  // once: "nearby_source", the manifest's refusals, "nearby_unavailable",
  // "nearby_unknown_device", "nearby_not_receiving", "nearby_busy",
  // "nearby_limited". A refused call leaves the spooled uploads in place.
  vumo::Status Send(const std::string& target, const std::vector<std::string>& paths,
                    const std::vector<std::string>& tokens) override;
  boost::asio::awaitable<Result<std::string>> Spool(std::string name, BodyReader& body) override;

  // Why an incoming send from the address is refused ("closed", "limit",
  // "space"), or empty.
  std::string sendRefusal(const std::string& ip, std::int64_t total);
  // Refuses further sends from the address until the receive window ends
  // (10 minutes without one).
  void muteIP(const std::string& ip);

  // The handler of "GET /v1/nearby" on the direct listener.
  boost::asio::awaitable<void> serveNearby(direct::DirectExchange& x);

  // The current nearby id; empty while the socket is closed.
  std::string ownID() const;
  // Whether a link request from the device passes: the "screen" lease is
  // live, or a send granted it an allowance that has not run out.
  bool linkAllowed(const std::string& device_id) const;
  // The URL names the relay this device uses.
  bool sameRelay(std::string_view url) const;

  // One pass of the ticking loop; Run calls it every second. Public for
  // tests, as are the two below.
  void tick();
  // One datagram from `source`, heard by the socket whose id was `id`.
  void handlePacket(const std::string& id, ByteView data, const udp::endpoint& source);
  // Counts a verification failure (three within 10 minutes lock incoming
  // connections out for 5 minutes).
  void noteFailure();
  // Whether incoming nearby connections are locked out now.
  bool lockedOut() const;

 private:
  NearbyService(NearbyDeps deps, NearbyOptions options);

  // Discovery, under mu_.
  bool receivingLocked(runtime::SteadyTime now, bool* expired);
  bool announcingLocked(runtime::SteadyTime now) const;
  bool leaseLiveLocked(std::string_view name, runtime::SteadyTime now) const;
  bool startLocked(runtime::SteadyTime now);
  void stopLocked();
  std::string beaconLocked(std::string_view kind, runtime::SteadyTime now) const;
  void sendLocked(std::string_view kind, const std::optional<udp::endpoint>& to, runtime::SteadyTime now);
  bool listLocked();
  static boost::asio::awaitable<void> receive(std::shared_ptr<NearbyService> self,
                                              std::shared_ptr<udp::socket> socket, std::string id);

  // Sessions.
  SessPtr newSess(std::string role, std::string state, protocol::Card card) const;
  bool liveLocked() const;
  // Makes the session current unless a live one exists.
  bool installLocked(const SessPtr& s);
  void update(const SessPtr& s, const std::function<void(nearbySess&)>& change);
  void finish(const SessPtr& s, const std::string& code);
  void clear(const SessPtr& s);
  void settle(const SessPtr& s);
  json::Value viewLocked(const nearbySess& s) const;
  bool outboundLocked(runtime::SteadyTime now);
  void spawn(std::string name, boost::asio::awaitable<void> task);

  // The exchange.
  struct Admission;
  std::shared_ptr<Admission> admit(std::string_view remote, std::string* ip);
  boost::asio::awaitable<void> serveRequest(runtime::WsConnPtr ws, protocol::NearbyFrame req, std::string ip,
                                            crypto::Key32 exporter, std::shared_ptr<Admission> admission);
  static boost::asio::awaitable<void> dialRequest(std::shared_ptr<NearbyService> self, SessPtr s,
                                                  nearbySeen entry);
  boost::asio::awaitable<void> verify(SessPtr s, Exchange ex, const seal::NearbyKey& key, Bytes other_share,
                                      seal::NearbyTranscript transcript, std::string role,
                                      protocol::Card first, protocol::Card second);
  Exchange startReading(const SessPtr& s, runtime::WsConnPtr ws);
  boost::asio::awaitable<vumo::Status> writeFrame(const runtime::Context& ctx, runtime::WsConn& ws,
                                                  const protocol::NearbyFrame& f);
  // A decline, written outside the session's context, then a close with
  // status 1000 and the reason when `close` is set.
  boost::asio::awaitable<void> decline(runtime::WsConn& ws, const std::string& reason, bool close);
  // After a failed write: the code of a decline the other side sent before
  // it went, else "nearby_vumo_left".
  boost::asio::awaitable<std::string> leftCode(const SessPtr& s, FrameQueue& q);
  boost::asio::awaitable<Result<Frame>> nextFrame(const SessPtr& s, FrameQueue& q, runtime::Duration timeout);
  // After both tags: the files go over the same connection.
  boost::asio::awaitable<void> transfer(SessPtr s, Exchange ex, protocol::Card other);
  boost::asio::awaitable<vumo::Status> sendFiles(const SessPtr& s, Exchange& ex);
  boost::asio::awaitable<vumo::Status> receiveFiles(const SessPtr& s, Exchange& ex);
  void progress(const SessPtr& s, std::int64_t moved, runtime::SteadyTime& last, bool forced);
  boost::asio::awaitable<Result<Frame>> waitFrame(const SessPtr& s, FrameQueue& q, std::string_view kind,
                                                  runtime::Duration timeout);
  protocol::Card ownCard() const;

  const NearbyDeps d_;
  const NearbyOptions o_;
  // The service's own tasks (timers, reading, declines); cancelled when it
  // goes.
  const runtime::Context tasks_;

  mutable std::mutex mu_;
  boost::asio::any_io_executor ex_;
  // Discovery.
  std::map<std::string, runtime::SteadyTime, std::less<>> leases_;
  std::string id_;
  std::shared_ptr<udp::socket> conn_;
  runtime::SteadyTime last_beacon_{};
  std::map<std::string, nearbySeen> devices_;
  std::string listed_;
  std::map<std::string, runtime::SteadyTime> replied_;
  std::int64_t second_ = 0;
  int packets_ = 0;
  runtime::SteadyTime receive_until_{};
  std::int64_t receive_until_ms_ = 0;
  // Sessions and their counters.
  SessPtr sess_;
  std::deque<runtime::SteadyTime> failures_;
  runtime::SteadyTime locked_till_{};
  std::deque<runtime::SteadyTime> outbound_;
  std::map<std::string, runtime::SteadyTime> link_ok_;
  std::map<std::string, runtime::SteadyTime> muted_;
  std::mutex own_drop_mu_;
  // Admission.
  std::deque<runtime::SteadyTime> global_;
  std::map<std::string, std::deque<runtime::SteadyTime>> per_ip_;
  int shaking_ = 0;
};

// Set to "1" (by test harnesses that run the program on this machine),
// discovery stays on loopback: bound to 127.0.0.1, beacons only to
// 127.0.0.1 on the nearby port, loopback sources admitted. Nothing is then
// broadcast from the machine's own interfaces. Set to a port from 1024 to
// 65535, the same on that port instead of the nearby port.
inline constexpr const char* kNearbyLoopbackEnv = "VUMO_NEARBY_LOOPBACK";
NearbyOptions loopbackOptions(const char* env, NearbyOptions options);

// The application's nearby service, with the direct listener's
// "/v1/nearby" route plugged to it (before the listeners start).
Result<std::shared_ptr<app::Nearby>> NewAppNearby(App& app, NearbyOptions options = {});

}  // namespace vumo::app::nearby
