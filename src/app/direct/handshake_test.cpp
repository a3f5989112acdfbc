/*
 * Checks the direct handshake's texts on their own, then runs the handshake over real TLS
 * connections to a listener on loopback. The fixture's acceptor answers each upgraded WebSocket
 * according to mode_, while the test thread either dials with dialDirect or sends a hand-made
 * claim. What the acceptor saw comes back through the two slots, and accepted_ keeps its
 * connections. A test sets mode_, raw_challenge_ and book_ before it dials, because the acceptor
 * reads them without a lock.
 */
#include "app/direct/handshake.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <map>
#include <mutex>
#include <vector>

#include "app/direct/test_fixture.hpp"
#include "crypto/random.hpp"
#include "json/json.hpp"
#include "protocol/test_identity.hpp"
#include "runtime/testing.hpp"
#include "runtime/timer.hpp"
#include "seal/direct_sig.hpp"

namespace vumo::app::direct {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using runtime::testing::BlockOn;

TEST(DirectHandshakeTest, Names) {
  EXPECT_EQ(directURL("192.168.1.5", 41000), "wss://192.168.1.5:41000/v1/direct");
  EXPECT_EQ(directURL("fd00::1", 41000), "wss://[fd00::1]:41000/v1/direct");
  static const std::string longest(64, 'a');
  // The length limits are met from both sides: 7 characters fail and 8 pass, 64 pass and 65 fail
  // below. The accented name is 10 bytes in UTF-8, so its length is fine and its characters are
  // what rule it out.
  struct Case {
    const char* pipe;
    bool ok;
  } cases[] = {
      {"abcdefgh", true}, {"abcdefg", false},   {"vumo-mux-link", true},
      {"A_b-9_Z-", true}, {"abcd efgh", false}, {"abcdefgh/", false},
      {"", false},        {"ééééé", false},     {longest.c_str(), true},
  };
  for (const auto& c : cases) EXPECT_EQ(validPipeName(c.pipe), c.ok) << c.pipe;
  EXPECT_FALSE(validPipeName(std::string(65, 'a')));
}

TEST(DirectHandshakeTest, ReasonTexts) {
  using runtime::WsClose;
  // The cause may sit in the error's detail rather than its code: handshake_invalid with the
  // detail deadline_exceeded still has to read as a timeout. A close counts as a refusal only with
  // a reason, so 1000 with an empty one gives proof_closed.
  struct Case {
    DirectStageError e;
    const char* want;
  } cases[] = {
      {{"proof", Error("ws_closed", "1008 not_paired"), WsClose{1008, "not_paired"}},
       "proof_refused_not_paired"},
      {{"challenge", Error("handshake_invalid", "ws_closed: 1008 handshake_invalid"),
        WsClose{1008, "handshake_invalid"}},
       "challenge_refused_handshake_invalid"},
      {{"dial", Error("deadline_exceeded"), std::nullopt}, "dial_timeout"},
      {{"challenge", Error("handshake_invalid", "deadline_exceeded"), std::nullopt}, "challenge_timeout"},
      {{"verify", Error("handshake_invalid"), std::nullopt}, "verify_failed"},
      {{"proof", Error("ws_closed", "1000"), WsClose{1000, ""}}, "proof_closed"},
      {{"challenge", Error("handshake_invalid", "ws_closed: closed locally"), std::nullopt},
       "challenge_closed"},
      {{"claim", Error("ws_failed", "write: End of file"), std::nullopt}, "claim_closed"},
      {{"dial", Error("ws_dial_failed", "tls: stream truncated"), std::nullopt}, "dial_closed"},
      {{"dial", Error("direct_dial_failed", "Connection refused"), std::nullopt}, "dial_failed"},
      {{"", Error("something"), std::nullopt}, "handshake_failed"},
  };
  for (const auto& c : cases) EXPECT_EQ(handshakeReason(c.e), c.want) << c.e.text();
  // A plain Error carries no stage, so the text falls back to "handshake".
  EXPECT_EQ(handshakeReason(Error("deadline_exceeded")), "handshake_timeout");
  EXPECT_EQ(DirectStageError({"proof", Error("ws_closed", "x"), std::nullopt}).text(), "proof: ws_closed: x");
}

TEST(DirectHandshakeTest, RefusalReason) {
  // The two handshake codes go out without their detail, here "claim", so the dialler can match on
  // them; another error keeps its whole text.
  EXPECT_EQ(refusalReason(Error("handshake_invalid", "claim")), "handshake_invalid");
  EXPECT_EQ(refusalReason(Error("not_paired")), "not_paired");
  EXPECT_EQ(refusalReason(Error("ws_failed", "write: broken pipe")), "ws_failed: write: broken pipe");
}

// An acceptor on a real direct listener: how it behaves is chosen per test.
enum class Mode { kHandshake, kSilent, kRawChallenge };

// Each test gets its own listener, two fresh identities and a book in which the acceptor finds the
// dialler. Serve runs on the listener's executor, the test body on its own thread, where BlockOn
// waits for the dialling coroutines.
class HandshakeBed : public ::testing::Test {
 protected:
  void SetUp() override {
    DirectPlugs plugs;
    // The route is plugged in before Start, so that a connection finds its handler from the first
    // moment.
    plugs.routes.direct = [this](DirectExchange& x) { return Serve(x); };
    listening_.state->plug(std::move(plugs));
    // Port 0 lets the system pick a free one; the port to dial is known only after the start.
    ASSERT_TRUE(listening_.Start(0).ok());
    port_ = listening_.state->listenPort();
    book_[dialer_.ID()] = dialer_.Card("dialer");
  }
  // The acceptor's tasks use this fixture's members, and may still run once
  // the dialler has its answer (a dial ends when the upgrade's answer
  // arrives, before the acceptor goes on): the pool ends before the members.
  void TearDown() override { listening_.Shutdown(); }

  asio::awaitable<void> Serve(DirectExchange& x) {
    auto exporter = directExporter(x.ssl());
    auto ws = co_await x.Upgrade(kHandshakeReadLimit);
    if (!ws || !exporter) co_return;
    {
      // The stored pointer keeps the connection alive after Serve returns and lets a test write on
      // it. The lock's scope ends before the next co_await, since a coroutine may resume on
      // another thread and a std::mutex must be unlocked by the thread that locked it.
      std::lock_guard lk(mu_);
      accepted_.push_back(*ws);
    }
    if (mode_ == Mode::kSilent) {
      // Sends nothing and stays in the read, so the connection remains open while the dialler
      // waits for its challenge.
      Bytes b;
      (void)co_await (*ws)->ReadWhole(x.ctx(), b);
      co_return;
    }
    if (mode_ == Mode::kRawChallenge) {
      (void)co_await (*ws)->WriteText(x.ctx(), raw_challenge_);
      // Waiting here keeps the acceptor from ending first, so the dialler's failure comes from the
      // challenge itself.
      Bytes b;
      (void)co_await (*ws)->ReadWhole(x.ctx(), b);
      co_return;
    }
    CardLookup lookup = [this](const std::string& id) -> std::optional<protocol::Card> {
      auto it = book_.find(id);
      if (it == book_.end()) return std::nullopt;
      return it->second;
    };
    // The bound covers the handshake only; the later read runs on the exchange's own context.
    const runtime::Context bounded = x.ctx().WithTimeout(kAcceptWait);
    auto claim = co_await acceptDirectHandshake(bounded, **ws, *exporter, acceptor_, lookup);
    if (!claim) {
      const std::string reason = refusalReason(claim.error());
      // The bounded context may already have expired, and the refusal still has to reach the
      // dialler.
      const runtime::Context closing = runtime::Context::Background();
      (void)co_await (*ws)->Close(closing, runtime::kClosePolicy, reason);
    }
    // Read before the move, which leaves claim unfit for use.
    const bool ok = claim.ok();
    claims_.Set(std::move(claim));
    if (!ok) co_return;
    // Reads on, to see how the dialler ends the connection.
    Bytes b;
    (void)co_await (*ws)->ReadWhole(x.ctx(), b);
    // Filled only after a verified claim and once the read has ended, so a test may wait for it
    // only when the acceptor accepted.
    server_close_.Set((*ws)->PeerClose());
  }

  DialedDirect Dial(const std::string& pipe, const protocol::Card& target, std::string role = "send",
                    runtime::Duration bound = 20s) {
    DirectClient client;
    // dialDirect takes the context, the target and the client by reference, and an asio awaitable
    // starts only when it is run. The temporaries live to the end of this full expression, so
    // BlockOn has to stay in it.
    return BlockOn(listening_.io.executor(),
                   dialDirect(runtime::Context::Background().WithTimeout(bound), dialer_, "127.0.0.1", port_,
                              pipe, DialTarget{target, role}, client));
  }

  // Dials, reads the challenge and sends the claim `shape` makes of a
  // well-formed, well-signed one; returns how the acceptor closed.
  std::optional<runtime::WsClose> SendClaim(const std::function<void(protocol::DirectClaim&)>& shape,
                                            const protocol::Identity* signer = nullptr,
                                            bool other_exporter = false) {
    // Returns no close when the dial, the first read or the decoding of the challenge fails, and
    // also when the acceptor has not closed.
    auto run = [&]() -> asio::awaitable<std::optional<runtime::WsClose>> {
      const runtime::Context ctx = runtime::Context::Background().WithTimeout(20s);
      DirectClient client;
      const std::string url = directURL("127.0.0.1", port_);
      auto d = co_await client.Dial(ctx, url);
      if (!d) co_return std::nullopt;
      Bytes b;
      if (!(co_await d->conn->ReadWhole(ctx, b))) co_return std::nullopt;
      auto ch = json::Decode<protocol::DirectChallenge>(std::string(b.begin(), b.end()));
      if (!ch) co_return std::nullopt;
      protocol::DirectClaim c{dialer_.ID(), acceptor_.ID(), "pipe-0001", "send", crypto::RandomBytes(32), {}};
      // Changes come before the signing, so the signature covers the altered fields and a refusal
      // is due to the field, not to a broken signature.
      shape(c);
      const protocol::Identity& who = signer ? *signer : dialer_;
      // Random bytes stand for the keying material of some other TLS session; the acceptor checks
      // against its own.
      const crypto::Key32 exporter = other_exporter ? crypto::RandomArray<32>() : *d->exporter;
      auto sig = seal::SignDirectClaim(who.SignKey(), ch->nonce, exporter,
                                       seal::DirectClaimFields{c.from, c.to, c.pipe, c.role, c.nonce});
      // A signature that shape has set stays in place, which is how the case of 64 zero bytes gets
      // through.
      if (c.sig.empty() && sig) c.sig.assign(sig->begin(), sig->end());
      const std::string text = json::EncodeCompact(c);
      (void)co_await d->conn->WriteText(ctx, text);
      (void)co_await d->conn->ReadWhole(ctx, b);
      // The read before this meets either the proof or the close, so the close is asked for only
      // afterwards.
      co_return d->conn->PeerClose();
    };
    return BlockOn(listening_.io.executor(), run());
  }

  testing::Listening listening_;
  int port_ = 0;
  Mode mode_ = Mode::kHandshake;
  std::string raw_challenge_;
  protocol::Identity acceptor_ = protocol::testing::MustNewIdentity();
  protocol::Identity dialer_ = protocol::testing::MustNewIdentity();
  std::map<std::string, protocol::Card> book_;
  runtime::testing::Slot<Result<protocol::DirectClaim>> claims_;
  runtime::testing::Slot<std::optional<runtime::WsClose>> server_close_;
  // Guards accepted_ alone.
  std::mutex mu_;
  std::vector<runtime::WsConnPtr> accepted_;
};

TEST_F(HandshakeBed, BothEndsAuthenticate) {
  // The role differs from Dial's default "send", so the check below shows that the given role
  // reached the acceptor.
  DialedDirect d = Dial("transfer-0001", acceptor_.Card("acceptor"), "recv");
  ASSERT_TRUE(d.conn) << d.error->text();
  Result<protocol::DirectClaim> claim = claims_.Get();
  ASSERT_TRUE(claim.ok()) << claim.error().text();
  EXPECT_EQ(claim->from, dialer_.ID());
  EXPECT_EQ(claim->to, acceptor_.ID());
  EXPECT_EQ(claim->pipe, "transfer-0001");
  EXPECT_EQ(claim->role, "recv");
  // The connection carries the pipe afterwards.
  runtime::WsConnPtr server;
  {
    // The acceptor stores the connection before it starts the handshake, so entry 0 exists once
    // the claim has come through.
    std::lock_guard lk(mu_);
    server = accepted_.at(0);
  }
  // Serve has a read pending on the server's end by now, so this end only writes and the dialler's
  // end only reads.
  auto exchange = [&]() -> asio::awaitable<std::string> {
    const runtime::Context ctx = runtime::Context::Background().WithTimeout(20s);
    (void)co_await server->WriteText(ctx, "hello");
    Bytes b;
    (void)co_await d.conn->ReadWhole(ctx, b);
    co_return std::string(b.begin(), b.end());
  };
  EXPECT_EQ(BlockOn(listening_.io.executor(), exchange()), "hello");
}

TEST_F(HandshakeBed, DialerSeesTheRefusal) {
  // With an empty book the lookup finds no card for a claim that is otherwise good.
  book_.clear();
  DialedDirect d = Dial("transfer-0001", acceptor_.Card("acceptor"));
  ASSERT_FALSE(d.conn);
  ASSERT_TRUE(d.error);
  // The claim itself was written without error; the dialler learns of the refusal while it waits
  // for the proof.
  EXPECT_EQ(d.error->stage, "proof");
  EXPECT_EQ(handshakeReason(*d.error), "proof_refused_not_paired");
  EXPECT_EQ(claims_.Get().error().code(), kNotPaired);
}

TEST_F(HandshakeBed, AnotherDevicesKeyFailsTheProof) {
  // The dialler expects a device whose key the acceptor does not hold: the
  // proof does not verify, and the dialler closes with 1008.
  protocol::Identity other = protocol::testing::MustNewIdentity();
  // Only the key is swapped. The id stays the acceptor's, so the claim is still addressed
  // correctly and accepted, and the failure falls to the dialler.
  protocol::Card wrong = acceptor_.Card("acceptor");
  wrong.sign_pub = other.Card("x").sign_pub;
  DialedDirect d = Dial("transfer-0001", wrong);
  ASSERT_FALSE(d.conn);
  EXPECT_EQ(d.error->stage, "verify");
  EXPECT_EQ(handshakeReason(*d.error), "verify_failed");
  auto got = server_close_.Get();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (runtime::WsClose{1008, "handshake_invalid"}));
}

TEST_F(HandshakeBed, ChallengeFailures) {
  // The raw challenges are a 16-byte nonce, a message of over 6,000 bytes against the limit of
  // 4,096, and text that is no JSON. They get 20 seconds, so that only the silent case, with 500
  // ms, runs into its deadline.
  struct Case {
    Mode mode;
    std::string challenge;
    runtime::Duration bound;
    const char* want;
  } cases[] = {
      {Mode::kRawChallenge, json::EncodeCompact(protocol::DirectChallenge{crypto::RandomBytes(16)}), 20s,
       "challenge_failed"},
      {Mode::kRawChallenge, "{\"nonce\":\"" + std::string(6000, 'A') + "\"}", 20s, "challenge_failed"},
      {Mode::kRawChallenge, "not json", 20s, "challenge_failed"},
      {Mode::kSilent, "", 500ms, "challenge_timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want + std::string(" ") + c.challenge.substr(0, 30));
    mode_ = c.mode;
    raw_challenge_ = c.challenge;
    DialedDirect d = Dial("transfer-0001", acceptor_.Card("acceptor"), "send", c.bound);
    ASSERT_FALSE(d.conn);
    EXPECT_EQ(d.error->stage, "challenge");
    EXPECT_EQ(handshakeReason(*d.error), c.want) << d.error->text();
  }
}

TEST_F(HandshakeBed, AcceptorRefusals) {
  protocol::Identity stranger = protocol::testing::MustNewIdentity();
  // Each case spoils one thing. The stranger signs its own claim with its own key, so only the
  // lookup fails and the reason is not_paired; when it signs a claim in the dialler's name, the
  // lookup succeeds and the signature fails.
  struct Case {
    const char* name;
    std::function<void(protocol::DirectClaim&)> shape;
    const protocol::Identity* signer;
    const char* reason;
  } cases[] = {
      {"addressed to another device", [&](auto& c) { c.to = stranger.ID(); }, nullptr, "handshake_invalid"},
      {"role neither send nor recv", [](auto& c) { c.role = "both"; }, nullptr, "handshake_invalid"},
      {"pipe name too short", [](auto& c) { c.pipe = "pipe-01"; }, nullptr, "handshake_invalid"},
      {"16-byte nonce", [](auto& c) { c.nonce = crypto::RandomBytes(16); }, nullptr, "handshake_invalid"},
      {"device not in the book", [&](auto& c) { c.from = stranger.ID(); }, &stranger, "not_paired"},
      {"signed by another key", [](auto&) {}, &stranger, "handshake_invalid"},
      {"signature of 64 zero bytes", [](auto& c) { c.sig = Bytes(64, 0); }, nullptr, "handshake_invalid"},
      // Longer than the 4,096 bytes a handshake message may have.
      {"a claim of 5,000 bytes", [](auto& c) { c.pipe = std::string(4900, 'a'); }, nullptr,
       "handshake_invalid"},
      {"a claim of 100,000 bytes", [](auto& c) { c.pipe = std::string(100000, 'a'); }, nullptr,
       "handshake_invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto close = SendClaim(c.shape, c.signer);
    // A missing close would mean that the claim was accepted or never sent.
    ASSERT_TRUE(close);
    EXPECT_EQ(*close, (runtime::WsClose{1008, c.reason}));
  }
  // Signed over another TLS session's exported value (a machine in the
  // middle that ends TLS itself).
  auto relayed = SendClaim([](auto&) {}, nullptr, /*other_exporter=*/true);
  ASSERT_TRUE(relayed);
  EXPECT_EQ(*relayed, (runtime::WsClose{1008, "handshake_invalid"}));
  // And the well-formed claim passes.
  auto fine = SendClaim([](auto&) {});
  EXPECT_FALSE(fine) << "no close: the acceptor sent its proof";
}

TEST_F(HandshakeBed, HandedConnectionServesOneDial) {
  // Dial ends with the upgrade, so a silent acceptor is enough and no handshake takes part.
  mode_ = Mode::kSilent;
  boost::asio::ip::tcp::socket s(listening_.io.executor());
  s.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port_)});
  DirectClient client(std::move(s));
  auto two = [&]() -> asio::awaitable<std::pair<std::string, std::string>> {
    const runtime::Context ctx = runtime::Context::Background().WithTimeout(20s);
    const std::string url = directURL("127.0.0.1", port_);
    auto first = co_await client.Dial(ctx, url);
    // The listener is still up, so an error here shows that the client does not fall back to a
    // connection of its own.
    auto second = co_await client.Dial(ctx, url);
    co_return std::pair{first.ok() ? std::string() : first.error().text(),
                        second.ok() ? std::string() : second.error().code()};
  };
  auto [first_error, second_code] = BlockOn(listening_.io.executor(), two());
  EXPECT_EQ(first_error, "");
  EXPECT_EQ(second_code, kConnUsed);
}

TEST_F(HandshakeBed, NothingListening) {
  int closed_port;
  {
    // Binding to port 0 finds a free port, and the end of the scope closes it again, so the dial
    // is refused at once instead of running into its deadline.
    boost::asio::ip::tcp::acceptor a(listening_.io.executor(), {asio::ip::make_address("127.0.0.1"), 0});
    closed_port = a.local_endpoint().port();
  }
  DirectClient client;
  DialedDirect d =
      BlockOn(listening_.io.executor(),
              dialDirect(runtime::Context::Background().WithTimeout(20s), dialer_, "127.0.0.1", closed_port,
                         "transfer-0001", DialTarget{acceptor_.Card("a"), "send"}, client));
  ASSERT_TRUE(d.error);
  EXPECT_EQ(handshakeReason(*d.error), "dial_failed");
}

}  // namespace
}  // namespace vumo::app::direct
