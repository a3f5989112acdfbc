/*
 * Runs a real application against fakes, with a fake clock and real I/O threads. The wiring hands
 * the fixture's own fakes to the application; its calls reach them on the I/O threads and are
 * recorded there, while the test thread sets answers and waits for records, so shared state sits
 * behind mutexes or atomics. StartApp builds and spawns the application and returns once its
 * scheduler is called. TearDown stops it, lets its tasks run out and only then stops the threads,
 * in that order.
 */
#pragma once
// A running application object whose neighbours record what it asks of
// them: a relay that keeps every envelope sent, a direct-link state with
// settable answers, and pairing, one-time exchange, invitations and family
// that note each call. Other devices are identities whose cards the test
// puts in the book; they make hellos as a real device would.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/common/test_tempdir.hpp"
#include "app/core/app.hpp"
#include "applog/memory_sink.hpp"
#include "protocol/test_identity.hpp"
#include "runtime/eventually.hpp"
#include "runtime/testing.hpp"
#include "seal/hello.hpp"

namespace vumo::app::peertest {

using namespace std::chrono_literals;

// Notes in order, and lets the test wait for one.
class Notes {
 public:
  // Called from the application's threads as well as the test's; the notify wakes WaitFor, which
  // then counts again.
  void Add(std::string s) {
    std::lock_guard lk(mu_);
    notes_.push_back(std::move(s));
    cv_.notify_all();
  }
  // Returns a copy, so the test can compare it while more notes arrive.
  std::vector<std::string> Get() {
    std::lock_guard lk(mu_);
    return notes_;
  }
  // WaitFor and Count look only at the notes still held, so after this they count from zero.
  void Clear() {
    std::lock_guard lk(mu_);
    notes_.clear();
  }
  int Count(const std::string& s) {
    std::lock_guard lk(mu_);
    return static_cast<int>(std::count(notes_.begin(), notes_.end(), s));
  }
  // Waits (bounded) until the note has been added at least n times.
  bool WaitFor(const std::string& s, int n = 1) {
    std::unique_lock lk(mu_);
    // The 20 s are real time, not the fake clock's, so a note that never comes ends in false
    // without anyone advancing the clock.
    return cv_.wait_for(lk, 20s, [&] { return std::count(notes_.begin(), notes_.end(), s) >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> notes_;
};

// Stands in for the relay connection. Each call is counted or kept under mu_, and cv_ wakes the
// bounded waits, which check running totals: a wait for n is met at once if n was reached earlier.
class FakeRelay final : public RelayClient {
 public:
  // The event is never set, so this wait ends only through ctx, and the relay looks like one that
  // stays up as long as the application runs.
  boost::asio::awaitable<void> Run(runtime::Context ctx) override {
    runtime::Event never;
    (void)co_await never.Wait(ctx);
  }
  // The count goes up and the word is copied under one lock, so a test woken by WaitStatusReads
  // can change the word without altering the reading it waited for.
  RelayStatus Status() const override {
    std::lock_guard lk(mu_);
    ++status_reads_;
    cv_.notify_all();
    return {word_, "", {}};
  }
  // Waits (bounded) until Status has been read n times in all.
  bool WaitStatusReads(int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 20s, [&] { return status_reads_ >= n; });
  }
  // Hook and gate are taken under the lock, but the wait and the hook run without it. Holding the
  // mutex across the co_await would block the test's own calls, and the coroutine may resume on
  // another thread, which must not unlock it. The hook may call back into this relay for the same
  // reason.
  boost::asio::awaitable<vumo::Status> Send(const runtime::Context& ctx, protocol::Envelope env) override {
    std::function<void(const protocol::Envelope&)> hook;
    std::shared_ptr<runtime::Event> gate;
    {
      std::lock_guard lk(mu_);
      hook = on_send_;
      // Taking the gate out makes it hold one send only; the sends after it pass straight through.
      gate = std::exchange(hold_next_, nullptr);
      if (gate) ++held_;
      cv_.notify_all();
    }
    // A held send stays on its way until the test lets it go.
    if (gate) (void)co_await gate->Wait(ctx);
    // What happens while the envelope is on its way.
    if (hook) hook(env);
    // The envelope is recorded even when the send then fails. fail_sends_ is read only here, so a
    // FailSends made by the hook, or while the send is held, still decides this answer.
    std::lock_guard lk(mu_);
    sent_.push_back(std::move(env));
    cv_.notify_all();
    if (fail_sends_) co_return Error("relay_offline");
    co_return Ok();
  }
  boost::asio::awaitable<Result<std::string>> Observed(const runtime::Context&, bool ipv6) override {
    std::lock_guard lk(mu_);
    // Counted before the address is looked at, so failed calls count too.
    observed_calls_++;
    const auto& r = ipv6 ? v6_ : v4_;
    if (r.empty()) co_return Error("relay_unreachable");
    co_return r;
  }

  // Ignores the time allowed and answers at once with the value set by SetAlive.
  boost::asio::awaitable<bool> Alive(runtime::Duration) override {
    std::lock_guard lk(mu_);
    co_return alive_;
  }
  void Reconnect() override {
    std::lock_guard lk(mu_);
    ++reconnects_;
    cv_.notify_all();
  }
  void SetAlive(bool alive) {
    std::lock_guard lk(mu_);
    alive_ = alive;
  }
  // Waits (bounded) until Reconnect has been called n times in all.
  bool WaitReconnects(int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 20s, [&] { return reconnects_ >= n; });
  }
  int Reconnects() {
    std::lock_guard lk(mu_);
    return reconnects_;
  }

  void SetWord(std::string w) {
    std::lock_guard lk(mu_);
    word_ = std::move(w);
  }
  void FailSends(bool fail) {
    std::lock_guard lk(mu_);
    fail_sends_ = fail;
  }
  // Runs in every Send, before the envelope counts as sent.
  void OnSend(std::function<void(const protocol::Envelope&)> hook) {
    std::lock_guard lk(mu_);
    on_send_ = std::move(hook);
  }
  // The next Send waits for the returned event before it counts as sent.
  std::shared_ptr<runtime::Event> HoldNextSend() {
    // Calling this again before a send has taken the first event replaces it, and the first event
    // then holds nothing. The test sets the returned event to let the send go on.
    std::lock_guard lk(mu_);
    hold_next_ = std::make_shared<runtime::Event>();
    return hold_next_;
  }
  // Waits (bounded) until a held send is waiting.
  bool WaitHeld() {
    // held_ only grows, so this tells whether a send has been held at some time, not whether one
    // is held now.
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 20s, [&] { return held_ > 0; });
  }
  // "" makes that family's call fail.
  void SetObserved(std::string v4, std::string v6) {
    std::lock_guard lk(mu_);
    v4_ = std::move(v4);
    v6_ = std::move(v6);
  }
  int ObservedCalls() {
    std::lock_guard lk(mu_);
    return observed_calls_;
  }
  std::vector<protocol::Envelope> Sent() {
    std::lock_guard lk(mu_);
    return sent_;
  }
  std::vector<protocol::Envelope> SentOf(std::string_view type, std::string_view to = {}) {
    // Sent returns a copy, so the filtering runs without the lock. An empty `to` matches every
    // receiver.
    std::vector<protocol::Envelope> out;
    for (auto& e : Sent()) {
      if (e.type == type && (to.empty() || e.to == to)) out.push_back(e);
    }
    return out;
  }
  // Waits (bounded) until n envelopes of the type (to the device, when
  // given) have been sent.
  bool WaitSent(std::string_view type, std::string_view to = {}, std::size_t n = 1) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 20s, [&] {
      std::size_t c = 0;
      // Adds one for each envelope that matches, since the condition counts as 0 or 1.
      for (auto& e : sent_) c += e.type == type && (to.empty() || e.to == to);
      return c >= n;
    });
  }
  // Forgets the envelopes, so WaitSent counts from zero again; the totals of status reads,
  // reconnects and observed calls go on.
  void Clear() {
    std::lock_guard lk(mu_);
    sent_.clear();
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  // Mutable, like the mutex and the condition variable, because the const Status counts its own
  // calls.
  mutable int status_reads_ = 0;
  std::string word_ = "online";
  bool fail_sends_ = false;
  bool alive_ = true;
  int reconnects_ = 0;
  std::string v4_, v6_;
  int observed_calls_ = 0;
  std::vector<protocol::Envelope> sent_;
  std::function<void(const protocol::Envelope&)> on_send_;
  std::shared_ptr<runtime::Event> hold_next_;
  int held_ = 0;
};

// Stands in for the direct links. Questions are answered from values the test sets, under mu_;
// commands change nothing and only leave a note. Notes has its own lock and is held by reference,
// so it must outlive this object.
class FakeDirect final : public DirectLink {
 public:
  explicit FakeDirect(Notes& n) : notes_(n) {}
  int listenPort() const override {
    std::lock_guard lk(mu_);
    return port_;
  }
  std::optional<protocol::DirectInfo> info() override {
    std::lock_guard lk(mu_);
    return info_;
  }
  std::vector<std::string> globals() override {
    std::lock_guard lk(mu_);
    return globals_;
  }
  // Recognisable: sorted, duplicates collapsed.
  std::vector<std::string> normalizePublic(std::vector<std::string> a) const override {
    // Sorting comes first because unique only joins equal neighbours: b, a, b becomes a, b, b and
    // then a, b.
    std::sort(a.begin(), a.end());
    a.erase(std::unique(a.begin(), a.end()), a.end());
    return a;
  }
  bool setPublic(std::vector<std::string> a) override {
    std::lock_guard lk(mu_);
    // Compared before the move replaces the old list. Order matters here, so a, b after b, a
    // counts as a change, and a first call with an empty list does not.
    const bool changed = a != public_;
    public_ = std::move(a);
    return changed;
  }
  void touch(const std::string& id) override { notes_.Add("touch " + id); }
  void clearFailure(const std::string& id) override { notes_.Add("clear " + id); }
  void readyReset(const std::string& id) override { notes_.Add("reset " + id); }
  void killMuxSessions(const std::string& id) override { notes_.Add("kill " + id); }
  void dropMuxSessions(const std::string& id) override { notes_.Add("drop " + id); }
  void forgetFailures() override { notes_.Add("forget failures"); }
  std::vector<std::string> readyIds() const override {
    std::lock_guard lk(mu_);
    return ready_;
  }
  void wakeReady() override { notes_.Add("wake ready"); }
  // Each link, by device id and path, that the test accepts is noted.
  void killLinksWhere(const std::function<bool(std::string_view)>& which, bool reset) override {
    // The links are copied so that `which` runs without the lock; it could otherwise deadlock by
    // calling VumoPath. A link that is noted stays in links_, so a second call notes it again.
    std::vector<std::pair<std::string, std::string>> links;
    {
      std::lock_guard lk(mu_);
      links = links_;
    }
    for (const auto& [id, path] : links) {
      if (which(path)) notes_.Add((reset ? "reset link " : "kill link ") + id);
    }
  }
  // The path of the device's link among those set.
  std::string VumoPath(std::string_view id) const override {
    std::lock_guard lk(mu_);
    // The first link set for the device wins; a device without one gets an empty path.
    for (const auto& [device, path] : links_) {
      if (device == id) return path;
    }
    return "";
  }
  boost::asio::awaitable<void> handleDirectOpen(std::string from) override {
    // The note is made when the coroutine is awaited, not when it is called. `from` is taken by
    // value so that it lives in the frame until then.
    notes_.Add("direct open " + from);
    co_return;
  }

  void Listen(int port, std::optional<protocol::DirectInfo> info) {
    std::lock_guard lk(mu_);
    port_ = port;
    info_ = std::move(info);
  }
  void SetGlobals(std::vector<std::string> g) {
    std::lock_guard lk(mu_);
    globals_ = std::move(g);
  }
  void SetReady(std::vector<std::string> ids) {
    std::lock_guard lk(mu_);
    ready_ = std::move(ids);
  }
  void SetLinks(std::vector<std::pair<std::string, std::string>> links) {
    std::lock_guard lk(mu_);
    links_ = std::move(links);
  }
  std::vector<std::string> Public() {
    std::lock_guard lk(mu_);
    return public_;
  }

 private:
  Notes& notes_;
  mutable std::mutex mu_;
  int port_ = 0;
  std::optional<protocol::DirectInfo> info_;
  std::vector<std::string> globals_;
  std::vector<std::string> public_;
  std::vector<std::string> ready_;
  std::vector<std::pair<std::string, std::string>> links_;
};

// Notes only the envelope's type or the error code, so a test can tell which entry point was used
// but not what the body held.
class FakePairing final : public Pairing {
 public:
  explicit FakePairing(Notes& n) : notes_(n) {}
  void Handle(const protocol::Envelope& env) override { notes_.Add("pairing " + env.type); }
  void HandleError(const std::string& code) override { notes_.Add("pairing error " + code); }
  void deliverPairCode(const protocol::Envelope& env) override { notes_.Add("pair code " + env.type); }
  void forgetPairCodes() override { notes_.Add("forget pair codes"); }

 private:
  Notes& notes_;
};

// Notes each offer before answering, so a test sees that it was asked even when it declines. All
// three handlers give the same answer, the value of `claims`.
class FakeOnce final : public Once {
 public:
  explicit FakeOnce(Notes& n) : notes_(n) {}
  bool Handle(const protocol::Envelope& env) override {
    notes_.Add("once " + env.type);
    return claims;
  }
  bool HandleJoinError(const std::string& code) override {
    notes_.Add("once join error " + code);
    return claims;
  }
  bool HandleUndeliverable(const std::string& to) override {
    notes_.Add("once undeliverable " + to);
    return claims;
  }
  // Atomic because the test may flip it while the application's threads are reading it.
  std::atomic<bool> claims{false};

 private:
  Notes& notes_;
};

class FakeInvites final : public Invites {
 public:
  explicit FakeInvites(Notes& n) : notes_(n) {}
  Status Init() override { return Ok(); }
  boost::asio::awaitable<void> Handle(protocol::Envelope env) override {
    notes_.Add("invites " + env.type);
    co_return;
  }
  std::vector<std::string> InviterIDs() const override {
    std::lock_guard lk(mu_);
    return inviters_;
  }
  boost::asio::awaitable<void> vumoOnline(std::string id) override {
    notes_.Add("invites online " + id);
    co_return;
  }
  boost::asio::awaitable<void> Sync(runtime::Context ctx) override {
    // The context is checked when the body starts to run, so the note tells whether it was already
    // cancelled by then, not whether it was cancelled later.
    notes_.Add(ctx.Cancelled() ? "sync cancelled" : "sync");
    co_return;
  }
  void SetInviters(std::vector<std::string> ids) {
    std::lock_guard lk(mu_);
    inviters_ = std::move(ids);
  }

 private:
  Notes& notes_;
  mutable std::mutex mu_;
  std::vector<std::string> inviters_;
};

// Answers helloFor from what the test shared and notes what the application reports back. The map
// has its own lock because Share runs on the test's thread and helloFor on the application's.
class FakeFamily final : public Family {
 public:
  explicit FakeFamily(Notes& n) : notes_(n) {}
  Status Init() override { return Ok(); }
  std::optional<protocol::FamilyHello> helloFor(std::string_view id) const override {
    std::lock_guard lk(mu_);
    auto it = share_.find(std::string(id));
    // A device for which nothing was shared gets no family part, which is the state of every
    // device until Share is called.
    if (it == share_.end()) return std::nullopt;
    return it->second;
  }
  void heard(const std::string& id, const std::optional<protocol::FamilyHello>& f) override {
    // A hello without a family part is noted as "heard", the id and "none", so its absence can be
    // waited for like a value.
    notes_.Add("heard " + id + " " + (f ? f->common : "none"));
  }
  void release(const std::string& id) override { notes_.Add("release " + id); }
  void Share(const std::string& id, protocol::FamilyHello f) {
    std::lock_guard lk(mu_);
    // Sharing again for the same device replaces the earlier value.
    share_[id] = std::move(f);
  }

 private:
  Notes& notes_;
  mutable std::mutex mu_;
  std::map<std::string, protocol::FamilyHello> share_;
};

class FakeShares final : public ShareStore {
 public:
  explicit FakeShares(Notes& n) : notes_(n) {}
  Status Init() override { return Ok(); }
  Status RemoveVumo(std::string_view id) override {
    // Noted before `fail` is looked at, so a removal that answers io_error leaves its note as
    // well.
    notes_.Add("shares remove " + std::string(id));
    return fail ? Status(Error("io_error")) : Status(Ok());
  }
  std::atomic<bool> fail{false};

 private:
  Notes& notes_;
};

// Another device: its identity and card.
struct Peer {
  protocol::Identity identity;
  protocol::Card card;

  static Peer New(const std::string& name) {
    protocol::Identity id = protocol::testing::MustNewIdentity();
    // The card is made while the identity is still whole; the return below moves the identity
    // away.
    protocol::Card c = id.Card(name);
    return Peer{std::move(id), std::move(c)};
  }
  const std::string& id() const { return card.id; }

  // A hello from this device to the device of card `to`, sealed for it.
  protocol::Envelope SealedHello(const protocol::Card& to, std::vector<std::string> features, bool ask_reply,
                                 std::optional<protocol::DirectInfo> direct = std::nullopt,
                                 std::optional<protocol::FamilyHello> family = std::nullopt) const {
    // The direct and family parts travel only inside the sealed part, while features and ask_reply
    // stand beside it in the hello. Sealing needs the receiver's card, so the hello is made for
    // that one device.
    auto sealed = seal::SealHelloWith(identity, to, direct, family);
    // A failure here ends the whole test process, not just the running test.
    if (!sealed) std::abort();
    protocol::Hello h;
    h.features = std::move(features);
    h.ask_reply = ask_reply;
    h.salt.assign(sealed->salt.begin(), sealed->salt.end());
    h.sealed = sealed->sealed;
    return FromHere("hello", to.id, h);
  }
  template <json::Record T>
  protocol::Envelope FromHere(std::string type, std::string to, const T& body) const {
    protocol::Envelope e = protocol::NewEnvelope(std::move(type), std::move(to), body);
    // NewEnvelope is not given a sender, so the peer's id is filled in here, as if the envelope
    // had come from that device.
    e.from = id();
    return e;
  }
};

// Leaves `from` untouched, unlike FromHere, because the message comes from the relay itself and
// not from another device.
inline protocol::Envelope FromRelay(std::string type, json::Value body) {
  protocol::Envelope e;
  e.type = std::move(type);
  e.body = std::move(body);
  return e;
}

inline protocol::Envelope PresenceOf(std::map<std::string, bool> online) {
  return FromRelay("presence", json::ToJson(protocol::Presence{std::move(online)}));
}

class PeerAppTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    testing::TempDirTest::SetUp();
    log_ = std::make_shared<applog::Logger>(sink_, applog::Level::kDebug);
  }
  void TearDown() override {
    // A test may have stopped the application itself, and running_ keeps it from being stopped
    // twice. DrainApp needs the I/O threads still turning, so it comes before io_.Stop, and the
    // folder goes last, when no thread is left to write into it.
    if (running_) StopApp();
    DrainApp();
    // Tasks of the application may still be writing into the folder.
    workers_.Join();
    io_.Stop();
    io_.Join();
    testing::TempDirTest::TearDown();
  }

  // Each maker ignores the application it is given and returns the fixture's own object, so the
  // test holds the very fake the application calls. Two applications built in one test therefore
  // share their fakes and notes.
  Wiring FakeWiring() {
    Wiring w;
    w.relay = [this](App&) -> Result<std::shared_ptr<RelayClient>> {
      return std::shared_ptr<RelayClient>(relay_);
    };
    w.direct = [this](App&) -> Result<std::shared_ptr<DirectLink>> {
      return std::shared_ptr<DirectLink>(direct_);
    };
    w.pairing = [this](App&) -> Result<std::shared_ptr<Pairing>> {
      return std::shared_ptr<Pairing>(pairing_);
    };
    w.once = [this](App&) -> Result<std::shared_ptr<Once>> { return std::shared_ptr<Once>(once_); };
    w.invites = [this](App&) -> Result<std::shared_ptr<Invites>> {
      return std::shared_ptr<Invites>(invites_);
    };
    w.family = [this](App&) -> Result<std::shared_ptr<Family>> { return std::shared_ptr<Family>(family_); };
    w.shares = [this](App&) -> Result<std::shared_ptr<ShareStore>> {
      return std::shared_ptr<ShareStore>(shares_);
    };
    w.close_share_sessions = [this](App&, const std::string& id) { notes_.Add("sessions " + id); };
    return w;
  }

  // Builds an application on the fakes (adjusted by `more`), not running.
  std::shared_ptr<App> Build(std::function<void(Wiring&)> more = nullptr, const std::string& root = "root") {
    Wiring w = FakeWiring();
    if (more) more(w);
    // Set after `more` has run, so an adjustment cannot replace it: StartApp depends on
    // scheduling_ being set from here.
    w.schedule = [this](App& a, runtime::Context ctx) -> boost::asio::awaitable<void> {
      scheduling_.Set(true);
      // This lambda is a plain function that returns the coroutine of Kicks, so scheduling_ is set
      // at the call, before the coroutine is awaited, and the frame does not depend on the lambda
      // object.
      return Kicks(a, std::move(ctx));
    };
    App::Options o;
    o.clock = &clock_;
    o.workers = &workers_;
    o.wiring = std::move(w);
    auto made = App::New(Path(root), log_, std::move(o));
    EXPECT_TRUE(made.ok()) << made.error().text();
    // On failure the test is marked failed and the caller gets null, which it has to check as
    // StartApp does.
    return made ? *made : nullptr;
  }

  // Builds the application and runs it until the scheduler is reached.
  void StartApp(std::function<void(Wiring&)> more = nullptr, bool headless = false) {
    app_ = Build(std::move(more));
    ASSERT_TRUE(app_);
    if (headless) app_->SetHeadless({});
    // Runs after the build and before the spawn, so callbacks are in place before the
    // application's own tasks can use them.
    if (before_run_) before_run_(*app_);
    me_ = app_->identity().Card("Me");
    ctx_ = runtime::Context::Root(clock_);
    // Set before the spawn, so TearDown stops the application even if the test fails right after.
    running_ = true;
    // The strand keeps Run's own steps from overlapping, though the pool has four threads. The
    // task holds copies of the application pointer and the context, and that pointer is one of
    // those DrainApp waits to see released.
    boost::asio::co_spawn(
        boost::asio::make_strand(io_.executor()),
        [app = app_, ctx = ctx_, done = &run_done_]() -> boost::asio::awaitable<void> {
          co_await app->Run(ctx);
          done->Set(true);
        },
        boost::asio::detached);
    // Blocks until the application has called the schedule maker, so the test body starts with the
    // application past its start-up.
    scheduling_.Get();
  }
  boost::asio::awaitable<void> Kicks(App& a, runtime::Context ctx) {
    for (;;) {
      Status st = co_await a.kick().Wait(ctx);
      // Ends when the context does; until then each kick that is received adds one to kicks_,
      // which tests can read.
      if (!st.ok()) break;
      kicks_.fetch_add(1);
    }
  }
  // Run returns before the tasks the application spawned have ended (a
  // share session still closing its pipe at shutdown, say), and each holds
  // the application. Stopping the I/O threads under them would leave their
  // frames, and the application with them, to be torn down with the I/O
  // context, or never: the tasks are let run out first, the clock moving on
  // for those that wait on it, and the application goes while the threads
  // still run.
  void DrainApp() {
    if (!app_) return;
    // One reference is app_ itself, so a count of 1 means that no task holds the application any
    // more. At most 250 rounds of 20 ms make about 5 s of real time, while the fake clock moves on
    // by up to 250 s. After that app_ is let go whatever the count.
    for (int i = 0; i < 250 && app_.use_count() > 1; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      clock_.Advance(std::chrono::seconds(1));
    }
    app_.reset();
  }
  void StopApp() {
    ctx_.Cancel(Error("test_over"));
    // Some tasks end only when their timers fire, so the clock moves on 1 s after each 20 ms
    // without a result, up to 100 times. If Run has already returned, the clock is not moved at
    // all.
    for (int i = 0; i < 100 && !run_done_.WaitFor(20ms); ++i) clock_.Advance(1s);
    run_done_.Get();
    running_ = false;
  }

  // Puts the new device's card in the application's book, so StartApp must have run first: app_ is
  // null before that.
  Peer Linked(const std::string& name) {
    Peer p = Peer::New(name);
    EXPECT_TRUE(app_->vumos().Add(p.card).ok());
    return p;
  }

  template <class Pred>
  static bool Eventually(Pred&& pred) {
    return runtime::testing::Eventually(std::forward<Pred>(pred));
  }
  std::string LogText() { return sink_->Text(); }

  std::function<void(App&)> before_run_;
  // Declared before the fakes, which keep a reference to it: members are destroyed in reverse
  // order, so the notes outlast them.
  Notes notes_;
  std::shared_ptr<FakeRelay> relay_ = std::make_shared<FakeRelay>();
  std::shared_ptr<FakeDirect> direct_ = std::make_shared<FakeDirect>(notes_);
  std::shared_ptr<FakePairing> pairing_ = std::make_shared<FakePairing>(notes_);
  std::shared_ptr<FakeOnce> once_ = std::make_shared<FakeOnce>(notes_);
  std::shared_ptr<FakeInvites> invites_ = std::make_shared<FakeInvites>(notes_);
  std::shared_ptr<FakeFamily> family_ = std::make_shared<FakeFamily>(notes_);
  std::shared_ptr<FakeShares> shares_ = std::make_shared<FakeShares>(notes_);
  std::shared_ptr<applog::MemorySink> sink_ = std::make_shared<applog::MemorySink>();
  std::shared_ptr<applog::Logger> log_;
  // The application gets plain pointers to the clock and the worker pool, so both stand before
  // app_ and are destroyed after it.
  runtime::FakeClock clock_;
  // With four threads the application can call the fakes at the same time, which is why they lock
  // even for simple reads.
  runtime::IoPool io_{4};
  runtime::WorkerPool workers_{2};
  std::shared_ptr<App> app_;
  protocol::Card me_;
  runtime::Context ctx_ = runtime::Context::Background();
  bool running_ = false;
  runtime::testing::Slot<bool> scheduling_;
  // The running task writes here through a plain pointer, so the fixture must not go away before
  // Run has returned; StopApp waits for that.
  runtime::testing::Slot<bool> run_done_;
  // Raised on an I/O thread and read by the test, hence atomic.
  std::atomic<int> kicks_{0};
};

}  // namespace vumo::app::peertest
