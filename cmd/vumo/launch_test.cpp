/*
 * Checks how a second launch finds a running instance, hands paths to it, stops it, or refuses a
 * command, using a real UI server on a loopback port. The fixture writes the server's address and
 * token into the data root, where findRunning looks for them. The tests then read the desktop
 * record file, the server's stages and the slot that the serving coroutine fills. StartServer
 * comes before any use of server_ or served_, and StopServer before another StartServer, because
 * one set of members holds the instance.
 */
#include "launch.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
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
  // Cuts the 4096-character buffer at the first NUL; without this, cwd + "/x.txt" would carry the
  // padding in its middle.
  cwd = cwd.c_str();
  // "./d/../e" loses both the dot and the "d/.." pair, and "/c/./d/" also loses its trailing
  // slash. Neither d nor e has to exist.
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
    // The desktop layer writes the addresses it opens to this file, so a test can read what would
    // have been shown.
    record_ = Path("desktop.log");
    ::setenv(desktop::kRecordEnv, record_.c_str(), 1);
  }
  void TearDown() override {
    // Goes first, so that the server ends while the record variable and the test directory's
    // fixture are still in place.
    StopServer();
    ::unsetenv(desktop::kRecordEnv);
    TempDirTest::TearDown();
  }

  // A failed ASSERT leaves only this helper. Both come before served_ is filled, so StopServer
  // then finds nothing to stop.
  void StartServer() {
    auto log = std::make_shared<applog::Logger>(applog::StderrSink(), applog::Level::kWarn);
    app::App::Options o;
    o.workers = &workers_;
    auto made = app::App::New(root_, log, std::move(o));
    ASSERT_TRUE(made.ok()) << made.error().text();
    // Port 0 lets the system choose. The acceptor listens from here on, so a request sent before
    // Serve runs waits in its queue.
    tcp::acceptor acc(io_.executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    addr_ = "127.0.0.1:" + std::to_string(acc.local_endpoint().port());
    ASSERT_TRUE(writeUIInfo(root_, {addr_, token_}).ok());
    ui::ServerConfig c;
    c.app = *made;
    c.token = token_;
    c.version = "test";
    c.log = log;
    // Reads ctx_ when the quit route is called, by which time it holds the context assigned below.
    c.quit = [this] { ctx_.Cancel(); };
    c.addr = addr_;
    server_ = ui::Server::New(std::move(c));
    // Each start needs a new context, as StopServer cancels the one before.
    ctx_ = runtime::Context::Root();
    // Has to exist before the coroutine is spawned, since a pool thread may fill it at once.
    served_.emplace();
    asio::co_spawn(
        asio::make_strand(io_.executor()),
        [this, acc = std::move(acc)]() mutable -> asio::awaitable<void> {
          served_->Set(co_await server_->Serve(ctx_, std::move(acc)));
        },
        asio::detached);
  }
  // Does nothing without a server, so TearDown can call it after a test already has. Get() waits
  // until Serve has returned; only then may the members be reused. An instance that has already
  // quit passes through here as well.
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
  // Members are destroyed in reverse order, so the pools outlive the server, context and slot
  // declared below.
  runtime::IoPool io_{4};
  runtime::WorkerPool workers_{2};
  std::shared_ptr<ui::Server> server_;
  runtime::Context ctx_ = runtime::Context::Background();
  // Filled from StartServer until StopServer, even when the instance has quit by itself in
  // between.
  std::optional<runtime::testing::Slot<Status>> served_;
};

TEST_F(LaunchTest, FindRunningNeedsAnAnsweringInstanceWithTheToken) {
  EXPECT_FALSE(findRunning(root_).has_value()) << "no ui.json";
  StartServer();
  auto found = findRunning(root_);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->addr, addr_);
  EXPECT_EQ(found->token, token_);

  // The address still answers and the token has the same length, so only its value can make the
  // difference.
  ASSERT_TRUE(writeUIInfo(root_, {addr_, std::string(48, 'd')}).ok());
  EXPECT_FALSE(findRunning(root_).has_value()) << "a token the instance refuses";
  ASSERT_TRUE(writeUIInfo(root_, {"", token_}).ok());
  EXPECT_FALSE(findRunning(root_).has_value()) << "no address";
  // Puts the good record back, leaving the stopped server as the only reason for the next result.
  ASSERT_TRUE(writeUIInfo(root_, {addr_, token_}).ok());
  StopServer();
  EXPECT_FALSE(findRunning(root_).has_value()) << "left behind by an instance that is gone";
}

// Answers every connection on a loopback port with one fixed answer, read
// request or not, on a thread of its own.
class FixedAnswer {
 public:
  FixedAnswer(int status, std::size_t body_bytes, bool chunked)
      : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    answer_ = "HTTP/1.1 " + std::to_string(status) + " X\r\nConnection: close\r\n";
    const std::string body(body_bytes, 'x');
    if (chunked) {
      answer_ += "Transfer-Encoding: chunked\r\n\r\n";
      // A 3 MiB body of 3145728 bytes becomes 31 chunks headed "186a0" (100000 in hex) and a last
      // one of 45728 bytes headed "b2a0". An empty body adds no chunk here.
      for (std::size_t off = 0; off < body.size(); off += 100000) {
        const std::size_t n = std::min<std::size_t>(100000, body.size() - off);
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", n);
        answer_ += size + body.substr(off, n) + "\r\n";
      }
      // The zero-sized chunk marks the end of the body.
      answer_ += "0\r\n\r\n";
    } else {
      answer_ += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }
    // Started last, because Serve uses the acceptor and the finished answer.
    thread_ = std::thread([this] { Serve(); });
  }
  ~FixedAnswer() {
    // Set before the connection is made. The other way round, the thread could take that
    // connection for a request and wait for its headers while join() waits for the thread.
    stop_ = true;
    // Wakes the accept with a connection of our own.
    boost::system::error_code ec;
    tcp::socket wake(io_);
    wake.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }

 private:
  void Serve() {
    while (!stop_) {
      boost::system::error_code ec;
      tcp::socket s(io_);
      acceptor_.accept(s, ec);
      // Checked again after the accept, since the connection may be the destructor's wake-up.
      if (ec || stop_) return;
      std::string request;
      char buf[4096];
      // Reads up to the blank line that ends the request headers. A read error ends only this
      // loop, and the answer is still tried.
      while (request.find("\r\n\r\n") == std::string::npos) {
        std::size_t n = s.read_some(asio::buffer(buf), ec);
        if (ec) break;
        request.append(buf, n);
      }
      asio::write(s, asio::buffer(answer_), ec);
      // Ends the answer but keeps the socket open for reading. Closing with unread input could
      // reset the connection and lose the tail of a large answer.
      s.shutdown(tcp::socket::shutdown_send, ec);
      // Until the client has read it all and closed.
      while (!ec) s.read_some(asio::buffer(buf), ec);
    }
  }

  // Used for blocking calls only, so nothing has to run it.
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::string answer_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The probe's status decides, whatever the size of the state it answers
// with: a busy instance's state record can pass a mebibyte.
TEST_F(LaunchTest, FindRunningTakesTheStatusWhateverTheAnswersSize) {
  // The sizes lie on both sides of a mebibyte: 100 bytes, 1048577 (one byte past it) and 3145728.
  // The large 401 shows that size does not turn a refusal into a running instance.
  struct Case {
    int status;
    std::size_t body;
    bool chunked;
    bool running;
  } cases[] = {
      {200, 100, false, true},           {200, 3u << 20, false, true},  {200, 3u << 20, true, true},
      {200, (1u << 20) + 1, true, true}, {401, 3u << 20, false, false}, {500, 0, false, false},
  };
  // No application is made in this test, so the folder for "ui.json" has to be created here.
  std::filesystem::create_directories(root_);
  for (const auto& c : cases) {
    FixedAnswer instance(c.status, c.body, c.chunked);
    ASSERT_TRUE(writeUIInfo(root_, {instance.addr(), token_}).ok());
    EXPECT_EQ(findRunning(root_).has_value(), c.running)
        << c.status << " with " << c.body << " bytes" << (c.chunked ? ", chunked" : "");
  }
}

// A command either does its job or refuses before it changes anything.
TEST_F(LaunchTest, CommandsThisBuildCannotFinishRefuseBeforeActing) {
  auto log = std::make_shared<applog::Logger>(applog::StderrSink(), applog::Level::kError);
  struct Case {
    std::string command;
    bool uninstall, finish_update;  // which steps this build has
    std::string code;               // "" for success
    bool unregistered, quit;
  } cases[] = {
      {"uninstall", false, false, "command_unavailable", false, false},
      {"uninstall", true, false, "", true, true},
      {"finish-update", false, false, "command_unavailable", false, false},
      {"finish-update", false, true, "", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + (c.uninstall || c.finish_update ? " with its step" : " without its step"));
    StartServer();
    std::vector<std::string> calls;
    // A step left unset stands for a build that lacks it.
    Commands commands;
    // Present in each case, so a call that does happen in a refused command is seen.
    commands.unregister = [&](const std::string&, std::shared_ptr<applog::Logger>) {
      calls.push_back("unregister");
      return Status(Ok());
    };
    if (c.uninstall) {
      commands.uninstall = [&] {
        calls.push_back("uninstall");
        return Status(Ok());
      };
    }
    if (c.finish_update) {
      commands.finish_update = [&](const std::string&, const std::string&, std::int64_t,
                                   std::shared_ptr<applog::Logger>) {
        calls.push_back("finish-update");
        return Status(Ok());
      };
    }
    LaunchOptions opts;
    opts.command = c.command;
    Status st = run(opts, root_, log, commands);
    if (c.code.empty()) {
      EXPECT_TRUE(st.ok()) << st.error().text();
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().code(), c.code);
    }
    // Compares two truths: exactly one call must match true, and none must match false.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "unregister") == 1, c.unregistered);
    EXPECT_EQ(!findRunning(root_).has_value(), c.quit) << "the running instance";
    // findRunning shows that the instance no longer answers; this shows that its serving coroutine
    // has returned too.
    if (c.quit) {
      EXPECT_TRUE(served_->WaitFor(runtime::testing::kBound));
    }
    // Frees the members and the data root for the next case's server.
    StopServer();
  }
}

TEST_F(LaunchTest, HandOffStagesAbsolutePathsThenFocuses) {
  StartServer();
  // Built by hand, so this test does not depend on findRunning.
  Running to{addr_, token_};
  WriteAll(Path("a"), "x");
  LaunchOptions send;
  send.command = "send";
  send.paths = {Path("a"), "rel/b"};
  ASSERT_TRUE(handOff(to, send).ok());
  std::string record = ReadAll(record_);
  // The page opens with a launch code in its address, never the token.
  std::smatch m;
  // The first group is the stage id, used below to look the paths up in the server itself.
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
  // Removed so that the file's mere presence would show a new open.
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

// With no browser to show the page, the launch learns an address of its own
// to print, and that address opens the page once.
TEST_F(LaunchTest, HandOffWithoutABrowserGivesAnAddressToOpenByHand) {
  ::setenv(desktop::kNoBrowserEnv, "1", 1);
  StartServer();
  Running to{addr_, token_};
  std::string manual;
  ASSERT_TRUE(handOff(to, LaunchOptions{}, &manual).ok());
  ::unsetenv(desktop::kNoBrowserEnv);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(manual, m, std::regex("http://" + addr_ + "/\\?t=([0-9a-f]{32})"))) << manual;
  // Not the address the opener was given, whose code it may still hold.
  const std::string tried = ReadAll(record_);
  // The code in the manual address must not occur in the record, which shows that a second code
  // was made for it.
  EXPECT_EQ(tried.find(m[1].str()), std::string::npos) << tried;
  EXPECT_EQ(manual.find(token_), std::string::npos);
  // (That the code opens the page once is the e2e test's to show.)

  const std::string line = ManualOpenLine(manual, root_);
  // The message has to fit on one line and name both the address and the log file.
  EXPECT_EQ(line.find('\n'), std::string::npos);
  EXPECT_NE(line.find(manual), std::string::npos);
  EXPECT_NE(line.find(root_ + "/vumo.log"), std::string::npos);

  // With a browser, nothing to open by hand.
  manual.clear();
  // The same server now gives no address, so the variable counts at the time of the open and not
  // when the server started.
  ASSERT_TRUE(handOff(to, LaunchOptions{}, &manual).ok());
  EXPECT_EQ(manual, "");
}

TEST_F(LaunchTest, HandOffFailsWhenTheStageCannotBeMade) {
  LaunchOptions send;
  send.command = "send";
  send.paths = {"/x"};
  // Nothing listens on a port taken and let go.
  unsigned short port;
  {
    // Binding to port 0 yields a free port, and leaving the block closes it, so the connection
    // below is refused.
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
  // Checked without a wait: quitRunning may return only once the instance has stopped answering.
  EXPECT_FALSE(findRunning(root_).has_value());
  EXPECT_TRUE(served_->WaitFor(runtime::testing::kBound));
}

}  // namespace
}  // namespace vumo::cmd
