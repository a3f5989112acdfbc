// Path readiness on a fake clock: which devices a round wants, the cap on
// busy links, the yield of the higher id, the back-off, joins at the other
// device's request, and the watch that moves a relay transfer to a link.
// Link attempts are stand-ins the test ends by hand; links, where a case
// needs one, run over an in-memory WebSocket pair.

#include "app/direct/ready.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>

#include "applog/memory_sink.hpp"
#include "runtime/eventually.hpp"
#include "runtime/executor.hpp"
#include "runtime/testing.hpp"
#include "runtime/ws_beast.hpp"

namespace vumo::app::direct {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using runtime::Context;
using runtime::testing::BlockOn;

// The tests' polling, bounded at 30 s here.
bool Eventually(const std::function<bool()>& pred) { return runtime::testing::Eventually(pred, 30s); }

// Ids sort as written: this device is "m…", lower devices "a…", higher "z…".
const std::string kOwn = "mmmmmmmmmmmmmmmm";
std::string Lower(int i) { return "a" + std::string(14, 'a') + static_cast<char>('a' + i); }
std::string Higher(int i) { return "z" + std::string(14, 'z') + static_cast<char>('a' + i); }

class ReadyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MuxLinkDeps l;
    l.own_id = kOwn;
    l.ex = io_.executor();
    l.clock = &runtime::Clock::System();
    l.log = std::make_shared<applog::Logger>(sink_, applog::Level::kDebug);
    l.attempt = [this](Context, std::string, std::string id,
                       std::string) -> asio::awaitable<pipe::DirectPick> {
      std::shared_ptr<Gate> gate;
      {
        std::lock_guard lk(mu_);
        attempts_.push_back(id);
        if (held_.count(id)) gate = gates_[id] = std::make_shared<Gate>();
      }
      if (!gate) co_return pipe::DirectPick{nullptr, "", "unreachable"};
      (void)co_await gate->done.Wait(Context::Background());
      co_return pipe::DirectPick{nullptr, "", "timeout"};
    };
    l.clearFailure = [](const std::string&) {};
    l.linkDown = [this](const std::string& id) {
      if (ready_) ready_->readyDown(id);
    };
    l.changed = [] {};
    l.paths = [this] { return &paths_; };
    links_ = std::make_shared<MuxLinks>(std::move(l));

    ReadyDeps r;
    r.listening = [] { return true; };
    r.usable = [](const std::string&) { return true; };
    r.capable = [this](const std::string& id) {
      std::lock_guard lk(mu_);
      return !incapable_.count(id);
    };
    r.settled = [this](const std::string& id) {
      std::lock_guard lk(mu_);
      return !unsettled_.count(id);
    };
    r.syncs = [this](const std::string& id) {
      std::lock_guard lk(mu_);
      return syncs_.count(id) > 0;
    };
    r.linked = [this](const std::string& id) {
      std::lock_guard lk(mu_);
      return !unlinked_.count(id);
    };
    r.announce = [this](std::string id) -> asio::awaitable<Status> {
      std::lock_guard lk(mu_);
      announced_.push_back(id);
      co_return Ok();
    };
    r.noteRelay = [this](const std::string& id, const std::string& code) {
      return paths_.noteRelay(id, code);
    };
    r.setPath = [this](const std::string& id, const std::string& path) {
      refreshes_.fetch_add(1);
      return paths_.setPath(id, path);
    };
    r.changed = [] {};
    r.jitter = [this](runtime::Duration most) { return full_jitter_ ? most : runtime::Duration::zero(); };
    r.clock = &clock_;
    ready_ = std::make_shared<Readiness>(links_, std::move(r));
  }
  void TearDown() override {
    ReleaseAll();
    // The tasks that wait for establishments hold the readiness; they end
    // once the released attempts have come back.
    EXPECT_TRUE(Eventually([&] { return ready_.use_count() == 1 && links_->busy().establishing.empty(); }));
    links_->killMuxSessions("");
    if (peer_) peer_->killMuxSessions("");
    // The links' tasks end before the pool stops.
    EXPECT_TRUE(Eventually([&] {
      for (const auto& w : seen_) {
        if (!w.expired()) return false;
      }
      return true;
    }));
    io_.Stop();
    io_.Join();
  }

  struct Gate {
    runtime::Event done;
  };
  // Attempts to the device stay in progress until released.
  void Hold(const std::string& id) {
    std::lock_guard lk(mu_);
    held_.insert(id);
  }
  void Release(const std::string& id) {
    std::shared_ptr<Gate> g;
    {
      std::lock_guard lk(mu_);
      held_.erase(id);
      g = gates_[id];
    }
    if (g) g->done.Set();
  }
  void ReleaseAll() {
    std::set<std::string> ids;
    {
      std::lock_guard lk(mu_);
      for (auto& [id, g] : gates_) ids.insert(id);
    }
    for (const auto& id : ids) Release(id);
  }
  int Attempts(const std::string& id) {
    std::lock_guard lk(mu_);
    return static_cast<int>(std::count(attempts_.begin(), attempts_.end(), id));
  }
  std::size_t AttemptCount() {
    std::lock_guard lk(mu_);
    return attempts_.size();
  }
  // The device's failed establishment has been counted.
  bool Failed(const std::string& id, int fails) {
    return Eventually([&] {
      auto s = ready_->state(id);
      return s && s->fails == fails && s->next != runtime::SteadyTime{};
    });
  }
  runtime::Duration NextIn(const std::string& id) {
    auto s = ready_->state(id);
    return s ? s->next - clock_.Now() : runtime::Duration::zero();
  }
  // A live link to the device, over an in-memory pair with a peer.
  void LinkUp(const std::string& id) {
    if (!peer_) {
      MuxLinkDeps p;
      p.own_id = id;
      p.ex = io_.executor();
      p.clock = &runtime::Clock::System();
      p.log = std::make_shared<applog::Logger>(sink_, applog::Level::kDebug);
      p.attempt = [](Context, std::string, std::string, std::string) -> asio::awaitable<pipe::DirectPick> {
        co_return pipe::DirectPick{nullptr, "", "failed"};
      };
      p.clearFailure = [](const std::string&) {};
      p.linkDown = [](const std::string&) {};
      p.changed = [] {};
      p.paths = [] { return nullptr; };
      peer_ = std::make_shared<MuxLinks>(std::move(p));
    }
    auto made = BlockOn(io_.executor(), runtime::MakeWsPair(Context::Root(), 1 << 20));
    ASSERT_TRUE(made.ok());
    seen_.push_back(links_->startMux(made->first, id, "lan"));
    seen_.push_back(peer_->startMux(made->second, kOwn, "lan"));
  }

  runtime::FakeClock clock_;
  runtime::IoPool io_{2};
  std::shared_ptr<applog::MemorySink> sink_ = std::make_shared<applog::MemorySink>();
  pipe::PathView paths_{clock_};
  std::shared_ptr<MuxLinks> links_, peer_;
  std::shared_ptr<Readiness> ready_;
  std::mutex mu_;
  std::vector<std::string> attempts_, announced_;
  std::set<std::string> held_, incapable_, syncs_, unlinked_, unsettled_;
  std::map<std::string, std::shared_ptr<Gate>> gates_;
  std::atomic<int> refreshes_{0};
  bool full_jitter_ = false;
  std::vector<std::weak_ptr<mux::MuxSession>> seen_;
};

TEST_F(ReadyTest, ATouchWakesTheRoundOnlyAfterAQuietMinute) {
  const std::string d = Lower(0);
  ready_->touch(d);  // a new state counts as touched long ago
  EXPECT_TRUE(ready_->wake().TryConsume());
  clock_.Advance(30s);
  ready_->touch(d);
  EXPECT_FALSE(ready_->wake().TryConsume());
  clock_.Advance(61s);
  ready_->touch(d);
  EXPECT_TRUE(ready_->wake().TryConsume());
}

TEST_F(ReadyTest, ARoundWantsDevicesTouchedWithinTenMinutesAndForgetsOlderIdleOnes) {
  const std::string old_one = Lower(0), recent = Lower(1), not_capable = Lower(2);
  Hold(recent);
  ready_->touch(old_one);
  clock_.Advance(2s);
  ready_->touch(recent);
  ready_->touch(not_capable);
  {
    std::lock_guard lk(mu_);
    incapable_.insert(not_capable);
  }
  clock_.Advance(599s);  // recent: 599 s ago; old_one: 601 s ago
  ready_->readyRound();
  ASSERT_TRUE(Eventually([&] { return Attempts(recent) == 1; }));
  EXPECT_EQ(Attempts(old_one), 0);
  EXPECT_FALSE(ready_->state(old_one).has_value());
  // Wanted, but not capable: skipped, and kept while in use.
  EXPECT_EQ(Attempts(not_capable), 0);
  ASSERT_TRUE(ready_->state(not_capable).has_value());
  EXPECT_NE(ready_->state(not_capable)->wantedSince, runtime::SteadyTime{});
  // A round while the establishment is in progress starts nothing more.
  ready_->readyRound();
  EXPECT_EQ(Attempts(recent), 1);
}

TEST_F(ReadyTest, EightBusyEstablishmentsStopTheRoundUntilOneEnds) {
  for (int i = 0; i < 9; ++i) {
    Hold(Lower(i));
    ready_->touch(Lower(i));
    clock_.Advance(1s);  // Lower(8) is the most recent, Lower(0) the oldest
  }
  ready_->readyRound();
  ASSERT_TRUE(Eventually([&] { return AttemptCount() == 8; }));
  EXPECT_EQ(Attempts(Lower(0)), 0);
  ready_->readyRound();
  EXPECT_EQ(AttemptCount(), 8u);
  Release(Lower(8));
  ASSERT_TRUE(Failed(Lower(8), 1));
  ready_->readyRound();
  ASSERT_TRUE(Eventually([&] { return Attempts(Lower(0)) == 1; }));
  // The failed one waits for its back-off.
  EXPECT_EQ(Attempts(Lower(8)), 1);
}

// A device that stops while an establishment is still under way (its task
// may be dropped with the stopped pool and never finish): the wait for it
// ends with the readiness loop and holds nothing of the device any more.
TEST_F(ReadyTest, TheWaitForAnEstablishmentEndsWithTheLoop) {
  const std::string d = Lower(0);
  Hold(d);
  const Context run = Context::Root(clock_);
  runtime::testing::Slot<bool> ended;
  asio::co_spawn(
      io_.executor(),
      [&]() -> asio::awaitable<void> {
        co_await ready_->readyLoop(run);
        ended.Set(true);
      },
      asio::detached);
  ASSERT_TRUE(clock_.WaitForTimers(1)) << "the loop waits for its round";
  ready_->wantMux(d);
  ASSERT_TRUE(Eventually([&] { return Attempts(d) == 1; }));
  run.Cancel();
  EXPECT_TRUE(ended.Get());
  EXPECT_TRUE(Eventually([&] { return ready_.use_count() == 1; })) << "the attempt is still held";
  EXPECT_EQ(links_->busy().establishing.count(d), 1u);
}

TEST_F(ReadyTest, TheHigherIdWaitsForTheLowerToLeadThenOpensAndAsks) {
  const std::string lead = Lower(0), no_sync = Lower(1), higher = Higher(0);
  {
    std::lock_guard lk(mu_);
    syncs_ = {lead, higher};
  }
  Hold(no_sync);
  Hold(higher);
  for (const auto& d : {lead, no_sync, higher}) ready_->touch(d);
  ready_->readyRound();
  // A lower id without "directsync" is never waited for; a higher id is led
  // by this device at once, and asked to join.
  ASSERT_TRUE(Eventually([&] { return Attempts(no_sync) == 1 && Attempts(higher) == 1; }));
  EXPECT_EQ(Attempts(lead), 0);
  clock_.Advance(14s);
  ready_->readyRound();
  EXPECT_EQ(Attempts(lead), 0);
  clock_.Advance(1s);
  ready_->readyRound();
  ASSERT_TRUE(Eventually([&] { return Attempts(lead) == 1; }));
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lk(mu_);
    return std::count(announced_.begin(), announced_.end(), lead) == 1 &&
           std::count(announced_.begin(), announced_.end(), higher) == 1 &&
           std::count(announced_.begin(), announced_.end(), no_sync) == 0;
  })) << sink_->Text();
  // After a failure the want is no longer fresh: no wait, but 15 s more of
  // back-off while this side yields.
  ASSERT_TRUE(Failed(lead, 1));
  EXPECT_EQ(NextIn(lead), 2s + 15s);
  Release(higher);
  ASSERT_TRUE(Failed(higher, 1));
  EXPECT_EQ(NextIn(higher), 2s);
  EXPECT_NE(sink_->Text().find("direct link not ready"), std::string::npos);
  EXPECT_EQ(paths_.relayWhy(lead)->word, "unreachable");
  clock_.Advance(16s);
  ready_->readyRound();
  EXPECT_EQ(Attempts(lead), 1);
  clock_.Advance(1s);
  ready_->readyRound();
  EXPECT_TRUE(Eventually([&] { return Attempts(lead) == 2; }));
}

TEST_F(ReadyTest, FailuresBackOffExponentiallyUntilAResetClearsThem) {
  const std::vector<int> seconds = {2, 4, 8, 16, 32, 64, 120, 120};
  for (std::size_t n = 0; n < seconds.size(); ++n) {
    EXPECT_EQ(readyBackoff(static_cast<int>(n) + 1), std::chrono::seconds(seconds[n])) << n;
  }
  EXPECT_EQ(readyBackoff(40), 120s);

  const std::string d = Lower(0);
  full_jitter_ = true;  // the most random extra: a quarter more
  ready_->touch(d);
  for (int n = 1; n <= 3; ++n) {
    ready_->readyRound();
    ASSERT_TRUE(Failed(d, n));
    const runtime::Duration want = std::chrono::milliseconds(seconds[n - 1] * 1250);
    EXPECT_EQ(NextIn(d), want) << n;
    // Within the back-off nothing is tried.
    ready_->readyRound();
    EXPECT_EQ(Attempts(d), n);
    clock_.Advance(want);
  }
  ready_->readyReset(d);
  EXPECT_EQ(ready_->state(d)->fails, 0);
  EXPECT_EQ(ready_->state(d)->next, runtime::SteadyTime{});
  ready_->readyRound();
  EXPECT_TRUE(Eventually([&] { return Attempts(d) == 4; }));
}

TEST_F(ReadyTest, TheRoundWaitsUntilBothDevicesKnowEachOthersPublicAddresses) {
  const std::string d = Lower(0);
  {
    std::lock_guard lk(mu_);
    unsettled_.insert(d);
  }
  ready_->touch(d);
  ready_->readyRound();
  EXPECT_EQ(Attempts(d), 0);
  EXPECT_EQ(ready_->state(d)->fails, 0) << "waiting is no failure";
  {
    std::lock_guard lk(mu_);
    unsettled_.clear();
  }
  ready_->readyRound();
  EXPECT_TRUE(Eventually([&] { return Attempts(d) == 1; }));
}

TEST_F(ReadyTest, AnAttemptOverChangedAddressesCostsNoBackOff) {
  const std::string d = Lower(0);
  Hold(d);
  ready_->touch(d);
  ready_->readyRound();
  ASSERT_TRUE(Eventually([&] { return Attempts(d) == 1; }));
  // The device's addresses change while the attempt made with the old
  // ones runs; it fails.
  ready_->readyReset(d);
  Release(d);
  ASSERT_TRUE(Eventually([&] { return sink_->Text().find("retry=0s") != std::string::npos; }))
      << sink_->Text();
  EXPECT_EQ(ready_->state(d)->fails, 0);
  EXPECT_LE(NextIn(d), runtime::Duration::zero());
  ready_->readyRound();
  EXPECT_TRUE(Eventually([&] { return Attempts(d) == 2; }));
  // An attempt that fails with nothing changed meanwhile backs off.
  ASSERT_TRUE(Failed(d, 1));
  EXPECT_EQ(NextIn(d), 2s);
}

TEST_F(ReadyTest, TheLoopRunsARoundWhenAnAttemptFallsDueBeforeTheTick) {
  const std::string d = Lower(0);
  const Context run = Context::Root(clock_);
  runtime::testing::Slot<bool> ended;
  asio::co_spawn(
      io_.executor(),
      [&]() -> asio::awaitable<void> {
        co_await ready_->readyLoop(run);
        ended.Set(true);
      },
      asio::detached);
  ASSERT_TRUE(clock_.WaitForTimers(1)) << "the loop waits for its round";
  ready_->touch(d);  // wakes the loop: the first attempt fails, 2 s back-off
  ASSERT_TRUE(Failed(d, 1));
  clock_.Advance(2s);
  EXPECT_TRUE(Eventually([&] { return Attempts(d) == 2; })) << "not only at the 5 s tick";
  run.Cancel();
  EXPECT_TRUE(ended.Get());
}

TEST_F(ReadyTest, RequestsToJoinAreSpacedAndOnlyFromLinkedDevices) {
  const std::string d = Higher(0), stranger = Higher(1);
  {
    std::lock_guard lk(mu_);
    unlinked_.insert(stranger);
  }
  BlockOn(io_.executor(), ready_->handleDirectOpen(stranger));
  EXPECT_FALSE(ready_->state(stranger).has_value());

  BlockOn(io_.executor(), ready_->handleDirectOpen(d));
  ASSERT_TRUE(Eventually([&] { return Attempts(d) == 1; }));
  ASSERT_TRUE(Failed(d, 1));
  EXPECT_NE(sink_->Text().find("joining the direct link the vumo is opening"), std::string::npos);
  clock_.Advance(2s);
  BlockOn(io_.executor(), ready_->handleDirectOpen(d));
  EXPECT_EQ(Attempts(d), 1);
  clock_.Advance(1s);
  Hold(d);
  BlockOn(io_.executor(), ready_->handleDirectOpen(d));
  ASSERT_TRUE(Eventually([&] { return Attempts(d) == 1 + 1; }));
  // While that establishment is in progress a request is ignored.
  clock_.Advance(5s);
  BlockOn(io_.executor(), ready_->handleDirectOpen(d));
  EXPECT_EQ(Attempts(d), 2);
  {
    std::lock_guard lk(mu_);
    EXPECT_TRUE(announced_.empty());
  }
}

TEST_F(ReadyTest, AnInboundLinkConnectionStartsThisSideUnlessItBacksOff) {
  const std::string d = Lower(0);
  ready_->wantMux(d);
  ASSERT_TRUE(Eventually([&] { return Attempts(d) == 1; }));
  ASSERT_TRUE(Failed(d, 1));
  ready_->wantMux(d);  // within the back-off
  EXPECT_EQ(Attempts(d), 1);
  clock_.Advance(2s);
  ready_->wantMux(d);
  EXPECT_TRUE(Eventually([&] { return Attempts(d) == 2; }));
}

TEST_F(ReadyTest, ALinkThatClosesIsWantedAgainAfterOneSecond) {
  const std::string d = Lower(0);
  ready_->touch(d);
  LinkUp(d);
  ready_->readyRound();
  EXPECT_EQ(Attempts(d), 0);
  links_->killMuxSessions(d);
  ASSERT_TRUE(Eventually([&] {
    auto s = ready_->state(d);
    return s && s->next != runtime::SteadyTime{};
  }));
  EXPECT_EQ(NextIn(d), 1s);
  ready_->readyRound();
  EXPECT_EQ(Attempts(d), 0);
  clock_.Advance(1s);
  ready_->readyRound();
  EXPECT_TRUE(Eventually([&] { return Attempts(d) == 1; }));
}

TEST_F(ReadyTest, ARelayTransferSwitchesWhenALinkComesUpIfEnoughIsLeft) {
  const std::string d = Lower(0);
  static constexpr std::int64_t mib = 1 << 20;
  struct Watch {
    runtime::testing::Slot<bool> ended;
    std::atomic<int> switched{0};
    Context ctx = Context::Background();
  };
  auto watch = [&](Watch& w, std::int64_t left, bool can_switch) {
    w.ctx = Context::Root(clock_);
    std::function<void()> sw;
    if (can_switch) sw = [&w] { w.switched.fetch_add(1); };
    asio::co_spawn(
        io_.executor(),
        [&, left, sw]() -> asio::awaitable<void> {
          co_await ready_->watchRelayPipe(
              w.ctx, d, 10 * mib, [left] { return 10 * mib - left; }, sw);
          w.ended.Set(true);
        },
        asio::detached);
  };
  Watch big, small, receiver;
  watch(big, 3 * mib, true);
  watch(small, 1 * mib, true);
  watch(receiver, 5 * mib, false);
  ASSERT_TRUE(clock_.WaitForTimers(3));
  EXPECT_EQ(big.switched.load(), 0);

  // The link's start ends the wait at once, without a tick.
  LinkUp(d);
  ASSERT_TRUE(big.ended.WaitFor(std::chrono::seconds(60)));
  EXPECT_EQ(big.switched.load(), 1);
  EXPECT_NE(sink_->Text().find("switching a transfer to the direct link"), std::string::npos);

  // A second switch for the device within 30 s waits for its turn.
  Watch second;
  watch(second, 3 * mib, true);
  ASSERT_TRUE(clock_.WaitForTimers(3));
  EXPECT_EQ(second.switched.load(), 0);
  clock_.Advance(20s);  // a tick: the path "relay" is kept current
  ASSERT_TRUE(Eventually([&] { return refreshes_.load() >= 3; }));
  ASSERT_TRUE(clock_.WaitForTimers(3));
  EXPECT_EQ(second.switched.load(), 0);
  clock_.Advance(20s);
  ASSERT_TRUE(second.ended.WaitFor(std::chrono::seconds(60)));
  EXPECT_EQ(second.switched.load(), 1);

  // 1 MiB left never switches; the receiver's watch never does.
  EXPECT_EQ(small.switched.load(), 0);
  EXPECT_EQ(receiver.switched.load(), 0);
  EXPECT_FALSE(small.ended.IsSet());
  small.ctx.Cancel();
  receiver.ctx.Cancel();
  EXPECT_TRUE(small.ended.WaitFor(std::chrono::seconds(60)));
  EXPECT_TRUE(receiver.ended.WaitFor(std::chrono::seconds(60)));
}

TEST_F(ReadyTest, TheLinksPathWinsOverTheRecordedWord) {
  const std::string d = Lower(0);
  EXPECT_EQ(links_->VumoPathWithin(d, 0s), "");
  paths_.setPath(d, "relay");
  EXPECT_EQ(links_->VumoPathWithin(d, 0s), "relay");  // recorded this instant
  clock_.Advance(1s);
  EXPECT_EQ(links_->VumoPathWithin(d, 0s), "");
  EXPECT_EQ(links_->VumoPathWithin(d, 1s), "relay");
  LinkUp(d);
  EXPECT_EQ(links_->VumoPathWithin(d, 0s), "lan");
  EXPECT_EQ(links_->VumoPath(d), "lan");
}

}  // namespace
}  // namespace vumo::app::direct
