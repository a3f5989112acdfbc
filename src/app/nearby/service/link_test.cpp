// The nearby link between two devices on loopback (their direct listeners
// and their discovery sockets), and a hand-written requester that says what
// a real device never would. Time is a fake clock: every wait of a session
// runs out only when the test moves it.

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include "app/direct/handshake.hpp"
#include "app/nearby/service/test_device.hpp"
#include "crypto/random.hpp"
#include "runtime/testing.hpp"
#include "seal/pake.hpp"

namespace vumo::app::nearby {
namespace {

using namespace std::chrono_literals;
using protocol::NearbyFrame;
using runtime::testing::BlockOn;
using testing::Device;
using testing::DeviceOptions;
using testing::Eventually;

// Each test gets two real devices that share one fake clock. Work on the network is awaited in
// real time by Eventually and WaitState, while the waits of a session run out only through
// clock_.Advance. The clock is declared before the devices, so it outlives them.
class LinkTest : public ::testing::Test {
 public:
  void SetUp() override { Make({}, {}); }

  void Make(DeviceOptions oa, DeviceOptions ob) {
    // Each device needs the other's discovery port. B's is picked before either exists, A is built
    // with it, and B then takes the port A really has.
    b_.reset();
    a_.reset();
    oa.name = oa.name == "Device" ? "Alpha" : oa.name;
    ob.name = ob.name == "Device" ? "Beta" : ob.name;
    ob.udp_port = testing::FreeUdpPort();
    oa.targets = {ob.udp_port};
    a_ = std::make_unique<Device>(clock_, std::move(oa));
    ob.targets = {a_->udp_port};
    b_ = std::make_unique<Device>(clock_, std::move(ob));
  }
  Device& A() { return *a_; }
  Device& B() { return *b_; }

  // Both linking panels open, each listing the other.
  // Without the panel, B is seen only through its receive window.
  void Discover(bool b_screen = true) {
    if (b_screen) {
      // A full day, so that tests moving the clock by minutes or hours don't close the panel on
      // the way.
      b_->svc->Visible("screen", 24h);
    } else {
      b_->svc->SetReceiving(true);
    }
    a_->svc->Visible("screen", 24h);
    ASSERT_TRUE(Eventually([&] {
      // B may show up as a target for sending or in the linking list. With its panel closed it can
      // be found only as a target, so either one ends the wait.
      for (const auto& d : a_->svc->Status().targets) {
        if (d.id == b_->svc->ownID()) return true;
      }
      return a_->Lists(b_->svc->ownID());
    }));
  }
  // A asks B; B's user is asked.
  void Ask() {
    // A failed ASSERT in a helper leaves the helper, not the test, so the first failure reported
    // is the one to look at.
    Discover();
    ASSERT_TRUE(a_->svc->Link(b_->svc->ownID()).ok());
    ASSERT_TRUE(b_->WaitState("incoming"));
  }
  // Both show the code.
  void ToVerify() {
    Ask();
    b_->svc->Answer(true);
    ASSERT_TRUE(a_->WaitState("verify"));
    ASSERT_TRUE(b_->WaitState("verify"));
  }
  bool BothFailed() { return a_->WaitState("failed") && b_->WaitState("failed"); }
  // Moves the clock in steps until the condition holds, giving each step a
  // moment of real time for the network to answer.
  bool AdvanceUntil(const std::function<bool()>& done, runtime::Duration step = 1s, int steps = 200) {
    // The condition is checked before each step, so a result already there moves no time. By
    // default at most 200 steps of 1 s pass, 200 s on the fake clock. Small steps let the devices
    // answer between two deadlines instead of jumping over both.
    for (int i = 0; i < steps; ++i) {
      if (Eventually(done, 200ms)) return true;
      clock_.Advance(step);
    }
    return done();
  }

  runtime::FakeClock clock_;
  std::unique_ptr<Device> a_, b_;
};

TEST_F(LinkTest, BothConfirmTheSameCodeAndEachBookHoldsTheOther) {
  ToVerify();
  const std::string code = A().Code();
  EXPECT_EQ(code.size(), 4u);
  EXPECT_EQ(B().Code(), code);
  EXPECT_EQ(A().Session()["vumo_name"], "Beta");
  EXPECT_EQ(B().Session()["vumo_name"], "Alpha");
  // A confirms first: its tag reaches B before B's user has answered, and
  // waits there until B confirms.
  A().svc->Confirm(true);
  // Set as soon as Confirm returns, long before the tags are compared.
  EXPECT_EQ(A().Session()["confirmed"], true);
  B().svc->Confirm(true);
  ASSERT_TRUE(A().WaitState("succeeded"));
  ASSERT_TRUE(B().WaitState("succeeded"));
  EXPECT_EQ(A().Code(), "") << "the code is cleared at the end";
  auto a_has = A().book->Get(B().identity.ID());
  auto b_has = B().book->Get(A().identity.ID());
  ASSERT_TRUE(a_has && b_has);
  EXPECT_EQ(a_has->card, B().identity.Card("Beta"));
  EXPECT_EQ(b_has->card, A().identity.Card("Alpha"));
  for (Device* d : {&A(), &B()}) {
    NoticeList n = d->bus.Notices();
    // One notice and one call of watch_vumos per device: requester and responder go through the
    // same end of verify, and each does so once.
    ASSERT_EQ(n.notices.size(), 1u);
    EXPECT_EQ(n.notices[0].kind, "paired");
    EXPECT_EQ(d->watched.load(), 1);
    EXPECT_TRUE(d->sink->Has({"device linked nearby"}));
  }
  EXPECT_EQ(B().bus.Notices().notices[0].text, "Alpha");
  EXPECT_EQ(A().bus.Notices().notices[0].ref, B().identity.ID());
  // Sixty seconds later the result is gone.
  AdvanceUntil([&] { return A().State().empty() && B().State().empty(); }, 10s);
  // AdvanceUntil's own result is not checked above, so this line is what fails if the session
  // stays.
  EXPECT_EQ(A().State(), "");
}

TEST_F(LinkTest, TheAskedUserDeclinesOrNeverAnswers) {
  Ask();
  // The responder clears its session on a no, while the requester gets the decline as a failure.
  B().svc->Answer(false);
  ASSERT_TRUE(A().WaitState("failed"));
  EXPECT_EQ(A().Failure(), "nearby_declined");
  EXPECT_EQ(B().State(), "") << "a declined request never shows as failed";

  ASSERT_TRUE(A().svc->Link(B().svc->ownID()).ok()) << "a failed session is replaced at once";
  ASSERT_TRUE(B().WaitState("incoming"));
  // The two codes differ on purpose: when its wait for an answer runs out, B sends the same
  // decline as for a no, but records a timeout for itself.
  ASSERT_TRUE(AdvanceUntil([&] { return A().State() == "failed"; }));
  EXPECT_EQ(A().Failure(), "nearby_declined");
  ASSERT_TRUE(B().WaitState("failed"));
  EXPECT_EQ(B().Failure(), "nearby_timeout");
  EXPECT_TRUE(A().book->List().empty());
  EXPECT_TRUE(B().book->List().empty());
}

TEST_F(LinkTest, RequestsTheResponderRefusesAtOnce) {
  // In each case the refusal comes from B, before it makes a session, and A's failure is the
  // reason in the decline with "nearby_" in front.
  struct Case {
    const char* name;
    std::function<void(LinkTest&)> arrange;
    std::string a_fails;
  };
  const Case cases[] = {
      {"linking panel closed", [](LinkTest& t) { t.Discover(false); }, "nearby_closed"},
      {"already in the responder's book",
       [](LinkTest& t) {
         // Only B's book holds the other, so A still dials and it is B that finds the match.
         ASSERT_TRUE(t.B().book->Add(t.A().identity.Card("Alpha")).ok());
         t.Discover();
       },
       "nearby_linked"},
      {"another relay",
       [](LinkTest& t) {
         ASSERT_TRUE(t.B().settings->Update({.server_url = "https://other.example"}).ok());
         t.Discover();
       },
       "nearby_relay"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // New devices for each case: a book or a relay changed by the one before would alter which
    // refusal comes first.
    Make({}, {});
    c.arrange(*this);
    ASSERT_TRUE(A().svc->Link(B().svc->ownID()).ok());
    ASSERT_TRUE(A().WaitState("failed"));
    EXPECT_EQ(A().Failure(), c.a_fails);
    // B refuses before newSess, so its user sees nothing of the request.
    EXPECT_EQ(B().State(), "");
  }
}

TEST_F(LinkTest, TheRequesterChecksTheReply) {
  // The same relay in other letters, blanks and a slash is the same relay.
  ASSERT_TRUE(A().settings->Update({.server_url = " HTTPS://Relay.Example/ "}).ok() ||
              A().settings->Update({.server_url = "HTTPS://Relay.Example/"}).ok());
  // The reverse of the case above: A knows B, but B does not know A. B therefore asks its user and
  // replies, and only A's check of the reply finds the card in the book.
  ASSERT_TRUE(A().book->Add(B().identity.Card("Beta")).ok());
  Ask();
  B().svc->Answer(true);
  ASSERT_TRUE(A().WaitState("failed"));
  EXPECT_EQ(A().Failure(), "nearby_already_linked");
  ASSERT_TRUE(B().WaitState("failed"));
  // A drops the connection without a decline, and B, waiting for the open, sees nothing but the
  // end of the stream.
  EXPECT_EQ(B().Failure(), "nearby_vumo_left");
}

TEST_F(LinkTest, DifferentOnEitherSideFailsBothAndCountsOnBoth) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ToVerify();
    (round % 2 ? B() : A()).svc->Confirm(false);
    ASSERT_TRUE(BothFailed());
    EXPECT_EQ(A().Failure(), "nearby_code_mismatch");
    EXPECT_EQ(B().Failure(), "nearby_code_mismatch");
    EXPECT_EQ(A().Session().contains("confirmed"), false);
    if (round < 2) {
      EXPECT_FALSE(A().svc->lockedOut());
      EXPECT_FALSE(B().svc->lockedOut());
    }
  }
  // Three within 10 minutes: neither takes requests for 5 minutes.
  EXPECT_TRUE(A().svc->lockedOut());
  EXPECT_TRUE(B().svc->lockedOut());
  // The lockout is checked in admit, for incoming connections. A may still dial, but B, locked as
  // well, answers 404, and the dial fails as unreachable.
  ASSERT_TRUE(A().svc->Link(B().svc->ownID()).ok()) << "its own sessions are not locked";
  ASSERT_TRUE(A().WaitState("failed"));
  EXPECT_EQ(A().Failure(), "nearby_unreachable");
  EXPECT_EQ(B().State(), "failed") << "the refusal made no session";
  // The lock holds while now is before its end: at 4 min 59 s it is still on, and at exactly 5 min
  // it is off.
  clock_.Advance(5min - 1s);
  EXPECT_TRUE(B().svc->lockedOut());
  clock_.Advance(1s);
  EXPECT_FALSE(B().svc->lockedOut());
}

TEST_F(LinkTest, NobodyConfirmsWithinNinetySeconds) {
  ToVerify();
  // A has sent its tag and now waits for B's, while B keeps that tag and still waits for its own
  // user. These are two different waits in verify, and both must end in the same code.
  A().svc->Confirm(true);
  ASSERT_TRUE(AdvanceUntil([&] { return A().State() == "failed" && B().State() == "failed"; }, 5s));
  EXPECT_EQ(A().Failure(), "nearby_timeout");
  EXPECT_EQ(B().Failure(), "nearby_timeout");
}

TEST_F(LinkTest, OneSessionAtATimeAndAtMostTenStartedInTenMinutes) {
  ToVerify();
  EXPECT_EQ(A().svc->Link(B().svc->ownID()).error().code(), "nearby_busy");
  EXPECT_EQ(B().svc->Link(A().svc->ownID()).error().code(), "nearby_busy");
  // The device is looked up before the check for a live session, so an unknown id is reported as
  // such even while A is busy.
  EXPECT_EQ(A().svc->Link("0000000000000000").error().code(), "nearby_unknown_device");
  A().svc->Cancel();
  EXPECT_EQ(A().State(), "") << "cancel removes the session at once";
  // A's cancelled verify sends no decline; its connection just closes, and B reports that the
  // other side left.
  ASSERT_TRUE(B().WaitState("failed"));
  EXPECT_EQ(B().Failure(), "nearby_vumo_left");

  // Nine more dials (one was made above) to a device whose port takes no
  // connection, each failing at once.
  const std::string ghost = "00000000000000ee";
  // The beacon is handed to handlePacket as if it had come over the network. The first 1 is its
  // version and the second its port, where nothing is expected to listen.
  protocol::NearbyBeacon hi{1, "hi", ghost, "Ghost", 1, false, false};
  const std::string data = json::EncodeCompact(hi);
  A().svc->handlePacket(A().svc->ownID(),
                        ByteView(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()),
                        testing::Loopback(9));
  EXPECT_EQ(A().svc->Link("00000000000000ef").error().code(), "nearby_unknown_device");
  // One dial in ToVerify and nine here make ten. The calls above that were refused as busy or
  // unknown used nothing, or the limit would strike inside this loop.
  for (int i = 0; i < 9; ++i) {
    ASSERT_TRUE(A().svc->Link(ghost).ok()) << i;
    ASSERT_TRUE(A().WaitState("failed"));
    EXPECT_EQ(A().Failure(), "nearby_unreachable");
  }
  EXPECT_EQ(A().svc->Link(ghost).error().code(), "nearby_limited");
  // The clock has stood still until now, so all ten dials carry the same time and leave the window
  // together.
  clock_.Advance(10min);
  EXPECT_TRUE(A().svc->Link(ghost).ok()) << "ten minutes after the first";
}

TEST_F(LinkTest, CancelBeforeTheAnswerDeclinesAndTheCleanupRunsOnce) {
  Ask();
  // Cancelling a request nobody has answered ends B's context, and its waiting loop then sends
  // "declined". To A this looks the same as a no.
  B().svc->Cancel();
  ASSERT_TRUE(A().WaitState("failed"));
  EXPECT_EQ(A().Failure(), "nearby_declined");
  EXPECT_EQ(B().State(), "");
  // Steps that do not fit the state do nothing.
  A().svc->Answer(true);
  A().svc->Confirm(true);
  EXPECT_EQ(A().Session().contains("confirmed"), false);
  B().svc->Cancel();  // no session
  A().svc->Cancel();  // a finished one: removed before its 60 s
  EXPECT_EQ(A().State(), "");
  // The session was removed by hand before its 60 s were up; when that time passes, nothing may
  // come back or fail.
  clock_.Advance(60s);
  EXPECT_EQ(A().State(), "");
}

TEST_F(LinkTest, WithoutDiscoveryNoLinkAndNoRequest) {
  // The missing discovery socket is reported before the id is looked up, so this is not
  // nearby_unknown_device.
  EXPECT_EQ(A().svc->Link("0123456789abcdef").error().code(), "nearby_unavailable");
  Discover();
  const std::string b_id = B().svc->ownID();
  const int b_port = B().net.state->listenPort();
  B().svc->Hidden("screen");
  ASSERT_FALSE(B().Status().visible);
  // A still has the entry from before B hid, so the request starts and fails only at the dial.
  ASSERT_TRUE(A().svc->Link(b_id).ok());
  ASSERT_TRUE(A().WaitState("failed"));
  EXPECT_EQ(A().Failure(), "nearby_unreachable") << "B's listener refuses every nearby connection";
  // The listener keeps running on its port. B's service refuses in admit because its discovery
  // socket is gone.
  EXPECT_EQ(B().net.state->listenPort(), b_port);
}

// --- A requester written by hand, and a machine in the middle.

boost::asio::awaitable<void> Pump(runtime::WsConnPtr from, runtime::WsConnPtr to) {
  const runtime::Context ctx = runtime::Context::Background();
  for (;;) {
    Bytes buf;
    auto t = co_await from->ReadWhole(ctx, buf);
    if (!t) break;
    const runtime::WsType type = *t;
    auto st = co_await to->Write(ctx, type, buf);
    if (!st.ok()) break;
  }
  // Closing both ends makes the pump of the other direction fail its next read and stop too.
  from->CloseNow();
  to->CloseNow();
}

// Takes the connection, dials the real listener and relays both ways.
boost::asio::awaitable<void> Relay(direct::DirectExchange& x, int port) {
  auto up = co_await x.Upgrade(1 << 20);
  if (!up) co_return;
  runtime::WsConnPtr inbound = *up;
  direct::DirectClient c;
  const std::string url = nearbyURL("127.0.0.1", port);
  const runtime::Context ctx = runtime::Context::Background().WithTimeout(10s);
  auto d = co_await c.Dial(ctx, url);
  if (!d) {
    inbound->CloseNow();
    co_return;
  }
  runtime::WsConnPtr outbound = d->conn;
  outbound->SetReadLimit(1 << 20);
  auto ex = co_await boost::asio::this_coro::executor;
  // One direction runs on its own and the other is awaited here, so Relay does not return while
  // frames can still pass. Pump takes the connections by value, so the spawned one keeps them
  // alive.
  runtime::Spawn(ex, "pump", Pump(inbound, outbound));
  co_await Pump(outbound, inbound);
}

// Only B's side of the exchange is the real service here; the test plays the requester frame by
// frame, so it can send wrong values, wrong kinds or nothing at all. BlockOn runs each network
// step to its end before the next begins.
class RawTest : public LinkTest {
 protected:
  struct Raw {
    runtime::WsConnPtr conn;
    crypto::Key32 exporter{};
  };
  Result<Raw> Dial() {
    const std::string url = nearbyURL("127.0.0.1", B().net.state->listenPort());
    auto d = BlockOn(io_.executor(), testing::DialRaw(url));
    if (!d) return d.error();
    return Raw{d->conn, *d->exporter};
  }
  void Send(Raw& r, const NearbyFrame& f) {
    const std::string text = json::EncodeCompact(f);
    ASSERT_TRUE(BlockOn(io_.executor(),
                        testing::WriteRaw(r.conn, runtime::WsType::kText, Bytes(text.begin(), text.end())))
                    .ok());
  }
  // The next frame, or the error that ended the stream.
  Result<NearbyFrame> Next(Raw& r) { return BlockOn(io_.executor(), testing::ReadRaw(r.conn)); }
  // Builds a request that passes validRequest as long as B is visible. Tests that need a bad one
  // change a single thing in it.
  NearbyFrame Request(const Bytes& share, const Bytes& nonce) {
    NearbyFrame f;
    f.t = "request";
    f.v = 1;
    f.purpose = "link";
    f.to = B().svc->ownID();
    f.card = me_.Card("Mallory");
    f.relay = testing::kRelay;
    auto c = seal::NearbyCommit(share, nonce);
    f.commit = Bytes(c->begin(), c->end());
    return f;
  }
  // A valid request, accepted by B's user; the reply.
  NearbyFrame Accepted(Raw& r) {
    Send(r, Request(share_, nonce_));
    // EXPECT and not ASSERT, because an ASSERT needs a function that returns void. On failure an
    // empty frame comes back.
    EXPECT_TRUE(B().WaitState("incoming"));
    B().svc->Answer(true);
    auto reply = Next(r);
    EXPECT_TRUE(reply.ok());
    EXPECT_EQ(reply.ok() ? reply->t : "", "reply");
    return reply.ok() ? *reply : NearbyFrame{};
  }
  NearbyFrame Open() {
    NearbyFrame f;
    f.t = "open";
    f.share = share_;
    f.nonce = nonce_;
    return f;
  }
  void ExpectClosedWith(Raw& r, std::uint16_t code, const std::string& reason) {
    // The read has to come first: the close frame is seen only by reading, and PeerClose then has
    // something to report.
    auto next = Next(r);
    EXPECT_FALSE(next.ok());
    auto close = r.conn->PeerClose();
    ASSERT_TRUE(close.has_value());
    EXPECT_EQ(close->code, code);
    EXPECT_EQ(close->reason, reason);
  }

  runtime::IoPool io_{1};
  protocol::Identity me_ = protocol::testing::MustNewIdentity();
  // Declared before share_, which is computed from it: members are initialised in the order of
  // their declaration.
  seal::NearbyKey key_ = seal::NearbyKey::New();
  Bytes share_ = Bytes(key_.Share().begin(), key_.Share().end());
  Bytes nonce_ = crypto::RandomBytes(16);
};

TEST_F(RawTest, MalformedRequestsAreClosedAsProtocolErrors) {
  Discover();
  protocol::Identity other = protocol::testing::MustNewIdentity();
  struct Case {
    const char* name;
    std::function<void(NearbyFrame&)> spoil;
  };
  // Each entry breaks one condition of validRequest and leaves the others whole, so a condition
  // that went missing shows up under its own name.
  const Case cases[] = {
      {"an old nearby id", [](NearbyFrame& f) { f.to = "0123456789abcdef"; }},
      {"no card", [](NearbyFrame& f) { f.card.reset(); }},
      {"a card whose id is not its key's",
       [&](NearbyFrame& f) { f.card->sign_pub = other.Card("x").sign_pub; }},
      {"the responder's own id", [&](NearbyFrame& f) { f.card = B().identity.Card("Beta"); }},
      {"a commitment of 31 bytes", [](NearbyFrame& f) { f.commit.pop_back(); }},
      {"version 2", [](NearbyFrame& f) { f.v = 2; }},
      {"another purpose", [](NearbyFrame& f) { f.purpose = "steal"; }},
      {"not a request", [](NearbyFrame& f) { f.t = "open"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clock_.Advance(10min);  // out of the limit of six per address
    auto r = Dial();
    ASSERT_TRUE(r.ok()) << r.error().text();
    NearbyFrame f = Request(share_, nonce_);
    c.spoil(f);
    Send(*r, f);
    // 1008 is the WebSocket code for a policy violation. No decline frame comes before it, since
    // Next must already fail.
    ExpectClosedWith(*r, 1008, "nearby_protocol");
    EXPECT_EQ(B().State(), "");
  }
  // The listener still serves a good request.
  auto r = Dial();
  ASSERT_TRUE(r.ok());
  Send(*r, Request(share_, nonce_));
  EXPECT_TRUE(B().WaitState("incoming"));
}

TEST_F(RawTest, AnOpenThatBreaksTheCommitmentFailsAndCounts) {
  Discover();
  for (int i = 0; i < 3; ++i) {
    auto r = Dial();
    ASSERT_TRUE(r.ok()) << i;
    Accepted(*r);
    NearbyFrame open = Open();
    // The first two cases keep the lengths right and fail the comparison with the commitment: one
    // flipped bit in the nonce, then another share. The third makes the nonce 17 bytes long, which
    // the length check catches.
    if (i == 0) open.nonce[0] ^= 1;
    if (i == 1) open.share = Bytes(share_.size(), 9);
    if (i == 2) open.nonce.push_back(0);
    Send(*r, open);
    ASSERT_TRUE(B().WaitState("failed"));
    EXPECT_EQ(B().Failure(), "nearby_commit");
    EXPECT_FALSE(Next(*r).ok()) << "no decline is sent";
  }
  // Three broken commitments within the window are enough, with no code ever shown to a user.
  EXPECT_TRUE(B().svc->lockedOut());
  EXPECT_FALSE(Dial().ok()) << "locked out: refused like an unknown path";
}

TEST_F(RawTest, TagsThatDoNotFitAndFramesOutOfTurn) {
  Discover();
  {
    SCOPED_TRACE("two early tags");
    auto r = Dial();
    ASSERT_TRUE(r.ok());
    Accepted(*r);
    Send(*r, Open());
    ASSERT_TRUE(B().WaitState("verify"));
    NearbyFrame tag;
    tag.t = "tag";
    tag.tag = Bytes(32, 1);
    Send(*r, tag);
    // B's user has not answered, so the first tag is put aside and the second one breaks the
    // protocol.
    Send(*r, tag);
    ASSERT_TRUE(B().WaitState("failed"));
    EXPECT_EQ(B().Failure(), "nearby_protocol");
  }
  {
    SCOPED_TRACE("a tag that does not check");
    auto r = Dial();
    ASSERT_TRUE(r.ok());
    Accepted(*r);
    Send(*r, Open());
    ASSERT_TRUE(B().WaitState("verify"));
    NearbyFrame tag;
    tag.t = "tag";
    tag.tag = Bytes(32, 1);
    Send(*r, tag);
    B().svc->Confirm(true);
    // B sends its own tag before it checks the one it holds, so the requester still receives a tag
    // although the session fails right after.
    auto theirs = Next(*r);
    ASSERT_TRUE(theirs.ok());
    EXPECT_EQ(theirs->t, "tag");
    ASSERT_TRUE(B().WaitState("failed"));
    EXPECT_EQ(B().Failure(), "nearby_code_mismatch");
    EXPECT_TRUE(B().book->List().empty());
  }
  {
    SCOPED_TRACE("a frame while the user decides");
    auto r = Dial();
    ASSERT_TRUE(r.ok());
    Send(*r, Request(share_, nonce_));
    ASSERT_TRUE(B().WaitState("incoming"));
    // The open is well formed but comes before the reply; it ends the session whatever it
    // contains.
    Send(*r, Open());
    ASSERT_TRUE(B().WaitState("failed"));
    EXPECT_EQ(B().Failure(), "nearby_protocol");
  }
  {
    SCOPED_TRACE("a decline after the reply counts in a link");
    auto r = Dial();
    ASSERT_TRUE(r.ok());
    Accepted(*r);
    Send(*r, Open());
    ASSERT_TRUE(B().WaitState("verify"));
    NearbyFrame no;
    no.t = "decline";
    // A reason B does not know maps to nearby_refused. In a link any decline at this stage counts
    // as a failure.
    no.reason = "who knows";
    Send(*r, no);
    ASSERT_TRUE(B().WaitState("failed"));
    EXPECT_EQ(B().Failure(), "nearby_refused");
  }
  // Frames out of turn do not count; the wrong tag and the decline did.
  EXPECT_FALSE(B().svc->lockedOut());
  // The wrong tag and the decline make two failures. One more, added directly, reaches three and
  // locks, which proves that exactly two had been counted.
  B().svc->noteFailure();
  EXPECT_TRUE(B().svc->lockedOut());
}

TEST_F(RawTest, AdmissionLimits) {
  Discover();
  // Four connections between admission and session at a time.
  std::vector<Raw> open;
  for (int i = 0; i < 4; ++i) {
    auto r = Dial();
    // None of these sends a request, so each holds its place between admission and session. The
    // fake clock stands still during the test.
    ASSERT_TRUE(r.ok()) << i;
    open.push_back(*r);
  }
  EXPECT_FALSE(Dial().ok()) << "a fifth";
  // One of them becomes a session: room for one more.
  Send(open[0], Request(share_, nonce_));
  ASSERT_TRUE(B().WaitState("incoming"));
  // The session has given back its place, so this fifth admission fits: three silent connections
  // and this one make four again.
  auto fifth = Dial();
  ASSERT_TRUE(fifth.ok());
  EXPECT_FALSE(Dial().ok()) << "four between admission and session again";
  // Closed ones give their place back; six from one address in ten minutes.
  for (auto& r : open) r.conn->CloseNow();
  fifth->conn->CloseNow();
  // B notices the closed connections only after a moment, hence the retries. Refused attempts are
  // not recorded, so they don't use up the six; the first success is the sixth and ends the loop.
  ASSERT_TRUE(Eventually([&] {
    auto r = Dial();
    if (r) r->conn->CloseNow();
    return r.ok();
  })) << "the sixth";
  EXPECT_FALSE(Dial().ok()) << "the seventh from this address";
  clock_.Advance(10min);
  EXPECT_TRUE(Dial().ok());
}

TEST_F(RawTest, AnotherExporterGivesAnotherKey) {
  // A machine in the middle that runs its own TLS to each side and relays
  // every frame unchanged: each side's transcript has another exporter, so
  // the keys differ and the tags fail even when both users say "same".
  Discover();
  // The proxy has its own listener, so A's TLS session ends there and B's begins there.
  direct::testing::Listening mitm;
  const int b_port = B().net.state->listenPort();
  mitm.state->plug(direct::DirectPlugs{
      .routes = {.nearby = [b_port](direct::DirectExchange& x) { return Relay(x, b_port); }}});
  ASSERT_TRUE(mitm.Start(0).ok());
  // A hears B's announcement with the proxy's port.
  B().SetTargets({});
  // B no longer announces itself to A, so its real port can't replace this one. The beacon carries
  // B's id with the port of the proxy.
  protocol::NearbyBeacon hi{1, "hi", B().svc->ownID(), "Beta", mitm.state->listenPort(), false, false};
  const std::string data = json::EncodeCompact(hi);
  A().svc->handlePacket(A().svc->ownID(),
                        ByteView(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()),
                        testing::Loopback(9));
  ASSERT_TRUE(A().svc->Link(B().svc->ownID()).ok());
  ASSERT_TRUE(B().WaitState("incoming"));
  B().svc->Answer(true);
  // The handshake goes through because the frames arrive unchanged and the commitment holds. The
  // exporter isn't sent in any frame, so up to here nothing has compared it.
  ASSERT_TRUE(A().WaitState("verify"));
  ASSERT_TRUE(B().WaitState("verify"));
  A().svc->Confirm(true);
  B().svc->Confirm(true);
  ASSERT_TRUE(BothFailed());
  // Each side finds the mismatch on its own when it checks the other's tag, and neither book gets
  // an entry.
  EXPECT_EQ(A().Failure(), "nearby_code_mismatch");
  EXPECT_EQ(B().Failure(), "nearby_code_mismatch");
  EXPECT_TRUE(A().book->List().empty());
  EXPECT_TRUE(B().book->List().empty());
}

}  // namespace
}  // namespace vumo::app::nearby
