/*
 * Drives RelayHttp and UnregisterFromRelay against loopback HTTP servers that give canned answers,
 * then checks both the error code that comes back and the requests that arrived. A shared fixture
 * holds a fresh identity, a settings store in a temporary folder and a fake clock, so time-outs
 * and cache ages move when a test advances the clock. Calls that take no URL read it from the
 * settings, so a test has to point the settings at its server before making them. Request counts
 * matter as much as results: they show that nothing is retried, that bad input is refused before
 * anything is sent, and that cached limits are not fetched again.
 */
#include "app/net/relay_http.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <functional>
#include <string>

#include "app/common/test_tempdir.hpp"
#include "app/net/relay_reason.hpp"
#include "app/net/relay_tls.hpp"
#include "app/net/test_http_server.hpp"
#include "crypto/encoding.hpp"
#include "protocol/test_identity.hpp"
#include "runtime/executor.hpp"
#include "runtime/testing.hpp"

namespace vumo::app::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::CannedAnswer;
using testing::ScriptedHttpServer;
using testing::SeenRequest;

// Gives each test its own identity, settings file and RelayHttp. The device starts with no server
// in its settings; UseServer sets one, and calls such as CreateInvite, Observed and ReportDevice
// depend on it.
class RelayHttpTest : public app::testing::TempDirTest {
 protected:
  // The base SetUp has to run first, because Path needs the temporary folder. http_ is built last,
  // since it takes the settings store and the TLS context, and it is made with the system roots
  // because NewRelayTls gets no certificate here.
  void SetUp() override {
    TempDirTest::SetUp();
    settings_ = NewSettingsStore(Path("settings.json"));
    ASSERT_TRUE(settings_->Init().ok());
    auto tls = NewRelayTls();
    ASSERT_TRUE(tls.ok()) << tls.error().text();
    http_ = std::make_unique<RelayHttp>(identity_, settings_, clock_, *tls);
  }

  // Points the settings at url (and marks the device registered).
  void UseServer(const std::string& url) {
    // The update is asserted because the store can refuse a URL, for example cleartext to a public
    // host. The registered flag is a separate write, and UnregisterFromRelay does nothing without
    // it.
    SettingsUpdate u;
    u.server_url = url;
    ASSERT_TRUE(settings_->Update(u).ok()) << url;
    ASSERT_TRUE(settings_->SetRegistered(true).ok());
  }

  template <class T>
  T Block(asio::awaitable<T> task) {
    // The coroutine runs on the pool while the test thread waits for its result. Arguments passed
    // by reference, temporaries included, therefore stay alive until the call has finished.
    return runtime::testing::BlockOn(io_.executor(), std::move(task));
  }

  // A loopback URL where nothing listens.
  static std::string DeadURL() {
    // Binding to port 0 lets the system pick a free port, and closing the acceptor frees it again,
    // so a later connection there is refused at once instead of timing out. Another process could
    // in principle take the port in between.
    asio::io_context io;
    asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
    int port = a.local_endpoint().port();
    a.close();
    return "http://127.0.0.1:" + std::to_string(port);
  }

  // Declaration order matters here. Members are destroyed in reverse, so http_ goes before the
  // clock it refers to, and the pool that runs the coroutines goes last.
  runtime::IoPool io_{2};
  // Starts at the real wall time but moves when a test calls Advance. A signature's time can
  // therefore be compared for equality, and a call that should time out has to be pushed there by
  // the test.
  runtime::FakeClock clock_{std::chrono::system_clock::now()};
  runtime::Context ctx_ = runtime::Context::Root(clock_);
  protocol::Identity identity_ = protocol::testing::MustNewIdentity();
  std::shared_ptr<SettingsStore> settings_;
  std::unique_ptr<RelayHttp> http_;
};

std::string CardJson(const protocol::Card& c) { return json::EncodeCompact(c); }

// Every call's outcomes, one row per answer the relay might give.
TEST_F(RelayHttpTest, EveryCallMapsEveryAnswerToItsCode) {
  auto inviter = protocol::testing::MustNewIdentity().Card("Inviter");
  // The id no longer belongs to the card's keys, but the JSON still decodes. That separates an
  // invalid card (relay_outdated) from an answer that cannot be decoded at all
  // (relay_unreachable).
  auto bad_inviter = inviter;
  bad_inviter.id = "AAAAAAAAAAAAAAAA";
  seal::InviteSecret secret{};
  secret[0] = 7;

  using Call =
      std::function<asio::awaitable<Status>(RelayHttp&, const runtime::Context&, const std::string&)>;
  Call reg = [](RelayHttp& h, const runtime::Context& c, const std::string& url) -> asio::awaitable<Status> {
    co_return co_await h.Register(c, url, "Laptop", "key");
  };
  // The secret is captured by value and lives in the lambda object, not in the coroutine's frame.
  // The lambda must outlive the running coroutine, which holds because the table of cases keeps it
  // while Block waits.
  Call reg_invite = [secret](RelayHttp& h, const runtime::Context& c,
                             const std::string& url) -> asio::awaitable<Status> {
    auto r = co_await h.RegisterWithInvite(c, url, "Laptop", secret);
    if (!r) co_return r.error();
    co_return Ok();
  };
  Call create = [](RelayHttp& h, const runtime::Context& c, const std::string&) -> asio::awaitable<Status> {
    auto r = co_await h.CreateInvite(c, std::string(64, 'a'), 3600, false);
    if (!r) co_return r.error();
    co_return Ok();
  };
  Call list = [](RelayHttp& h, const runtime::Context& c, const std::string&) -> asio::awaitable<Status> {
    auto r = co_await h.ListInvites(c);
    if (!r) co_return r.error();
    co_return Ok();
  };
  Call revoke = [](RelayHttp& h, const runtime::Context& c, const std::string&) -> asio::awaitable<Status> {
    co_return co_await h.RevokeInvite(c, "inv1");
  };
  // Builds a call that also checks the address. A success with another address turns into
  // "wrong_ip", so a row that expects "relay_rejected" and passes an empty want_ip still fails if
  // the call wrongly succeeds.
  auto observed = [](IpNetwork n, std::string want_ip) -> Call {
    return
        [n, want_ip](RelayHttp& h, const runtime::Context& c, const std::string&) -> asio::awaitable<Status> {
          auto r = co_await h.Observed(c, n);
          if (!r) co_return r.error();
          if (*r != want_ip) co_return Error("wrong_ip", *r);
          co_return Ok();
        };
  };
  auto report = [](std::string reason, std::string text) -> Call {
    return [reason, text](RelayHttp& h, const runtime::Context& c,
                          const std::string&) -> asio::awaitable<Status> {
      co_return co_await h.ReportDevice(c, "abcdefghijklmnop", reason, text);
    };
  };
  Call remove = [](RelayHttp& h, const runtime::Context& c,
                   const std::string& url) -> asio::awaitable<Status> {
    co_return co_await h.UnregisterDevice(c, url);
  };

  const std::string invite_ok = R"({"id":"x","invite_id":"inv1","inviter":)" + CardJson(inviter) + "}";
  const std::string invite_info = R"({"id":"inv1","state":"open","created_at":1,"expires_at":2})";
  struct Case {
    const char* name;
    Call call;
    CannedAnswer answer;
    const char* want;  // "" for success
    // False for rows that must be refused before any request. Their canned 204 would count as
    // success, so a missing check shows up both in the code and in the request count.
    bool requests = true;
  };
  // Rows come in contrasting pairs. A 404 without a code is "relay_unreachable" for Register but
  // "relay_outdated" for CreateInvite, and a 404 with a code passes that code on for both
  // invitation calls yet becomes "report_refused" for a report. A new outcome in RelayHttp needs a
  // row here.
  const Case cases[] = {
      {"register 200", reg, {200, R"({"id":"x"})"}, ""},
      {"register relay code", reg, {403, R"({"error":"join_key_invalid"})"}, "join_key_invalid"},
      {"register 201 is not success", reg, {201, ""}, "relay_unreachable"},
      {"register 404 without code", reg, {404, ""}, "relay_unreachable"},
      {"register 500 without code", reg, {500, "oops"}, "relay_unreachable"},
      {"invited 200", reg_invite, {200, invite_ok}, ""},
      {"invited without inviter", reg_invite, {200, R"({"id":"x","invite_id":"inv1"})"}, "relay_outdated"},
      {"invited without invite id",
       reg_invite,
       {200, R"({"id":"x","inviter":)" + CardJson(inviter) + "}"},
       "relay_outdated"},
      {"invited invalid inviter",
       reg_invite,
       {200, R"({"id":"x","invite_id":"inv1","inviter":)" + CardJson(bad_inviter) + "}"},
       "relay_outdated"},
      {"invited undecodable", reg_invite, {200, "not json"}, "relay_unreachable"},
      {"invited join key refused", reg_invite, {403, R"({"error":"join_key_invalid"})"}, "relay_outdated"},
      {"invited relay code", reg_invite, {404, R"({"error":"invite_unknown"})"}, "invite_unknown"},
      {"create 200", create, {200, invite_info}, ""},
      {"create 404 without code", create, {404, ""}, "relay_outdated"},
      {"create 405 without code", create, {405, ""}, "relay_outdated"},
      {"create 404 with code", create, {404, R"({"error":"invite_unknown"})"}, "invite_unknown"},
      {"create 429 with code", create, {429, R"({"error":"invite_limit"})"}, "invite_limit"},
      {"create 500 without code", create, {500, "<html>"}, "relay_unreachable"},
      {"create undecodable", create, {200, R"({"id":5})"}, "relay_unreachable"},
      {"list 200", list, {200, "[" + invite_info + "]"}, ""},
      {"list null", list, {200, "null"}, ""},
      {"list not a list", list, {200, R"({"id":"a"})"}, "relay_unreachable"},
      {"revoke 204", revoke, {204, ""}, ""},
      {"revoke relay code", revoke, {410, R"({"error":"invite_revoked"})"}, "invite_revoked"},
      {"observed v4", observed(IpNetwork::kTcp4, "203.0.113.5"), {200, R"({"ip":"203.0.113.5"})"}, ""},
      {"observed mapped v4",
       observed(IpNetwork::kTcp4, "203.0.113.5"),
       {200, R"({"ip":"::ffff:203.0.113.5"})"},
       ""},
      {"observed v6 over tcp4",
       observed(IpNetwork::kTcp4, ""),
       {200, R"({"ip":"2001:db8::1"})"},
       "relay_rejected"},
      {"observed zone", observed(IpNetwork::kTcp4, ""), {200, R"({"ip":"fe80::1%eth0"})"}, "relay_rejected"},
      {"observed garbage", observed(IpNetwork::kTcp4, ""), {200, R"({"ip":"nonsense"})"}, "relay_rejected"},
      {"observed no ip", observed(IpNetwork::kTcp4, ""), {200, "{}"}, "relay_rejected"},
      {"observed 500", observed(IpNetwork::kTcp4, ""), {500, R"({"error":"x"})"}, "relay_rejected"},
      {"report 204", report("illicit", "  bad  "), {204, ""}, ""},
      {"report 200 is refused", report("other", ""), {200, ""}, "report_refused"},
      {"report 429", report("other", ""), {429, R"({"error":"report_limit"})"}, "report_limit"},
      {"report unknown target",
       report("other", ""),
       {400, R"({"error":"target_unknown"})"},
       "report_target_unknown"},
      {"report other 400", report("other", ""), {400, R"({"error":"reason_invalid"})"}, "report_refused"},
      {"report 404 without code", report("harassment", ""), {404, ""}, "report_unsupported"},
      {"report 404 with code",
       report("harassment", ""),
       {404, R"({"error":"device_unknown"})"},
       "report_refused"},
      {"report 405", report("unsolicited", ""), {405, ""}, "report_unsupported"},
      {"report bad reason", report("spam", ""), {204, ""}, "report_reason_invalid", false},
      {"report too long", report("other", std::string(1001, 'x')), {204, ""}, "report_text_too_long", false},
      {"remove 204", remove, {204, ""}, ""},
      {"remove 404", remove, {404, ""}, ""},
      {"remove 401", remove, {401, R"({"error":"auth_invalid"})"}, "unregister_refused"},
  };
  for (const auto& c : cases) {
    // A new server for each row starts the request count at zero. The lambda refers to c, which
    // outlives the server within the loop body.
    ScriptedHttpServer server([&](const SeenRequest&) { return c.answer; });
    // Needed even though the URL is also passed to the call: the create, list, revoke, observed
    // and report lambdas ignore that argument and rely on the settings.
    UseServer(server.url());
    Status st = Block(c.call(*http_, ctx_, server.url()));
    if (std::string(c.want).empty()) {
      EXPECT_TRUE(st.ok()) << c.name << ": " << st.error().text();
    } else {
      EXPECT_FALSE(st.ok()) << c.name;
      if (!st.ok()) {
        EXPECT_EQ(st.error().code(), c.want) << c.name << ": " << st.error().text();
      }
    }
    // Exactly one request, for errors too, is what proves that no call retries after a bad status.
    EXPECT_EQ(server.count(), c.requests ? 1u : 0u) << c.name;
  }
}

TEST_F(RelayHttpTest, NoAnswerAndBadUrlsGiveTheirCodesForEveryCall) {
  struct Call {
    const char* name;
    std::function<asio::awaitable<Status>(const std::string&)> run;
  };
  RelayHttp& h = *http_;
  auto& ctx = ctx_;
  // The order is part of the test: the second loop picks entries 0, 1, 6 and 8 (register, invited,
  // info, remove), the ones that use the URL they are given. Inserting an entry in the middle
  // would shift those indexes.
  std::vector<Call> calls = {
      {"register", [&](const std::string& u) { return h.Register(ctx, u, "Laptop", ""); }},
      {"invited",
       [&](const std::string& u) -> asio::awaitable<Status> {
         auto r = co_await h.RegisterWithInvite(ctx, u, "Laptop", seal::InviteSecret{});
         co_return r ? Ok() : Status(r.error());
       }},
      {"create",
       [&](const std::string&) -> asio::awaitable<Status> {
         auto r = co_await h.CreateInvite(ctx, std::string(64, 'a'), 0, false);
         co_return r ? Ok() : Status(r.error());
       }},
      {"list",
       [&](const std::string&) -> asio::awaitable<Status> {
         auto r = co_await h.ListInvites(ctx);
         co_return r ? Ok() : Status(r.error());
       }},
      {"revoke", [&](const std::string&) { return h.RevokeInvite(ctx, "x"); }},
      {"observed",
       [&](const std::string&) -> asio::awaitable<Status> {
         auto r = co_await h.Observed(ctx, IpNetwork::kTcp4);
         co_return r ? Ok() : Status(r.error());
       }},
      {"info",
       [&](const std::string& u) -> asio::awaitable<Status> {
         auto r = co_await h.Info(ctx, u);
         // Info reports a failure beside a usable description, so the fallback values are checked
         // first. If they were wrong, "wrong_info" would replace the expected code and fail the
         // comparison.
         if (r.info.registration != "password" || r.info.invites) co_return Error("wrong_info");
         co_return r.error ? Status(*r.error) : Ok();
       }},
      {"report", [&](const std::string&) { return h.ReportDevice(ctx, "abcdefghijklmnop", "other", ""); }},
      {"remove", [&](const std::string& u) { return h.UnregisterDevice(ctx, u); }},
  };
  const std::string dead = DeadURL();
  for (const auto& c : calls) {
    UseServer(dead);
    Status st = Block(c.run(dead));
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_EQ(st.error().code(), "relay_unreachable") << c.name << ": " << st.error().text();
  }
  // A stored URL that asks for cleartext to a public host (settings refuse
  // to store one, so it is given directly where the call takes a URL).
  for (const auto& c : {calls[0], calls[1], calls[6], calls[8]}) {
    Status st = Block(c.run("http://relay.example"));
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_EQ(st.error().code(), "server_url_invalid") << c.name << ": " << st.error().text();
  }
}

TEST_F(RelayHttpTest, RequestsAreSignedOverMethodAndPathAndCarryJson) {
  // Each path gets the answer its call accepts: a description for Info, 204 for a report, and a
  // bare 200 for Register, which succeeds without a body.
  ScriptedHttpServer server([](const SeenRequest& r) -> CannedAnswer {
    if (r.target.ends_with("/v1/info")) return {200, R"({"registration":"open","invites":true})"};
    if (r.target.ends_with("/v1/report")) return {204, ""};
    return {200, ""};
  });
  // A base path in the server URL is kept in the request, not in the signature.
  std::string base = server.url() + "/base/";
  // ReportDevice takes its URL from the settings while Register and Info get it as an argument, so
  // both routes are tested with the base path. The trailing slash must not be doubled: "/base/"
  // plus "/v1/register" becomes "/base/v1/register".
  UseServer(base);
  ASSERT_TRUE(Block(http_->Register(ctx_, base, "Laptop", "secret-key")).ok());
  ASSERT_TRUE(Block(http_->ReportDevice(ctx_, "abcdefghijklmnop", "illicit", "  é\t")).ok());
  ASSERT_TRUE(Block(http_->Info(ctx_, base)).info.invites);
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 3u);

  // Takes the header apart and verifies the signature with the device's public key over the
  // rebuilt text. The path passed in has no "/base", so a signature made over the full request
  // target would fail here. An ASSERT inside a lambda leaves just the lambda, and the test goes
  // on.
  auto check_auth = [&](const SeenRequest& r, const std::string& method, const std::string& path) {
    auto it = r.headers.find("Authorization");
    ASSERT_NE(it, r.headers.end()) << path;
    // "Vumo <id> <t> <sig>"
    std::string v = it->second;
    ASSERT_TRUE(v.starts_with("Vumo " + identity_.ID() + " ")) << v;
    // Skips the 5 characters of "Vumo ", the id and the space after it, which leaves the time and
    // the signature with one space between them.
    std::string rest = v.substr(5 + identity_.ID().size() + 1);
    std::string t = rest.substr(0, rest.find(' '));
    std::string sig = rest.substr(rest.find(' ') + 1);
    // Equality works because nothing advances the fake clock between signing and this check.
    EXPECT_EQ(std::stoll(t),
              std::chrono::duration_cast<std::chrono::seconds>(clock_.WallNow().time_since_epoch()).count());
    auto sig_bytes = crypto::Base64UrlDecode(sig);
    ASSERT_TRUE(sig_bytes.ok());
    std::string text = protocol::AuthSignedText(method, path, std::stoll(t));
    EXPECT_TRUE(crypto::Ed25519Verify(identity_.SignPub(), AsBytes(text), *sig_bytes)) << path;
  };

  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/base/v1/register");
  EXPECT_EQ(seen[0].headers["Content-Type"], "application/json");
  check_auth(seen[0], "POST", "/v1/register");
  auto reg = json::Decode<protocol::RegisterRequest>(seen[0].body);
  ASSERT_TRUE(reg.ok());
  EXPECT_EQ(reg->card, identity_.Card("Laptop"));
  EXPECT_EQ(reg->join_key, "secret-key");
  // The key itself must be missing when registering with a join key, not merely empty, so the
  // relay sees one kind of registration.
  EXPECT_EQ(seen[0].body.find("\"invite\""), std::string::npos);

  EXPECT_EQ(seen[1].target, "/base/v1/report");
  check_auth(seen[1], "POST", "/v1/report");
  auto rep = json::Decode<ReportBody>(seen[1].body);
  ASSERT_TRUE(rep.ok());
  EXPECT_EQ(rep->reason, "illicit");
  // The text was sent as two spaces, the letter and a tab; the surrounding white space is trimmed
  // before the body is encoded.
  EXPECT_EQ(rep->text, "é");
  EXPECT_EQ(rep->at,
            std::chrono::duration_cast<std::chrono::seconds>(clock_.WallNow().time_since_epoch()).count());
  // An empty text is left out.
  EXPECT_TRUE(seen[1].body.starts_with(R"({"target":"abcdefghijklmnop","reason":"illicit","text":)"));

  EXPECT_EQ(seen[2].method, "GET");
  // Info is the unsigned call, and without a body it must not claim a content type either.
  EXPECT_EQ(seen[2].headers.count("Authorization"), 0u);
  EXPECT_EQ(seen[2].headers.count("Content-Type"), 0u);
}

TEST_F(RelayHttpTest, InvitationRegistrationSendsTheTokenAndReturnsTheInviter) {
  auto inviter = protocol::testing::MustNewIdentity().Card("Inviter");
  ScriptedHttpServer server([&](const SeenRequest&) -> CannedAnswer {
    return {200,
            R"({"id":")" + identity_.ID() + R"(","invite_id":"inv9","inviter":)" + CardJson(inviter) + "}"};
  });
  seal::InviteSecret secret{};
  // Gives every byte its own value, so a token made from a shortened or reordered secret would not
  // match.
  for (std::size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<std::uint8_t>(i);
  auto r = Block(http_->RegisterWithInvite(ctx_, server.url(), "Laptop", secret));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->id, identity_.ID());
  EXPECT_EQ(r->invite_id, "inv9");
  EXPECT_EQ(r->inviter, inviter);
  auto req = json::Decode<protocol::RegisterRequest>(server.requests().at(0).body);
  ASSERT_TRUE(req.ok());
  auto token = seal::InviteToken(secret);
  EXPECT_EQ(req->invite, crypto::Base64UrlEncode(ByteView(token.data(), token.size())));
  // 43 characters is the length of 32 bytes in Base64url without padding: 256 bits at 6 bits a
  // character need 42.67, rounded up. Padding would make it 44.
  EXPECT_EQ(req->invite.size(), 43u);
  EXPECT_EQ(req->join_key, "");
}

TEST_F(RelayHttpTest, InfoShowsOnlyOpenOrPassword) {
  struct Case {
    CannedAnswer answer;
    protocol::RelayInfo want;
  };
  protocol::RelayLimits lim{100, "month", 5, 4, 3, 2, 1};
  std::string lim_json = json::EncodeCompact(lim);
  // The wake flag and the limits survive only with "open"; the second row sends both with
  // "password" and expects them dropped. The last two rows show that a 500 and an undecodable body
  // give the closed description rather than an error, and that the 500's own body is ignored.
  const Case cases[] = {
      {{200, R"({"registration":"open","invites":true,"wake":true,"limits":)" + lim_json + "}"},
       {"open", true, true, lim}},
      {{200, R"({"registration":"password","invites":true,"wake":true,"limits":)" + lim_json + "}"},
       {"password", true, false, std::nullopt}},
      // A third mode reads as "password" with the relay's invitations flag.
      {{200, R"({"registration":"invite","invites":true,"wake":true})"},
       {"password", true, false, std::nullopt}},
      {{500, R"({"registration":"open","invites":true})"}, {"password", false, false, std::nullopt}},
      {{200, "garbage"}, {"password", false, false, std::nullopt}},
  };
  for (const auto& c : cases) {
    ScriptedHttpServer server([&](const SeenRequest&) { return c.answer; });
    auto r = Block(http_->Info(ctx_, server.url()));
    EXPECT_FALSE(r.error.has_value()) << c.answer.body;
    EXPECT_EQ(r.info, c.want) << c.answer.body;
  }
}

TEST_F(RelayHttpTest, ErrorCodeIsReadFromTheFirstKilobyteOnly) {
  EXPECT_EQ(ReadErrorCode(R"({"error":"quota_exceeded"})"), "quota_exceeded");
  // The object takes 13 bytes, so the cut at 1024 falls in the trailing spaces and what remains is
  // still valid JSON.
  EXPECT_EQ(ReadErrorCode(R"({"error":"x"})" + std::string(5000, ' ')), "x");
  // The padding starts after 8 bytes and runs for 1100, so the cut at 1024 lands inside that
  // string. The remainder is broken JSON, and the code behind it is never seen.
  EXPECT_EQ(ReadErrorCode(R"({"pad":")" + std::string(1100, 'p') + R"(","error":"x"})"), "");
  EXPECT_EQ(ReadErrorCode(""), "");
  EXPECT_EQ(ReadErrorCode("<html>"), "");
  EXPECT_EQ(ReadErrorCode(R"({"error":5})"), "");

  // Through a whole call: a code past the first kilobyte is no code.
  ScriptedHttpServer server([](const SeenRequest&) -> CannedAnswer {
    return {403, R"({"pad":")" + std::string(3000, 'p') + R"(","error":"join_key_invalid"})"};
  });
  Status st = Block(http_->Register(ctx_, server.url(), "Laptop", ""));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().code(), "relay_unreachable");
}

TEST_F(RelayHttpTest, ReportTextIsCountedInCodePointsAfterTrimming) {
  ScriptedHttpServer server([](const SeenRequest&) -> CannedAnswer { return {204, ""}; });
  UseServer(server.url());
  std::string accented;
  // Each of these letters is one code point but two bytes in UTF-8. The text is exactly at the
  // limit of 1000 code points while taking 2000 bytes, so counting bytes would refuse it.
  for (int i = 0; i < 1000; ++i) accented += "é";
  EXPECT_TRUE(Block(http_->ReportDevice(ctx_, "abcdefghijklmnop", "other", "  " + accented + " \n")).ok());
  // One more letter makes 1001 code points. The count below stays at 1 because the refusal comes
  // before any request.
  Status st = Block(http_->ReportDevice(ctx_, "abcdefghijklmnop", "other", accented + "e"));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().code(), "report_text_too_long");
  EXPECT_EQ(server.count(), 1u);
}

TEST_F(RelayHttpTest, ObservedDialsOnlyThePinnedFamily) {
  ScriptedHttpServer v6(
      [](const SeenRequest&) -> CannedAnswer {
        return {200, R"({"ip":"2001:db8::7"})"};
      },
      "::1");
  UseServer(v6.url());
  auto r6 = Block(http_->Observed(ctx_, IpNetwork::kTcp6));
  ASSERT_TRUE(r6.ok()) << r6.error().text();
  EXPECT_EQ(*r6, "2001:db8::7");
  // The server address is IPv6: a tcp4 call cannot reach it at all.
  auto r4 = Block(http_->Observed(ctx_, IpNetwork::kTcp4));
  ASSERT_FALSE(r4.ok());
  EXPECT_EQ(r4.error().code(), "relay_unreachable");
  EXPECT_EQ(v6.count(), 1u);

  // The canned address is a valid IPv6 one, which Observed would accept for kTcp6. If the call
  // fell back to IPv4 it would succeed, so the error and the zero count together prove that the
  // other family is not dialled.
  ScriptedHttpServer v4([](const SeenRequest&) -> CannedAnswer { return {200, R"({"ip":"2001:db8::7"})"}; });
  UseServer(v4.url());
  auto r = Block(http_->Observed(ctx_, IpNetwork::kTcp6));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), "relay_unreachable");
  EXPECT_EQ(v4.count(), 0u);
}

TEST_F(RelayHttpTest, ACallWithoutAnswerEndsAtItsTimeOut) {
  ScriptedHttpServer server([](const SeenRequest&) -> CannedAnswer { return {200, "", "", true}; });
  runtime::testing::Slot<RelayInfoResult> done;
  // Started in the background instead of with Block, because the test thread has to advance the
  // clock while the call is waiting. The lambda refers to locals, so the test must not end before
  // the call does.
  asio::co_spawn(
      asio::make_strand(io_.executor()),
      [&]() -> asio::awaitable<void> { done.Set(co_await http_->Info(ctx_, server.url())); }, asio::detached);
  // Waits in real time, up to about 10 seconds, until the request has arrived. Advancing the clock
  // earlier could move it before the call has set its deadline, and the steps below would then
  // fall short of the time-out.
  for (int i = 0; i < 2000 && server.count() == 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(server.count(), 1u);
  // 4.9 s is just short of the 5 s kShortCallTimeout, so the call must still be waiting; the
  // further 100 ms reaches the limit exactly.
  clock_.Advance(4900ms);
  EXPECT_FALSE(done.WaitFor(50ms));
  clock_.Advance(100ms);
  auto r = done.Get();
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(r.error->code(), "relay_unreachable");
  EXPECT_EQ(RelayFailureReason(*r.error), "timeout") << r.error->text();
}

TEST_F(RelayHttpTest, ACallThatFindsNoRelaySaysWhy) {
  ScriptedHttpServer plain([](const SeenRequest&) -> CannedAnswer {
    return {502, "<html>bad gateway</html>"};
  });
  const std::string tls_to_plain = "https://127.0.0.1:" + std::to_string(plain.port());
  struct Case {
    std::string url;
    const char* reason;
  };
  const Case cases[] = {
      {DeadURL(), "refused"},
      // An address written without "http://" is reached over TLS, which a
      // plain relay does not speak.
      {tls_to_plain, "tls"},
  };
  for (const Case& c : cases) {
    auto r = Block(http_->Info(ctx_, c.url));
    ASSERT_TRUE(r.error.has_value()) << c.url;
    EXPECT_EQ(r.error->code(), "relay_unreachable") << c.url;
    EXPECT_EQ(RelayFailureReason(*r.error), c.reason) << r.error->text();
  }
  // Something answers, but not as a relay.
  Status st = Block(http_->Register(ctx_, plain.url(), "Laptop", ""));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().code(), "relay_unreachable");
  EXPECT_EQ(RelayFailureReason(st.error()), "answer") << st.error().text();
}

TEST_F(RelayHttpTest, LimitsAreCachedPerServerAndFreshnessInterval) {
  // Atomic because the test changes it while the script that reads it runs off the test thread,
  // which is blocked during each call.
  std::atomic<int> mode{0};  // 0: limits, 1: 404, 2: no resets_at
  auto script = [&](const SeenRequest&) -> CannedAnswer {
    if (mode == 1) return {404, ""};
    if (mode == 2) return {200, R"({"max_pipes":3,"resets_at":0})"};
    return {200, R"({"daily_quota_bytes":10,"max_pipes":3,"used_bytes":4,"resets_at":99})"};
  };
  ScriptedHttpServer a(script);
  ScriptedHttpServer b(script);
  auto limits = [&](const std::string& url) { return Block(http_->Limits(ctx_, url)); };

  auto first = limits(a.url());
  ASSERT_TRUE(first.has_value());
  // The answer is one flat JSON object, yet used_bytes is read from the result itself and the
  // quota from its nested limits, so this also checks how the fields are spread.
  EXPECT_EQ(first->used_bytes, 4);
  EXPECT_EQ(first->limits.daily_quota_bytes, 10);
  EXPECT_EQ(a.count(), 1u);
  // 30 s later: from the cache.
  clock_.Advance(30s);
  EXPECT_EQ(limits(a.url()), first);
  EXPECT_EQ(a.count(), 1u);
  // Past 60 s: fetched again; the relay now has no limits (404).
  mode = 1;
  clock_.Advance(31s);
  EXPECT_EQ(limits(a.url()), std::nullopt);
  EXPECT_EQ(a.count(), 2u);
  // Without limits the next fetch waits 10 minutes.
  clock_.Advance(599s);
  // 599 s is far past the 60 s that apply to real limits, so staying at 2 requests shows that the
  // longer interval is in use.
  EXPECT_EQ(limits(a.url()), std::nullopt);
  EXPECT_EQ(a.count(), 2u);
  mode = 0;
  // Brings the age to exactly 600 s, which already counts as stale: an entry is fresh while its
  // age is below the interval, not equal to it.
  clock_.Advance(1s);
  EXPECT_EQ(limits(a.url()), first);
  EXPECT_EQ(a.count(), 3u);
  // Another server: fetched at once, and resets_at 0 counts as no limits.
  mode = 2;
  EXPECT_EQ(limits(b.url()), std::nullopt);
  EXPECT_EQ(b.count(), 1u);
  // Back to the first: the cache was reset, so it is fetched again.
  mode = 0;
  // The clock has not moved since this server's last answer, so its value would still be fresh had
  // it been kept. The cache holds one server at a time, and switching back and forth costs a
  // request each time.
  EXPECT_EQ(limits(a.url()), first);
  EXPECT_EQ(a.count(), 4u);
}

TEST_F(RelayHttpTest, LimitsWithoutAnswerKeepTheCachedValue) {
  std::atomic<bool> hang{false};
  ScriptedHttpServer server([&](const SeenRequest&) -> CannedAnswer {
    if (hang) return {200, "", "", true};
    return {200, R"({"max_pipes":3,"used_bytes":4,"resets_at":99})"};
  });
  auto first = Block(http_->Limits(ctx_, server.url()));
  ASSERT_TRUE(first.has_value());
  hang = true;
  clock_.Advance(61s);
  runtime::testing::Slot<std::optional<protocol::DeviceLimits>> done;
  asio::co_spawn(
      asio::make_strand(io_.executor()),
      [&]() -> asio::awaitable<void> { done.Set(co_await http_->Limits(ctx_, server.url())); },
      asio::detached);
  for (int i = 0; i < 2000 && server.count() < 2; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(server.count(), 2u);
  // Ends the hanging request at its 5 s time-out. The caller then gets the old value, although
  // that is 66 s old and past its freshness.
  clock_.Advance(5s);
  EXPECT_EQ(done.Get(), first);
  // The failed fetch counts: nothing new is asked within a minute of its
  // start (5 s of which went by waiting for it).
  hang = false;
  // The second fetch began at 61 s and it is now 120 s, so its age is 59 s and one more second
  // would trigger a new request. Without dating failed fetches, every caller would wait for a
  // silent relay again.
  clock_.Advance(54s);
  EXPECT_EQ(Block(http_->Limits(ctx_, server.url())), first);
  EXPECT_EQ(server.count(), 2u);
}

TEST_F(RelayHttpTest, UnregisterFromRelayUsesTheStoredIdentityAndSettings) {
  // No identity: nothing to do, nothing asked.
  ScriptedHttpServer server([](const SeenRequest&) -> CannedAnswer { return {404, ""}; });
  EXPECT_TRUE(Block(UnregisterFromRelay(ctx_, dir_)).ok());
  EXPECT_EQ(server.count(), 0u);

  // UnregisterFromRelay gets just the folder, so the identity has to be on disk in the stored
  // form, under this name. The settings file is already there, written by the fixture's store.
  WriteAll(Path("identity.json"), json::EncodeIndented(identity_.Seeds()));
  // Registered at the server: removed there (404 counts as gone) and cleared.
  UseServer(server.url());
  EXPECT_TRUE(Block(UnregisterFromRelay(ctx_, dir_)).ok());
  ASSERT_EQ(server.count(), 1u);
  EXPECT_EQ(server.requests()[0].method, "DELETE");
  EXPECT_EQ(server.requests()[0].target, "/v1/device");
  EXPECT_TRUE(server.requests()[0].headers["Authorization"].starts_with("Vumo " + identity_.ID() + " "));
  // A new store reads the file again. The fixture's own store was not involved in the removal and
  // may still hold the old flag.
  auto after = NewSettingsStore(Path("settings.json"));
  ASSERT_TRUE(after->Init().ok());
  EXPECT_FALSE(after->Get().registered);
  // Not registered any more: nothing is asked.
  EXPECT_TRUE(Block(UnregisterFromRelay(ctx_, dir_)).ok());
  EXPECT_EQ(server.count(), 1u);

  // An unreadable identity is an error.
  WriteAll(Path("identity.json"), "{");
  // The device is no longer registered at this point, yet the call fails. The identity is
  // therefore read before the registered flag can end the call early, and a broken file is not
  // treated like a missing one.
  EXPECT_FALSE(Block(UnregisterFromRelay(ctx_, dir_)).ok());
}

}  // namespace
}  // namespace vumo::app::net

namespace vumo::app::net {
namespace {

// Uses EXPECT because ASSERT works only in functions that return void.
crypto::SelfSignedCert MustCert(const char* name) {
  auto c = crypto::MakeSelfSignedP256(name, std::chrono::system_clock::now());
  EXPECT_TRUE(c.ok());
  return std::move(*c);
}

TEST_F(RelayHttpTest, TlsChecksTheChainAndTheHostName) {
  auto good = MustCert("localhost");
  auto wrong_host = MustCert("wrong.example");
  auto address = MustCert("127.0.0.1");
  // Has the same name as the first certificate but is a separate one, so the untrusted case
  // differs from the passing case in trust alone.
  auto other = MustCert("localhost");
  struct Case {
    const char* name;
    const crypto::SelfSignedCert* served;
    const crypto::SelfSignedCert* trusted;
    const char* host;
    bool ok;
  };
  const Case cases[] = {
      {"trusted, right name", &good, &good, "localhost", true},
      {"trusted, wrong name", &wrong_host, &wrong_host, "localhost", false},
      {"right name, untrusted", &good, &other, "localhost", false},
      {"system roots only", &good, nullptr, "localhost", false},
      // An address is matched against the certificate's addresses, never
      // against its common name.
      {"address in the common name", &address, &address, "127.0.0.1", false},
  };
  for (const auto& c : cases) {
    ScriptedHttpServer server(
        [](const SeenRequest&) -> CannedAnswer {
          return {200, R"({"registration":"open"})"};
        },
        "127.0.0.1", c.served);
    // Without a trusted certificate the empty view selects the system roots, which do not contain
    // a certificate made just now.
    auto tls = NewRelayTls(c.trusted ? std::string_view(c.trusted->cert_pem) : std::string_view());
    ASSERT_TRUE(tls.ok()) << tls.error().text();
    // The TLS context is fixed when RelayHttp is built, so each case needs its own object instead
    // of the fixture's.
    RelayHttp h(identity_, settings_, clock_, *tls);
    std::string url = std::string("https://") + c.host + ":" + std::to_string(server.port());
    auto r = Block(h.Info(ctx_, url));
    if (c.ok) {
      EXPECT_FALSE(r.error.has_value()) << c.name << ": " << r.error->text();
      EXPECT_EQ(r.info.registration, "open") << c.name;
    } else {
      ASSERT_TRUE(r.error.has_value()) << c.name;
      EXPECT_EQ(r.error->code(), "relay_unreachable") << c.name;
      // Checks that the handshake failed before any HTTP was sent, so a request, with whatever it
      // carries, never reaches a server that did not prove its name.
      EXPECT_EQ(server.count(), 0u) << c.name;
    }
  }
}

TEST_F(RelayHttpTest, TrustThatDoesNotLoadIsRefused) {
  // The bad certificate is reported when the context is made, not at the first connection, and
  // does not quietly fall back to the system roots.
  auto tls = NewRelayTls("not a certificate");
  ASSERT_FALSE(tls.ok());
  EXPECT_EQ(tls.error().code(), "tls_invalid");
}

}  // namespace
}  // namespace vumo::app::net
