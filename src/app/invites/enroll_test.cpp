/*
 * Checks the enrolment loop and the application object's side of it without a network or real
 * waiting. EnrollTest drives AutoEnroll and enrollOnce through fake relay functions that record
 * their calls, with a fake clock whose time the tests move by hand. The loop runs on the pool's
 * threads, so its records sit behind a mutex or in atomics, and a test waits for a timer to be
 * armed before it advances to a deadline. AppEnrollTest builds an App with a recording relay
 * client and calls AcceptInvite and RetryEnrollNow on it, reading the wake signal directly because
 * the loop never runs there.
 */
#include "app/invites/enroll.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/core/app.hpp"
#include "app/invites/test_fakes.hpp"
#include "runtime/eventually.hpp"
#include "runtime/sync.hpp"

namespace vumo::app::invites {
namespace {

using namespace std::chrono_literals;
using testing::FilledSecret;

using runtime::testing::Eventually;

net::RelayInfoResult Policy(std::string registration) {
  net::RelayInfoResult r;
  r.info.registration = std::move(registration);
  return r;
}
net::RelayInfoResult InfoError(std::string code) {
  net::RelayInfoResult r = Policy("password");
  r.error = Error(std::move(code));
  return r;
}

// The loop with a store and fake relay calls, on the fake clock, for a device
// that was never registered.
class EnrollTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    std::filesystem::remove(Path("settings.json"));
    settings_ = NewSettingsStore(Path("settings.json"));
    ASSERT_TRUE(settings_->Init().ok());
    SettingsUpdate u;
    u.server_url = "http://127.0.0.1:47300";
    u.device_name = "Atelier";
    ASSERT_TRUE(settings_->Update(u).ok());
    store_ = NewStore();
    relay_->registration = {"me", "j1", testing::MustIdentity().Card("Maison")};
  }
  void TearDown() override {
    // The loop holds pointers into this fixture, so it must have ended before the members go.
    // Without a started loop done_ is never set, hence the test on started_.
    loop_ctx_.Cancel(Error("test_over"));
    if (started_) done_.Get();
    StoreTest::TearDown();
  }

  // The timing keeps its defaults, which the waits expected below are written against. The fakes
  // take mu_ or use an atomic, as they may run on a pool thread while the test reads.
  EnrollDeps Deps() {
    EnrollDeps d;
    d.settings = settings_.get();
    d.invites = store_.get();
    d.bus = &bus_;
    d.log = &log_;
    d.workers = &workers_;
    d.wake = &wake_;
    d.manual = &manual_;
    d.offline = &offline_;
    d.info = [this](const runtime::Context& ctx,
                    std::string url) -> boost::asio::awaitable<net::RelayInfoResult> {
      std::lock_guard lk(mu_);
      info_urls_.push_back(url);
      // Only a policy question counts as an attempt: one that ends at the registered check or with
      // an accepted invitation leaves this list as it was.
      attempts_at_.push_back(ctx.clock().Now());
      co_return info_;
    };
    d.reg = [this](const runtime::Context&, std::string url, std::string name,
                   std::string key) -> boost::asio::awaitable<Status> {
      std::lock_guard lk(mu_);
      regs_.push_back(url + "|" + name + "|" + key);
      if (reg_error_) co_return *reg_error_;
      co_return Ok();
    };
    d.reconnect = [this] { ++reconnects_; };
    d.noted = [this](std::optional<Error> failure) {
      std::lock_guard lk(mu_);
      noted_.push_back(failure ? failure->text() : "reached");
    };
    return d;
  }

  void StartLoop() {
    started_ = true;
    // The dependencies and the context go in as parameters, which the coroutine keeps in its
    // frame; captures would die with this temporary lambda at the end of the statement.
    runtime::Spawn(io_.executor(), "enroll",
                   [](EnrollDeps d, runtime::Context c,
                      runtime::testing::Slot<bool>* done) -> boost::asio::awaitable<void> {
                     co_await AutoEnroll(std::move(d), std::move(c));
                     done->Set(true);
                   }(Deps(), loop_ctx_, &done_));
  }

  std::size_t Attempts() {
    std::lock_guard lk(mu_);
    return attempts_at_.size();
  }
  void SetInfo(net::RelayInfoResult r) {
    std::lock_guard lk(mu_);
    info_ = std::move(r);
  }
  // Lets the loop's current wait run to `d` short of its end and checks it
  // made no attempt, then to its end and waits for the attempt.
  void ExpectWait(runtime::Duration d) {
    // The loop must have armed its timer before the clock moves; otherwise its deadline would be
    // counted from the later time and the attempt would come late.
    ASSERT_TRUE(clock_.WaitForTimers(1));
    const std::size_t before = Attempts();
    // For 2 s this stops at 1,999 ms, where the timer must still be pending, and the last
    // millisecond fires it.
    clock_.Advance(d - 1ms);
    EXPECT_EQ(clock_.PendingTimers(), 1u);
    EXPECT_EQ(Attempts(), before);
    clock_.Advance(1ms);
    // The attempt runs on another thread, so its record may come a moment after the advance.
    ASSERT_TRUE(Eventually([&] { return Attempts() == before + 1; }));
  }

  std::mutex mu_;
  net::RelayInfoResult info_ = InfoError("relay_unreachable");
  std::optional<Error> reg_error_;
  std::vector<std::string> info_urls_;
  std::vector<runtime::SteadyTime> attempts_at_;
  std::vector<std::string> regs_;
  std::vector<std::string> noted_;  // what each attempt told: the failure's text, or "reached"
  std::atomic<int> reconnects_{0};
  runtime::WakeSignal wake_;
  std::atomic<bool> manual_{false};
  std::atomic<bool> offline_{false};
  // Built on the fake clock, so the loop's deadlines are reached only when a test advances it.
  runtime::Context loop_ctx_ = runtime::Context::Root(clock_);
  runtime::testing::Slot<bool> done_;
  bool started_ = false;
};

TEST_F(EnrollTest, AnUnreachableRelayIsAskedAgainWithBackOffAndAWakeStartsOver) {
  auto bus = bus_.Subscribe();
  EXPECT_FALSE(offline_.load());
  StartLoop();
  ASSERT_TRUE(Eventually([&] { return Attempts() == 1; }));
  // The attempt is recorded during the policy question and the flag set after it, so each needs
  // its own wait.
  ASSERT_TRUE(Eventually([&] { return offline_.load(); }));
  // Taking the signal here leaves it clear for the check after the seven waits.
  EXPECT_TRUE(bus.signal->TryConsume());

  // Doubling from 2 s reaches 32 s; the next step would be 64 s and is held at 60 s, where it
  // stays.
  const std::vector<runtime::Duration> gaps = {2s, 4s, 8s, 16s, 32s, 60s, 60s};
  for (runtime::Duration gap : gaps) {
    ExpectWait(gap);
    // An ASSERT inside ExpectWait leaves only that function, so the test has to stop itself.
    if (HasFailure()) return;
  }
  {
    std::lock_guard lk(mu_);
    // Seven gaps need eight records, the first from the start of the loop. The times come from the
    // fake clock, so they compare exactly.
    for (std::size_t i = 0; i < gaps.size(); ++i)
      EXPECT_EQ(attempts_at_[i + 1] - attempts_at_[i], gaps[i]) << i;
  }
  // Still offline: the flag did not change, so the bus heard nothing more.
  EXPECT_FALSE(bus.signal->TryConsume());

  // A wake in the middle of a 60 s wait runs an attempt at once...
  ASSERT_TRUE(clock_.WaitForTimers(1));
  // Ten seconds into the minute, fifty remain, so the attempt that follows can only come from the
  // wake.
  clock_.Advance(10s);
  const std::size_t before = Attempts();
  wake_.Notify();
  ASSERT_TRUE(Eventually([&] { return Attempts() == before + 1; }));
  // ... and a failure right after it waits 2 s, then 4 s again.
  ExpectWait(2s);
  ExpectWait(4s);
}

TEST_F(EnrollTest, EachAttemptTellsWhatKeptItFromTheRelay) {
  SetInfo(InfoError("relay_unreachable"));
  {
    std::lock_guard lk(mu_);
    // The detail after the code must survive up to noted; the text joins both as "code: detail".
    info_.error = Error("relay_unreachable", "connect 127.0.0.1: Connection refused");
  }
  StartLoop();
  ASSERT_TRUE(Eventually([&] { return Attempts() == 1; }));
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lk(mu_);
    return noted_.size() == 1;
  }));
  // The relay answers now, with a refused registration: settled, reached.
  SetInfo(Policy("open"));
  {
    std::lock_guard lk(mu_);
    // With the policy open the attempt gets as far as registering, and a failure there is told in
    // the same way as one of the policy question.
    reg_error_ = Error("relay_unreachable", "tls 127.0.0.1: wrong version number");
  }
  wake_.Notify();
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lk(mu_);
    return noted_.size() == 2;
  }));
  {
    std::lock_guard lk(mu_);
    reg_error_ = Error("join_key_invalid");
  }
  wake_.Notify();
  ASSERT_TRUE(Eventually([&] { return manual_.load(); }));
  std::lock_guard lk(mu_);
  EXPECT_EQ(noted_,
            (std::vector<std::string>{"relay_unreachable: connect 127.0.0.1: Connection refused",
                                      "relay_unreachable: tls 127.0.0.1: wrong version number", "reached"}));
}

TEST_F(EnrollTest, ASettledDeviceIsLookedAtHourlyAndAWakeEndsTheHour) {
  SetInfo(Policy("password"));
  StartLoop();
  ASSERT_TRUE(Eventually([&] { return Attempts() == 1; }));
  ASSERT_TRUE(Eventually([&] { return manual_.load(); }));
  EXPECT_FALSE(offline_.load());
  // A manual device is still asked about after an hour, since enrollOnce does not look at the
  // manual flag.
  ExpectWait(1h);

  // The relay goes away; a queued invitation wakes the loop in the hour.
  SetInfo(InfoError("relay_unreachable"));
  ASSERT_TRUE(clock_.WaitForTimers(1));
  // Twenty minutes in, forty remain until the timer, so only the wake can start this attempt.
  clock_.Advance(20min);
  const std::size_t before = Attempts();
  wake_.Notify();
  ASSERT_TRUE(Eventually([&] { return Attempts() == before + 1; }));
  ASSERT_TRUE(Eventually([&] { return offline_.load(); }));
  ExpectWait(2s);
}

TEST_F(EnrollTest, AnOpenRelayRegistersTheDeviceAndTheLoopThenRests) {
  SetInfo(Policy("open"));
  StartLoop();
  ASSERT_TRUE(Eventually([&] { return settings_->Get().registered; }));
  // finishEnroll saves, logs and then reconnects, so once this count is seen the log line checked
  // below is there.
  ASSERT_TRUE(Eventually([&] { return reconnects_.load() == 1; }));
  EXPECT_TRUE(settings_->Get().enrolled);
  {
    std::lock_guard lk(mu_);
    // Nothing follows the last bar: open registration sends an empty join key.
    EXPECT_EQ(regs_, std::vector<std::string>{"http://127.0.0.1:47300|Atelier|"});
    EXPECT_EQ(info_urls_, std::vector<std::string>{"http://127.0.0.1:47300"});
  }
  EXPECT_TRUE(sink_->Has({"device registered automatically", "how=open"}));
  // Registered: the next look, an hour later, asks the relay nothing.
  ASSERT_TRUE(clock_.WaitForTimers(1));
  clock_.Advance(1h);
  // A new timer means the hourly pass is over, so the counts below include it.
  ASSERT_TRUE(clock_.WaitForTimers(1));
  EXPECT_EQ(Attempts(), 1u);
  EXPECT_EQ(reconnects_.load(), 1);
}

// One attempt, from each starting point.
TEST_F(EnrollTest, OneAttemptTakesItsStepsInOrder) {
  // The defaults describe a fresh device and an open relay whose calls succeed. A case names just
  // the inputs that differ and the results that are not zero, false or empty; settled starts as
  // true. The initialisers must follow the order of these fields.
  struct Case {
    std::string name;
    bool registered = false;
    bool enrolled = false;
    bool pending = false;
    std::optional<Error> invite_answer;  // the relay's answer to the invitation
    net::RelayInfoResult info = Policy("open");
    std::optional<Error> reg_answer;
    bool break_settings = false;
    // What comes of it.
    bool settled = true;
    std::size_t invite_calls = 0, info_calls = 0, reg_calls = 0;
    int reconnects = 0;
    bool registered_after = false;
    bool manual = false;
    bool pending_after = false;
    std::vector<std::string> logs;
  };
  std::vector<Case> cases;
  auto add = [&](Case c) { cases.push_back(std::move(c)); };
  add({.name = "registered", .registered = true, .registered_after = true});
  // The registered check comes before the queue is read, so the invitation stays where it is.
  add({.name = "registered with a queued invitation",
       .registered = true,
       .pending = true,
       .registered_after = true,
       .pending_after = true});
  add({.name = "invitation registers",
       .pending = true,
       .invite_calls = 1,
       .reconnects = 1,
       .registered_after = true,
       .logs = {"how=invite"}});
  add({.name = "invitation, relay unreachable",
       .pending = true,
       .invite_answer = Error("relay_unreachable"),
       .settled = false,
       .invite_calls = 1,
       .pending_after = true});
  // A refused secret is dropped and the attempt goes on to the policy, which registers the device
  // after all.
  add({.name = "invitation refused, then open",
       .pending = true,
       .invite_answer = Error("invite_expired"),
       .invite_calls = 1,
       .info_calls = 1,
       .reg_calls = 1,
       .reconnects = 1,
       .registered_after = true,
       .logs = {"pending invite refused", "how=open"}});
  // Here the refusal ends the attempt: a device enrolled before does not get the open policy, and
  // the manual flag stays clear.
  add({.name = "invitation refused, forgotten device",
       .enrolled = true,
       .pending = true,
       .invite_answer = Error("relay_outdated"),
       .invite_calls = 1,
       .logs = {"pending invite refused"}});
  add({.name = "invitation for a forgotten device",
       .enrolled = true,
       .pending = true,
       .invite_calls = 1,
       .reconnects = 1,
       .registered_after = true});
  add({.name = "forgotten device", .enrolled = true});
  add({.name = "password policy", .info = Policy("password"), .info_calls = 1, .manual = true});
  add({.name = "policy question unreachable",
       .info = InfoError("relay_unreachable"),
       .settled = false,
       .info_calls = 1});
  // A code other than relay_unreachable is final for the attempt, so it is settled and the manual
  // flag set.
  add({.name = "server URL invalid",
       .info = InfoError("server_url_invalid"),
       .info_calls = 1,
       .manual = true,
       .logs = {"automatic registration refused", "server_url_invalid"}});
  add({.name = "open registration refused",
       .reg_answer = Error("registry_full"),
       .info_calls = 1,
       .reg_calls = 1,
       .manual = true,
       .logs = {"automatic registration refused", "registry_full"}});
  add({.name = "open registration unreachable",
       .reg_answer = Error("relay_unreachable"),
       .settled = false,
       .info_calls = 1,
       .reg_calls = 1});
  // The relay took the device, yet the attempt is unsettled and nothing reconnects, because the
  // flag did not reach the disk.
  add({.name = "registration not saved",
       .break_settings = true,
       .settled = false,
       .info_calls = 1,
       .reg_calls = 1,
       .logs = {"failed to save registration"}});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh device for each case.
    std::filesystem::remove(Path("settings.json"));
    settings_ = NewSettingsStore(Path("settings.json"));
    ASSERT_TRUE(settings_->Init().ok());
    if (c.enrolled) {
      // Registered and then unregistered: the first call sets enrolled and the second leaves it
      // set, which is the state of a device the relay forgot.
      ASSERT_TRUE(settings_->SetRegistered(true).ok());
      ASSERT_TRUE(settings_->SetRegistered(false).ok());
    }
    if (c.registered) {
      ASSERT_TRUE(settings_->SetRegistered(true).ok());
    }
    std::filesystem::remove(FilePath());
    relay_ = std::make_shared<testing::FakeInviteRelay>(clock_);
    relay_->registration = {"me", "j1", testing::MustIdentity().Card("Maison")};
    relay_->register_error = c.invite_answer;
    store_ = NewStore();
    ASSERT_TRUE(store_->Init().ok());
    if (c.pending) {
      ASSERT_TRUE(store_->queue(FilledSecret(4)).ok());
    }
    {
      std::lock_guard lk(mu_);
      info_ = c.info;
      reg_error_ = c.reg_answer;
      info_urls_.clear();
      attempts_at_.clear();
      regs_.clear();
    }
    reconnects_ = 0;
    manual_ = false;
    auto sink = std::make_shared<applog::MemorySink>();
    // A sink of its own, so a line from an earlier case cannot satisfy this one.
    applog::Logger case_log(sink, applog::Level::kDebug);

    EnrollDeps d = Deps();
    d.log = &case_log;
    std::optional<app::testing::ScopedWriteFailure> write_failure;
    // The failure covers the attempt alone: the settings and the queue were written before it, and
    // the reset comes before the store is read back.
    if (c.break_settings) write_failure.emplace();
    const bool settled = Block(enrollOnce(d, ctx_));
    write_failure.reset();
    EXPECT_EQ(settled, c.settled);
    EXPECT_EQ(relay_->registers().size(), c.invite_calls);
    if (c.invite_calls) {
      EXPECT_EQ(relay_->registers()[0].secret, FilledSecret(4));
      EXPECT_EQ(relay_->registers()[0].device_name, settings_->Get().device_name);
      EXPECT_EQ(relay_->registers()[0].server_url, settings_->Get().server_url);
    }
    EXPECT_EQ(Attempts(), c.info_calls);
    {
      std::lock_guard lk(mu_);
      EXPECT_EQ(regs_.size(), c.reg_calls);
    }
    EXPECT_EQ(reconnects_.load(), c.reconnects);
    EXPECT_EQ(settings_->Get().registered, c.registered_after);
    if (c.registered_after) {
      EXPECT_TRUE(settings_->Get().enrolled);
    }
    EXPECT_EQ(manual_.load(), c.manual);
    EXPECT_EQ(store_->pendingSecret().has_value(), c.pending_after);
    // What the attempt did to the queue is on disk too.
    auto reloaded = NewStore();
    ASSERT_TRUE(reloaded->Init().ok());
    EXPECT_EQ(reloaded->pendingSecret().has_value(), c.pending_after);
    for (const std::string& line : c.logs) EXPECT_TRUE(sink->Has({line})) << sink->Text();
  }
}

// ---- the application object's side: status shown and pasted invitations ----

class RecordingRelay final : public RelayClient {
 public:
  boost::asio::awaitable<void> Run(runtime::Context) override { co_return; }
  RelayStatus Status() const override { return {"setup", "", {}}; }
  void Reconnect() override { ++reconnects; }
  std::atomic<int> reconnects{0};
};

class AppEnrollTest : public app::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    relay_ = std::make_shared<testing::FakeInviteRelay>(clock_);
    relay_->registration = {"me", "j1", testing::MustIdentity().Card("Maison")};
    App::Options o;
    o.clock = &clock_;
    o.workers = &workers_;
    o.wiring.relay = [this](App&) -> Result<std::shared_ptr<RelayClient>> {
      return std::shared_ptr<RelayClient>(recorder_);
    };
    // The loop is wired (the status depends on it) but the object never runs.
    o.wiring.enroll = [](App& a, runtime::Context c) { return AutoEnrollApp(a, std::move(c)); };
    o.wiring.invites = [this](App& a) -> Result<std::shared_ptr<Invites>> {
      InvitesDeps d = DepsFromApp(a);
      // Everything but the relay is the application's own, so the recorded calls show what
      // AcceptInvite sent.
      d.relay = relay_;
      return std::shared_ptr<Invites>(std::make_shared<InviteStore>(std::move(d)));
    };
    auto made =
        App::New(Path("root"), std::make_shared<applog::Logger>(sink_, applog::Level::kDebug), std::move(o));
    ASSERT_TRUE(made.ok()) << made.error().text();
    app_ = *made;
  }
  void TearDown() override {
    // The application object goes while the threads it was given still run; the pool is stopped
    // and joined after it.
    app_.reset();
    io_.Stop();
    io_.Join();
    TempDirTest::TearDown();
  }
  Status Accept(const std::string& code) {
    return runtime::testing::BlockOn(io_.executor(), AcceptInvite(*app_, runtime::Context::Root(), code));
  }

  runtime::FakeClock clock_;
  runtime::IoPool io_{2};
  runtime::WorkerPool workers_{1};
  std::shared_ptr<applog::MemorySink> sink_ = std::make_shared<applog::MemorySink>();
  std::shared_ptr<testing::FakeInviteRelay> relay_;
  std::shared_ptr<RecordingRelay> recorder_ = std::make_shared<RecordingRelay>();
  std::shared_ptr<App> app_;
};

TEST_F(AppEnrollTest, TheStatusShownWhileEnrolmentIsPending) {
  struct Case {
    bool registered, enrolled, pending, manual, offline;
    std::string status, shown;
  };
  // A row holds the five flags, the relay client's status and the status shown. With no
  // registration, the manual flag turns "offline" back into "setup" (third row), but a queued
  // invitation outweighs it and gives "connecting" (fourth row). In the registered rows the
  // client's status passes through whatever the other flags say.
  const std::vector<Case> cases = {
      {false, false, false, false, false, "setup", "connecting"},
      {false, false, false, false, true, "setup", "offline"},
      {false, false, false, true, true, "setup", "setup"},
      {false, false, true, true, false, "setup", "connecting"},
      {false, false, false, false, true, "offline", "offline"},
      {false, false, false, false, false, "clock_skew", "clock_skew"},
      // Enrolled from here on: the flag is never cleared.
      {false, true, false, false, false, "forgotten", "forgotten"},
      {false, true, false, false, false, "setup", "setup"},
      {false, true, true, false, true, "forgotten", "offline"},
      {false, true, true, false, false, "forgotten", "connecting"},
      {true, true, false, false, true, "online", "online"},
      {true, true, true, false, true, "setup", "setup"},
      {true, true, false, false, false, "connecting", "connecting"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status + " registered=" + std::to_string(c.registered) +
                 " enrolled=" + std::to_string(c.enrolled) + " pending=" + std::to_string(c.pending) +
                 " manual=" + std::to_string(c.manual) + " offline=" + std::to_string(c.offline));
    // Two calls give the wanted pair: with enrolled alone, true and then false leaves registered
    // clear and enrolled set.
    ASSERT_TRUE(app_->settings().SetRegistered(c.enrolled || c.registered).ok());
    ASSERT_TRUE(app_->settings().SetRegistered(c.registered).ok());
    if (c.pending) {
      ASSERT_TRUE(app_->invites().queue(FilledSecret(1)).ok());
    } else {
      // The rows share one application object, so a secret queued by an earlier row must go.
      app_->invites().dropPending(FilledSecret(1));
    }
    app_->enrollManual = c.manual;
    app_->enrollOffline = c.offline;
    EXPECT_EQ(app_->EnrollStatus(c.status), c.shown);
    // An invitation makes enrolment automatic even for a forgotten or manual device. Without one,
    // a device that was never enrolled qualifies until the manual flag is set.
    const bool auto_expected = !c.registered && (c.pending || (!c.enrolled && !c.manual));
    EXPECT_EQ(app_->EnrollAuto(), auto_expected);
  }
}

TEST_F(AppEnrollTest, RetryingNowWakesTheLoopAndANewAddressForgetsWhatTheFormerRelaySaid) {
  auto bus = app_->bus().Subscribe();
  app_->enrollManual = true;
  app_->enrollOffline = true;
  // "Retry now": the same relay, whose refusal still holds.
  RetryEnrollNow(*app_, false);
  // TryConsume takes the signal, so the same check after the second call needs a second
  // notification.
  EXPECT_TRUE(app_->enrollWake().TryConsume());
  EXPECT_TRUE(bus.signal->TryConsume());
  EXPECT_TRUE(app_->enrollManual.load());
  EXPECT_TRUE(app_->enrollOffline.load());
  // A new address: nothing is known of that relay yet.
  RetryEnrollNow(*app_, true);
  EXPECT_TRUE(app_->enrollWake().TryConsume());
  EXPECT_TRUE(bus.signal->TryConsume());
  EXPECT_FALSE(app_->enrollManual.load());
  EXPECT_FALSE(app_->enrollOffline.load());
  EXPECT_EQ(app_->EnrollStatus("setup"), "connecting");
}

TEST_F(AppEnrollTest, AnUnreadableCodeIsRefusedAndNothingIsKept) {
  const std::string good = seal::InviteCode(FilledSecret(3));
  // These miss the form in different ways: nothing, a plain word, one character cut off, one
  // added, the right length (12 + 43 = 55) in characters the code does not allow, one such
  // character in the middle, and text after a valid code.
  const std::vector<std::string> bad = {
      "",
      "hello",
      good.substr(0, 54),
      good + "x",
      "vumo-invite-" + std::string(43, '+'),
      good.substr(0, 20) + "/" + good.substr(21),
      good + " and more",
  };
  app_->enrollManual = true;
  for (const std::string& code : bad) {
    SCOPED_TRACE(code);
    Status st = Accept(code);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().code(), "invite_code_invalid");
  }
  EXPECT_FALSE(app_->invites().pendingSecret());
  EXPECT_FALSE(app_->enrollWake().TryConsume());
  EXPECT_TRUE(app_->enrollManual.load());
  EXPECT_FALSE(std::filesystem::exists(app_->root() + "/invites.json"));
}

TEST_F(AppEnrollTest, AnUnregisteredDeviceQueuesThePastedInvitationAndWakesTheLoop) {
  app_->enrollManual = true;
  auto bus = app_->bus().Subscribe();
  // A whole link with blanks and a line end around it is accepted; the code is the part after the
  // "#".
  ASSERT_TRUE(Accept("  https://relay.example.net/i#" + seal::InviteCode(FilledSecret(3)) + "\n").ok());
  EXPECT_EQ(app_->invites().pendingSecret(), FilledSecret(3));
  EXPECT_FALSE(app_->enrollManual.load());
  EXPECT_TRUE(app_->enrollWake().TryConsume());
  EXPECT_TRUE(bus.signal->TryConsume());
  EXPECT_TRUE(relay_->registers().empty());
  EXPECT_EQ(recorder_->reconnects.load(), 0);

  // A second code before the loop used the first replaces it.
  ASSERT_TRUE(Accept(seal::InviteCode(FilledSecret(4))).ok());
  EXPECT_EQ(app_->invites().pendingSecret(), FilledSecret(4));
  // Taken here so the later check sees only a wake from the failed call.
  EXPECT_TRUE(app_->enrollWake().TryConsume());

  // A queue that cannot be written: the error, no wake, the flag kept.
  app_->enrollManual = true;
  Status st = [&] {
    // The failure ends with this scope, once the call has returned.
    app::testing::ScopedWriteFailure write_failure;
    return Accept(seal::InviteCode(FilledSecret(5)));
  }();
  EXPECT_FALSE(st.ok());
  EXPECT_FALSE(app_->enrollWake().TryConsume());
  EXPECT_TRUE(app_->enrollManual.load());
}

TEST_F(AppEnrollTest, ARegisteredDeviceRegistersWithThePastedInvitationAtOnce) {
  SettingsUpdate u;
  u.device_name = "Atelier";
  ASSERT_TRUE(app_->settings().Update(u).ok());
  ASSERT_TRUE(app_->settings().SetRegistered(true).ok());
  auto bus = app_->bus().Subscribe();
  ASSERT_TRUE(Accept(seal::InviteCode(FilledSecret(6))).ok());
  // The registered path calls the relay directly and leaves the queue and the wake alone, as the
  // last checks of this part show.
  ASSERT_EQ(relay_->registers().size(), 1u);
  EXPECT_EQ(relay_->registers()[0].secret, FilledSecret(6));
  EXPECT_EQ(relay_->registers()[0].device_name, "Atelier");
  EXPECT_EQ(relay_->registers()[0].server_url, app_->settings().Get().server_url);
  EXPECT_EQ(recorder_->reconnects.load(), 1);
  EXPECT_TRUE(bus.signal->TryConsume());
  EXPECT_EQ(app_->invites().Joining().size(), 1u);
  EXPECT_FALSE(app_->invites().pendingSecret());
  EXPECT_FALSE(app_->enrollWake().TryConsume());

  // A refusal comes back as it is, without a reconnect.
  relay_->register_error = Error("invite_used");
  Status st = Accept(seal::InviteCode(FilledSecret(7)));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().code(), "invite_used");
  EXPECT_EQ(recorder_->reconnects.load(), 1);
}

TEST_F(AppEnrollTest, AStoreFileThatDoesNotDecodeStopsStartUp) {
  const std::string root = Path("broken");
  std::filesystem::create_directories(root);
  // This is valid JSON, so the start fails on the shape of its contents, not on its syntax.
  WriteAll(root + "/invites.json", "{\"created\": {}}");
  App::Options o;
  o.clock = &clock_;
  o.workers = &workers_;
  o.wiring.invites = [](App& a) { return NewAppInvites(a); };
  auto made = App::New(root, std::make_shared<applog::Logger>(sink_, applog::Level::kDebug), std::move(o));
  EXPECT_FALSE(made.ok());
  // A failed start must leave the file as it was, not replace it with an empty store.
  EXPECT_EQ(ReadAll(root + "/invites.json"), "{\"created\": {}}");
}

}  // namespace
}  // namespace vumo::app::invites
