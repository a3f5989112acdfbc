/*
 * Sends HTTP requests to the routes for devices, pairing, invitations, the relay and the family,
 * then checks the answer together with what it left behind. The device book, the pairing and the
 * invitation store are real; the two relays behind them are scripted. A test sets a relay's
 * answer, sends a request, then looks at the reply, the state record, the log and the recorded
 * calls. Requests within a test share one application, so later steps build on earlier ones and
 * their order matters.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "app/family/family.hpp"
#include "app/invites/store.hpp"
#include "app/invites/test_fakes.hpp"
#include "app/pairing/pairing.hpp"
#include "app/shares/registry.hpp"
#include "applog/memory_sink.hpp"
#include "protocol/identity.hpp"
#include "protocol/pair.hpp"
#include "ui/server_fixture.hpp"

namespace vumo::ui {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::Headers;
using testing::ServerTest;

// Gives an empty string when the body is no JSON, no object or has no error field, so a missing
// error shows up as a mismatch with the expected code.
std::string ErrorOf(const LocalResponse& r) {
  auto v = json::Parse(r.body);
  if (!v.ok() || !v->is_object() || !v->contains("error")) return "";
  return (*v)["error"].get<std::string>();
}

// A file that cannot be opened reads as an empty string, so comparing a file before and after a
// request also works when it does not exist yet.
std::string FileText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A relay client that answers from a script and records what it was asked.
class FakeRelay final : public app::RelayClient {
 public:
  // Guards the two records, calls and sent, which the server's handlers fill and the test empties.
  std::mutex mu;
  std::string word = "online";
  std::vector<std::string> calls;
  std::vector<protocol::Envelope> sent;
  // The answers are set by a test before the request that uses them, and stay in force until it
  // sets another.
  vumo::Status send_answer = Ok();
  vumo::Status unregister_answer = Ok();
  vumo::Status report_answer = Ok();
  // Starts as a failure without any detail, which the relay test uses for its first info request.
  Result<protocol::RelayInfo> info_answer = Error("relay_unreachable");
  // Empty means that the relay gives no limits, which the route answers with 204.
  std::optional<protocol::DeviceLimits> limits_answer;

  void Add(std::string c) {
    std::lock_guard lk(mu);
    calls.push_back(std::move(c));
  }
  // Hands over the calls and leaves the list empty, so the next check sees just what was asked
  // since this one.
  std::vector<std::string> Take() {
    std::lock_guard lk(mu);
    return std::exchange(calls, {});
  }
  std::vector<protocol::Envelope> TakeSent() {
    std::lock_guard lk(mu);
    return std::exchange(sent, {});
  }

  // Ends at once: there is no connection loop, and nothing the relay would send back ever arrives.
  // A pairing therefore stays where its first message left it.
  asio::awaitable<void> Run(runtime::Context) override { co_return; }
  app::RelayStatus Status() const override {
    // Status is const in the interface while the mutex is a plain member, hence the cast to lock
    // it.
    std::lock_guard lk(const_cast<std::mutex&>(mu));
    return {word, "", {}};
  }
  asio::awaitable<vumo::Status> Send(const runtime::Context&, protocol::Envelope env) override {
    // Nothing is awaited while the lock is held, so it is taken and released on the same thread.
    std::lock_guard lk(mu);
    // Recorded before the answer is given, so a message whose sending fails is in the list too.
    sent.push_back(env);
    co_return send_answer;
  }
  void Reconnect() override { Add("reconnect"); }
  asio::awaitable<vumo::Status> Unregister(const runtime::Context&) override {
    Add("unregister");
    co_return unregister_answer;
  }
  asio::awaitable<Result<protocol::RelayInfo>> Info(const runtime::Context&, std::string url) override {
    Add("info " + url);
    co_return info_answer;
  }
  asio::awaitable<std::optional<protocol::DeviceLimits>> Limits(const runtime::Context&,
                                                                std::string url) override {
    Add("limits " + url);
    co_return limits_answer;
  }
  asio::awaitable<vumo::Status> ReportDevice(const runtime::Context&, std::string target, std::string reason,
                                             std::string text) override {
    // The brackets make an empty text visible: a report without one reads "report <id> harassment
    // []".
    Add("report " + target + " " + reason + " [" + text + "]");
    co_return report_answer;
  }
};

// The application object with the real code pairing and invitation store
// over a scripted relay, and a log kept in memory.
class LinkRoutesTest : public ServerTest {
 protected:
  void Wire(app::Wiring& w) override {
    // The application gets the very object the test holds, so a change to the script takes effect
    // on the running server.
    w.relay = [this](app::App&) -> Result<std::shared_ptr<app::RelayClient>> {
      return std::shared_ptr<app::RelayClient>(relay_);
    };
    w.pairing = [](app::App& a) { return app::pairing::NewAppPairing(a); };
    w.invites = [this](app::App& a) -> Result<std::shared_ptr<app::Invites>> {
      // The store keeps the application's own dependencies except for the relay. Its calls are
      // recorded in invite_relay_ and do not appear in relay_->Take().
      app::invites::InvitesDeps d = app::invites::DepsFromApp(a);
      d.relay = invite_relay_;
      return std::shared_ptr<app::Invites>(std::make_shared<app::invites::InviteStore>(std::move(d)));
    };
  }
  void Tweak(ServerConfig& c) override {
    // Info is the lowest level the tests look for; raising it would lose the lines they expect for
    // reports and unregistering that succeeded.
    c.log = std::make_shared<applog::Logger>(sink_, applog::Level::kInfo);
  }

  // Leaving the body out sends none at all, which is a different case from "{}": a rename without
  // a body is an invalid_request.
  Result<LocalResponse> Post(const std::string& path, std::optional<std::string> body = std::nullopt) {
    return Send("POST", path, std::move(body));
  }
  // A device in the book, made by the book operation given.
  std::string Entry(const std::string& name, Status (app::VumoBook::*add)(const protocol::Card&)) {
    // A fresh identity on each call keeps the entries apart even under equal names. The checks are
    // EXPECT and not ASSERT because gtest's fatal checks need a function that returns void.
    auto id = protocol::NewIdentity();
    EXPECT_TRUE(id.ok());
    EXPECT_TRUE((app_->vumos().*add)(id->Card(name)).ok());
    return id->ID();
  }
  std::string Linked(const std::string& name) { return Entry(name, &app::VumoBook::Add); }
  std::optional<app::Vumo> Book(const std::string& id) { return app_->vumos().Known(id); }
  std::string BookFile() { return FileText(Path("root/vumos.json")); }
  // Sets the flag in the settings and asks no relay, so the recorded registrations stay empty.
  void Register() { ASSERT_TRUE(app_->settings().SetRegistered(true).ok()); }
  // Reads the state over its route, so the tests check what the page is given and not the objects
  // behind it.
  json::Value State() {
    auto r = Send("GET", "/api/state");
    EXPECT_TRUE(r.ok());
    auto v = json::Parse(r->body);
    EXPECT_TRUE(v.ok());
    return v.ok() ? *v : json::Value();
  }

  std::shared_ptr<FakeRelay> relay_ = std::make_shared<FakeRelay>();
  // Built on the fixture's clock, and together with the fixture object, so that it exists by the
  // time the wiring hands it to the store.
  std::shared_ptr<app::invites::testing::FakeInviteRelay> invite_relay_ =
      std::make_shared<app::invites::testing::FakeInviteRelay>(clock_);
  std::shared_ptr<applog::MemorySink> sink_ = std::make_shared<applog::MemorySink>();
};

// Runs one table over three devices: one linked, one waiting for approval, one invited. Each
// success must change the book and tell the page, each refusal must give its code and leave the
// book's file alone.
TEST_F(LinkRoutesTest, DeviceActionsFollowTheBookAndRefuseWithoutChangingIt) {
  const std::string laptop = Linked("Laptop");
  const std::string pending = Entry("Guest", &app::VumoBook::AddPending);
  const std::string invited = Entry("Friend", &app::VumoBook::AddInvited);
  const std::string nobody = "aaaaaaaaaaaaaaaa";
  using Check = std::function<bool()>;
  // The cases share one book and depend on their order. The invited device is refused the
  // clipboard before its ack, the pending one before its approval, and the laptop is forgotten
  // after all its successes. A device that may not turn the clipboard on may still turn it off.
  struct Case {
    std::string path;
    std::optional<std::string> body;
    int status;
    std::string error;  // a refusal leaves "vumos.json" as it was
    Check holds;        // what must hold afterwards (success cases)
  } cases[] = {
      {"/api/vumos/" + laptop + "/rename", R"({"name": "  Desk  "})", 204, "",
       [&] { return Book(laptop)->name == "Desk"; }},
      {"/api/vumos/" + laptop + "/rename", R"({"name": "   "})", 400, "device_name_invalid", {}},
      {"/api/vumos/" + laptop + "/rename", std::nullopt, 400, "invalid_request", {}},
      {"/api/vumos/" + laptop + "/rename", R"({"name": 7})", 400, "invalid_request", {}},
      {"/api/vumos/" + nobody + "/rename", R"({"name": "X"})", 400, "vumo_unknown", {}},
      {"/api/vumos/" + laptop + "/receive", "{}", 400, "invalid_request", {}},
      {"/api/vumos/" + laptop + "/receive", R"({"allow": null})", 400, "invalid_request", {}},
      {"/api/vumos/" + laptop + "/receive", R"({"allow": "no"})", 400, "invalid_request", {}},
      {"/api/vumos/" + laptop + "/receive", R"({"allow": 0})", 400, "invalid_request", {}},
      {"/api/vumos/" + nobody + "/receive", R"({"allow": true})", 400, "vumo_unknown", {}},
      {"/api/vumos/" + laptop + "/receive", R"({"allow": false})", 204, "",
       [&] { return Book(laptop)->refused; }},
      {"/api/vumos/" + laptop + "/receive", R"({"allow": true})", 204, "",
       [&] { return !Book(laptop)->refused; }},
      {"/api/vumos/" + laptop + "/clipboard", "{}", 400, "invalid_request", {}},
      {"/api/vumos/" + laptop + "/clipboard", R"({"enabled": null})", 400, "invalid_request", {}},
      {"/api/vumos/" + pending + "/clipboard", R"({"enabled": true})", 400, "clipboard_vumo_not_allowed", {}},
      {"/api/vumos/" + invited + "/clipboard", R"({"enabled": true})", 400, "clipboard_vumo_not_allowed", {}},
      {"/api/vumos/" + nobody + "/clipboard", R"({"enabled": true})", 400, "vumo_unknown", {}},
      {"/api/vumos/" + laptop + "/clipboard", R"({"enabled": true})", 204, "",
       [&] { return Book(laptop)->clipboard; }},
      {"/api/vumos/" + invited + "/clipboard", R"({"enabled": false})", 204, "",
       [&] { return !Book(invited)->clipboard; }},
      {"/api/vumos/" + nobody + "/ack", std::nullopt, 400, "vumo_unknown", {}},
      {"/api/vumos/" + invited + "/ack", std::nullopt, 204, "", [&] { return !Book(invited)->invited; }},
      {"/api/vumos/" + nobody + "/approve", std::nullopt, 400, "vumo_unknown", {}},
      {"/api/vumos/" + pending + "/approve", std::nullopt, 204, "", [&] { return !Book(pending)->pending; }},
      {"/api/vumos/" + nobody + "/forget", std::nullopt, 400, "vumo_unknown", {}},
      {"/api/vumos/" + laptop + "/forget", std::nullopt, 204, "", [&] { return !Book(laptop); }},
      // Once forgotten, the device is unknown to every action.
      {"/api/vumos/" + laptop + "/forget", std::nullopt, 400, "vumo_unknown", {}},
      {"/api/vumos/" + laptop + "/rename", R"({"name": "Back"})", 400, "vumo_unknown", {}},
      {"/api/vumos/" + laptop + "/receive", R"({"allow": true})", 400, "vumo_unknown", {}},
      {"/api/vumos/" + laptop + "/approve", std::nullopt, 400, "vumo_unknown", {}},
  };
  app::BusSubscription bus = app_->bus().Subscribe();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body.value_or("(no body)"));
    // The file is read and any waiting signal consumed before the request, so a notice from an
    // earlier case cannot pass for this one's.
    const std::string before = BookFile();
    (void)bus.signal->TryConsume();
    auto r = Post(c.path, c.body);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->status, c.status) << r->body;
    if (c.error.empty()) {
      // A success case must bring its check, since calling an empty std::function throws.
      EXPECT_TRUE(c.holds());
      // This covers approve, clipboard and forget as well, whose handlers do not signal the bus
      // themselves: there the notice has to come from the operation.
      EXPECT_TRUE(bus.signal->TryConsume()) << "the page is not told";
    } else {
      EXPECT_EQ(ErrorOf(*r), c.error);
      // The whole text is compared, so a refusal that rewrote any other entry would show too.
      EXPECT_EQ(BookFile(), before);
    }
  }
}

// Two codes are the user's to mend and give 400, the limit gives 429, and all the others fall
// through to 502, the unreachable relay included.
TEST_F(LinkRoutesTest, ReportStatusesFollowTheRelaysCode) {
  const std::string peer = Linked("Peer");
  struct Case {
    std::string code;  // the relay client's answer
    int status;
  } cases[] = {
      {"report_reason_invalid", 400}, {"report_text_too_long", 400}, {"report_limit", 429},
      {"report_target_unknown", 502}, {"report_unsupported", 502},   {"report_refused", 502},
      {"relay_unreachable", 502},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    relay_->report_answer = Error(c.code);
    // Forgetting is asked for in each case, which is what gives the check on the book below its
    // meaning. The same peer serves the whole table because it is never forgotten.
    auto r = Post("/api/vumos/" + peer + "/report", R"({"reason": "other", "text": "t", "forget": true})");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(ErrorOf(*r), c.code);
    // Each code occurs once in the table, so a line logged for an earlier case cannot satisfy this
    // check.
    EXPECT_TRUE(sink_->Has({"failed to report device", c.code}));
    // A report the relay did not take forgets nothing.
    EXPECT_TRUE(Book(peer).has_value());
  }
  // One call for each case, so seven in all: a refused report is not tried again.
  EXPECT_EQ(relay_->Take().size(), std::size(cases));
}

// Follows the handler's order: the body is decoded, the device looked up, the relay asked, and the
// device forgotten last, if at all.
TEST_F(LinkRoutesTest, ReportChecksTheDeviceFirstAndForgetsOnlyWhenAsked) {
  const std::string kept = Linked("Kept");
  const std::string gone = Linked("Gone");
  const std::string pending = Entry("Guest", &app::VumoBook::AddPending);

  // An unknown device: 404 without asking the relay; a body that does not
  // decode is refused before that.
  auto r = Post("/api/vumos/aaaaaaaaaaaaaaaa/report", R"({"reason": "other"})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(ErrorOf(*r), "vumo_unknown");
  r = Post("/api/vumos/aaaaaaaaaaaaaaaa/report", "[1]");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(ErrorOf(*r), "invalid_request");
  EXPECT_TRUE(relay_->Take().empty());

  r = Post("/api/vumos/" + kept + "/report", R"({"reason": "illicit", "text": "spam", "forget": false})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 204) << r->body;
  EXPECT_TRUE(Book(kept).has_value());
  // The log line has the reason and the choice to forget; the report's text is not among its
  // fields.
  EXPECT_TRUE(sink_->Has({"device reported to the relay", "reason=illicit", "forgotten=false"}));

  // The text is left out here and reaches the relay as an empty string, seen as [] in the list
  // below.
  r = Post("/api/vumos/" + gone + "/report", R"({"reason": "harassment", "forget": true})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 204) << r->body;
  EXPECT_FALSE(Book(gone).has_value());

  // A device waiting for approval can be reported too.
  r = Post("/api/vumos/" + pending + "/report", R"({"reason": "unsolicited"})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 204) << r->body;
  // The full list in order also shows that the two requests for the unknown device added nothing.
  // The last report left out forget, which then counts as false.
  EXPECT_EQ(relay_->Take(), (std::vector<std::string>{"report " + kept + " illicit [spam]",
                                                      "report " + gone + " harassment []",
                                                      "report " + pending + " unsolicited []"}));
}

// Checks what counts as a code, and that a refused one neither changes the pairing's state nor
// sends a message.
TEST_F(LinkRoutesTest, PairJoinTakesTwelveDigitsHoweverSpacedAndNothingElse) {
  // Spaces and hyphens may stand anywhere, an underscore may not. A missing code decodes to an
  // empty string and is refused by the pairing, while a number in place of the string already
  // fails to decode, hence the different error.
  struct Case {
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {R"({"code": "123456789012"})", 204, ""},
      {R"({"code": "1234 5678 9012"})", 204, ""},
      {R"({"code": "1234-5678-9012"})", 204, ""},
      {R"({"code": " 12-34 567 8-9012 "})", 204, ""},
      {R"({"code": "12345678901"})", 400, "pair_code_invalid"},
      {R"({"code": "1234567890123"})", 400, "pair_code_invalid"},
      {R"({"code": "1234-5678-901a"})", 400, "pair_code_invalid"},
      {R"({"code": "abcd-efgh-ijkl"})", 400, "pair_code_invalid"},
      {R"({"code": "1234_5678_9012"})", 400, "pair_code_invalid"},
      {R"({"code": ""})", 400, "pair_code_invalid"},
      {R"({})", 400, "pair_code_invalid"},
      {R"({"code": 123456789012})", 400, "invalid_request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // An accepted code leaves the pairing in "joining"; without going back to idle, the refused
    // cases that follow could not expect "idle".
    app_->pairing().Cancel();
    auto r = Post("/api/pair/join", c.body);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->status, c.status) << r->body;
    // Taken for refusals as well, so each case sees its own messages and none of an earlier one.
    const std::vector<protocol::Envelope> sent = relay_->TakeSent();
    if (c.error.empty()) {
      EXPECT_EQ(app_->pairing().Status().state, "joining");
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0].type, "pair_join");
      auto join = protocol::DecodeBody<protocol::PairJoin>(sent[0]);
      ASSERT_TRUE(join.ok());
      // The code is split after its fourth digit: 123456789012 gives the identifier 1234, which
      // the relay may see, and the secret 56789012.
      EXPECT_EQ(join->code_id, "1234");
      // The eight secret digits never go to the relay.
      EXPECT_EQ(json::Dump(sent[0].body).find("56789012"), std::string::npos);
    } else {
      EXPECT_EQ(ErrorOf(*r), c.error);
      // A malformed code leaves the pairing idle and not failed, the state that a relay that
      // cannot be reached leads to in the next test.
      EXPECT_EQ(app_->pairing().Status().state, "idle");
      EXPECT_TRUE(sent.empty());
    }
  }
}

TEST_F(LinkRoutesTest, PairStartAsksTheRelayAndCancelGoesBackToIdle) {
  auto r = Post("/api/pair/start");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 204) << r->body;
  // The relay has taken the message but the fake sends no reply, so the pairing stays at this
  // first step and can be observed there.
  EXPECT_EQ(app_->pairing().Status().state, "opening");
  const auto sent = relay_->TakeSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].type, "pair_open");
  // The page learns of the step through the state record, as the route itself answers 204 without
  // a body.
  EXPECT_EQ(State()["pairing"]["state"], "opening");

  r = Post("/api/pair/cancel");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 204);
  EXPECT_EQ(app_->pairing().Status().state, "idle");

  // Without a relay connection the pairing fails and says why.
  relay_->send_answer = Error("relay_offline");
  r = Post("/api/pair/start");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(ErrorOf(*r), "relay_offline");
  // The attempt stays visible as failed and does not fall back to idle.
  EXPECT_EQ(app_->pairing().Status().state, "failed");
  // Sent from the failed state with no cancel in between. The code is well formed, so the refusal
  // comes from the sending and not from the check of the digits.
  r = Post("/api/pair/join", R"({"code": "1234-5678-9012"})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(ErrorOf(*r), "relay_offline");
}

// Follows a lifetime from the request in hours to the relay in seconds, then lists, refuses and
// revokes invitations.
TEST_F(LinkRoutesTest, InvitationLifetimesAndRefusals) {
  // Not registered: nothing reaches the relay.
  auto r = Post("/api/invites", R"({"ttl_hours": 24})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(ErrorOf(*r), "not_registered");
  // Registered after the first request, whose 24 hours were valid, so that the missing
  // registration alone could refuse it.
  Register();
  // The handler brings a lifetime outside the range down to 721 or -1 hours before it becomes a
  // duration: 9223372036854775807 turns into 721, which the store then refuses like any other. A
  // fraction or a string does not get that far, as it fails to decode.
  struct Case {
    std::string body;
    int status;
    std::string error;
  } refused[] = {
      {R"({"ttl_hours": 721})", 400, "invite_ttl_invalid"},
      {R"({"ttl_hours": -1})", 400, "invite_ttl_invalid"},
      // Far too large to be a duration at all.
      {R"({"ttl_hours": 9223372036854775807})", 400, "invite_ttl_invalid"},
      {R"({"ttl_hours": 1.5})", 400, "invalid_request"},
      {R"({"ttl_hours": "24"})", 400, "invalid_request"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.body);
    r = Post("/api/invites", c.body);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(ErrorOf(*r), c.error);
  }
  // Counts the unregistered attempt too: of all the refusals so far, none reached the relay.
  EXPECT_TRUE(invite_relay_->creates().empty());

  // The longest lifetime allowed, one hour below the first refused case, so the two together fix
  // the limit.
  r = Post("/api/invites", R"({"ttl_hours": 720})");
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->status, 200) << r->body;
  auto view = json::Parse(r->body);
  ASSERT_TRUE(view.ok());
  // The times in the view are in seconds: 720 hours are 2592000 of them, the same figure the relay
  // is given below.
  EXPECT_EQ((*view)["expires_at"].get<std::int64_t>() - (*view)["created_at"].get<std::int64_t>(),
            720 * 3600);
  EXPECT_TRUE((*view)["code"].get<std::string>().starts_with("vumo-invite-"));
  // The field is left out of a plain invitation, while those made through the family carry it as
  // true.
  EXPECT_FALSE(view->contains("family"));
  ASSERT_EQ(invite_relay_->creates().size(), 1u);
  EXPECT_EQ(invite_relay_->creates()[0].ttl_seconds, 720 * 3600);
  const std::string id = (*view)["id"].get<std::string>();
  EXPECT_EQ(State()["invites"][0]["id"], id);

  // The relay's refusal comes back with its code.
  invite_relay_->create_error = Error("invite_limit");
  // One hour is a valid lifetime, so the refusal can only be the relay's.
  r = Post("/api/invites", R"({"ttl_hours": 1})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(ErrorOf(*r), "invite_limit");

  r = Post("/api/invites/nope/revoke");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(ErrorOf(*r), "invite_unknown");
  r = Post("/api/invites/" + id + "/revoke");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 204) << r->body;
  // The list holds this one identifier: the unknown one was refused without asking the relay.
  EXPECT_EQ(invite_relay_->revokes(), std::vector<std::string>{id});
  // Empty after a single revoke, so the creation the relay refused left no entry either.
  EXPECT_TRUE(State()["invites"].empty());
}

// The same route does one of two things: before registration it keeps the secret for later,
// afterwards it registers with the relay at once.
TEST_F(LinkRoutesTest, InvitationAcceptQueuesOrRegistersAndRefusesGarbage) {
  // A fixed secret, so that the one queued and the one sent to the relay can both be compared with
  // it.
  const seal::InviteSecret secret = app::invites::testing::FilledSecret(7);
  const std::string code = seal::InviteCode(secret);
  for (const std::string bad : {"", "vumo-invite-", "vumo-invite-!!!!", "hello", "vumo-invite-AAAA"}) {
    SCOPED_TRACE(bad);
    auto r = Post("/api/invites/accept", json::Dump(json::Value{{"code", bad}}));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(ErrorOf(*r), "invite_code_invalid");
  }
  // Neither the memory nor the disk may keep a trace of a bad code, otherwise a later enrolment
  // would pick it up.
  EXPECT_FALSE(app_->invites().pendingSecret().has_value());
  EXPECT_FALSE(std::filesystem::exists(Path("root/invites.json")));

  // Not registered: the link, pasted with spaces around it, is queued for
  // enrolment and the state record comes back.
  auto r = Post("/api/invites/accept",
                json::Dump(json::Value{{"code", "  http://relay.example/i#" + code + "\n"}}));
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->status, 200) << r->body;
  auto state = json::Parse(r->body);
  ASSERT_TRUE(state.ok());
  EXPECT_TRUE(state->contains("relay"));
  // The page can say a join waits, though the inviter is not known yet.
  EXPECT_EQ((*state)["invite_queued"], true);
  // The queued secret equals the original, so the blanks, the line break and the link in front of
  // the code were all taken off.
  EXPECT_EQ(app_->invites().pendingSecret(), secret);
  EXPECT_TRUE(invite_relay_->registers().empty());

  // Registered: it registers through the invitation at once; the relay's
  // refusal is the answer.
  Register();
  invite_relay_->register_error = Error("invite_used");
  // The bare code is sent this time, without the link around it: both forms are accepted.
  r = Post("/api/invites/accept", json::Dump(json::Value{{"code", code}}));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(ErrorOf(*r), "invite_used");
  // Exactly one registration over the whole test, made by this request. It was recorded although
  // the relay refused it.
  ASSERT_EQ(invite_relay_->registers().size(), 1u);
  EXPECT_EQ(invite_relay_->registers()[0].secret, secret);
}

TEST_F(LinkRoutesTest, RelayRoutes) {
  // The info and limits routes take the address from the settings and not from the request, so the
  // recorded calls must carry this one.
  const std::string url = app_->settings().Get().server_url;
  auto r = Post("/api/relay/reconnect");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 204);
  // Taking the call here also empties the list, which is why the next comparison starts with
  // "unregister".
  EXPECT_EQ(relay_->Take(), std::vector<std::string>{"reconnect"});
  // "Retry now" reaches the enrolment of a device not registered yet too.
  EXPECT_TRUE(app_->enrollWake().TryConsume());

  r = Post("/api/relay/unregister");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 200);
  // A success answers with the state record, recognised by its relay field, so the page needs no
  // second request.
  EXPECT_TRUE(json::Parse(r->body)->contains("relay"));
  EXPECT_TRUE(sink_->Has({"device unregistered from relay"}));
  // The relay's own refusal also gives 502 here: this route does not sort the codes as the report
  // route does.
  relay_->unregister_answer = Error("unregister_refused");
  r = Post("/api/relay/unregister");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 502);
  EXPECT_EQ(ErrorOf(*r), "unregister_refused");
  EXPECT_TRUE(sink_->Has({"failed to unregister from relay", "error=unregister_refused"}));

  r = Send("GET", "/api/relay/info");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 502);
  // Compared as raw text to show that no reason field is added when the failure has no detail.
  EXPECT_EQ(r->body, "{\"error\":\"relay_unreachable\"}\n");
  // With why, when the failure says.
  relay_->info_answer = Error("relay_unreachable", "tls 127.0.0.1: wrong version number");
  r = Send("GET", "/api/relay/info");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 502);
  // The page gets the short word tls and not the error's text with the address in it.
  EXPECT_EQ(r->body, "{\"error\":\"relay_unreachable\",\"reason\":\"tls\"}\n");
  protocol::RelayInfo info;
  info.registration = "password";
  info.invites = true;
  relay_->info_answer = info;
  r = Send("GET", "/api/relay/info");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 200);
  // Compared as parsed values, so the order of the fields does not matter. A field that is not set
  // must be left out, or the two would differ.
  EXPECT_EQ(json::Parse(r->body).value(),
            json::Parse(R"({"registration":"password","invites":true})").value());
  // Both requests to unregister are there, the refused one included, and each info request asked
  // the relay again.
  EXPECT_EQ(relay_->Take(), (std::vector<std::string>{"unregister", "unregister", "info " + url,
                                                      "info " + url, "info " + url}));

  // Limits: only online, and only when the relay gives some.
  relay_->word = "connecting";
  protocol::DeviceLimits limits;
  limits.limits.max_pipes = 4;
  limits.used_bytes = 10;
  limits.resets_at = 99;
  // The limits are already set while the relay is connecting, so the 204 below can only come from
  // the check of its state.
  relay_->limits_answer = limits;
  r = Send("GET", "/api/relay/limits");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 204);
  EXPECT_TRUE(relay_->Take().empty());
  relay_->word = "online";
  r = Send("GET", "/api/relay/limits");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 200);
  auto got = json::Parse(r->body);
  ASSERT_TRUE(got.ok());
  // The limit sits in an inner record of the reply type but comes out at the top level of the
  // JSON, next to the bytes used.
  EXPECT_EQ((*got)["max_pipes"], 4);
  EXPECT_EQ((*got)["used_bytes"], 10);
  EXPECT_EQ((*got)["resets_at"], 99);
  // Now online but with nothing to give, which is the other way to a 204; this time the relay is
  // asked.
  relay_->limits_answer.reset();
  r = Send("GET", "/api/relay/limits");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 204);
  // Two calls for three requests: the one made while connecting is missing.
  EXPECT_EQ(relay_->Take(), (std::vector<std::string>{"limits " + url, "limits " + url}));
}

// The same with the real share registry and family, the download folder in
// the test's folder.
class FamilyRoutesTest : public LinkRoutesTest {
 protected:
  void Wire(app::Wiring& w) override {
    // Keeps the scripted relays, the pairing and the invitation store of the parent; leaving this
    // out would lose them.
    LinkRoutesTest::Wire(w);
    w.shares = [](app::App& a) { return app::shares::NewShareStore(a.root() + "/" + app::kSharesFile); };
    w.family = [](app::App& a) { return app::family::NewAppFamily(a); };
  }
  void SetUp() override {
    LinkRoutesTest::SetUp();
    // Set once the application exists and before any family is made, as the family's folder is
    // created inside the download folder. A fatal failure here makes gtest skip the test body.
    app::SettingsUpdate u;
    u.download_dir = Path("Downloads");
    ASSERT_TRUE(app_->settings().Update(u).ok());
    Register();
  }
  // Unlike ErrorOf, a body that does not parse fails the test here and prints it.
  json::Value Body(const LocalResponse& r) {
    auto v = json::Parse(r.body);
    EXPECT_TRUE(v.ok()) << r.body;
    return v.ok() ? *v : json::Value();
  }
};

// Takes one family through its life: refused without one, created, filled with invitations, one
// member removed, disbanded.
TEST_F(FamilyRoutesTest, FamilyRoutesAnswerTheFamilyOrTheirCodesStatus) {
  // With no family, inviting and disbanding find none and removing finds no member, all 404. The
  // lifetime given as a string is a 400 because decoding comes before the look at the family.
  struct Case {
    std::string method;
    std::string path;
    std::optional<std::string> body;
    int status;
    std::string error;
  } without[] = {
      {"DELETE", "/api/family", std::nullopt, 404, "family_none"},
      {"POST", "/api/family/invites", R"({"ttl_hours": 24})", 404, "family_none"},
      {"POST", "/api/family/members/aaaaaaaaaaaaaaaa/remove", std::nullopt, 404, "family_member_unknown"},
      {"POST", "/api/family/invites", R"({"ttl_hours": "24"})", 400, "invalid_request"},
  };
  for (const Case& c : without) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto r = Send(c.method, c.path, c.body);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->status, c.status) << r->body;
    EXPECT_EQ(ErrorOf(*r), c.error);
  }
  EXPECT_FALSE(State()["family"]["exists"].get<bool>());
  EXPECT_TRUE(invite_relay_->creates().empty());

  auto r = Post("/api/family");
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->status, 200) << r->body;
  json::Value view = Body(*r);
  EXPECT_TRUE(view["exists"].get<bool>());
  EXPECT_EQ(view["max"], 5);
  EXPECT_EQ(view["folder"], Path("Downloads/Famille"));
  EXPECT_TRUE(std::filesystem::is_directory(Path("Downloads/Famille")));
  // The route's answer and the state record show the same view, so the page can use either.
  EXPECT_EQ(State()["family"], view);
  // A second creation conflicts with what exists, so it is a 409 and not one of the 404s above.
  r = Post("/api/family");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 409);
  EXPECT_EQ(ErrorOf(*r), "family_exists");

  // The same limits as for plain invitations, through the same conversion: the last value becomes
  // 721 hours. They are tried while the family still has room, so fullness cannot be the reason.
  for (const std::string ttl : {"721", "-1", "9223372036854775807"}) {
    r = Post("/api/family/invites", R"({"ttl_hours": )" + ttl + "}");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->status, 400) << ttl;
    EXPECT_EQ(ErrorOf(*r), "invite_ttl_invalid");
  }
  // Five open family invitations fill the family; the sixth is refused.
  for (int i = 1; i <= 5; ++i) {
    r = Post("/api/family/invites", R"({"ttl_hours": 720})");
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->status, 200) << r->body;
    view = Body(*r);
    // The reply is the whole family view and not the new invitation alone, so its list grows by
    // one each time.
    ASSERT_EQ(view["invites"].size(), static_cast<std::size_t>(i));
    EXPECT_TRUE(view["invites"][0]["family"].get<bool>());
  }
  // The lifetime is valid, which leaves the full family as the reason for the refusal.
  r = Post("/api/family/invites", R"({"ttl_hours": 1})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 409);
  EXPECT_EQ(ErrorOf(*r), "family_full");
  // Neither the three bad lifetimes nor the sixth invitation was passed on to the relay.
  EXPECT_EQ(invite_relay_->creates().size(), 5u);
  // Family invitations are not among the plain ones.
  EXPECT_TRUE(State()["invites"].empty());

  // A member is removed by forgetting its device.
  auto member = protocol::NewIdentity();
  ASSERT_TRUE(member.ok());
  // The device is entered in the book and then admitted directly, without redeeming an invitation.
  // The five invitations are still open, and the member is admitted all the same.
  ASSERT_TRUE(app_->vumos().AddInvited(member->Card("Kid")).ok());
  ASSERT_TRUE(app_->family().admit(member->Card("Kid")).ok());
  ASSERT_EQ(State()["family"]["members"].size(), 1u);
  r = Post("/api/family/members/" + member->ID() + "/remove");
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_TRUE(Body(*r)["members"].empty());
  EXPECT_FALSE(Book(member->ID()).has_value());
  // Repeating the removal is an error and not a silent success: the member is already gone.
  r = Post("/api/family/members/" + member->ID() + "/remove");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(ErrorOf(*r), "family_member_unknown");

  // Disbanding needs no forgery header: it is no POST.
  auto raw = Ask("DELETE", "/api/family",
                 {{"Host", addr_}, {"Cookie", std::string(kSessionCookie) + "=" + testing::kToken}});
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(raw->status, 200) << raw->body;
  // Read from the state record, to show that the end of the family is lasting and not just part of
  // the reply.
  view = State()["family"];
  EXPECT_FALSE(view["exists"].get<bool>());
  EXPECT_TRUE(view["invites"].empty());
  // One revocation for each of the five open invitations, so none can be used once the family is
  // gone. Removing the member had revoked none.
  EXPECT_EQ(invite_relay_->revokes().size(), 5u);
}

}  // namespace
}  // namespace vumo::ui
