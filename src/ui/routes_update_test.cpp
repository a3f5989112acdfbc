#include <gtest/gtest.h>

#include "ui/server_fixture.hpp"

namespace vumo::ui {
namespace {

using testing::ServerTest;

// Gives "" for a body that is no JSON object or has no "error", so a wrong body fails the
// comparison instead of the lookup.
std::string ErrorOf(const LocalResponse& r) {
  auto v = json::Parse(r.body);
  if (!v.ok() || !v->is_object() || !v->contains("error")) return "";
  return (*v)["error"].get<std::string>();
}

// The routes in front of an updater whose Start answers what the test sets.
class UpdateRoutesTest : public ServerTest {
 protected:
  void Tweak(ServerConfig& c) override {
    if (!with_updater_) return;
    c.update_status = [this] {
      std::lock_guard lk(mu_);
      return json::Value{{"state", state_}, {"manual", false}};
    };
    // Counts refused starts too; the state moves to "downloading" only when nothing refuses.
    c.update_start = [this]() -> Status {
      std::lock_guard lk(mu_);
      ++starts_;
      if (!refusal_.empty()) return Error(refusal_);
      state_ = "downloading";
      return Ok();
    };
    c.update_poke = [this] { ++pokes_; };
  }

  bool with_updater_ = true;
  std::mutex mu_;
  std::string state_ = "available";
  std::string refusal_;
  int starts_ = 0;
  std::atomic<int> pokes_{0};
};

TEST_F(UpdateRoutesTest, StartingAnswers202WithTheStateOr409WithTheRefusal) {
  for (const char* code : {"update_busy", "update_manual", "update_unavailable"}) {
    SCOPED_TRACE(code);
    {
      // The lock ends before Send, because update_start takes the same mutex while the request is
      // served.
      std::lock_guard lk(mu_);
      refusal_ = code;
    }
    auto r = Send("POST", "/api/update");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->status, 409);
    EXPECT_EQ(ErrorOf(*r), code);
  }
  {
    std::lock_guard lk(mu_);
    refusal_.clear();
  }
  auto r = Send("POST", "/api/update");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 202);
  auto state = json::Parse(r->body);
  ASSERT_TRUE(state.ok()) << r->body;
  EXPECT_EQ((*state)["update"]["state"], "downloading");
  std::lock_guard lk(mu_);
  // Three refusals and one accepted start make 4.
  EXPECT_EQ(starts_, 4);
}

TEST_F(UpdateRoutesTest, ACheckRequestPokesTheUpdater) {
  for (int i = 1; i <= 2; ++i) {
    auto r = Send("POST", "/api/update/check");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->status, 204);
    EXPECT_EQ(pokes_.load(), i);
  }
  // Behind the guard like every route.
  auto anon = Send("POST", "/api/update/check", std::nullopt, "");
  ASSERT_TRUE(anon.ok());
  EXPECT_EQ(anon->status, 401);
  // Still 2: the 401 came before the handler could poke.
  EXPECT_EQ(pokes_.load(), 2);
}

class NoUpdaterRoutesTest : public UpdateRoutesTest {
 protected:
  void SetUp() override {
    // Tweak reads this flag, so it is cleared before the base SetUp.
    with_updater_ = false;
    UpdateRoutesTest::SetUp();
  }
};

TEST_F(NoUpdaterRoutesTest, WithoutAnUpdaterNothingIsOffered) {
  auto r = Send("POST", "/api/update");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 409);
  EXPECT_EQ(ErrorOf(*r), "update_unavailable");
  auto check = Send("POST", "/api/update/check");
  ASSERT_TRUE(check.ok());
  EXPECT_EQ(check->status, 204);
  auto state = Send("GET", "/api/state");
  ASSERT_TRUE(state.ok());
  auto v = json::Parse(state->body);
  ASSERT_TRUE(v.ok());
  EXPECT_TRUE((*v)["update"].is_null());
}

}  // namespace
}  // namespace vumo::ui
