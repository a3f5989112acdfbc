/*
 * Drives the link and the manager that dials it against a far end written by hand, over in-memory
 * WebSocket pairs. LinkTest opens one link and checks frames, failures and waits; LoopTest swaps
 * the manager's dial for a scripted one and records what the peer sees; ExchangeTest adds real
 * files and scripts the peer's half of the transfer. Coroutines run on a two-thread pool while the
 * test thread blocks on their results. Protocol time comes from a fake clock that stands still
 * until a test advances it, so a test must first wait for the timers it means to fire.
 */
#include "app/once/link.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/once/once.hpp"
#include "applog/memory_sink.hpp"
#include "crypto/hash.hpp"
#include "crypto/random.hpp"
#include "json/json.hpp"
#include "runtime/eventually.hpp"
#include "runtime/executor.hpp"
#include "runtime/testing.hpp"
#include "runtime/timer.hpp"
#include "runtime/ws_beast.hpp"

namespace vumo::app::once {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using runtime::testing::BlockOn;
using runtime::testing::Eventually;
using runtime::testing::Slot;

// A fixed key with differing bytes (1, 8, 15 and so on), shared by the links and the hand-written
// peers so that both ends derive matching channels.
const seal::SessionKey32 kKey = [] {
  seal::SessionKey32 k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return k;
}();

// The far end of a link, written by hand: its nonce, its channel, and raw
// messages.
struct RawPeer {
  runtime::WsConnPtr conn;
  std::unique_ptr<seal::OnceChannel> channel;

  // Sends `nonce`, reads the link's; the channel only with a 32-byte nonce.
  static asio::awaitable<Result<RawPeer>> Meet(runtime::Context ctx, runtime::WsConnPtr conn, Bytes nonce,
                                               bool is_sender) {
    RawPeer p{conn, nullptr};
    Status wrote = co_await conn->WriteBinary(ctx, nonce);
    if (!wrote.ok()) co_return wrote.error();
    Bytes theirs;
    auto got = co_await conn->ReadWhole(ctx, theirs);
    if (!got.ok()) co_return got.error();
    // Without a 32-byte nonce the peer keeps a null channel, so Sealed and Control must not be
    // called on it; such a peer serves just to see the link refuse the nonce.
    if (nonce.size() == 32) {
      auto ch = is_sender ? seal::OnceChannel::New(kKey, nonce, theirs, true)
                          : seal::OnceChannel::New(kKey, theirs, nonce, false);
      if (!ch.ok()) co_return ch.error();
      p.channel = std::move(*ch);
    }
    co_return std::move(p);
  }

  // Seals without sending, which lets a test repeat or reorder finished frames. The seal moves the
  // channel's counter on, so frames must be written in the order they were made unless a failure
  // is wanted. The copy is needed because the view points into a buffer that the next seal reuses.
  Bytes Sealed(std::uint8_t kind, std::string_view plain) {
    Bytes out;
    Status st = channel->Seal(kind, AsBytes(plain), [&out](ByteView f) {
      out.assign(f.begin(), f.end());
      return Ok();
    });
    EXPECT_TRUE(st.ok());
    return out;
  }
  Bytes Control(const protocol::OnceFrame& f) {
    return Sealed(seal::kOnceKindControl, json::EncodeCompact(f));
  }
};

class LinkTest : public ::testing::Test {
 protected:
  // Stops the pool and waits for its threads while the clock and the context that the coroutines
  // use still exist. This runs after the members of a derived fixture are gone, so such a fixture
  // must settle its own coroutines first.
  ~LinkTest() override {
    io_.Stop();
    io_.Join();
  }

  // A link on one end of a fresh in-memory pipe (this side the receiver
  // unless said otherwise) and a raw peer on the other, which sends
  // `peer_nonce` as its first message.
  struct Opened {
    // Placeholders that Open overwrites; seeing "unset" in a failure means that the step was not
    // reached.
    Result<std::shared_ptr<OnceLink>> link = Error("unset");
    Result<RawPeer> peer = Error("unset");
  };
  Opened Open(Bytes peer_nonce, bool link_is_sender = false) {
    auto pair = BlockOn(io_.executor(), runtime::MakeWsPair(ctx_, 1 << 20));
    EXPECT_TRUE(pair.ok());
    Slot<Result<RawPeer>> peer;
    // The peer has to run in the background before the link opens: Open waits for the peer's
    // nonce, and with the fake clock standing still its time-out would not end that wait. The peer
    // takes the opposite role, so the two channels fit together.
    runtime::Spawn(io_.executor(), "peer", MeetInto(ctx_, pair->second, peer_nonce, !link_is_sender, peer));
    Opened o;
    o.link = BlockOn(io_.executor(), OnceLink::Open(ctx_, pair->first, kKey, link_is_sender));
    // Blocks until the peer has finished its half. This must happen before returning, since the
    // coroutine writes into the local slot by reference.
    o.peer = peer.Get();
    return o;
  }
  static asio::awaitable<void> MeetInto(runtime::Context ctx, runtime::WsConnPtr conn, Bytes nonce,
                                        bool is_sender, Slot<Result<RawPeer>>& out) {
    out.Set(co_await RawPeer::Meet(ctx, conn, nonce, is_sender));
  }
  Status Write(RawPeer& p, const Bytes& raw) {
    return BlockOn(io_.executor(), p.conn->WriteBinary(ctx_, raw));
  }
  // The 45 s are fake time: they pass when a test advances the clock, so a message that does not
  // come shows up as a hang and not as a time-out.
  Result<OnceMessage> Next(OnceLink& l) { return BlockOn(io_.executor(), l.next(ctx_, 45s)); }

  // The order of these members matters: the context is built from the clock, and the pool,
  // declared last, is destroyed first.
  runtime::FakeClock clock_;
  runtime::Context ctx_ = runtime::Context::Root(clock_);
  runtime::IoPool io_{2};
};

// Tries the right length, one byte less, one more, and an empty message. Open does not check the
// length itself, so the refusal comes from building the channel, and Open passes that error on
// unchanged.
TEST_F(LinkTest, TheFirstMessageMustBeA32ByteNonce) {
  for (std::size_t n : {32u, 31u, 33u, 0u}) {
    SCOPED_TRACE(n);
    Opened o = Open(crypto::RandomBytes(n));
    if (n == 32) {
      ASSERT_TRUE(o.link.ok()) << o.link.error().code();
      (void)BlockOn(io_.executor(), (*o.link)->close(false));
    } else {
      ASSERT_FALSE(o.link.ok());
      EXPECT_EQ(o.link.error().code(), "once_nonce_invalid");
    }
  }
}

// Joins two real links instead of a raw peer. The twelve frames exceed the queue's room of four,
// so the receiving reader has to pause in push and resume as the test takes messages out, without
// losing or swapping one.
TEST_F(LinkTest, FramesBothWaysInCounterOrder) {
  auto pair = BlockOn(io_.executor(), runtime::MakeWsPair(ctx_, 1 << 20));
  ASSERT_TRUE(pair.ok());
  Slot<Result<std::shared_ptr<OnceLink>>> other;
  auto open_into = [](runtime::Context c, runtime::WsConnPtr conn,
                      Slot<Result<std::shared_ptr<OnceLink>>>& out) -> asio::awaitable<void> {
    out.Set(co_await OnceLink::Open(c, conn, kKey, false));
  };
  runtime::Spawn(io_.executor(), "receiver", open_into(ctx_, pair->second, other));
  auto sender = BlockOn(io_.executor(), OnceLink::Open(ctx_, pair->first, kKey, true));
  ASSERT_TRUE(sender.ok());
  auto receiver = other.Get();
  ASSERT_TRUE(receiver.ok());

  const Bytes big = crypto::RandomBytes(262144);
  // Each round sends a data frame and then an "end" with the round's number, so a frame out of
  // place shows up as a wrong kind or a wrong index.
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(BlockOn(io_.executor(), (*sender)->data(big)).ok());
    const protocol::OnceFrame end{.t = "end", .index = i};
    ASSERT_TRUE(BlockOn(io_.executor(), (*sender)->control(end)).ok());
  }
  for (int i = 0; i < 6; ++i) {
    auto d = Next(**receiver);
    ASSERT_TRUE(d.ok()) << d.error().code();
    EXPECT_TRUE(d->isData());
    EXPECT_EQ(d->data, big);
    auto c = Next(**receiver);
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(c->frame.t, "end");
    EXPECT_EQ(c->frame.index, i);
  }
  const protocol::OnceFrame back{.t = "done"};
  ASSERT_TRUE(BlockOn(io_.executor(), (*receiver)->control(back)).ok());
  auto d = Next(**sender);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->frame.t, "done");
  (void)BlockOn(io_.executor(), (*sender)->close(true));
  // The queue is already empty here, so the closed connection shows at once as "once_dropped".
  EXPECT_EQ(Next(**receiver).error().code(), "once_dropped");
  (void)BlockOn(io_.executor(), (*receiver)->close(false));
}

// Checks that one unacceptable frame ends the link for good, while the frames accepted before it
// still reach the consumer. The cases cover wrong sizes, frames the channel refuses, and frames
// that open correctly but carry unusable control text.
TEST_F(LinkTest, ABadFrameEndsTheReader) {
  struct Case {
    const char* name;
    std::function<std::vector<Bytes>(RawPeer&)> frames;  // the last one is bad
    int good;                                            // frames delivered before the end
  };
  // The sizes lie just outside the limits: sealing adds 17 bytes, so 16 cannot hold even an empty
  // message, and 262,209 is one more than the largest frame.
  const std::vector<Case> cases = {
      {"16 bytes", [](RawPeer&) { return std::vector<Bytes>{Bytes(16, 0)}; }, 0},
      {"262,209 bytes", [](RawPeer&) { return std::vector<Bytes>{Bytes(262209, 0)}; }, 0},
      {"sealed with the other direction's key",
       [](RawPeer& p) {
         // The peer's own receiving key: what this side would send.
         auto wrong = seal::OnceChannel::New(kKey, Bytes(32, 0), Bytes(32, 0), false);
         EXPECT_TRUE(wrong.ok());
         Bytes out;
         (void)(*wrong)->Seal(1, AsBytes(std::string_view(R"({"t":"x"})")), [&out](ByteView f) {
           out.assign(f.begin(), f.end());
           return Ok();
         });
         // The valid frame goes first, which proves that the link worked until the wrongly sealed
         // one arrived; hence one good delivery.
         return std::vector<Bytes>{p.Control({.t = "first"}), out};
       },
       1},
      {"replayed",
       [](RawPeer& p) {
         Bytes one = p.Control({.t = "first"});
         // The same sealed bytes twice: the first copy is accepted and moves the receiving counter
         // on, so the second no longer opens.
         return std::vector<Bytes>{one, one};
       },
       1},
      {"reordered",
       [](RawPeer& p) {
         Bytes one = p.Control({.t = "first"});
         Bytes two = p.Control({.t = "second"});
         // The later frame arrives first and does not fit the counter, so the reader stops there.
         // The valid frame behind it is not delivered, hence zero good ones.
         return std::vector<Bytes>{two, one};
       },
       0},
      {"empty type", [](RawPeer& p) { return std::vector<Bytes>{p.Sealed(1, R"({"t":""})")}; }, 0},
      {"not JSON", [](RawPeer& p) { return std::vector<Bytes>{p.Sealed(1, "{nope")}; }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh link per case, since a bad frame leaves the old one unusable.
    Opened o = Open(crypto::RandomBytes(32));
    ASSERT_TRUE(o.link.ok());
    ASSERT_TRUE(o.peer.ok());
    for (const Bytes& f : c.frames(*o.peer)) ASSERT_TRUE(Write(*o.peer, f).ok());
    for (int i = 0; i < c.good; ++i) {
      auto m = Next(**o.link);
      ASSERT_TRUE(m.ok()) << m.error().code();
      EXPECT_EQ(m->frame.t, "first");
    }
    // The consumer sees the same code whatever the cause, as the reader drops its own error and
    // just closes the queue.
    auto end = Next(**o.link);
    ASSERT_FALSE(end.ok());
    EXPECT_EQ(end.error().code(), "once_dropped");
    (void)BlockOn(io_.executor(), (*o.link)->close(false));
  }
}

TEST_F(LinkTest, TheLargestAndSmallestFramesPassAndPingsAreDropped) {
  Opened o = Open(crypto::RandomBytes(32));
  ASSERT_TRUE(o.link.ok());
  ASSERT_TRUE(o.peer.ok());
  // The longest plaintext: 262208 - 17 = 262191 bytes, which sealing brings back to a full frame
  // of 262,208.
  const std::string most(262208 - 17, 'z');
  ASSERT_TRUE(Write(*o.peer, o.peer->Sealed(0, "")).ok());
  // Placed between the two data frames on purpose: if pings were queued, the second Next would
  // return this one and the size check would fail.
  ASSERT_TRUE(Write(*o.peer, o.peer->Control({.t = "ping"})).ok());
  ASSERT_TRUE(Write(*o.peer, o.peer->Sealed(0, most)).ok());
  auto empty = Next(**o.link);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->isData());
  EXPECT_TRUE(empty->data.empty());
  auto full = Next(**o.link);
  ASSERT_TRUE(full.ok());
  EXPECT_TRUE(full->isData());
  EXPECT_EQ(full->data.size(), most.size());

  // The link's own pinger: a "ping" every 10 s, sealed like any frame.
  ASSERT_TRUE(clock_.WaitForTimers(1));
  // Reaches the pinger's pause of 10 s but stays well below the reader's 45 s limit, so the link
  // survives the step.
  clock_.Advance(10s);
  Bytes got;
  ASSERT_TRUE(BlockOn(io_.executor(), o.peer->conn->ReadWhole(ctx_, got)).ok());
  // The peer's channel has opened nothing so far, so this also shows that the ping is the first
  // frame the link sealed.
  auto opened = o.peer->channel->Open(MutByteView(got.data(), got.size()));
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(opened->kind, seal::kOnceKindControl);
  EXPECT_EQ(std::string(opened->plain.begin(), opened->plain.end()), R"({"t":"ping"})");
  (void)BlockOn(io_.executor(), (*o.link)->close(false));
}

// Runs each known reason through the link, plus an unlisted one and an empty one, which both take
// the fallback.
TEST_F(LinkTest, AStopIsTranslatedAndMarksTheLink) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"once_space", "once_vumo_space"},       {"once_timeout", "once_timeout"},
      {"once_canceled", "once_vumo_canceled"}, {"once_declined", "once_declined"},
      {"once_write", "once_vumo_failed"},      {"", "once_vumo_failed"},
  };
  for (const auto& [reason, want] : cases) {
    SCOPED_TRACE(reason);
    Opened o = Open(crypto::RandomBytes(32));
    ASSERT_TRUE(o.link.ok());
    ASSERT_TRUE(Write(*o.peer, o.peer->Control({.t = "stop", .reason = reason})).ok());
    // The mark is set when the consumer takes the message, not when the reader queues it, so it is
    // still false here even if the "stop" has already arrived.
    EXPECT_FALSE((*o.link)->stopped());
    auto m = Next(**o.link);
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error().code(), want);
    EXPECT_TRUE((*o.link)->stopped());
    (void)BlockOn(io_.executor(), (*o.link)->close(false));
  }
}

TEST_F(LinkTest, WaitsEndByTimeOrByTheSession) {
  // Takes its inputs by value, so the coroutine keeps its own copies of the link and the context.
  // The slot is taken by reference and has to outlive the wait.
  auto next_into = [](std::shared_ptr<OnceLink> l, runtime::Context c, runtime::Duration d,
                      Slot<Result<OnceMessage>>& out) -> asio::awaitable<void> {
    out.Set(co_await l->next(c, d));
  };
  Opened o = Open(crypto::RandomBytes(32));
  ASSERT_TRUE(o.link.ok());
  Slot<Result<OnceMessage>> timed;
  runtime::Spawn(io_.executor(), "next", next_into(*o.link, ctx_, 20s, timed));
  // The wait, the reader's 45 s read and the pinger's 10 s pause.
  ASSERT_TRUE(clock_.WaitForTimers(3));
  // One second short of the deadline. The pinger fires during this step, which must not end or
  // extend the wait.
  clock_.Advance(19s);
  // This is real time: a short grace in which a wrong early result could appear.
  EXPECT_FALSE(timed.WaitFor(std::chrono::milliseconds(20)));
  clock_.Advance(1s);
  EXPECT_EQ(timed.Get().error().code(), "once_timeout");
  // 45 s without a message end the reader: the link is gone.
  clock_.Advance(25s);
  // The steps add up to 19 + 1 + 25 = 45 s since the link opened. The pings the link sent
  // meanwhile do not count, because its reader waits for incoming messages.
  EXPECT_EQ(Next(**o.link).error().code(), "once_dropped");

  // A child context lets the test end the session alone; the second link is opened on the parent
  // and keeps running until it is closed below.
  runtime::Context session = ctx_.Child();
  Opened o2 = Open(crypto::RandomBytes(32));
  ASSERT_TRUE(o2.link.ok());
  Slot<Result<OnceMessage>> canceled;
  runtime::Spawn(io_.executor(), "next", next_into(*o2.link, session, 45s, canceled));
  // It does not matter whether next is already waiting: it checks for cancellation before it
  // polls, and a wait that the session ends gives the same code.
  session.Cancel(Error("once_canceled"));
  EXPECT_EQ(canceled.Get().error().code(), "once_canceled");
  (void)BlockOn(io_.executor(), (*o.link)->close(false));
  (void)BlockOn(io_.executor(), (*o2.link)->close(false));
}

// ---- connect and the link loop, with the relay's pipe dialled by hand ----

class LoopTest : public LinkTest {
 protected:
  // Peers use this fixture's members, which are destroyed before the base class stops the pool, so
  // they must have finished by now. Cancelling the session gets a manager that is still running to
  // let go of its link.
  ~LoopTest() override {
    if (session_) session_->ctx.Cancel();
    EXPECT_TRUE(Eventually([&] { return peers_ == 0; }));
  }

  // Each dial: the scripted failure, or a pipe whose far end is a raw peer
  // (the receiver) running `peer`.
  using PeerScript = std::function<asio::awaitable<void>(RawPeer&)>;
  // Builds a new manager and session; call it again for each case. `serve` stands in for the
  // exchange on an open link in both roles, and null leaves the manager to its own file exchange,
  // as the ExchangeTest cases use it. The members that script the dial and the peer are read when
  // a dial happens, so set them before connecting.
  void Make(OnceDeps::LinkUse serve, std::string_view side = kSender) {
    OnceDeps d;
    d.clock = &clock_;
    d.log = log_.get();
    d.bus = &bus_;
    d.known = [](const std::string&) { return false; };
    d.dial = [this](runtime::Context c, std::string, std::string,
                    std::string role) -> asio::awaitable<Result<runtime::WsConnPtr>> {
      // Counted before the delay and the scripted failure, so refused dials are included.
      ++dials_;
      roles_.push_back(role);
      if (dial_delay_ > runtime::Duration::zero()) co_await runtime::Sleep(c, dial_delay_);
      if (!dial_fail_.empty()) co_return Error(dial_fail_);
      auto pair = co_await runtime::MakeWsPair(c, 1 << 20);
      if (!pair.ok()) co_return pair.error();
      // Raised before the peer is spawned: a test waiting for zero cannot slip through between the
      // dial and the peer's start.
      ++peers_;
      runtime::Spawn(io_.executor(), "peer", RunPeer(this, pair->second));
      co_return pair->first;
    };
    d.serve = std::move(serve);
    // Copied from d.serve because the parameter has just been moved from.
    d.fetch = d.serve;
    m_ = OnceManager::New(std::move(d));
    session_ = std::make_shared<Session>(side, kConnecting, ctx_);
    session_->key = kKey;
    session_->pipe = seal::OncePipeID(kKey);
    session_->vumo.id = "peer000000000000";
  }
  // Plays the far end for one dial in three steps: the nonce exchange in the opposite role, the
  // test's script if there is one, then reading until the link closes. The last step records what
  // the link sent on its own, such as a final "stop".
  static asio::awaitable<void> RunPeer(LoopTest* t, runtime::WsConnPtr conn) {
    Bytes nonce = crypto::RandomBytes(32);
    auto p = co_await RawPeer::Meet(t->ctx_, conn, nonce, t->session_->role == kReceiver);
    if (p.ok() && t->peer_) co_await t->peer_(*p);
    if (p.ok()) {
      // Whatever the link sends after the script, up to its close.
      Bytes buf;
      for (;;) {
        auto got = co_await conn->ReadWhole(t->ctx_, buf);
        if (!got.ok()) break;
        auto opened = p->channel->Open(MutByteView(buf.data(), buf.size()));
        if (!opened.ok()) break;
        std::lock_guard lk(t->mu_);
        t->after_.emplace_back(opened->plain.begin(), opened->plain.end());
      }
      auto close = conn->PeerClose();
      // Zero means that the connection ended without a close frame, as opposed to -1, which means
      // that no peer has got this far.
      t->close_code_ = close ? close->code : 0;
    }
    conn->CloseNow();
    // Comes last, so once a test sees zero, after_ and close_code_ hold their final values and the
    // peer no longer touches the fixture.
    --t->peers_;
  }
  OnceManager::Attempt Connect() { return BlockOn(io_.executor(), m_->connect(session_)); }
  std::vector<std::string> after() {
    std::lock_guard lk(mu_);
    return after_;
  }

  std::shared_ptr<applog::MemorySink> sink_ = std::make_shared<applog::MemorySink>();
  std::shared_ptr<applog::Logger> log_ = std::make_shared<applog::Logger>(sink_, applog::Level::kDebug);
  Bus bus_;
  std::shared_ptr<OnceManager> m_;
  std::shared_ptr<Session> session_;
  PeerScript peer_;
  std::string dial_fail_;
  runtime::Duration dial_delay_{};
  std::atomic<int> dials_{0};
  std::atomic<int> peers_{0};
  std::atomic<int> close_code_{-1};
  std::vector<std::string> roles_;
  std::mutex mu_;
  std::vector<std::string> after_;
};

// Checks who gets told when an attempt ends. A failure found on this side is sent as a "stop"; one
// the peer announced is not sent back; after a drop nothing is sent and no orderly close is made.
TEST_F(LoopTest, AnAttemptTellsItsFailureUnlessTheOtherSideStoppedFirst) {
  struct Case {
    const char* name;
    bool peer_stops;        // the peer sends "stop" first
    std::string returned;   // what the exchange on the link returns
    std::string want;       // the attempt's failure
    std::string sent_stop;  // the reason of the "stop" this side sends, "" for none
    int close;              // the close code the peer sees
  };
  const std::vector<Case> cases = {
      {"success", false, "", "", "", 1000},
      {"a local failure is told", false, "once_protocol", "once_protocol", "once_protocol", 1000},
      {"the other side stopped: no echo", true, "", "once_vumo_space", "", 1000},
      {"a drop is not told and not closed in order", false, "once_dropped", "once_dropped", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lk(mu_);
      after_.clear();
    }
    // Cleared so that a code left over from the previous case cannot satisfy the check.
    close_code_ = -1;
    const std::string returned = c.returned;
    Make(
        [returned](OnceManager&, std::shared_ptr<Session> s, OnceLink& link) -> asio::awaitable<std::string> {
          // With nothing scripted to return, the exchange first takes one message: the "hello"
          // lets it succeed, while a "stop" makes next fail with the translated reason, which
          // becomes the attempt's failure.
          if (returned.empty()) {
            auto m = co_await link.next(s->ctx, 45s);
            if (!m.ok()) co_return m.error().code();
          }
          co_return returned;
        });
    if (c.peer_stops) {
      peer_ = [this](RawPeer& p) -> asio::awaitable<void> {
        const Bytes stop = p.Control({.t = "stop", .reason = "once_space"});
        co_await p.conn->WriteBinary(ctx_, stop);
      };
    } else if (c.returned.empty()) {
      peer_ = [this](RawPeer& p) -> asio::awaitable<void> {
        const Bytes hello = p.Control({.t = "hello"});
        co_await p.conn->WriteBinary(ctx_, hello);
      };
    } else {
      // No script: RunPeer goes straight to recording what the link sends.
      peer_ = nullptr;
    }
    OnceManager::Attempt a = Connect();
    EXPECT_TRUE(a.opened);
    EXPECT_EQ(a.failure, c.want);
    ASSERT_TRUE(Eventually([&] { return peers_ == 0; }));
    std::vector<std::string> seen = after();
    if (c.sent_stop.empty()) {
      EXPECT_TRUE(seen.empty()) << seen.front();
    } else {
      ASSERT_EQ(seen.size(), 1u);
      EXPECT_EQ(seen[0], json::EncodeCompact(protocol::OnceFrame{.t = "stop", .reason = c.sent_stop}));
    }
    if (c.close == 0) {
      // A zero in the table stands for "not closed in order", so whatever code but 1000 is
      // accepted.
      EXPECT_NE(close_code_.load(), 1000);
    } else {
      EXPECT_EQ(close_code_.load(), c.close);
    }
    EXPECT_EQ(roles_.back(), "send");
  }
}

// A dial that fails leaves the attempt unopened, and the relay's error is turned into one of the
// session's own: a quota refusal keeps its meaning, while an unreachable relay counts as a dropped
// link.
TEST_F(LoopTest, DialFailures) {
  struct Case {
    std::string dial;
    std::string want;
  };
  const std::vector<Case> cases = {{"quota_exceeded", "once_quota"}, {"relay_unreachable", "once_dropped"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dial);
    dial_fail_ = c.dial;
    Make(nullptr);
    OnceManager::Attempt a = Connect();
    EXPECT_FALSE(a.opened);
    EXPECT_EQ(a.failure, c.want);
  }
  // A quota refusal ends the loop at once, without dialling again.
  dials_ = 0;
  dial_fail_ = "quota_exceeded";
  Make(nullptr);
  EXPECT_EQ(BlockOn(io_.executor(), m_->exchange(session_)), "once_quota");
  EXPECT_EQ(dials_.load(), 1);
}

// A dial takes 5 s to fail and a pause of 1 s follows, so 60 attempts would need 360 s and the
// time limit is reached first.
TEST_F(LoopTest, TheLoopGivesUp180SecondsAfterTheLastLink) {
  // Each dial fails after 5 s: the 180 s come before the 60 attempts.
  dial_fail_ = "relay_unreachable";
  dial_delay_ = 5s;
  Make(nullptr);
  Slot<std::string> result;
  auto run = [](std::shared_ptr<OnceManager> m, std::shared_ptr<Session> s,
                Slot<std::string>& out) -> asio::awaitable<void> { out.Set(co_await m->exchange(s)); };
  runtime::Spawn(io_.executor(), "exchange", run(m_, session_, result));
  int seconds = 0;
  // The cap of 400 fake seconds keeps the test finite if the loop does not give up.
  while (!result.IsSet() && seconds < 400) {
    // Waits in real time for the loop to arm a timer; advancing earlier would lose the second. If
    // none appears, the result may have arrived, so the condition is checked again.
    if (!clock_.WaitForTimers(1, std::chrono::milliseconds(200))) continue;
    clock_.Advance(1s);
    ++seconds;
  }
  ASSERT_TRUE(result.IsSet());
  EXPECT_EQ(result.Get(), "once_connection_lost");
  // One dial every 6 s until the 180 s had passed.
  EXPECT_GE(seconds, 180);
  // Leaves room for one whole cycle of 6 s, since the limit may pass in the middle of a dial.
  EXPECT_LE(seconds, 186);
  // Dials start at 0, 6, 12 s and so on, so the count is the time divided by 6, rounded up: 180 s
  // give 185 / 6 = 30 dials, and 186 s give 31.
  EXPECT_EQ(dials_.load(), (seconds + 5) / 6);
}

// Progress restarts the count of fruitless links: ten links that move a byte and then sixty that
// move nothing make 70. At one second a pause this stays far below the 180 s limit, so the count
// alone ends the loop.
TEST_F(LoopTest, TheLoopGivesUpAfter60LinksWithoutProgress) {
  std::atomic<int> links{0};
  std::atomic<bool> progress{true};
  Make([&links, &progress](OnceManager& m, std::shared_ptr<Session> s,
                           OnceLink&) -> asio::awaitable<std::string> {
    // The first ten links move a byte each; the rest move nothing.
    if (++links <= 10 && progress) m.progress(*s, s->moved + 1, true);
    co_return "once_dropped";
  });
  Slot<std::string> result;
  auto run = [](std::shared_ptr<OnceManager> m, std::shared_ptr<Session> s,
                Slot<std::string>& out) -> asio::awaitable<void> { out.Set(co_await m->exchange(s)); };
  runtime::Spawn(io_.executor(), "exchange", run(m_, session_, result));
  // The clock moves only while the loop pauses between attempts: the
  // attempt's own waits never run out.
  for (int expected = 1; expected < 200; ++expected) {
    ASSERT_TRUE(Eventually([&] {
      // The dial has happened, its peer is gone and a single timer is left, which is the loop's
      // pause. Advancing while a link is still open could fire that link's timers instead.
      return result.IsSet() || (dials_ >= expected && peers_ == 0 && clock_.PendingTimers() == 1);
    }));
    if (result.IsSet()) break;
    clock_.Advance(1s);
  }
  ASSERT_TRUE(result.IsSet());
  EXPECT_EQ(result.Get(), "once_connection_lost");
  EXPECT_EQ(links.load(), 70);
  EXPECT_EQ(session_->moved, 10);
  EXPECT_EQ(session_->view.state, kTransfer);
}

// ---- the file exchange against a peer written by hand ----

// The next frame from the link: its kind and plaintext ("" and kind 255
// when the link closed).
asio::awaitable<std::pair<int, std::string>> ReadFrame(runtime::Context ctx, RawPeer& p) {
  Bytes buf;
  auto got = co_await p.conn->ReadWhole(ctx, buf);
  // Kind 255 matches neither data nor control, so a script that reads past the end records a frame
  // its checks cannot mistake for a real one.
  if (!got.ok()) co_return std::pair<int, std::string>{255, ""};
  auto opened = p.channel->Open(MutByteView(buf.data(), buf.size()));
  if (!opened.ok()) co_return std::pair<int, std::string>{255, ""};
  co_return std::pair<int, std::string>{opened->kind,
                                        std::string(opened->plain.begin(), opened->plain.end())};
}

// Text that does not decode, such as file data, gives a default frame with an empty type, so the
// callers' comparisons simply fail.
protocol::OnceFrame FrameOf(const std::string& text) {
  auto f = json::Decode<protocol::OnceFrame>(text);
  return f.ok() ? *f : protocol::OnceFrame{};
}

class ExchangeTest : public LoopTest {
 protected:
  // mkdtemp replaces the X's in place, so the buffer must be a writable array; each test gets a
  // directory of its own.
  ExchangeTest() {
    char tmpl[] = "/tmp/vumo-once-x-XXXXXX";
    if (::mkdtemp(tmpl)) dir_ = tmpl;
  }
  ~ExchangeTest() override { std::filesystem::remove_all(dir_); }
  // A sender's session over one source file.
  void Sender(const std::string& content) {
    const std::string path = dir_ + "/src.bin";
    // The temporary stream is closed at the end of this statement, so the content is on disk
    // before stat reads the modification time.
    std::ofstream(path, std::ios::binary) << content;
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    Make(nullptr, kSender);
    session_->files = {{"src.bin", static_cast<std::int64_t>(content.size())}};
    session_->total = static_cast<std::int64_t>(content.size());
    // The modification time goes in as whole nanoseconds, seconds times 1,000,000,000 plus the
    // rest: 2 s and 5 ns become 2000000005. It is read from the file just written, so the session
    // describes the source as it stands.
    session_->sources = {
        {path, static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec}};
  }
  // A receiver's session that already accepted, saving into dir_/in.
  void Receiver() {
    Make(nullptr, kReceiver);
    session_->dir = dir_ + "/in";
    session_->accepted = true;
  }
  std::vector<std::string> Received() {
    std::vector<std::string> names;
    // The target directory is not created by the fixture, so it may be missing when a session
    // fails early; that counts as nothing received.
    if (!std::filesystem::exists(dir_ + "/in")) return names;
    for (auto& e : std::filesystem::directory_iterator(dir_ + "/in")) names.push_back(e.path().filename());
    return names;
  }
  std::string dir_;
  // What the scripted peer read before its script ended.
  std::mutex got_mu_;
  std::vector<std::pair<int, std::string>> got_;
  void Got(std::pair<int, std::string> f) {
    std::lock_guard lk(got_mu_);
    got_.push_back(std::move(f));
  }
};

// The file has ten bytes and index 0 is its sole entry, so offset 11, index 1 and a negative
// offset all point outside it. A "done" before any data is refused as well. Offset 4 is valid and
// must yield just the remaining "456789".
TEST_F(ExchangeTest, TheSenderStreamsFromTheAcceptedPositionAndRefusesBadOnes) {
  const std::string content = "0123456789";
  struct Case {
    const char* name;
    protocol::OnceFrame first;  // the peer's answer to the manifest
    std::string want;
  };
  const std::vector<Case> cases = {
      {"offset past the file", {.t = "accept", .index = 0, .offset = 11}, "once_protocol"},
      {"index past the last", {.t = "accept", .index = 1}, "once_protocol"},
      {"negative offset", {.t = "accept", .offset = -1}, "once_protocol"},
      {"done before anything was pushed", {.t = "done"}, "once_protocol"},
      {"resume inside the file", {.t = "accept", .offset = 4}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lk(got_mu_);
      got_.clear();
    }
    {
      std::lock_guard lk(mu_);
      after_.clear();
    }
    Sender(content);
    const protocol::OnceFrame first = c.first;
    peer_ = [this, first](RawPeer& p) -> asio::awaitable<void> {
      Got(co_await ReadFrame(ctx_, p));  // the manifest
      const Bytes answer = p.Control(first);
      co_await p.conn->WriteBinary(ctx_, answer);
      // Offset 4 marks the one case that goes on. The others stop here and leave it to RunPeer to
      // record the link's "stop".
      if (first.offset != 4) co_return;
      Got(co_await ReadFrame(ctx_, p));  // the rest of the file
      Got(co_await ReadFrame(ctx_, p));  // "end"
      const Bytes done = p.Control({.t = "done"});
      co_await p.conn->WriteBinary(ctx_, done);
      // The sender answers "done" with "bye" and the peer then closes, which completes the
      // exchange in order.
      Got(co_await ReadFrame(ctx_, p));  // "bye"
      co_await p.conn->Close(ctx_, 1000, "");
    };
    OnceManager::Attempt a = Connect();
    EXPECT_EQ(a.failure, c.want);
    ASSERT_TRUE(Eventually([&] { return peers_ == 0; }));
    std::lock_guard lk(got_mu_);
    ASSERT_GE(got_.size(), 1u);
    const protocol::OnceFrame manifest = FrameOf(got_[0].second);
    EXPECT_EQ(manifest.t, "manifest");
    EXPECT_EQ(manifest.files, session_->files);
    if (c.want.empty()) {
      // Manifest, data, "end" and "bye"; the six remaining bytes fit into a single data frame.
      ASSERT_EQ(got_.size(), 4u);
      EXPECT_EQ(got_[1], (std::pair<int, std::string>{0, "456789"}));
      const protocol::OnceFrame end = FrameOf(got_[2].second);
      EXPECT_EQ(end.t, "end");
      const auto digest = crypto::Sha256Digest(content);
      // The hash covers the whole file, including the four bytes that were skipped, so a resumed
      // transfer is still checked from its first byte.
      EXPECT_EQ(end.sha256, Bytes(digest.begin(), digest.end()));
      EXPECT_EQ(FrameOf(got_[3].second).t, "bye");
      EXPECT_TRUE(session_->delivered);
      // Progress counts positions in the file, not bytes sent on this link: 4 skipped plus 6 sent.
      EXPECT_EQ(session_->moved, 10);
    } else {
      // The "stop" must be the one thing sent after the bad answer, which shows that no file data
      // left before the check.
      EXPECT_EQ(after(), std::vector<std::string>{
                             json::EncodeCompact(protocol::OnceFrame{.t = "stop", .reason = c.want})});
    }
  }
}

// Feeds a receiver manifests and data with one flaw at a time, then an intact file. "hello" has
// five bytes: "hello!" is one too many, and "he" plus "llo" shows that a file may arrive in
// pieces.
TEST_F(ExchangeTest, TheReceiverKeepsOnlyWhatMatchesTheManifestAndTheHash) {
  const std::string content = "hello";
  const auto good = crypto::Sha256Digest(content);
  struct Case {
    const char* name;
    std::vector<protocol::NearbyFile> stored;  // the manifest of an earlier link, if any
    std::vector<protocol::NearbyFile> sent;
    std::vector<std::string> data;
    Bytes sha256;
    std::string want;
  };
  const Bytes right(good.begin(), good.end());
  const std::vector<Case> cases = {
      {"a manifest that changed since the first link",
       {{"a.txt", 5}},
       {{"a.txt", 6}},
       {},
       right,
       "once_protocol"},
      {"a manifest that does not check", {}, {{"../a.txt", 5}}, {}, right, "once_protocol"},
      {"more bytes than the file has", {}, {{"a.txt", 5}}, {"hello!"}, right, "once_protocol"},
      {"an empty data frame", {}, {{"a.txt", 5}}, {""}, right, "once_protocol"},
      {"a damaged file", {}, {{"a.txt", 5}}, {"he", "llo"}, Bytes(32, 7), "once_damaged"},
      {"a whole file", {}, {{"a.txt", 5}}, {"he", "llo"}, right, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Files from the previous case would otherwise show up in this one's listing.
    std::filesystem::remove_all(dir_ + "/in");
    Receiver();
    if (!c.stored.empty()) {
      // Makes the session look as if an earlier link had already delivered a manifest, which the
      // new one then has to match.
      session_->files = c.stored;
      session_->total = 5;
    }
    const Case cc = c;
    peer_ = [this, cc](RawPeer& p) -> asio::awaitable<void> {
      const Bytes manifest = p.Control({.t = "manifest", .files = cc.sent});
      co_await p.conn->WriteBinary(ctx_, manifest);
      auto accept = co_await ReadFrame(ctx_, p);
      Got(accept);
      // A refused manifest is answered with something other than "accept", and the script ends
      // without sending data.
      if (FrameOf(accept.second).t != "accept") co_return;
      for (const std::string& d : cc.data) {
        const Bytes frame = p.Sealed(0, d);
        co_await p.conn->WriteBinary(ctx_, frame);
      }
      // Sent even after data the receiver rejects; the reply read next is then not "done", which
      // ends the script.
      const Bytes end = p.Control({.t = "end", .sha256 = cc.sha256});
      co_await p.conn->WriteBinary(ctx_, end);
      auto done = co_await ReadFrame(ctx_, p);
      Got(done);
      if (FrameOf(done.second).t != "done") co_return;
      const Bytes bye = p.Control({.t = "bye"});
      co_await p.conn->WriteBinary(ctx_, bye);
      co_await p.conn->Close(ctx_, 1000, "");
    };
    OnceManager::Attempt a = Connect();
    EXPECT_EQ(a.failure, c.want);
    ASSERT_TRUE(Eventually([&] { return peers_ == 0; }));
    if (c.want.empty()) {
      // On success the file stands under its own name and no part file is left beside it.
      EXPECT_EQ(Received(), std::vector<std::string>{"a.txt"});
      EXPECT_TRUE(session_->delivered);
      EXPECT_EQ(session_->view.received, std::vector<std::string>{"a.txt"});
    } else {
      // Nothing under a final name; the part file waits for the session's end.
      for (const std::string& name : Received()) EXPECT_TRUE(name.ends_with(".vumopart")) << name;
    }
  }
}

}  // namespace
}  // namespace vumo::app::once
