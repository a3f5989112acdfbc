/*
 * Checks the address-list rules as plain functions, then drives a real watch with a hand-moved
 * clock and a fake host that writes down its calls as words. The poll loop runs on pool threads
 * while the test thread changes the fake host's answers and moves the time. Timers come due by the
 * fake time alone, but the work they start goes on in parallel. So a test first waits for a timer
 * to be asked for, an address read or a word, and only then advances further or asserts. What the
 * watch did is read back from the words, the log sink and the recorded due times.
 */
#include "app/netwatch/watch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "applog/memory_sink.hpp"
#include "runtime/executor.hpp"
#include "runtime/testing.hpp"
#include "runtime/timer.hpp"

namespace vumo::app::netwatch {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// Real time, not fake time: the condition variables wait by it, so a step that does not come fails
// its test instead of hanging.
constexpr auto kBound = 30s;

TEST(NetworkAddrs, SortsAndCollapsesRepeats) {
  EXPECT_EQ(networkAddrs({"192.168.1.9", "10.0.0.2", "2001:db8::1", "10.0.0.2"}),
            (Strings{"10.0.0.2", "192.168.1.9", "2001:db8::1"}));
  // Strings that are no addresses do as well here: only the independence from input order is
  // checked.
  EXPECT_EQ(networkAddrs({"b", "a"}), networkAddrs({"a", "b"}));
  EXPECT_TRUE(networkAddrs({}).empty());
}

// Which links a change ends, from the two address lists alone.
TEST(NetworkChangeRules, LinksEndedByWhatChanged) {
  // One change of address lists, the two flags it must give, and the kinds of link those flags
  // together must end.
  struct Case {
    const char* what;
    Strings old_list, new_list;
    bool lost, lan;
    std::set<std::string> killed;  // of "lan", "nat", "direct6"
  };
  // Serves both as the kinds asked about in the loop below and as the expectation "every link".
  const std::set<std::string> all = {"lan", "nat", "direct6"};
  const std::vector<Case> cases = {
      {"a global IPv6 address lost ends every link, lan ones too",
       {"192.168.1.2", "2001:db8::5"},
       {"192.168.1.2"},
       true,
       false,
       all},
      {"a second private IPv4 address ends the links not on lan",
       {"192.168.1.2"},
       {"10.0.0.7", "192.168.1.2"},
       false,
       true,
       {"nat", "direct6"}},
      {"a unique-local IPv6 address is a local-network address",
       {"192.168.1.2"},
       {"192.168.1.2", "fd00::7"},
       false,
       true,
       {"nat", "direct6"}},
      {"only a global IPv6 address gained ends none",
       {"192.168.1.2"},
       {"192.168.1.2", "2001:db8::9"},
       false,
       false,
       {}},
      {"a shared-space address is not a local-network one",
       {"192.168.1.2"},
       {"100.64.1.2", "192.168.1.2"},
       false,
       false,
       {}},
      {"a link-local address is not a local-network one",
       {"192.168.1.2"},
       {"192.168.1.2", "fe80::1"},
       false,
       false,
       {}},
      {"no addresses left (interfaces not listed) counts as losing them",
       {"10.0.0.2", "2001:db8::5"},
       {},
       true,
       false,
       all},
      {"a lost one and a gained private one: every link", {"10.0.0.2"}, {"192.168.7.7"}, true, true, all},
      {"the same list", {"10.0.0.2"}, {"10.0.0.2"}, false, false, {}},
      {"from nothing to a private address", {}, {"10.0.0.2"}, false, true, {"nat", "direct6"}},
  };
  for (const Case& c : cases) {
    const bool lost = addressLost(c.old_list, c.new_list);
    const bool lan = lanAdded(c.old_list, c.new_list);
    EXPECT_EQ(lost, c.lost) << c.what;
    EXPECT_EQ(lan, c.lan) << c.what;
    // Collected as a set, so one comparison catches both a link wrongly ended and one wrongly
    // left.
    std::set<std::string> killed;
    for (const std::string& p : all) {
      if (linkMustGo(lost, lan, p)) killed.insert(p);
    }
    EXPECT_EQ(killed, c.killed) << c.what;
  }
}

// The fake clock, with every due time asked of it recorded: the test sees
// which timers the watch armed even after they fired.
class RecordingClock final : public runtime::Clock {
 public:
  runtime::SteadyTime Now() override { return fake.Now(); }
  runtime::WallTime WallNow() override { return fake.WallNow(); }
  std::unique_ptr<runtime::Timer> CallAt(runtime::SteadyTime at, std::function<void()> fn) override {
    // Noted once the fake clock holds it, so that a test that has seen it
    // asked for also finds it among the pending timers.
    auto timer = fake.CallAt(at, std::move(fn));
    {
      // Taken only for the note, after the inner clock has returned, so this lock is not held
      // during a call into that clock.
      std::lock_guard lk(mu_);
      asked_.push_back(at);
      cv_.notify_all();
    }
    return timer;
  }
  // Waits until a timer due at `at` has been asked for.
  bool WaitAsked(runtime::SteadyTime at) {
    std::unique_lock lk(mu_);
    // Looks through the whole history, so a timer that was asked for before this call, or has
    // already fired, satisfies it at once.
    return cv_.wait_for(lk, kBound, [&] { return std::count(asked_.begin(), asked_.end(), at) > 0; });
  }
  // Does not wait, which makes it fit for proving absence. A false means something only once the
  // watch is known to be past the point where it would have asked, as after Poll.
  bool Asked(runtime::SteadyTime at) {
    std::lock_guard lk(mu_);
    return std::count(asked_.begin(), asked_.end(), at) > 0;
  }

  // Public, so that tests advance the time and count pending timers on it directly.
  runtime::FakeClock fake;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // Only grows: a due time stays here after its timer has fired or been dropped.
  std::vector<runtime::SteadyTime> asked_;
};

// Records every call of the reaction, in order, as a word.
class FakeNet final : public NetHost {
 public:
  // Holds a reference, so the clock must outlive this object; the fixture declares its clock first
  // for that.
  explicit FakeNet(runtime::Clock& clock) : clock_(clock) {}

  // Counted in reads_ rather than noted as a word, so a test can expect no words at all although
  // polls have taken place.
  Strings addresses() override {
    std::lock_guard lk(mu_);
    ++reads_;
    cv_.notify_all();
    return addrs_;
  }
  void forgetFailures() override { Note("forget"); }
  void forgetPublic() override { Note("forget public"); }
  Strings readyIds() override {
    std::lock_guard lk(mu_);
    return ready_;
  }
  void readyReset(const std::string& id) override { Note("reset " + id); }
  // The links are copied under the lock and judged outside it: Note takes the same mutex, which is
  // not recursive, and would deadlock here. A link {"n1", "nat"} that is picked gives "kill n1",
  // or "reset link n1" when reset is true.
  void killLinksWhere(const std::function<bool(std::string_view)>& which, bool reset) override {
    std::vector<std::pair<std::string, std::string>> links;
    {
      std::lock_guard lk(mu_);
      links = links_;
    }
    for (const auto& [id, path] : links) {
      if (which(path)) Note((reset ? "reset link " : "kill ") + id);
    }
  }
  void wakeReady() override { Note("wake ready"); }
  void retryNow() override { Note("retry"); }
  // The relay state is copied out in a closed scope, so the mutex is not held while the coroutine
  // is suspended. "stalled" sleeps on the fake clock and so answers only when the test advances by
  // the time-out; a word other than "alive" and "stalled" means false at once.
  asio::awaitable<bool> alive(runtime::Duration timeout) override {
    Note("probe");
    std::string how;
    {
      std::lock_guard lk(mu_);
      how = relay_;
    }
    if (how == "stalled") {
      // A ping that is never answered: false once the time-out has passed.
      runtime::Context c = runtime::Context::Root(clock_);
      (void)co_await runtime::Sleep(c, timeout);
      co_return false;
    }
    co_return how == "alive";
  }
  // Note comes before the lock, since it takes the same mutex itself.
  asio::awaitable<bool> refreshPublic() override {
    Note("refresh public");
    std::lock_guard lk(mu_);
    co_return public_changed_;
  }
  void helloAllOnline() override { Note("hello all"); }
  void reconnect() override { Note("reconnect"); }
  void cutRuns() override { Note("cut runs"); }

  void SetAddrs(Strings a) {
    std::lock_guard lk(mu_);
    addrs_ = std::move(a);
  }
  void SetReady(Strings ids) {
    std::lock_guard lk(mu_);
    ready_ = std::move(ids);
  }
  void SetLinks(std::vector<std::pair<std::string, std::string>> l) {
    std::lock_guard lk(mu_);
    links_ = std::move(l);
  }
  // "alive", "dead" (no connection: false at once) or "stalled".
  void SetRelay(std::string how, bool public_changed = false) {
    std::lock_guard lk(mu_);
    relay_ = std::move(how);
    public_changed_ = public_changed;
  }
  // Counts reads since construction; Clear does not reset them.
  bool WaitReads(int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, kBound, [&] { return reads_ >= n; });
  }
  // Counts from the last Clear, words noted before this call included, so n is a total and not a
  // number of new ones.
  bool WaitNote(const std::string& word, int n = 1) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, kBound, [&] { return CountLocked(word) >= n; });
  }
  int Count(const std::string& word) {
    std::lock_guard lk(mu_);
    return CountLocked(word);
  }
  Strings Notes() {
    std::lock_guard lk(mu_);
    return notes_;
  }
  void Clear() {
    std::lock_guard lk(mu_);
    notes_.clear();
  }

 private:
  void Note(std::string w) {
    std::lock_guard lk(mu_);
    notes_.push_back(std::move(w));
    cv_.notify_all();
  }
  // The caller must hold mu_; the predicate in WaitNote runs with it held.
  int CountLocked(const std::string& w) const {
    return static_cast<int>(std::count(notes_.begin(), notes_.end(), w));
  }

  runtime::Clock& clock_;
  std::mutex mu_;
  std::condition_variable cv_;
  Strings addrs_, ready_, notes_;
  std::vector<std::pair<std::string, std::string>> links_;
  std::string relay_ = "alive";
  bool public_changed_ = false;
  int reads_ = 0;
};

class NetWatchTest : public ::testing::Test {
 protected:
  // The order matters: the loop is cancelled and seen to end before the pool is stopped, and the
  // threads are joined before the members they use are destroyed. A test that did not call Start
  // has no loop to end.
  void TearDown() override {
    if (!started_) return;
    ctx_.Cancel(Error("test_over"));
    ASSERT_TRUE(ended_.WaitFor(kBound));
    io_.Stop();
    io_.Join();
  }

  // Starts the poll loop on `addrs` and waits until its ticker is armed.
  void Start(Strings addrs) {
    net_->SetAddrs(std::move(addrs));
    // Read before the loop is spawned. Fake time stands still meanwhile, so the first poll is due
    // at exactly t0_ + kPollEvery.
    t0_ = clock_.Now();
    started_ = true;
    // The loop gets a strand of its own, and the completion handler sets ended_ however the loop
    // finishes, by an exception too; TearDown waits for that.
    asio::co_spawn(
        asio::make_strand(io_.executor()),
        [](std::shared_ptr<NetWatch> w, runtime::Context c) { return w->watchNetwork(std::move(c)); }(watch_,
                                                                                                      ctx_),
        [this](std::exception_ptr) { ended_.Set(true); });
    ASSERT_TRUE(clock_.WaitAsked(t0_ + kPollEvery));
  }
  // Moves to the next poll and waits until it has listed the addresses and
  // armed the ticker again, which it does after comparing them (and
  // arming the debounce timer, when they differ).
  void Poll() {
    ++polls_;
    // Aims at a multiple of kPollEvery from t0_, so time a test has already advanced is taken off.
    // After one poll and a further kDebounce, the next step is kPollEvery - kDebounce.
    clock_.fake.Advance(t0_ + polls_ * kPollEvery - clock_.Now());
    // One read at the start, one for each poll and one for each reaction counted by the test: the
    // second poll after one reaction waits for 1 + 2 + 1 = 4.
    ASSERT_TRUE(net_->WaitReads(1 + polls_ + reactions_));
    ASSERT_TRUE(clock_.WaitAsked(t0_ + (polls_ + 1) * kPollEvery));
  }
  std::string Log() { return sink_->Text(); }

  // Declared first: it outlives everything that holds its executors.
  runtime::IoPool io_{2};
  RecordingClock clock_;
  std::shared_ptr<applog::MemorySink> sink_ = std::make_shared<applog::MemorySink>();
  std::shared_ptr<FakeNet> net_ = std::make_shared<FakeNet>(clock_);
  // Logs at debug level into sink_, so that the tests can look up entries of each level there.
  std::shared_ptr<NetWatch> watch_ = std::make_shared<NetWatch>(
      net_, clock_, std::make_shared<applog::Logger>(sink_, applog::Level::kDebug));
  runtime::Context ctx_ = runtime::Context::Root(clock_);
  runtime::testing::Slot<bool> ended_;
  bool started_ = false;
  // The fake time of the start, from which the tests work out when polls and debounce timers are
  // due.
  runtime::SteadyTime t0_{};
  int polls_ = 0;
  int reactions_ = 0;  // reactions whose address reads Poll must count
};

// The list is given unsorted at the start, repeated for the first poll and turned round for the
// second; all three normalise to the same list.
TEST_F(NetWatchTest, TheAddressesAtStartAndAChangeOfOrderAloneAreNoChange) {
  Start({"192.168.1.2", "10.0.0.2"});
  EXPECT_EQ(watch_->last(), (Strings{"10.0.0.2", "192.168.1.2"}));
  Poll();
  net_->SetAddrs({"10.0.0.2", "192.168.1.2"});
  Poll();
  // No debounce timer was asked for in either poll.
  EXPECT_FALSE(clock_.Asked(t0_ + kPollEvery + kDebounce));
  EXPECT_FALSE(clock_.Asked(t0_ + 2 * kPollEvery + kDebounce));
  EXPECT_TRUE(net_->Notes().empty());
}

// The poll sees two addresses and the reaction three. The logged addresses=3 and lan=true can come
// only from the later list, as the one the poll saw gives 2 and false.
TEST_F(NetWatchTest, APollThatSeesAChangeReactsHalfASecondLaterOnTheAddressesReadThen) {
  Start({"192.168.1.2"});
  net_->SetAddrs({"192.168.1.2", "2001:db8::9"});
  Poll();
  ASSERT_TRUE(clock_.Asked(t0_ + kPollEvery + kDebounce));
  // Another change before the reaction: it reads the addresses afresh.
  net_->SetAddrs({"10.0.0.3", "192.168.1.2", "2001:db8::9"});
  clock_.fake.Advance(kDebounce - 1ms);
  EXPECT_TRUE(net_->Notes().empty()) << "not before the half second";
  clock_.fake.Advance(1ms);
  // One retry belongs to the reaction and one to the relay check beside it, so two of them mean
  // that both parts have got that far.
  ASSERT_TRUE(net_->WaitNote("retry", 2));
  EXPECT_TRUE(sink_->Has({"network changed", "forced=false", "addresses=3", "lost=false", "lan=true"}))
      << Log();
  EXPECT_EQ(watch_->last(), (Strings{"10.0.0.3", "192.168.1.2", "2001:db8::9"}));

  // The handled list is the new reference: the next poll sees no change.
  reactions_ = 1;
  Poll();
  EXPECT_FALSE(clock_.Asked(t0_ + 2 * kPollEvery + kDebounce));
  EXPECT_EQ(net_->Count("forget"), 1);
}

// With a debounce of 500 ms the calls come at 0 and 300 ms. The first timer would fire at 500 ms,
// where nothing may happen yet; the restarted one fires at 800 ms.
TEST_F(NetWatchTest, ChangesWithinTheDebounceFoldIntoOneReactionCarryingTheForcedFlag) {
  Start({"10.0.0.2"});
  // A baseline taken before the first change, so the checks below count just the debounce timer on
  // top of it.
  const std::size_t ticker = clock_.fake.PendingTimers();
  net_->SetAddrs({"10.0.0.2", "10.0.0.9"});
  watch_->scheduleNetworkChange(true);
  clock_.fake.Advance(300ms);
  // Unforced, yet the one reaction must still log forced=true: a later call may not take the flag
  // back.
  watch_->scheduleNetworkChange(false);
  EXPECT_EQ(clock_.fake.PendingTimers(), ticker + 1) << "the first timer was restarted, not doubled";
  clock_.fake.Advance(kDebounce - 300ms);
  EXPECT_EQ(clock_.fake.PendingTimers(), ticker + 1) << "restarted at 500 ms from the second change";
  EXPECT_TRUE(net_->Notes().empty());
  clock_.fake.Advance(300ms);
  ASSERT_TRUE(net_->WaitNote("retry", 2));
  EXPECT_EQ(net_->Count("forget"), 1);
  EXPECT_TRUE(sink_->Has({"network changed", "forced=true", "addresses=2"})) << Log();

  // The flag went with that reaction.
  watch_->scheduleNetworkChange(false);
  clock_.fake.Advance(kDebounce);
  // The words were not cleared, so the second "forget" is the second reaction. The first logged
  // forced=true, hence an entry with forced=false can only be from this one.
  ASSERT_TRUE(net_->WaitNote("forget", 2));
  EXPECT_TRUE(sink_->Has({"network changed", "forced=false"})) << Log();
}

TEST_F(NetWatchTest, TheReactionForgetsResetsEndsLinksByRuleWakesAndRetries) {
  struct Case {
    const char* what;
    Strings before, after;
    // The words also tell how a link ends: "reset link" after a lost address, "kill" when a
    // private address was merely gained.
    Strings killed;
  };
  const std::vector<Case> cases = {
      {"global IPv6 lost",
       {"192.168.1.2", "2001:db8::5"},
       {"192.168.1.2"},
       {"reset link l1", "reset link n1", "reset link s1"}},
      {"private IPv4 gained", {"192.168.1.2"}, {"10.0.0.7", "192.168.1.2"}, {"kill n1", "kill s1"}},
      {"global IPv6 gained", {"192.168.1.2"}, {"192.168.1.2", "2001:db8::9"}, {}},
  };
  Start({});
  net_->SetReady({"r1", "r2"});
  net_->SetLinks({{"l1", "lan"}, {"n1", "nat"}, {"s1", "direct6"}});
  for (const Case& c : cases) {
    net_->Clear();
    // Called directly with both lists, so neither a poll nor the debounce takes part.
    watch_->handleNetworkChange(c.before, c.after, false);
    // The relay check runs beside the reaction: wait for both retries.
    ASSERT_TRUE(net_->WaitNote("retry", 2)) << c.what;
    Strings notes = net_->Notes();
    Strings reaction;
    for (const std::string& n : notes) {
      // Keeps the words whose order is fixed. The relay check notes its own words at the same
      // time, and these may fall anywhere in between.
      if (n.starts_with("forget") || n.starts_with("reset ") || n.starts_with("kill ")) reaction.push_back(n);
    }
    Strings want = {"forget public", "forget", "reset r1", "reset r2"};
    want.insert(want.end(), c.killed.begin(), c.killed.end());
    EXPECT_EQ(reaction, want) << c.what;
    // One wake from the reaction and one after the refresh, as the relay is "alive" by default.
    EXPECT_EQ(net_->Count("wake ready"), 2) << c.what;
    EXPECT_EQ(net_->Count("reconnect"), 0) << c.what;
  }
}

TEST_F(NetWatchTest, ALiveRelayRefreshesThePublicAddressesAndHellosOnlyWhenTheyDidNotChange) {
  struct Case {
    bool public_changed;
    int hellos;
  };
  Start({"10.0.0.2"});
  for (const Case c : {Case{false, 1}, Case{true, 0}}) {
    net_->Clear();
    net_->SetRelay("alive", c.public_changed);
    watch_->handleNetworkChange({"10.0.0.2"}, {"10.0.0.3"}, false);
    ASSERT_TRUE(net_->WaitNote("retry", 2));
    EXPECT_EQ(net_->Count("refresh public"), 1);
    EXPECT_EQ(net_->Count("hello all"), c.hellos) << "public addresses changed: " << c.public_changed;
    EXPECT_EQ(net_->Count("reconnect") + net_->Count("cut runs"), 0);
    // After the refresh the readiness loop is woken and retries made due again.
    Strings notes = net_->Notes();
    // The reaction notes "wake ready" and "retry" too, perhaps earlier, so the search begins at
    // the refresh. Were the refresh absent, both searches would start at the end and fail.
    auto refresh = std::find(notes.begin(), notes.end(), "refresh public");
    EXPECT_NE(std::find(refresh, notes.end(), "wake ready"), notes.end());
    EXPECT_NE(std::find(refresh, notes.end(), "retry"), notes.end());
  }
  EXPECT_FALSE(sink_->Has({"relay session dead"}));
}

TEST_F(NetWatchTest,
       AStalledRelayIsFoundWithinFourSecondsThenRebuiltRunsCutAndRetriesDueAgainTwoSecondsLater) {
  Start({"10.0.0.2"});
  net_->SetRelay("stalled");
  const runtime::SteadyTime at = clock_.Now();
  watch_->handleNetworkChange({"10.0.0.2"}, {}, false);
  ASSERT_TRUE(net_->WaitNote("retry", 1));
  // The probe's timer must be armed before the time moves; armed afterwards, it would be due later
  // than the steps below assume.
  ASSERT_TRUE(clock_.WaitAsked(at + kAliveWait));
  clock_.fake.Advance(kAliveWait - 1ms);
  EXPECT_EQ(net_->Count("reconnect"), 0) << "the probe still waits";
  clock_.fake.Advance(1ms);
  ASSERT_TRUE(net_->WaitNote("cut runs"));
  EXPECT_EQ(net_->Count("reconnect"), 1);
  EXPECT_TRUE(sink_->Has({"relay session dead after a network change, reconnecting"})) << Log();
  EXPECT_EQ(net_->Count("refresh public") + net_->Count("hello all"), 0);
  // The one retry is still the reaction's; the second is due only kRetryAfterReconnect after the
  // reconnection.
  EXPECT_EQ(net_->Count("retry"), 1);

  ASSERT_TRUE(clock_.WaitAsked(at + kAliveWait + kRetryAfterReconnect));
  clock_.fake.Advance(kRetryAfterReconnect - 1ms);
  EXPECT_EQ(net_->Count("retry"), 1);
  clock_.fake.Advance(1ms);
  ASSERT_TRUE(net_->WaitNote("retry", 2));
}

TEST_F(NetWatchTest, WithoutAControlConnectionTheProbeFailsAtOnce) {
  Start({"10.0.0.2"});
  net_->SetRelay("dead");
  watch_->handleNetworkChange({"10.0.0.2"}, {"10.0.0.2", "10.0.0.3"}, false);
  // No time passes: the reconnection and the cut follow the failed probe.
  ASSERT_TRUE(net_->WaitNote("cut runs"));
  EXPECT_EQ(net_->Count("reconnect"), 1);
  Strings notes = net_->Notes();
  // Compares positions in the words. A missing "reconnect" would count as the end of the list and
  // fail as well.
  EXPECT_LT(std::find(notes.begin(), notes.end(), "reconnect") - notes.begin(),
            std::find(notes.begin(), notes.end(), "cut runs") - notes.begin());
}

TEST_F(NetWatchTest, TheLoopEndsWithItsContextAndAPendingReactionWithIt) {
  Start({"10.0.0.2"});
  net_->SetAddrs({"10.0.0.3"});
  Poll();
  ASSERT_TRUE(clock_.Asked(t0_ + kPollEvery + kDebounce));
  ctx_.Cancel(Error("test_over"));
  ASSERT_TRUE(ended_.WaitFor(kBound));
  // Moves to the moment the reaction was due: it must not run, and neither its timer nor the
  // ticker may still be pending.
  clock_.fake.Advance(kDebounce);
  EXPECT_EQ(clock_.fake.PendingTimers(), 0u);
  EXPECT_TRUE(net_->Notes().empty());
}

}  // namespace
}  // namespace vumo::app::netwatch
