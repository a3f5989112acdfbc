// Application objects in this process, each with its own data root and the
// real relay client, against one vumo-relay process: what every test of
// this folder starts from.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/core/app.hpp"
#include "app/net/app_relay.hpp"
#include "applog/memory_sink.hpp"
#include "relay_testing/client.hpp"
#include "runtime/eventually.hpp"
#include "runtime/executor.hpp"
#include "runtime/testing.hpp"

namespace vumo::app::testing {

// One application object and what the fixture needs to run and stop it.
// Tests that keep more per device derive from it.
struct AppDevice {
  virtual ~AppDevice() = default;

  std::string name;
  std::string root;
  std::shared_ptr<applog::MemorySink> sink = std::make_shared<applog::MemorySink>();
  std::shared_ptr<App> app;
  runtime::Context ctx = runtime::Context::Background();
  runtime::testing::Slot<bool> done;
  bool running = false;

  const std::string& id() const { return app->identity().ID(); }
  net::RelayClient& relay() const { return *net::RelayOf(*app); }
  std::string Log() const { return sink->Text(); }
};

using runtime::testing::Eventually;

class AppRelayFixture : public ::testing::Test {
 protected:
  void SetUp() override { StartRelay({}); }

  // The relay again, with test switches (before any device is made).
  void RestartRelay(std::vector<std::string> args) {
    relay_->Stop();
    StartRelay(std::move(args));
  }

  // The folder the tests write their source files in, removed at the end.
  const std::string& SourceDir() {
    if (src_.empty()) {
      char tmpl[] = "/tmp/vumo-app-src-XXXXXX";
      if (!::mkdtemp(tmpl)) std::abort();
      src_ = tmpl;
    }
    return src_;
  }
  void TearDown() override {
    for (auto& d : devices_) Stop(*d);
    workers_.Join();
    io_.Stop();
    io_.Join();
    if (HasFailure()) {
      std::cerr << "relay log:\n" << relay_->log();
      for (auto& d : devices_) std::cerr << d->name << " log:\n" << d->Log();
    }
    for (auto& d : devices_) std::filesystem::remove_all(d->root);
    if (!src_.empty()) std::filesystem::remove_all(src_);
  }

  // A device registered at the relay, not running yet. Its wiring has the
  // relay client; `wire` adds what the test needs beyond it.
  template <class D = AppDevice>
  D& Make(const std::string& name, const std::function<void(Wiring&, D&)>& wire = {}) {
    auto d = std::make_unique<D>();
    d->name = name;
    char tmpl[] = "/tmp/vumo-app-relay-XXXXXX";
    if (!::mkdtemp(tmpl)) std::abort();
    d->root = tmpl;
    Wiring w;
    w.relay = [](app::App& a) { return net::NewAppRelay(a); };
    if (wire) wire(w, *d);
    App::Options o;
    o.workers = &workers_;
    o.wiring = std::move(w);
    auto made =
        App::New(d->root, std::make_shared<applog::Logger>(d->sink, applog::Level::kDebug), std::move(o));
    EXPECT_TRUE(made.ok()) << made.error().text();
    if (!made) std::abort();
    d->app = *made;
    EXPECT_TRUE(d->app->settings().Update(SettingsUpdate{.server_url = url_}).ok());
    Status reg = Block(d->relay().Register(runtime::Context::Root(), url_, name, ""));
    EXPECT_TRUE(reg.ok()) << reg.error().text();
    EXPECT_TRUE(d->app->settings().SetRegistered(true).ok());
    D& out = *d;
    devices_.push_back(std::move(d));
    return out;
  }
  void Start(AppDevice& d) {
    d.ctx = runtime::Context::Root();
    d.running = true;
    boost::asio::co_spawn(
        boost::asio::make_strand(io_.executor()),
        [app = d.app, ctx = d.ctx, done = &d.done]() -> boost::asio::awaitable<void> {
          co_await app->Run(ctx);
          done->Set(true);
        },
        boost::asio::detached);
  }
  void Stop(AppDevice& d) {
    if (!d.running) return;
    d.ctx.Cancel(Error("test_over"));
    d.done.Get();
    d.running = false;
  }
  // Linked by writing each other's cards into their books.
  static void Link(AppDevice& a, AppDevice& b) {
    ASSERT_TRUE(a.app->vumos().Add(b.app->identity().Card(b.name)).ok());
    ASSERT_TRUE(b.app->vumos().Add(a.app->identity().Card(a.name)).ok());
  }
  template <class T>
  T Block(boost::asio::awaitable<T> task) {
    return runtime::testing::BlockOn(io_.executor(), std::move(task));
  }
  // Runs the task on a strand of its own; the slot gets its result.
  template <class T>
  void Go(runtime::testing::Slot<T>& slot, boost::asio::awaitable<T> task) {
    boost::asio::co_spawn(
        boost::asio::make_strand(io_.executor()),
        [&slot, t = std::move(task)]() mutable -> boost::asio::awaitable<void> {
          T r = co_await std::move(t);
          slot.Set(std::move(r));
        },
        boost::asio::detached);
  }

  runtime::IoPool io_{4};
  runtime::WorkerPool workers_{2};
  void StartRelay(std::vector<std::string> args) {
    relay_ = std::make_unique<relay::testing::RelayProcess>(VUMO_RELAY_BIN, std::move(args));
    Status st = relay_->Start();
    ASSERT_TRUE(st.ok()) << st.error().text();
    url_ = "http://127.0.0.1:" + std::to_string(relay_->port());
  }

  std::unique_ptr<relay::testing::RelayProcess> relay_;
  std::string url_;
  std::string src_;
  std::vector<std::unique_ptr<AppDevice>> devices_;
};

}  // namespace vumo::app::testing
