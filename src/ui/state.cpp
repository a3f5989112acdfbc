/*
 * Builds the state record from the stores and services and turns it into JSON text. The central
 * step is one walk over the jobs, which sums the totals, folds jobs into groups and notes the
 * recent group members; groups are finished and entries sorted only after the walk. The class
 * numbers tie the helpers together: the same number picks a total, indexes a group's counts and
 * decides the group's state. The snapshot gathers the other parts with separate calls, so they may
 * come from slightly different moments.
 */
#include "ui/state.hpp"

#include <algorithm>
#include <chrono>
#include <set>
#include <unordered_map>

#include "app/engine/engine.hpp"
#include "app/store/jsonfile.hpp"
#include "app/store/lots.hpp"
#include "json/writer.hpp"

namespace vumo::ui {
namespace {

using app::Job;

std::int64_t UnixMs(runtime::WallTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

std::int64_t UnixSeconds(runtime::WallTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Scratch state of one group during the walk. The flag is needed because both kinds of pause share
// class 3, so the counts alone cannot tell them apart.
struct GroupBuild {
  GroupView view;
  bool paused_vumo = false;
  std::vector<std::pair<int, JobView>> candidates;  // rank, row
};

// The first class with a member wins, so activity hides failures and failures hide successes: 9
// done and 1 failed give "failed", but with 1 more queued the answer is "queued". A single
// paused_vumo member is enough to name a paused group after it. The indexes are those of
// StateClass and must change together with it.
std::string GroupState(const GroupBuild& g) {
  const auto& c = g.view.counts;
  if (c[0] > 0) return "running";
  if (c[7] > 0) return "retrying";
  if (c[1] > 0) return "queued";
  if (c[2] > 0) return "waiting";
  if (c[3] > 0) return g.paused_vumo ? "paused_vumo" : "paused";
  if (c[4] > 0) return "failed";
  if (c[5] > 0) return "done";
  return "canceled";
}

// A member of a listed group. Its pair is written as the jobs are walked in
// order, into one text shared by all members (`written`: its offset and
// length there); after the sort only the first eight bytes of the id
// (big-endian, zero-padded) are read, and the written pairs, which lie
// together, are copied out: the sort and the output never go back to the
// jobs scattered in memory, except to order two ids that share their first
// eight bytes.
struct RecentMember {
  std::uint64_t prefix;
  const std::string* job_id;
  std::size_t at;
  std::size_t size;
};

// Packs the bytes so that comparing two integers orders ids as comparing their bytes would: "ab"
// becomes 0x6162000000000000. The unsigned cast matters, since a negative char would spread its
// sign over the bytes already packed.
std::uint64_t IdPrefix(const std::string& id) {
  std::uint64_t p = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    p = (p << 8) | (i < id.size() ? static_cast<unsigned char>(id[i]) : 0u);
  }
  return p;
}

// Keeps an offset rather than a pointer into the text, which may move as it grows. The id itself
// is kept by pointer, so the job must stay alive until SortRecent has run. For ids j1 and g1 the
// piece is "j1":"g1", 9 bytes.
void AddRecent(std::vector<RecentMember>& members, std::string& written, const std::string& job_id,
               const std::string& group_id) {
  const std::size_t at = written.size();
  json::AppendCompact(written, job_id);
  written.push_back(':');
  json::AppendCompact(written, group_id);
  members.push_back({IdPrefix(job_id), &job_id, at, written.size() - at});
}

// The members in the byte order of their ids, the last one seen for an id
// that repeats (a map's keys and assignment), as one written object: a
// record of many recent jobs holds one text instead of two for each job.
RecentLots SortRecent(std::vector<RecentMember>& members, const std::string& written) {
  auto less = [](const RecentMember& a, const RecentMember& b) {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    return *a.job_id < *b.job_id;
  };
  // Stability keeps equal ids in walk order, which is what makes the last of a run the latest one
  // seen.
  std::stable_sort(members.begin(), members.end(), less);
  RecentLots out;
  std::string& text = out.text;
  // Room for all pairs, the commas between them and the two braces, so the appends below need no
  // further allocation.
  text.reserve(written.size() + members.size() + 2);
  text.push_back('{');
  bool first = true;
  for (std::size_t i = 0; i < members.size(); ++i) {
    // After sorting, a neighbour that is not greater is equal. For ids a, a, b the first a is
    // skipped and the second is written. With no members the result is "{}".
    if (i + 1 < members.size() && !less(members[i], members[i + 1])) continue;  // a later one follows
    if (!first) text.push_back(',');
    first = false;
    text.append(written, members[i].at, members[i].size);
  }
  text.push_back('}');
  return out;
}

}  // namespace

// Callers use the result as an index without a check, so it must stay below kStateClasses.
int StateClass(std::string_view state) {
  if (state == app::kJobRunning || state == app::kJobConnecting) return 0;
  if (state == app::kJobQueued) return 1;
  if (state == app::kJobWaiting) return 2;
  if (state == app::kJobPaused || state == app::kJobPausedVumo) return 3;
  if (state == app::kJobFailed) return 4;
  if (state == app::kJobDone) return 5;
  if (state == app::kJobCanceled) return 6;
  // Retrying lands here, and so does a word not listed above, which keeps the index in range.
  return 7;
}

int HighlightRank(std::string_view state) {
  if (state == app::kJobRunning || state == app::kJobConnecting) return 0;
  if (state == app::kJobFailed) return 1;
  if (state == app::kJobRetrying || state == app::kJobPausedVumo) return 2;
  return 9;
}

// Several causes share one word; a reason not listed passes through unchanged, so a new one
// reaches the page as it is.
std::string PathReason(std::string_view r) {
  if (r == "refused" || r == "declined" || r == "preamble") return "blocked";
  if (r == "timeout" || r == "unreachable") return "unreachable";
  if (r == "port_busy") return "busy";
  return std::string(r);
}

JobView viewJob(const Job& j) {
  JobView v;
  v.id = j.id;
  v.direction = j.direction;
  v.vumo_id = j.vumo_id;
  v.name = j.name;
  v.size = j.size;
  // A done job shows its full size even if its byte counter stopped short; the group sums below
  // follow the same rule, so both views agree.
  v.transferred = j.state == app::kJobDone ? j.size : j.transferred;
  v.rate = j.rate;
  v.state = j.state;
  v.error = j.error;
  v.attempts = j.attempts;
  v.next_attempt_at = j.next_attempt_at;
  v.created_at = j.created_at;
  v.started_at = j.started_at;
  v.finished_at = j.finished_at;
  v.sha256 = j.sha256;
  v.saved_as = j.saved_as;
  if (j.direction == app::kDirectionOut) {
    // A spooled outgoing job gets no location, and the field is then left out of the JSON.
    if (!j.spooled) v.location = j.source_path;
  } else {
    v.location = j.saved_as;
  }
  // The job's own group id, not a lot worked out by ImplicitLots; the page learns of those through
  // the recent lots.
  v.group_id = j.group_id;
  v.share_id = j.share_id;
  v.share_dir = j.share_dir;
  return v;
}

VumoView newVumoView(bool online, const std::set<std::string>& features, std::string path,
                     const app::Vumo& entry) {
  auto has = [&features](const char* word) { return features.count(word) > 0; };
  VumoView v;
  v.id = entry.card.id;
  v.name = entry.name;
  v.device_name = entry.card.name;
  v.online = online;
  v.paired_at = entry.paired_at;
  // An empty feature set counts as not known yet and does not block browsing; once any feature is
  // known, "share" must be among them.
  v.can_browse = online && !entry.pending && (features.empty() || has("share"));
  v.server = has("server");
  v.receive = !entry.refused;
  v.pending = entry.pending;
  v.invited = entry.invited;
  v.path = std::move(path);
  v.share_write = has("share_write");
  v.search = has("search");
  // Lets the page tell "cannot search" from "not known yet", as both give false for search.
  v.search_known = !features.empty();
  // The first flag is the setting of the entry, the second whether the device can do it at all, so
  // one may be true without the other.
  v.clipboard = entry.clipboard && !entry.guest;
  v.clipboard_cap = has("clipboard") && !entry.pending && !entry.invited && !entry.guest;
  v.family = entry.family;
  return v;
}

std::vector<EntryView> buildEntries(const std::vector<Job>& jobs, std::int64_t now_ms, TotalsView& totals,
                                    RecentLots& recent_lots) {
  std::vector<const Job*> all;
  all.reserve(jobs.size());
  for (const Job& j : jobs) all.push_back(&j);
  // The pointers lead into the caller's vector, and the result holds copies only, so nothing
  // refers to it after the return.
  return buildEntries(all, now_ms, totals, recent_lots);
}

// Adds to the totals without clearing them, so the caller passes a fresh record, while the recent
// lots are replaced. The job pointers must stay valid for the whole call.
std::vector<EntryView> buildEntries(const std::vector<const Job*>& jobs, std::int64_t now_ms,
                                    TotalsView& totals, RecentLots& recent_lots) {
  const std::unordered_map<std::string, std::string> lots = app::ImplicitLots(jobs);
  std::vector<RecentMember> recent;
  std::string recent_written;
  // The limit is inclusive: at now_ms 1,000,000 the cutoff is 880,000, and a job finished at
  // exactly that moment still counts as recent.
  const std::int64_t cutoff = now_ms - kRecentLotsMs;

  std::vector<EntryView> entries;
  std::vector<GroupBuild> groups;
  std::unordered_map<std::string, std::size_t> group_at;  // group id -> index in groups
  std::vector<std::size_t> group_entry;                   // index in groups -> index in entries

  for (const Job* job : jobs) {
    const Job& j = *job;
    const std::string* group = &j.group_id;
    // A lot found for the job takes precedence over its own group id; with neither, the job
    // becomes an entry by itself.
    if (auto lot = lots.find(j.id); lot != lots.end()) group = &lot->second;
    const std::string& group_id = *group;

    const int cls = StateClass(j.state);
    // Paused and retrying jobs count as waiting here, and the default takes done and canceled.
    // Rates are summed for class 0 only, split by direction.
    switch (cls) {
      case 0:
        totals.active++;
        if (j.direction == app::kDirectionOut) {
          totals.rate_out += j.rate;
        } else {
          totals.rate_in += j.rate;
        }
        break;
      case 1:
      case 2:
      case 3:
      case 7:
        totals.waiting++;
        break;
      case 4:
        totals.failed++;
        break;
      default:
        totals.finished++;
        break;
    }
    if (!j.Finished()) totals.pending_bytes += j.size - j.transferred;

    if (group_id.empty()) {
      EntryView e;
      e.kind = "job";
      e.job = viewJob(j);
      e.sort_time = j.created_at;
      entries.push_back(std::move(e));
      continue;
    }

    // Each member is judged by its own finish time, so one that finished long ago drops out even
    // while others of its group still run.
    if (!j.Finished() || j.finished_at >= cutoff) AddRecent(recent, recent_written, j.id, *group);
    // The index offered is the one the new group gets from the push_back below, so a single lookup
    // serves both cases.
    auto [it, fresh] = group_at.try_emplace(group_id, groups.size());
    if (fresh) {
      // Name, direction, device and share come from the first job walked; later members do not
      // change them.
      GroupBuild g;
      g.view.id = group_id;
      g.view.name = j.group_name;
      g.view.direction = j.direction;
      g.view.vumo_id = j.vumo_id;
      g.view.created_at = j.created_at;
      g.view.lot = j.group_name.empty();
      g.view.share_id = j.share_id;
      g.view.share_dir = j.share_dir;
      groups.push_back(std::move(g));
      EntryView e;
      e.kind = "group";
      e.sort_time = j.created_at;
      // Reserves the group's place in the list with an empty entry, filled after the walk. Indexes
      // are used because both vectors may reallocate while they grow.
      group_entry.push_back(entries.size());
      entries.push_back(std::move(e));
    }
    GroupBuild& g = groups[it->second];
    GroupView& v = g.view;
    v.total++;
    v.counts[cls]++;
    v.size += j.size;
    v.transferred += j.state == app::kJobDone ? j.size : j.transferred;
    v.rate += j.rate;
    v.finished_at = std::max(v.finished_at, j.finished_at);
    // Zero means not started and must not win the minimum: members started at 0, 500 and 300 give
    // 300.
    if (j.started_at > 0 && (v.started_at == 0 || j.started_at < v.started_at)) v.started_at = j.started_at;
    v.created_at = std::min(v.created_at, j.created_at);
    if (j.state == app::kJobPausedVumo) g.paused_vumo = true;
    const int rank = HighlightRank(j.state);
    // Rows are copied only for members that can be shown. The cap applies in walk order, before
    // ranking, so a member met after the 48th candidate is counted but not considered for a row.
    if (rank < 9 && g.candidates.size() < kHighlightCandidates) g.candidates.emplace_back(rank, viewJob(j));
  }

  for (std::size_t i = 0; i < groups.size(); ++i) {
    GroupBuild& g = groups[i];
    g.view.state = GroupState(g);
    // Equal ranks keep their walk order. With 10 failed and 5 running candidates, the 12 rows kept
    // are the 5 running and the first 7 failed.
    std::stable_sort(g.candidates.begin(), g.candidates.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    if (g.candidates.size() > kMaxHighlights) g.candidates.resize(kMaxHighlights);
    for (auto& [rank, row] : g.candidates) g.view.highlights.push_back(std::move(row));
    entries[group_entry[i]].group = std::move(g.view);
  }
  // Must come after the loop above, whose stored positions refer to the unsorted list. Entries of
  // equal time keep their walk order.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const EntryView& a, const EntryView& b) { return a.sort_time > b.sort_time; });
  recent_lots = SortRecent(recent, recent_written);
  return entries;
}

std::vector<Job> groupMembers(const app::JobStore& jobs, std::string_view id) {
  if (app::IsImplicitLot(id)) {
    // A lot is worked out from the whole job list and cannot be matched on a job's own field, so
    // all jobs are taken and the same grouping as in buildEntries is repeated.
    std::vector<Job> all = jobs.Select([](const Job&) { return true; });
    const auto lots = app::ImplicitLots(all);
    std::vector<Job> out;
    for (auto& j : all) {
      auto it = lots.find(j.id);
      if (it != lots.end() && it->second == id) out.push_back(std::move(j));
    }
    return out;
  }
  return jobs.Select([id](const Job& j) { return j.group_id == id; });
}

SnapshotView snapshot(const app::App& app, const StateSources& sources) {
  SnapshotView s;
  // Each store or service below takes its own lock for its one call.
  // 1. Settings, relay, online map.
  s.settings = app.settings().Get();
  const app::RelayStatus relay = app.relay().Status();
  s.relay.status = app.EnrollStatus(relay.word);
  s.relay.error = relay.error;
  s.relay.since = UnixMs(relay.since);
  s.relay.reason = relay.reason;
  // Presence is the relay's word: without a session the last one heard is
  // stale, and nothing can reach a device anyway (offers travel through the
  // relay), so none is shown online.
  const bool relay_online = relay.word == "online";
  const std::map<std::string, bool> online = app.OnlineMap();

  // 2. The devices of the book.
  for (const app::Vumo& entry : app.vumos().List()) {
    const std::string& id = entry.card.id;
    auto on = online.find(id);
    // Three things must hold for online: our own relay session, an entry in the map, and that
    // entry being true. A device missing from the map is offline.
    VumoView v = newVumoView(relay_online && on != online.end() && on->second, app.VumoFeatures(id),
                             app.direct().VumoPath(id), entry);
    v.family_member = app.family().IsMember(id);
    const app::VumoLinkInfo link = app.direct().VumoLink(id);
    v.link = link.kind;
    v.relay_reason = link.reason;
    v.path_reason = PathReason(link.reason);
    // An unset time becomes 0, which the JSON leaves out. This value is in seconds, unlike the
    // relay's "since" above, which is in milliseconds.
    v.relay_reason_at = link.at == runtime::WallTime{} ? 0 : UnixSeconds(link.at);
    s.vumos.push_back(std::move(v));
  }

  // 3. Shares.
  for (const app::Share& sh : app.shares().List()) {
    s.shares.push_back(ShareView{sh.id, sh.name, sh.path, sh.vumos, sh.writers});
  }

  // 4. Transfers: the job store's lock is held only while the list of its
  // records is taken; they are read where they are, not copied.
  const std::int64_t now_ms = UnixMs(app.clock().WallNow());
  // Everything kept from the walk is copied or written as text, so the record holds no pointer to
  // a job afterwards.
  app.jobs().ReadAll([&](const std::vector<const Job*>& jobs) {
    s.entries = buildEntries(jobs, now_ms, s.totals, s.recent_lots);
  });
  for (EntryView& e : s.entries) {
    // Filled in here so that buildEntries needs no service and depends only on its arguments.
    // Single jobs have no group and are passed over.
    if (e.group) e.group->path = app.direct().VumoPath(e.group->vumo_id);
  }

  // 5. Notices, pairing, nearby, one-time, limit, invitations, family.
  app::NoticeList notices = app.bus().Notices();
  s.notice_seq = notices.count;
  s.notices = std::move(notices.notices);
  s.me.id = app.identity().ID();
  s.pairing = app.pairing().Status();
  s.nearby = app.nearby().Status();
  s.once = app.once().View();
  s.parallel = app.engine().ConcurrencyLimit();
  s.invites = app.invites().openMatching(false);
  s.family = app.family().View();
  s.joining = app.invites().Joining();
  // Only whether a secret is waiting goes into the record, not the secret itself.
  s.invite_queued = app.invites().pendingSecret().has_value();

  // 6. The fixed fields.
  s.version = sources.version;
  // Relies on the settings read in step 1, so the name matches the settings sent in the same
  // record.
  s.me.name = s.settings.device_name;
  if (sources.update) s.update = sources.update();
  s.server = sources.headless;
  if (sources.headless) s.share_root = sources.share_root;
  if (sources.autostart) s.autostart = sources.autostart();
  s.mobile = false;
  return s;
}

std::string EncodeState(const SnapshotView& s) {
  std::string text;
  json::AppendCompact(text, s);
  // Runs over the finished text, so it also covers the recent lots, which were written as text
  // earlier. The escapes are valid inside JSON strings, so a parser gets the same values back.
  app::EscapeHtmlInJson(text);
  return text;
}

}  // namespace vumo::ui
