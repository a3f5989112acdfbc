#pragma once
// The device book: the devices this device is linked with, each with the card
// it showed when the link was made, the name the user gives it, when it was
// linked and the flags that steer what is allowed with it. Kept whole in
// "vumos.json"; every writer rewrites the file before releasing the lock.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "applog/log.hpp"
#include "base/error.hpp"
#include "json/json.hpp"
#include "protocol/card.hpp"
#include "protocol/hello.hpp"

namespace vumo::app {

inline constexpr const char* kBookFile = "vumos.json";

struct Vumo {
  protocol::Card card;                          // its id is the entry's key
  std::string name;                             // display name: the card's name at first, then the user's
  std::int64_t paired_at = 0;                   // Unix seconds when the entry was made or remade
  bool pending = false;                         // guest pairing on a server, waiting for approval
  bool refused = false;                         // files from this device are refused
  bool invited = false;                         // joined by an invitation of ours, not yet acknowledged
  bool guest = false;                           // linked by invitation, in either direction
  bool clipboard = false;                       // clipboard items from this device are accepted
  std::optional<protocol::FamilyHello> family;  // last heard from the device
  bool sealed_ctrl = false;  // it has sealed a hello: its hellos and acknowledgements must be sealed

  friend bool operator==(const Vumo&, const Vumo&) = default;
};
VUMO_JSON_FIELDS(Vumo, json::F("card", &R::card), json::F("name", &R::name),
                 json::F("paired_at", &R::paired_at), json::F("pending", &R::pending, json::kOmitEmpty),
                 json::F("refuse_files", &R::refused, json::kOmitEmpty),
                 json::F("invited", &R::invited, json::kOmitEmpty),
                 json::F("guest", &R::guest, json::kOmitEmpty),
                 json::F("clipboard", &R::clipboard, json::kOmitEmpty),
                 json::F("family", &R::family, json::kOmitEmpty),
                 json::F("sealed_ctrl", &R::sealed_ctrl, json::kOmitEmpty))

// What SetFamily did: whether the entry changed, and the write's error.
struct FamilyChange {
  bool changed = false;
  Status status;
};

// Readers share the lock and get copies; writers hold it exclusively across
// the change and the whole file write, so the file always matches one state
// of the book. A failed write keeps the change in memory (the next good write
// stores it) and is returned. Writers block on the disk; none of them
// signals the change bus: their callers do.
class VumoBook {
 public:
  using Clock = std::function<std::int64_t()>;  // Unix seconds now

  explicit VumoBook(std::string path, Clock now_s = nullptr);
  VumoBook(const VumoBook&) = delete;
  VumoBook& operator=(const VumoBook&) = delete;

  // Loads the file: a missing file is an empty book; a read error or JSON
  // that is not an array of entries is returned. Entries whose card is not
  // valid are dropped (they leave the file at the next write); of two with
  // the same id the later wins.
  Status Init();

  // Every entry, pending ones too, by lower-cased display name.
  std::vector<Vumo> List() const;
  std::vector<std::string> IDs() const;
  // The entry unless it is pending: offers, queueing, direct links, shares.
  std::optional<Vumo> Get(std::string_view id) const;
  // The entry, pending or not: hellos, share sessions, invitations, reports.
  std::optional<Vumo> Known(std::string_view id) const;

  // Makes the entry afresh from the card: display name = card name,
  // paired_at = now, every flag clear and no family; only "refuse_files" of
  // an earlier entry with the same id is kept.
  Status Add(const protocol::Card& card);
  // Nothing (no write) when a linked entry with that id exists; otherwise a
  // fresh entry with only "pending" set.
  Status AddPending(const protocol::Card& card);
  // As Add, with "invited" and "guest" set (a device that joined by our
  // invitation).
  Status AddInvited(const protocol::Card& card);
  // As Add, with "guest" set (the inviter, seen from the invited device).
  Status AddHost(const protocol::Card& card);

  // Clears "pending"; writes only if it was set. "vumo_unknown".
  Status Approve(std::string_view id);
  // Clears "invited"; writes only if it was set. "vumo_unknown".
  Status Acknowledge(std::string_view id);
  // Trims the name; "device_name_invalid" (before anything else) when it is
  // not a valid device name, then "vumo_unknown". Always writes.
  Status Rename(std::string_view id, std::string_view name);
  // "refuse_files" = !accept. Always writes. "vumo_unknown".
  Status SetReceive(std::string_view id, bool accept);
  // Writes only if the flag changed. "vumo_unknown".
  Status SetClipboard(std::string_view id, bool on);
  // Stores the family information (none clears it); unchanged, without a
  // write, when it equals what is stored. Unknown device: not changed,
  // "vumo_unknown".
  FamilyChange SetFamily(std::string_view id, const std::optional<protocol::FamilyHello>& family);
  // False for an unknown device.
  bool SealedCtrl(std::string_view id) const;
  // Sets "sealed_ctrl" for good; writes only if it was clear.
  Status MarkSealedCtrl(std::string_view id);
  std::size_t PendingCount() const;
  // "vumo_unknown", or the write's error.
  Status Remove(std::string_view id);
  // Stores the entry exactly as given, replacing any with its id: the undo
  // of a change that could not be completed. Always writes.
  Status Put(const Vumo& entry);

 private:
  Status Make(const protocol::Card& card, bool invited, bool guest);
  Status WriteLocked() const;

  const std::string path_;
  const Clock now_s_;
  mutable std::shared_mutex mu_;
  std::map<std::string, Vumo, std::less<>> vumos_;
};

std::shared_ptr<VumoBook> NewVumoBook(std::string path, VumoBook::Clock now_s = nullptr);

// The entry of a device that is known, neither pending nor invited: the
// photo-backup target.
std::optional<Vumo> linkedVumo(const VumoBook& book, std::string_view id);

// The entry of a device that may use the shared clipboard at all: linked and
// approved, neither invited nor a guest (one of the owner's own devices).
std::optional<Vumo> clipboardVumo(const VumoBook& book, std::string_view id);

class JobStore;

// What approving and forgetting a device need from the rest of the program;
// the application object fills them (App::ApproveVumo, App::ForgetVumo).
// Each is called with no book or job store lock held; an empty one is
// skipped.
struct BookActions {
  // Starts, on a task of its own, a hello to the device asking for a reply.
  std::function<void(const std::string& id)> send_hello;
  // Sends the relay a fresh "watch" list.
  std::function<void()> watch_vumos;
  // Signals the change bus.
  std::function<void()> changed;
  // The user's cancel of a job (which also tells the other device).
  std::function<boost::asio::awaitable<Status>(std::string job_id)> cancel_job;
  // Releases the device from the family: it leaves the family file, its photo
  // share is removed and it is sent a hello.
  std::function<void(const std::string& id)> release_family;
  // Closes the device's share sessions, the plain one and the stream one.
  std::function<void(const std::string& id)> close_share_sessions;
  // Kills the multiplexed direct link with the device.
  std::function<void(const std::string& id)> kill_mux_link;
  // Removes the device from every share's readers and writers and saves
  // the shares.
  std::function<Status(const std::string& id)> remove_from_shares;
};

// Approves a device waiting after a guest pairing: clears "pending" (its
// error returns at once), logs "device approved", sends it a hello asking for
// a reply, refreshes the watch list and signals the bus.
Status ApproveVumo(VumoBook& book, applog::Logger& log, const BookActions& act, std::string_view id);

// Unlinks a device and what hangs on it, in this order: cancels each of its
// unfinished jobs (errors of single cancels ignored), releases its family
// role, removes it from the book (an error returns here), closes its share
// sessions and its multiplexed link, removes it from every share (that
// error returns), refreshes the watch list and signals the bus.
boost::asio::awaitable<Status> ForgetVumo(VumoBook& book, const JobStore& jobs, const BookActions& act,
                                          std::string id);

}  // namespace vumo::app
