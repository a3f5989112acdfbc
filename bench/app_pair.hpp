// Two application objects in this process, linked and online at one
// vumo-relay process on loopback, each with the program's own scheduler,
// pipes and transfer engine: what the transfer benchmarks measure.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/core/app.hpp"
#include "app/engine/engine.hpp"
#include "app/net/app_relay.hpp"
#include "app/pipe/opener.hpp"
#include "app/transfer/service.hpp"
#include "applog/memory_sink.hpp"
#include "bench_util.hpp"
#include "relay_testing/client.hpp"
#include "runtime/executor.hpp"
#include "runtime/testing.hpp"
#include "ui/assets.hpp"
#include "ui/server.hpp"

namespace vumo::bench {

namespace asio = boost::asio;
using runtime::Context;

struct Device {
  std::string name;
  std::string root;
  std::shared_ptr<app::App> app;
  Context ctx = Context::Root();
  runtime::testing::Slot<bool> done;
  std::shared_ptr<applog::MemorySink> log;
  // The local server, once ServeUi has started it.
  std::shared_ptr<ui::Server> ui;
  std::string ui_addr;
  runtime::testing::Slot<bool> ui_done;
};

inline const std::string kBenchToken = "0123456789abcdef0123456789abcdef0123456789abcdef";

inline bool WaitFor(const std::function<bool()>& pred, std::chrono::seconds bound) {
  const auto until = Clock::now() + bound;
  while (Clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

// Alpha and Beta, each in the other's book, running and acquainted.
class AppPair {
 public:
  // wire, when given, adds to each device's wiring (services a bench needs
  // beyond the transfer engine).
  explicit AppPair(std::string program, std::function<void(app::Wiring&)> wire = {})
      : program_(std::move(program)), wire_(std::move(wire)) {
    const char* bin = std::getenv("VUMO_RELAY_BIN");
    relay_ = std::make_unique<relay::testing::RelayProcess>(bin ? bin : VUMO_RELAY_BIN,
                                                            std::vector<std::string>{});
    Status st = relay_->Start();
    if (!st.ok()) Die(program_, "relay: " + st.error().text());
    url_ = "http://127.0.0.1:" + std::to_string(relay_->port());
    Device& a = Make("Alpha");
    Device& b = Make("Beta");
    if (!a.app->vumos().Add(b.app->identity().Card(b.name)).ok() ||
        !b.app->vumos().Add(a.app->identity().Card(a.name)).ok()) {
      Die(program_, "link");
    }
    Start(a);
    Start(b);
    const std::string b_id = b.app->identity().ID();
    const std::string a_id = a.app->identity().ID();
    if (!WaitFor(
            [&] {
              return a.app->isOnline(b_id) && a.app->vumoHas(b_id, "sealed_ctrl") && b.app->isOnline(a_id) &&
                     b.app->vumoHas(a_id, "sealed_ctrl");
            },
            std::chrono::seconds(60))) {
      Die(program_, "the devices never met");
    }
  }
  ~AppPair() {
    for (auto& d : devices_) {
      d->ctx.Cancel(Error("bench_over"));
      d->done.Get();
      if (d->ui) d->ui_done.Get();
    }
    workers_.Join();
    io_.Stop();
    io_.Join();
    for (auto& d : devices_) {
      if (!LogDir().empty()) std::ofstream(LogDir() + "/" + d->name + ".log") << d->log->Text();
      if (keep_roots_) {
        keep_roots_->push_back(d->root);
      } else {
        std::filesystem::remove_all(d->root);
      }
    }
  }

  Device& Make(const std::string& name) {
    auto d = std::make_unique<Device>();
    d->name = name;
    d->root = MakeBenchDir(program_, "vumo-bench-");
    app::Wiring w;
    w.relay = [](app::App& a) { return app::net::NewAppRelay(a); };
    w.pipes = [](app::App& a) { return app::pipe::NewAppPipes(a); };
    w.schedule = [](app::App& a, Context ctx) { return a.engine().scheduleLoop(std::move(ctx)); };
    app::transfer::WireTransfers(w);
    if (wire_) wire_(w);
    app::App::Options o;
    o.workers = &workers_;
    o.wiring = std::move(w);
    // VUMO_BENCH_LOG=<folder>: each device's log, at debug level, is written
    // there as <name>.log when the pair ends (time stamps of every step).
    d->log = std::make_shared<applog::MemorySink>();
    const applog::Level level = LogDir().empty() ? applog::Level::kInfo : applog::Level::kDebug;
    auto made = app::App::New(d->root, std::make_shared<applog::Logger>(d->log, level), std::move(o));
    if (!made) Die(program_, "app: " + made.error().text());
    d->app = *made;
    if (!d->app->settings()
             .Update(app::SettingsUpdate{.server_url = url_, .download_dir = d->root + "/downloads"})
             .ok()) {
      Die(program_, "settings");
    }
    Status reg = runtime::testing::BlockOn(
        io_.executor(), app::net::RelayOf(*d->app)->Register(Context::Root(), url_, name, ""));
    if (!reg.ok()) Die(program_, "register: " + reg.error().text());
    (void)d->app->settings().SetRegistered(true);
    devices_.push_back(std::move(d));
    return *devices_.back();
  }

  void Start(Device& d) {
    asio::co_spawn(
        asio::make_strand(io_.executor()),
        [app = d.app, ctx = d.ctx, done = &d.done]() -> asio::awaitable<void> {
          co_await app->Run(ctx);
          done->Set(true);
        },
        asio::detached);
  }

  // Starts the device's local server on a loopback port (token
  // kBenchToken), as the program serves its page.
  void ServeUi(Device& d) {
    asio::ip::tcp::acceptor acc(io_.executor(),
                                asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    d.ui_addr = "127.0.0.1:" + std::to_string(acc.local_endpoint().port());
    ui::ServerConfig c;
    c.app = d.app;
    c.token = kBenchToken;
    c.version = "bench";
    c.log = std::make_shared<applog::Logger>(d.log, applog::Level::kInfo);
    c.addr = d.ui_addr;
    c.quit = [] {};
    c.assets = ui::EmbeddedAssets();
    d.ui = ui::Server::New(std::move(c));
    asio::co_spawn(
        asio::make_strand(io_.executor()),
        [server = d.ui, ctx = d.ctx, done = &d.ui_done,
         acc = std::move(acc)]() mutable -> asio::awaitable<void> {
          (void)co_await server->Serve(ctx, std::move(acc));
          done->Set(true);
        },
        asio::detached);
  }

  static std::string LogDir() {
    const char* dir = std::getenv("VUMO_BENCH_LOG");
    return dir ? dir : "";
  }

  Device& a() { return *devices_[0]; }
  Device& b() { return *devices_[1]; }
  runtime::IoPool& io() { return io_; }
  int relayPid() const { return relay_->pid(); }
  // The devices' folders are left in place when the pair ends, their paths
  // added to roots for the caller to remove later: files deleted between
  // rounds would make the file system look past their freed inodes in the
  // next round's allocations.
  void KeepRootsIn(std::vector<std::string>& roots) { keep_roots_ = &roots; }

 private:
  std::string program_;
  std::function<void(app::Wiring&)> wire_;
  runtime::IoPool io_{4};
  runtime::WorkerPool workers_{4};
  std::unique_ptr<relay::testing::RelayProcess> relay_;
  std::string url_;
  std::vector<std::unique_ptr<Device>> devices_;
  std::vector<std::string>* keep_roots_ = nullptr;
};

}  // namespace vumo::bench
