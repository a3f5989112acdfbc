// The login of headless mode, its limiter, the guest pairing routes and the
// share root's rule for local paths.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "applog/memory_sink.hpp"
#include "ui/password.hpp"
#include "ui/server.hpp"
#include "ui/server_fixture.hpp"

namespace vumo::ui {
namespace {

namespace fs = std::filesystem;
using testing::Headers;
using testing::kToken;
using testing::ServerTest;

// "correct horse", 1000 rounds (the key computed by an independent script).
const std::string kLine =
    "pbkdf2-sha256$1000$00112233445566778899aabbccddeeff$"
    "4c5805526868c915a4cba43d75ec6b0a07152bb7b9ca30501c96ea0f91886829";

std::string ErrorOf(const testing::Reply& r) {
  auto v = json::Parse(r.body);
  if (!v.ok() || !v->is_object() || !v->contains("error")) return "";
  return (*v)["error"].get<std::string>();
}

std::string LoginBody(const std::string& password) { return json::Dump(json::Value{{"password", password}}); }

class LoginTest : public ServerTest {
 protected:
  void Tweak(ServerConfig& c) override {
    c.log = std::make_shared<applog::Logger>(sink_, applog::Level::kInfo);
    c.headless = Headless{kLine, ""};
  }
  std::optional<testing::Reply> Login(const std::string& password, Headers extra = {{kGuardHeader, "1"}}) {
    extra.emplace_back("Host", "nas.example");
    extra.emplace_back("Content-Type", "application/json");
    return Ask("POST", "/api/login", extra, LoginBody(password));
  }
  std::shared_ptr<applog::MemorySink> sink_ = std::make_shared<applog::MemorySink>();
};

TEST_F(LoginTest, RightPasswordGivesTheSessionCookieAndWrongOnesAreRefused) {
  struct Refused {
    std::string what;
    Headers headers;
    std::string body;
    int status;
    std::string error;
  } refused[] = {
      {"no forgery header", {}, LoginBody("correct horse"), 403, "csrf"},
      {"forgery header 2", {{kGuardHeader, "2"}}, LoginBody("correct horse"), 403, "csrf"},
      {"a token header is no forgery header",
       {{kTokenHeader, kToken}},
       LoginBody("correct horse"),
       403,
       "csrf"},
      {"not JSON", {{kGuardHeader, "1"}}, "correct horse", 400, "invalid_request"},
      {"password not a text", {{kGuardHeader, "1"}}, R"({"password":12345678})", 400, "invalid_request"},
      {"no password", {{kGuardHeader, "1"}}, "{}", 401, "login_invalid"},
      {"wrong password", {{kGuardHeader, "1"}}, LoginBody("correct horsE"), 401, "login_invalid"},
  };
  for (const Refused& c : refused) {
    Headers h = c.headers;
    h.emplace_back("Host", "nas.example");
    auto r = Ask("POST", "/api/login", h, c.body);
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->status, c.status) << c.what;
    EXPECT_EQ(ErrorOf(*r), c.error) << c.what;
    EXPECT_FALSE(r->has("set-cookie")) << c.what;
  }
  auto ok = Login("correct horse");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 204);
  EXPECT_EQ(ok->body, "");
  const std::string session = server_->sessionValue();
  EXPECT_EQ(ok->header("set-cookie"),
            "vumo_session=" + session + "; Path=/; Max-Age=2592000; HttpOnly; SameSite=Strict");

  // The cookie opens the guarded routes; without it they stay shut.
  const Headers with_cookie = {{"Host", "nas.example"}, {"Cookie", "vumo_session=" + session}};
  auto state = Ask("GET", "/api/state", with_cookie);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->status, 200);
  auto lost = Ask("GET", "/api/state", {{"Host", "nas.example"}});
  ASSERT_TRUE(lost);
  EXPECT_EQ(lost->status, 401);
  auto page = Ask("GET", "/", with_cookie);
  ASSERT_TRUE(page);
  EXPECT_NE(page->body.find("<title>t</title>"), std::string::npos) << page->body;

  // Each refusal is logged, never with the password.
  const std::string log = sink_->Text();
  std::size_t refusals = 0;
  for (std::size_t at = log.find("ui login refused"); at != std::string::npos;
       at = log.find("ui login refused", at + 1))
    ++refusals;
  EXPECT_EQ(refusals, 2u) << log;
  EXPECT_EQ(log.find("correct horsE"), std::string::npos) << log;
  EXPECT_EQ(log.find("correct horse"), std::string::npos) << log;
}

TEST_F(LoginTest, TenFailuresWithinTenMinutesStopEveryAttempt) {
  for (int i = 0; i < 9; ++i) {
    auto r = Login("wrong password " + std::to_string(i));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 401) << i;
  }
  // The tenth attempt is still checked.
  auto tenth = Login("wrong password 9");
  ASSERT_TRUE(tenth);
  EXPECT_EQ(tenth->status, 401);
  EXPECT_EQ(ErrorOf(*tenth), "login_invalid");
  // From now on even the right password is not looked at.
  auto right = Login("correct horse");
  ASSERT_TRUE(right);
  EXPECT_EQ(right->status, 429);
  EXPECT_EQ(ErrorOf(*right), "login_rate_limited");
  EXPECT_FALSE(right->has("set-cookie"));
  // The forgery guard still comes first.
  auto forged = Login("correct horse", {});
  ASSERT_TRUE(forged);
  EXPECT_EQ(forged->status, 403);
  // The body is not even read: one that is no JSON, one of 110,000 keys
  // and one that never comes get the refusal at once.
  std::string many = "{";
  for (int i = 0; i < 110'000; ++i) {
    std::string key;
    for (int v = i;; v /= 26) {
      key += static_cast<char>('a' + v % 26);
      if (v < 26) break;
    }
    many += (i ? ",\"" : "\"") + key + "\":0";
  }
  many += R"(,"password":"correct horse"})";
  ASSERT_LT(many.size(), kMaxRequestBody);
  for (const std::string& body : {std::string("correct horse"), many}) {
    auto r = Ask("POST", "/api/login", {{"Host", "nas.example"}, {kGuardHeader, "1"}}, body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 429);
    EXPECT_EQ(ErrorOf(*r), "login_rate_limited");
  }
  testing::RawConn never(port_, 5);
  ASSERT_TRUE(never.Send(
      "POST /api/login HTTP/1.1\r\nHost: nas.example\r\nX-Vumo: 1\r\nContent-Length: 100\r\n\r\n"));
  auto unread = never.Read();
  ASSERT_TRUE(unread);
  EXPECT_EQ(unread->status, 429);

  clock_.Advance(kLoginWindow);
  auto later = Login("correct horse");
  ASSERT_TRUE(later);
  EXPECT_EQ(later->status, 204);
}

TEST_F(LoginTest, BodiesThatAreNotAPasswordCountForNothing) {
  // Ten malformed bodies in a row: none is a failed guess.
  for (int i = 0; i < 10; ++i) {
    auto r = Ask("POST", "/api/login", {{"Host", "nas.example"}, {kGuardHeader, "1"}}, "{\"password\":");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << i;
  }
  // A chunked body with a trailer field longer than the HTTP library's
  // field store, sent without any login: dropped, and the server goes on.
  testing::RawConn c(port_);
  const std::string body = LoginBody("correct horse");
  char size[32];
  std::snprintf(size, sizeof size, "%zx", body.size());
  ASSERT_TRUE(c.Send(
      "POST /api/login HTTP/1.1\r\nHost: nas.example\r\nX-Vumo: 1\r\nTransfer-Encoding: chunked\r\n\r\n" +
      std::string(size) + "\r\n" + body + "\r\n0\r\nX-Pad: " + std::string(65534, 'a') + "\r\n\r\n"));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 204);
}

// Every slot taken by clients without credentials that stall: half were
// refused and keep their body coming, half stall inside a login body.
TEST_F(LoginTest, StalledClientsWithoutCredentialsNeverKeepTheOwnerOut) {
  std::vector<std::unique_ptr<testing::RawConn>> stalled;
  for (std::size_t i = 0; i < kMaxConnections; ++i) {
    auto c = std::make_unique<testing::RawConn>(port_);
    const bool refused = i % 2 == 0;
    const std::string target = refused ? "/api/stage" : "/api/login";
    ASSERT_TRUE(c->Send("POST " + target + " HTTP/1.1\r\nHost: nas.example\r\nX-Vumo: 1\r\n" +
                        "Content-Length: 65536\r\n\r\n{\"pa"));
    if (refused) {
      auto r = c->Read();
      ASSERT_TRUE(r) << i;
      ASSERT_EQ(r->status, 401) << i;
    }
    stalled.push_back(std::move(c));
  }
  // The owner, with the session cookie, is served each time.
  const Headers owner = {{"Host", "nas.example"}, {"Cookie", "vumo_session=" + server_->sessionValue()}};
  for (int i = 0; i < 3; ++i) {
    auto r = Ask("GET", "/api/state", owner);
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->status, 200) << i;
  }
}

TEST_F(LoginTest, GuestPairingRoutesNeedNoLoginButTheForgeryHeader) {
  const Headers bare = {{"Host", "nas.example"}};
  const Headers guarded = {{"Host", "nas.example"}, {kGuardHeader, "1"}};
  for (const char* method : {"GET", "POST"}) {
    auto r = Ask(method, "/api/guest/pair", bare);
    ASSERT_TRUE(r) << method;
    EXPECT_EQ(r->status, 403) << method;
    EXPECT_EQ(ErrorOf(*r), "csrf") << method;
  }
  auto status = Ask("GET", "/api/guest/pair", guarded);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, 200);
  EXPECT_EQ(status->body, "{\"state\":\"idle\"}\n");
  EXPECT_EQ(status->header("cache-control"), "no-store");
  // This application object has no code pairing: the refusal is a conflict.
  auto start = Ask("POST", "/api/guest/pair", guarded);
  ASSERT_TRUE(start);
  EXPECT_EQ(start->status, 409);
  EXPECT_EQ(ErrorOf(*start), "relay_offline");
  EXPECT_FALSE(sink_->Has({"guest pairing opened"}));
}

TEST_F(ServerTest, TheDesktopHasNoLoginGuestPairingOrFolderBrowser) {
  for (const char* target : {"/api/login", "/api/guest/pair", "/api/browse/mkdir"}) {
    auto r = Ask("POST", target, WithToken(), std::string("{}"));
    ASSERT_TRUE(r) << target;
    EXPECT_EQ(r->status, 404) << target;
  }
  auto browse = Ask("GET", "/api/browse", WithToken());
  ASSERT_TRUE(browse);
  EXPECT_EQ(browse->status, 404);
}

TEST(SessionValueTest, ChangesWithThePasswordLineAndTheToken) {
  auto value = [](const std::string& token, const std::string& line) {
    ServerConfig c;
    c.token = token;
    c.headless = Headless{line, ""};
    return Server::New(std::move(c))->sessionValue();
  };
  const std::string base = value(kToken, kLine);
  EXPECT_EQ(base, value(kToken, kLine)) << "the same on every start";
  EXPECT_NE(base, value(kToken, kLine + "0"));
  EXPECT_NE(base, value(std::string(48, 'f'), kLine));
}

class SharePathsTest : public app::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    fs::create_directories(Path("share/inside"));
    fs::create_directories(Path("outside/deep"));
    std::ofstream(Path("share/file")) << "x";
    fs::create_symlink(Path("outside/deep"), Path("share/escape"));
    fs::create_symlink(Path("share/inside"), Path("share/linked"));
    fs::create_symlink("inside", Path("share/relative-link"));
    fs::create_symlink(Path("share"), Path("outside/into-share"));
    fs::create_directories(Path("share/inside/deeper"));
    fs::create_symlink(Path("share/inside/deeper"), Path("share/deep-link"));
  }
  bool Allowed(const std::string& share_root, const std::string& path) {
    ServerConfig c;
    c.headless = Headless{kLine, share_root};
    return Server::New(std::move(c))->allowedPath(path);
  }
};

TEST_F(SharePathsTest, PathsAreJudgedWhereTheyReallyLead) {
  const std::string root = Path("share");
  struct Case {
    std::string path;
    bool allowed;
  } cases[] = {
      {root, true},
      {root + "/", true},
      {root + "/inside", true},
      {root + "/inside/not-yet/file", true},  // judged by its nearest existing folder
      {root + "/linked/not-yet", true},       // a link that stays inside
      {root + "/relative-link/x", true},
      {Path("outside/into-share/inside"), true},  // a link from outside into the root
      {root + "/inside/../inside/new", true},
      {root + "/escape", false},
      {root + "/escape/not-yet/file", false},  // not created yet, under a link that leaves
      {root + "/../outside", false},
      {root + "d", false},  // a sibling whose name begins like the root's
      {Path("outside"), false},
      {Path(""), false},
      // Paths are cleaned lexically before anything is looked up, as the
      // routes use them: ".." undoes the element before it, link or not.
      {root + "/escape/../deep", true},
      {root + "/escape/..", true},
      {root + "/new/../inside", true},
      // share/deep-link/../.. is the share itself for the kernel, which
      // follows the link first, and the share's parent once cleaned.
      {root + "/deep-link/../../outside", false},
      {root + std::string("\0/../outside", 12), false},  // the system would read up to the NUL
      {root + "/file/x", false},                         // below a file: not a path that can exist
      {"", false},
      {" \t", false},
  };
  for (const Case& c : cases) EXPECT_EQ(Allowed(root, c.path), c.allowed) << c.path;
  // A share root given through a link is the folder it names.
  fs::create_symlink(root, Path("share-link"));
  EXPECT_TRUE(Allowed(Path("share-link"), root + "/inside"));
  EXPECT_FALSE(Allowed(Path("share-link"), Path("outside")));
  // Without a share root every path is allowed.
  EXPECT_TRUE(Allowed("", "/etc"));
  EXPECT_TRUE(Allowed("", ""));
}

TEST_F(SharePathsTest, ResolveExistingCleansFollowsLinksAndKeepsTheMissingTail) {
  const std::string real = fs::canonical(Path("")).string();
  EXPECT_EQ(ResolveExisting(Path("share/linked/a/b")), real + "/share/inside/a/b");
  EXPECT_EQ(ResolveExisting(Path("share/escape/../x")), real + "/share/x");
  EXPECT_EQ(ResolveExisting(Path("share//./inside/")), real + "/share/inside");
  EXPECT_EQ(ResolveExisting("/"), "/");
  EXPECT_EQ(ResolveExisting(Path("share/new/../x")), real + "/share/x");
  EXPECT_EQ(ResolveExisting(Path("share") + std::string("\0x", 2)), std::nullopt);
  EXPECT_EQ(ResolveExisting(Path("share/file/x")), std::nullopt);
  const std::string cwd = fs::current_path().string();
  EXPECT_EQ(ResolveExisting("no-such-name-here"), fs::canonical(cwd).string() + "/no-such-name-here");
}

}  // namespace
}  // namespace vumo::ui
