#pragma once
// The UI state record: one JSON view of the whole program, built anew from
// the stores and services for every state event and GET /api/state. It only
// reads, and it takes the lock of each store or service in turn, never two
// at once. Transfers are folded into list entries: single jobs, named
// groups and implicit lots, each group with its counters and at most a few
// highlighted members.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/common/notices.hpp"
#include "app/core/app.hpp"
#include "app/core/services.hpp"
#include "app/store/job.hpp"
#include "app/store/jobstore.hpp"
#include "json/json.hpp"
#include "protocol/hello.hpp"

namespace vumo::ui {

// A group never shows more member rows than this, and collects at most
// kHighlightCandidates before ranking them.
inline constexpr std::size_t kMaxHighlights = 12;
inline constexpr std::size_t kHighlightCandidates = 48;
// A finished group stays in "recent_lots" this long after its last member
// finished.
inline constexpr std::int64_t kRecentLotsMs = 120'000;
// Job id -> group or lot id of the members of groups still listed, in the
// byte order of the ids (the order of a std::map's keys).
using RecentLots = json::WrittenObject;
// A job's state class (index into a group's "counts"); kStateClasses classes.
inline constexpr std::size_t kStateClasses = 8;
int StateClass(std::string_view state);
// 0 running and connecting, 1 failed, 2 retrying and paused_vumo, 9 (not
// shown) for the rest.
int HighlightRank(std::string_view state);
// The simple word the page shows for a reason the relay was used.
std::string PathReason(std::string_view relay_reason);

struct JobView {
  std::string id;
  std::string direction;
  std::string vumo_id;
  std::string name;
  std::int64_t size = 0;
  std::int64_t transferred = 0;
  double rate = 0;
  std::string state;
  std::string error;
  int attempts = 0;
  std::int64_t next_attempt_at = 0;
  std::int64_t created_at = 0;
  std::int64_t started_at = 0;
  std::int64_t finished_at = 0;
  std::string sha256;
  std::string saved_as;
  std::string location;
  std::string group_id;
  std::string share_id;
  std::string share_dir;
};
VUMO_JSON_FIELDS(
    JobView, json::F("id", &R::id), json::F("direction", &R::direction), json::F("vumo_id", &R::vumo_id),
    json::F("name", &R::name), json::F("size", &R::size), json::F("transferred", &R::transferred),
    json::F("rate", &R::rate), json::F("state", &R::state), json::F("error", &R::error, json::kOmitEmpty),
    json::F("attempts", &R::attempts), json::F("next_attempt_at", &R::next_attempt_at, json::kOmitEmpty),
    json::F("created_at", &R::created_at), json::F("started_at", &R::started_at, json::kOmitEmpty),
    json::F("finished_at", &R::finished_at, json::kOmitEmpty),
    json::F("sha256", &R::sha256, json::kOmitEmpty), json::F("saved_as", &R::saved_as, json::kOmitEmpty),
    json::F("location", &R::location, json::kOmitEmpty), json::F("group_id", &R::group_id, json::kOmitEmpty),
    json::F("share_id", &R::share_id, json::kOmitEmpty),
    json::F("share_dir", &R::share_dir, json::kOmitEmpty))

struct GroupView {
  std::string id;
  std::string name;
  std::string direction;
  std::string vumo_id;
  std::string state;
  std::int64_t total = 0;
  std::vector<std::int64_t> counts = std::vector<std::int64_t>(kStateClasses, 0);
  std::int64_t size = 0;
  std::int64_t transferred = 0;
  double rate = 0;
  std::int64_t created_at = 0;
  std::int64_t started_at = 0;
  std::int64_t finished_at = 0;
  bool lot = false;
  std::string path;
  std::string share_id;
  std::string share_dir;
  std::vector<JobView> highlights;
};
VUMO_JSON_FIELDS(GroupView, json::F("id", &R::id), json::F("name", &R::name),
                 json::F("direction", &R::direction), json::F("vumo_id", &R::vumo_id),
                 json::F("state", &R::state), json::F("total", &R::total),
                 json::F("counts", &R::counts, json::kEmptyArray), json::F("size", &R::size),
                 json::F("transferred", &R::transferred), json::F("rate", &R::rate),
                 json::F("created_at", &R::created_at),
                 json::F("started_at", &R::started_at, json::kOmitEmpty),
                 json::F("finished_at", &R::finished_at, json::kOmitEmpty),
                 json::F("lot", &R::lot, json::kOmitEmpty), json::F("path", &R::path, json::kOmitEmpty),
                 json::F("share_id", &R::share_id, json::kOmitEmpty),
                 json::F("share_dir", &R::share_dir, json::kOmitEmpty),
                 json::F("highlights", &R::highlights, json::kEmptyArray))

// One row of the transfer list: a job or a group.
struct EntryView {
  std::string kind;  // "job" or "group"
  std::optional<JobView> job;
  std::optional<GroupView> group;
  // Not written: the job's created_at, or that of a group's first job.
  std::int64_t sort_time = 0;
};
VUMO_JSON_FIELDS(EntryView, json::F("kind", &R::kind), json::F("job", &R::job, json::kOmitEmpty),
                 json::F("group", &R::group, json::kOmitEmpty))

struct TotalsView {
  std::int64_t active = 0;
  std::int64_t waiting = 0;
  std::int64_t failed = 0;
  double rate_out = 0;
  double rate_in = 0;
  std::int64_t pending_bytes = 0;
  std::int64_t finished = 0;
};
VUMO_JSON_FIELDS(TotalsView, json::F("active", &R::active), json::F("waiting", &R::waiting),
                 json::F("failed", &R::failed), json::F("rate_out", &R::rate_out),
                 json::F("rate_in", &R::rate_in), json::F("pending_bytes", &R::pending_bytes),
                 json::F("finished", &R::finished))

struct VumoView {
  std::string id;
  std::string name;
  std::string device_name;
  bool online = false;
  std::int64_t paired_at = 0;
  bool can_browse = false;
  bool server = false;
  bool receive = false;
  bool pending = false;
  bool invited = false;
  std::string path;
  std::string link;
  std::string relay_reason;
  std::string path_reason;
  std::int64_t relay_reason_at = 0;
  bool share_write = false;
  bool search = false;
  bool search_known = false;
  bool clipboard = false;
  bool clipboard_cap = false;
  std::optional<protocol::FamilyHello> family;
  bool family_member = false;
};
VUMO_JSON_FIELDS(VumoView, json::F("id", &R::id), json::F("name", &R::name),
                 json::F("device_name", &R::device_name), json::F("online", &R::online),
                 json::F("paired_at", &R::paired_at), json::F("can_browse", &R::can_browse),
                 json::F("server", &R::server), json::F("receive", &R::receive),
                 json::F("pending", &R::pending, json::kOmitEmpty),
                 json::F("invited", &R::invited, json::kOmitEmpty),
                 json::F("path", &R::path, json::kOmitEmpty), json::F("link", &R::link, json::kOmitEmpty),
                 json::F("relay_reason", &R::relay_reason, json::kOmitEmpty),
                 json::F("path_reason", &R::path_reason, json::kOmitEmpty),
                 json::F("relay_reason_at", &R::relay_reason_at, json::kOmitEmpty),
                 json::F("share_write", &R::share_write), json::F("search", &R::search),
                 json::F("search_known", &R::search_known), json::F("clipboard", &R::clipboard),
                 json::F("clipboard_cap", &R::clipboard_cap), json::F("family", &R::family, json::kOmitEmpty),
                 json::F("family_member", &R::family_member, json::kOmitEmpty))

struct MeView {
  std::string id;
  std::string name;
};
VUMO_JSON_FIELDS(MeView, json::F("id", &R::id), json::F("name", &R::name))

struct RelayView {
  std::string status;
  std::string error;
  std::int64_t since = 0;  // Unix ms
  // Why the relay could not be reached (app::RelayStatus::reason).
  std::string reason;
};
VUMO_JSON_FIELDS(RelayView, json::F("status", &R::status), json::F("error", &R::error, json::kOmitEmpty),
                 json::F("since", &R::since), json::F("reason", &R::reason, json::kOmitEmpty))

struct ShareView {
  std::string id;
  std::string name;
  std::string path;
  std::vector<std::string> vumos;
  std::vector<std::string> writers;
};
VUMO_JSON_FIELDS(ShareView, json::F("id", &R::id), json::F("name", &R::name), json::F("path", &R::path),
                 json::F("vumos", &R::vumos, json::kEmptyArray),
                 json::F("writers", &R::writers, json::kEmptyArray))

struct AutostartView {
  bool supported = false;
  bool enabled = false;
};
VUMO_JSON_FIELDS(AutostartView, json::F("supported", &R::supported), json::F("enabled", &R::enabled))

// The whole record, keys in the order the page reads them.
struct SnapshotView {
  std::string version;
  std::string platform = "macOS";
  MeView me;
  app::Settings settings;
  RelayView relay;
  std::vector<VumoView> vumos;
  std::vector<EntryView> entries;
  TotalsView totals;
  app::PairStatus pairing;
  app::NearbyStatus nearby;
  json::Value once;  // null (left out) when there is no one-time session
  std::uint64_t notice_seq = 0;
  std::vector<app::Notice> notices;
  AutostartView autostart;
  json::Value update;  // null when no updater runs
  std::int64_t parallel = 0;
  std::vector<ShareView> shares;
  bool server = false;
  bool mobile = false;
  std::string share_root;
  std::vector<app::InviteView> invites;
  app::FamilyView family;
  std::vector<app::JoiningView> joining;
  // An invitation accepted before this device was registered waits to be
  // used once the relay answers (its inviter is not known until then).
  bool invite_queued = false;
  RecentLots recent_lots;
};
VUMO_JSON_FIELDS(SnapshotView, json::F("version", &R::version), json::F("platform", &R::platform),
                 json::F("me", &R::me), json::F("settings", &R::settings), json::F("relay", &R::relay),
                 json::F("vumos", &R::vumos, json::kEmptyArray),
                 json::F("entries", &R::entries, json::kEmptyArray), json::F("totals", &R::totals),
                 json::F("pairing", &R::pairing), json::F("nearby", &R::nearby),
                 json::F("once", &R::once, json::kOmitEmpty), json::F("notice_seq", &R::notice_seq),
                 json::F("notices", &R::notices, json::kEmptyArray), json::F("autostart", &R::autostart),
                 json::F("update", &R::update), json::F("parallel", &R::parallel),
                 json::F("shares", &R::shares, json::kEmptyArray), json::F("server", &R::server),
                 json::F("mobile", &R::mobile), json::F("share_root", &R::share_root, json::kOmitEmpty),
                 json::F("invites", &R::invites, json::kEmptyArray), json::F("family", &R::family),
                 json::F("joining", &R::joining, json::kEmptyArray),
                 json::F("invite_queued", &R::invite_queued),
                 json::F("recent_lots", &R::recent_lots, json::kEmptyArray))

JobView viewJob(const app::Job& j);

// The view of one book entry, without the link fields and the family
// membership (snapshot adds those).
VumoView newVumoView(bool online, const std::set<std::string>& features, std::string path,
                     const app::Vumo& entry);

// The transfer list of the jobs (in creation order) at `now_ms` (Unix ms):
// adds to the totals, sets the recent lots, and answers the entries newest
// first. Groups carry no "path" yet.
std::vector<EntryView> buildEntries(const std::vector<app::Job>& jobs, std::int64_t now_ms,
                                    TotalsView& totals, RecentLots& recent_lots);
std::vector<EntryView> buildEntries(const std::vector<const app::Job*>& jobs, std::int64_t now_ms,
                                    TotalsView& totals, RecentLots& recent_lots);

// The member jobs of a group or lot, in creation order; none for an id
// that matches nothing.
std::vector<app::Job> groupMembers(const app::JobStore& jobs, std::string_view id);

// What the record takes from the interface server beside the engine.
struct StateSources {
  std::string version;
  bool headless = false;
  std::string share_root;  // headless only
  // The login item; none gives "supported" and "enabled" false.
  std::function<AutostartView()> autostart;
  // The updater's status; none gives null.
  std::function<json::Value()> update;
};

SnapshotView snapshot(const app::App& app, const StateSources& sources);

// The record's compact JSON as the page receives it, with the characters
// that matter to HTML escaped (the text of ToJson and Dump), written
// without building a document: the record grows with the recent jobs, and
// its encoding costs in proportion to it.
std::string EncodeState(const SnapshotView& s);

}  // namespace vumo::ui
