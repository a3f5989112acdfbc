/*
 * Sends requests to the photo backup routes of a running server and checks status codes, error
 * codes and JSON answers. The backup is the real one, while its target is an identity that exists
 * in the device book alone, so it stays offline throughout. The single test first collects
 * refusals with the backup off, then turns it on and walks through plan, marks and resend, each
 * step relying on the state the previous ones left.
 */
#include <gtest/gtest.h>

#include "app/backup/backup.hpp"
#include "protocol/identity.hpp"
#include "ui/server_fixture.hpp"

namespace vumo::ui {
namespace {

class BackupRoutesTest : public testing::ServerTest {
 protected:
  void Wire(app::Wiring& w) override {
    w.backup = [](app::App& a) { return app::backup::NewAppPhotoBackup(a); };
  }
  void SetUp() override {
    ServerTest::SetUp();
    // The target has to be in the book before the test, which later expects its name, Bureau, in
    // the status.
    auto id = protocol::NewIdentity();
    ASSERT_TRUE(id.ok());
    ASSERT_TRUE(app_->vumos().Add(id->Card("Bureau")).ok());
    target_ = id->ID();
  }
  static json::Value Body(const LocalResponse& r) {
    auto v = json::Parse(r.body);
    // A body that does not parse becomes a null value, which fails the comparisons instead of
    // ending the test.
    return v.ok() ? *v : json::Value();
  }

  std::string target_;
};

// Each refusal with the status its code calls for, then the routes' answers
// once the backup is on.
TEST_F(BackupRoutesTest, AnswersAndRefusals) {
  auto got = Send("GET", "/api/photobackup");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(Body(*got)["state"], "off");

  struct Case {
    std::string path, body;
    int status;
    std::string code;
  } cases[] = {
      {"/api/photobackup", R"({"enabled":true})", 400, "backup_vumo_invalid"},
      {"/api/photobackup", R"({"albums":["camera","holidays"]})", 400, "backup_albums_invalid"},
      {"/api/photobackup", R"({"enabled":"yes"})", 400, "invalid_request"},
      // No relay: the target cannot be asked for its shares.
      {"/api/photobackup", R"({"vumo_id":")" + target_ + R"(","dest":{"share":"s1","dir":""}})", 502,
       "backup_dest_unreachable"},
      {"/api/photobackup/upload?key=k1&name=a.jpg", "x", 400, "backup_disabled"},
      {"/api/photobackup/upload?key=&name=a.jpg", "x", 400, "backup_key_invalid"},
      {"/api/photobackup/plan", "[1]", 400, "invalid_request"},
  };
  // The backup is off for all of these. The empty key is still answered with backup_key_invalid,
  // so the key is checked before the switch.
  for (const Case& c : cases) {
    auto r = Send("POST", c.path, c.body);
    ASSERT_TRUE(r.ok()) << c.path;
    EXPECT_EQ(r->status, c.status) << c.path << " " << c.body;
    EXPECT_EQ(Body(*r)["error"], c.code) << c.path << " " << c.body;
  }

  got = Send("POST", "/api/photobackup", R"({"vumo_id":")" + target_ + R"(","enabled":true})");
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->status, 200) << got->body;
  json::Value st = Body(*got);
  EXPECT_EQ(st["enabled"], true);
  EXPECT_EQ(st["vumo_name"], "Bureau");
  EXPECT_EQ(st["albums"], json::Value::array({"camera"}));

  // The item's added time equals the backup's since, the earliest that should count, and it does:
  // pending is 1 although nothing may be uploaded yet.
  got = Send(
      "POST", "/api/photobackup/plan",
      R"({"device":{"access":"all","wifi":true,"charging":true},"items":[{"key":"k1","size":3,"added":)" +
          std::to_string(st["since"].get<std::int64_t>()) + R"(}],"counted":false,"total":0,"todo":0})");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->status, 200);
  json::Value plan = Body(*got);
  EXPECT_EQ(plan["state"], "waiting_vumo") << "the target is offline";
  EXPECT_EQ(plan["upload"], json::Value::array());
  EXPECT_EQ(plan["pending"], 1);

  got = Send("POST", "/api/photobackup/marks", R"({"keys":["k1"]})");
  ASSERT_TRUE(got.ok());
  // k1 was planned but not uploaded, so it has no mark.
  EXPECT_EQ(Body(*got), json::Value({{"marks", json::Value::object()}}));

  got = Send("POST", "/api/photobackup/resend");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(Body(*got)["pending"], 0);
}

}  // namespace
}  // namespace vumo::ui
