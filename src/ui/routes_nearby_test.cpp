// The nearby routes over a recording nearby service: what each step passes
// on, the answers to refusals and bad bodies, and uploads into the spool.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "ui/server_fixture.hpp"

namespace vumo::ui {
namespace {

namespace fs = std::filesystem;
using testing::ServerTest;

// Gives "" for a body that is not JSON, is not an object or has no "error" key, so a check on the
// code fails with a plain mismatch instead of an exception.
std::string ErrorOf(const LocalResponse& r) {
  auto v = json::Parse(r.body);
  if (!v.ok() || !v->is_object() || !v->contains("error")) return "";
  return (*v)["error"].get<std::string>();
}

// Notes every call; Link and Send answer what the test sets.
class RecordingNearby final : public app::Nearby {
 public:
  // Nothing sets this local event, so the wait can end only through ctx; the fake service stays
  // running for as long as its context does.
  boost::asio::awaitable<void> Run(runtime::Context ctx) override {
    runtime::Event never;
    (void)co_await never.Wait(ctx);
  }
  void Visible(const std::string& name, runtime::Duration d) override {
    // The lease is written in whole seconds, so the route's 15 second lease for the screen reads
    // "visible screen 15".
    Add("visible " + name + " " +
        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()));
  }
  void Hidden(const std::string& name) override { Add("hidden " + name); }
  void SetReceiving(bool on) override { Add(std::string("receive ") + (on ? "on" : "off")); }
  vumo::Status Link(const std::string& id) override {
    Add("link " + id);
    return answer;
  }
  void Answer(bool accept) override { Add(std::string("answer ") + (accept ? "yes" : "no")); }
  void Confirm(bool same) override { Add(std::string("confirm ") + (same ? "same" : "different")); }
  void Cancel() override { Add("cancel"); }
  // Joins the call into one line with the paths first and the tokens marked, so a target with path
  // /a and token t1 after it becomes "send", the target, "/a" and "token:t1". One string
  // comparison then covers the order as well as the values.
  vumo::Status Send(const std::string& target, const std::vector<std::string>& paths,
                    const std::vector<std::string>& tokens) override {
    std::string line = "send " + target;
    for (const auto& p : paths) line += " " + p;
    for (const auto& t : tokens) line += " token:" + t;
    Add(line);
    return answer;
  }
  boost::asio::awaitable<Result<std::string>> Spool(std::string name, app::BodyReader& body) override {
    std::string got;
    std::array<std::uint8_t, 4096> buf{};
    // Reads until a read of 0 bytes marks the end of the body. A failed read returns its error at
    // once and leaves no note, so a "spool" line means that the whole body arrived.
    for (;;) {
      auto n = co_await body.Read(buf);
      if (!n) co_return n.error();
      if (*n == 0) break;
      got.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    // Noted before the answer is looked at, so a refused upload still shows up in the calls.
    Add("spool " + name + " " + got);
    if (!answer.ok()) co_return answer.error();
    co_return std::string("00112233445566778899aabbccddeeff");
  }

  // Hands over the notes and empties the list in one step under the lock, so a check sees just the
  // calls made since the previous Take.
  std::vector<std::string> Take() {
    std::lock_guard lk(mu_);
    return std::exchange(calls_, {});
  }
  // Shared by Link, Send and Spool; it stays in force until the test sets it again, so a test sets
  // it before the request it is meant for.
  vumo::Status answer = Ok();

 private:
  void Add(std::string s) {
    std::lock_guard lk(mu_);
    calls_.push_back(std::move(s));
  }
  // Guards calls_: the send route runs the service on a worker, while Take is called from the
  // test's own code.
  std::mutex mu_;
  std::vector<std::string> calls_;
};

class NearbyRoutesTest : public ServerTest {
 protected:
  void Wire(app::Wiring& w) override {
    // Gives the application the fixture's own object, so the calls made by the routes can be read
    // back through nearby_.
    w.nearby = [this](app::App&) -> Result<std::shared_ptr<app::Nearby>> {
      return std::shared_ptr<app::Nearby>(nearby_);
    };
  }
  Result<LocalResponse> Post(const std::string& path, const std::string& body = "{}") {
    return Send("POST", path, body);
  }
  std::shared_ptr<RecordingNearby> nearby_ = std::make_shared<RecordingNearby>();
};

TEST_F(NearbyRoutesTest, EachStepReachesTheServiceAndAnswersNoContent) {
  struct Case {
    const char* path;
    const char* body;
    std::string call;
  };
  const Case cases[] = {
      {"/api/nearby/visible", "", "visible screen 15"},
      {"/api/nearby/visible?for=send", "", "visible send 15"},
      {"/api/nearby/visible?for=other", "", "visible screen 15"},
      {"/api/nearby/hidden?for=send", "", "hidden send"},
      {"/api/nearby/hidden", "", "hidden screen"},
      {"/api/nearby/receive", R"({"on":true})", "receive on"},
      {"/api/nearby/receive", R"({"on":false})", "receive off"},
      {"/api/nearby/link", R"({"id":"0123456789abcdef"})", "link 0123456789abcdef"},
      {"/api/nearby/answer", R"({"accept":true})", "answer yes"},
      {"/api/nearby/confirm", R"({"same":false})", "confirm different"},
      {"/api/nearby/cancel", "", "cancel"},
      {"/api/nearby/send", R"({"id":"0123456789abcdef","paths":["/a"],"tokens":["t1"]})",
       "send 0123456789abcdef /a token:t1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = Post(c.path, c.body);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->status, 204);
    // Comparing with a one-element list also proves that the route made exactly one call. Since
    // Take empties the list, the cases do not see one another's notes.
    EXPECT_EQ(nearby_->Take(), std::vector<std::string>{c.call});
  }
}

TEST_F(NearbyRoutesTest, RefusalsAndBadBodies) {
  nearby_->answer = Error("nearby_busy");
  for (const char* path : {"/api/nearby/link", "/api/nearby/send"}) {
    auto r = Post(path, R"({"id":"0123456789abcdef"})");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->status, 400) << path;
    EXPECT_EQ(ErrorOf(*r), "nearby_busy") << path;
  }
  // Drops the two refused calls noted above. The final check for an empty list then speaks for the
  // bad bodies and the unknown stage alone.
  nearby_->Take();
  for (const char* path : {"/api/nearby/receive", "/api/nearby/link", "/api/nearby/answer",
                           "/api/nearby/confirm", "/api/nearby/send"}) {
    // An array that is cut off cannot be parsed, so Decode answers with invalid_request before the
    // service is reached.
    auto r = Post(path, "[1");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->status, 400) << path;
    EXPECT_EQ(ErrorOf(*r), "invalid_request") << path;
  }
  // A stage that is gone starts nothing.
  auto gone = Post("/api/nearby/send", R"({"id":"0123456789abcdef","stage":"nope"})");
  ASSERT_TRUE(gone.ok());
  EXPECT_EQ(gone->status, 404);
  EXPECT_EQ(ErrorOf(*gone), "stage_unknown");
  EXPECT_TRUE(nearby_->Take().empty());
}

TEST_F(NearbyRoutesTest, AStagedSelectionFollowsTheRequestsPaths) {
  const std::string file = Path("files/a.txt");
  fs::create_directories(Path("files"));
  std::ofstream(file) << "x";
  auto staged = StageNow(R"({"paths":[")" + file + R"("]})");
  ASSERT_TRUE(staged.ok());
  ASSERT_EQ(staged->status, 200);
  const std::string id = (*json::Parse(staged->body))["id"].get<std::string>();
  // The request carries a path of its own and a stage. The expected line has /own first and the
  // staged file after it, which fixes the order in which chosenPaths joins them.
  auto r = Post("/api/nearby/send", R"({"id":"0123456789abcdef","paths":["/own"],"stage":")" + id + R"("})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 204);
  EXPECT_EQ(nearby_->Take(), std::vector<std::string>{"send 0123456789abcdef /own " + file});
}

TEST_F(NearbyRoutesTest, AnUploadIsSpooledUnderItsName) {
  // The %20 must reach the service as a space, while the body must arrive byte for byte without
  // being read as JSON.
  auto r = Post("/api/nearby/upload?name=photo%20one.jpg", "raw bytes");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 200);
  // The whole body is compared, including the newline that ends a JSON answer.
  EXPECT_EQ(r->body, "{\"token\":\"00112233445566778899aabbccddeeff\"}\n");
  EXPECT_EQ(nearby_->Take(), std::vector<std::string>{"spool photo one.jpg raw bytes"});
  nearby_->answer = Error("nearby_too_many");
  auto refused = Post("/api/nearby/upload?name=b", "x");
  ASSERT_TRUE(refused.ok());
  EXPECT_EQ(refused->status, 400);
  EXPECT_EQ(ErrorOf(*refused), "nearby_too_many");
}

}  // namespace
}  // namespace vumo::ui
