/*
 * Checks how a list of stored jobs and device entries becomes the state record of the UI. The
 * first tests hand jobs to buildEntries through Build, and look at the entries, totals and recent
 * lots that come back; the view tests call viewJob, PathReason and newVumoView directly. The
 * SnapshotTest cases open a whole app in a temporary directory under a fake clock, then compare
 * its record with golden files or compare two ways of encoding it. Open has to run before Record
 * or Golden, since both read from app_.
 */
#include "ui/state.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "app/common/test_tempdir.hpp"
#include "app/store/jsonfile.hpp"
#include "base/test_paths.hpp"
#include "json/writer.hpp"
#include "protocol/envelope.hpp"
#include "runtime/executor.hpp"
#include "runtime/testing.hpp"

namespace vumo::ui {
namespace {

using app::Job;
using namespace std::chrono_literals;

// Build's default time and the fixture's FakeClock both use this value, so ages can be worked out
// by hand: a job created at 1717199990000 is 10 seconds old.
constexpr std::int64_t kNow = 1'717'200'000'000;  // Unix ms

// Gives every job the same peer and a size of 100, so expected sums are easy to derive; fields not
// set here keep the defaults of Job until a test changes them.
Job MakeJob(std::string id, std::string direction, std::string state, std::int64_t created_at) {
  Job j;
  j.id = std::move(id);
  j.direction = std::move(direction);
  j.vumo_id = "devaaaaaaaaaaaaa";
  // Read from j.id, because the parameter id has already been moved from.
  j.name = j.id + ".txt";
  j.size = 100;
  j.state = std::move(state);
  j.created_at = created_at;
  return j;
}

// Takes the job by value and returns the changed copy, so a call can wrap MakeJob in place.
Job InGroup(Job j, std::string group, std::string name = "photos") {
  j.group_id = std::move(group);
  j.group_name = std::move(name);
  return j;
}

// Everything one buildEntries call produces, with the recent lots held both as the raw text and as
// a map parsed back from it.
struct Built {
  std::vector<EntryView> entries;
  TotalsView totals;
  RecentLots lots;
  std::map<std::string, std::string> recent;  // the same pairs
};

// Runs buildEntries and checks the recent lots text on every call, so each test using it also
// tests that the text is valid, sorted and free of repeated ids.
Built Build(const std::vector<Job>& jobs, std::int64_t now = kNow) {
  Built b;
  // The entries are returned, while totals and lots are filled through the references passed in.
  b.entries = buildEntries(jobs, now, b.totals, b.lots);
  auto parsed = json::Parse(b.lots.text);
  EXPECT_TRUE(parsed.ok() && parsed->is_object()) << b.lots.text;
  if (parsed.ok()) {
    for (const auto& [k, v] : parsed->items()) b.recent[k] = v.get<std::string>();
  }
  // Written as the map of the same pairs is: in key order, each key once.
  std::string as_map;
  // A std::map is sorted and holds a key once. If the text listed an id twice, parsing would merge
  // the two and this rewritten text would come out shorter, so the comparison below fails.
  json::AppendCompact(as_map, b.recent);
  EXPECT_EQ(b.lots.text, as_map) << "out of order, or an id listed twice";
  return b;
}

// Reduces the highlights to their ids, so that content and order are checked in one comparison.
std::vector<std::string> HighlightIDs(const GroupView& g) {
  std::vector<std::string> out;
  for (const auto& h : g.highlights) out.push_back(h.id);
  return out;
}

TEST(StateEntries, NoJobsGiveEmptyListsAndZeroTotals) {
  Built b = Build({});
  EXPECT_TRUE(b.entries.empty());
  EXPECT_TRUE(b.recent.empty());
  // Only entries and totals are copied in; recent_lots stays at its default and must still be
  // written as an empty object.
  SnapshotView s;
  s.entries = b.entries;
  s.totals = b.totals;
  json::Value v = json::ToJson(s);
  EXPECT_EQ(v["entries"], json::Value::array());
  EXPECT_EQ(v["recent_lots"], json::Value::object());
  // Compared as text, which also fixes the order of the keys and the form 0.0 for a rate of zero.
  EXPECT_EQ(
      json::Dump(v["totals"]),
      R"({"active":0,"waiting":0,"failed":0,"rate_out":0.0,"rate_in":0.0,"pending_bytes":0,"finished":0})");
}

// The cases pin the precedence of member states: running or connecting wins over retrying and
// failed, retrying over queued, queued over waiting, waiting over failed, failed over done, done
// over canceled, and paused_vumo over paused.
TEST(StateEntries, GroupStateFollowsTheFirstRuleThatHolds) {
  struct Case {
    std::vector<std::string> states;
    std::string want;
    std::vector<std::string> highlights;  // ids, in order
  };
  // Highlights have a ranking of their own, which differs from the state's: in the last case the
  // connecting j0 comes first, then the failed j2, then the retrying j1, and the done j3 is left
  // out. Members that are queued, waiting, paused, done or canceled give no highlight.
  const Case cases[] = {
      {{"failed", "running"}, "running", {"j1", "j0"}},
      {{"done", "done", "canceled"}, "done", {}},
      {{"canceled", "canceled"}, "canceled", {}},
      {{"paused", "paused_vumo"}, "paused_vumo", {"j1"}},
      {{"paused", "paused"}, "paused", {}},
      {{"queued", "retrying", "queued"}, "retrying", {"j1"}},
      {{"waiting", "queued"}, "queued", {}},
      {{"waiting", "failed"}, "waiting", {"j1"}},
      {{"done", "failed"}, "failed", {"j1"}},
      {{"connecting", "retrying", "failed", "done"}, "running", {"j0", "j2", "j1"}},
  };
  for (const Case& c : cases) {
    std::vector<Job> jobs;
    for (std::size_t i = 0; i < c.states.size(); ++i) {
      // Ids and creation times both rise with the index, so j0 is the oldest member and the
      // expected ids can be read off the position in states.
      jobs.push_back(InGroup(MakeJob("j" + std::to_string(i), "out", c.states[i], 1000 + i), "g1"));
    }
    Built b = Build(jobs);
    // Has to stop the test on failure, because the next lines index the first entry and
    // dereference its group.
    ASSERT_EQ(b.entries.size(), 1u);
    ASSERT_TRUE(b.entries[0].group);
    const GroupView& g = *b.entries[0].group;
    EXPECT_EQ(g.state, c.want) << c.want;
    EXPECT_EQ(HighlightIDs(g), c.highlights) << c.want;
    EXPECT_EQ(g.total, static_cast<std::int64_t>(c.states.size()));
  }
}

// One member each in running, done, failed and paused, with times and counters chosen so that each
// sum, minimum and maximum has one possible source.
TEST(StateEntries, GroupCountsSumsAndTimes) {
  std::vector<Job> jobs = {
      InGroup(MakeJob("a", "in", "running", 1000), "g"),
      InGroup(MakeJob("b", "in", "done", 1001), "g"),
      InGroup(MakeJob("c", "in", "failed", 1002), "g"),
      InGroup(MakeJob("d", "in", "paused", 1003), "g"),
  };
  jobs[0].transferred = 40;
  jobs[0].rate = 10;
  jobs[0].started_at = 5000;
  jobs[1].transferred = 30;  // a stored counter that lags behind
  jobs[1].started_at = 4000;
  jobs[1].finished_at = 9000;
  // Zero means not started and must not win the minimum: the group's start is 4000, from the done
  // member, rather than 0.
  jobs[2].started_at = 0;
  jobs[2].finished_at = 8000;
  jobs[2].transferred = 5;
  Built b = Build(jobs);
  ASSERT_EQ(b.entries.size(), 1u);
  const GroupView& g = *b.entries[0].group;
  // Each state has its fixed slot in this list, and the slots add up to the four members.
  EXPECT_EQ(g.counts, (std::vector<std::int64_t>{1, 0, 0, 1, 1, 1, 0, 0}));
  EXPECT_EQ(g.size, 400);
  // The done member counts with its full size of 100 in place of its stored 30; the others count
  // what they stored, which gives 145.
  EXPECT_EQ(g.transferred, 40 + 100 + 5 + 0);
  EXPECT_DOUBLE_EQ(g.rate, 10);
  EXPECT_EQ(g.created_at, 1000);
  EXPECT_EQ(g.started_at, 4000);
  // The latest finish among the members, reported even though one member is still running and
  // another is paused.
  EXPECT_EQ(g.finished_at, 9000);
  EXPECT_EQ(g.name, "photos");
  EXPECT_FALSE(g.lot);
  // Totals count every job, grouped or not.
  EXPECT_EQ(b.totals.active, 1);
  // The paused job is the one counted here, so paused falls under waiting in the totals.
  EXPECT_EQ(b.totals.waiting, 1);
  EXPECT_EQ(b.totals.failed, 1);
  EXPECT_EQ(b.totals.finished, 1);
  EXPECT_DOUBLE_EQ(b.totals.rate_in, 10);
  EXPECT_DOUBLE_EQ(b.totals.rate_out, 0);
  // Only the running and the paused job still have bytes to move: 60 + 100 = 160. The 95 bytes the
  // failed job lacks are not pending.
  EXPECT_EQ(b.totals.pending_bytes, (100 - 40) + (100 - 0));
}

// Jobs without a group are joined into a lot by the gap to the job before, not by the distance to
// the first: 0, 5000 and 11000 form one lot although it spans 11 seconds, because its gaps are
// 5000 and 6000.
TEST(StateEntries, ImplicitLotsNeedGapsOfAtMostSixSeconds) {
  struct Case {
    std::vector<std::int64_t> created;
    std::vector<std::string> kinds;    // newest first
    std::vector<std::int64_t> totals;  // per entry: group total, or 1 for a job
  };
  // One millisecond decides: at 11001 the last gap is 6001, so the third job stands alone and,
  // being the newest, comes before the group of two. A lot of a single job is shown as a plain
  // job.
  const Case cases[] = {
      {{0, 5000, 11000}, {"group"}, {3}},
      {{0, 5000, 11001}, {"job", "group"}, {1, 2}},
      {{0}, {"job"}, {1}},
      {{0, 6001}, {"job", "job"}, {1, 1}},
  };
  for (const Case& c : cases) {
    std::vector<Job> jobs;
    for (std::size_t i = 0; i < c.created.size(); ++i) {
      jobs.push_back(MakeJob("i" + std::to_string(i), "in", "done", kNow - 60'000 + c.created[i]));
      jobs.back().finished_at = kNow - 1000;
    }
    Built b = Build(jobs);
    // Stops here on a mismatch, since the loop below indexes entries by the expected length.
    ASSERT_EQ(b.entries.size(), c.kinds.size()) << c.created.back();
    for (std::size_t i = 0; i < c.kinds.size(); ++i) {
      EXPECT_EQ(b.entries[i].kind, c.kinds[i]) << c.created.back() << " entry " << i;
      if (b.entries[i].group) {
        const GroupView& g = *b.entries[i].group;
        EXPECT_EQ(g.total, c.totals[i]);
        EXPECT_EQ(g.id, "auto-i0") << "named after the lot's first job";
        EXPECT_TRUE(g.lot);
        EXPECT_EQ(g.name, "");
      }
    }
  }
}

// The four jobs are 1 ms apart, far inside the six-second gap, so nothing but the outgoing
// direction and the share id keeps them from forming lots.
TEST(StateEntries, LotsAreOnlyMadeOfLooseIncomingFiles) {
  std::vector<Job> jobs = {MakeJob("o0", "out", "done", 1000), MakeJob("o1", "out", "done", 1001)};
  Job shared0 = MakeJob("s0", "in", "done", 1002);
  shared0.share_id = "share";
  Job shared1 = MakeJob("s1", "in", "done", 1003);
  shared1.share_id = "share";
  jobs.push_back(shared0);
  jobs.push_back(shared1);
  Built b = Build(jobs);
  ASSERT_EQ(b.entries.size(), 4u);
  for (const auto& e : b.entries) EXPECT_EQ(e.kind, "job");
}

TEST(StateEntries, AGroupCarriesAtMostTwelveHighlights) {
  std::vector<Job> jobs;
  for (int i = 0; i < 200; ++i)
    jobs.push_back(InGroup(MakeJob("r" + std::to_string(i), "out", "running", 1000 + i), "g"));
  // A failed member late in the group is beyond the candidates collected.
  jobs.push_back(InGroup(MakeJob("late", "out", "failed", 5000), "g"));
  // The 200 running members fill the candidates before the failed one is reached, so the
  // highlights are r0 to r11, while total still counts all 201 members.
  Built b = Build(jobs);
  const GroupView& g = *b.entries[0].group;
  ASSERT_EQ(g.highlights.size(), kMaxHighlights);
  for (std::size_t i = 0; i < kMaxHighlights; ++i) EXPECT_EQ(g.highlights[i].id, "r" + std::to_string(i));
  EXPECT_EQ(g.total, 201);

  // Of 48 candidates, the better ranked come first.
  std::vector<Job> mixed;
  for (int i = 0; i < 20; ++i)
    mixed.push_back(InGroup(MakeJob("f" + std::to_string(i), "out", "failed", 1000 + i), "g"));
  // The newest of 21 members, so still among the candidates; it must move ahead of the 20 failed
  // ones, which keep their creation order behind it.
  mixed.push_back(InGroup(MakeJob("run", "out", "running", 2000), "g"));
  Built m = Build(mixed);
  const GroupView& mg = *m.entries[0].group;
  ASSERT_EQ(mg.highlights.size(), kMaxHighlights);
  EXPECT_EQ(mg.highlights[0].id, "run");
  EXPECT_EQ(mg.highlights[1].id, "f0");
}

TEST(StateEntries, RecentLotsKeepFinishedGroupsFor120Seconds) {
  struct Case {
    std::int64_t finished_ago_ms;
    bool listed;
  };
  // The limit is inclusive: a job that finished exactly 120 seconds ago is still listed.
  const Case cases[] = {{119'000, true}, {120'000, true}, {121'000, false}};
  for (const Case& c : cases) {
    std::vector<Job> jobs = {InGroup(MakeJob("a", "out", "done", 1000), "g"),
                             InGroup(MakeJob("b", "out", "done", 1001), "g")};
    // Finished 200 seconds ago, so this member is left out even when b is listed: the age is
    // judged for each job, not for its group.
    jobs[0].finished_at = kNow - 200'000;
    jobs[1].finished_at = kNow - c.finished_ago_ms;
    Built b = Build(jobs);
    EXPECT_EQ(b.recent.count("b") == 1, c.listed) << c.finished_ago_ms;
    EXPECT_EQ(b.recent.count("a"), 0u);
    if (c.listed) {
      EXPECT_EQ(b.recent.at("b"), "g");
    }
  }
  // Unfinished members are always listed, with their lot's id for a lot.
  std::vector<Job> lot = {MakeJob("x", "in", "running", 1000), MakeJob("y", "in", "queued", 2000)};
  // Created one second apart and both incoming, so they form a lot whose id is taken from x, the
  // first of them.
  Built l = Build(lot);
  EXPECT_EQ(l.recent, (std::map<std::string, std::string>{{"x", "auto-x"}, {"y", "auto-x"}}));
}

// The pairs go out in the byte order of their ids, as the map's keys did,
// whatever order the jobs were made in: ids sharing their first eight
// bytes, shorter ones, bytes above 0x7f and NUL; an id that repeats keeps
// the group of its last job.
TEST(StateEntries, RecentLotsAreInTheByteOrderOfTheirIDs) {
  // The explicit length 4 keeps the NUL and the z, which a plain C string would drop. "abcdefgh10"
  // must sort before "abcdefgh2", since the first difference comes after eight equal bytes.
  const std::string ids[] = {"b",         "abcdefgh2", "\xc3\xa9t\xc3\xa9",     "abcdefgh10",
                             "abcdefgh",  "abc",       std::string("ab\0z", 4), "ab",
                             "abcdefgh2", "abcdefgg9"};
  std::vector<Job> jobs;
  std::map<std::string, std::string> want;
  for (std::size_t i = 0; i < std::size(ids); ++i) {
    const std::string group = "g" + std::to_string(i % 3);
    jobs.push_back(InGroup(MakeJob(ids[i], "out", "running", 1000 + static_cast<std::int64_t>(i)), group));
    // Assignment overwrites, so "abcdefgh2", at index 1 and again at index 8, ends with g2 from
    // the later job.
    want[ids[i]] = group;
  }
  Built b = Build(jobs);
  std::string want_text;
  json::AppendCompact(want_text, want);
  EXPECT_EQ(b.lots.text, want_text);
  // "ab" is a prefix of the id with the NUL and so comes first; it stands at index 7, and 7 % 3
  // gives g1.
  EXPECT_TRUE(b.lots.text.starts_with(R"({"ab":"g1","ab\u0000z":)")) << b.lots.text;
  // The id starting with byte 0xc3 comes last only if bytes compare as unsigned; as signed chars
  // they would be negative and sort first.
  EXPECT_TRUE(b.lots.text.ends_with(",\"\xc3\xa9t\xc3\xa9\":\"g2\"}")) << b.lots.text;
}

TEST(StateEntries, EntriesAreNewestFirst) {
  // The group holds jobs from 1000 and 3000. It takes its place from the 1000, so it lands after
  // solo at 2000 and its later member does not lift it.
  std::vector<Job> jobs = {
      InGroup(MakeJob("g0", "out", "queued", 1000), "g"),
      MakeJob("solo", "out", "queued", 2000),
      InGroup(MakeJob("g1", "out", "queued", 3000), "g"),
      MakeJob("last", "out", "queued", 4000),
  };
  Built b = Build(jobs);
  ASSERT_EQ(b.entries.size(), 3u);
  EXPECT_EQ(b.entries[0].job->id, "last");
  EXPECT_EQ(b.entries[1].job->id, "solo");
  // A group sorts by its first job.
  EXPECT_EQ(b.entries[2].group->id, "g");
}

// A done job reports its whole size, 100, although 10 was stored; a running one reports its stored
// 7. The location is the source path for outgoing jobs and the saved path for incoming ones.
TEST(StateViews, JobViewFields) {
  Job out = MakeJob("o", "out", "done", 1000);
  out.source_path = "/home/a/o.txt";
  out.transferred = 10;
  Job spooled = MakeJob("s", "out", "queued", 1000);
  spooled.source_path = "/data/spool/x";
  // A spooled job has a source path, but the view leaves its location empty, which also drops the
  // key from the JSON checked below.
  spooled.spooled = true;
  Job in = MakeJob("i", "in", "running", 1000);
  in.saved_as = "/home/a/Downloads/i.txt";
  in.transferred = 7;
  struct Case {
    Job job;
    std::string location;
    std::int64_t transferred;
  };
  const Case cases[] = {{out, "/home/a/o.txt", 100}, {spooled, "", 0}, {in, "/home/a/Downloads/i.txt", 7}};
  for (const Case& c : cases) {
    JobView v = viewJob(c.job);
    EXPECT_EQ(v.location, c.location) << c.job.id;
    EXPECT_EQ(v.transferred, c.transferred) << c.job.id;
  }
  json::Value spooled_json = json::ToJson(viewJob(spooled));
  EXPECT_FALSE(spooled_json.contains("location"));
  EXPECT_FALSE(spooled_json.contains("started_at"));
  EXPECT_FALSE(spooled_json.contains("error"));
}

TEST(StateViews, PathReasonWords) {
  // Several causes share one word: refused, declined and preamble all become blocked, and timeout
  // becomes unreachable. An empty reason stays empty.
  const std::pair<std::string, std::string> cases[] = {
      {"refused", "blocked"},
      {"timeout", "unreachable"},
      {"declined", "blocked"},
      {"preamble", "blocked"},
      {"port_busy", "busy"},
      {"unreachable", "unreachable"},
      {"no_candidate", "no_candidate"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(PathReason(in), want) << in;
}

TEST(StateViews, VumoViewFlags) {
  app::Vumo base;
  base.card.id = "abcdefghijklmnop";
  base.card.name = "Card name";
  base.name = "Shown";
  base.paired_at = 1700000000;
  struct Case {
    std::string what;
    bool online;
    std::set<std::string> features;
    std::function<void(app::Vumo&)> edit;
    bool can_browse, search_known, clipboard, clipboard_cap, receive;
  };
  // An empty feature set counts as unknown, not as lacking: browsing is then offered to an online
  // device, while a set that is given but has no share turns it off. search_known is true once any
  // feature is given. clipboard needs both the capability and the device's own switch, and
  // pending, guest or invited devices lose the capability. receive depends on refused alone.
  const Case cases[] = {
      {"no features, online", true, {}, {}, true, false, false, false, true},
      {"offline", false, {}, {}, false, false, false, false, true},
      {"features without share", true, {"batch"}, {}, false, true, false, false, true},
      {"share", true, {"share", "clipboard"}, {}, true, true, false, true, true},
      {"pending",
       true,
       {"share", "clipboard"},
       [](app::Vumo& v) { v.pending = true; },
       false,
       true,
       false,
       false,
       true},
      {"guest with clipboard",
       true,
       {"clipboard"},
       [](app::Vumo& v) {
         v.guest = true;
         v.clipboard = true;
       },
       false,
       true,
       false,
       false,
       true},
      {"clipboard on",
       true,
       {"clipboard"},
       [](app::Vumo& v) { v.clipboard = true; },
       false,
       true,
       true,
       true,
       true},
      {"invited",
       true,
       {"clipboard"},
       [](app::Vumo& v) { v.invited = true; },
       false,
       true,
       false,
       false,
       true},
      {"refusing files", true, {}, [](app::Vumo& v) { v.refused = true; }, true, false, false, false, false},
  };
  for (const Case& c : cases) {
    app::Vumo e = base;
    // Most cases carry an empty function, and calling one would throw.
    if (c.edit) c.edit(e);
    VumoView v = newVumoView(c.online, c.features, "", e);
    EXPECT_EQ(v.can_browse, c.can_browse) << c.what;
    EXPECT_EQ(v.search_known, c.search_known) << c.what;
    EXPECT_EQ(v.clipboard, c.clipboard) << c.what;
    EXPECT_EQ(v.clipboard_cap, c.clipboard_cap) << c.what;
    EXPECT_EQ(v.receive, c.receive) << c.what;
    // The locally kept name is the one shown; the name on the device's card goes to device_name.
    EXPECT_EQ(v.name, "Shown");
    EXPECT_EQ(v.device_name, "Card name");
  }
  json::Value plain = json::ToJson(newVumoView(true, {}, "", base));
  // Optional keys are left out when unset, rather than written as empty or false.
  for (const char* omitted : {"pending", "invited", "path", "link", "relay_reason", "path_reason",
                              "relay_reason_at", "family", "family_member"}) {
    EXPECT_FALSE(plain.contains(omitted)) << omitted;
  }
}

// A relay client whose status the test sets.
class StatusRelay final : public app::RelayClient {
 public:
  // Finishes at once without connecting to anything, so the status changes through Set alone.
  boost::asio::awaitable<void> Run(runtime::Context) override { co_return; }
  // Returns a copy made under the lock, so a caller never reads a status while Set is replacing
  // it.
  app::RelayStatus Status() const override {
    std::lock_guard lk(mu);
    return status;
  }
  void Set(app::RelayStatus s) {
    std::lock_guard lk(mu);
    status = std::move(s);
  }
  // Mutable because the const Status has to lock it.
  mutable std::mutex mu;
  app::RelayStatus status{"online", "", {}};
};

// A device with a known identity and a fixed calendar, for whole records.
class SnapshotTest : public app::testing::TempDirTest {
 protected:
  // Builds the app on the fixture's clock and worker pool. Without a relay argument the default
  // wiring stays in place.
  void Open(std::shared_ptr<app::RelayClient> relay = nullptr) {
    log_ = std::make_shared<applog::Logger>(applog::StderrSink(), applog::Level::kWarn);
    app::App::Options o;
    o.clock = &clock_;
    o.workers = &workers_;
    if (relay) {
      // The lambda shares ownership of the relay, so a test can keep its own pointer and change
      // the status while the app runs.
      o.wiring.relay = [relay](app::App&) -> Result<std::shared_ptr<app::RelayClient>> { return relay; };
    }
    auto made = app::App::New(Path("root"), log_, std::move(o));
    ASSERT_TRUE(made.ok()) << made.error().text();
    app_ = *made;
  }

  // The golden file with the device's own values put in.
  std::string Golden(const std::string& name) {
    std::string text = ReadAll(std::string(VUMO_SOURCE_DIR) + "/src/ui/testdata/" + name);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    auto put = [&text](const std::string& key, const std::string& value) {
      // Replaces until the key is gone, so a value must not contain its own key or the loop would
      // not end.
      for (std::size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), value);
    };
    put("@ID@", app_->identity().ID());
    put("@SETTINGS@", json::Dump(json::ToJson(app_->settings().Get())));
    // Dumped as JSON, so the quotes come with the value and the placeholder has to stand in the
    // file without them.
    put("@NAME@", json::Dump(json::Value(app_->settings().Get().device_name)));
    put("@SINCE@", std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      app_->relay().Status().since.time_since_epoch())
                                      .count()));
    // Parsing and dumping again removes the file's own layout, so it can be indented freely and
    // still match Record. A parse error is returned as text and shows up in the failed comparison.
    auto parsed = json::Parse(text);
    if (!parsed.ok()) return "golden " + name + " is not JSON: " + parsed.error().text();
    return json::Dump(*parsed);
  }

  // Goes through json::ToJson, not EncodeState; the version is fixed so that golden files can
  // contain it.
  std::string Record() {
    StateSources src;
    src.version = "1.2.3";
    return json::Dump(json::ToJson(snapshot(*app_, src)));
  }

  // Members are destroyed in reverse order, so app_ is released before the logger, the pool and
  // the clock it was given. Keep app_ last.
  runtime::FakeClock clock_{runtime::WallTime(std::chrono::milliseconds(kNow))};
  runtime::WorkerPool workers_{1};
  std::shared_ptr<applog::Logger> log_;
  std::shared_ptr<app::App> app_;
};

TEST_F(SnapshotTest, EmptyDevice) {
  Open();
  EXPECT_EQ(Record(), Golden("state_empty.json"));
}

TEST_F(SnapshotTest, ThreeJobsInAGroup) {
  // Written before the store loads it, so every time is as given.
  std::filesystem::create_directories(Path("root"));
  const std::string lines[] = {
      R"({"id":"j1","direction":"out","vumo_id":"devaaaaaaaaaaaaa","name":"a.jpg","size":1000,"mtime":1,"source_path":"/p/a.jpg","group_id":"g1","group_name":"Trip","state":"done","transferred":1000,"rate":0,"attempts":0,"created_at":1717199990000,"updated_at":1717199990000,"started_at":1717199990500,"finished_at":1717199995000,"sha256":"00ff"})",
      R"({"id":"j2","direction":"out","vumo_id":"devaaaaaaaaaaaaa","name":"b.jpg","size":2000,"mtime":1,"source_path":"/p/b.jpg","group_id":"g1","group_name":"Trip","state":"failed","transferred":500,"rate":0,"error":"vumo_disk_full","attempts":3,"created_at":1717199990001,"updated_at":1717199990001,"finished_at":1717199996000})",
      R"({"id":"j3","direction":"out","vumo_id":"devaaaaaaaaaaaaa","name":"c.jpg","size":3000,"mtime":1,"source_path":"/p/c.jpg","group_id":"g1","group_name":"Trip","state":"queued","transferred":0,"rate":0,"attempts":0,"created_at":1717199990002,"updated_at":1717199990002})",
  };
  std::string text = "[";
  // The text starts as "[", of length 1, so the first line gets no comma and each later one does.
  for (const auto& l : lines) text += (text.size() > 1 ? "," : "") + l + "\n";
  text += "]";
  WriteAll(Path("root/jobs.json"), text);
  Open();
  EXPECT_EQ(Record(), Golden("state_group.json"));

  std::vector<Job> members = groupMembers(app_->jobs(), "g1");
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[0].id, "j1");
  EXPECT_EQ(members[2].id, "j3");
  // An id in the form of a lot, but with no such lot, gives an empty list just as an unknown group
  // does.
  EXPECT_TRUE(groupMembers(app_->jobs(), "auto-x").empty());
  EXPECT_TRUE(groupMembers(app_->jobs(), "nothing").empty());
}

TEST_F(SnapshotTest, NamesThatAreNotUTF8StillGiveValidJSON) {
  Open();
  Job j = MakeJob("bad", "in", "running", 0);
  // Holds two bytes that are not valid UTF-8, and the group name below ends in a lead byte with
  // nothing after it. Each must come out as U+FFFD, the bytes ef bf bd, for the record to parse.
  j.name = "caf\xe9 \xff.txt";
  j.group_id = "g";
  j.group_name = "Vacances \xc3";
  j.saved_as = "/d/caf\xe9";
  app_->jobs().Add({j});
  std::string record = Record();
  auto parsed = json::Parse(record);
  ASSERT_TRUE(parsed.ok()) << record;
  const json::Value& g = (*parsed)["entries"][0]["group"];
  EXPECT_EQ(g["name"], "Vacances \xef\xbf\xbd");
  ASSERT_EQ(g["highlights"].size(), 1u);
  EXPECT_EQ(g["highlights"][0]["name"], "caf\xef\xbf\xbd \xef\xbf\xbd.txt");
  const json::Value& row = (*parsed)["recent_lots"];
  EXPECT_EQ(row["bad"], "g");
}

TEST_F(SnapshotTest, DevicesAreOnlineOnlyWhileTheRelaySaysSoAndWhyItCannotBeReachedIsShown) {
  auto relay = std::make_shared<StatusRelay>();
  Open(relay);
  auto peer = protocol::NewIdentity();
  ASSERT_TRUE(peer.ok());
  ASSERT_TRUE(app_->vumos().Add(peer->Card("Salon")).ok());
  protocol::Presence p;
  p.online[peer->ID()] = true;
  // Hands the presence message straight to the app, in place of one arriving through a relay.
  app_->dispatch(protocol::NewEnvelope("presence", "", p));
  // Takes a fresh record on each call, so every check sees the relay status set just before it.
  auto view = [&] {
    auto parsed = json::Parse(Record());
    EXPECT_TRUE(parsed.ok());
    return *parsed;
  };
  json::Value up = view();
  EXPECT_EQ(up["vumos"][0]["online"], true);
  EXPECT_EQ(up["relay"], json::Parse(R"({"status":"online","since":0})").value()) << up["relay"];

  // The relay gone, what it said last is no longer known: the card and the
  // queue (which waits for the relay) agree.
  relay->Set({"offline", "relay_unreachable", {}, "refused"});
  json::Value down = view();
  EXPECT_EQ(down["vumos"][0]["online"], false);
  EXPECT_EQ(down["vumos"][0]["can_browse"], false);
  EXPECT_EQ(down["relay"],
            json::Parse(R"({"status":"offline","error":"relay_unreachable","since":0,"reason":"refused"})")
                .value());
  relay->Set({"connecting", "", {}});
  EXPECT_EQ(view()["vumos"][0]["online"], false);
  relay->Set({"online", "", {}});
  // No second presence message was sent, so the app must have kept the first one and merely hidden
  // it while the relay was away.
  EXPECT_EQ(view()["vumos"][0]["online"], true);
}

// The record's own writer gives the text the document type gave, HTML
// escapes included, for records of every shape: built from a device's
// stores (jobs alone, in groups and in lots, running, failed, with names
// that are not UTF-8) and filled in by hand where a store would need a
// service to fill it.
TEST_F(SnapshotTest, EncoderWritesTheTextOfTheDocumentType) {
  Open();
  // The reference text: the document is dumped first and HTML characters are escaped afterwards,
  // which EncodeState has to match byte for byte.
  auto old_text = [](const SnapshotView& s) {
    std::string text = json::Dump(json::ToJson(s));
    app::EscapeHtmlInJson(text);
    return text;
  };
  StateSources src;
  src.version = "1.2.3";
  std::vector<SnapshotView> records;
  records.push_back(snapshot(*app_, src));

  Job single = MakeJob("single", "out", "running", kNow - 5000);
  single.rate = 1234.5;
  single.transferred = 40;
  single.started_at = kNow - 4000;
  Job failed = InGroup(MakeJob("f1", "in", "failed", kNow - 3000), "g1", "Trip <2024> & \"more\"");
  failed.error = "vumo_disk_full";
  failed.finished_at = kNow - 1000;
  Job odd = InGroup(MakeJob("odd", "in", "done", kNow - 2999), "g1", "Trip <2024> & \"more\"");
  // Puts invalid UTF-8, the line separator U+2028 and a newline into one name, to exercise
  // replacement and escaping together.
  odd.name = "caf\xe9 \xff\u2028line\n.txt";
  odd.saved_as = "/d/caf\xe9";
  odd.sha256 = "00ff";
  // These two have no group and lie 1 ms apart, so they add a lot to the record.
  Job lot_a = MakeJob("la", "in", "done", kNow - 100000);
  Job lot_b = MakeJob("lb", "in", "queued", kNow - 99999);
  app_->jobs().Add({single, failed, odd, lot_a, lot_b});
  for (int i = 0; i < 300; ++i) {
    // Every third job is running, so 100 run and 200 are done; those finished 10 ms ago and
    // therefore still belong in the recent lots.
    Job j = InGroup(MakeJob("big" + std::to_string(i), "out", i % 3 ? "done" : "running", kNow - 50000 + i),
                    "g2", "Folder");
    // Gives rates with no short binary form, such as 3 * 0.1, so both writers must format doubles
    // alike.
    j.rate = i * 0.1;
    j.finished_at = i % 3 ? kNow - 10 : 0;
    app_->jobs().Add({j});
  }
  app_->bus().Notify("received", "a <b> & c", "f1");
  records.push_back(snapshot(*app_, src));

  // Starts from the device's full record, so the sections filled by hand are encoded next to real
  // entries.
  SnapshotView filled = snapshot(*app_, src);
  filled.vumos.push_back(newVumoView(true, {"share", "clipboard", "search"}, "lan", app::Vumo{}));
  filled.vumos.back().family = protocol::FamilyHello{};
  filled.shares.push_back(ShareView{"s1", "Photos \xc3", "/home/p", {"v1", "v2"}, {}});
  filled.once = json::Value::parse(R"({"state":"showing","code":"1234","n":[1.5,null,true]})");
  filled.update = json::Value::parse(R"({"available":false})");
  filled.invites.push_back(app::InviteView{"i1", "https://r/i#c", "vumo-invite-x", 1, 2, true, false});
  filled.joining.push_back(app::JoiningView{"inv", "Inviter \xe2\x80\xa9", 3});
  filled.family.exists = true;
  filled.family.folder = "/f";
  filled.pairing.state = "showing";
  filled.pairing.code = "1111 2222 3333";
  filled.nearby.session = json::Value::parse(R"({"code":"4321"})");
  filled.share_root = "/srv";
  filled.server = true;
  // 1e21 and negative zero are edge cases of number formatting: an exponent form and a sign that
  // is easily lost.
  filled.totals.rate_in = 1e21;
  filled.totals.rate_out = -0.0;
  records.push_back(filled);

  for (std::size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(EncodeState(records[i]), old_text(records[i])) << "record " << i;
  }
  // Equal texts could both lack the escapes, so this looks for them directly, in the record that
  // has the "Trip <2024>" group.
  EXPECT_NE(EncodeState(records[1]).find("\\u003c2024\\u003e \\u0026"), std::string::npos);
}

TEST_F(SnapshotTest, LotMembersAreListedByTheirLotID) {
  Open();
  Job a = MakeJob("a", "in", "done", 0);
  Job b = MakeJob("b", "in", "done", 0);
  app_->jobs().Add({a, b});  // created 1 ms apart: one lot
  // The lot id is derived from the first job and stored on neither of them, so groupMembers has to
  // work out the lot again to find its members.
  std::vector<Job> lot = groupMembers(app_->jobs(), "auto-a");
  ASSERT_EQ(lot.size(), 2u);
  EXPECT_EQ(lot[0].id, "a");
  EXPECT_EQ(lot[1].group_id, "") << "members keep their stored group id";
}

}  // namespace
}  // namespace vumo::ui
