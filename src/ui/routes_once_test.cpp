#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "app/once/once.hpp"
#include "app/pairing/pairing.hpp"
#include "seal/once.hpp"
#include "ui/server_fixture.hpp"

namespace vumo::ui {
namespace {

namespace fs = std::filesystem;
using testing::ServerTest;

// Gives "" when the body holds no error, which is also what the table expects for its 204 cases.
std::string ErrorOf(const LocalResponse& r) {
  auto v = json::Parse(r.body);
  if (!v.ok() || !v->is_object() || !v->contains("error")) return "";
  return (*v)["error"].get<std::string>();
}

// The application object with the real one-time transfers (and code
// pairing), without a relay: what the routes pass on and what they answer.
class OnceRoutesTest : public ServerTest {
 protected:
  void Wire(app::Wiring& w) override {
    w.pairing = [](app::App& a) { return app::pairing::NewAppPairing(a); };
    w.once = [](app::App& a) { return app::once::NewAppOnce(a); };
  }
  Result<LocalResponse> Post(const std::string& path, std::optional<std::string> body = std::nullopt) {
    return Send("POST", path, std::move(body));
  }
};

TEST_F(OnceRoutesTest, EachRouteAnswersWithTheServicesCode) {
  const std::string file = Path("a.txt");
  std::ofstream(file) << "hello";
  // A well-formed code that the service accepts as such, so a request with it gets past the code
  // checks and fails on registration.
  auto typo = seal::FormatOnceCode("1234", "56789012");
  ASSERT_TRUE(typo.ok());
  std::string wrong = *typo;
  // Changes the last digit while keeping it a digit: 4 becomes 5 and 9 wraps to 0. The form stays
  // right, so the service must answer once_code_typo and not once_code_invalid.
  wrong.back() = wrong.back() == '9' ? '0' : static_cast<char>(wrong.back() + 1);
  struct Case {
    std::string path;
    std::string body;
    int status;
    std::string error;
  };
  // The device is not registered yet, so the table also fixes the order of the checks: a bad code,
  // a missing file or an unknown token is reported ahead of not_registered. A body of the wrong
  // type fails even earlier, in Decode.
  const std::vector<Case> cases = {
      {"/api/once/receive", R"({"code":"12-34"})", 400, "once_code_invalid"},
      {"/api/once/receive", R"({"code":")" + wrong + R"("})", 400, "once_code_typo"},
      {"/api/once/receive", R"({"code":")" + *typo + R"("})", 400, "not_registered"},
      {"/api/once/receive", R"({"code":12})", 400, "invalid_request"},
      {"/api/once/send", R"({"paths":[")" + file + R"("],"stage":"nope"})", 404, "stage_unknown"},
      {"/api/once/send", R"({"paths":[")" + file + R"("]})", 400, "not_registered"},
      {"/api/once/send", R"({"paths":[")" + Path("missing") + R"("]})", 400, "nearby_source"},
      {"/api/once/send", R"({"tokens":["unknown"]})", 400, "nearby_source"},
      {"/api/once/answer", R"({"accept":true})", 204, ""},
      {"/api/once/answer", R"({"accept":"yes"})", 400, "invalid_request"},
      {"/api/once/link", "", 204, ""},
      {"/api/once/cancel", "", 204, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body);
    auto r = c.body.empty() ? Post(c.path) : Post(c.path, c.body);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(ErrorOf(*r), c.error);
  }
  // Registered, a send starts a session that the state record shows.
  ASSERT_TRUE(app_->settings().SetRegistered(true).ok());
  auto r = Post("/api/once/send", R"({"paths":[")" + file + R"("]})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 204) << r->body;
  auto state = Send("GET", "/api/state");
  ASSERT_TRUE(state.ok());
  auto v = json::Parse(state->body);
  ASSERT_TRUE(v.ok());
  ASSERT_TRUE(v->contains("once"));
  EXPECT_EQ((*v)["once"]["role"].get<std::string>(), "sender");
  EXPECT_EQ((*v)["once"]["files"][0]["name"].get<std::string>(), "a.txt");
  // The same code answered not_registered above. Now the open send session gets in first, so a
  // device has one one-time session at a time.
  auto again = Post("/api/once/receive", R"({"code":")" + *typo + R"("})");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(ErrorOf(*again), "once_busy");
  auto cancel = Post("/api/once/cancel");
  ASSERT_TRUE(cancel.ok());
  EXPECT_EQ(cancel->status, 204);
}

// Headless mode is set through Tweak, with a share folder that is created beforehand.
class HeadlessOnceRoutesTest : public OnceRoutesTest {
 protected:
  void Tweak(ServerConfig& c) override {
    fs::create_directories(Path("share"));
    c.headless = Headless{"", Path("share")};
  }
};

TEST_F(HeadlessOnceRoutesTest, SendingAndReceivingAreDesktopOnly) {
  for (const char* path : {"/api/once/send", "/api/once/receive"}) {
    // The code 1234 is too short and the send has no files, yet both answer 403: the mode is
    // checked before the content of the request.
    auto r = Post(path, R"({"code":"1234"})");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->status, 403) << path;
    EXPECT_EQ(ErrorOf(*r), "unavailable_on_server") << path;
  }
  for (const char* path : {"/api/once/answer", "/api/once/link", "/api/once/cancel"}) {
    // These steps stay open on a headless server and answer 204 even though no session exists.
    auto r = Post(path, R"({"accept":false})");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->status, 204) << path;
  }
}

}  // namespace
}  // namespace vumo::ui
