/*
 * Runs the relay client against loopback servers: a scripted HTTP server that refuses upgrades,
 * and a small WebSocket relay whose behaviour each test supplies as a coroutine. The fixture
 * drives the client on a two-thread pool with a fake clock, so the client's time limits pass only
 * when a test advances that clock, while the wait helpers are bounded by real time. Status changes
 * travel from the client's callback into a list under a mutex, which the wait helpers read. The
 * usual order is UseServer, MakeClient, StartLoop, a wait, then StopLoop, and the loop has to end
 * before the client it runs on is replaced.
 */
#include "app/net/relay_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/read.hpp>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "app/common/test_tempdir.hpp"
#include "app/net/test_http_server.hpp"
#include "crypto/encoding.hpp"
#include "protocol/test_identity.hpp"
#include "runtime/executor.hpp"
#include "runtime/sync.hpp"
#include "runtime/testing.hpp"
#include "runtime/ws_beast.hpp"

namespace vumo::app::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::CannedAnswer;
using testing::ScriptedHttpServer;
using testing::SeenRequest;

// Generous: the bound only turns a hang into a failure, and a loaded
// machine running many test programs at once can be slow to schedule us.
constexpr auto kBound = 60s;

// The client against a scripted server that refuses every WebSocket
// upgrade as told: the status rules of refused dials.
class RelayClientUnitTest : public app::testing::TempDirTest {
 protected:
  // A fatal failure here makes gtest skip the test body, so no test runs on a store that did not
  // initialise.
  void SetUp() override {
    TempDirTest::SetUp();
    settings_ = NewSettingsStore(Path("settings.json"));
    ASSERT_TRUE(settings_->Init().ok());
  }
  // Runs even when an ASSERT left the test body early, so a loop still running is ended before the
  // fixture's members go away.
  void TearDown() override {
    StopLoop();
    TempDirTest::TearDown();
  }

  // The flag decides what the loop does first: registered dials the relay at once, unregistered
  // waits in setup without a request. ASSERT leaves only this helper, not the calling test.
  void UseServer(const std::string& url, bool registered) {
    SettingsUpdate u;
    u.server_url = url;
    ASSERT_TRUE(settings_->Update(u).ok());
    ASSERT_TRUE(settings_->SetRegistered(registered).ok());
  }

  // Replaces client_, so a test that runs several cases calls StopLoop before the next MakeClient.
  // The callback holds a plain this pointer and the options point to clock_, so the fixture has to
  // outlive the client's activity.
  void MakeClient() {
    RelayClientOptions o;
    o.clock = &clock_;
    auto c = RelayClient::New(
        identity_, settings_, nullptr, [this] { OnChange(); }, nullptr, nullptr, o);
    ASSERT_TRUE(c.ok());
    client_ = *c;
  }
  // The callback carries no value, so the status is asked back through client_, which must already
  // be assigned. It is read before mu_ is taken, so the fixture's lock is never held during a call
  // into the client.
  void OnChange() {
    RelayStatus s = client_->Status();
    std::lock_guard lk(mu_);
    seen_.push_back(std::move(s));
    cv_.notify_all();
  }
  // Looks only at the newest entry and compares the error exactly: with the default, a setup
  // status that carries an error does not match. A status already replaced by the next one is
  // missed; WaitSeenInOrder is for those.
  bool WaitStatus(std::string_view word, std::string_view error = "") {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, kBound, [&] {
      return !seen_.empty() && seen_.back().word == word && seen_.back().error == error;
    });
  }
  // Until the words have been seen in this order (others may come between
  // and after): a status that lasts a moment only is not missed.
  bool WaitSeenInOrder(std::vector<std::string> words) {
    // Each wake scans the whole list again for a subsequence. With online, offline wanted and
    // connecting, online, offline seen, next goes 0, 1, 2 and the wait ends.
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, kBound, [&] {
      std::size_t next = 0;
      for (const auto& s : seen_) {
        if (next < words.size() && s.word == words[next]) ++next;
      }
      return next == words.size();
    });
  }
  // Returns a copy made under the lock, or a default status when nothing was recorded, so failure
  // messages can use it at any time.
  RelayStatus Last() {
    std::lock_guard lk(mu_);
    return seen_.empty() ? RelayStatus{} : seen_.back();
  }

  // Each start gets a new slot; a reused one would still be set from the previous loop and
  // StopLoop would return too early.
  void StartLoop() {
    loop_ctx_.emplace(runtime::Context::Root(clock_));
    loop_done_ = std::make_shared<runtime::testing::Slot<bool>>();
    // The strand keeps the steps of Run from overlapping on the two pool threads. The handler
    // holds its own pointer to the slot and sets it whether Run returned or threw.
    asio::co_spawn(asio::make_strand(io_.executor()), client_->Run(*loop_ctx_),
                   [done = loop_done_](std::exception_ptr) { done->Set(true); });
  }
  // Does nothing when no loop is running, so TearDown may call it after the test already has. The
  // context is dropped last, after the wait, because Run was started with it.
  void StopLoop() {
    if (!loop_ctx_) return;
    loop_ctx_->Cancel(Error("shutdown"));
    EXPECT_TRUE(loop_done_->WaitFor(kBound));
    loop_ctx_.reset();
  }

  // Holds the test thread until the task is done. A task that waits on the fake clock cannot
  // finish under it, since the blocked thread is the one that would advance the clock; such tasks
  // are spawned instead.
  template <class T>
  T Block(asio::awaitable<T> task) {
    return runtime::testing::BlockOn(io_.executor(), std::move(task));
  }

  // Polls every 5 ms up to 4000 times, so it gives up after some 20 seconds of real time; the fake
  // clock plays no part.
  static bool WaitCount(ScriptedHttpServer& s, std::size_t n) {
    for (int i = 0; i < 4000 && s.count() < n; ++i) std::this_thread::sleep_for(5ms);
    return s.count() >= n;
  }

  // Expects "Vumo <id> <seconds> <signature>" and verifies the signature over the method, the path
  // and the time taken from the header itself. The time is not compared with the clock.
  void CheckSigned(const SeenRequest& r, const std::string& method, const std::string& path) {
    auto it = r.headers.find("Authorization");
    ASSERT_NE(it, r.headers.end());
    std::string v = it->second;
    std::string prefix = "Vumo " + identity_.ID() + " ";
    ASSERT_TRUE(v.starts_with(prefix)) << v;
    // For "1700000000 c2ln" the first space is at 10: the time is the text before it and the
    // signature starts at 11.
    std::string rest = v.substr(prefix.size());
    long long t = std::stoll(rest.substr(0, rest.find(' ')));
    auto sig = crypto::Base64UrlDecode(rest.substr(rest.find(' ') + 1));
    ASSERT_TRUE(sig.ok());
    EXPECT_TRUE(
        crypto::Ed25519Verify(identity_.SignPub(), AsBytes(protocol::AuthSignedText(method, path, t)), *sig));
  }

  // Members are destroyed in reverse order, so the client goes before the clock it was given and
  // before the pool that runs its tasks.
  runtime::IoPool io_{2};
  runtime::FakeClock clock_{std::chrono::system_clock::now()};
  protocol::Identity identity_ = protocol::testing::MustNewIdentity();
  std::shared_ptr<SettingsStore> settings_;
  std::shared_ptr<RelayClient> client_;
  // Guards seen_, which pool threads append to while the test thread reads it; cv_ is notified
  // after each append.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<RelayStatus> seen_;
  // Holds a value exactly from StartLoop to StopLoop, which uses it as the sign that a loop is
  // running.
  std::optional<runtime::Context> loop_ctx_;
  std::shared_ptr<runtime::testing::Slot<bool>> loop_done_;
};

TEST_F(RelayClientUnitTest, StartsConnectingSinceItsConstruction) {
  MakeClient();
  RelayStatus s = client_->Status();
  EXPECT_EQ(s.word, kRelayConnecting);
  EXPECT_EQ(s.error, "");
  // Exact equality holds because the fake clock stands still between the construction and this
  // line.
  EXPECT_EQ(s.since, clock_.WallNow());
}

TEST_F(RelayClientUnitTest, RefusedDialsSetTheirStatusWords) {
  struct Case {
    CannedAnswer answer;
    std::string_view word;
    std::string_view error;
    // Whether the stored registration survives the refusal. Only the 404 with device_unknown
    // clears it.
    bool still_registered;
    std::string_view reason = "";
  };
  // The first two rows get a status of their own from the code in the body. The others end offline
  // with the reason "answer": a 429 does so although its body has a code, and so does a 200,
  // because an upgrade succeeds only with 101.
  const Case cases[] = {
      {{401, R"({"error":"auth_expired"})"}, kRelayClockSkew, "auth_expired", true},
      {{404, R"({"error":"device_unknown"})"}, kRelayForgotten, "device_unknown", false},
      {{429, R"({"error":"too_many_attempts"})"}, kRelayOffline, "relay_unreachable", true, "answer"},
      {{500, ""}, kRelayOffline, "relay_unreachable", true, "answer"},
      {{200, "not an upgrade"}, kRelayOffline, "relay_unreachable", true, "answer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer.body);
    ScriptedHttpServer server([&](const SeenRequest&) { return c.answer; });
    UseServer(server.url(), true);
    {
      // Without this the wait could match the previous case: the 429, 500 and 200 rows all end in
      // the same word and error, so the 500 row would pass on the status left by the 429 row.
      std::lock_guard lk(mu_);
      seen_.clear();
    }
    MakeClient();
    StartLoop();
    EXPECT_TRUE(WaitStatus(c.word, c.error)) << Last().word << " " << Last().error;
    EXPECT_EQ(Last().reason, c.reason);
    EXPECT_EQ(settings_->Get().registered, c.still_registered);
    StopLoop();
    auto seen = server.requests();
    ASSERT_GE(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].target, "/v1/control");
    CheckSigned(seen[0], "GET", "/v1/control");
  }
}

TEST_F(RelayClientUnitTest, ADialWithoutAnswerEndsAfterTwentySeconds) {
  ScriptedHttpServer server([](const SeenRequest&) -> CannedAnswer { return {200, "", "", true}; });
  UseServer(server.url(), true);
  MakeClient();
  StartLoop();
  // Once the request has arrived, the dial has begun at the clock's first reading. The steps of
  // kDialTimeout - 1ms and 1ms then land just before the limit and exactly on it.
  ASSERT_TRUE(WaitCount(server, 1));
  clock_.Advance(kDialTimeout - 1ms);
  EXPECT_EQ(client_->Status().word, kRelayConnecting);
  clock_.Advance(1ms);
  EXPECT_TRUE(WaitStatus(kRelayOffline, "relay_unreachable"));
  EXPECT_EQ(Last().reason, "timeout");
}

TEST_F(RelayClientUnitTest, ADialThatFindsNoRelaySaysWhy) {
  ScriptedHttpServer plain([](const SeenRequest&) -> CannedAnswer { return {500, ""}; });
  std::string dead;
  {
    // Port 0 lets the system pick a free port. The acceptor closes at the end of this block, so
    // nothing listens there and a connect is refused.
    asio::io_context io;
    asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
    dead = "http://127.0.0.1:" + std::to_string(a.local_endpoint().port());
  }
  struct Case {
    std::string url;
    std::string_view reason;
  };
  // The second address reaches a server that speaks plain HTTP, so the connection is made but the
  // TLS handshake fails. Both cases share word and error and differ only in the reason.
  const Case cases[] = {{dead, "refused"}, {"https://127.0.0.1:" + std::to_string(plain.port()), "tls"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    UseServer(c.url, true);
    {
      std::lock_guard lk(mu_);
      seen_.clear();
    }
    MakeClient();
    StartLoop();
    EXPECT_TRUE(WaitStatus(kRelayOffline, "relay_unreachable")) << Last().word << " " << Last().error;
    EXPECT_EQ(Last().reason, c.reason);
    StopLoop();
  }
}

TEST_F(RelayClientUnitTest, WhyEnrolmentCannotReachTheRelayIsTheErrorOfSetup) {
  UseServer("http://127.0.0.1:47300", false);
  MakeClient();
  StartLoop();
  ASSERT_TRUE(WaitStatus(kRelaySetup));
  // The failure is handed in directly, since an unregistered client does not dial. The short
  // reason "refused" comes from the detail text, not from the error code.
  client_->NoteEnrollFailure(Error("relay_unreachable", "connect 127.0.0.1: Connection refused"));
  ASSERT_TRUE(WaitStatus(kRelaySetup, "relay_unreachable"));
  EXPECT_EQ(Last().reason, "refused");
  // The same failure again changes nothing; one that got through clears it.
  client_->NoteEnrollFailure(Error("relay_unreachable", "connect 127.0.0.1: Connection refused"));
  client_->NoteEnrollFailure(std::nullopt);
  ASSERT_TRUE(WaitStatus(kRelaySetup, ""));
  EXPECT_EQ(Last().reason, "");
  // Three entries prove that the repeated failure caused no callback, and also that the initial
  // connecting state is not reported as a change.
  std::lock_guard lk(mu_);
  EXPECT_EQ(seen_.size(), 3u) << "setup, its failure, and the failure gone";
}

TEST_F(RelayClientUnitTest, AnUnregisteredDeviceWaitsInSetupUntilWoken) {
  ScriptedHttpServer server([](const SeenRequest&) -> CannedAnswer {
    return {401, R"({"error":"auth_expired"})"};
  });
  UseServer(server.url(), false);
  MakeClient();
  StartLoop();
  ASSERT_TRUE(WaitStatus(kRelaySetup));
  // The loop must have set its timer before the clock moves; a timer set after the advance would
  // count from the later time and the hour's wait would not be tested.
  ASSERT_TRUE(clock_.WaitForTimers(1));
  clock_.Advance(59min);
  EXPECT_EQ(server.count(), 0u);
  // Registered meanwhile; the wake starts an attempt at once.
  ASSERT_TRUE(settings_->SetRegistered(true).ok());
  client_->Reconnect();
  EXPECT_TRUE(WaitStatus(kRelayClockSkew, "auth_expired"));
  // The clock stands still from here, so no timed retry can add a second request.
  EXPECT_EQ(server.count(), 1u);
}

// No loop runs, so there is no session. A send still takes its slot before it fails: the first
// finds a free one and returns at once, the second has to wait for kSendSpacing.
TEST_F(RelayClientUnitTest, ASendWithoutSessionWaitsForItsSlotThenFails) {
  MakeClient();
  runtime::Context ctx = runtime::Context::Root(clock_);
  vumo::Status first = Block(client_->SendBody(ctx, "hello", "abcdefghijklmnop"));
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().code(), "relay_offline");
  runtime::testing::Slot<vumo::Status> second;
  // Spawned and not blocked on, because this thread has to advance the clock. The references to
  // ctx and second stay valid, since second.Get() below waits for the result.
  asio::co_spawn(
      asio::make_strand(io_.executor()),
      [&]() -> asio::awaitable<void> {
        second.Set(co_await client_->SendBody(ctx, "hello", "abcdefghijklmnop"));
      },
      asio::detached);
  ASSERT_TRUE(clock_.WaitForTimers(1));
  EXPECT_FALSE(second.IsSet());
  clock_.Advance(kSendSpacing);
  vumo::Status st = second.Get();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().code(), "relay_offline");

  // An envelope over the channel's limit is refused before taking a slot.
  protocol::Envelope big = protocol::NewEnvelope("note", "abcdefghijklmnop");
  // The body text alone is as long as the limit, so the encoded envelope with its other fields is
  // over it.
  big.body = json::Value(std::string(kControlReadLimit, 'x'));
  // Returns although the clock is not advanced again; a wait for a slot would hang here.
  vumo::Status too_big = Block(client_->Send(ctx, big));
  ASSERT_FALSE(too_big.ok());
  EXPECT_EQ(too_big.error().code(), "message_too_large");
}

// The loop is not started: DialPipeKind opens a connection of its own. The last argument, true,
// adds ?kind=stream to the target, and the signature covers the path without it.
TEST_F(RelayClientUnitTest, PipeDialsSignThePathWithoutTheQueryAndPassCodesOn) {
  struct Case {
    CannedAnswer answer;
    const char* want;
  };
  // A code in the body reaches the caller unchanged, unlike on the control connection, where a 429
  // just means offline. The HTML body has no code, so the dial ends as relay_unreachable.
  const Case cases[] = {
      {{429, R"({"error":"quota_exceeded"})"}, "quota_exceeded"},
      {{429, R"({"error":"too_many_pipes"})"}, "too_many_pipes"},
      {{404, R"({"error":"peer_unknown"})"}, "peer_unknown"},
      {{502, "<html>bad gateway</html>"}, "relay_unreachable"},
  };
  for (const auto& c : cases) {
    ScriptedHttpServer server([&](const SeenRequest&) { return c.answer; });
    UseServer(server.url(), true);
    MakeClient();
    runtime::Context ctx = runtime::Context::Root(clock_);
    auto r = Block(client_->DialPipeKind(ctx, "job7", "abcdefghijklmnop", "recv", true));
    ASSERT_FALSE(r.ok()) << c.want;
    EXPECT_EQ(r.error().code(), c.want);
    auto seen = server.requests();
    // Exactly one request: a refused pipe dial is not tried again.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, "/v1/pipe/job7/abcdefghijklmnop/recv?kind=stream");
    CheckSigned(seen[0], "GET", "/v1/pipe/job7/abcdefghijklmnop/recv");
  }
}

TEST_F(RelayClientUnitTest, UnregisterWhenNotRegisteredAsksNothing) {
  ScriptedHttpServer server([](const SeenRequest&) -> CannedAnswer { return {204, ""}; });
  UseServer(server.url(), false);
  MakeClient();
  EXPECT_TRUE(Block(client_->Unregister(runtime::Context::Root(clock_))).ok());
  EXPECT_EQ(server.count(), 0u);
  // With the flag set the same call does send a request, and the 204 makes the client clear the
  // stored flag.
  ASSERT_TRUE(settings_->SetRegistered(true).ok());
  EXPECT_TRUE(Block(client_->Unregister(runtime::Context::Root(clock_))).ok());
  EXPECT_EQ(server.count(), 1u);
  EXPECT_FALSE(settings_->Get().registered);
}

// Reads until the connection ends (g++ 12 miscompiles a co_await in a loop
// condition, so the loop tests a plain variable).
asio::awaitable<void> DrainUntilClosed(runtime::WsConnPtr ws, Bytes& buf) {
  // Reading is also what lets this side answer pings and take in a close. What arrives is dropped;
  // buf belongs to the caller, which awaits this coroutine and so keeps it alive.
  runtime::Context ctx = runtime::Context::Root();
  for (;;) {
    auto r = co_await ws->ReadWhole(ctx, buf);
    if (!r.ok()) co_return;
  }
}

// A relay of one WebSocket at a time, scripted by the test: each accepted
// connection is handed to the script with the upgrade request.
class FakeWsRelay {
 public:
  using Script = std::function<asio::awaitable<void>(runtime::WsConnPtr, runtime::HttpRequest)>;

  // Serving starts at once, on a port the system picks. The default initialisers of ctx_ and done_
  // have run before the body, so Serve finds them ready.
  FakeWsRelay(runtime::IoPool& io, Script script)
      : strand_(asio::make_strand(io.executor())),
        acceptor_(strand_, {asio::ip::make_address("127.0.0.1"), 0}),
        script_(std::move(script)) {
    asio::co_spawn(strand_, Serve(), [done = done_](std::exception_ptr) { done->Set(true); });
  }
  // Closes the acceptor on the serving strand and waits until the serving
  // task has ended: nothing posted may run once the object is gone.
  ~FakeWsRelay() {
    // Closing the acceptor makes the pending accept fail, which ends Serve. If a script is still
    // running, done_ waits for it as well, so a script must be able to finish before its relay is
    // destroyed.
    ctx_.Cancel();
    runtime::testing::Slot<bool> closed;
    asio::post(strand_, [this, &closed] {
      boost::system::error_code ignored;
      acceptor_.close(ignored);
      closed.Set(true);
    });
    closed.Get();
    done_->Get();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }

 private:
  // A failed accept ends serving, while a failed read or handshake only gives up that connection.
  asio::awaitable<void> Serve() {
    namespace beast = boost::beast;
    for (;;) {
      auto [ec, sock] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      beast::tcp_stream stream(std::move(sock));
      beast::flat_buffer buf;
      runtime::HttpRequest req;
      auto [rec, n] = co_await beast::http::async_read(stream, buf, req, asio::as_tuple(asio::use_awaitable));
      if (rec) continue;
      auto ws = co_await runtime::WsAccept(ctx_, std::move(stream), req);
      if (!ws) continue;
      // Awaited, not spawned: the next accept comes only after the script returns, and the
      // captures, which live in script_, stay valid while it runs.
      co_await script_(*ws, req);
    }
  }

  // Declared before acceptor_, which is constructed from it.
  asio::strand<asio::any_io_executor> strand_;
  asio::ip::tcp::acceptor acceptor_;
  Script script_;
  runtime::Context ctx_ = runtime::Context::Root();
  std::shared_ptr<runtime::testing::Slot<bool>> done_ = std::make_shared<runtime::testing::Slot<bool>>();
};

TEST_F(RelayClientUnitTest, AMessageThatIsNotJsonEndsTheSessionWithCloseCode1007) {
  auto seen_close = std::make_shared<runtime::testing::Slot<std::optional<runtime::WsClose>>>();
  // Sends one message that is not JSON, then reads until the connection ends and passes on the
  // close that the client sent.
  FakeWsRelay relay(io_, [seen_close](runtime::WsConnPtr ws, runtime::HttpRequest) -> asio::awaitable<void> {
    runtime::Context ctx = runtime::Context::Root();
    (void)co_await ws->WriteText(ctx, "this is not json");
    Bytes buf;
    // Read until the client's close arrives.
    co_await DrainUntilClosed(ws, buf);
    seen_close->Set(ws->PeerClose());
  });
  UseServer(relay.url(), true);
  MakeClient();
  StartLoop();
  auto close = seen_close->Get();
  ASSERT_TRUE(close.has_value());
  EXPECT_EQ(close->code, runtime::kCloseInvalidData);
  EXPECT_TRUE(WaitStatus(kRelayOffline));
}

TEST_F(RelayClientUnitTest, ControlMessagesOverOneMebibyteEndTheSession) {
  // Builds an envelope of exactly size bytes. Head and tail take 49 and 2, so a size of 1000 gets
  // 949 x's; a size under 51 would wrap around in the subtraction.
  auto envelope_of = [](std::size_t size) {
    std::string head = R"({"type":"note","from":"abcdefghijklmnop","body":")";
    std::string tail = R"("})";
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
  };
  // One message of exactly the limit and one a single byte longer pin the boundary: the first must
  // be delivered, the second must end the session.
  FakeWsRelay relay(io_, [&](runtime::WsConnPtr ws, runtime::HttpRequest) -> asio::awaitable<void> {
    runtime::Context ctx = runtime::Context::Root();
    (void)co_await ws->WriteText(ctx, envelope_of(kControlReadLimit));
    (void)co_await ws->WriteText(ctx, envelope_of(kControlReadLimit + 1));
    Bytes buf;
    co_await DrainUntilClosed(ws, buf);
  });
  std::mutex got_mu;
  std::vector<std::size_t> got;
  UseServer(relay.url(), true);
  RelayClientOptions o;
  o.clock = &clock_;
  // Built here and not by MakeClient because this test needs the envelope handler.
  auto c = RelayClient::New(
      identity_, settings_, nullptr, [this] { OnChange(); },
      [&](const protocol::Envelope& e) {
        std::lock_guard lk(got_mu);
        got.push_back(e.body.get<std::string>().size());
      },
      nullptr, o);
  ASSERT_TRUE(c.ok());
  client_ = *c;
  StartLoop();
  // The session may end before this thread looks: online is passed, not
  // waited in.
  ASSERT_TRUE(WaitSeenInOrder({std::string(kRelayOnline), std::string(kRelayOffline)}));
  // Stopped here and not left to TearDown: the envelope handler writes to got and got_mu, which
  // live in this function.
  StopLoop();
  std::lock_guard lk(got_mu);
  ASSERT_EQ(got.size(), 1u);
}

// The same boundary on a pipe: a message of kPipeReadLimit bytes is read whole and one byte more
// fails with ws_read_limit. Closing the pipe at the end lets the draining script finish, which the
// relay's destructor waits for.
TEST_F(RelayClientUnitTest, RelayPipesReadAtMostTheirLimit) {
  FakeWsRelay relay(io_, [](runtime::WsConnPtr ws, runtime::HttpRequest) -> asio::awaitable<void> {
    runtime::Context ctx = runtime::Context::Root();
    (void)co_await ws->WriteBinary(ctx, Bytes(kPipeReadLimit, 1));
    (void)co_await ws->WriteBinary(ctx, Bytes(kPipeReadLimit + 1, 2));
    Bytes buf;
    co_await DrainUntilClosed(ws, buf);
  });
  UseServer(relay.url(), true);
  MakeClient();
  runtime::Context ctx = runtime::Context::Root(clock_);
  auto pipe = Block(client_->DialPipeKind(ctx, "pipe-0001", "abcdefghijklmnop", "recv", false));
  ASSERT_TRUE(pipe.ok()) << pipe.error().text();
  Bytes buf;
  auto first = Block((*pipe)->ReadWhole(ctx, buf));
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_EQ(buf.size(), kPipeReadLimit);
  auto second = Block((*pipe)->ReadWhole(ctx, buf));
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().code(), "ws_read_limit");
  (*pipe)->CloseNow();
}

// Whether the control connection answers a ping in time: without a
// connection, with a relay that reads (and so answers), and with one that
// has stopped reading.
TEST_F(RelayClientUnitTest, AliveIsFalseAtOnceWithoutAConnection) {
  MakeClient();
  // No loop was started and the clock does not move, so the result cannot come from the 4 seconds
  // running out.
  EXPECT_FALSE(Block(client_->Alive(4s)));
}

TEST_F(RelayClientUnitTest, AliveIsTrueWhenTheRelayAnswersThePing) {
  FakeWsRelay relay(io_, [](runtime::WsConnPtr ws, runtime::HttpRequest) -> asio::awaitable<void> {
    Bytes buf;
    co_await DrainUntilClosed(ws, buf);
  });
  UseServer(relay.url(), true);
  MakeClient();
  StartLoop();
  ASSERT_TRUE(WaitStatus(kRelayOnline));
  // The clock is not advanced, so only the answer to the ping can end this wait.
  EXPECT_TRUE(Block(client_->Alive(4s)));
  StopLoop();
}

TEST_F(RelayClientUnitTest, AStalledRelayIsNotAliveOnceTheTimeOutHasPassedAndItsSessionEnds) {
  auto release = std::make_shared<runtime::Event>();
  FakeWsRelay relay(io_, [release](runtime::WsConnPtr, runtime::HttpRequest) -> asio::awaitable<void> {
    // Holds the connection without ever reading from it: no pong.
    runtime::Context ctx = runtime::Context::Root();
    (void)co_await release->Wait(ctx);
  });
  // Declared after the relay and so destroyed before it. It frees the waiting script on each way
  // out of the test; otherwise the relay's destructor would wait for that script without end.
  struct Release {
    std::shared_ptr<runtime::Event> e;
    ~Release() { e->Set(); }
  } releaser{release};
  UseServer(relay.url(), true);
  MakeClient();
  StartLoop();
  ASSERT_TRUE(WaitStatus(kRelayOnline));
  auto alive = std::make_shared<runtime::testing::Slot<bool>>();
  // The client and the slot are passed as arguments and not captured: the lambda is a temporary
  // that is gone while its coroutine still runs, but arguments live in the coroutine's frame.
  runtime::Spawn(io_.executor(), "alive",
                 [](std::shared_ptr<RelayClient> c, std::shared_ptr<runtime::testing::Slot<bool>> out)
                     -> asio::awaitable<void> { out->Set(co_await c->Alive(4s)); }(client_, alive));
  // The clock has not moved since the spawn, so this is no later than the start of the 4 seconds,
  // however late Alive gets to run.
  const runtime::SteadyTime start = clock_.Now();
  // Small steps with a real pause let the pool threads set their timers and react between
  // advances. At least 40 steps make up the 4 seconds; the bound of 4000 turns a hang into a
  // failure.
  for (int i = 0; i < 4000 && !alive->IsSet(); ++i) {
    clock_.Advance(100ms);
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(alive->IsSet());
  EXPECT_FALSE(alive->Get());
  EXPECT_GE(clock_.Now() - start, 4s) << "not before the time-out";
  // The connection that did not answer is taken for gone.
  EXPECT_TRUE(WaitSeenInOrder({std::string(kRelayOnline), std::string(kRelayOffline)}));
  StopLoop();
}

}  // namespace
}  // namespace vumo::app::net
