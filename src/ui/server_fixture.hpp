#pragma once
// The fixture of the local server's tests: a server on a loopback port in
// front of a real application object on a fake clock, with the desktop's
// recording double switched on.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <thread>

#include "app/common/test_tempdir.hpp"
#include "desktop/open.hpp"
#include "runtime/executor.hpp"
#include "runtime/testing.hpp"
#include "ui/client.hpp"
#include "ui/server.hpp"
#include "ui/test_http.hpp"

namespace vumo::ui {

AssetTable TestAssets();

namespace testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using runtime::testing::Slot;
using Headers = std::vector<std::pair<std::string, std::string>>;

const std::string kToken = "0123456789abcdef0123456789abcdef0123456789abcdef";

// What the window actions were asked to do.
struct Opened {
  std::mutex mu;
  std::vector<std::string> lines;
  bool raise = false;            // what raising answers
  bool app_window_fails = true;  // whether opening an app window fails
  void Add(std::string l) {
    std::lock_guard lk(mu);
    lines.push_back(std::move(l));
  }
  std::vector<std::string> Take() {
    std::lock_guard lk(mu);
    return std::exchange(lines, {});
  }
};

class ServerTest : public app::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    record_ = Path("desktop.log");
    ::setenv(desktop::kRecordEnv, record_.c_str(), 1);
    log_ = std::make_shared<applog::Logger>(applog::StderrSink(), applog::Level::kWarn);
    app::App::Options o;
    o.clock = &clock_;
    o.workers = &workers_;
    Wire(o.wiring);
    auto made = app::App::New(Path("root"), log_, std::move(o));
    ASSERT_TRUE(made.ok()) << made.error().text();
    app_ = *made;

    tcp::acceptor acc(io_.executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port_ = acc.local_endpoint().port();
    addr_ = "127.0.0.1:" + std::to_string(port_);
    ServerConfig c;
    c.app = app_;
    c.token = kToken;
    c.version = "1.2.3";
    c.log = log_;
    c.quit = [this] { quit_.Set(true); };
    c.addr = addr_;
    c.clock = &clock_;
    c.assets = TestAssets();
    Tweak(c);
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
  virtual void Tweak(ServerConfig&) {}
  // The services the application object is built with (none: the
  // do-nothing forms).
  virtual void Wire(app::Wiring&) {}

  // The app-window actions, recorded in opened_.
  void RecordWindows(ServerConfig& c) {
    c.windows.raise_app_window = [this](const std::string& profile) {
      opened_.Add("raise " + profile);
      return opened_.raise;
    };
    c.windows.open_app_window = [this](const std::string& url, const std::string& profile) -> Status {
      opened_.Add("app " + url + " " + profile);
      if (opened_.app_window_fails) return Error("no_app_browser");
      return Ok();
    };
    c.windows.open_url = [this](const std::string& url) -> Status {
      opened_.Add("open " + url);
      return Ok();
    };
  }

  Result<LocalResponse> Send(std::string method, std::string path, std::optional<std::string> body = {},
                             std::string token = kToken) {
    LocalRequest r;
    r.method = std::move(method);
    r.path = std::move(path);
    r.body = std::move(body);
    r.token = std::move(token);
    r.timeout = 20s;
    return SendLocal(addr_, r);
  }

  // One request on a connection of its own, closed by the server after
  // the answer.
  std::optional<Reply> Ask(const std::string& method, const std::string& target, Headers headers,
                           const std::optional<std::string>& body = std::nullopt) {
    RawConn c(port_);
    headers.emplace_back("Connection", "close");
    if (!c.Send(RequestText(method, target, headers, body))) return std::nullopt;
    return c.Read(method == "HEAD");
  }
  Headers Host() const { return {{"Host", addr_}}; }
  Headers WithToken() const { return {{"Host", addr_}, {kTokenHeader, kToken}}; }

  // Waits until a stage collects and its window's timer is armed.
  void AwaitStage() {
    for (int i = 0; i < 4000; ++i) {
      if (server_->stages().collecting() && clock_.PendingTimers() >= 1) return;
      std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << "no stage is collecting";
  }
  // Waits (in real time, boundedly) until the counter reaches n.
  static bool Reach(const std::atomic<std::uint64_t>& counter, std::uint64_t n) {
    for (int i = 0; i < 6000; ++i) {
      if (counter.load() >= n) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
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
  int port_ = 0;
  std::string addr_;
  std::shared_ptr<Server> server_;
  runtime::Context ctx_ = runtime::Context::Background();
  Slot<Status> served_;
  Slot<bool> quit_;
  Opened opened_;
};

}  // namespace testing
}  // namespace vumo::ui
