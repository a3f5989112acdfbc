// The demonstration keeper of a headless server on a fake calendar: when it
// creates the reusable invitation, what "demo-invites.txt" holds, and the
// demo folder granted to joining devices.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/invites/store.hpp"
#include "app/invites/test_fakes.hpp"
#include "app/shares/registry.hpp"

namespace vumo::app::invites {
namespace {

using namespace std::chrono_literals;
using testing::StoreTest;

constexpr std::int64_t kThirtyDays = 30 * 86400;

class DemoTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    shares_ = shares::NewShareStore(Path("shares.json"));
    ASSERT_TRUE(shares_->Init().ok());
    folder_ = Path("demo");
    ASSERT_TRUE(std::filesystem::create_directory(folder_));
    store_ = NewStore();  // again, now with the shares and the demo folder
  }
  void Extend(InvitesDeps& d) override {
    d.shares = shares_.get();
    d.demo_share = [this] { return active_ ? folder_ : std::string(); };
    d.demo_file = DemoFile();
  }
  std::string DemoFile() const { return Path("demo-invites.txt"); }
  // The line the file holds for an invitation listed by the store.
  std::string Line(const InviteView& v, const std::string& expiry) {
    return expiry + "\t" + v.link + "\t" + v.code + "\n";
  }
  void Renew() { Block(store_->renewDemo(ctx_)); }

  std::shared_ptr<ShareStore> shares_;
  std::string folder_;
  bool active_ = true;
};

TEST_F(DemoTest, OutsideDemoModeNothingHappens) {
  active_ = false;
  Block(store_->RunDemo(ctx_));  // returns at once
  EXPECT_FALSE(std::filesystem::exists(DemoFile()));
  EXPECT_TRUE(relay_->creates().empty());
  store_->grantDemoShare("abcdefghijklmnop");
  EXPECT_TRUE(shares_->List().empty());
}

TEST_F(DemoTest, FirstTickCreatesOneReusableThirtyDayInvitationAndListsIt) {
  Renew();
  ASSERT_EQ(relay_->creates().size(), 1u);
  EXPECT_EQ(relay_->creates()[0].ttl_seconds, kThirtyDays);
  EXPECT_TRUE(relay_->creates()[0].reusable);
  auto open = store_->openMatching(false);
  ASSERT_EQ(open.size(), 1u);
  EXPECT_TRUE(open[0].reusable);
  EXPECT_EQ(ReadAll(DemoFile()), Line(open[0], "2030-01-31T00:00:00Z"));
  struct stat st {};
  ASSERT_EQ(::stat(DemoFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A second tick at once creates nothing and writes the same line.
  Renew();
  EXPECT_EQ(relay_->creates().size(), 1u);
  EXPECT_EQ(ReadAll(DemoFile()), Line(open[0], "2030-01-31T00:00:00Z"));
}

struct RenewCase {
  const char* name;
  std::int64_t relay_max_ttl;  // 0: the relay gives what is asked
  std::int64_t renew_after;    // seconds after the first creation of the first tick that renews
};

class DemoRenewTest : public DemoTest, public ::testing::WithParamInterface<RenewCase> {};

TEST_P(DemoRenewTest, RenewsWhenLessThanAQuarterOfTheLifetimeIsLeft) {
  relay_->max_ttl = GetParam().relay_max_ttl;
  const std::int64_t t0 = Now();
  Renew();
  ASSERT_EQ(relay_->creates().size(), 1u);
  SetNow(t0 + GetParam().renew_after - 1);
  Renew();
  EXPECT_EQ(relay_->creates().size(), 1u);
  SetNow(t0 + GetParam().renew_after);
  Renew();
  ASSERT_EQ(relay_->creates().size(), 2u);
  auto open = store_->openMatching(false);
  ASSERT_EQ(open.size(), 2u);
  EXPECT_GT(open[0].created_at, open[1].created_at);
  const std::string text = ReadAll(DemoFile());
  // Newest first.
  const std::size_t eol = text.find('\n');
  EXPECT_TRUE(text.substr(0, eol).ends_with("\t" + open[0].code)) << text;
  EXPECT_TRUE(text.substr(eol + 1).ends_with("\t" + open[1].code + "\n")) << text;
  // Once the older has expired it leaves the file, though still stored.
  SetNow(open[1].expires_at);
  Renew();
  EXPECT_EQ(relay_->creates().size(), 2u);
  const std::string later = ReadAll(DemoFile());
  EXPECT_EQ(later.find(open[1].code), std::string::npos);
  EXPECT_NE(later.find(open[0].code), std::string::npos);
  EXPECT_EQ(store_->openIDs().size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Lifetimes, DemoRenewTest,
                         ::testing::Values(RenewCase{"thirty days", 0, kThirtyDays - kThirtyDays / 4 + 1},
                                           RenewCase{"shorter from the relay", 86400, 86400 - 86400 / 4 + 1}),
                         [](const ::testing::TestParamInfo<RenewCase>& p) {
                           return std::string(p.param.relay_max_ttl ? "Short" : "Full");
                         });

TEST_F(DemoTest, FailuresAreLoggedAndRetriedAtTheNextTick) {
  // Not registered: nothing created, the file written empty.
  ASSERT_TRUE(settings_->SetRegistered(false).ok());
  Renew();
  EXPECT_TRUE(relay_->creates().empty());
  EXPECT_EQ(ReadAll(DemoFile()), "");
  ASSERT_TRUE(settings_->SetRegistered(true).ok());

  // The relay refuses.
  relay_->create_error = Error("relay_outdated");
  Renew();
  EXPECT_TRUE(sink_->Has({"level=INFO", "failed to create the demo invite", "relay_outdated"}));
  EXPECT_EQ(ReadAll(DemoFile()), "");
  relay_->create_error.reset();
  Renew();
  EXPECT_EQ(store_->openMatching(false).size(), 1u);

  // Revoked through the interface: a new one at the next tick.
  ASSERT_TRUE(Block(store_->Revoke(ctx_, store_->openMatching(false)[0].id)).ok());
  Renew();
  EXPECT_EQ(relay_->creates().size(), 3u);
  EXPECT_EQ(store_->openMatching(false).size(), 1u);

  // The file cannot be written.
  std::filesystem::remove(DemoFile());
  std::filesystem::create_directory(DemoFile());
  Renew();
  EXPECT_TRUE(sink_->Has({"level=ERROR", "failed to write the demo invites file"}));
}

TEST_F(DemoTest, KeeperRunsEveryMinuteUntilItsContextEnds) {
  auto ctx = runtime::Context::Root(clock_);
  runtime::testing::Slot<bool> ended;
  boost::asio::co_spawn(
      io_.executor(),
      [&]() -> boost::asio::awaitable<void> {
        co_await store_->RunDemo(ctx);
        ended.Set(true);
      },
      boost::asio::detached);
  ASSERT_TRUE(clock_.WaitForTimers(1));
  EXPECT_EQ(relay_->creates().size(), 1u);
  // 23 days later: the next tick renews.
  clock_.Advance(std::chrono::seconds(23 * 86400));
  ASSERT_TRUE(clock_.WaitForTimers(1));
  EXPECT_EQ(relay_->creates().size(), 2u);
  const std::string text = ReadAll(DemoFile());
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
  ctx.Cancel(Error("test_over"));
  EXPECT_TRUE(ended.Get());
}

TEST_F(DemoTest, GrantGivesReadAccessToTheDemoFolder) {
  store_->grantDemoShare("abcdefghijklmnop");
  store_->grantDemoShare("qrstuvwxyzabcdef");
  store_->grantDemoShare("abcdefghijklmnop");  // again: unchanged
  auto list = shares_->List();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].path, folder_);
  EXPECT_EQ(list[0].vumos, (std::vector<std::string>{"abcdefghijklmnop", "qrstuvwxyzabcdef"}));
  EXPECT_TRUE(list[0].writers.empty());

  // A folder that can no longer be shared: logged, nothing shared.
  folder_ = Path("gone");
  store_->grantDemoShare("abcdefghijklmnop");
  EXPECT_TRUE(sink_->Has({"level=ERROR", "failed to share the demo folder", "vumo=abcdefghijklmnop"}));
  EXPECT_EQ(shares_->List().size(), 1u);
}

}  // namespace
}  // namespace vumo::app::invites
