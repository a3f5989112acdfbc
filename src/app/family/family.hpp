#pragma once
// The family: this device (the host) and at most five other devices that
// joined by family invitation. The host keeps one common folder, shared for
// reading and writing with every member, and one photos folder per member,
// shared with that member alone; both are ordinary shares of the registry.
// Members learn the two share ids from the family part of the sealed hello.
// Everything the host knows lives in "family.json" in the data root.
//
// Locks: mu_ guards the file in memory. Create and admit hold it for their
// whole run, including the calls into the settings, the share registry and
// the file writer, and signal the bus before releasing it (the bus's lock is
// a leaf). Order: the invitation store's lock, then mu_ (admit is called
// under the former), then the share registry's lock. CreateInvite, Disband
// and View release mu_ before they call the invitation store; Disband calls
// Remove (and so the forgetting of a device, which calls release) without
// holding it. An invitation's count and creation take a turn of their own
// (an asynchronous one, held across the relay call, never under mu_).

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/common/bus.hpp"
#include "app/core/services.hpp"
#include "app/store/book.hpp"
#include "app/store/settings.hpp"
#include "applog/log.hpp"
#include "base/error.hpp"
#include "json/json.hpp"
#include "protocol/card.hpp"
#include "protocol/hello.hpp"
#include "runtime/clock.hpp"
#include "runtime/context.hpp"
#include "runtime/executor.hpp"
#include "runtime/sync.hpp"

namespace vumo::app {
class App;
}

namespace vumo::app::family {

inline constexpr const char* kCommonFolder = "Famille";
inline constexpr const char* kPhotosParent = "Photos de la famille";
inline constexpr const char* kPhotosPrefix = "Photos de ";
// The longest folder name (in bytes) made from a device name.
inline constexpr std::size_t kFolderNameMax = 60;

struct FamilyMember {
  std::string vumo_id;
  std::string name;           // the name on its card when it was admitted
  std::int64_t added_at = 0;  // Unix seconds
  std::string photos_share;   // id of the share of its photos folder

  friend bool operator==(const FamilyMember&, const FamilyMember&) = default;
};
VUMO_JSON_FIELDS(FamilyMember, json::F("vumo_id", &R::vumo_id), json::F("name", &R::name),
                 json::F("added_at", &R::added_at), json::F("photos_share", &R::photos_share))

// "family.json"; a missing file means no family.
struct familyFile {
  bool exists = false;
  std::int64_t created_at = 0;  // Unix seconds
  std::string root;             // the download folder when the family was made
  std::string common_share;
  std::vector<FamilyMember> members;  // in order of admission

  friend bool operator==(const familyFile&, const familyFile&) = default;
};
VUMO_JSON_FIELDS(familyFile, json::F("exists", &R::exists),
                 json::F("created_at", &R::created_at, json::kOmitEmpty),
                 json::F("root", &R::root, json::kOmitEmpty),
                 json::F("common_share", &R::common_share, json::kOmitEmpty),
                 json::F("members", &R::members, json::kEmptyArray))

// The folder name made from a device name: controls and the characters
// < > : " / \ | ? * become spaces, runs of white space one space, dots and
// spaces trimmed from both ends, "membre" when nothing is left, and at most
// kFolderNameMax bytes (cut back to a whole character, then trimmed of white
// space).
std::string familyFolderName(std::string_view device_name);

// The neighbours of the family. The pointers must outlive it.
struct FamilyDeps {
  SettingsStore* settings = nullptr;  // the download folder
  ShareStore* shares = nullptr;
  VumoBook* book = nullptr;  // what this device's hosts told it
  Invites* invites = nullptr;
  Bus* bus = nullptr;
  applog::Logger* log = nullptr;
  runtime::Clock* clock = nullptr;  // wall time: creation and admission times
  // Where heard writes the device book; none: on the calling task.
  runtime::WorkerPool* workers = nullptr;
  // The relay last reported the device online.
  std::function<bool(std::string_view id)> online;
  // Forgets the device entirely (its jobs, the family through release, the
  // device book, its sessions, the shares).
  std::function<boost::asio::awaitable<Status>(std::string id)> forget;
  // Starts a hello to the device without asking for a reply.
  std::function<void(const std::string& id)> send_hello;
  std::string path;  // "family.json" in the data root
};

// The neighbours the application object holds: its forgetting of a device,
// its presence and its hellos.
FamilyDeps DepsFromApp(App& app);
// The family of the application object (not loaded: New loads it).
Result<std::shared_ptr<Family>> NewAppFamily(App& app);

class FamilyStore final : public Family, public std::enable_shared_from_this<FamilyStore> {
 public:
  explicit FamilyStore(FamilyDeps deps);

  // A missing file leaves no family; one that cannot be read or decoded is
  // an error.
  Status Init() override;
  bool IsMember(std::string_view id) const override;
  // "family_exists", "family_folder_invalid", the registry's errors or the
  // write's. The family's root is the download folder of now; a failed
  // write leaves no family (the folder and its share stay).
  Status Create() override;
  // Removes every member (forgetting each device), revokes the open family
  // invitations and ends the family; meanwhile nobody is admitted and no
  // invitation is made. "family_none" (also while another disbanding runs),
  // the first forgetting error (the family then stays, less the members
  // already removed), or the write's error.
  boost::asio::awaitable<Status> Disband(runtime::Context ctx) override;
  // A one-use family invitation: "family_none", "family_full" (members plus
  // open family invitations at the limit) or the invitation store's codes.
  // Requests made at once are counted and created one after the other.
  boost::asio::awaitable<Result<InviteView>> CreateInvite(runtime::Context ctx,
                                                          runtime::Duration validity) override;
  FamilyView View() const override;
  // Forgets a member device: "family_member_unknown", or the forgetting's
  // error.
  boost::asio::awaitable<Status> Remove(std::string id) override;
  // Makes the joining device a member: "family_none", "family_full",
  // "family_folder_invalid", the registry's errors or the write's. A member
  // already: nothing changes. Every failure after the photos share was
  // made removes it again; a failed write also takes the device off every
  // share. Folders made on disk stay.
  Status admit(const protocol::Card& card) override;
  void release(const std::string& id) override;
  std::optional<protocol::FamilyHello> helloFor(std::string_view id) const override;
  void heard(const std::string& id, const std::optional<protocol::FamilyHello>& family) override;

  // A copy of the file in memory.
  familyFile file() const;

 private:
  Result<Share> shareForLocked(const std::string& folder);
  std::int64_t nowSeconds() const;

  const FamilyDeps d_;
  mutable std::mutex mu_;
  familyFile file_;
  // A disbanding is under way (under mu_): admission and new invitations
  // refuse with "family_none" until it ends.
  bool ending_ = false;
  // Held by an invitation's count and creation, and by a disbanding while
  // it revokes: one at a time.
  runtime::AsyncSemaphore invite_turn_{1};
};

}  // namespace vumo::app::family
