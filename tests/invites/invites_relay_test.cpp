// Invitations and automatic enrolment of whole application objects against a
// vumo-relay process: lifetimes as the relay records them, pruning on a fake
// calendar, revoking what the relay forgot, the local list following the
// relay's, registering as an invitee, and enrolment by an open relay, a
// password relay and a queued invitation that outlives a restart.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/core/app.hpp"
#include "app/family/family.hpp"
#include "app/invites/enroll.hpp"
#include "app/invites/store.hpp"
#include "app/net/app_relay.hpp"
#include "app/shares/registry.hpp"
#include "app/store/jsonfile.hpp"
#include "applog/memory_sink.hpp"
#include "json/json.hpp"
#include "protocol/invite.hpp"
#include "relay_testing/client.hpp"
#include "runtime/eventually.hpp"
#include "runtime/executor.hpp"
#include "runtime/testing.hpp"

namespace vumo {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using app::invites::AcceptInvite;
using app::invites::InviteStore;

using runtime::testing::Eventually;

// A file that cannot be opened reads as an empty string, with no error. A check that some text is
// absent therefore also holds for a missing file, so the pruning test pairs it with a check that a
// newer id is present.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// One application object with what a test needs to watch it: its data root, its captured log and
// the context that stops it. The fixture hands out references and the notification callback keeps
// one, so a Device must stay at one address; devices_ holds each through a unique_ptr for that
// reason.
struct Device {
  std::string root;
  std::string name;
  std::shared_ptr<applog::MemorySink> sink = std::make_shared<applog::MemorySink>();
  std::shared_ptr<app::App> app;
  runtime::Context ctx = runtime::Context::Root();
  // Non-null from Run until Stop has seen the coroutine end. Stop uses it as the sign that there
  // is something to wait for.
  std::unique_ptr<runtime::testing::Slot<bool>> ended;

  // Guards notified: the application may call back from a pool thread while the test thread counts
  // the entries.
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> notified;  // desktop notifications

  const std::string& id() const { return app->identity().ID(); }
  std::size_t Notified() {
    std::lock_guard lk(mu);
    return notified.size();
  }
  // Gives the concrete store, which the tests need for openIDs, myCard and Init. The cast is to a
  // reference, so wiring another kind of store in New would throw std::bad_cast here instead of
  // giving null.
  InviteStore& store() const { return dynamic_cast<InviteStore&>(app->invites()); }
  app::net::RelayClient& relay() const { return *app::net::RelayOf(*app); }
  std::string file() const { return root + "/invites.json"; }
};

// Tests fill this with designated initialisers, which must follow the order of declaration:
// {.enroll = true, .root = root} compiles, the reverse does not. A new field's position matters
// for the same reason.
struct DeviceOptions {
  // The application's clock; the relay client signs on the real one.
  runtime::Clock* clock = nullptr;
  bool enroll = false;  // the enrolment loop runs
  std::string root;     // empty: a fresh folder
  // Not empty: a headless server in demo mode sharing this folder.
  std::string demo_share;
};

class InvitesOverRelay : public ::testing::Test {
 protected:
  // The order matters. Devices stop first, while the pool can still run their coroutines to the
  // end; the logs are printed next, so that they include the shutdown and the sinks still exist.
  // The applications go before the pool stops, and the folders last, when nothing is left to write
  // into them.
  void TearDown() override {
    for (auto& d : devices_) Stop(*d);
    if (HasFailure()) {
      if (relay_) std::cerr << "relay log:\n" << relay_->log();
      for (auto& d : devices_) std::cerr << d->name << " log:\n" << d->sink->Text();
    }
    devices_.clear();
    io_.Stop();
    io_.Join();
    relay_.reset();
    for (const auto& dir : dirs_) std::filesystem::remove_all(dir);
  }

  void StartRelay(std::vector<std::string> args = {}) {
    relay_ = std::make_unique<relay::testing::RelayProcess>(VUMO_RELAY_BIN, std::move(args));
    auto st = relay_->Start();
    ASSERT_TRUE(st.ok()) << st.error().text();
  }
  // Needs StartRelay first, because relay_ is null until then; New calls this, so a test starts
  // its relay before it makes devices. The port is read at each call, also while the process is
  // stopped, as in the test of the queued invitation.
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(relay_->port()); }

  std::string TempDir() {
    // mkdtemp replaces the X's in this array in place, so it must be a writable array and not a
    // pointer to a literal. The resulting path is recorded for removal in TearDown.
    char tmpl[] = "/tmp/vumo-invites-e2e-XXXXXX";
    EXPECT_NE(::mkdtemp(tmpl), nullptr);
    dirs_.push_back(tmpl);
    return tmpl;
  }

  // A device built with the real relay client and invitation store; not
  // running and not registered.
  Device& New(const std::string& name, DeviceOptions opts = {}) {
    auto d = std::make_unique<Device>();
    d->name = name;
    d->root = opts.root.empty() ? TempDir() : opts.root;
    app::App::Options o;
    o.workers = &workers_;
    if (opts.clock) o.clock = opts.clock;
    // The relay is a separate process on the real clock. A client that followed calendar_ would
    // sign with dates more than a week away from the relay's once the pruning test has moved the
    // calendar, hence the system clock here whatever clock the application has.
    o.wiring.relay = [](app::App& a) {
      app::net::RelayClientOptions ro;
      ro.clock = &runtime::Clock::System();
      return app::net::NewAppRelay(a, ro);
    };
    o.wiring.invites = [](app::App& a) { return app::invites::NewAppInvites(a); };
    o.wiring.shares = [](app::App& a) {
      return app::shares::NewShareStore(a.root() + "/" + app::kSharesFile);
    };
    o.wiring.family = [](app::App& a) { return app::family::NewAppFamily(a); };
    if (!opts.demo_share.empty()) {
      o.wiring.demo = [](app::App& a, runtime::Context c) { return a.invites().RunDemo(std::move(c)); };
    }
    if (opts.enroll) {
      o.wiring.enroll = [](app::App& a, runtime::Context c) {
        return app::invites::AutoEnrollApp(a, std::move(c));
      };
    }
    auto log = std::make_shared<applog::Logger>(d->sink, applog::Level::kDebug);
    auto made = app::App::New(d->root, log, std::move(o));
    // EXPECT and not ASSERT, since a fatal assertion returns void and this function returns a
    // reference. After a failure the Device is still handed out with a null app, which is why the
    // steps below test for it.
    EXPECT_TRUE(made.ok()) << made.error().text();
    if (made.ok()) d->app = *made;
    if (d->app && !opts.demo_share.empty()) d->app->SetHeadless({true, opts.demo_share});
    // Taken before the move: d is empty once devices_ owns the object, while the object itself
    // stays where it is.
    Device& ref = *d;
    devices_.push_back(std::move(d));
    if (ref.app) {
      app::SettingsUpdate u;
      u.server_url = URL();
      u.device_name = name;
      u.download_dir = ref.root + "/Downloads";
      EXPECT_TRUE(ref.app->settings().Update(u).ok());
      ref.app->SetNotify([&ref](const std::string& title, const std::string& body) {
        std::lock_guard lk(ref.mu);
        ref.notified.emplace_back(title, body);
      });
    }
    return ref;
  }

  // Registers at the relay by hand (join key for a password relay).
  void Register(Device& d, const std::string& join_key = "") {
    // Only the relay call is made by the client; the registered flag in the settings is set by
    // hand afterwards, as JoinWith does too. The enrolment tests call neither helper, because they
    // check that the enrolment loop does both.
    Status st = Block(d.relay().Register(ctx_, URL(), d.name, join_key));
    ASSERT_TRUE(st.ok()) << st.error().text();
    ASSERT_TRUE(d.app->settings().SetRegistered(true).ok());
  }

  void Run(Device& d) {
    // A new context for each run, on the application's own clock, so that a device with the fake
    // calendar measures its run by that calendar.
    d.ctx = runtime::Context::Root(d.app->clock());
    // Created before the coroutine is spawned, because the coroutine takes a raw pointer to it.
    // The slot must then live until the coroutine has set it, which Stop ensures by waiting before
    // it resets the pointer.
    d.ended = std::make_unique<runtime::testing::Slot<bool>>();
    asio::co_spawn(
        asio::make_strand(io_.executor()),
        [app = d.app, ctx = d.ctx, ended = d.ended.get()]() -> asio::awaitable<void> {
          co_await app->Run(ctx);
          ended->Set(true);
        },
        asio::detached);
  }
  // Does nothing for a device that was never run or is already stopped, so a test may stop a
  // device itself and TearDown can still go over all of them. Otherwise it cancels, waits for Run
  // to return and only then frees the slot.
  void Stop(Device& d) {
    if (!d.ended) return;
    d.ctx.Cancel(Error("test_over"));
    d.ended->Get();
    d.ended.reset();
  }

  template <class T>
  T Block(asio::awaitable<T> task) {
    // The work runs on io_ while the calling thread waits for its result. Call it from the test
    // thread and not from a coroutine on the pool, where it would hold one of the four threads
    // that have to do the work.
    return runtime::testing::BlockOn(io_.executor(), std::move(task));
  }
  Result<app::InviteView> Create(Device& d, runtime::Duration validity, bool reusable = false) {
    return Block(d.app->invites().createMarked(ctx_, validity, reusable, false));
  }
  std::vector<protocol::InviteInfo> Listed(Device& d) {
    auto r = Block(d.relay().ListInvites(ctx_));
    // A failed listing is recorded as a test failure and then read as an empty list, so an absent
    // result from ListedOne cannot pass unnoticed when the call itself went wrong.
    EXPECT_TRUE(r.ok()) << r.error().text();
    return r.ok() ? *r : std::vector<protocol::InviteInfo>{};
  }
  std::optional<protocol::InviteInfo> ListedOne(Device& d, const std::string& id) {
    for (auto& i : Listed(d)) {
      if (i.id == id) return i;
    }
    return std::nullopt;
  }
  // Revokes at the relay behind the store's back.
  void RevokeAtRelay(Device& d, const std::string& id) {
    // The same path goes into the signature and into the request. Both must name the same method
    // and path, so build it once and use it twice.
    const std::string path = "/v1/invites/" + id;
    auto reply =
        relay::testing::Http("127.0.0.1", relay_->port(), "DELETE", path, "",
                             d.app->identity().AuthHeader("DELETE", path, std::chrono::system_clock::now()));
    ASSERT_EQ(reply.status, 204) << reply.body;
  }
  // Registers the device with the invitation and runs it: its join goes out
  // once the relay reports the inviter online.
  void JoinWith(Device& d, const app::InviteView& inv) {
    auto secret = seal::ParseInviteCode(inv.code);
    ASSERT_TRUE(secret.ok());
    Status st = Block(d.app->invites().Register(ctx_, URL(), d.name, *secret));
    ASSERT_TRUE(st.ok()) << st.error().text();
    ASSERT_TRUE(d.app->settings().SetRegistered(true).ok());
    Run(d);
  }
  // Sends a join for the invitation from a device, whether or not the relay
  // saw it register with it.
  void SendJoin(Device& from, const Device& to, const app::InviteView& inv) {
    // The secret comes from inv.code but the id from inv.id, so a caller can change one and keep
    // the other. The test of joining does this to send a join with a real secret for an invitation
    // that does not exist.
    auto secret = seal::ParseInviteCode(inv.code);
    ASSERT_TRUE(secret.ok());
    protocol::InviteJoin join;
    join.invite_id = inv.id;
    join.card = from.store().myCard();
    join.tag = app::invites::JoinTag(*secret, inv.id, join.card);
    Status st = Block(from.relay().Send(ctx_, protocol::NewEnvelope("invite_join", to.id(), join)));
    ASSERT_TRUE(st.ok()) << st.error().text();
  }
  std::optional<app::invites::Invitation> Stored(Device& d, const std::string& id) {
    // Reads the file on disk and not the store's memory, so it shows what a restart would find. A
    // file that cannot be read and an id that is not in it both give nullopt.
    app::invites::inviteFile f;
    if (!app::readJSONFile(d.file(), f).ok()) return std::nullopt;
    for (auto& inv : f.created) {
      if (inv.id == id) return inv;
    }
    return std::nullopt;
  }
  bool Online(Device& d) { return d.app->relay().Status().word == "online"; }

  std::vector<std::string> SortedOpenIDs(Device& d) {
    // Sorted so that tests can compare whole lists without depending on the order in which the
    // store keeps them.
    auto ids = d.store().openIDs();
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  runtime::IoPool io_{4};
  runtime::WorkerPool workers_{2};
  std::unique_ptr<relay::testing::RelayProcess> relay_;
  runtime::Context ctx_ = runtime::Context::Root();
  // A calendar that moves only when told, for devices that need one.
  runtime::FakeClock calendar_{std::chrono::system_clock::now()};
  std::vector<std::unique_ptr<Device>> devices_;
  std::vector<std::string> dirs_;
};

TEST_F(InvitesOverRelay, LifetimesAreCheckedHereAndRecordedByTheRelay) {
  // The relay's own lifetime, for invitations sent without one.
  StartRelay({"--invite-ttl", "4321"});
  Device& a = New("Atelier");
  // A fatal assertion inside a helper only returns from that helper. This wrapper ends the test as
  // well, which would otherwise go on with a device that is not registered.
  ASSERT_NO_FATAL_FAILURE(Register(a));

  // The upper limit is inclusive: 30 days is 2592000 seconds and accepted, 2592001 is refused, and
  // so is a negative lifetime. Zero leaves the choice to the relay, and 500 ms has no whole second
  // in it, so both come out as the relay's 4321 seconds.
  struct Case {
    runtime::Duration validity;
    std::string error;
    std::int64_t lifetime;
  };
  const std::vector<Case> cases = {
      {std::chrono::seconds(30 * 86400), "", 30 * 86400},
      {std::chrono::seconds(30 * 86400 + 1), "invite_ttl_invalid", 0},
      {-1s, "invite_ttl_invalid", 0},
      {0s, "", 4321},
      {500ms, "", 4321},
      {1h, "", 3600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(c.validity).count()) +
                 "ms");
    // Counted at the relay before the attempt, to show that a refused lifetime leaves no
    // invitation there either.
    const std::size_t before = Listed(a).size();
    auto made = Create(a, c.validity);
    if (!c.error.empty()) {
      ASSERT_FALSE(made.ok());
      EXPECT_EQ(made.error().code(), c.error);
      EXPECT_EQ(Listed(a).size(), before);
      continue;
    }
    ASSERT_TRUE(made.ok()) << made.error().text();
    auto listed = ListedOne(a, made->id);
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->state, "open");
    // Compares the difference of two times set by the relay, so the result does not depend on how
    // long the call took. The view returned to the caller must carry the same lifetime, also when
    // the request named none.
    EXPECT_EQ(listed->expires_at - listed->created_at, c.lifetime);
    EXPECT_EQ(made->expires_at - made->created_at, c.lifetime);
    EXPECT_EQ(made->link, URL() + "/i#" + made->code);
  }
  // Four of the six cases succeed: 30 days, 0 s, 500 ms and 1 h. The shortest of them lives an
  // hour, so all are still open here.
  EXPECT_EQ(Listed(a).size(), 4u);
  EXPECT_EQ(a.app->invites().openMatching(false).size(), 4u);

  // A device the relay does not know cannot create one.
  Device& b = New("Bureau");
  auto refused = Create(b, 1h);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code(), "not_registered");
}

TEST_F(InvitesOverRelay, InvitationsArePrunedSevenDaysAfterTheirExpiry) {
  StartRelay();
  // The clock is a member of the fixture, not a local of the test: TearDown stops the devices
  // after the test body has returned, and the application still holds a pointer to its clock then.
  runtime::FakeClock& calendar = calendar_;
  Device& a = New("Atelier", {.clock = &calendar});
  ASSERT_NO_FATAL_FAILURE(Register(a));
  auto first = Create(a, 1h);
  ASSERT_TRUE(first.ok()) << first.error().text();
  auto second = Create(a, 2h);
  ASSERT_TRUE(second.ok());

  const std::int64_t seven_days = 7 * 86400;
  // (The relay dates what it creates by the real clock: the later ones get
  // a long life so that the calendar's jump does not prune them too.)
  calendar.SetWall(runtime::WallTime(std::chrono::seconds(first->expires_at + seven_days)));
  // The calendar now stands exactly 604800 seconds after the first one's expiry, and that second
  // still counts as kept: first, second and third make three. One second later the next Create
  // finds the first one past the limit and drops it. The second expires about an hour after the
  // first, so it is still some 3600 seconds short of its own limit and stays.
  auto third = Create(a, 30 * 24h);
  ASSERT_TRUE(third.ok());
  EXPECT_EQ(SortedOpenIDs(a).size(), 3u);

  calendar.SetWall(runtime::WallTime(std::chrono::seconds(first->expires_at + seven_days + 1)));
  auto fourth = Create(a, 30 * 24h);
  ASSERT_TRUE(fourth.ok());
  std::vector<std::string> want = {second->id, third->id, fourth->id};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(SortedOpenIDs(a), want);
  const std::string file = ReadAll(a.file());
  EXPECT_EQ(file.find(first->id), std::string::npos);
  EXPECT_NE(file.find(fourth->id), std::string::npos);
  // By the calendar the second has expired: only the long ones are shown.
  EXPECT_EQ(a.app->invites().openMatching(false).size(), 2u);
}

TEST_F(InvitesOverRelay, RevokingAnInvitationTheRelayForgotSucceeds) {
  StartRelay();
  Device& a = New("Atelier");
  ASSERT_NO_FATAL_FAILURE(Register(a));
  auto kept = Create(a, 1h);
  auto forgotten = Create(a, 1h);
  ASSERT_TRUE(kept.ok() && forgotten.ok());

  // Revoked normally: gone at the relay and here.
  Status st = Block(a.app->invites().Revoke(ctx_, kept->id));
  ASSERT_TRUE(st.ok()) << st.error().text();
  EXPECT_FALSE(ListedOne(a, kept->id));

  // Gone at the relay first: the relay answers "invite_unknown", which
  // counts as revoked.
  ASSERT_NO_FATAL_FAILURE(RevokeAtRelay(a, forgotten->id));
  st = Block(a.app->invites().Revoke(ctx_, forgotten->id));
  ASSERT_TRUE(st.ok()) << st.error().text();
  // Both invitations must be gone by now: the first went with its ordinary revocation, the second
  // although the relay no longer had it to revoke.
  EXPECT_TRUE(a.store().openIDs().empty());
  EXPECT_EQ(ReadAll(a.file()).find(forgotten->id), std::string::npos);
  EXPECT_TRUE(a.sink->Has({"invite revoked", "invite=" + forgotten->id}));

  // Now this device does not know it either.
  st = Block(a.app->invites().Revoke(ctx_, forgotten->id));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().code(), "invite_unknown");
}

TEST_F(InvitesOverRelay, SyncFollowsTheRelaysList) {
  StartRelay({"--invite-ttl", "1"});
  Device& a = New("Atelier");
  ASSERT_NO_FATAL_FAILURE(Register(a));
  // Each invitation stands for one outcome of Sync. Five of them ask for an hour, so that only the
  // one without a lifetime of its own falls under the relay's one second.
  auto open = Create(a, 1h);
  auto used = Create(a, 1h);
  auto revoked = Create(a, 1h);
  auto expired = Create(a, 0s);  // the relay's own lifetime: one second
  auto local_used = Create(a, 1h);
  auto local_linked = Create(a, 1h);
  for (auto* r : {&open, &used, &revoked, &expired, &local_used, &local_linked}) ASSERT_TRUE(r->ok());

  // Someone registers with one; another is revoked at the relay; one expires.
  Device& b = New("Bureau");
  auto secret = seal::ParseInviteCode(used->link);
  ASSERT_TRUE(secret.ok());
  // Neither device is run in this test, so no join is ever sent. The inviter can learn of this use
  // only from the relay's list, which is what Sync has to read.
  Status joined = Block(b.app->invites().Register(ctx_, URL(), "Bureau", *secret));
  ASSERT_TRUE(joined.ok()) << joined.error().text();
  ASSERT_NO_FATAL_FAILURE(RevokeAtRelay(a, revoked->id));
  ASSERT_TRUE(Eventually([&] {
    auto l = ListedOne(a, expired->id);
    return l && l->state == "expired";
  }));
  // Two this device already saw used and linked: revoked at the relay too,
  // which Sync must not act on.
  ASSERT_NO_FATAL_FAILURE(RevokeAtRelay(a, local_used->id));
  ASSERT_NO_FATAL_FAILURE(RevokeAtRelay(a, local_linked->id));
  {
    // The states of the last two are written straight into the store's file, and Init then loads
    // them. Without that reload the store would go on with the open entries it holds in memory.
    app::invites::inviteFile f;
    ASSERT_TRUE(app::readJSONFile(a.file(), f).ok());
    for (auto& inv : f.created) {
      if (inv.id == local_used->id) {
        inv.state = "used";
        // An id that belongs to no device here, so it would show if Sync replaced the recorded
        // user with another.
        inv.vumo_id = "abcdefghijklmnop";
      } else if (inv.id == local_linked->id) {
        inv.state = "linked";
        inv.vumo_id = b.id();
        inv.vumo_name = "Bureau";
      }
    }
    ASSERT_TRUE(app::writeJSONFile(a.file(), f).ok());
    ASSERT_TRUE(a.store().Init().ok());
  }

  Block(a.app->invites().Sync(ctx_));

  app::invites::inviteFile f;
  ASSERT_TRUE(app::readJSONFile(a.file(), f).ok());
  // Keyed by id, so the order in the file does not matter. The revoked and the expired invitation
  // are missing from the expected map, which means that Sync must remove them, while the two
  // settled entries keep their state although the relay lists them as revoked.
  std::map<std::string, std::pair<std::string, std::string>> got;
  for (const auto& inv : f.created) got[inv.id] = {inv.state, inv.vumo_id};
  const std::map<std::string, std::pair<std::string, std::string>> want = {
      {open->id, {"open", ""}},
      {used->id, {"used", b.id()}},
      {local_used->id, {"used", "abcdefghijklmnop"}},
      {local_linked->id, {"linked", b.id()}},
  };
  EXPECT_EQ(got, want);
  std::vector<std::string> shown;
  for (const auto& v : a.app->invites().openMatching(false)) shown.push_back(v.id);
  EXPECT_EQ(shown, std::vector<std::string>{open->id});
}

TEST_F(InvitesOverRelay, AnInviteeRegistersWithTheInvitationAndLearnsItsInviter) {
  StartRelay({"--invite-ttl", "1"});
  Device& a = New("Atelier");
  ASSERT_NO_FATAL_FAILURE(Register(a));
  auto one_use = Create(a, 1h);
  auto revoked = Create(a, 1h);
  auto expired = Create(a, 0s);
  ASSERT_TRUE(one_use.ok() && revoked.ok() && expired.ok());
  ASSERT_NO_FATAL_FAILURE(RevokeAtRelay(a, revoked->id));
  ASSERT_TRUE(Eventually([&] {
    auto l = ListedOne(a, expired->id);
    return l && l->state == "expired";
  }));

  Device& b = New("Bureau");
  auto secret = seal::ParseInviteCode(one_use->code);
  ASSERT_TRUE(secret.ok());
  Status st = Block(b.app->invites().Register(ctx_, URL(), "Bureau", *secret));
  ASSERT_TRUE(st.ok()) << st.error().text();
  // Fatal, because the next lines index the first element.
  ASSERT_EQ(b.app->invites().Joining().size(), 1u);
  EXPECT_EQ(b.app->invites().Joining()[0].inviter_id, a.id());
  EXPECT_EQ(b.app->invites().Joining()[0].inviter_name, "Atelier");
  EXPECT_EQ(b.app->invites().InviterIDs(), std::vector<std::string>{a.id()});
  EXPECT_TRUE(b.sink->Has({"registered by invite", "invite=" + one_use->id, "inviter=" + a.id()}));
  // The relay knows it now: a signed call goes through.
  auto list = Block(b.relay().ListInvites(ctx_));
  EXPECT_TRUE(list.ok()) << list.error().text();
  EXPECT_EQ(ListedOne(a, one_use->id)->used_by, b.id());
  // The join survives a reload.
  auto reloaded = app::invites::InviteStore(app::invites::DepsFromApp(*b.app));
  // A second store over the same data root, made beside the application's own. What it lists after
  // Init can only come from disk, so equality with the running store shows that the join was
  // saved.
  ASSERT_TRUE(reloaded.Init().ok());
  EXPECT_EQ(reloaded.Joining(), b.app->invites().Joining());

  // Each refusal reaches the caller and leaves nothing behind.
  struct Case {
    // Points at the test's own results, which outlive the table; the code is taken from them in
    // the loop.
    const Result<app::InviteView>* invite;
    std::string code;
  };
  const std::vector<Case> cases = {
      {&one_use, "invite_used"},
      {&revoked, "invite_revoked"},
      {&expired, "invite_expired"},
  };
  // One device tries all three in turn, so anything left by any refusal would show in the checks
  // after the loop. The file must not even exist: a refused registration writes nothing.
  Device& c = New("Cuisine");
  for (const Case& k : cases) {
    SCOPED_TRACE(k.code);
    auto s = seal::ParseInviteCode((*k.invite)->code);
    ASSERT_TRUE(s.ok());
    Status refused = Block(c.app->invites().Register(ctx_, URL(), "Cuisine", *s));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().code(), k.code);
  }
  EXPECT_TRUE(c.app->invites().Joining().empty());
  EXPECT_FALSE(std::filesystem::exists(c.file()));
}

// ---- automatic enrolment ----

TEST_F(InvitesOverRelay, AnOpenRelayEnrolsANewDeviceWhichThenGoesOnline) {
  StartRelay();
  Device& a = New("Atelier", {.enroll = true});
  EXPECT_TRUE(a.app->EnrollAuto());
  // EnrollStatus takes the relay status word and adjusts it by the state of enrolment. The word
  // "setup" becomes "connecting" here while automatic enrolment is still to come, stays "setup" on
  // a password relay and becomes "offline" when the relay is away; "online" passes through.
  EXPECT_EQ(a.app->EnrollStatus("setup"), "connecting");
  Run(a);
  ASSERT_TRUE(Eventually([&] { return a.app->relay().Status().word == "online"; }))
      << a.app->relay().Status().word << " " << a.app->relay().Status().error;
  EXPECT_TRUE(a.app->settings().Get().registered);
  EXPECT_TRUE(a.app->settings().Get().enrolled);
  EXPECT_TRUE(a.sink->Has({"device registered automatically", "how=open"}));
  EXPECT_FALSE(a.app->EnrollAuto());
  EXPECT_EQ(a.app->EnrollStatus("online"), "online");
}

TEST_F(InvitesOverRelay, APasswordRelayLeavesRegistrationToTheUser) {
  const std::string key = TempDir() + "/join-key";
  // The stream is a temporary, closed and flushed at the end of this statement, so the key is
  // complete on disk before the relay is started with the file's path.
  std::ofstream(key) << "correct horse";
  StartRelay({"--registration", "password", "--join-key-file", key});
  Device& a = New("Atelier", {.enroll = true});
  Run(a);
  ASSERT_TRUE(Eventually([&] { return a.app->enrollManual.load(); }));
  ASSERT_TRUE(Eventually([&] { return a.app->relay().Status().word == "setup"; }))
      << a.app->relay().Status().word;
  EXPECT_FALSE(a.app->settings().Get().registered);
  EXPECT_FALSE(a.app->EnrollAuto());
  EXPECT_EQ(a.app->EnrollStatus("setup"), "setup");
  // Keeps two cases apart: this relay answered and wants a password, which is not the same as a
  // relay that cannot be reached.
  EXPECT_FALSE(a.app->enrollOffline.load());
}

TEST_F(InvitesOverRelay, AQueuedInvitationOutlivesARestartAndEnrolsTheDevice) {
  const std::string key = TempDir() + "/join-key";
  std::ofstream(key) << "correct horse";
  StartRelay({"--registration", "password", "--join-key-file", key});
  Device& a = New("Atelier");
  ASSERT_NO_FATAL_FAILURE(Register(a, "correct horse"));
  auto inv = Create(a, 24h);
  ASSERT_TRUE(inv.ok()) << inv.error().text();

  // Pasted while the relay is away: queued, and shown as offline.
  relay_->Stop();
  Device& b = New("Bureau", {.enroll = true});
  Run(b);
  // The blanks and the line break around the link stand for a careless paste and must not keep it
  // from being accepted. With the relay away, success means that the invitation was queued, not
  // that the device is registered.
  Status st = Block(AcceptInvite(*b.app, ctx_, "  " + inv->link + "\n"));
  ASSERT_TRUE(st.ok()) << st.error().text();
  ASSERT_TRUE(Eventually([&] { return b.app->EnrollStatus("setup") == "offline"; }));
  // Stopped before the file is read and before a second application opens the same folder, so that
  // two running ones never share it.
  Stop(b);
  const std::string root = b.root;
  EXPECT_NE(ReadAll(b.file()).find("\"pending\""), std::string::npos);

  // The next start finds it and registers with it once the relay is back.
  ASSERT_TRUE(relay_->Start().ok());
  Device& again = New("Bureau", {.enroll = true, .root = root});
  // The secret is there before Run, so it was loaded from the folder when the application was
  // made. It equals the one parsed from the bare code, although the link was what got pasted.
  ASSERT_TRUE(again.app->invites().pendingSecret());
  EXPECT_EQ(again.app->invites().pendingSecret(), seal::ParseInviteCode(inv->code).value());
  Run(again);
  ASSERT_TRUE(Eventually([&] { return again.app->relay().Status().word == "online"; }))
      << again.app->relay().Status().word << " " << again.app->relay().Status().error;
  EXPECT_TRUE(again.sink->Has({"device registered automatically", "how=invite"}));
  // A used invitation must leave both memory and file, or the next start would try to register
  // with it again. It lives on as a join that waits for its inviter, checked just below.
  EXPECT_FALSE(again.app->invites().pendingSecret());
  EXPECT_EQ(ReadAll(again.file()).find("\"pending\""), std::string::npos);
  ASSERT_EQ(again.app->invites().Joining().size(), 1u);
  EXPECT_EQ(again.app->invites().Joining()[0].inviter_id, a.id());
  auto listed = ListedOne(a, inv->id);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->used_by, again.id());
}

// ---- joining and confirming ----

TEST_F(InvitesOverRelay, AnInvitedDeviceJoinsWhenItsInviterIsOnlineAndIsConfirmed) {
  StartRelay();
  Device& a = New("Atelier");
  ASSERT_NO_FATAL_FAILURE(Register(a));
  Run(a);
  ASSERT_TRUE(Eventually([&] { return Online(a); }));
  auto one_use = Create(a, 24h);
  ASSERT_TRUE(one_use.ok()) << one_use.error().text();

  Device& b = New("Bureau");
  ASSERT_NO_FATAL_FAILURE(JoinWith(b, *one_use));
  // The checks of the inviter that follow do not wait. They rely on this line coming after the
  // inviter has recorded the link and confirmed it.
  ASSERT_TRUE(Eventually([&] {
    return b.sink->Has({"device paired by invite", "vumo=" + a.id()});
  })) << b.sink->Text();
  // The inviter: b is an invited guest, the invitation linked, the user told.
  auto guest = a.app->vumos().Known(b.id());
  ASSERT_TRUE(guest);
  EXPECT_TRUE(guest->invited);
  EXPECT_TRUE(guest->guest);
  EXPECT_EQ(guest->name, "Bureau");
  auto linked = Stored(a, one_use->id);
  ASSERT_TRUE(linked);
  EXPECT_EQ(linked->state, "linked");
  EXPECT_EQ(linked->vumo_id, b.id());
  EXPECT_EQ(linked->vumo_name, "Bureau");
  EXPECT_EQ(a.Notified(), 1u);
  EXPECT_TRUE(a.sink->Has({"device linked by invite", "vumo=" + b.id(), "invite=" + one_use->id}));
  // The joiner: a is its host, the join done.
  auto host = b.app->vumos().Known(a.id());
  EXPECT_TRUE(host->guest);
  EXPECT_FALSE(host->invited);
  EXPECT_EQ(host->name, "Atelier");
  EXPECT_TRUE(b.app->invites().Joining().empty());

  // Another device holding the one-use secret gets no answer; an unknown
  // invitation it names afterwards is refused with a line, by which time the
  // first was decided too.
  Device& c = New("Cuisine");
  // Registered on its own and not with the invitation, so the relay carries its messages but does
  // not count it as the invitation's user.
  ASSERT_NO_FATAL_FAILURE(Register(c));
  Run(c);
  ASSERT_TRUE(Eventually([&] { return Online(c); }));
  ASSERT_NO_FATAL_FAILURE(SendJoin(c, a, *one_use));
  // The copy keeps the real code, so the tag is made from a valid secret and the id is the only
  // thing wrong.
  app::InviteView unknown = *one_use;
  unknown.id = "unknown-invite";
  ASSERT_NO_FATAL_FAILURE(SendJoin(c, a, unknown));
  ASSERT_TRUE(Eventually([&] { return a.sink->Has({"invite join refused", "invite=unknown-invite"}); }));
  EXPECT_FALSE(a.app->vumos().Known(c.id()));
  EXPECT_EQ(Stored(a, one_use->id)->vumo_id, b.id());
  EXPECT_FALSE(a.sink->Has({"invite join refused", "invite=" + one_use->id}));

  // A reusable invitation takes several devices and stays open, with no
  // desktop notification.
  auto reusable = Create(a, 24h, true);
  ASSERT_TRUE(reusable.ok()) << reusable.error().text();
  Device& d = New("Dressing");
  Device& e = New("Entree");
  ASSERT_NO_FATAL_FAILURE(JoinWith(d, *reusable));
  ASSERT_NO_FATAL_FAILURE(JoinWith(e, *reusable));
  ASSERT_TRUE(Eventually(
      [&] { return d.app->vumos().Known(a.id()).has_value() && e.app->vumos().Known(a.id()).has_value(); }));
  EXPECT_TRUE(a.app->vumos().Known(d.id())->invited);
  EXPECT_TRUE(a.app->vumos().Known(e.id())->invited);
  EXPECT_EQ(Stored(a, reusable->id)->state, "open");
  EXPECT_EQ(a.Notified(), 1u);
}

TEST_F(InvitesOverRelay, AFamilyInvitationAdmitsAndARefusedAdmissionKeepsTheEarlierLink) {
  StartRelay();
  Device& a = New("Atelier");
  ASSERT_NO_FATAL_FAILURE(Register(a));
  Run(a);
  ASSERT_TRUE(Eventually([&] { return Online(a); }));
  auto one_use = Create(a, 24h);
  ASSERT_TRUE(one_use.ok());
  Device& b = New("Bureau");
  ASSERT_NO_FATAL_FAILURE(JoinWith(b, *one_use));
  ASSERT_TRUE(Eventually([&] { return b.app->vumos().Known(a.id()).has_value(); }));
  // The user keeps b under a name of its own and has acknowledged it.
  ASSERT_TRUE(a.app->vumos().Rename(b.id(), "Bureau de Paul").ok());
  ASSERT_TRUE(a.app->vumos().Acknowledge(b.id()).ok());
  // (Once the hellos have been exchanged, nothing else changes the entry.)
  ASSERT_TRUE(Eventually([&] { return a.app->vumos().SealedCtrl(b.id()); }));
  // A copy by value, not a view of the live entry, so that it still holds the earlier state after
  // the refused admission.
  const app::Vumo earlier = *a.app->vumos().Known(b.id());

  // The family's photos folder cannot be made: the admission fails and b's
  // entry stays exactly as it was.
  ASSERT_TRUE(a.app->family().Create().ok());
  auto fam = Block(a.app->family().CreateInvite(ctx_, 24h));
  ASSERT_TRUE(fam.ok()) << fam.error().text();
  const std::string parent = a.root + "/Downloads/Photos de la famille";
  // A plain file under the folder's name makes it impossible to create a directory there, which is
  // how the admission is made to fail on demand.
  std::ofstream(parent) << "in the way";
  ASSERT_NO_FATAL_FAILURE(SendJoin(b, a, *fam));
  ASSERT_TRUE(Eventually([&] { return a.sink->Has({"family invite refused", "vumo=" + b.id()}); }));
  // Compares the whole entry as JSON, so a change in any field that is written out shows,
  // including the user's own name for the device and the acknowledgement.
  EXPECT_EQ(json::Dump(json::ToJson(*a.app->vumos().Known(b.id()))), json::Dump(json::ToJson(earlier)));
  EXPECT_FALSE(a.app->family().IsMember(b.id()));
  // Still open, so the refusal did not use it up; the same invitation serves for the second
  // attempt below.
  EXPECT_EQ(Stored(a, fam->id)->state, "open");

  // Once it can be made, the next join admits b with its folders.
  std::filesystem::remove(parent);
  ASSERT_NO_FATAL_FAILURE(SendJoin(b, a, *fam));
  ASSERT_TRUE(Eventually([&] { return a.sink->Has({"device linked by invite", "invite=" + fam->id}); }));
  EXPECT_TRUE(a.app->family().IsMember(b.id()));
  EXPECT_EQ(Stored(a, fam->id)->state, "linked");
  const app::FamilyView view = a.app->family().View();
  ASSERT_EQ(view.members.size(), 1u);
  EXPECT_EQ(view.members[0].vumo_id, b.id());
  EXPECT_EQ(view.folder, a.root + "/Downloads/Famille");
  // Two shares must be writable by the new member: the common folder, found by its path, and the
  // member's photos folder, found by its id. The count catches a missing share, which the check
  // inside the loop would pass over.
  int granted = 0;
  for (const app::Share& sh : a.app->shares().List()) {
    if (sh.path == view.folder || sh.id == view.members[0].photos_share) {
      EXPECT_TRUE(sh.WritableBy(b.id())) << sh.path;
      ++granted;
    }
  }
  EXPECT_EQ(granted, 2);
  // Named after the device's own name "Bureau", not after "Bureau de Paul", the name the user gave
  // it above.
  EXPECT_TRUE(std::filesystem::is_directory(parent + "/Photos de Bureau"));
}

TEST_F(InvitesOverRelay, AHeadlessDemoServerPublishesAReusableInvitationAndSharesItsFolder) {
  StartRelay();
  const std::string folder = TempDir();
  Device& a = New("Serveur", {.demo_share = folder});
  ASSERT_NO_FATAL_FAILURE(Register(a));
  Run(a);
  const std::string file = a.root + "/demo-invites.txt";
  // The file can exist for a moment before its text is in it, so the wait is for content and not
  // just for the name.
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(file) && !ReadAll(file).empty(); }));
  const std::string line = ReadAll(file);
  ASSERT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
  const auto open = a.app->invites().openMatching(false);
  ASSERT_EQ(open.size(), 1u);
  EXPECT_TRUE(open[0].reusable);
  // The line has three fields separated by tabs. The second is the link and the third the code;
  // what stands before the first tab is not checked.
  EXPECT_EQ(line.substr(line.find('\t')), "\t" + open[0].link + "\t" + open[0].code + "\n");

  // Two devices join with it; each may read the folder, neither write.
  Device& b = New("Bureau");
  Device& c = New("Cuisine");
  ASSERT_NO_FATAL_FAILURE(JoinWith(b, open[0]));
  ASSERT_NO_FATAL_FAILURE(JoinWith(c, open[0]));
  // Joins arrive one after the other, so the share may allow one device before the other. The wait
  // ends when both are allowed, and an absent share counts as not yet.
  ASSERT_TRUE(Eventually([&] {
    for (const app::Share& sh : a.app->shares().List()) {
      if (sh.path == folder) return sh.AllowedFor(b.id()) && sh.AllowedFor(c.id());
    }
    return false;
  }));
  for (const app::Share& sh : a.app->shares().List()) EXPECT_TRUE(sh.writers.empty());
  ASSERT_TRUE(Eventually([&] { return c.app->vumos().Known(a.id()).has_value(); }));
  // Two devices have used it and it is still offered, as a reusable invitation must be.
  EXPECT_EQ(a.app->invites().openMatching(false).size(), 1u);
}

}  // namespace
}  // namespace vumo
