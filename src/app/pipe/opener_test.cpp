#include "app/pipe/opener.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <vector>

#include "app/pipe/reasons.hpp"
#include "app/store/job.hpp"
#include "applog/memory_sink.hpp"
#include "runtime/executor.hpp"
#include "runtime/testing.hpp"

namespace vumo::app::pipe {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A connection that is only handed around, never used.
class TokenConn final : public runtime::WsConn {
 public:
  explicit TokenConn(std::string name) : name(std::move(name)) {}
  asio::awaitable<Result<runtime::WsMessage>> Read(const runtime::Context&, MutByteView) override {
    co_return Error("ws_closed");
  }
  asio::awaitable<Result<runtime::WsType>> ReadWhole(const runtime::Context&, Bytes&) override {
    co_return Error("ws_closed");
  }
  asio::awaitable<Status> Write(const runtime::Context&, runtime::WsType, ByteView) override {
    co_return Error("ws_closed");
  }
  asio::awaitable<Status> Close(const runtime::Context&, std::uint16_t, std::string_view) override {
    co_return Ok();
  }
  asio::awaitable<Status> Ping(const runtime::Context&) override { co_return Error("ws_closed"); }
  void CloseNow() override {}
  void SetReadLimit(std::size_t) override {}
  std::optional<runtime::WsClose> PeerClose() const override { return std::nullopt; }
  bool IsOpen() const override { return true; }
  std::string name;
};

std::string NameOf(const runtime::WsConnPtr& c) {
  auto* t = dynamic_cast<TokenConn*>(c.get());
  return t ? t->name : "";
}

// A direct route whose answers the test sets, recording what it was asked.
class FakeRoute final : public DirectRoute {
 public:
  bool mux_usable = false;
  DirectPick mux;
  bool target_ok = false;
  AttemptEnd end;

  bool muxUsable(const std::string&) override { return mux_usable; }
  asio::awaitable<DirectPick> muxPipe(runtime::Context, std::string pipe_id, std::string,
                                      std::string) override {
    Note("mux " + pipe_id);
    co_return mux;
  }
  bool targetOk(const std::string&, std::string_view) override { return target_ok; }
  void skip(const std::string& key, std::string_view role) override {
    Note("skip " + key + " " + std::string(role));
  }
  asio::awaitable<AttemptEnd> attempt(runtime::Context, std::string key, std::string, std::string,
                                      std::string role) override {
    Note("attempt " + key + " " + role);
    co_return end;
  }

  std::vector<std::string> Calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }

 private:
  void Note(std::string s) {
    std::lock_guard lk(mu_);
    calls_.push_back(std::move(s));
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
};

constexpr const char* kDevice = "abcdefghijklmnop";
constexpr const char* kPipe = "0123456789abcdef0123456789abcdef";

class OpenerTest : public ::testing::Test {
 protected:
  // An opener whose relay dial gives the connection "relay" (or relay_error).
  PipeOpener& Make(bool listening = false, bool knows_direct = false) {
    PipeLinks l;
    l.dialRelay = [this](runtime::Context, std::string pipe_id, std::string device_id, std::string role,
                         bool stream) -> asio::awaitable<Result<runtime::WsConnPtr>> {
      dials.push_back(pipe_id + " " + device_id + " " + role + (stream ? " stream" : ""));
      if (busy > 0) {
        --busy;
        co_return Error("too_many_pipes");
      }
      if (relay_error) co_return *relay_error;
      co_return std::make_shared<TokenConn>("relay");
    };
    l.touch = [this](const std::string& id) { touched.push_back(id); };
    l.listening = [listening] { return listening; };
    l.knowsDirect = [knows_direct](const std::string&) { return knows_direct; };
    l.changed = [this] { ++changes; };
    l.direct = route;
    opener = std::make_unique<PipeOpener>(std::move(l), clock,
                                          std::make_shared<applog::Logger>(sink, applog::Level::kDebug));
    return *opener;
  }

  Result<OpenedPipe> Open(std::string role = "send", bool stream = false) {
    return runtime::testing::BlockOn(
        io.executor(), opener->openPipePath(runtime::Context::Root(clock), kPipe, kDevice, role, stream));
  }

  runtime::IoPool io{2};
  runtime::FakeClock clock;
  std::shared_ptr<applog::MemorySink> sink = std::make_shared<applog::MemorySink>();
  std::shared_ptr<FakeRoute> route = std::make_shared<FakeRoute>();
  std::unique_ptr<PipeOpener> opener;
  std::optional<Error> relay_error;
  // Relay dials refused as one pipe too many before relay_error holds.
  std::atomic<int> busy{0};
  std::vector<std::string> dials;
  std::vector<std::string> touched;
  int changes = 0;
};

TEST(RelayCodeTest, ReducesFailureTextsByPriority) {
  struct Case {
    std::string_view text;
    std::string_view code;
  } cases[] = {
      {"lan:dial_failed,nat:port_busy", "port_busy"},
      {"direct6:proof_refused_not_paired", "refused"},
      // The list decides, not the position in the text.
      {"nat:unreachable,lan:proof_refused_handshake_invalid", "refused"},
      {"lan:dial_timeout", "timeout"},
      {"timeout", "timeout"},
      {"nat:preamble,lan:dial_timeout", "timeout"},
      {"nat:preamble", "preamble"},
      {"declined", "declined"},
      {"lan:proof_closed", "failed"},
      {"", "failed"},
  };
  for (const auto& c : cases) EXPECT_EQ(relayCode(c.text), c.code) << c.text;
}

TEST(RelayCodeTest, NoDirectCode) {
  EXPECT_EQ(noDirectCode(false, true), "direct_off");
  EXPECT_EQ(noDirectCode(false, false), "direct_off");
  EXPECT_EQ(noDirectCode(true, true), "no_candidate");
  EXPECT_EQ(noDirectCode(true, false), "vumo_no_direct");
}

// Without a direct path the pipe goes through the relay, with the reason
// recorded for the device; a listening device also skips the pipe key.
TEST_F(OpenerTest, NoDirectPathGoesThroughTheRelayWithItsReason) {
  struct Case {
    bool listening;
    bool knows_direct;
    std::string_view reason;
  } cases[] = {{false, true, "direct_off"}, {true, true, "no_candidate"}, {true, false, "vumo_no_direct"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    route = std::make_shared<FakeRoute>();
    dials.clear();
    touched.clear();
    changes = 0;
    Make(c.listening, c.knows_direct);
    auto r = Open("recv", true);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->path, "relay");
    EXPECT_EQ(NameOf(r->conn), "relay");
    EXPECT_EQ(dials, std::vector<std::string>{std::string(kPipe) + " " + kDevice + " recv stream"});
    EXPECT_EQ(touched, std::vector<std::string>{kDevice});
    ASSERT_TRUE(opener->paths().relayWhy(kDevice).has_value());
    EXPECT_EQ(opener->paths().relayWhy(kDevice)->word, c.reason);
    EXPECT_EQ(opener->paths().pathWithin(kDevice), "relay");
    // The reason and the path both changed.
    EXPECT_EQ(changes, 2);
    std::vector<std::string> expect_calls;
    if (c.listening) expect_calls.push_back(std::string("skip ") + kPipe + "|" + kDevice + " recv");
    EXPECT_EQ(route->Calls(), expect_calls);
    EXPECT_TRUE(sink->Has({"pipe opened", kDevice, "path=relay", "role=recv"}));
    EXPECT_TRUE(sink->Has({"direct attempt skipped", std::string("reason=") + std::string(c.reason)}));
  }
  // The same reason and path again change nothing that is shown.
  auto again = Open("recv");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(changes, 2);
}

TEST_F(OpenerTest, RelayFailureIsReturnedAndNothingIsRecorded) {
  Make();
  relay_error = Error("quota_exceeded");
  auto r = Open();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), "quota_exceeded");
  EXPECT_FALSE(opener->paths().relayWhy(kDevice).has_value());
  EXPECT_EQ(opener->paths().pathWithin(kDevice), "");
  EXPECT_EQ(changes, 0);
  EXPECT_FALSE(sink->Has({"pipe opened"}));
}

// A relay pipe refused as one too many for this device is dialled again
// while the device's pipes that have just ended close at the relay, at
// growing intervals and for a bounded time; every other refusal, and the
// end of the caller's context, end the opening at once.
TEST_F(OpenerTest, ARelayPipeRefusedAsOneTooManyIsDialledAgainForABoundedTime) {
  struct Case {
    std::string name;
    int busy;                    // refusals before the relay takes the pipe
    std::optional<Error> after;  // the relay's answer after those
    bool cancel;                 // the caller gives up during the first pause
    std::string error;           // none: opened
    std::size_t dials;
  };
  const int forever = 1000;
  const std::vector<Case> cases = {
      {"taken on the third dial", 2, std::nullopt, false, "", 3},
      {"another refusal after the first", 1, Error("quota_exceeded"), false, "quota_exceeded", 2},
      {"another refusal is not dialled again", 0, Error("quota_exceeded"), false, "quota_exceeded", 1},
      {"refused for good", forever, std::nullopt, false, "too_many_pipes", 0},
      {"the caller gives up", forever, std::nullopt, true, "too_many_pipes", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dials.clear();
    Make();
    busy = c.busy;
    relay_error = c.after;
    runtime::Context ctx = runtime::Context::Root(clock);
    const runtime::SteadyTime start = clock.Now();
    auto opening = std::async(std::launch::async, [&] {
      return runtime::testing::BlockOn(io.executor(),
                                       opener->openPipePath(ctx, kPipe, kDevice, "recv", false));
    });
    // Each pause is a timer of the fake clock; time moves only here, in
    // steps of the shortest pause.
    for (int i = 0; i < 5000 && opening.wait_for(0s) != std::future_status::ready; ++i) {
      if (!clock.WaitForTimers(1, 200ms)) continue;
      if (c.cancel) {
        ctx.Cancel();
        break;
      }
      clock.Advance(kRelayBusyFirst);
    }
    Result<OpenedPipe> r = opening.get();
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().text();
      EXPECT_EQ(r->path, "relay");
      EXPECT_TRUE(sink->Has({"pipe opened", "path=relay", "role=recv"}));
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().code(), c.error);
    }
    if (c.dials > 0) {
      EXPECT_EQ(dials.size(), c.dials);
    }
    if (c.busy == 2) {
      EXPECT_EQ(clock.Now() - start, kRelayBusyFirst * 3) << "a pause, then one twice as long";
    }
    if (c.busy == forever && !c.cancel) {
      // Given up once the next pause would end past the bound, and not before.
      EXPECT_LE(clock.Now() - start, kRelayBusyWait);
      EXPECT_GT(clock.Now() - start + kRelayBusyMost, kRelayBusyWait);
      EXPECT_GT(dials.size(), 20u);
      EXPECT_LT(dials.size(), 30u) << "the pauses grow to kRelayBusyMost";
    }
    EXPECT_EQ(sink->Has({"relay pipe busy", "role=recv"}), c.busy > 0);
    sink = std::make_shared<applog::MemorySink>();
  }
}

TEST_F(OpenerTest, UsableMuxLinkIsTakenBeforeAnythingElse) {
  route->mux_usable = true;
  route->target_ok = true;
  route->mux = DirectPick{std::make_shared<TokenConn>("stream"), "lan", ""};
  Make(true, true);
  auto r = Open();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->path, "lan");
  EXPECT_EQ(NameOf(r->conn), "stream");
  EXPECT_TRUE(dials.empty());
  EXPECT_EQ(route->Calls(), std::vector<std::string>{std::string("mux ") + kPipe});
  EXPECT_EQ(opener->paths().pathWithin(kDevice), "lan");
  EXPECT_TRUE(sink->Has({"pipe opened", "path=lan", "role=send"}));

  // A link that gives no stream sends the pipe to the relay with the link's
  // reason, and no one-shot attempt follows.
  route->mux = DirectPick{nullptr, "", "direct_lost"};
  auto relayed = Open();
  ASSERT_TRUE(relayed.ok());
  EXPECT_EQ(relayed->path, "relay");
  EXPECT_EQ(opener->paths().relayWhy(kDevice)->word, "direct_lost");
  for (const auto& call : route->Calls()) EXPECT_EQ(call.rfind("attempt", 0), std::string::npos) << call;
}

TEST_F(OpenerTest, OneShotAttemptResultsAndTheFailureMemory) {
  route->target_ok = true;
  Make(true, true);
  route->end = AttemptEnd{std::make_shared<TokenConn>("direct"), "nat", "", false};
  auto direct = Open();
  ASSERT_TRUE(direct.ok());
  EXPECT_EQ(direct->path, "nat");
  EXPECT_EQ(NameOf(direct->conn), "direct");
  EXPECT_TRUE(dials.empty());

  // A failure with connections that came: its reason, no mark.
  route->end = AttemptEnd{nullptr, "", "lan:proof_refused_not_paired", false};
  auto refused = Open();
  ASSERT_TRUE(refused.ok());
  EXPECT_EQ(refused->path, "relay");
  EXPECT_EQ(opener->paths().relayWhy(kDevice)->word, "refused");
  EXPECT_TRUE(opener->directViable(kDevice));
  EXPECT_TRUE(sink->Has({"direct attempt failed", "reason=lan:proof_refused_not_paired"}));

  // Nothing noted at all counts as a time-out; nothing reached the slot, so
  // the device is remembered.
  route->end = AttemptEnd{nullptr, "", "", true};
  auto timed_out = Open();
  ASSERT_TRUE(timed_out.ok());
  EXPECT_EQ(opener->paths().relayWhy(kDevice)->word, "timeout");
  EXPECT_FALSE(opener->directViable(kDevice));

  // Within the memory no attempt is made.
  std::size_t attempts = route->Calls().size();
  clock.Advance(119s);
  auto remembered = Open();
  ASSERT_TRUE(remembered.ok());
  EXPECT_EQ(opener->paths().relayWhy(kDevice)->word, "recent_failure");
  auto calls = route->Calls();
  ASSERT_EQ(calls.size(), attempts + 1);
  EXPECT_EQ(calls.back(), std::string("skip ") + kPipe + "|" + kDevice + " send");

  // Once it has passed, the device is tried again.
  clock.Advance(1s);
  EXPECT_TRUE(opener->directViable(kDevice));
  route->end = AttemptEnd{std::make_shared<TokenConn>("direct"), "lan", "", false};
  auto back = Open();
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->path, "lan");
}

TEST_F(OpenerTest, AttemptEndedByTheCallerLeavesNoMark) {
  route->target_ok = true;
  Make(true, true);
  route->end = AttemptEnd{nullptr, "", "lan:dial_timeout", true};
  runtime::Context ctx = runtime::Context::Root(clock);
  ctx.Cancel(Error("shutdown"));
  auto r = runtime::testing::BlockOn(io.executor(), opener->openPipePath(ctx, kPipe, kDevice, "send", false));
  ASSERT_TRUE(r.ok());  // the fake relay dial ignores the context
  EXPECT_TRUE(opener->directViable(kDevice));
  EXPECT_FALSE(opener->failures().failingFor(kDevice));
}

TEST_F(OpenerTest, JobPipes) {
  Make();
  Job job;
  job.id = kPipe;
  job.vumo_id = kDevice;
  auto relayed = runtime::testing::BlockOn(
      io.executor(), opener->openJobPipePath(runtime::Context::Root(clock), kDevice, "send", job));
  ASSERT_TRUE(relayed.ok());
  EXPECT_EQ(relayed->path, "relay");
  EXPECT_EQ(dials, std::vector<std::string>{std::string(kPipe) + " " + kDevice + " send"});

  // A direct-only job never opens a relay pipe and records nothing.
  dials.clear();
  changes = 0;
  Job direct_only = job;
  direct_only.direct_only = true;
  auto refused = runtime::testing::BlockOn(
      io.executor(), opener->openJobPipePath(runtime::Context::Root(clock), kDevice, "send", direct_only));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code(), "direct_unavailable");
  EXPECT_TRUE(dials.empty());
  EXPECT_EQ(changes, 0);

  // With a direct path it takes it.
  route->target_ok = true;
  route->end = AttemptEnd{std::make_shared<TokenConn>("direct"), "direct6", "", false};
  auto direct = runtime::testing::BlockOn(
      io.executor(), opener->openJobPipePath(runtime::Context::Root(clock), kDevice, "send", direct_only));
  ASSERT_TRUE(direct.ok());
  EXPECT_EQ(direct->path, "direct6");
  EXPECT_EQ(opener->paths().pathWithin(kDevice), "direct6");
  EXPECT_TRUE(dials.empty());
}

TEST(FailureMemoryTest, MarksLastTheirTimeAndClear) {
  runtime::FakeClock clock;
  FailureMemory m(clock);
  EXPECT_FALSE(m.failingFor("a"));
  m.noteFailure("a");
  m.noteFailure("b");
  clock.Advance(119s);
  EXPECT_TRUE(m.failingFor("a"));
  m.clearFailure("b");
  EXPECT_FALSE(m.failingFor("b"));
  clock.Advance(1s);
  EXPECT_FALSE(m.failingFor("a"));
  // A new failure starts a new period.
  m.noteFailure("a");
  m.noteFailure("c");
  m.clearAll();
  EXPECT_FALSE(m.failingFor("a"));
  EXPECT_FALSE(m.failingFor("c"));
}

TEST(PathViewTest, PathWordsAndRelayReasons) {
  runtime::FakeClock clock;
  PathView v(clock);
  EXPECT_TRUE(v.setPath("a", "relay"));
  EXPECT_FALSE(v.setPath("a", "relay"));
  EXPECT_TRUE(v.setPath("a", "lan"));
  clock.Advance(120s);
  EXPECT_EQ(v.pathWithin("a"), "lan");
  clock.Advance(1s);
  EXPECT_EQ(v.pathWithin("a"), "");
  EXPECT_EQ(v.pathWithin("a", 200s), "lan");
  EXPECT_EQ(v.pathWithin("b"), "");

  EXPECT_FALSE(v.relayWhy("a").has_value());
  EXPECT_TRUE(v.noteRelay("a", "timeout"));
  EXPECT_FALSE(v.noteRelay("a", "timeout"));
  EXPECT_TRUE(v.noteRelay("a", "declined"));
  EXPECT_EQ(v.relayWhy("a")->word, "declined");
  EXPECT_EQ(v.relayWhy("a")->at, clock.Now());
}

}  // namespace
}  // namespace vumo::app::pipe
