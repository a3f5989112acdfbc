#include <gtest/gtest.h>

#include <filesystem>

#include "app/core/peer_fixture.hpp"
#include "app/engine/engine.hpp"
#include "app/shares/registry.hpp"
#include "runtime/testing.hpp"

namespace vumo::app::shares {
namespace {

namespace fs = std::filesystem;

// The application object with the registry plugged in as the program does.
class AppSharesTest : public peertest::PeerAppTest {
 protected:
  static void WithShares(Wiring& w) {
    w.shares = [](App& a) { return NewShareStore(a.root() + "/" + kSharesFile); };
  }
};

TEST_F(AppSharesTest, TheRegistryIsKeptInTheDataRoot) {
  const std::string folder = Path("Pictures");
  fs::create_directories(folder);
  {
    auto app = Build(WithShares);
    ASSERT_TRUE(app);
    auto s = app->shares().Add(folder, {"dev"});
    ASSERT_TRUE(s.ok()) << s.error().text();
  }
  EXPECT_EQ(Mode(Path("root/shares.json")), 0600u);
  auto again = Build(WithShares);
  ASSERT_TRUE(again);
  auto list = again->shares().List();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list.front().path, folder);
  EXPECT_EQ(list.front().vumos, std::vector<std::string>{"dev"});
}

TEST_F(AppSharesTest, ADamagedRegistryStopsStartUp) {
  fs::create_directories(Path("root"));
  WriteAll(Path("root/shares.json"), "[{\"id\": ");
  App::Options o;
  o.wiring = FakeWiring();
  WithShares(o.wiring);
  auto made = App::New(Path("root"), log_, std::move(o));
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error().code(), "json_invalid");
}

class EmptyBody final : public BodyReader {
 public:
  boost::asio::awaitable<Result<std::size_t>> Read(std::span<std::uint8_t>) override {
    co_return std::size_t{0};
  }
};

// An upload into another device's share: the folder is checked here, the
// share by the other device.
TEST_F(AppSharesTest, UploadsIntoAnotherDevicesShareCheckTheFolder) {
  StartApp();
  peertest::Peer b = Linked("B");
  struct Case {
    std::string dir;
    std::string err;
  };
  const Case cases[] = {
      {"../x", "dest_invalid"},
      {"a//b", "dest_invalid"},
      {"aux", "dest_invalid"},
      // A good folder gets as far as the device's features (B never said hello).
      {"Photos/2024", "vumo_no_answer"},
      {"", "vumo_no_answer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    EmptyBody body;
    auto got = runtime::testing::BlockOn(
        io_.executor(),
        app_->engine().EnqueueUploadTo(b.id(), "a.jpg", "", "", ShareDest{"share1", c.dir}, body));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().code(), c.err);
  }
}

}  // namespace
}  // namespace vumo::app::shares
