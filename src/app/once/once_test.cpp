/*
 * Runs one-time transfer sessions against an in-process relay and a fake clock, checking how they
 * start, pair, exchange, link, time out and cancel. The fixture builds devices whose dependencies
 * are lambdas over shared test state; sessions run on pool threads while the test thread polls
 * views, sent envelopes and log lines. Envelopes come either from the relay's own routing or by
 * hand through DeliverNow, which lets a test stop a session at a chosen step. Timeouts move only
 * when a test advances the clock, and it must first see the session waiting. The later tests swap
 * the short greeting for the manager's own file exchange between temporary folders.
 */
#include "app/once/once.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "app/once/test_fixture.hpp"
#include "seal/once.hpp"
#include "seal/pake.hpp"

namespace vumo::app::once {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using protocol::Envelope;
using testing::Dev;
using testing::Eventually;
using testing::Relay;

// Unix seconds at which the fake clock starts. Expiry stamps are set relative to it: +600 gives a
// live code, -1 one that has already run out.
constexpr std::int64_t kWallStart = 1800000000;

// Strips the grouping from a shown code. The 13 digits left are cut by position in the tests: 0 to
// 3 are the code id, 4 to 11 the secret, and 12 lets a mistyped digit be noticed.
std::string Digits(const std::string& code) {
  std::string d;
  for (char c : code) {
    if (c >= '0' && c <= '9') d += c;
  }
  return d;
}

// Each side says hello with a control frame and a data frame, reads the
// other's two, is delivered, and waits for link offers.
asio::awaitable<std::string> Greet(OnceManager& m, std::shared_ptr<Session> s, OnceLink& link) {
  // The same coroutine stands in for both serve and fetch, so the role decides which texts it
  // sends and which it expects back.
  const std::string mine = s->role;
  const std::string theirs = mine == kSender ? std::string(kReceiver) : std::string(kSender);
  // The role travels in the reason field, so a side that got its own frame back would fail the
  // check instead of passing it.
  const protocol::OnceFrame hi{.t = "hello", .reason = mine};
  // Both sides send before they read. If both read first, neither would have anything to receive
  // and both would sit out the 45 seconds.
  if (!(co_await link.control(hi)).ok()) co_return "once_dropped";
  const std::string payload = "bytes from " + mine;
  if (!(co_await link.data(AsBytes(payload))).ok()) co_return "once_dropped";
  auto hello = co_await link.next(s->ctx, 45s);
  if (!hello.ok()) co_return hello.error().code();
  if (hello->frame.t != "hello" || hello->frame.reason != theirs) co_return "once_protocol";
  auto data = co_await link.next(s->ctx, 45s);
  if (!data.ok()) co_return data.error().code();
  if (!data->isData() || std::string(data->data.begin(), data->data.end()) != "bytes from " + theirs)
    co_return "once_protocol";
  // Reports the full total as done, which is why a view of the 5-byte offer shows done as 5 after
  // success.
  m.progress(*s, s->total, true);
  // Success has to be marked before settle, because the tests wait for kSucceeded and only then
  // call Link, while settle is still using the open link.
  m.succeed(s);
  co_return co_await m.settle(s, link);
}

// Lets a test start Cancel on the pool and watch whether it is still pending. Both references must
// outlive the coroutine, so the test waits on the slot before leaving its scope.
asio::awaitable<void> CancelInto(OnceManager& m, runtime::testing::Slot<bool>& done) {
  co_await m.Cancel();
  done.Set(true);
}

class OnceTest : public ::testing::Test {
 public:
  // The order matters. Cancel ends the sessions while the pool can still run them, and the count
  // must reach zero before Stop, or a suspended task would never finish. Devices are cleared by
  // hand because devices_ is declared before io_ and would otherwise be destroyed after it.
  ~OnceTest() override {
    for (auto& d : devices_) runtime::testing::BlockOn(io_.executor(), d->once->Cancel());
    // Every session task ends before the executor stops.
    EXPECT_TRUE(Eventually([&] { return running_ == 0; }));
    io_.Stop();
    io_.Join();
    // The devices' strands go before the io_context.
    devices_.clear();
  }

  // Builds a device with working defaults, then lets the test override them. The returned
  // reference stays valid as more devices are made, because the vector holds pointers and growing
  // it does not move the Dev itself; the lambdas below rely on the same thing.
  Dev& Make(const std::string& name, std::function<void(OnceDeps&)> tweak = nullptr) {
    auto id = protocol::NewIdentity();
    EXPECT_TRUE(id.ok());
    auto d = std::make_unique<Dev>(name, *id, io_.executor());
    Dev* dev = d.get();
    auto send = relay_.SenderFor(d->id());
    d->codes = std::make_unique<pairing::PairCodeQueue>(send, [dev](const Envelope& e) {
      std::lock_guard lk(dev->mu);
      dev->pairing.push_back(e);
    });
    OnceDeps deps;
    deps.clock = &clock_;
    deps.log = d->log.get();
    deps.bus = &d->bus;
    // Flags are read at call time, so a test can flip them after the manager has been built.
    deps.registered = [dev] { return dev->registered.load(); };
    deps.pairing_busy = [dev] { return dev->pairing_busy.load(); };
    deps.my_card = [dev] { return dev->identity.Card(dev->name); };
    deps.request_code = [dev](runtime::Context ctx, PairCodeCallback cb) {
      return dev->codes->Request(std::move(ctx), std::move(cb));
    };
    deps.send = send;
    deps.dial = [this](runtime::Context ctx, std::string pipe, std::string, std::string role) {
      return relay_.Dial(std::move(ctx), std::move(pipe), std::move(role));
    };
    deps.known = [dev](const std::string& other) {
      std::lock_guard lk(dev->mu);
      return dev->book.count(other) > 0;
    };
    // The id goes into the same book that known reads, so a device added here counts as known from
    // then on. The full card is kept for the tests to compare.
    deps.add = [dev](const protocol::Card& card) -> vumo::Status {
      std::lock_guard lk(dev->mu);
      dev->book.insert(card.id);
      dev->added.push_back(card);
      return Ok();
    };
    deps.watch_vumos = [dev] { ++dev->watched; };
    deps.spawn = [this](std::string task, asio::awaitable<void> t) {
      // Counted before the task is handed to the pool. Counting inside the task would let the
      // destructor see zero while a task is scheduled but has not begun.
      ++running_;
      runtime::Spawn(io_.executor(), std::move(task), Tracked(std::move(t), running_));
    };
    // Session contexts descend from a root on the fake clock, so their deadlines follow Advance
    // and not real time.
    deps.base = [this] { return std::optional<runtime::Context>(root_); };
    deps.download_dir = [] { return std::string("/nonexistent"); };
    deps.serve = Greet;
    deps.fetch = Greet;
    // Runs after the defaults are set and before the move into the manager, so an override
    // replaces a default and nothing can change it later.
    if (tweak) tweak(deps);
    d->once = OnceManager::New(std::move(deps));
    relay_.Attach(*d);
    devices_.push_back(std::move(d));
    return *dev;
  }

  // Starts a send through beginSend with a made-up file list, without going through Send and its
  // path checks. The size and the total must agree: one file of 5 bytes, total 5.
  static vumo::Status Offer(Dev& a, std::function<void()> cleanup = nullptr) {
    return a.once->beginSend({{"a.txt", 5}}, 5, {{"/tmp/a.txt", 1}}, std::move(cleanup));
  }

  // Waits for the state, then for the session task to wait on the clock.
  void WaitState(Dev& d, std::string_view state) {
    // A failed ASSERT in a helper returns from the helper alone; the calling test goes on, so
    // later failures may only be echoes of this one.
    ASSERT_TRUE(Eventually([&] { return d.state() == state; })) << d.name << " is " << d.state();
  }
  void AdvanceWhenWaiting(runtime::Duration by) {
    // Time must not move before the session has set its timer. A timer set after the jump would
    // count from the new time and still be pending when the test expects it to have fired.
    ASSERT_TRUE(clock_.WaitForTimers(1));
    clock_.Advance(by);
  }
  // The state is awaited first and the error read afterwards, since the failure is set on a pool
  // thread.
  void ExpectFailed(Dev& d, const std::string& code) {
    EXPECT_TRUE(Eventually([&] { return d.state() == kFailed; })) << d.name << " is " << d.state();
    EXPECT_EQ(d.view().error, code) << d.name;
  }

  // A's code shown, with the relay's answer given by hand.
  std::string ShowByHand(Dev& a, const std::string& code_id) {
    EXPECT_TRUE(Offer(a).ok());
    // Waits until the request has gone out, so the handmade answer meets a session that is already
    // expecting it.
    EXPECT_TRUE(relay_.WaitSent("pair_open", a.id()).has_value());
    Relay::DeliverNow(
        a, protocol::NewEnvelope("pair_opened", "", protocol::PairOpened{code_id, kWallStart + 600}));
    EXPECT_TRUE(Eventually([&] { return a.state() == kShowing; }));
    // The caller picks the code id but not the secret, which the device makes itself. A test that
    // needs a matching joiner must therefore use this returned code.
    return a.view().code;
  }
  // A joiner's "pair_request" for the code, from `from` with `card`.
  static Envelope JoinRequest(const std::string& code, const protocol::Card& card, const std::string& from) {
    // Takes the id and secret out of the code and makes a real key exchange share from them, so
    // the offering side can go on to confirm. The sender id is a separate argument so that a test
    // can make it disagree with the card.
    auto parts = seal::ParseOnceCode(code);
    EXPECT_TRUE(parts.ok());
    auto pake = seal::Pake::New(seal::kOncePakeLabel, parts->code_id, parts->secret);
    protocol::PairJoin join{parts->code_id, card, Bytes(pake.Share().begin(), pake.Share().end())};
    Envelope e = protocol::NewEnvelope("pair_request", "", join);
    e.from = from;
    return e;
  }

  // Takes the task by value so that it lives in this coroutine's frame until it ends. The
  // decrement comes last, so a count of zero means the session tasks have run to their end.
  static asio::awaitable<void> Tracked(asio::awaitable<void> task, std::atomic<int>& running) {
    co_await std::move(task);
    --running;
  }

  std::atomic<int> running_{0};
  // Declared before root_, which is built from it; in the same way io_ comes before relay_, which
  // takes its executor.
  runtime::FakeClock clock_{runtime::WallTime(std::chrono::seconds(kWallStart))};
  runtime::Context root_ = runtime::Context::Root(clock_);
  std::vector<std::unique_ptr<Dev>> devices_;
  runtime::IoPool io_{3};
  Relay relay_{io_.executor()};
};

// Tries both a send and a receive in every arranged state. A refusal must give both the same code,
// while a session that has already failed must not block a new one.
TEST_F(OnceTest, StartRefusals) {
  struct Case {
    const char* name;
    std::function<void(Dev&)> arrange;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"not registered", [](Dev& d) { d.registered = false; }, "not_registered"},
      {"code pairing busy", [](Dev& d) { d.pairing_busy = true; }, "pair_busy"},
      {"a session in progress", [](Dev& d) { ASSERT_TRUE(Offer(d).ok()); }, "once_busy"},
      {"over a failed session",
       [this](Dev& d) {
         // Makes sending the request fail, which ends the first session. The failure is cleared
         // again before the real attempt, or that one would fail too.
         relay_.FailType("pair_open");
         ASSERT_TRUE(Offer(d).ok());
         ExpectFailed(d, "relay_offline");
         relay_.ClearFailures();
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Dev& d = Make(c.name);
    c.arrange(d);
    // Shared ownership, because an accepted send keeps its cleanup and may run it when the fixture
    // cancels the session, after this loop's locals are gone.
    auto cleaned = std::make_shared<std::atomic<int>>(0);
    vumo::Status sent = Offer(d, [cleaned] { ++*cleaned; });
    vumo::Status received = d.once->Receive("1234-567-890-123");
    if (c.want.empty()) {
      EXPECT_TRUE(sent.ok()) << sent.error().code();
      // The receive came after an accepted send, so the role still being sender shows that it did
      // not replace the running session. Its cleanup must not have run yet either.
      EXPECT_EQ(d.view().role, kSender);
      EXPECT_EQ(cleaned->load(), 0);
    } else {
      ASSERT_FALSE(sent.ok());
      EXPECT_EQ(sent.error().code(), c.want);
      ASSERT_FALSE(received.ok());
      EXPECT_EQ(received.error().code(), c.want);
      // A refused send drops its spooled uploads at once.
      EXPECT_EQ(cleaned->load(), 1);
    }
  }
}

TEST_F(OnceTest, TypedCodes) {
  auto good = seal::FormatOnceCode("1234", "56789012");
  ASSERT_TRUE(good.ok());
  std::string digits = Digits(*good);
  std::string typo = digits;
  // Raises the second digit of the secret by one, with 9 wrapping to 0: 1234567... becomes
  // 1234577.... The length and the characters stay valid, so just the last digit can give the
  // mistake away.
  typo[5] = typo[5] == '9' ? '0' : static_cast<char>(typo[5] + 1);
  struct Case {
    std::string typed;
    std::string want;
  };
  // Spaces, hyphens and a dot are accepted between digits. A tab, a letter, 12 digits or 14 digits
  // make the code invalid, which is reported differently from a well-formed code with a wrong
  // digit.
  const std::vector<Case> cases = {
      {digits, ""},
      {" " + digits.substr(0, 4) + " - " + digits.substr(4, 3) + "." + digits.substr(7) + " ", ""},
      {digits.substr(0, 12), "once_code_invalid"},
      {digits + "0", "once_code_invalid"},
      {digits.substr(0, 12) + "x", "once_code_invalid"},
      {digits.substr(0, 6) + "\t" + digits.substr(6), "once_code_invalid"},
      {"", "once_code_invalid"},
      {typo, "once_code_typo"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    // A new device for each case, since an accepted code leaves a session running that would
    // refuse the next one as busy.
    Dev& d = Make("receiver");
    vumo::Status st = d.once->Receive(c.typed);
    if (c.want.empty()) {
      ASSERT_TRUE(st.ok()) << st.error().code();
      EXPECT_EQ(d.state(), kJoining);
      auto join = relay_.WaitSent("pair_join", d.id());
      ASSERT_TRUE(join.has_value());
      auto body = protocol::DecodeBody<protocol::PairJoin>(*join);
      ASSERT_TRUE(body.ok());
      EXPECT_EQ(body->code_id, "1234");
      // The secret digits never leave the device.
      EXPECT_EQ(json::Dump(join->body).find("56789012"), std::string::npos);
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().code(), c.want);
      // A rejected code must leave no session behind, not even a failed one.
      EXPECT_FALSE(d.once->Status().has_value());
    }
  }
}

// Follows the whole path: A shows a code, B types it with spaces for hyphens, both succeed, and
// each then agrees to link. The view must drop the code once it has been used but keep the peer's
// name.
TEST_F(OnceTest, TheCodeLeadsToASealedLinkAndBothLinkTheDevices) {
  relay_.SetRouting(true);
  relay_.SetExpiresAt(kWallStart + 600);
  Dev& a = Make("alpha");
  Dev& b = Make("beta");
  ASSERT_TRUE(Offer(a).ok());
  WaitState(a, kShowing);
  const OnceView shown = a.view();
  EXPECT_TRUE(std::regex_match(shown.code, std::regex(R"(\d{4}-\d{3}-\d{3}-\d{3})"))) << shown.code;
  EXPECT_EQ(shown.expires_at, kWallStart + 600);
  EXPECT_EQ(shown.files.size(), 1u);
  EXPECT_TRUE(a.once->holdsCode());

  std::string typed = shown.code;
  for (char& c : typed) {
    if (c == '-') c = ' ';
  }
  ASSERT_TRUE(b.once->Receive(typed).ok());
  EXPECT_TRUE(b.once->holdsCode());
  WaitState(a, kSucceeded);
  WaitState(b, kSucceeded);
  EXPECT_FALSE(a.once->holdsCode());
  EXPECT_EQ(a.view().vumo_name, "beta");
  EXPECT_EQ(b.view().vumo_name, "alpha");
  EXPECT_EQ(a.view().code, "");
  EXPECT_TRUE(a.view().can_link);
  EXPECT_TRUE(b.view().can_link);
  EXPECT_EQ(a.view().done, 5);
  // Nothing reached code pairing.
  EXPECT_EQ(a.toPairing() + b.toPairing(), 0u);

  a.once->Link();
  // Waits for both views before B answers. If B linked at once, the asked and offered states could
  // pass unseen.
  EXPECT_TRUE(Eventually([&] { return a.view().link == "asked" && b.view().link == "offered"; }));
  b.once->Link();
  EXPECT_TRUE(Eventually([&] { return a.view().link == "linked" && b.view().link == "linked"; }));
  ASSERT_EQ(a.addedCards().size(), 1u);
  EXPECT_EQ(a.addedCards()[0].id, b.id());
  EXPECT_EQ(a.addedCards()[0].name, "beta");
  ASSERT_EQ(b.addedCards().size(), 1u);
  EXPECT_EQ(b.addedCards()[0].id, a.id());
  EXPECT_GE(a.watched.load(), 1);
  EXPECT_TRUE(a.sink->Has({"device linked after a one-time transfer", b.id()}));
  EXPECT_TRUE(Eventually([&] { return a.sink->Has({"one-time transfer ended", "role=sender"}); }));
  // Checked again after the session has ended: a completed link stays in the view, unlike an
  // unanswered offer, which is cleared.
  EXPECT_EQ(a.view().link, "linked");
}

TEST_F(OnceTest, OneOfferAloneLinksNothingWithin120Seconds) {
  relay_.SetRouting(true);
  relay_.SetExpiresAt(kWallStart + 600);
  Dev& a = Make("alpha");
  Dev& b = Make("beta");
  {
    // B knows A already: it offers nothing and only shows A's offer.
    std::lock_guard lk(b.mu);
    // Makes known return true for A before the transfer, so B's can_link is false and its Link
    // call below sends no offer. A must then stay at asked instead of becoming linked.
    b.book.insert(a.id());
  }
  ASSERT_TRUE(Offer(a).ok());
  WaitState(a, kShowing);
  ASSERT_TRUE(b.once->Receive(a.view().code).ok());
  WaitState(a, kSucceeded);
  WaitState(b, kSucceeded);
  EXPECT_TRUE(a.view().can_link);
  EXPECT_FALSE(b.view().can_link);
  b.once->Link();
  a.once->Link();
  EXPECT_TRUE(Eventually([&] { return b.view().link == "offered"; }));
  EXPECT_EQ(a.view().link, "asked");
  // The 120 s run out.
  ASSERT_TRUE(Eventually([&] {
    // Steps the clock inside the polling loop, as the two sessions may set their timers at
    // different moments. A 120 second wait takes at least 12 steps of 10 seconds.
    clock_.Advance(10s);
    return a.sink->Has({"one-time transfer ended", "role=sender"}) &&
           b.sink->Has({"one-time transfer ended", "role=receiver"});
  }));
  EXPECT_EQ(a.state(), kSucceeded);
  EXPECT_EQ(a.view().link, "");
  EXPECT_FALSE(a.view().can_link);
  EXPECT_TRUE(a.addedCards().empty());
  EXPECT_TRUE(b.addedCards().empty());
}

TEST_F(OnceTest, AWrongCodeFailsBothSidesAndSpendsTheCode) {
  relay_.SetRouting(true);
  relay_.SetExpiresAt(kWallStart + 600);
  Dev& a = Make("alpha");
  Dev& b = Make("beta");
  ASSERT_TRUE(Offer(a).ok());
  WaitState(a, kShowing);
  const std::string digits = Digits(a.view().code);
  std::string secret = digits.substr(4, 8);
  // Changes the first secret digit and then formats the code anew, so the last digit fits again.
  // The code gets past the typo check and joins under the right id, and just the key exchange can
  // tell that the secret differs.
  secret[0] = secret[0] == '9' ? '0' : static_cast<char>(secret[0] + 1);
  auto wrong = seal::FormatOnceCode(digits.substr(0, 4), secret);
  ASSERT_TRUE(wrong.ok());
  ASSERT_TRUE(b.once->Receive(*wrong).ok());
  ExpectFailed(b, "once_code_wrong");
  // The clock stands still here, so A's failure cannot be a timeout. B sends its pair_done even
  // after a mismatch, and that ends A's wait.
  ExpectFailed(a, "once_code_used");
  EXPECT_TRUE(a.sink->Has({"one-time code mismatch", b.id()}));
  EXPECT_TRUE(b.sink->Has({"one-time code mismatch", a.id()}));
  EXPECT_EQ(relay_.count("pair_done", b.id()), 1u);

  // The right code afterwards reaches a session that no longer shows it:
  // left to code pairing, and the joiner hears nothing.
  Dev& c = Make("gamma");
  ASSERT_TRUE(c.once->Receive(digits).ok());
  EXPECT_TRUE(Eventually([&] { return a.toPairing() == 1; }));
  EXPECT_EQ(c.state(), kJoining);
}

TEST_F(OnceTest, ACodeNobodyOfferedEndsWithTheRelaysRefusal) {
  relay_.SetRouting(true);
  Dev& b = Make("beta");
  auto code = seal::FormatOnceCode("9999", "12345678");
  ASSERT_TRUE(code.ok());
  ASSERT_TRUE(b.once->Receive(*code).ok());
  ExpectFailed(b, "pair_code_unknown");
  {
    std::lock_guard lk(b.mu);
    // The refusal has to be taken by the waiting session. If it also reached code pairing, that
    // flow would report an error for a code it never asked about.
    EXPECT_TRUE(b.pairing_errors.empty());
  }
}

TEST_F(OnceTest, ARefusalWithoutACodeIsNotTakenForSuccess) {
  auto code = seal::FormatOnceCode("1234", "56789012");
  ASSERT_TRUE(code.ok());
  Dev& c = Make("gamma");
  ASSERT_TRUE(c.once->Receive(*code).ok());
  ASSERT_TRUE(relay_.WaitSent("pair_join", c.id()).has_value());
  // True means the session claims the error, although an empty code gives it nothing to fail with.
  // It must keep waiting, whether the error comes by direct call or in an envelope, until the 45
  // seconds end it.
  EXPECT_TRUE(c.once->HandleJoinError(""));
  Relay::DeliverNow(c, protocol::NewEnvelope("error", "", protocol::ErrorBody{"", "pair_join"}));
  EXPECT_EQ(c.state(), kJoining);
  AdvanceWhenWaiting(45s);
  ExpectFailed(c, "pair_timeout");
}

TEST_F(OnceTest, AnExpiredCodeEndsTheJoinWaitAtOnce) {
  relay_.SetRouting(true);
  relay_.SetExpiresAt(kWallStart - 1);
  Dev& a = Make("alpha");
  ASSERT_TRUE(Offer(a).ok());
  // No time is advanced: an expiry one second before the clock's start must end the session
  // straight away, and clear the code and its expiry from the view.
  ExpectFailed(a, "pair_code_expired");
  EXPECT_EQ(a.view().code, "");
  EXPECT_EQ(a.view().expires_at, 0);
}

// Brings a session to each of three waits, then checks both sides of the limit: at 44 seconds it
// still waits, and one second more ends it.
TEST_F(OnceTest, EachStepWaits45Seconds) {
  struct Case {
    const char* name;
    bool sender;
    std::function<void(OnceTest&, Dev&)> reach;  // up to the wait
    std::string_view waiting;
  };
  const std::vector<Case> cases = {
      {"no code from the relay", true,
       [](OnceTest& t, Dev& a) {
         // Routing is on but the open request goes unanswered, so the session stays in kOpening.
         t.relay_.SetAnswerOpen(false);
         t.relay_.SetRouting(true);
         ASSERT_TRUE(Offer(a).ok());
       },
       kOpening},
      {"no confirmation after joining", false, nullptr, kJoining},
      {"no pair_done after the confirmation", true,
       [](OnceTest& t, Dev& a) {
         // Needs routing off, since both the relay's answer and the joiner are played by hand.
         // Once pair_confirm has gone out, A waits for a pair_done that never comes.
         const std::string code = t.ShowByHand(a, "4321");
         auto joiner = protocol::NewIdentity();
         ASSERT_TRUE(joiner.ok());
         Relay::DeliverNow(a, JoinRequest(code, joiner->Card("joiner"), joiner->ID()));
         ASSERT_TRUE(t.relay_.WaitSent("pair_confirm", a.id()).has_value());
       },
       kChecking},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The relay is shared by the cases and the first one changes both settings, so they are put
    // back before each device is made.
    relay_.SetRouting(false);
    relay_.SetAnswerOpen(true);
    Dev& d = Make(c.name);
    if (!c.sender) {
      auto code = seal::FormatOnceCode("1234", "56789012");
      ASSERT_TRUE(code.ok());
      ASSERT_TRUE(d.once->Receive(*code).ok());
      ASSERT_TRUE(relay_.WaitSent("pair_join", d.id()).has_value());
    } else {
      c.reach(*this, d);
    }
    WaitState(d, c.waiting);
    AdvanceWhenWaiting(44s);
    EXPECT_EQ(d.state(), c.waiting);
    clock_.Advance(1s);
    ExpectFailed(d, "pair_timeout");
  }
}

TEST_F(OnceTest, AConfirmationInAnotherDevicesNameIsTakenAndDropped) {
  Dev& b = Make("beta");
  auto code = seal::FormatOnceCode("1234", "56789012");
  ASSERT_TRUE(code.ok());
  ASSERT_TRUE(b.once->Receive(*code).ok());
  ASSERT_TRUE(relay_.WaitSent("pair_join", b.id()).has_value());
  auto owner = protocol::NewIdentity();
  ASSERT_TRUE(owner.ok());
  auto pake = seal::Pake::New(seal::kOncePakeLabel, "1234", "56789012");
  protocol::PairConfirm confirm{owner->Card("owner"), Bytes(pake.Share().begin(), pake.Share().end()),
                                Bytes(32, 1)};
  Envelope e = protocol::NewEnvelope("pair_confirm", b.id(), confirm);
  // The card names one device and the envelope another. The session takes the envelope, so code
  // pairing sees nothing, but does not act on it: the state stays kJoining and the wait runs out
  // as if nothing had come.
  e.from = "someoneelse00000";
  Relay::DeliverNow(b, e);
  EXPECT_EQ(b.toPairing(), 0u);
  EXPECT_EQ(b.state(), kJoining);
  AdvanceWhenWaiting(45s);
  ExpectFailed(b, "pair_timeout");
  // No session waits any more: the next one goes to code pairing.
  Relay::DeliverNow(b, e);
  EXPECT_EQ(b.toPairing(), 1u);
}

TEST_F(OnceTest, EnvelopesTheSessionDoesNotTakeGoToCodePairing) {
  Dev& a = Make("alpha");
  auto joiner = protocol::NewIdentity();
  ASSERT_TRUE(joiner.ok());
  const protocol::Card card = joiner->Card("joiner");

  // No session: nothing is taken.
  auto any = seal::FormatOnceCode("4321", "11112222");
  ASSERT_TRUE(any.ok());
  Relay::DeliverNow(a, JoinRequest(*any, card, card.id));
  EXPECT_FALSE(a.once->HandleJoinError("pair_code_unknown"));
  EXPECT_FALSE(a.once->HandleUndeliverable(card.id));
  EXPECT_FALSE(a.once->holdsCode());
  // The running count starts here at 1, from the join request that arrived with no session to take
  // it.
  EXPECT_EQ(a.toPairing(), 1u);

  const std::string code = ShowByHand(a, "4321");
  EXPECT_TRUE(a.once->holdsCode());
  // Another code id, a "pair_done" or "pair_confirm" while showing, and a
  // join error: all code pairing's.
  auto other = seal::FormatOnceCode("4322", "11112222");
  ASSERT_TRUE(other.ok());
  Relay::DeliverNow(a, JoinRequest(*other, card, card.id));
  Envelope done = protocol::NewEnvelope("pair_done", a.id(), protocol::PairDone{});
  done.from = card.id;
  Relay::DeliverNow(a, done);
  EXPECT_FALSE(a.once->HandleJoinError("pair_code_unknown"));
  // Two more than before: the request for id 4322 and the early pair_done. The join error is
  // refused by its return value and adds nothing to the count.
  EXPECT_EQ(a.toPairing(), 3u);
  // A joiner whose card is not its own is taken and dropped.
  Relay::DeliverNow(a, JoinRequest(code, card, "someoneelse00000"));
  EXPECT_EQ(a.toPairing(), 3u);
  EXPECT_EQ(a.state(), kShowing);

  // The dropped request did not use up the code, so the same code with a matching sender still
  // moves the session on.
  Relay::DeliverNow(a, JoinRequest(code, card, card.id));
  EXPECT_TRUE(Eventually([&] { return a.state() == kChecking; }));
  EXPECT_EQ(a.toPairing(), 3u);
  EXPECT_FALSE(a.once->HandleUndeliverable("someoneelse00000"));
  // Only the joiner now being checked counts as the peer. Another id is left alone, while this one
  // ends the session without waiting for the timeout.
  EXPECT_TRUE(a.once->HandleUndeliverable(card.id));
  ExpectFailed(a, "pair_vumo_offline");
  EXPECT_FALSE(a.once->holdsCode());
}

TEST_F(OnceTest, CancelWhileShowingRetiresTheCodeWithin2Seconds) {
  for (bool answered : {true, false}) {
    SCOPED_TRACE(answered ? "the relay answers" : "the relay stays silent");
    relay_.SetRouting(true);
    relay_.SetAnswerOpen(true);
    relay_.SetExpiresAt(kWallStart + 600);
    Dev& a = Make("alpha");
    ASSERT_TRUE(Offer(a).ok());
    WaitState(a, kShowing);
    // Switched after the code is showing, so the first request was answered in both cases and just
    // the one sent by the cancel can go unanswered.
    relay_.SetAnswerOpen(answered);
    runtime::testing::Slot<bool> canceled;
    runtime::Spawn(io_.executor(), "cancel", CancelInto(*a.once, canceled));
    // The second pair_open from this device: the first got the code, and canceling sends another
    // to retire it.
    ASSERT_TRUE(relay_.WaitSent("pair_open", a.id(), 2).has_value());
    if (!answered) {
      // 50 real milliseconds with the fake clock still, to show that the cancel really waits for
      // an answer. After that, fake time moves in half seconds until it gives up.
      EXPECT_FALSE(canceled.WaitFor(std::chrono::milliseconds(50)));
      ASSERT_TRUE(Eventually([&] {
        clock_.Advance(500ms);
        return canceled.IsSet();
      }));
      EXPECT_TRUE(a.sink->Has({"one-time code retired without an answer from the relay"}));
    }
    EXPECT_TRUE(canceled.Get());
    EXPECT_FALSE(a.once->Status().has_value());
    EXPECT_FALSE(a.once->holdsCode());
    EXPECT_TRUE(Eventually([&] {
      return a.sink->Has({"one-time transfer ended", "failure=once_canceled"});
    }));
  }
}

// ---- the file exchange ----

// A fresh folder under /tmp, removed afterwards.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/vumo-once-XXXXXX";
    if (::mkdtemp(tmpl)) path_ = tmpl;
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

class FilesTest : public OnceTest {
 protected:
  FilesTest() {
    relay_.SetRouting(true);
    relay_.SetExpiresAt(kWallStart + 600);
  }
  Dev& Side(const std::string& name, const std::string& downloads = "") {
    return Make(name, [downloads](OnceDeps& d) {
      // Clearing both hooks makes the manager use its own file exchange in place of Greet. The
      // folder is captured by value because the lambda outlives this call.
      d.serve = nullptr;
      d.fetch = nullptr;
      d.download_dir = [downloads] { return downloads; };
    });
  }
  std::string Source(const std::string& name, const std::string& content) {
    const std::string path = src_.path() + "/" + name;
    // The temporary stream closes at the end of the statement, so the content is written out
    // before the path is handed to a send.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Lists whatever is in the download folder, so a leftover partial file would show up too.
  // Sorted, because directory order is not fixed.
  std::vector<std::string> Listing() {
    std::vector<std::string> names;
    for (auto& e : std::filesystem::directory_iterator(dl_.path())) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  // A shows its code, B types it and reaches "review".
  void Meet(Dev& a, Dev& b, const std::vector<std::string>& paths) {
    vumo::Status st = a.once->Send(paths, {});
    ASSERT_TRUE(st.ok()) << st.error().code();
    WaitState(a, kShowing);
    ASSERT_TRUE(b.once->Receive(a.view().code).ok());
    WaitState(b, kReview);
    // B reaching review means the file list has arrived, and A must then still be waiting for B's
    // decision. Nothing has been accepted at this point.
    EXPECT_EQ(a.state(), kAsking);
  }

  TempDir src_;
  TempDir dl_;
};

TEST_F(FilesTest, FilesArriveWholeUnderFreeNames) {
  const std::string big(262144 * 2 + 7, 'q');
  std::string mixed;
  // Since 31 and 251 share no factor, the values run through 0 to 250 and repeat every 251 bytes.
  // A shifted or swapped block would therefore show, which the file of equal bytes cannot reveal.
  for (int i = 0; i < 300000; ++i) mixed.push_back(static_cast<char>(i * 31 % 251));
  const std::vector<std::string> paths = {Source("empty.bin", ""), Source("one.txt", "1"),
                                          Source("big.bin", big), Source("taken.txt", mixed)};
  std::ofstream(dl_.path() + "/taken.txt") << "already here";
  Dev& a = Side("alpha");
  Dev& b = Side("beta", dl_.path());
  Meet(a, b, paths);
  const OnceView review = b.view();
  ASSERT_EQ(review.files.size(), 4u);
  EXPECT_EQ(review.files[2].name, "big.bin");
  // The empty file adds nothing: 1 + 524295 + 300000 = 824296 bytes.
  EXPECT_EQ(review.total, static_cast<std::int64_t>(1 + big.size() + mixed.size()));
  b.once->Answer(true);
  WaitState(b, kSucceeded);
  WaitState(a, kSucceeded);
  // Names are reported in the order offered and as saved, so the clash with the existing file
  // shows as "taken (1).txt".
  EXPECT_EQ(b.view().received,
            (std::vector<std::string>{"empty.bin", "one.txt", "big.bin", "taken (1).txt"}));
  EXPECT_EQ(a.view().done, review.total);
  EXPECT_EQ(Read(dl_.path() + "/empty.bin"), "");
  EXPECT_EQ(Read(dl_.path() + "/one.txt"), "1");
  EXPECT_EQ(Read(dl_.path() + "/big.bin"), big);
  EXPECT_EQ(Read(dl_.path() + "/taken (1).txt"), mixed);
  EXPECT_EQ(Read(dl_.path() + "/taken.txt"), "already here");
  EXPECT_EQ(Listing(),
            (std::vector<std::string>{"big.bin", "empty.bin", "one.txt", "taken (1).txt", "taken.txt"}));
}

TEST_F(FilesTest, ADecisionOrAChangeEndsBothSides) {
  struct Case {
    const char* name;
    std::function<void(FilesTest&, Dev& a, Dev& b, const std::string& path)> act;
    std::string sender;
    std::string receiver;
  };
  const std::vector<Case> cases = {
      {"declined", [](FilesTest&, Dev&, Dev& b, const std::string&) { b.once->Answer(false); },
       "once_declined", "once_declined"},
      {"the source touched after the start",
       [](FilesTest&, Dev&, Dev& b, const std::string& path) {
         // Leaves the access time alone and sets just the modification time. Size and content stay
         // the same, so the new time is the one sign of change. It is set before the answer, so
         // the sender has to notice it when the transfer begins.
         const timespec times[2] = {{0, UTIME_OMIT}, {1234567, 0}};
         ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
         b.once->Answer(true);
       },
       "once_changed", "once_vumo_failed"},
      {"the receiver dismissed",
       [](FilesTest& t, Dev&, Dev& b, const std::string&) {
         runtime::testing::BlockOn(t.io_.executor(), b.once->Cancel());
       },
       "once_vumo_canceled", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Source("f.bin", std::string(1000, 'x'));
    Dev& a = Side("alpha");
    Dev& b = Side("beta", dl_.path());
    Meet(a, b, {path});
    c.act(*this, a, b, path);
    ExpectFailed(a, c.sender);
    if (!c.receiver.empty()) ExpectFailed(b, c.receiver);
    // Polled, because the folder may be cleared a little after the state turns to failed. The
    // folder is shared, so a leftover would also spoil the next case.
    EXPECT_TRUE(Eventually([&] { return Listing().empty(); }));
  }
}

TEST_F(FilesTest, ARefusedSendDropsItsUploads) {
  std::vector<std::string> dropped;
  Dev& a = Make("alpha", [&dropped](OnceDeps& d) {
    // Gives three ways to be refused: the token itself is unknown, the token leads to a path that
    // does not exist, or a plain path is a folder. The tokens must be dropped in each.
    d.take_spooled = [](const std::vector<std::string>& tokens) -> Result<std::vector<std::string>> {
      if (tokens[0] == "unknown") return Error("nearby_source");
      return std::vector<std::string>{"/nonexistent/upload"};
    };
    d.drop_spooled = [&dropped](const std::vector<std::string>& tokens) {
      dropped.insert(dropped.end(), tokens.begin(), tokens.end());
    };
  });
  struct Case {
    std::vector<std::string> paths;
    std::vector<std::string> tokens;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{}, {"unknown"}, "nearby_source"},
      {{}, {"t1"}, "nearby_source"},
      {{src_.path()}, {"t2"}, "nearby_no_folder"},
  };
  for (const Case& c : cases) {
    dropped.clear();
    vumo::Status st = a.once->Send(c.paths, c.tokens);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().code(), c.want);
    // Compares the whole list, so a token dropped twice fails the test as surely as one not
    // dropped.
    EXPECT_EQ(dropped, c.tokens);
  }
  EXPECT_FALSE(a.once->Status().has_value());
}

}  // namespace
}  // namespace vumo::app::once
