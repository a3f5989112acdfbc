#include "launch.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <regex>
#include <thread>

#include "app/common/test_tempdir.hpp"
#include "desktop/open.hpp"
#include "runtime/executor.hpp"
#include "runtime/testing.hpp"
#include "ui/server.hpp"
#include "uiinfo.hpp"

namespace vumo::cmd {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

TEST(AbsPathsTest, RelativeToTheWorkingDirectory) {
  std::string cwd(4096, '\0');
  ASSERT_NE(::getcwd(cwd.data(), cwd.size()), nullptr);
  cwd = cwd.c_str();
  EXPECT_EQ(absPaths({"/a/b", "x.txt", "./d/../e", "/c/./d/"}),
            (std::vector<std::string>{"/a/b", cwd + "/x.txt", cwd + "/e", "/c/d"}));
  EXPECT_TRUE(absPaths({}).empty());
}

// A serving instance inside the test: an application and the UI server on
// a loopback port, with "ui.json" written as start-up does.
class LaunchTest : public app::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    root_ = Path("root");
    record_ = Path("desktop.log");
    ::setenv(desktop::kRecordEnv, record_.c_str(), 1);
  }
  void TearDown() override {
    StopServer();
    ::unsetenv(desktop::kRecordEnv);
    TempDirTest::TearDown();
  }

  void StartServer() {
    auto log = std::make_shared<applog::Logger>(applog::StderrSink(), applog::Level::kWarn);
    app::App::Options o;
    o.workers = &workers_;
    auto made = app::App::New(root_, log, std::move(o));
    ASSERT_TRUE(made.ok()) << made.error().text();
    tcp::acceptor acc(io_.executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    addr_ = "127.0.0.1:" + std::to_string(acc.local_endpoint().port());
    ASSERT_TRUE(writeUIInfo(root_, {addr_, token_}).ok());
    ui::ServerConfig c;
    c.app = *made;
    c.token = token_;
    c.version = "test";
    c.log = log;
    c.quit = [this] { ctx_.Cancel(); };
    c.addr = addr_;
    server_ = ui::Server::New(std::move(c));
    ctx_ = runtime::Context::Root();
    served_.emplace();
    asio::co_spawn(
        asio::make_strand(io_.executor()),
        [this, acc = std::move(acc)]() mutable -> asio::awaitable<void> {
          served_->Set(co_await server_->Serve(ctx_, std::move(acc)));
        },
        asio::detached);
  }
  void StopServer() {
    if (!served_) return;
    ctx_.Cancel();
    EXPECT_TRUE(served_->Get().ok());
    served_.reset();
  }

  std::string root_;
  std::string record_;
  std::string token_ = std::string(48, 'c');
  std::string addr_;
  runtime::IoPool io_{4};
  runtime::WorkerPool workers_{2};
  std::shared_ptr<ui::Server> server_;
  runtime::Context ctx_ = runtime::Context::Background();
  std::optional<runtime::testing::Slot<Status>> served_;
};

TEST_F(LaunchTest, FindRunningNeedsAnAnsweringInstanceWithTheToken) {
  EXPECT_FALSE(findRunning(root_).has_value()) << "no ui.json";
  StartServer();
  auto found = findRunning(root_);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->addr, addr_);
  EXPECT_EQ(found->token, token_);

  ASSERT_TRUE(writeUIInfo(root_, {addr_, std::string(48, 'd')}).ok());
  EXPECT_FALSE(findRunning(root_).has_value()) << "a token the instance refuses";
  ASSERT_TRUE(writeUIInfo(root_, {"", token_}).ok());
  EXPECT_FALSE(findRunning(root_).has_value()) << "no address";
  ASSERT_TRUE(writeUIInfo(root_, {addr_, token_}).ok());
  StopServer();
  EXPECT_FALSE(findRunning(root_).has_value()) << "left behind by an instance that is gone";
}

TEST_F(LaunchTest, HandOffStagesAbsolutePathsThenFocuses) {
  StartServer();
  Running to{addr_, token_};
  WriteAll(Path("a"), "x");
  LaunchOptions send;
  send.command = "send";
  send.paths = {Path("a"), "rel/b"};
  ASSERT_TRUE(handOff(to, send).ok());
  std::string record = ReadAll(record_);
  // The page opens with a launch code in its address, never the token.
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      record, m, std::regex("open http://" + addr_ + "/\\?t=[0-9a-f]{32}&stage=([0-9a-f]{32})\n")))
      << record;
  EXPECT_EQ(record.find(token_), std::string::npos);
  std::string id = m[1];
  auto staged = server_->stages().Get(id);
  ASSERT_TRUE(staged.has_value());
  ASSERT_EQ(staged->size(), 2u);
  EXPECT_EQ((*staged)[0], Path("a"));
  EXPECT_EQ((*staged)[1], absPaths({"rel/b"})[0]);

  // In the background: staged, and the interface is not brought forward.
  send.background = true;
  std::filesystem::remove(record_);
  ASSERT_TRUE(handOff(to, send).ok());
  EXPECT_FALSE(Exists(record_));

  // A plain open only brings the interface forward.
  LaunchOptions open;
  ASSERT_TRUE(handOff(to, open).ok());
  const std::string opened = ReadAll(record_);
  EXPECT_TRUE(std::regex_match(opened, std::regex("open http://" + addr_ + "/\\?t=[0-9a-f]{32}\n")))
      << opened;
}

TEST_F(LaunchTest, HandOffFailsWhenTheStageCannotBeMade) {
  LaunchOptions send;
  send.command = "send";
  send.paths = {"/x"};
  // Nothing listens on a port taken and let go.
  unsigned short port;
  {
    tcp::acceptor probe(io_.executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = probe.local_endpoint().port();
  }
  auto st = handOff({"127.0.0.1:" + std::to_string(port), token_}, send);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().code(), "local_unreachable");
}

TEST_F(LaunchTest, QuitRunningStopsTheInstance) {
  quitRunning(root_);  // nothing runs: returns at once
  StartServer();
  ASSERT_TRUE(findRunning(root_).has_value());
  quitRunning(root_);
  EXPECT_FALSE(findRunning(root_).has_value());
  EXPECT_TRUE(served_->WaitFor(runtime::testing::kBound));
}

}  // namespace
}  // namespace vumo::cmd
