#pragma once
// The invitation store, "invites.json" in the data root. It holds both sides
// of an invitation on one device: the invitations this device created (the
// relay knows each by the hash of a token derived from its secret; the
// secret itself leaves this device only inside the link or code the user
// hands on), the joins this device started as an invitee and has not yet
// seen confirmed, and the one invitation secret queued for automatic
// enrolment.
//
// The file holds secrets, so it is written with mode 0600 (in a data root of
// mode 0700) and no secret ever reaches the log.
//
// Locks: mu_ guards the three collections and is held for every write of
// the file, never during a relay call: creating talks to the relay before
// taking it (and revokes after releasing it), revoking looks up, releases,
// calls the relay and locks again, syncing fetches the relay's list first and
// checks each record again under the lock. The settings store is read under
// it (views, this device's card), so mu_ comes before the settings store's
// lock. The bus is signalled after mu_ is released.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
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
#include "app/net/relay_http.hpp"
#include "app/store/book.hpp"
#include "app/store/settings.hpp"
#include "applog/log.hpp"
#include "base/bytes.hpp"
#include "base/error.hpp"
#include "json/json.hpp"
#include "protocol/card.hpp"
#include "protocol/envelope.hpp"
#include "protocol/identity.hpp"
#include "protocol/invite.hpp"
#include "protocol/relay.hpp"
#include "runtime/clock.hpp"
#include "runtime/context.hpp"
#include "runtime/executor.hpp"
#include "seal/invite.hpp"

namespace vumo::app {
class App;
}

namespace vumo::app::invites {

// The longest validity an invitation may be given.
inline constexpr runtime::Duration kMaxValidity = std::chrono::seconds(30 * 86400);
// Created invitations stay this long after their expiry (Unix seconds).
inline constexpr std::int64_t kPruneAfterSeconds = 7 * 86400;
// The demonstration mode's invitation: how long it is asked for, and how
// often the keeper looks at it.
inline constexpr runtime::Duration kDemoValidity = std::chrono::seconds(30 * 86400);
inline constexpr runtime::Duration kDemoTick = std::chrono::seconds(60);
inline constexpr const char* kDemoFile = "demo-invites.txt";

inline constexpr std::string_view kStateOpen = "open";
inline constexpr std::string_view kStateUsed = "used";
inline constexpr std::string_view kStateLinked = "linked";

// One invitation created by this device.
//   "open"    created at the relay, not known to be used
//   "used"    the relay says a device registered with it (vumo_id: the
//             relay's used_by, possibly empty)
//   "linked"  a device joined with it and is in the device book
struct Invitation {
  std::string id;  // the relay's id
  Bytes secret;    // 32 bytes
  std::string state;
  std::int64_t created_at = 0;  // Unix seconds, as the relay reported them
  std::int64_t expires_at = 0;
  std::string vumo_id;
  std::string vumo_name;  // the joined device's card name ("linked")
  bool reusable = false;  // any number of devices may join with it
  bool family = false;    // who joins becomes a family member

  friend bool operator==(const Invitation&, const Invitation&) = default;
};
VUMO_JSON_FIELDS(Invitation, json::F("id", &R::id), json::F("secret", &R::secret),
                 json::F("state", &R::state), json::F("created_at", &R::created_at),
                 json::F("expires_at", &R::expires_at), json::F("vumo_id", &R::vumo_id, json::kOmitEmpty),
                 json::F("vumo_name", &R::vumo_name, json::kOmitEmpty),
                 json::F("reusable", &R::reusable, json::kOmitEmpty),
                 json::F("family", &R::family, json::kOmitEmpty))

// One join in progress on the invitee's side: from the registration with the
// invitation until the inviter's confirmation is accepted.
struct inviteJoining {
  std::string invite_id;
  Bytes secret;  // 32 bytes
  protocol::Card inviter;
  std::int64_t started_at = 0;  // Unix seconds

  friend bool operator==(const inviteJoining&, const inviteJoining&) = default;
};
VUMO_JSON_FIELDS(inviteJoining, json::F("invite_id", &R::invite_id), json::F("secret", &R::secret),
                 json::F("inviter", &R::inviter), json::F("started_at", &R::started_at))

// "invites.json": created ascending by created_at, joining ascending by
// started_at, both [] when empty; no "pending" key when none is queued.
struct inviteFile {
  std::vector<Invitation> created;
  std::vector<inviteJoining> joining;
  std::optional<Bytes> pending;
};
VUMO_JSON_FIELDS(inviteFile, json::F("created", &R::created, json::kEmptyArray),
                 json::F("joining", &R::joining, json::kEmptyArray),
                 json::F("pending", &R::pending, json::kOmitEmpty))

// The relay calls the store makes; their codes are those of the relay
// client (the relay's own, "relay_unreachable", "relay_outdated",
// "server_url_invalid").
class InviteRelay {
 public:
  virtual ~InviteRelay() = default;
  virtual boost::asio::awaitable<Result<protocol::InviteInfo>> CreateInvite(const runtime::Context& ctx,
                                                                            std::string token_hash,
                                                                            std::int64_t ttl_seconds,
                                                                            bool reusable) = 0;
  virtual boost::asio::awaitable<Result<std::vector<protocol::InviteInfo>>> ListInvites(
      const runtime::Context& ctx) = 0;
  virtual boost::asio::awaitable<Status> RevokeInvite(const runtime::Context& ctx, std::string id) = 0;
  virtual boost::asio::awaitable<Result<net::InviteRegistration>> RegisterWithInvite(
      const runtime::Context& ctx, std::string server_url, std::string device_name,
      seal::InviteSecret secret) = 0;
};

// The relay client's HTTP calls; http must outlive the result. Null: every
// call fails with "relay_unreachable".
std::shared_ptr<InviteRelay> NewHttpInviteRelay(net::RelayHttp* http);

// The neighbours of the store. The pointers must outlive it.
struct InvitesDeps {
  const protocol::Identity* identity = nullptr;
  SettingsStore* settings = nullptr;  // server URL (links), device name, registered
  Bus* bus = nullptr;
  applog::Logger* log = nullptr;
  runtime::Clock* clock = nullptr;  // wall time: pruning, expiry, join times
  // File writes from the coroutines; none: on the calling task.
  runtime::WorkerPool* workers = nullptr;
  std::shared_ptr<InviteRelay> relay;
  std::string path;  // "invites.json" in the data root

  // What finishing a link needs. The device book (joins add the joiner, a
  // confirmation the inviter) is written under the store's lock, and so is
  // the family, which admits a device that joined by family invitation
  // (none: "family_none").
  VumoBook* book = nullptr;
  std::function<Status(const protocol::Card& card)> admit;
  // Sends an envelope through the relay, which stamps the sender. None:
  // nothing is sent ("relay_offline").
  std::function<boost::asio::awaitable<Status>(protocol::Envelope env)> send;
  // The desktop notification of a device linked by invitation.
  std::function<void(const std::string& title, const std::string& body)> notify;
  // The presence watch list sent again.
  std::function<void()> watch;
  // A hello asking for one back, on a task of its own.
  std::function<void(const std::string& id)> hello;

  // Demonstration mode: the folder each device joining with a reusable
  // invitation may read, or "" when the mode is not active; its share comes
  // from `shares`. `demo_file`: "demo-invites.txt" in the data root.
  std::function<std::string()> demo_share;
  ShareStore* shares = nullptr;
  std::string demo_file;
};

// The tags of a join (over the joiner's card) and of its confirmation (over
// the inviter's card, then the joiner's).
Bytes JoinTag(const seal::InviteSecret& secret, std::string_view invite_id, const protocol::Card& joiner);
Bytes ConfirmTag(const seal::InviteSecret& secret, std::string_view invite_id, const protocol::Card& inviter,
                 const protocol::Card& joiner);

// The neighbours the application object holds, with the relay calls of its
// relay client.
InvitesDeps DepsFromApp(App& app);
// The store of the application object.
Result<std::shared_ptr<Invites>> NewAppInvites(App& app);

class InviteStore final : public Invites {
 public:
  explicit InviteStore(InvitesDeps deps);

  // Loads the file: a missing one leaves the store empty; one that cannot
  // be read or decoded is an error (and is left as it is). Records whose
  // secret is not 32 bytes, and joins whose inviter card is not valid, are
  // dropped; a later record with the same id replaces an earlier one.
  Status Init() override;

  // Codes: "invite_ttl_invalid" (validity negative or above 30 days),
  // "not_registered", the relay's codes, "relay_outdated" (a reusable one
  // was asked for and the relay's answer is not; it is revoked again), and
  // the error of the file write (the invitation is then revoked at the relay
  // and not kept). The validity goes to the relay in whole seconds; under one
  // second none is sent and the relay chooses. Storing a new invitation
  // prunes those expired more than 7 days ago.
  boost::asio::awaitable<Result<InviteView>> Create(runtime::Context ctx,
                                                    runtime::Duration validity) override;
  boost::asio::awaitable<Result<InviteView>> createMarked(runtime::Context ctx, runtime::Duration validity,
                                                          bool reusable, bool family) override;
  // "invite_unknown" for an id this device did not create (the relay is not
  // asked); the relay's "invite_unknown" counts as revoked; the error of the
  // file write is returned (the record stays deleted).
  boost::asio::awaitable<Status> Revoke(runtime::Context ctx, std::string id) override;
  // Brings the open invitations in line with the relay's list: gone from it
  // or closed there, deleted; used there, "used". "used" and "linked" ones
  // are never changed, and without open ones the relay is not asked.
  boost::asio::awaitable<void> Sync(runtime::Context ctx) override;
  // Registers at the relay with the invitation and records the join (a
  // later join with the same invite id replaces it). The relay's error is
  // returned and nothing is stored; a write error is returned with the join
  // kept in memory. Signals nothing: the callers reconnect and signal.
  boost::asio::awaitable<Status> Register(runtime::Context ctx, std::string server_url,
                                          std::string device_name, seal::InviteSecret secret) override;

  std::vector<InviteView> openMatching(bool family) const override;
  std::vector<JoiningView> Joining() const override;
  std::vector<std::string> InviterIDs() const override;
  // Ids of the created invitations in state "open".
  std::vector<std::string> openIDs() const;

  Status queue(const seal::InviteSecret& secret) override;
  std::optional<seal::InviteSecret> pendingSecret() const override;
  // A write failure is logged; the secret is forgotten all the same.
  void dropPending(const seal::InviteSecret& used) override;

  // "invite_join" and "invite_confirm"; any other type is ignored. Nothing
  // is ever sent back to refuse either: the other device just gets no
  // answer and tries again.
  //
  // A join is taken when its sender owns the card, the invitation is
  // joinable for it ("open" and unexpired; "used" by no one or by it;
  // "linked", which only repeats the confirmation to the linked device)
  // and its tag is right. The joiner goes into the device book as an
  // invited guest (and into the family for a family invitation; when the
  // family refuses, the book entry is put back as it was before the join,
  // or taken out when the join made it), the invitation becomes "linked",
  // and the confirmation goes back. A reusable invitation stays "open" and
  // takes any number of devices.
  boost::asio::awaitable<void> Handle(protocol::Envelope env) override;
  // Sends the joins waiting for this inviter; failed sends are logged.
  boost::asio::awaitable<void> vumoOnline(std::string id) override;

  // The demonstration keeper: returns at once unless demo mode is active,
  // else renews every kDemoTick until ctx ends.
  boost::asio::awaitable<void> RunDemo(runtime::Context ctx) override;
  // One tick: a new reusable invitation when needed and the device is
  // registered, then the file rewritten.
  boost::asio::awaitable<void> renewDemo(runtime::Context ctx);
  // No reusable invitation open, or the newest has less than a quarter of
  // the lifetime the relay gave it left.
  bool demoNeedsInvite(std::int64_t now) const;
  // Copies of the reusable, open, unexpired invitations, newest first.
  std::vector<Invitation> reusableOpen(std::int64_t now) const;
  // "demo-invites.txt": one line per reusableOpen invitation, its expiry
  // (UTC, to the second), link and code separated by tabs.
  Status writeDemoFile(std::int64_t now) const;
  // Lets the device read the demo folder (making its share when there is
  // none); nothing outside demo mode. Blocks on the disk.
  void grantDemoShare(const std::string& id);

  // The invitation as shown: its link follows the current server URL.
  InviteView view(const Invitation& inv) const;
  // This device's card under the current device name.
  protocol::Card myCard() const;

 private:
  std::int64_t nowUnix() const;
  // Caller holds mu_.
  void pruneLocked(std::int64_t now);
  Status saveLocked();
  bool joinableLocked(const Invitation& inv, std::string_view from, std::int64_t now) const;
  // The invitation exists, is "open", and its expiry has come.
  bool openButExpired(const std::string& id) const;

  boost::asio::awaitable<void> handleJoin(protocol::Envelope env);
  boost::asio::awaitable<void> joinReusable(seal::InviteSecret secret, protocol::InviteJoin msg);
  boost::asio::awaitable<void> sendConfirm(std::string invite_id, seal::InviteSecret secret,
                                           protocol::Card joiner);
  boost::asio::awaitable<void> handleConfirm(protocol::Envelope env);
  boost::asio::awaitable<Status> send(protocol::Envelope env);
  // Puts the device's book entry back as it was (none: takes it out).
  Status undoAdd(const protocol::Card& card, const std::optional<Vumo>& before);
  // The demo folder when demo mode is active, else "".
  std::string demoShare() const;

  const InvitesDeps d_;

  mutable std::mutex mu_;
  std::map<std::string, Invitation> created_;
  std::map<std::string, inviteJoining> joining_;
  std::optional<seal::InviteSecret> pending_;
};

}  // namespace vumo::app::invites
