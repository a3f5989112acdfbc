#include "app/pairing/pairing.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/pairing/test_devices.hpp"
#include "json/json.hpp"
#include "seal/pake.hpp"

namespace vumo::app::pairing {
namespace {

using namespace std::chrono_literals;
using protocol::Envelope;
using testing::Device;
using testing::Eventually;
using testing::FakeRelay;

Envelope Opened(const std::string& code_id, std::int64_t expires_at) {
  return protocol::NewEnvelope("pair_opened", "", protocol::PairOpened{code_id, expires_at});
}

Envelope RelayError(const std::string& code, const std::string& ref) {
  return protocol::NewEnvelope("error", "", protocol::ErrorBody{code, ref});
}

// The twelve digits of a display code.
std::string Digits(const std::string& code) {
  std::string d;
  for (char c : code) {
    if (c >= '0' && c <= '9') d += c;
  }
  return d;
}

class PairingTest : public ::testing::Test {
 public:
  ~PairingTest() override {
    for (auto& h : held_) relay_.Release(h);
    io_.Stop();
    io_.Join();
    // A book write still on a worker must end before the devices go.
    workers_.Join();
  }

  Device& Make(const std::string& name, std::function<void(PairingDeps&)> tweak = nullptr) {
    char tmpl[] = "/tmp/vumo-pair-XXXXXX";
    EXPECT_NE(::mkdtemp(tmpl), nullptr);
    auto id = protocol::NewIdentity();
    EXPECT_TRUE(id.ok());
    auto d = std::make_unique<Device>(tmpl, *id, io_.executor());
    d->settings = NewSettingsStore(d->dir + "/settings.json");
    EXPECT_TRUE(d->settings->Init().ok());
    SettingsUpdate u;
    u.device_name = name;
    EXPECT_TRUE(d->settings->Update(u).ok());
    d->book = NewVumoBook(d->dir + "/vumos.json", [this] {
      return std::chrono::duration_cast<std::chrono::seconds>(clock_.WallNow().time_since_epoch()).count();
    });
    EXPECT_TRUE(d->book->Init().ok());
    PairingDeps deps;
    deps.identity = &d->identity;
    deps.settings = d->settings.get();
    deps.book = d->book.get();
    deps.bus = &d->bus;
    deps.log = d->log.get();
    deps.clock = &clock_;
    deps.workers = &workers_;
    deps.spawn = [ex = io_.executor()](std::string task_name, boost::asio::awaitable<void> task) {
      runtime::Spawn(ex, std::move(task_name), std::move(task));
    };
    deps.send = relay_.SenderFor(d->id());
    Device* dev = d.get();
    deps.once_holds_code = [dev] { return dev->once_holds.load(); };
    deps.watch_vumos = [dev] { ++dev->watched; };
    if (tweak) tweak(deps);
    d->pairing = CodePairing::New(std::move(deps));
    relay_.Attach(*d);
    devices_.push_back(std::move(d));
    return *dev;
  }

  vumo::Status Start(Device& d) { return runtime::testing::BlockOn(io_.executor(), d.pairing->Start(ctx_)); }
  vumo::Status StartGuest(Device& d) {
    return runtime::testing::BlockOn(io_.executor(), d.pairing->StartGuest(ctx_));
  }
  vumo::Status Join(Device& d, const std::string& code) {
    return runtime::testing::BlockOn(io_.executor(), d.pairing->Join(ctx_, code));
  }

  // Start, and the relay's answer by hand: the code shown.
  std::string Show(Device& a, const std::string& code_id, std::int64_t expires_at = 0) {
    EXPECT_TRUE(Start(a).ok());
    a.pairing->deliverPairCode(Opened(code_id, expires_at));
    EXPECT_EQ(a.state(), "showing");
    return a.status().code;
  }

  // Join, and what reached the relay.
  Envelope JoinSent(Device& b, const std::string& code) {
    const std::size_t before = relay_.count("pair_join", b.id());
    EXPECT_TRUE(Join(b, code).ok());
    auto sent = relay_.WaitSent("pair_join", b.id(), before + 1);
    EXPECT_TRUE(sent.has_value());
    return sent.value_or(Envelope{});
  }

  // Hands what a device sent to another, as the relay delivers it (a
  // "pair_join" reaches the code's owner as "pair_request").
  static void Forward(Envelope e, Device& to) {
    if (e.type == "pair_join") e.type = "pair_request";
    e.to = to.id();
    to.pairing->Handle(e);
  }

  Envelope WaitSent(const std::string& type, Device& from, std::size_t n = 1) {
    auto sent = relay_.WaitSent(type, from.id(), n);
    EXPECT_TRUE(sent.has_value()) << type << " from " << from.id();
    return sent.value_or(Envelope{});
  }

  static bool WaitState(Device& d, const std::string& state) {
    return Eventually([&] { return d.state() == state; });
  }
  // Succeeded and done with what follows (log, notice, watch list, which
  // comes last).
  static bool WaitLinked(Device& d) {
    return WaitState(d, "succeeded") && Eventually([&] { return d.watched.load() >= 1; });
  }

  void Hold(const std::string& type) {
    relay_.Hold(type);
    held_.push_back(type);
  }

  runtime::FakeClock clock_;
  runtime::IoPool io_{4};
  runtime::WorkerPool workers_{2};
  FakeRelay relay_{io_.executor()};
  runtime::Context ctx_ = runtime::Context::Root();
  std::vector<std::string> held_;
  std::vector<std::unique_ptr<Device>> devices_;
};

// ---- the whole exchange ----

// Through the fake relay, with the code typed in each accepted form.
TEST_F(PairingTest, LinksBothDevicesWhateverTheCodeGrouping) {
  relay_.SetRouting(true);
  const std::vector<std::function<std::string(const std::string&)>> typings = {
      [](const std::string& code) { return code; },  // as shown, "xxxx-xxxx-xxxx"
      [](const std::string& code) {
        std::string d = Digits(code);
        return d.substr(0, 4) + " " + d.substr(4, 4) + " " + d.substr(8);
      },
      [](const std::string& code) { return " " + Digits(code).insert(6, ".") + " "; },
  };
  for (std::size_t i = 0; i < typings.size(); ++i) {
    SCOPED_TRACE("typing " + std::to_string(i));
    Device& a = Make("Laptop A");
    Device& b = Make("Phone B");
    ASSERT_TRUE(Start(a).ok());
    ASSERT_TRUE(WaitState(a, "showing"));
    const PairStatus shown = a.status();
    ASSERT_EQ(shown.code.size(), 14u);
    EXPECT_EQ(shown.code[4], '-');
    EXPECT_EQ(shown.code[9], '-');
    EXPECT_EQ(shown.expires_at, 0);

    ASSERT_TRUE(Join(b, typings[i](shown.code)).ok());
    ASSERT_TRUE(WaitLinked(a)) << a.status().error;
    ASSERT_TRUE(WaitLinked(b)) << b.status().error;
    EXPECT_EQ(a.status().vumo_name, "Phone B");
    EXPECT_EQ(b.status().vumo_name, "Laptop A");

    auto in_a = a.book->Get(b.id());
    auto in_b = b.book->Get(a.id());
    ASSERT_TRUE(in_a && in_b);
    EXPECT_EQ(in_a->card, b.pairing->myCard());
    EXPECT_EQ(in_b->card, a.pairing->myCard());
    EXPECT_TRUE(in_a->card.Valid() && in_b->card.Valid());
    EXPECT_FALSE(in_a->pending || in_b->pending);
    EXPECT_EQ(a.book->IDs().size(), 1u);

    for (Device* d : {&a, &b}) {
      auto notices = d->bus.Notices();
      ASSERT_EQ(notices.notices.size(), 1u);
      EXPECT_EQ(notices.notices[0].kind, "paired");
      EXPECT_EQ(d->watched.load(), 1);
      EXPECT_NE(d->sink->Text().find("msg=\"device paired\""), std::string::npos);
      EXPECT_NE(d->sink->Text().find("pending=false"), std::string::npos);
    }

    // Only the code id reached the relay: the secret digits appear in no
    // envelope, nor in either log.
    const std::string secret = Digits(shown.code).substr(4);
    auto join = relay_.WaitSent("pair_join", b.id());
    ASSERT_TRUE(join);
    EXPECT_EQ(protocol::DecodeBody<protocol::PairJoin>(*join)->code_id, Digits(shown.code).substr(0, 4));
    for (const auto& s : relay_.sent()) {
      EXPECT_EQ(json::Dump(json::ToJson(s.env)).find(secret), std::string::npos) << s.env.type;
    }
    EXPECT_EQ(a.sink->Text().find(secret), std::string::npos);
    EXPECT_EQ(b.sink->Text().find(secret), std::string::npos);
    // Final states leave no timer behind.
    EXPECT_EQ(clock_.PendingTimers(), 0u);
  }
}

// Two starts before the relay answers: the first answer shows its code id
// with the second start's secret, the second answer finds the code shown.
TEST_F(PairingTest, StartTwiceShowsTheFirstAnswerWithTheLatestSecret) {
  Device& a = Make("A");
  Device& b = Make("B");
  ASSERT_TRUE(Start(a).ok());
  ASSERT_TRUE(Start(a).ok());
  EXPECT_EQ(relay_.count("pair_open", a.id()), 2u);
  a.pairing->deliverPairCode(Opened("1111", 0));
  const std::string code = a.status().code;
  a.pairing->deliverPairCode(Opened("2222", 0));
  EXPECT_EQ(a.status().code, code);
  EXPECT_EQ(code.substr(0, 5), "1111-");

  Forward(JoinSent(b, code), a);
  ASSERT_EQ(a.state(), "confirming");
  Forward(WaitSent("pair_confirm", a), b);
  ASSERT_EQ(b.state(), "joining") << b.status().error;
  Forward(WaitSent("pair_done", b), a);
  ASSERT_TRUE(WaitState(a, "succeeded"));
  ASSERT_TRUE(WaitState(b, "succeeded"));
}

// What the interface reads: the status record's keys, in order, with the
// empty ones left out, and which states count as a pairing in progress.
TEST_F(PairingTest, StatusRecordAndBusyFollowTheState) {
  struct Case {
    PairStatus status;
    std::string json;
  };
  const std::vector<Case> cases = {
      {{"idle", "", 0, "", ""}, R"({"state":"idle"})"},
      {{"showing", "1234-5678-9012", 1700000000, "", ""},
       R"({"state":"showing","code":"1234-5678-9012","expires_at":1700000000})"},
      {{"confirming", "", 0, "Phone", ""}, R"({"state":"confirming","vumo_name":"Phone"})"},
      {{"failed", "", 0, "", "pair_timeout"}, R"({"state":"failed","error":"pair_timeout"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::Dump(json::ToJson(c.status)), c.json);

  Device& a = Make("Laptop");
  Device& b = Make("Phone");
  EXPECT_FALSE(a.pairing->busy());
  ASSERT_TRUE(Start(a).ok());
  EXPECT_TRUE(a.pairing->busy());  // opening
  const std::string code = Show(a, "1234");
  EXPECT_TRUE(a.pairing->busy());  // showing
  // Without an expiry from the relay the code stays shown.
  clock_.Advance(std::chrono::hours(2));
  EXPECT_EQ(a.state(), "showing");
  Forward(JoinSent(b, code), a);
  EXPECT_TRUE(a.pairing->busy());  // confirming
  EXPECT_TRUE(b.pairing->busy());  // joining
  a.pairing->Cancel();
  EXPECT_FALSE(a.pairing->busy());
  EXPECT_EQ(a.status(), PairStatus{});
  b.pairing->Cancel();

  // The card sent is the identity's with the device name of the moment.
  SettingsUpdate u;
  u.device_name = "Renamed";
  ASSERT_TRUE(a.settings->Update(u).ok());
  EXPECT_EQ(a.pairing->myCard(), a.identity.Card("Renamed"));
}

// A new relay session drops the code requests of the last one: the pairing
// that waited for an answer ends by its own timer.
TEST_F(PairingTest, ReconnectionWhileOpeningEndsByTheTimer) {
  Device& a = Make("Laptop");
  ASSERT_TRUE(Start(a).ok());
  a.pairing->forgetPairCodes();
  clock_.Advance(kPairStepTimeout - 1s);
  EXPECT_EQ(a.state(), "opening");
  clock_.Advance(1s);
  ASSERT_TRUE(WaitState(a, "failed"));
  EXPECT_EQ(a.status().error, "pair_timeout");
}

// ---- guest codes of a headless server ----

TEST_F(PairingTest, GuestCodeAddsTheVisitorAwaitingApproval) {
  Device& server = Make("NAS");
  Device& visitor = Make("Visitor phone");
  EXPECT_EQ(server.pairing->GuestStatus(), PairStatus{});

  ASSERT_TRUE(StartGuest(server).ok());
  // The visitor asking again keeps the code on its way, and the shown one.
  ASSERT_TRUE(StartGuest(server).ok());
  EXPECT_EQ(relay_.count("pair_open"), 1u);
  server.pairing->deliverPairCode(Opened("4242", 0));
  const PairStatus shown = server.pairing->GuestStatus();
  EXPECT_EQ(shown.state, "showing");
  EXPECT_EQ(shown, server.status());
  ASSERT_TRUE(StartGuest(server).ok());
  EXPECT_EQ(server.status().code, shown.code);
  EXPECT_EQ(relay_.count("pair_open"), 1u);

  Forward(JoinSent(visitor, shown.code), server);
  EXPECT_EQ(server.state(), "confirming");
  // Once someone is confirming, no new visitor gets in.
  EXPECT_EQ(StartGuest(server).error().code(), "pair_busy");
  Forward(WaitSent("pair_confirm", server), visitor);
  Forward(WaitSent("pair_done", visitor), server);
  ASSERT_TRUE(WaitLinked(server));
  ASSERT_TRUE(WaitLinked(visitor));

  // The server holds the visitor as pending; the visitor links normally.
  EXPECT_FALSE(server.book->Get(visitor.id()).has_value());
  auto known = server.book->Known(visitor.id());
  ASSERT_TRUE(known);
  EXPECT_TRUE(known->pending);
  EXPECT_EQ(known->card, visitor.pairing->myCard());
  auto host = visitor.book->Get(server.id());
  ASSERT_TRUE(host);
  EXPECT_FALSE(host->pending);
  ASSERT_EQ(server.bus.Notices().notices.size(), 1u);
  EXPECT_EQ(server.bus.Notices().notices[0].kind, "pair_pending");
  EXPECT_EQ(server.bus.Notices().notices[0].text, "Visitor phone");
  EXPECT_EQ(server.bus.Notices().notices[0].ref, visitor.id());
  EXPECT_EQ(visitor.bus.Notices().notices[0].kind, "paired");
  EXPECT_NE(server.sink->Text().find("pending=true"), std::string::npos);

  // The final status stays visible to the visitor until the server's own
  // user pairs.
  EXPECT_EQ(server.pairing->GuestStatus().state, "succeeded");
  ASSERT_TRUE(Start(server).ok());
  EXPECT_EQ(server.pairing->GuestStatus(), PairStatus{});
  EXPECT_EQ(StartGuest(server).error().code(), "pair_busy");
}

TEST_F(PairingTest, GuestJoinerAlreadyApprovedStaysApproved) {
  Device& server = Make("NAS");
  Device& visitor = Make("Laptop");
  ASSERT_TRUE(server.book->Add(visitor.pairing->myCard()).ok());
  ASSERT_TRUE(StartGuest(server).ok());
  server.pairing->deliverPairCode(Opened("4242", 0));
  Forward(JoinSent(visitor, server.status().code), server);
  Forward(WaitSent("pair_confirm", server), visitor);
  Forward(WaitSent("pair_done", visitor), server);
  ASSERT_TRUE(WaitLinked(server));
  ASSERT_TRUE(WaitLinked(visitor));
  auto entry = server.book->Get(visitor.id());
  ASSERT_TRUE(entry);
  EXPECT_FALSE(entry->pending);
  EXPECT_EQ(server.bus.Notices().notices.at(0).kind, "pair_pending");
}

TEST_F(PairingTest, GuestCodesAreLimited) {
  Device& server = Make("NAS");
  // Five codes within the window; each visitor gave up.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(StartGuest(server).ok()) << i;
    server.pairing->Cancel();
    clock_.Advance(100s);
  }
  EXPECT_EQ(StartGuest(server).error().code(), "guest_pair_limited");
  EXPECT_EQ(server.state(), "idle");
  // 600 s after the first open it no longer counts.
  clock_.Advance(100s);
  ASSERT_TRUE(StartGuest(server).ok());
  server.pairing->Cancel();
  EXPECT_EQ(StartGuest(server).error().code(), "guest_pair_limited");
  EXPECT_EQ(relay_.count("pair_open"), 6u);

  // Three devices awaiting approval close guest pairing, whatever the count.
  Device& other = Make("NAS 2");
  for (int i = 0; i < 3; ++i) {
    auto id = protocol::NewIdentity();
    ASSERT_TRUE(id.ok());
    ASSERT_TRUE(other.book->AddPending(id->Card("Guest " + std::to_string(i))).ok());
  }
  EXPECT_EQ(StartGuest(other).error().code(), "guest_pair_pending_full");
  EXPECT_EQ(other.state(), "idle");
  // The device's own user is not limited.
  EXPECT_TRUE(Start(other).ok());
}

// A book that cannot be written fails the pairing on the side that found it.
TEST_F(PairingTest, BookNotSavedFailsWithSaveFailed) {
  Device& a = Make("Laptop");
  Device& b = Make("Phone");
  const std::string code = Show(a, "1234");
  Forward(JoinSent(b, code), a);
  // A folder where the joiner's book file belongs: its write fails.
  std::filesystem::remove(b.dir + "/vumos.json");
  ASSERT_TRUE(std::filesystem::create_directory(b.dir + "/vumos.json"));
  Forward(WaitSent("pair_confirm", a), b);
  ASSERT_TRUE(WaitState(b, "failed"));
  EXPECT_EQ(b.status().error, "save_failed");
  EXPECT_NE(b.sink->Text().find("msg=\"failed to save vumo\" vumo=" + a.id()), std::string::npos);
  EXPECT_EQ(b.bus.Notices().count, 0u);
  EXPECT_EQ(b.watched.load(), 0);
}

// ---- a link is made on both sides or on neither ----

enum class Race { kTimer, kCancel };

struct RaceCase {
  const char* name;
  Race race;
  bool sent;  // whether "pair_done" reaches the relay
};

const RaceCase kRaces[] = {
    {"the timer fires, pair_done goes out", Race::kTimer, true},
    {"the user cancels, pair_done goes out", Race::kCancel, true},
    {"the timer fires, pair_done fails", Race::kTimer, false},
    {"the user cancels, pair_done fails", Race::kCancel, false},
};

// The joiner's timer or its user act while its "pair_done" is on its way.
// Once the relay has it the owner links, so the joiner must link too; when
// it never got out, neither links.
TEST_F(PairingTest, JoinerTimerAndCancelRacedAgainstPairDone) {
  for (const RaceCase& c : kRaces) {
    SCOPED_TRACE(c.name);
    Device& a = Make("Laptop");
    Device& b = Make("Phone");
    const std::string code = Show(a, "1234");
    Envelope join = JoinSent(b, code);
    // The owner enters "confirming" later than the joiner entered
    // "joining", so the joiner's timer can fire alone.
    clock_.Advance(10s);
    Forward(join, a);
    ASSERT_EQ(a.state(), "confirming");
    Hold("pair_done");
    Forward(WaitSent("pair_confirm", a), b);
    ASSERT_TRUE(relay_.WaitHeld("pair_done"));

    if (c.race == Race::kTimer) {
      clock_.Advance(kPairStepTimeout - 10s);
    } else {
      b.pairing->Cancel();
    }
    EXPECT_EQ(a.state(), "confirming");
    if (!c.sent) relay_.FailType("pair_done");
    relay_.Release("pair_done");

    if (c.sent) {
      Forward(WaitSent("pair_done", b), a);
      ASSERT_TRUE(WaitLinked(a)) << a.status().error;
      ASSERT_TRUE(WaitLinked(b)) << b.status().state << " " << b.status().error;
      EXPECT_TRUE(a.book->Get(b.id()).has_value());
      EXPECT_TRUE(b.book->Get(a.id()).has_value());
    } else {
      ASSERT_TRUE(Eventually([&] { return !b.pairing->busy(); }));
      clock_.Advance(kPairStepTimeout);
      ASSERT_TRUE(WaitState(a, "failed"));
      EXPECT_TRUE(a.book->IDs().empty());
      EXPECT_TRUE(b.book->IDs().empty());
      EXPECT_EQ(b.watched.load(), 0);
    }
    EXPECT_FALSE(b.pairing->busy());
    EXPECT_EQ(clock_.PendingTimers(), 0u);
    for (auto& h : held_) relay_.Release(h);
    held_.clear();
    relay_.Reset();
  }
}

// Tasks of the given name wait until released; others start at once.
// Shared with the device it wraps, which may outlive the test's own handle.
class TaskGate : public std::enable_shared_from_this<TaskGate> {
 public:
  explicit TaskGate(std::string name) : name_(std::move(name)) {}
  void Wrap(PairingDeps& d) {
    inner_ = d.spawn;
    d.spawn = [self = shared_from_this()](std::string n, boost::asio::awaitable<void> task) {
      {
        std::lock_guard lk(self->mu_);
        if (n == self->name_ && self->closed_) {
          self->held_.emplace_back(std::move(n), std::move(task));
          return;
        }
      }
      self->inner_(std::move(n), std::move(task));
    };
  }
  std::size_t held() {
    std::lock_guard lk(mu_);
    return held_.size();
  }
  void Open() {
    std::vector<std::pair<std::string, boost::asio::awaitable<void>>> run;
    {
      std::lock_guard lk(mu_);
      closed_ = false;
      run.swap(held_);
    }
    for (auto& [n, task] : run) inner_(n, std::move(task));
  }

 private:
  std::string name_;
  std::mutex mu_;
  bool closed_ = true;
  std::vector<std::pair<std::string, boost::asio::awaitable<void>>> held_;
  std::function<void(std::string, boost::asio::awaitable<void>)> inner_;
};

// The owner accepted a good "pair_done", so the joiner has linked; the
// owner's timer or its user acting before the book is written must not
// leave the link one-sided.
TEST_F(PairingTest, OwnerTimerAndCancelRacedAgainstItsCompletion) {
  for (const RaceCase& c : kRaces) {
    if (!c.sent) continue;  // the owner only completes on a "pair_done" it has
    SCOPED_TRACE(c.name);
    auto gate = std::make_shared<TaskGate>("pair complete");
    Device& a = Make("Laptop", [gate](PairingDeps& d) { gate->Wrap(d); });
    Device& b = Make("Phone");
    const std::string code = Show(a, "1234");
    Forward(JoinSent(b, code), a);
    Forward(WaitSent("pair_confirm", a), b);
    ASSERT_TRUE(WaitLinked(b));
    Forward(WaitSent("pair_done", b), a);
    ASSERT_EQ(gate->held(), 1u);

    if (c.race == Race::kTimer) {
      clock_.Advance(kPairStepTimeout);
    } else {
      a.pairing->Cancel();
    }
    gate->Open();
    ASSERT_TRUE(WaitLinked(a)) << a.status().state << " " << a.status().error;
    EXPECT_TRUE(a.book->Get(b.id()).has_value());
    EXPECT_TRUE(b.book->Get(a.id()).has_value());
    EXPECT_EQ(clock_.PendingTimers(), 0u);
    relay_.Reset();
  }
}

// ---- failures: each ends in its status and leaves both books as they were ----

struct FailCase {
  std::string name;
  // Runs the case on A (shows codes) and B (joins), through the fixture.
  std::function<void(PairingTest& t, Device& a, Device& b)> run;
  std::string a_state, a_error, b_state, b_error;
};

// Start on a task of its own, its result into *out.
boost::asio::awaitable<void> StartInto(std::shared_ptr<CodePairing> p,
                                       runtime::testing::Slot<vumo::Status>* out) {
  runtime::Context ctx = runtime::Context::Root();
  vumo::Status st = co_await p->Start(ctx);
  out->Set(st);
}

// One digit of the secret changed, as a mistyped code.
std::string WrongDigit(const std::string& code) {
  std::string c = code;
  c[12] = c[12] == '9' ? '0' : static_cast<char>(c[12] + 1);
  return c;
}

TEST_F(PairingTest, FailuresEndInTheirStatusWithNothingHalfLinked) {
  const std::vector<FailCase> cases = {
      {"a wrong secret digit",
       [](PairingTest& t, Device& a, Device& b) {
         const std::string code = t.Show(a, "1234");
         t.Forward(t.JoinSent(b, WrongDigit(code)), a);
         EXPECT_EQ(a.state(), "confirming");
         t.Forward(t.WaitSent("pair_confirm", a), b);
         // The joiner refused the tag at once and answered nothing.
         EXPECT_EQ(b.state(), "failed");
         EXPECT_EQ(t.relay_.count("pair_done"), 0u);
         EXPECT_NE(b.sink->Text().find("msg=\"pair tag mismatch\" vumo=" + a.id()), std::string::npos);
         // The shower ends by its own timer.
         t.clock_.Advance(kPairStepTimeout);
         EXPECT_TRUE(t.WaitState(a, "failed"));
       },
       "failed", "pair_timeout", "failed", "pair_code_wrong"},

      {"a wrong tag in pair_done",
       [](PairingTest& t, Device& a, Device& b) {
         const std::string code = t.Show(a, "1234");
         t.Forward(t.JoinSent(b, code), a);
         (void)t.WaitSent("pair_confirm", a);
         Envelope done = protocol::NewEnvelope("pair_done", a.id(), protocol::PairDone{Bytes(32, 7)});
         done.from = b.id();
         a.pairing->Handle(done);
         EXPECT_NE(a.sink->Text().find("msg=\"pair tag mismatch\" vumo=" + b.id()), std::string::npos);
         t.clock_.Advance(kPairStepTimeout);
         EXPECT_TRUE(t.WaitState(b, "failed"));
       },
       "failed", "pair_code_wrong", "failed", "pair_timeout"},

      {"an expired code",
       [](PairingTest& t, Device& a, Device& b) {
         const auto now =
             std::chrono::duration_cast<std::chrono::seconds>(t.clock_.WallNow().time_since_epoch()).count();
         const std::string code = t.Show(a, "1234", now + 30);
         EXPECT_EQ(a.status().expires_at, now + 30);
         t.clock_.Advance(29s);
         EXPECT_EQ(a.state(), "showing");
         t.clock_.Advance(1s);
         EXPECT_TRUE(t.WaitState(a, "failed"));
         // The relay no longer knows the code.
         (void)t.JoinSent(b, code);
         b.pairing->HandleError("pair_code_unknown");
       },
       "failed", "pair_code_expired", "failed", "pair_code_unknown"},

      {"a code that expired before it was shown",
       [](PairingTest& t, Device& a, Device&) {
         const auto now =
             std::chrono::duration_cast<std::chrono::seconds>(t.clock_.WallNow().time_since_epoch()).count();
         EXPECT_TRUE(t.Start(a).ok());
         a.pairing->deliverPairCode(Opened("1234", now - 5));
         EXPECT_TRUE(t.WaitState(a, "failed"));
       },
       "failed", "pair_code_expired", "idle", ""},

      {"an unknown code",
       [](PairingTest& t, Device&, Device& b) {
         (void)t.JoinSent(b, "9999-1234-5678");
         FakeRelay::DeliverNow(b, RelayError("pair_code_unknown", "pair_join"));
       },
       "idle", "", "failed", "pair_code_unknown"},

      {"no code left at the relay",
       [](PairingTest& t, Device& a, Device&) {
         EXPECT_TRUE(t.Start(a).ok());
         // No ref: it still reaches the oldest code request.
         FakeRelay::DeliverNow(a, RelayError("pair_codes_exhausted", ""));
       },
       "failed", "pair_codes_exhausted", "idle", ""},

      {"a code typed with a letter or too few digits",
       [](PairingTest& t, Device&, Device& b) {
         for (const char* bad : {"1234-5678-901", "1234-5678-901a", "1234/5678/9012", ""}) {
           auto st = t.Join(b, bad);
           ASSERT_FALSE(st.ok()) << bad;
           EXPECT_EQ(st.error().code(), "pair_code_invalid");
         }
         EXPECT_EQ(t.relay_.count("pair_join"), 0u);
       },
       "idle", "", "idle", ""},

      {"a one-time code held",
       [](PairingTest& t, Device& a, Device& b) {
         a.once_holds = true;
         b.once_holds = true;
         EXPECT_EQ(t.Start(a).error().code(), "once_code_active");
         EXPECT_EQ(t.StartGuest(a).error().code(), "once_code_active");
         EXPECT_EQ(t.Join(b, "1234-5678-9012").error().code(), "once_code_active");
         EXPECT_TRUE(t.relay_.sent().empty());
       },
       "idle", "", "idle", ""},

      {"no relay",
       [](PairingTest& t, Device& a, Device& b) {
         t.relay_.FailType("pair_open");
         t.relay_.FailType("pair_join");
         EXPECT_EQ(t.Start(a).error().code(), "relay_offline");
         EXPECT_EQ(t.Join(b, "1234-5678-9012").error().code(), "relay_offline");
         // The failed request left nothing queued: a late answer finds no
         // code being opened.
         a.pairing->deliverPairCode(Opened("1234", 0));
       },
       "failed", "relay_offline", "failed", "relay_offline"},

      {"a second start replaces the code being confirmed",
       [](PairingTest& t, Device& a, Device& b) {
         const std::string code = t.Show(a, "1234");
         t.Forward(t.JoinSent(b, code), a);
         Envelope confirm = t.WaitSent("pair_confirm", a);
         EXPECT_TRUE(t.Start(a).ok());
         EXPECT_EQ(a.state(), "opening");
         t.Forward(confirm, b);
         Envelope done = t.WaitSent("pair_done", b);
         EXPECT_TRUE(t.WaitState(b, "succeeded"));
         // The joiner's answer belongs to the abandoned code.
         t.Forward(done, a);
         EXPECT_EQ(a.state(), "opening");
         t.clock_.Advance(kPairStepTimeout);
         EXPECT_TRUE(t.WaitState(a, "failed"));
         // The joiner did link: only the shower's side is undone. Take it
         // out so the common check sees what the shower kept.
         EXPECT_TRUE(b.book->Get(a.id()).has_value());
         EXPECT_TRUE(b.book->Remove(a.id()).ok());
       },
       "failed", "pair_timeout", "succeeded", ""},

      {"the joiner cancels in flight",
       [](PairingTest& t, Device& a, Device& b) {
         const std::string code = t.Show(a, "1234");
         t.Forward(t.JoinSent(b, code), a);
         b.pairing->Cancel();
         t.Forward(t.WaitSent("pair_confirm", a), b);
         EXPECT_EQ(b.state(), "idle");
         EXPECT_EQ(t.relay_.count("pair_done"), 0u);
         t.clock_.Advance(kPairStepTimeout);
         EXPECT_TRUE(t.WaitState(a, "failed"));
       },
       "failed", "pair_timeout", "idle", ""},

      {"the shower cancels while confirming",
       [](PairingTest& t, Device& a, Device& b) {
         const std::string code = t.Show(a, "1234");
         t.Forward(t.JoinSent(b, code), a);
         (void)t.WaitSent("pair_confirm", a);
         a.pairing->Cancel();
         // A request for the abandoned code is ignored too.
         t.Forward(t.JoinSent(b, code), a);
         EXPECT_EQ(a.state(), "idle");
         EXPECT_EQ(t.relay_.count("pair_confirm"), 1u);
         b.pairing->Cancel();
       },
       "idle", "", "idle", ""},

      {"a cancel while the code request is on its way",
       [](PairingTest& t, Device& a, Device&) {
         t.Hold("pair_open");
         runtime::testing::Slot<vumo::Status> started;
         boost::asio::co_spawn(t.io_.executor(), StartInto(a.pairing, &started), boost::asio::detached);
         EXPECT_TRUE(Eventually([&] { return a.state() == "opening"; }));
         a.pairing->Cancel();
         t.relay_.FailType("pair_open");
         t.relay_.Release("pair_open");
         EXPECT_EQ(started.Get().error().code(), "relay_offline");
         // The late failure belongs to the cancelled attempt.
         EXPECT_EQ(a.state(), "idle");
         a.pairing->deliverPairCode(Opened("1234", 0));
       },
       "idle", "", "idle", ""},

      {"pair_confirm undeliverable",
       [](PairingTest& t, Device& a, Device& b) {
         const std::string code = t.Show(a, "1234");
         t.Forward(t.JoinSent(b, code), a);
         Envelope confirm = t.WaitSent("pair_confirm", a);
         FakeRelay::DeliverNow(
             a, protocol::NewEnvelope("undeliverable", "",
                                      protocol::Undeliverable{"pair_confirm", b.id(), confirm.body}));
         // Acts only while opening or joining: the shower waits for its timer.
         EXPECT_EQ(a.state(), "confirming");
         t.clock_.Advance(kPairStepTimeout);
         EXPECT_TRUE(t.WaitState(a, "failed"));
         EXPECT_TRUE(t.WaitState(b, "failed"));
       },
       "failed", "pair_timeout", "failed", "pair_timeout"},

      {"pair_done cannot be sent",
       [](PairingTest& t, Device& a, Device& b) {
         t.relay_.FailType("pair_done", "relay_offline");
         const std::string code = t.Show(a, "1234");
         t.Forward(t.JoinSent(b, code), a);
         t.Forward(t.WaitSent("pair_confirm", a), b);
         EXPECT_TRUE(t.WaitState(b, "failed"));
         t.clock_.Advance(kPairStepTimeout);
         EXPECT_TRUE(t.WaitState(a, "failed"));
       },
       "failed", "pair_timeout", "failed", "relay_offline"},

      {"pairing messages from unexpected devices",
       [](PairingTest& t, Device& a, Device& b) {
         Device& c = t.Make("Intruder C");
         const std::string code = t.Show(a, "1234");
         Envelope join = t.JoinSent(b, code);
         // The card names another device than the relay's stamp.
         Envelope forged = join;
         forged.from = c.id();
         t.Forward(forged, a);
         EXPECT_EQ(a.state(), "showing");
         // An invalid card.
         auto body = protocol::DecodeBody<protocol::PairJoin>(join);
         body->card.kx_pub.pop_back();
         Envelope bad = protocol::NewEnvelope("pair_join", "", *body);
         bad.from = b.id();
         t.Forward(bad, a);
         EXPECT_EQ(a.state(), "showing");
         // The code id of another code.
         auto other = protocol::DecodeBody<protocol::PairJoin>(join);
         other->code_id = "4321";
         Envelope elsewhere = protocol::NewEnvelope("pair_join", "", *other);
         elsewhere.from = b.id();
         t.Forward(elsewhere, a);
         EXPECT_EQ(a.state(), "showing");

         t.Forward(join, a);
         EXPECT_EQ(a.state(), "confirming");
         // A second request while confirming, from another device.
         auto cjoin = *protocol::DecodeBody<protocol::PairJoin>(join);
         cjoin.card = c.pairing->myCard();
         Envelope second = protocol::NewEnvelope("pair_join", "", cjoin);
         second.from = c.id();
         t.Forward(second, a);
         EXPECT_EQ(a.state(), "confirming");
         EXPECT_EQ(a.status().vumo_name, "Phone");
         // pair_done from a device other than the one being confirmed.
         Envelope done = protocol::NewEnvelope("pair_done", a.id(), protocol::PairDone{Bytes(32, 0)});
         done.from = c.id();
         a.pairing->Handle(done);
         EXPECT_EQ(a.state(), "confirming");
         // A confirm whose card is not the sender's reaches the joiner.
         Envelope confirm = t.WaitSent("pair_confirm", a);
         Envelope spoofed = confirm;
         spoofed.from = c.id();
         t.Forward(spoofed, b);
         EXPECT_EQ(b.state(), "joining");
         t.clock_.Advance(kPairStepTimeout);
         EXPECT_TRUE(t.WaitState(a, "failed"));
         EXPECT_TRUE(t.WaitState(b, "failed"));
         EXPECT_TRUE(c.book->IDs().empty());
       },
       "failed", "pair_timeout", "failed", "pair_timeout"},

      {"a share that is no group element",
       [](PairingTest& t, Device& a, Device& b) {
         const std::string code = t.Show(a, "1234");
         auto body = protocol::DecodeBody<protocol::PairJoin>(t.JoinSent(b, code));
         body->share = Bytes(32, 0);  // the identity
         Envelope req = protocol::NewEnvelope("pair_request", a.id(), *body);
         req.from = b.id();
         a.pairing->Handle(req);
         EXPECT_EQ(t.relay_.count("pair_confirm"), 0u);
         b.pairing->Cancel();
       },
       "failed", "pair_share_invalid", "idle", ""},

      {"the relay refuses a join on the shower's own code",
       [](PairingTest& t, Device& a, Device&) {
         const std::string code = t.Show(a, "1234");
         (void)t.JoinSent(a, code);
         FakeRelay::DeliverNow(a, RelayError("pair_code_own", "pair_join"));
       },
       "failed", "pair_code_own", "idle", ""},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Device& a = Make("Laptop");
    Device& b = Make("Phone");
    c.run(*this, a, b);
    EXPECT_EQ(a.status().state, c.a_state);
    EXPECT_EQ(a.status().error, c.a_error);
    EXPECT_EQ(b.status().state, c.b_state);
    EXPECT_EQ(b.status().error, c.b_error);
    // Nothing half-linked: no entry, no notice, no watch list, no timer.
    EXPECT_TRUE(a.book->IDs().empty());
    EXPECT_TRUE(b.book->IDs().empty());
    EXPECT_EQ(a.bus.Notices().count, 0u);
    EXPECT_EQ(a.watched.load(), 0);
    EXPECT_EQ(clock_.PendingTimers(), 0u);
    EXPECT_FALSE(a.pairing->busy());
    for (auto& h : held_) relay_.Release(h);
    held_.clear();
    relay_.Reset();
  }
}

}  // namespace
}  // namespace vumo::app::pairing
