// The relay client against a real vumo-relay process: URL forms, the status
// words and back-off of the connection loop (on an injected clock), paced
// sends, the ping, restarts, relay pipes, every HTTP call and relay TLS.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "app/common/test_tempdir.hpp"
#include "app/net/relay_client.hpp"
#include "app/net/relay_tls.hpp"
#include "applog/log.hpp"
#include "applog/memory_sink.hpp"
#include "crypto/cert.hpp"
#include "crypto/encoding.hpp"
#include "crypto/hash.hpp"
#include "crypto/random.hpp"
#include "protocol/test_identity.hpp"
#include "relay_testing/client.hpp"
#include "runtime/eventually.hpp"
#include "runtime/executor.hpp"
#include "runtime/testing.hpp"
#include "seal/invite.hpp"

namespace vumo::app::net {

// A body for test envelopes.
struct Note {
  std::int64_t n = 0;
};
VUMO_JSON_FIELDS(Note, json::F("n", &R::n))

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using relay::testing::Http;
using relay::testing::RelayProcess;
using relay::testing::TestDevice;
using relay::testing::WsClient;

// Real time allowed for anything the test waits for.
// Generous: the bound only turns a hang into a failure, and a loaded
// machine running many test programs at once can be slow to schedule us.
constexpr auto kBound = 60s;

// A fake clock that also knows for how long each pending timer was armed,
// so that a test can wait until one particular wait has begun (a pause of
// 2 s, the ping's 15 s) before it moves time on, instead of guessing when
// the task got there.
class WatchedClock final : public runtime::Clock {
 public:
  explicit WatchedClock(runtime::WallTime wall) : fake_(wall) {}

  runtime::SteadyTime Now() override { return fake_.Now(); }
  runtime::WallTime WallNow() override { return fake_.WallNow(); }
  std::unique_ptr<runtime::Timer> CallAt(runtime::SteadyTime at, std::function<void()> fn) override {
    std::uint64_t id = 0;
    {
      std::lock_guard lk(mu_);
      id = next_id_++;
      armed_.emplace(id, at - fake_.Now());
      cv_.notify_all();
    }
    auto inner = fake_.CallAt(at, [this, id, fn = std::move(fn)] {
      Forget(id);
      fn();
    });
    return std::make_unique<Handle>(this, id, std::move(inner));
  }

  void Advance(runtime::Duration d) { fake_.Advance(d); }
  void SetWall(runtime::WallTime t) { fake_.SetWall(t); }
  // Waits (real time, bounded) until a timer armed for exactly d is pending.
  bool WaitForWait(runtime::Duration d) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, kBound, [&] {
      return std::any_of(armed_.begin(), armed_.end(), [&](const auto& a) { return a.second == d; });
    });
  }

 private:
  class Handle final : public runtime::Timer {
   public:
    Handle(WatchedClock* clock, std::uint64_t id, std::unique_ptr<runtime::Timer> inner)
        : clock_(clock), id_(id), inner_(std::move(inner)) {}
    ~Handle() override { Cancel(); }
    void Cancel() override {
      inner_->Cancel();
      clock_->Forget(id_);
    }

   private:
    WatchedClock* clock_;
    std::uint64_t id_;
    std::unique_ptr<runtime::Timer> inner_;
  };

  void Forget(std::uint64_t id) {
    std::lock_guard lk(mu_);
    armed_.erase(id);
    cv_.notify_all();
  }

  runtime::FakeClock fake_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::uint64_t, runtime::Duration> armed_;
  std::uint64_t next_id_ = 0;
};

class RelayClientTest : public app::testing::TempDirTest {
 protected:
  void TearDown() override {
    if (relay_ && relay_->Running()) ::kill(relay_->pid(), SIGCONT);
    if (sends_ctx_) sends_ctx_->Cancel(Error("shutdown"));
    StopLoop();
    client_.reset();
    if (HasFailure()) std::cerr << "client log:\n" << lines_->Text();
    if (HasFailure() && relay_) std::cerr << "relay log:\n" << relay_->log();
    relay_.reset();
    TempDirTest::TearDown();
  }

  void StartRelay(std::vector<std::string> args = {}) {
    relay_ = std::make_unique<RelayProcess>(VUMO_RELAY_BIN, std::move(args));
    auto st = relay_->Start();
    ASSERT_TRUE(st.ok()) << st.error().text();
  }
  int port() const { return relay_->port(); }
  std::string RelayURL() const { return "http://127.0.0.1:" + std::to_string(port()); }

  // The settings file as given: the store keeps server_url as it finds it.
  void WriteSettings(const std::string& server_url, bool registered) {
    json::Value v = {{"server_url", server_url}, {"device_name", "Laptop"}, {"registered", registered}};
    WriteAll(Path("settings.json"), json::Dump(v));
    settings_ = NewSettingsStore(Path("settings.json"));
    ASSERT_TRUE(settings_->Init().ok());
  }

  // A fake clock owned by the fixture (see fake_).
  WatchedClock& Fake(runtime::WallTime wall = std::chrono::system_clock::now()) {
    fake_ = std::make_unique<WatchedClock>(wall);
    return *fake_;
  }

  void MakeClient(runtime::Clock& clock, std::string trust_pem = {}) {
    clock_ = &clock;
    RelayClientOptions o;
    o.clock = &clock;
    o.trust_pem = std::move(trust_pem);
    o.workers = &workers_;
    auto c = RelayClient::New(
        identity_, settings_, log_, [this] { OnChange(); },
        [this](const protocol::Envelope& e) {
          std::lock_guard lk(mu_);
          got_.push_back(e);
          cv_.notify_all();
        },
        [this] {
          std::lock_guard lk(mu_);
          ++onlines_;
          cv_.notify_all();
        },
        o);
    ASSERT_TRUE(c.ok()) << c.error().text();
    client_ = *c;
  }

  void OnChange() {
    RelayStatus s = client_->Status();
    std::lock_guard lk(mu_);
    // An attempt ends with a refusal or with "online"; counting those also
    // counts the first attempt, whose "connecting" is no change.
    if (s.word == kRelayClockSkew || s.word == kRelayForgotten || s.word == kRelayOnline ||
        (s.word == kRelayOffline && !s.error.empty())) {
      ++attempts_;
    }
    seen_.push_back(std::move(s));
    cv_.notify_all();
  }

  // Registers this device at the relay, signed on the real clock.
  void RegisterAtRelay() {
    auto tls = NewRelayTls();
    ASSERT_TRUE(tls.ok());
    RelayHttp h(identity_, settings_, runtime::Clock::System(), *tls);
    auto st = Block(h.Register(runtime::Context::Background(), RelayURL(), "Laptop", ""));
    ASSERT_TRUE(st.ok()) << st.error().text();
  }
  // A second device at the relay, with its control channel open, watching
  // the given devices.
  std::unique_ptr<WsClient> OnlinePeer(const TestDevice& peer, std::vector<std::string> watch = {}) {
    json::Value body = {{"card", json::ToJson(peer.card())}, {"join_key", ""}};
    auto r = Http("127.0.0.1", port(), "POST", "/v1/register", json::Dump(body),
                  peer.Auth("POST", "/v1/register"));
    EXPECT_EQ(r.status, 200) << r.body;
    auto ws = WsClient::Dial("127.0.0.1", port(), "/v1/control", peer.Auth("GET", "/v1/control"));
    EXPECT_TRUE(ws.ok());
    if (!ws) return nullptr;
    EXPECT_TRUE((*ws)->SendText(relay::testing::EnvelopeText("watch", "", {{"ids", watch}})).ok());
    EXPECT_TRUE(relay::testing::ReadEnvelope(**ws, "presence").ok());
    return std::move(*ws);
  }
  // Until the relay tells this watcher that the device is online. The relay
  // delivers to a device once it has taken up its session, which can be a
  // moment after the device sees its channel open.
  static bool SeesOnline(WsClient& ws, const std::string& id) {
    for (auto end = std::chrono::steady_clock::now() + kBound; std::chrono::steady_clock::now() < end;) {
      auto v = relay::testing::ReadEnvelope(ws, "presence");
      if (!v.ok()) return false;
      const json::Value& online = (*v)["body"]["online"];
      if (online.is_object() && online.value(id, false)) return true;
    }
    return false;
  }

  // A pipe dial on a task of its own (the other end is dialled meanwhile).
  std::shared_ptr<runtime::testing::Slot<Result<runtime::WsConnPtr>>> DialInBackground(std::string pipe,
                                                                                       std::string device,
                                                                                       std::string role,
                                                                                       bool stream) {
    auto slot = std::make_shared<runtime::testing::Slot<Result<runtime::WsConnPtr>>>();
    auto client = client_;
    asio::co_spawn(
        asio::make_strand(io_.executor()),
        [slot, client, pipe, device, role, stream]() -> asio::awaitable<void> {
          slot->Set(
              co_await client->DialPipeKind(runtime::Context::Background(), pipe, device, role, stream));
        },
        asio::detached);
    return slot;
  }

  void StartLoop() {
    loop_ctx_.emplace(runtime::Context::Root(*clock_));
    loop_done_ = std::make_shared<runtime::testing::Slot<bool>>();
    asio::co_spawn(asio::make_strand(io_.executor()), client_->Run(*loop_ctx_),
                   [done = loop_done_](std::exception_ptr) { done->Set(true); });
  }
  void StopLoop() {
    if (!loop_ctx_) return;
    loop_ctx_->Cancel(Error("shutdown"));
    EXPECT_TRUE(loop_done_->WaitFor(kBound)) << "the loop did not end";
    loop_ctx_.reset();
  }

  template <class T>
  T Block(asio::awaitable<T> task) {
    return runtime::testing::BlockOn(io_.executor(), std::move(task));
  }

  // Waits (real time, bounded) until pred holds; pred runs under mu_.
  bool WaitUntil(const std::function<bool()>& pred) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, kBound, pred);
  }
  // Polls a condition that signals nothing (such as a setting).
  template <class Pred>
  static bool Eventually(Pred&& pred) {
    return runtime::testing::Eventually(std::forward<Pred>(pred));
  }
  // Waits until a wait of exactly d has begun, then lets it pass.
  static bool Pass(WatchedClock& clock, runtime::Duration d) {
    if (!clock.WaitForWait(d)) return false;
    clock.Advance(d);
    return true;
  }
  // Until the latest status is this word and error.
  bool WaitStatus(std::string_view word, std::string_view error = "") {
    return WaitUntil(
        [&] { return !seen_.empty() && seen_.back().word == word && seen_.back().error == error; });
  }
  // Every status seen, for failure messages.
  std::string History() {
    std::lock_guard lk(mu_);
    std::string out;
    for (const auto& s : seen_) out += " " + s.word + (s.error.empty() ? "" : "(" + s.error + ")");
    return out;
  }
  RelayStatus Last() {
    std::lock_guard lk(mu_);
    return seen_.empty() ? RelayStatus{} : seen_.back();
  }
  int Attempts() {
    std::lock_guard lk(mu_);
    return attempts_;
  }

  std::string AuthAtRelay(std::string_view method, std::string_view path) {
    return identity_.AuthHeader(method, path, std::chrono::system_clock::now());
  }

  std::shared_ptr<applog::MemorySink> lines_ = std::make_shared<applog::MemorySink>();
  std::shared_ptr<applog::Logger> log_ = std::make_shared<applog::Logger>(lines_, applog::Level::kInfo);
  runtime::WorkerPool workers_{2};
  // Before the threads, so that it outlives every task and timer they run.
  std::unique_ptr<WatchedClock> fake_;
  runtime::IoPool io_{4};
  std::unique_ptr<RelayProcess> relay_;
  protocol::Identity identity_ = protocol::testing::MustNewIdentity();
  std::shared_ptr<SettingsStore> settings_;
  runtime::Clock* clock_ = nullptr;
  std::shared_ptr<RelayClient> client_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<RelayStatus> seen_;
  std::vector<protocol::Envelope> got_;
  int attempts_ = 0;
  int onlines_ = 0;

  std::optional<runtime::Context> loop_ctx_;
  std::shared_ptr<runtime::testing::Slot<bool>> loop_done_;
  std::optional<runtime::Context> sends_ctx_;
  std::vector<runtime::SteadyTime> sent_at_;
};

TEST_F(RelayClientTest, ServerUrlFormsReachTheRelayOrAreRefused) {
  StartRelay();
  WriteSettings(RelayURL(), false);
  RegisterAtRelay();
  const std::string p = std::to_string(port());
  struct Case {
    std::string url;
    bool online;
  };
  const Case cases[] = {
      {"http://127.0.0.1:" + p, true},
      {"http://127.0.0.1:" + p + "/", true},
      {"http://127.0.0.1:" + p + "///", true},
      {"http://localhost:" + p + "/", true},
      {"http://[::1]:" + p, true},
      // A bare host is reached over TLS, which this relay does not speak.
      {"127.0.0.1:" + p, false},
      // Cleartext to a public name is never attempted.
      {"http://relay.example:" + p, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    {
      std::lock_guard lk(mu_);
      seen_.clear();
    }
    WriteSettings(c.url, true);
    MakeClient(runtime::Clock::System());
    StartLoop();
    auto info = Block(client_->Info(runtime::Context::Background(), c.url));
    if (c.online) {
      EXPECT_TRUE(WaitStatus(kRelayOnline)) << Last().word << " " << Last().error;
      EXPECT_FALSE(info.error.has_value()) << info.error->text();
      EXPECT_EQ(info.info.registration, "open");
    } else {
      EXPECT_TRUE(WaitStatus(kRelayOffline, "relay_unreachable")) << Last().word << " " << Last().error;
      ASSERT_TRUE(info.error.has_value());
    }
    StopLoop();
  }
}

TEST_F(RelayClientTest, ClockSkewIsShownAndRetriedWithBackoff) {
  StartRelay();
  WriteSettings(RelayURL(), true);
  RegisterAtRelay();
  // The device's calendar is an hour behind: every signature is refused.
  WatchedClock& clock = Fake(std::chrono::system_clock::now() - 1h);
  MakeClient(clock);
  StartLoop();
  struct Step {
    runtime::Duration pause;
    bool reconnect;  // cut this pause short instead of waiting it out
  };
  const Step steps[] = {{1s, false},  {2s, false},  {4s, true},  {8s, false},
                        {16s, false}, {30s, false}, {30s, false}};
  int attempt = 1;
  for (const auto& s : steps) {
    SCOPED_TRACE(attempt);
    ASSERT_TRUE(WaitUntil([&] {
      return attempts_ == attempt && !seen_.empty() && seen_.back().word == kRelayClockSkew;
    })) << History();
    EXPECT_EQ(Last().error, "auth_expired");
    ASSERT_TRUE(clock.WaitForWait(s.pause)) << "no pause of this length";
    if (s.reconnect) {
      // Woken at once, without any time passing; the back-off keeps growing.
      client_->Reconnect();
    } else {
      clock.Advance(s.pause - 1ms);
      EXPECT_EQ(Attempts(), attempt) << "the pause ended early";
      clock.Advance(1ms);
    }
    ++attempt;
  }
  EXPECT_TRUE(WaitUntil([&] { return attempts_ == attempt; }));
  // Refused signatures leave the registration alone.
  EXPECT_TRUE(settings_->Get().registered);
}

TEST_F(RelayClientTest, ADeviceTheRelayDeletedIsForgottenThenInSetup) {
  StartRelay();
  WriteSettings(RelayURL(), true);
  RegisterAtRelay();
  WatchedClock& clock = Fake();
  MakeClient(clock);
  StartLoop();
  ASSERT_TRUE(WaitStatus(kRelayOnline));

  auto r = Http("127.0.0.1", port(), "DELETE", "/v1/device", "", AuthAtRelay("DELETE", "/v1/device"));
  ASSERT_EQ(r.status, 204) << r.body;
  // The relay drops the session; the next attempt comes 1 s later.
  ASSERT_TRUE(WaitStatus(kRelayOffline));
  ASSERT_TRUE(Pass(clock, 1s));
  ASSERT_TRUE(WaitStatus(kRelayForgotten, "device_unknown")) << History();
  // Cleared before the status says so.
  EXPECT_FALSE(settings_->Get().registered);
  // After the next pause the loop finds the device unregistered.
  ASSERT_TRUE(Pass(clock, 2s));
  ASSERT_TRUE(WaitStatus(kRelaySetup)) << History();
  // And stays so: an hour's pause, then another, without an attempt.
  int attempts = Attempts();
  ASSERT_TRUE(Pass(clock, 1h));
  ASSERT_TRUE(clock.WaitForWait(1h));
  EXPECT_EQ(Attempts(), attempts);
  EXPECT_EQ(Last().word, kRelaySetup);
  // The cleared registration is on disk.
  auto reread = NewSettingsStore(Path("settings.json"));
  ASSERT_TRUE(reread->Init().ok());
  EXPECT_FALSE(reread->Get().registered);

  // Registered again, the wake ends the hour at once. (The calendar is set
  // back to the relay's, which the hours of fake time left behind.)
  clock.SetWall(std::chrono::system_clock::now());
  RegisterAtRelay();
  ASSERT_TRUE(settings_->SetRegistered(true).ok());
  client_->Reconnect();
  EXPECT_TRUE(WaitStatus(kRelayOnline)) << History();
}

TEST_F(RelayClientTest, TenSendsArePacedOverAboutThreeHundredMilliseconds) {
  StartRelay();
  WriteSettings(RelayURL(), true);
  RegisterAtRelay();
  auto peer = TestDevice::New("Peer");
  auto peer_ws = OnlinePeer(peer);
  ASSERT_TRUE(peer_ws);
  WatchedClock& clock = Fake();
  MakeClient(clock);
  StartLoop();
  ASSERT_TRUE(WaitStatus(kRelayOnline));

  // The sending tasks may outlive a failed assertion: what they touch
  // belongs to the fixture, and TearDown cancels them.
  sends_ctx_.emplace(runtime::Context::Root(clock));
  auto t0 = clock.Now();
  auto& done = sent_at_;
  for (int i = 0; i < 10; ++i) {
    asio::co_spawn(
        asio::make_strand(io_.executor()),
        [this, i, peer_id = peer.id()]() -> asio::awaitable<void> {
          vumo::Status st = co_await client_->SendBody(*sends_ctx_, "note", peer_id, Note{i});
          EXPECT_TRUE(st.ok()) << st.error().text();
          std::lock_guard lk(mu_);
          sent_at_.push_back(fake_->Now());
          cv_.notify_all();
        },
        asio::detached);
  }
  // The first leaves at once; the others wait for slots that fake time has
  // not reached.
  ASSERT_TRUE(WaitUntil([&] { return done.size() >= 1; }));
  {
    std::lock_guard lk(mu_);
    EXPECT_EQ(done.size(), 1u);
  }
  for (int i = 1; i < 10; ++i) {
    clock.Advance(kSendSpacing);
    ASSERT_TRUE(WaitUntil([&] { return done.size() >= static_cast<std::size_t>(i + 1); })) << i;
  }
  {
    std::lock_guard lk(mu_);
    std::sort(done.begin(), done.end());
    for (int i = 0; i < 10; ++i) EXPECT_GE(done[i], t0 + i * kSendSpacing) << i;
    // All ten within the 300 ms that passed.
    EXPECT_LE(done.back(), t0 + 9 * kSendSpacing);
  }
  std::vector<std::int64_t> ns;
  for (int i = 0; i < 10; ++i) {
    auto v = relay::testing::ReadEnvelope(*peer_ws, "note");
    ASSERT_TRUE(v.ok()) << v.error().text();
    EXPECT_EQ((*v)["from"], identity_.ID());
    ns.push_back((*v)["body"]["n"].get<std::int64_t>());
  }
  std::sort(ns.begin(), ns.end());
  EXPECT_EQ(ns, (std::vector<std::int64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST_F(RelayClientTest, EnvelopesFromOtherDevicesReachTheHandlerAfterOnOnline) {
  StartRelay();
  WriteSettings(RelayURL(), true);
  RegisterAtRelay();
  auto peer = TestDevice::New("Peer");
  auto peer_ws = OnlinePeer(peer, {identity_.ID()});
  ASSERT_TRUE(peer_ws);
  MakeClient(runtime::Clock::System());
  StartLoop();
  ASSERT_TRUE(WaitStatus(kRelayOnline));
  EXPECT_TRUE(WaitUntil([&] { return onlines_ == 1; }));
  ASSERT_TRUE(SeesOnline(*peer_ws, identity_.ID()));
  ASSERT_TRUE(peer_ws->SendText(relay::testing::EnvelopeText("note", identity_.ID(), {{"n", 42}})).ok());
  ASSERT_TRUE(WaitUntil([&] { return !got_.empty(); }));
  std::lock_guard lk(mu_);
  EXPECT_EQ(got_[0].type, "note");
  EXPECT_EQ(got_[0].from, peer.id());
  EXPECT_EQ(got_[0].body, json::Value({{"n", 42}}));
}

TEST_F(RelayClientTest, ASilentRelayIsNoticedByThePingAndReconnected) {
  StartRelay();
  WriteSettings(RelayURL(), true);
  RegisterAtRelay();
  WatchedClock& clock = Fake();
  MakeClient(clock);
  StartLoop();
  ASSERT_TRUE(WaitStatus(kRelayOnline));
  ASSERT_TRUE(clock.WaitForWait(kPingInterval));

  // The relay's process stands still: its sockets stay open, nothing answers.
  ASSERT_EQ(::kill(relay_->pid(), SIGSTOP), 0);
  clock.Advance(kPingInterval);
  // The ping is out and waits for its pong.
  ASSERT_TRUE(clock.WaitForWait(kPingTimeout));
  clock.Advance(kPingTimeout - 1ms);
  EXPECT_EQ(Last().word, kRelayOnline);
  clock.Advance(1ms);
  // Noticed 40 s after the relay fell silent at the latest, and logged as such.
  ASSERT_TRUE(WaitStatus(kRelayOffline)) << History();
  EXPECT_TRUE(Eventually([&] { return lines_->Has({"relay session ended", "error=ping_timeout"}); }));

  // The next attempt comes 1 s after the lost session.
  ASSERT_TRUE(clock.WaitForWait(1s));
  ASSERT_EQ(::kill(relay_->pid(), SIGCONT), 0);
  clock.Advance(1s);
  ASSERT_TRUE(WaitStatus(kRelayOnline)) << History();
  EXPECT_TRUE(WaitUntil([&] { return onlines_ == 2; }));
}

TEST_F(RelayClientTest, ARestartedRelayIsReconnected) {
  StartRelay();
  WriteSettings(RelayURL(), true);
  RegisterAtRelay();
  WatchedClock& clock = Fake();
  MakeClient(clock);
  StartLoop();
  ASSERT_TRUE(WaitStatus(kRelayOnline));

  relay_->Stop();
  ASSERT_TRUE(WaitStatus(kRelayOffline));
  // 1 s after the session, the relay is not there.
  ASSERT_TRUE(Pass(clock, 1s));
  ASSERT_TRUE(WaitStatus(kRelayOffline, "relay_unreachable")) << History();
  // 2 s after that failure, it is back.
  ASSERT_TRUE(clock.WaitForWait(2s));
  ASSERT_TRUE(relay_->Start().ok());
  clock.Advance(2s);
  ASSERT_TRUE(WaitStatus(kRelayOnline)) << History();
  EXPECT_TRUE(WaitUntil([&] { return onlines_ == 2; }));
}

TEST_F(RelayClientTest, ReconnectAndAliveOnALiveSession) {
  StartRelay();
  WriteSettings(RelayURL(), true);
  RegisterAtRelay();
  // Fake time that never moves: the second session can only come from the
  // wake, not from the pause running out.
  MakeClient(Fake());
  EXPECT_FALSE(Block(client_->Alive(4s)));
  StartLoop();
  ASSERT_TRUE(WaitStatus(kRelayOnline));
  EXPECT_TRUE(Block(client_->Alive(4s)));
  std::size_t before = 0;
  {
    std::lock_guard lk(mu_);
    before = seen_.size();
  }
  client_->Reconnect();
  // The session ends, and the pause after it is cut short by the wake.
  ASSERT_TRUE(WaitUntil([&] { return onlines_ == 2; }));
  std::lock_guard lk(mu_);
  auto offline = std::find_if(seen_.begin() + before, seen_.end(), [](const RelayStatus& s) {
    return s.word == kRelayOffline && s.error.empty();
  });
  EXPECT_NE(offline, seen_.end());
  EXPECT_EQ(seen_.back().word, kRelayOnline);
}

TEST_F(RelayClientTest, RelayPipesJoinCarryTheirLimitAndReportRefusals) {
  StartRelay({"--quota", "10"});
  WriteSettings(RelayURL(), true);
  RegisterAtRelay();
  auto peer = TestDevice::New("Peer");
  auto peer_ws = OnlinePeer(peer);
  ASSERT_TRUE(peer_ws);
  MakeClient(runtime::Clock::System());
  runtime::Context ctx = runtime::Context::Background();

  // A stream pipe: the query is not signed (the relay would refuse it).
  auto mine = DialInBackground("pipe-0001", peer.id(), "recv", true);
  std::string theirs_path = "/v1/pipe/pipe-0001/" + identity_.ID() + "/send";
  auto theirs =
      WsClient::Dial("127.0.0.1", port(), theirs_path + "?kind=stream", peer.Auth("GET", theirs_path));
  ASSERT_TRUE(theirs.ok()) << theirs.error().text();
  auto conn = mine->Get();
  ASSERT_TRUE(conn.ok()) << conn.error().text();
  // Over the 10-byte quota, then one byte more: once the second arrived, the
  // relay has counted the first.
  ASSERT_TRUE((*theirs)->Send(true, std::string(20, 'a')).ok());
  ASSERT_TRUE((*theirs)->Send(true, "b").ok());
  Bytes buf;
  for (int i = 0; i < 2; ++i) {
    auto m = Block((*conn)->ReadWhole(ctx, buf));
    ASSERT_TRUE(m.ok()) << m.error().text();
  }
  EXPECT_EQ(ToString(buf), "b");

  auto over = Block(client_->DialPipeKind(ctx, "pipe-0002", peer.id(), "recv", false));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().code(), "quota_exceeded");
  auto unknown = Block(client_->DialPipeKind(ctx, "pipe-0003", "aaaaaaaaaaaaaaaa", "send", false));
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().code(), "peer_unknown");

  // No relay at all: no code.
  relay_->Stop();
  auto gone = Block(client_->DialPipeKind(ctx, "pipe-0004", peer.id(), "send", false));
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().code(), "relay_unreachable");
}

TEST_F(RelayClientTest, PipeMessagesUpToTheLimitPass) {
  StartRelay();
  WriteSettings(RelayURL(), true);
  RegisterAtRelay();
  auto peer = TestDevice::New("Peer");
  auto peer_ws = OnlinePeer(peer);
  ASSERT_TRUE(peer_ws);
  MakeClient(runtime::Clock::System());
  runtime::Context ctx = runtime::Context::Background();
  auto mine = DialInBackground("pipe-limit", peer.id(), "send", false);
  std::string path = "/v1/pipe/pipe-limit/" + identity_.ID() + "/recv";
  auto theirs = WsClient::Dial("127.0.0.1", port(), path, peer.Auth("GET", path));
  ASSERT_TRUE(theirs.ok()) << theirs.error().text();
  auto conn = mine->Get();
  ASSERT_TRUE(conn.ok()) << conn.error().text();
  ASSERT_TRUE((*theirs)->Send(true, std::string(kPipeReadLimit, 'x')).ok());
  Bytes buf;
  auto m = Block((*conn)->ReadWhole(ctx, buf));
  ASSERT_TRUE(m.ok()) << m.error().text();
  EXPECT_EQ(buf.size(), kPipeReadLimit);
  ASSERT_TRUE(Block((*conn)->WriteBinary(ctx, AsBytes("back"))).ok());
  auto back = (*theirs)->Read();
  EXPECT_EQ(back.error, "");
  EXPECT_EQ(back.data, "back");
}

TEST_F(RelayClientTest, EveryHttpCallAgainstTheRelay) {
  StartRelay({"--quota", "1000000"});
  WriteSettings(RelayURL(), false);
  MakeClient(runtime::Clock::System());
  runtime::Context ctx = runtime::Context::Background();
  auto peer = TestDevice::New("Peer");
  auto peer_ws = OnlinePeer(peer);
  ASSERT_TRUE(peer_ws);
  const std::string url = RelayURL();
  const std::string p = std::to_string(port());
  // Cleartext to a public name: never sent.
  const std::string public_url = "http://relay.example:" + p;
  // Nothing listens on port 1.
  const std::string dead_url = "http://127.0.0.1:1";
  std::string created_id;
  RelayClient& c = *client_;
  auto hash = [] {
    auto d = crypto::Sha256Digest(AsBytes(crypto::HexEncode(crypto::RandomBytes(32))));
    return crypto::HexEncode(ByteView(d.data(), d.size()));
  };
  // An invitation of the peer, made the way the inviting device makes it.
  const seal::InviteSecret secret = seal::NewInviteSecret();
  auto token = seal::InviteToken(secret);
  json::Value invite_body = {{"token_hash", seal::InviteTokenHash(ByteView(token.data(), token.size()))}};
  auto made = Http("127.0.0.1", port(), "POST", "/v1/invites", json::Dump(invite_body),
                   peer.Auth("POST", "/v1/invites"));
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string peer_invite = made.Json()["id"].get<std::string>();

  using Call = std::function<asio::awaitable<vumo::Status>()>;
  auto status_of = [](auto r) -> vumo::Status { return r ? Ok() : vumo::Status(r.error()); };
  auto info_status = [&c, &ctx](std::string u) -> asio::awaitable<vumo::Status> {
    auto r = co_await c.Info(ctx, u);
    if (r.error) co_return *r.error;
    co_return Ok();
  };
  // Observed at another server URL: the call reads the setting.
  auto observed_at = [&](std::string u, IpNetwork net, std::string want_ip) -> asio::awaitable<vumo::Status> {
    if (auto st = settings_->Update(SettingsUpdate{.server_url = u}); !st) co_return st.error();
    auto r = co_await c.Observed(ctx, net);
    if (auto st = settings_->Update(SettingsUpdate{.server_url = url}); !st) co_return st.error();
    if (r && *r != want_ip) co_return Error("wrong_ip", *r);
    co_return status_of(std::move(r));
  };
  struct Case {
    const char* name;
    Call call;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"register by invitation",
       [&]() -> asio::awaitable<vumo::Status> {
         auto r = co_await c.RegisterWithInvite(ctx, url, "Laptop", secret);
         if (r && (r->id != identity_.ID() || r->invite_id != peer_invite || r->inviter.id != peer.id())) {
           co_return Error("wrong_registration");
         }
         co_return status_of(std::move(r));
       },
       ""},
      {"register by unknown invitation",
       [&]() -> asio::awaitable<vumo::Status> {
         co_return status_of(co_await c.RegisterWithInvite(ctx, url, "Laptop", seal::InviteSecret{}));
       },
       "invite_unknown"},
      {"register by invitation, cleartext to a public name",
       [&]() -> asio::awaitable<vumo::Status> {
         co_return status_of(co_await c.RegisterWithInvite(ctx, public_url, "Laptop", secret));
       },
       "server_url_invalid"},
      {"register", [&]() { return c.Register(ctx, url, "Laptop", ""); }, ""},
      {"register, invalid card", [&]() { return c.Register(ctx, url, " bad name", ""); }, "card_invalid"},
      {"register, cleartext to a public name", [&]() { return c.Register(ctx, public_url, "Laptop", ""); },
       "server_url_invalid"},
      {"register, no relay", [&]() { return c.Register(ctx, dead_url, "Laptop", ""); }, "relay_unreachable"},
      {"create invitation",
       [&]() -> asio::awaitable<vumo::Status> {
         auto r = co_await c.CreateInvite(ctx, hash(), 3600, false);
         if (r) created_id = r->id;
         co_return status_of(std::move(r));
       },
       ""},
      {"create invitation, bad hash",
       [&]() -> asio::awaitable<vumo::Status> {
         co_return status_of(co_await c.CreateInvite(ctx, "xyz", 0, false));
       },
       "invite_invalid"},
      {"list invitations",
       [&]() -> asio::awaitable<vumo::Status> {
         auto r = co_await c.ListInvites(ctx);
         if (r && (r->size() != 1 || (*r)[0].id != created_id)) co_return Error("wrong_list");
         co_return status_of(std::move(r));
       },
       ""},
      {"revoke invitation", [&]() { return c.RevokeInvite(ctx, created_id); }, ""},
      {"revoke unknown invitation", [&]() { return c.RevokeInvite(ctx, std::string(16, 'z')); },
       "invite_unknown"},
      {"generic call to an unknown path",
       [&]() -> asio::awaitable<vumo::Status> {
         co_return status_of(co_await c.Call(ctx, url, "GET", "/v1/nothing", std::nullopt, true));
       },
       "relay_outdated"},
      {"generic call, no relay",
       [&]() -> asio::awaitable<vumo::Status> {
         co_return status_of(co_await c.Call(ctx, dead_url, "GET", "/v1/invites", std::nullopt, true));
       },
       "relay_unreachable"},
      {"observed over tcp4", [&]() { return observed_at(url, IpNetwork::kTcp4, "127.0.0.1"); }, ""},
      {"observed over tcp6", [&]() { return observed_at("http://[::1]:" + p, IpNetwork::kTcp6, "::1"); }, ""},
      {"observed over tcp6 to an IPv4 address", [&]() { return observed_at(url, IpNetwork::kTcp6, ""); },
       "relay_unreachable"},
      {"info",
       [&]() -> asio::awaitable<vumo::Status> {
         auto r = co_await c.Info(ctx, url);
         if (r.error) co_return *r.error;
         if (r.info.registration != "open" || !r.info.invites || !r.info.limits)
           co_return Error("wrong_info");
         co_return Ok();
       },
       ""},
      {"info, cleartext to a public name", [&]() { return info_status(public_url); }, "server_url_invalid"},
      {"info, no relay", [&]() { return info_status(dead_url); }, "relay_unreachable"},
      {"limits",
       [&]() -> asio::awaitable<vumo::Status> {
         auto r = co_await c.Limits(ctx, url);
         if (!r || r->limits.daily_quota_bytes != 1000000 || r->resets_at == 0) co_return Error("no_limits");
         co_return Ok();
       },
       ""},
      {"report", [&]() { return c.ReportDevice(ctx, peer.id(), "unsolicited", "  spam  "); }, ""},
      {"report unknown device", [&]() { return c.ReportDevice(ctx, std::string(16, 'a'), "other", ""); },
       "report_target_unknown"},
      {"report, unknown reason", [&]() { return c.ReportDevice(ctx, peer.id(), "boring", ""); },
       "report_reason_invalid"},
      {"report, text too long",
       [&]() { return c.ReportDevice(ctx, peer.id(), "other", std::string(1001, 'x')); },
       "report_text_too_long"},
      {"unregister", [&]() { return c.Unregister(ctx); }, ""},
      {"remove again: gone counts as removed", [&]() { return c.UnregisterDevice(ctx, url); }, ""},
      {"remove, no relay", [&]() { return c.UnregisterDevice(ctx, dead_url); }, "relay_unreachable"},
      {"remove, cleartext to a public name", [&]() { return c.UnregisterDevice(ctx, public_url); },
       "server_url_invalid"},
      {"calls of a removed device", [&]() { return c.RevokeInvite(ctx, created_id); }, "device_unknown"},
  };
  for (const auto& k : cases) {
    if (std::string_view(k.name) == "unregister") {
      ASSERT_TRUE(settings_->SetRegistered(true).ok());
    }
    vumo::Status st = Block(k.call());
    if (std::string_view(k.want).empty()) {
      EXPECT_TRUE(st.ok()) << k.name << ": " << st.error().text();
    } else if (st.ok()) {
      ADD_FAILURE() << k.name << ": succeeded, wanted " << k.want;
    } else {
      EXPECT_EQ(st.error().code(), k.want) << k.name << ": " << st.error().text();
    }
  }
  EXPECT_FALSE(settings_->Get().registered);
}

TEST_F(RelayClientTest, PasswordRelayRefusesAWrongJoinKey) {
  WriteAll(Path("join-key"), "right key");
  StartRelay({"--registration", "password", "--join-key-file", Path("join-key")});
  WriteSettings(RelayURL(), false);
  MakeClient(runtime::Clock::System());
  runtime::Context ctx = runtime::Context::Background();
  auto wrong = Block(client_->Register(ctx, RelayURL(), "Laptop", "wrong key"));
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().code(), "join_key_invalid");
  EXPECT_TRUE(Block(client_->Register(ctx, RelayURL(), "Laptop", "right key")).ok());
  auto info = Block(client_->Info(ctx, RelayURL()));
  EXPECT_EQ(info.info.registration, "password");
  EXPECT_FALSE(info.info.limits.has_value());
}

TEST_F(RelayClientTest, ARelayCertificateForAnotherHostIsRefused) {
  struct Case {
    const char* cert_name;
    bool trusted;
    bool ok;
  };
  const Case cases[] = {
      {"localhost", true, true},
      {"wrong.example", true, false},
      {"localhost", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.cert_name) + (c.trusted ? " trusted" : " untrusted"));
    auto cert = crypto::MakeSelfSignedP256(c.cert_name, std::chrono::system_clock::now());
    ASSERT_TRUE(cert.ok());
    WriteAll(Path("cert.pem"), cert->cert_pem);
    WriteAll(Path("key.pem"), cert->key_pem);
    StartRelay({"--tls-cert", Path("cert.pem"), "--tls-key", Path("key.pem")});
    const std::string url = "https://localhost:" + std::to_string(port()) + "/";
    auto other = crypto::MakeSelfSignedP256("localhost", std::chrono::system_clock::now());
    ASSERT_TRUE(other.ok());
    {
      std::lock_guard lk(mu_);
      seen_.clear();
    }
    WriteSettings(url, false);
    MakeClient(runtime::Clock::System(), c.trusted ? cert->cert_pem : other->cert_pem);
    runtime::Context ctx = runtime::Context::Background();
    vumo::Status reg = Block(client_->Register(ctx, url, "Laptop", ""));
    auto info = Block(client_->Info(ctx, url));
    if (c.ok) {
      ASSERT_TRUE(reg.ok()) << reg.error().text();
      EXPECT_FALSE(info.error.has_value());
      ASSERT_TRUE(settings_->SetRegistered(true).ok());
      StartLoop();
      EXPECT_TRUE(WaitStatus(kRelayOnline)) << Last().word << " " << Last().error;
    } else {
      ASSERT_FALSE(reg.ok());
      EXPECT_EQ(reg.error().code(), "relay_unreachable");
      ASSERT_TRUE(info.error.has_value());
      EXPECT_EQ(info.error->code(), "relay_unreachable");
      ASSERT_TRUE(settings_->SetRegistered(true).ok());
      StartLoop();
      EXPECT_TRUE(WaitStatus(kRelayOffline, "relay_unreachable")) << Last().word << " " << Last().error;
    }
    StopLoop();
    client_.reset();
    relay_.reset();
  }
}

}  // namespace
}  // namespace vumo::app::net
