#pragma once
// The services that the application object owns but that later parts of the
// engine provide: each is a small interface here, with what the application
// object itself calls on it, and a do-nothing form that stands in until the
// real one is plugged in through Wiring. The real services grow their own
// methods; the application object only relies on these. What the dispatcher
// and the hello exchange call on a service has a do-nothing default (no
// effect, false, none or an empty list; relay sends fail with
// "relay_offline"), which the real service overrides.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "json/json.hpp"
#include "protocol/card.hpp"
#include "protocol/envelope.hpp"
#include "protocol/hello.hpp"
#include "protocol/relay.hpp"
#include "runtime/clock.hpp"
#include "runtime/context.hpp"
#include "runtime/ws_conn.hpp"
#include "seal/invite.hpp"

namespace vumo::app {

class App;
class BodyReader;
class Engine;
class TransferService;
struct Job;

// The relay connection's state word ("connecting", "online", "offline",
// "setup", "clock_skew" or "forgotten"), its last error code and when it
// last changed.
struct RelayStatus {
  std::string word;
  std::string error;
  runtime::WallTime since{};
  // Why the relay could not be reached, when it could not: "dns", "refused",
  // "timeout", "tls" or "answer" (net::RelayFailureReason); else empty.
  std::string reason;
};

class RelayClient {
 public:
  virtual ~RelayClient() = default;
  // The connection loop; returns when ctx ends.
  virtual boost::asio::awaitable<void> Run(runtime::Context ctx) = 0;
  virtual RelayStatus Status() const = 0;
  // Sends one envelope on the control channel (the relay stamps "from");
  // "relay_offline" without a connection.
  virtual boost::asio::awaitable<vumo::Status> Send(const runtime::Context& ctx, protocol::Envelope env);
  // This device's public address as the relay observes it, over IPv4 or
  // over IPv6, in text form.
  virtual boost::asio::awaitable<Result<std::string>> Observed(const runtime::Context& ctx, bool ipv6);
  // Drops the control connection, if any, and connects again at once (a
  // wait in "setup" ends). Never blocks.
  virtual void Reconnect();
  // Whether a control connection is open and answers a ping within the
  // time-out (measured on its own). False without a connection.
  virtual boost::asio::awaitable<bool> Alive(runtime::Duration timeout);
  // When registered: removes this device at the relay, clears "registered"
  // and reconnects; not registered: nothing to do.
  virtual boost::asio::awaitable<vumo::Status> Unregister(const runtime::Context& ctx);
  // The relay's description at server_url: "server_url_invalid" or
  // "relay_unreachable" when there is none.
  virtual boost::asio::awaitable<Result<protocol::RelayInfo>> Info(const runtime::Context& ctx,
                                                                   std::string server_url);
  // This device's quotas and use at server_url (cached); none when the relay
  // gives none.
  virtual boost::asio::awaitable<std::optional<protocol::DeviceLimits>> Limits(const runtime::Context& ctx,
                                                                               std::string server_url);
  // Reports a device to the relay with one of the four reasons and a text.
  virtual boost::asio::awaitable<vumo::Status> ReportDevice(const runtime::Context& ctx, std::string target,
                                                            std::string reason, std::string text);
};

// One shared folder: the devices that may browse it ("vumos") and those of
// them that may also write into it ("writers"); an element of "shares.json".
struct Share {
  std::string id;                    // 32 lower-case hex digits
  std::string name;                  // shown; at most 80 bytes
  std::string path;                  // absolute, lexically clean
  std::vector<std::string> vumos;    // no empty ids, no duplicates, in the order added
  std::vector<std::string> writers;  // a subset of vumos, same rules
  std::int64_t created_at = 0;       // Unix seconds

  bool AllowedFor(std::string_view device) const;
  bool WritableBy(std::string_view device) const;
  friend bool operator==(const Share&, const Share&) = default;
};
VUMO_JSON_FIELDS(Share, json::F("id", &R::id), json::F("name", &R::name), json::F("path", &R::path),
                 json::F("vumos", &R::vumos, json::kEmptyArray),
                 json::F("writers", &R::writers, json::kEmptyArray), json::F("created_at", &R::created_at))

// A change of a share; an absent member leaves that field as it is, an
// empty list clears it.
struct ShareUpdate {
  std::optional<std::string> name;
  std::optional<std::vector<std::string>> vumos;
  std::optional<std::vector<std::string>> writers;
};
VUMO_JSON_FIELDS(ShareUpdate, json::F("name", &R::name, json::kOmitEmpty),
                 json::F("vumos", &R::vumos, json::kOmitEmpty),
                 json::F("writers", &R::writers, json::kOmitEmpty))

// The shared-folder registry ("shares.json"). Reads return copies. It never
// signals the change bus: the callers that change it do. The defaults hold no
// share and take none.
class ShareStore {
 public:
  virtual ~ShareStore() = default;
  // Loads the file; an error stops start-up.
  virtual Status Init() = 0;
  // Every share, sorted by lower-cased name.
  virtual std::vector<Share> List() const;
  virtual std::optional<Share> Get(std::string_view id) const;
  // The shares (in List order) the device may browse.
  virtual std::vector<Share> VisibleTo(std::string_view device) const;
  // Shares a folder with the devices: "share_path_invalid", "share_duplicate"
  // or the save's error.
  virtual Result<Share> Add(std::string_view path, std::vector<std::string> devices);
  // The share of the folder, made to admit the device (added when there is
  // none): Add's or Update's errors.
  virtual Result<Share> Grant(std::string_view path, std::string_view device);
  // "share_unknown", "share_name_invalid" or the save's error.
  virtual Result<Share> Update(std::string_view id, const ShareUpdate& change);
  // "share_unknown" or the save's error; the folder itself is untouched.
  virtual Status Remove(std::string_view id);
  // Takes the device off every share's browsers and writers.
  virtual Status RemoveVumo(std::string_view device);
};

// The share sessions of this device: those it opened to browse other
// devices' shares, and what its own side keeps between the sessions it
// serves. Their operations live with the shares (app/shares), which reach the
// real object through the application; the application only holds it. The
// do-nothing form has no sessions.
class ShareSessions {
 public:
  virtual ~ShareSessions() = default;
};

// What the interface shows of code pairing (the state record's "pairing").
struct PairStatus {
  // "idle", "opening", "showing", "joining", "confirming", "succeeded" or "failed".
  std::string state = "idle";
  std::string code;             // "showing": the twelve digits in three groups of four
  std::int64_t expires_at = 0;  // "showing": Unix seconds, as the relay gave it
  std::string vumo_name;        // "confirming", "succeeded": the other device's card name
  std::string error;            // "failed": the error code

  friend bool operator==(const PairStatus&, const PairStatus&) = default;
};
VUMO_JSON_FIELDS(PairStatus, json::F("state", &R::state), json::F("code", &R::code, json::kOmitEmpty),
                 json::F("expires_at", &R::expires_at, json::kOmitEmpty),
                 json::F("vumo_name", &R::vumo_name, json::kOmitEmpty),
                 json::F("error", &R::error, json::kOmitEmpty))

// Receives the relay's answer to one "pair_open": "pair_opened", or an
// "error" about it.
using PairCodeCallback = std::function<void(const protocol::Envelope&)>;

// Code pairing, built in the state "idle". The dispatcher calls Handle,
// HandleError, deliverPairCode and forgetPairCodes on the relay client's
// reading task; none of them may wait. Without code pairing nothing is
// sent: Start, StartGuest, Join and requestPairCode fail with
// "relay_offline" and the status stays "idle".
class Pairing {
 public:
  virtual ~Pairing() = default;
  // The local API. Start opens a code to show; StartGuest opens one for a
  // visitor of a headless server; Join joins with a typed code.
  virtual boost::asio::awaitable<vumo::Status> Start(runtime::Context ctx);
  virtual boost::asio::awaitable<vumo::Status> StartGuest(runtime::Context ctx);
  virtual boost::asio::awaitable<vumo::Status> Join(runtime::Context ctx, std::string code);
  // Back to "idle"; nothing is sent.
  virtual void Cancel();
  virtual PairStatus Status() const;
  // The status while the current (or last) code is a guest code, else "idle".
  virtual PairStatus GuestStatus() const;
  // For one-time transfers: a pairing in progress, this device's card as it
  // is sent now, and the shared queue of pairing-code requests (the
  // callback gets the relay's answer; a failed send is returned).
  virtual bool busy() const;
  virtual protocol::Card myCard() const;
  virtual boost::asio::awaitable<vumo::Status> requestPairCode(runtime::Context ctx, PairCodeCallback cb);
  // A "pair_request", "pair_confirm" or "pair_done" that the one-time
  // exchange did not take.
  virtual void Handle(const protocol::Envelope& env);
  // The relay refused a join (its code), or a confirmation could not be
  // delivered ("pair_vumo_offline").
  virtual void HandleError(const std::string& code);
  // A "pair_opened", or an "error" about a pairing code: to the oldest
  // request waiting for one.
  virtual void deliverPairCode(const protocol::Envelope& env);
  // Drops the requests of the last relay session without calling them.
  virtual void forgetPairCodes();
};

// Photo backup ("photobackup.json").
class PhotoBackup {
 public:
  virtual ~PhotoBackup() = default;
  virtual Status Init() = 0;
  // Writes the file when it has unsaved changes.
  virtual Status Flush() = 0;
  // An outgoing job's outcome was recorded (any job; only backup jobs
  // matter). Never waits. Without photo backup: nothing.
  virtual void JobEnded(const Job& job);
  // The user canceled an outgoing job. Without photo backup: nothing.
  virtual void JobCanceledByUser(const Job& job);
};

// A device heard on the local network, as the interface lists it.
struct NearbyDevice {
  std::string id;    // its nearby id
  std::string name;  // its device name

  friend bool operator==(const NearbyDevice&, const NearbyDevice&) = default;
};
VUMO_JSON_FIELDS(NearbyDevice, json::F("id", &R::id), json::F("name", &R::name))

// What the interface shows of local-network discovery (the state record's
// "nearby").
struct NearbyStatus {
  bool available = false;  // the direct listener has a port
  bool visible = false;    // the discovery socket is open
  std::vector<NearbyDevice> devices;
  json::Value session;  // the current nearby session; null when none
  bool receiving = false;
  std::int64_t receiving_until = 0;  // Unix ms
  std::vector<NearbyDevice> targets;
};
VUMO_JSON_FIELDS(NearbyStatus, json::F("available", &R::available), json::F("visible", &R::visible),
                 json::F("devices", &R::devices, json::kEmptyArray),
                 json::F("session", &R::session, json::kOmitEmpty), json::F("receiving", &R::receiving),
                 json::F("receiving_until", &R::receiving_until, json::kOmitEmpty),
                 json::F("targets", &R::targets, json::kEmptyArray))

// Discovery and exchanges on the local network.
class Nearby {
 public:
  virtual ~Nearby() = default;
  // Ticks until ctx ends.
  virtual boost::asio::awaitable<void> Run(runtime::Context ctx) = 0;
  // Without discovery: nothing visible, no device, no session.
  virtual NearbyStatus Status() const;
  // The local API's steps. Without discovery the visibility leases, the
  // receive window and the user's answers do nothing, and Link fails with
  // "nearby_unavailable".
  virtual void Visible(const std::string& name, runtime::Duration duration);
  virtual void Hidden(const std::string& name);
  virtual void SetReceiving(bool on);
  virtual vumo::Status Link(const std::string& nearby_id);
  virtual void Answer(bool accept);
  virtual void Confirm(bool same);
  virtual void Cancel();
  // Sends the files (local paths, then spooled uploads) to a device whose
  // receive window is open; fails with "nearby_unavailable" without
  // discovery.
  virtual vumo::Status Send(const std::string& target, const std::vector<std::string>& paths,
                            const std::vector<std::string>& tokens);
  // Stores one upload for a later send; "nearby_unavailable" without the
  // spool.
  virtual boost::asio::awaitable<Result<std::string>> Spool(std::string name, BodyReader& body);
};

// One-time exchanges with devices that are not linked. Each answers true
// when a one-time session took what it was given; called on the relay
// client's reading task, none of them waits.
class Once {
 public:
  virtual ~Once() = default;
  // The local API: send local paths and spooled uploads, receive with a
  // typed code (both refuse with an error code; without one-time transfers
  // "relay_offline"), the receiving user's decision, the offer to link
  // after delivery, and ending (or dismissing) the session.
  virtual Status Send(const std::vector<std::string>& paths, const std::vector<std::string>& tokens);
  virtual Status Receive(const std::string& code);
  virtual void Answer(bool accept);
  virtual void Link();
  virtual boost::asio::awaitable<void> Cancel();
  virtual bool Handle(const protocol::Envelope& env);
  virtual bool HandleJoinError(const std::string& code);
  // The relay could not deliver a confirmation to `to`.
  virtual bool HandleUndeliverable(const std::string& to);
  // Whether a session holds or awaits a relay code (code pairing must not
  // start meanwhile).
  virtual bool holdsCode() const;
  // What the interface shows of the current one-time session (the state
  // record's "once"); null when there is none.
  virtual json::Value View() const;
};

// An invitation this device created, as the interface and the family view
// show it. link and code carry the secret: they are shown, never logged.
struct InviteView {
  std::string id;
  std::string link;             // the server URL without trailing "/", "/i#", then the code
  std::string code;             // "vumo-invite-" and the secret in unpadded base64url
  std::int64_t created_at = 0;  // Unix seconds
  std::int64_t expires_at = 0;  // Unix seconds
  bool reusable = false;
  bool family = false;

  friend bool operator==(const InviteView&, const InviteView&) = default;
};
VUMO_JSON_FIELDS(InviteView, json::F("id", &R::id), json::F("link", &R::link), json::F("code", &R::code),
                 json::F("created_at", &R::created_at), json::F("expires_at", &R::expires_at),
                 json::F("reusable", &R::reusable, json::kOmitEmpty),
                 json::F("family", &R::family, json::kOmitEmpty))

// A join by invitation that this device started and the inviter has not
// confirmed yet.
struct JoiningView {
  std::string inviter_id;
  std::string inviter_name;     // the name on the inviter's card
  std::int64_t started_at = 0;  // Unix seconds

  friend bool operator==(const JoiningView&, const JoiningView&) = default;
};
VUMO_JSON_FIELDS(JoiningView, json::F("inviter_id", &R::inviter_id),
                 json::F("inviter_name", &R::inviter_name), json::F("started_at", &R::started_at))

// Invitations ("invites.json"): those this device created, the joins it
// started as an invitee, and the one invitation secret queued for automatic
// enrolment. Without the store nothing is kept: creating, revoking,
// registering and queuing fail with "relay_offline", the lists are empty.
class Invites {
 public:
  virtual ~Invites() = default;
  virtual Status Init() = 0;
  // A one-use invitation valid for `validity` (at most 30 days).
  virtual boost::asio::awaitable<Result<InviteView>> Create(runtime::Context ctx, runtime::Duration validity);
  // Create with the reusable and family marks.
  virtual boost::asio::awaitable<Result<InviteView>> createMarked(runtime::Context ctx,
                                                                  runtime::Duration validity, bool reusable,
                                                                  bool family);
  virtual boost::asio::awaitable<Status> Revoke(runtime::Context ctx, std::string id);
  // Open, unexpired invitations whose family mark equals `family`, newest
  // first.
  virtual std::vector<InviteView> openMatching(bool family) const;
  // The joins in progress, oldest first.
  virtual std::vector<JoiningView> Joining() const;
  // Registers this device at the relay with the invitation's secret and
  // records the join in progress.
  virtual boost::asio::awaitable<Status> Register(runtime::Context ctx, std::string server_url,
                                                  std::string device_name, seal::InviteSecret secret);
  // The secret queued for automatic enrolment. queue replaces any earlier
  // one; dropPending forgets the queued one if it is still `used` (one
  // queued while `used` was at the relay stays). Both write the file
  // (blocking: call them off the I/O threads).
  virtual Status queue(const seal::InviteSecret& secret);
  virtual std::optional<seal::InviteSecret> pendingSecret() const;
  virtual void dropPending(const seal::InviteSecret& used);
  // An "invite_join" or "invite_confirm", on a task of its own.
  virtual boost::asio::awaitable<void> Handle(protocol::Envelope env);
  // The inviters of the joins in progress, one entry per join.
  virtual std::vector<std::string> InviterIDs() const;
  // The device came online: the pending joins with it are sent.
  virtual boost::asio::awaitable<void> vumoOnline(std::string id);
  // Brings the invitations in line with the relay's list.
  virtual boost::asio::awaitable<void> Sync(runtime::Context ctx);
  // Keeps the demonstration invitation of a headless server until ctx
  // ends; returns at once when demo mode is not active.
  virtual boost::asio::awaitable<void> RunDemo(runtime::Context ctx);
};

// A member of this device's family, as the interface shows it.
struct FamilyMemberView {
  std::string vumo_id;
  std::string name;
  std::int64_t added_at = 0;  // Unix seconds
  bool online = false;
  std::string photos_share;

  friend bool operator==(const FamilyMemberView&, const FamilyMemberView&) = default;
};
VUMO_JSON_FIELDS(FamilyMemberView, json::F("vumo_id", &R::vumo_id), json::F("name", &R::name),
                 json::F("added_at", &R::added_at), json::F("online", &R::online),
                 json::F("photos_share", &R::photos_share))

inline constexpr int kFamilyMax = 5;

// The family as the interface shows it (the state record's "family").
struct FamilyView {
  bool exists = false;
  int max = kFamilyMax;
  std::vector<FamilyMemberView> members;
  std::vector<InviteView> invites;  // the open family invitations
  std::string folder;               // the common folder, when its share exists

  friend bool operator==(const FamilyView&, const FamilyView&) = default;
};
VUMO_JSON_FIELDS(FamilyView, json::F("exists", &R::exists), json::F("max", &R::max),
                 json::F("members", &R::members, json::kEmptyArray),
                 json::F("invites", &R::invites, json::kEmptyArray),
                 json::F("folder", &R::folder, json::kOmitEmpty))

// The family ("family.json"). Without the store there is none: creating,
// disbanding, inviting and admitting fail with "family_none", removing with
// "family_member_unknown".
class Family {
 public:
  virtual ~Family() = default;
  virtual Status Init() = 0;
  // Whether the device is a member of this device's family.
  virtual bool IsMember(std::string_view id) const;
  // No family: none exists, no member, no invitation.
  virtual FamilyView View() const;
  // What this device's family shares with the device, for its sealed hello.
  virtual std::optional<protocol::FamilyHello> helloFor(std::string_view id) const;
  // What the device's sealed hello said about its family (none: nothing).
  virtual void heard(const std::string& id, const std::optional<protocol::FamilyHello>& family);
  // A device being forgotten leaves the family: out of "family.json", its
  // photo share removed, a hello sent to it. No family: nothing.
  virtual void release(const std::string& id);
  // Makes the family with its common folder under the download folder.
  virtual Status Create();
  // Forgets every member, revokes the open family invitations and ends the
  // family.
  virtual boost::asio::awaitable<Status> Disband(runtime::Context ctx);
  // A one-use invitation whose joiner becomes a member.
  virtual boost::asio::awaitable<Result<InviteView>> CreateInvite(runtime::Context ctx,
                                                                  runtime::Duration validity);
  // Forgets a member device.
  virtual boost::asio::awaitable<Status> Remove(std::string id);
  // Makes a device that joined by family invitation a member, with its
  // photos folder; on failure nothing of the admission is left but folders.
  virtual Status admit(const protocol::Card& card);
};

// How a device is reached now, as the interface shows it.
struct VumoLinkInfo {
  std::string kind;        // "direct", "relay" or "" when not known
  std::string reason;      // the last cause for using the relay, or ""
  runtime::WallTime at{};  // when that cause was recorded; epoch when none
};

// The direct-link state: listening ports, this device's direct information,
// the memory of failed attempts, path readiness and the multiplexed links.
class DirectLink {
 public:
  virtual ~DirectLink() = default;
  // The first listening port; 0 while direct links are off or stopped.
  virtual int listenPort() const = 0;
  // This device's direct information; none while it does not listen.
  virtual std::optional<protocol::DirectInfo> info() = 0;
  // This device's global IPv6 addresses.
  virtual std::vector<std::string> globals() = 0;
  // The normalised form of a public address list.
  virtual std::vector<std::string> normalizePublic(std::vector<std::string> addrs) const = 0;
  // Replaces this device's public address list; whether it changed.
  virtual bool setPublic(std::vector<std::string> addrs) = 0;
  // The device was just heard from: keep its path ready.
  virtual void touch(const std::string& id) = 0;
  // Forgets the device's recent direct failure.
  virtual void clearFailure(const std::string& id) = 0;
  // Starts the device's path readiness afresh.
  virtual void readyReset(const std::string& id) = 0;
  // Ends the multiplexed link with the device.
  virtual void killMuxSessions(const std::string& id) = 0;
  // Ends it as one given up for dead (its other end is gone): reset, not
  // closed in order, so that no socket lingers unanswered holding its pair
  // of addresses.
  virtual void dropMuxSessions(const std::string& id) { killMuxSessions(id); }
  // What a change of this device's network addresses asks: every device's
  // recent direct failure forgotten; the devices that have a readiness
  // state; the readiness round woken without blocking; every multiplexed
  // link whose path word the test accepts ended with "direct_mux_closed",
  // reset when `reset` says they are given up for dead (the links are
  // collected under the state's lock and ended after it is released).
  // Without the matching state they do nothing.
  virtual void forgetFailures() {}
  virtual std::vector<std::string> readyIds() const { return {}; }
  virtual void wakeReady() {}
  virtual void killLinksWhere(const std::function<bool(std::string_view path)>& which, bool reset) {
    (void)which;
    (void)reset;
  }
  // The device asks to open the multiplexed link now ("resume" with
  // direct_open).
  virtual boost::asio::awaitable<void> handleDirectOpen(std::string from) = 0;
  // The path word of the device ("lan", "nat", "direct6", "relay"), "" when
  // none is known. Without direct links nothing is known.
  virtual std::string VumoPath(std::string_view id) const;
  // The same with the caller's window for the recorded word.
  virtual std::string VumoPathWithin(std::string_view id, runtime::Duration window) const;
  virtual VumoLinkInfo VumoLink(std::string_view id) const;
  // Watches one transfer that runs through the relay, until ctx ends: keeps
  // the device's path "relay" current and, given a switch, calls it once
  // when a link to the device is up and at least 2 MiB of `total` are left
  // after `progress`. Without direct links it returns at once.
  virtual boost::asio::awaitable<void> watchRelayPipe(runtime::Context ctx, std::string id,
                                                      std::int64_t total,
                                                      std::function<std::int64_t()> progress,
                                                      std::function<void()> switch_to_direct);
};

// A data pipe as it was opened: the WebSocket and the path word it took
// ("lan", "nat", "direct6" or "relay").
struct OpenedPipe {
  runtime::WsConnPtr conn;
  std::string path;
};

// The data pipes of transfers, batches and share sessions: one WebSocket per
// pipe id, opened by both devices with opposite roles ("send", "recv"). A
// direct path is tried first when one can be; the relay pipe is the
// fallback, and only its failure is ever returned. Without the pipe service
// every opening fails "relay_offline" and nothing is direct.
class Pipes {
 public:
  virtual ~Pipes() = default;
  // The stream flag asks the relay for a stream pipe; ctx bounds the whole
  // attempt.
  virtual boost::asio::awaitable<Result<OpenedPipe>> openPipePath(runtime::Context ctx, std::string pipe_id,
                                                                  std::string device_id, std::string role,
                                                                  bool stream) = 0;
  // The pipe named by the job id; a job that may only go direct never
  // uses the relay and fails "direct_unavailable" without a direct path.
  virtual boost::asio::awaitable<Result<OpenedPipe>> openJobPipePath(runtime::Context ctx,
                                                                     std::string device_id, std::string role,
                                                                     Job job) = 0;
  // Whether a direct pipe to the device can be tried now.
  virtual bool directViable(const std::string& device_id) = 0;
  // openPipePath without the stream flag and the path word.
  boost::asio::awaitable<Result<runtime::WsConnPtr>> openPipe(runtime::Context ctx, std::string pipe_id,
                                                              std::string device_id, std::string role);
};

// The thumbnail cache in the folder "thumbs" of the data root.
class ThumbCache {
 public:
  virtual ~ThumbCache() = default;
  // Trims the cache at once and then periodically until ctx ends.
  virtual boost::asio::awaitable<void> Run(runtime::Context ctx) = 0;
  // The picture stored under the key (marked as recently used), if any.
  // The do-nothing form holds none. Blocks on the disk.
  virtual std::optional<Bytes> read(const std::string& key);
  // Stores the picture under the key; a failure is not the caller's
  // concern. The do-nothing form keeps nothing. Blocks on the disk.
  virtual void write(const std::string& key, ByteView jpeg);
};

// How the later parts of the engine attach to the application object. New
// calls the builders in its fixed order, each with the application object
// as built so far (stores and earlier services are in place); Run starts the
// loops in its fixed order. An empty member means the service or loop is not
// there yet: New puts the do-nothing form in its place, and Run skips the
// loop. Each loop ends when its context ends.
struct Wiring {
  using Loop = std::function<boost::asio::awaitable<void>(App&, runtime::Context)>;
  template <class T>
  using Builder = std::function<Result<std::shared_ptr<T>>(App&)>;

  Builder<ShareStore> shares;
  Builder<ThumbCache> thumbs;
  Builder<RelayClient> relay;
  Builder<Pairing> pairing;
  Builder<PhotoBackup> backup;
  Builder<Nearby> nearby;
  Builder<Once> once;
  Builder<Invites> invites;
  Builder<Family> family;
  // The outgoing queue, scheduler and job control, built last, once every
  // service it may link to exists. None: an engine linked to the
  // application's own features, presence, readiness and relay sends.
  Builder<Engine> engine;
  // Built with the stores, before they are loaded.
  Builder<DirectLink> direct;
  // Built right after the relay client.
  Builder<Pipes> pipes;
  // Built right after the pipes.
  Builder<ShareSessions> share_sessions;
  // The transfer engine that the scheduler and job control hand runs to,
  // built before the engine. None: the scheduler starts nothing.
  Builder<TransferService> transfers;

  // Envelopes that later parts serve, each run on a task of its own: the
  // receiving of a single file ("offer") and of a batch ("batch_offer"), and
  // the owner's side of a share session ("share_open"). Empty: dropped.
  using EnvelopeTask = std::function<boost::asio::awaitable<void>(App&, protocol::Envelope)>;
  EnvelopeTask receive_offer;
  EnvelopeTask receive_batch_offer;
  EnvelopeTask serve_share_open;
  // Fails every share session still being opened. Empty: nothing.
  std::function<void(App&, const Error&)> fail_share_openings;
  // Closes a device's share sessions, the plain one and the stream one
  // (it is being forgotten). Empty: nothing.
  std::function<void(App&, const std::string&)> close_share_sessions;

  // Started and awaited by Run before any loop; its error is logged.
  std::function<boost::asio::awaitable<Status>(App&, runtime::Context)> start_direct;
  Loop ready;          // path readiness
  Loop enroll;         // automatic enrolment
  Loop watch_relay;    // relay-outage watch
  Loop watch_network;  // network-change watch
  Loop tune;           // concurrency tuner
  Loop demo;           // demo invitations of a headless server
  Loop part_sweep;     // abandoned part files
  // Clears the spool of files no job needs; blocking, run on the worker pool.
  std::function<void(App&)> clean_spool;
  // The scheduler, run by Run on its own task until the context ends. When
  // empty, Run waits for the end of the context, taking kicks as they come.
  Loop schedule;
};

// The do-nothing forms.
std::shared_ptr<RelayClient> NewIdleRelayClient();
std::shared_ptr<ShareStore> NewEmptyShareStore();
std::shared_ptr<Pairing> NewIdlePairing();
std::shared_ptr<PhotoBackup> NewIdlePhotoBackup();
std::shared_ptr<Nearby> NewIdleNearby();
std::shared_ptr<Once> NewIdleOnce();
std::shared_ptr<Invites> NewEmptyInvites();
std::shared_ptr<Family> NewEmptyFamily();
std::shared_ptr<DirectLink> NewOffDirectLink();
std::shared_ptr<Pipes> NewNoPipes();
std::shared_ptr<ShareSessions> NewNoShareSessions();
std::shared_ptr<ThumbCache> NewIdleThumbCache();

}  // namespace vumo::app
