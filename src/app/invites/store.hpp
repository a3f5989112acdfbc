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
#include "app/store/settings.hpp"
#include "applog/log.hpp"
#include "base/bytes.hpp"
#include "base/error.hpp"
#include "json/json.hpp"
#include "protocol/card.hpp"
#include "protocol/identity.hpp"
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
};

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

  // The invitation as shown: its link follows the current server URL.
  InviteView view(const Invitation& inv) const;
  // This device's card under the current device name.
  protocol::Card myCard() const;

 private:
  std::int64_t nowUnix() const;
  // Caller holds mu_.
  void pruneLocked(std::int64_t now);
  Status saveLocked();

  const InvitesDeps d_;

  mutable std::mutex mu_;
  std::map<std::string, Invitation> created_;
  std::map<std::string, inviteJoining> joining_;
  std::optional<seal::InviteSecret> pending_;
};

}  // namespace vumo::app::invites
