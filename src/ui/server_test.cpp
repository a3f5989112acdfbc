#include "ui/server.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <regex>
#include <thread>

#include "app/common/test_tempdir.hpp"
#include "desktop/open.hpp"
#include "runtime/executor.hpp"
#include "runtime/testing.hpp"
#include "ui/client.hpp"

namespace vumo::ui {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using runtime::testing::Slot;

class ServerTest : public app::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    record_ = Path("desktop.log");
    ::setenv(desktop::kRecordEnv, record_.c_str(), 1);
    log_ = std::make_shared<applog::Logger>(applog::StderrSink(), applog::Level::kInfo);
    app::App::Options o;
    o.clock = &clock_;
    o.workers = &workers_;
    auto made = app::App::New(Path("root"), log_, std::move(o));
    ASSERT_TRUE(made.ok()) << made.error().text();
    app_ = *made;

    tcp::acceptor acc(io_.executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    addr_ = "127.0.0.1:" + std::to_string(acc.local_endpoint().port());
    ServerConfig c;
    c.app = app_;
    c.token = std::string(48, 'a');
    c.version = "1.2.3";
    c.log = log_;
    c.quit = [this] { quit_.Set(true); };
    c.addr = addr_;
    c.clock = &clock_;
    server_ = Server::New(std::move(c));
    ctx_ = runtime::Context::Root(clock_);
    asio::co_spawn(
        asio::make_strand(io_.executor()),
        [this, acc = std::move(acc)]() mutable -> asio::awaitable<void> {
          served_.Set(co_await server_->Serve(ctx_, std::move(acc)));
        },
        asio::detached);
  }
  void TearDown() override {
    ctx_.Cancel(Error("test_over"));
    EXPECT_TRUE(served_.WaitFor(runtime::testing::kBound));
    ::unsetenv(desktop::kRecordEnv);
    TempDirTest::TearDown();
  }

  Result<LocalResponse> Send(std::string method, std::string path, std::optional<std::string> body = {},
                             std::string token = std::string(48, 'a')) {
    LocalRequest r;
    r.method = std::move(method);
    r.path = std::move(path);
    r.body = std::move(body);
    r.token = std::move(token);
    r.timeout = 20s;
    return SendLocal(addr_, r);
  }

  // Waits until a stage collects and its window's timer is armed.
  void AwaitStage() {
    for (int i = 0; i < 4000; ++i) {
      if (server_->stages().collecting() && clock_.PendingTimers() >= 1) return;
      std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << "no stage is collecting";
  }
  // Sends a stage request and closes the stage window once it is open.
  Result<LocalResponse> StageNow(const std::string& body) {
    Slot<Result<LocalResponse>> got;
    std::thread t([&] { got.Set(Send("POST", "/api/stage", body)); });
    AwaitStage();
    clock_.Advance(kStageWindow);
    t.join();
    return got.Get();
  }

  runtime::FakeClock clock_;
  runtime::IoPool io_{4};
  runtime::WorkerPool workers_{2};
  std::string record_;
  std::shared_ptr<applog::Logger> log_;
  std::shared_ptr<app::App> app_;
  std::string addr_;
  std::shared_ptr<Server> server_;
  runtime::Context ctx_ = runtime::Context::Background();
  Slot<Status> served_;
  Slot<bool> quit_;
};

TEST_F(ServerTest, StateNeedsTheToken) {
  auto ok = Send("GET", "/api/state");
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  EXPECT_EQ(ok->status, 200);
  auto v = json::Parse(ok->body);
  ASSERT_TRUE(v.ok()) << ok->body;
  EXPECT_EQ((*v)["version"], "1.2.3");
  EXPECT_EQ((*v)["me"]["id"], app_->identity().ID());
  EXPECT_EQ((*v)["settings"]["device_name"], app_->settings().Get().device_name);
  EXPECT_EQ((*v)["relay"]["status"], "offline");
  EXPECT_EQ((*v)["server"], false);

  struct Case {
    std::string token;
    int status;
  };
  const Case cases[] = {
      {"", 401},
      {std::string(48, 'b'), 401},
      {std::string(47, 'a'), 401},
      {std::string(49, 'a'), 401},
  };
  for (const Case& c : cases) {
    auto r = Send("GET", "/api/state", std::nullopt, c.token);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->status, c.status) << c.token;
    EXPECT_EQ(r->body, "{\"error\":\"unauthorized\"}\n");
  }
}

TEST_F(ServerTest, RouterAnswersUnknownPathsAndMethods) {
  auto missing = Send("GET", "/api/nothing");
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing->status, 404);
  auto wrong = Send("GET", "/api/quit");
  ASSERT_TRUE(wrong.ok());
  EXPECT_EQ(wrong->status, 405);
  EXPECT_FALSE(quit_.IsSet());
}

TEST_F(ServerTest, StageCollectsPathsAndAnswersWhenTheStageCloses) {
  Slot<Result<LocalResponse>> first;
  std::thread t([&] { first.Set(Send("POST", "/api/stage", R"({"paths":["/a","/b"]})")); });
  AwaitStage();
  EXPECT_FALSE(first.WaitFor(20ms)) << "the answer waits for the window";
  clock_.Advance(500ms);
  t.join();
  auto r = first.Get();
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->status, 200);
  auto v = json::Parse(r->body);
  ASSERT_TRUE(v.ok());
  std::string id = (*v)["id"];
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{32}")));
  EXPECT_EQ(server_->stages().Get(id), (std::vector<std::string>{"/a", "/b"}));

  struct Case {
    std::string body;
    std::string error;
  };
  const Case cases[] = {
      {R"({"paths":[]})", "nothing_to_send"},
      {R"({})", "nothing_to_send"},
      {R"({"paths":"/a"})", "invalid_request"},
      {"not json", "invalid_request"},
  };
  for (const Case& c : cases) {
    auto bad = Send("POST", "/api/stage", c.body);
    ASSERT_TRUE(bad.ok());
    EXPECT_EQ(bad->status, 400) << c.body;
    EXPECT_EQ(bad->body, "{\"error\":\"" + c.error + "\"}\n") << c.body;
  }
}

TEST_F(ServerTest, StageListingLeavesOutWhatIsGone) {
  WriteAll(Path("file.txt"), "12345");
  std::filesystem::create_directory(Path("dir"));
  struct stat dir {};
  ASSERT_EQ(::stat(Path("dir").c_str(), &dir), 0);
  auto staged = StageNow(R"({"paths":[")" + Path("dir") + R"(","/missing",")" + Path("file.txt") + R"("]})");
  ASSERT_TRUE(staged.ok());
  auto id = json::Parse(staged->body);
  ASSERT_TRUE(id.ok()) << staged->body;
  auto listing = Send("GET", "/api/stage/" + std::string((*id)["id"]));
  ASSERT_TRUE(listing.ok());
  EXPECT_EQ(listing->status, 200);
  EXPECT_EQ(listing->body, R"({"items":[{"name":"dir","is_dir":true,"size":)" + std::to_string(dir.st_size) +
                               R"(},{"name":"file.txt","is_dir":false,"size":5}]})" + "\n");

  auto unknown = Send("GET", "/api/stage/" + std::string(32, '0'));
  ASSERT_TRUE(unknown.ok());
  EXPECT_EQ(unknown->status, 404);
  EXPECT_EQ(unknown->body, "{\"error\":\"stage_unknown\"}\n");
  auto bare = Send("GET", "/api/stage/");
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(bare->status, 404) << "an empty segment matches no id";
}

TEST_F(ServerTest, FocusOpensTheBrowserOnTheTokenAddress) {
  auto r = Send("POST", "/api/focus", R"({"query":"stage=abc"})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 204);
  auto empty = Send("POST", "/api/focus", R"({"query":""})");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->status, 204);
  const std::string base = "open http://" + addr_ + "/?t=" + std::string(48, 'a');
  EXPECT_EQ(ReadAll(record_), base + "&stage=abc\n" + base + "\n");
}

TEST_F(ServerTest, QuitAnswersThenStopsAfterADelay) {
  auto r = Send("POST", "/api/quit");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 204);
  EXPECT_TRUE(r->body.empty());
  ASSERT_TRUE(clock_.WaitForTimers(1));
  clock_.Advance(199ms);
  EXPECT_FALSE(quit_.WaitFor(20ms));
  clock_.Advance(1ms);
  EXPECT_TRUE(quit_.WaitFor(runtime::testing::kBound));
}

TEST_F(ServerTest, KeepAliveConnectionServesSeveralRequests) {
  asio::io_context io;
  tcp::socket s(io);
  s.connect(
      tcp::endpoint(asio::ip::make_address("127.0.0.1"), std::stoi(addr_.substr(addr_.rfind(':') + 1))));
  const std::string req = "GET /api/state HTTP/1.1\r\nHost: x\r\nX-Vumo-Token: " + std::string(48, 'a') +
                          "\r\n\r\nGET /api/nothing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  asio::write(s, asio::buffer(req));
  std::string all;
  boost::system::error_code ec;
  char buf[4096];
  for (;;) {
    std::size_t n = s.read_some(asio::buffer(buf), ec);
    if (ec) break;
    all.append(buf, n);
  }
  EXPECT_NE(all.find("HTTP/1.1 200"), std::string::npos);
  EXPECT_NE(all.find("HTTP/1.1 404"), std::string::npos);
  EXPECT_NE(all.find("X-Frame-Options: DENY"), std::string::npos);
}

TEST_F(ServerTest, SilentConnectionIsClosedAfterTheHeaderTimeout) {
  asio::io_context io;
  tcp::socket s(io);
  s.connect(
      tcp::endpoint(asio::ip::make_address("127.0.0.1"), std::stoi(addr_.substr(addr_.rfind(':') + 1))));
  ASSERT_TRUE(clock_.WaitForTimers(1));
  clock_.Advance(kHeaderTimeout);
  char c;
  boost::system::error_code ec;
  s.read_some(asio::buffer(&c, 1), ec);
  EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
}

TEST_F(ServerTest, ShutdownEndsWaitingRequestsAndIdleConnections) {
  // A stage request still collecting, and a connection that sent nothing.
  Slot<Result<LocalResponse>> pending;
  std::thread t([&] { pending.Set(Send("POST", "/api/stage", R"({"paths":["/a"]})")); });
  asio::io_context io;
  tcp::socket idle(io);
  idle.connect(
      tcp::endpoint(asio::ip::make_address("127.0.0.1"), std::stoi(addr_.substr(addr_.rfind(':') + 1))));
  // The stage window and the silent connection's header timeout.
  AwaitStage();
  ASSERT_TRUE(clock_.WaitForTimers(2));
  ctx_.Cancel(Error("shutdown"));
  auto st = served_.Get();
  EXPECT_TRUE(st.ok()) << st.error().text();
  t.join();
  auto r = pending.Get();
  EXPECT_FALSE(r.ok()) << "no answer when the program stops";
  char c;
  boost::system::error_code ec;
  idle.read_some(asio::buffer(&c, 1), ec);
  EXPECT_TRUE(ec) << "closed by the shutdown";
  served_.Set(Ok());  // for TearDown
}

}  // namespace
}  // namespace vumo::ui
