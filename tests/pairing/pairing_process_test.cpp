// Two devices, each a whole application object with its real relay client,
// link by a pairing code through a vumo-relay process, then see each other
// online and exchange sealed hellos. The relay's observation log shows what
// it was given: the code id, never the secret digits, and of each card only
// the fields the pairing messages carry.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/core/app.hpp"
#include "app/net/app_relay.hpp"
#include "app/pairing/pairing.hpp"
#include "applog/memory_sink.hpp"
#include "json/json.hpp"
#include "relay_testing/client.hpp"
#include "runtime/eventually.hpp"
#include "runtime/executor.hpp"
#include "runtime/testing.hpp"

namespace vumo {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

using runtime::testing::Eventually;

std::string Digits(const std::string& code) {
  std::string d;
  for (char c : code) {
    if (c >= '0' && c <= '9') d += c;
  }
  return d;
}

// One device: a data root, an application object wired with the real relay
// client and code pairing, registered at the relay and running.
struct Device {
  std::string root;
  std::string name;
  std::shared_ptr<applog::MemorySink> sink = std::make_shared<applog::MemorySink>();
  std::shared_ptr<app::App> app;
  runtime::testing::Slot<bool> ended;

  ~Device() {
    if (!root.empty()) std::filesystem::remove_all(root);
  }
  const std::string& id() const { return app->identity().ID(); }
  app::PairStatus status() const { return app->pairing().Status(); }
};

class PairingOverRelay : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vumo-pairing-observe-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    observe_dir_ = tmpl;
    observe_ = observe_dir_ + "/observe.jsonl";
    relay_ = std::make_unique<relay::testing::RelayProcess>(VUMO_RELAY_BIN,
                                                            std::vector<std::string>{"--observe", observe_});
    auto st = relay_->Start();
    ASSERT_TRUE(st.ok()) << st.error().text();
  }

  void TearDown() override {
    ctx_.Cancel(Error("test_over"));
    for (auto& d : devices_) {
      if (d->app) d->ended.Get();
    }
    if (HasFailure()) {
      std::cerr << "relay log:\n" << relay_->log();
      for (auto& d : devices_) std::cerr << d->name << " log:\n" << d->sink->Text();
    }
    devices_.clear();
    io_.Stop();
    io_.Join();
    relay_.reset();
    if (!observe_dir_.empty()) std::filesystem::remove_all(observe_dir_);
  }

  Device& Start(const std::string& name) {
    auto d = std::make_unique<Device>();
    d->name = name;
    char tmpl[] = "/tmp/vumo-pairing-e2e-XXXXXX";
    EXPECT_NE(::mkdtemp(tmpl), nullptr);
    d->root = tmpl;
    app::App::Options o;
    o.workers = &workers_;
    o.wiring.relay = [](app::App& a) { return app::net::NewAppRelay(a); };
    o.wiring.pairing = [](app::App& a) { return app::pairing::NewAppPairing(a); };
    auto log = std::make_shared<applog::Logger>(d->sink, applog::Level::kDebug);
    auto made = app::App::New(d->root, log, std::move(o));
    EXPECT_TRUE(made.ok()) << made.error().text();
    if (!made.ok()) return *devices_.emplace_back(std::move(d));
    d->app = *made;

    // Registered by hand: the program's automatic enrolment is not part of
    // what this test looks at.
    app::SettingsUpdate u;
    u.server_url = "http://127.0.0.1:" + std::to_string(relay_->port());
    u.device_name = name;
    EXPECT_TRUE(d->app->settings().Update(u).ok());
    json::Value body = {{"card", json::ToJson(d->app->identity().Card(name))}, {"join_key", ""}};
    auto reply = relay::testing::Http(
        "127.0.0.1", relay_->port(), "POST", "/v1/register", json::Dump(body),
        d->app->identity().AuthHeader("POST", "/v1/register", std::chrono::system_clock::now()));
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_TRUE(d->app->settings().SetRegistered(true).ok());

    asio::co_spawn(
        asio::make_strand(io_.executor()),
        [app = d->app, ctx = ctx_, ended = &d->ended]() -> asio::awaitable<void> {
          co_await app->Run(ctx);
          ended->Set(true);
        },
        asio::detached);
    Device& ref = *d;
    devices_.push_back(std::move(d));
    EXPECT_TRUE(Eventually([&] { return ref.app->relay().Status().word == "online"; }))
        << ref.app->relay().Status().error;
    return ref;
  }

  std::string ObserveLog() const {
    std::ifstream in(observe_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  runtime::IoPool io_{4};
  runtime::WorkerPool workers_{2};
  std::string observe_dir_, observe_;
  std::unique_ptr<relay::testing::RelayProcess> relay_;
  runtime::Context ctx_ = runtime::Context::Root();
  std::vector<std::unique_ptr<Device>> devices_;
};

// The keys a pairing message may carry, and those of a card inside it.
const std::map<std::string, std::set<std::string>> kBodyKeys = {
    {"pair_open", {}},
    {"pair_join", {"code_id", "card", "share"}},
    {"pair_request", {"code_id", "card", "share"}},
    {"pair_confirm", {"card", "share", "tag"}},
    {"pair_done", {"tag"}},
    {"pair_opened", {"code_id", "expires_at"}},
};
const std::set<std::string> kCardKeys = {"id", "name", "sign_pub", "kx_pub"};

std::set<std::string> Keys(const json::Value& v) {
  std::set<std::string> out;
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) out.insert(it.key());
  }
  return out;
}

TEST_F(PairingOverRelay, TwoDevicesLinkByCodeAndThenSayHello) {
  // As shown, then as a user types it with spaces; each time two new devices.
  const std::vector<std::function<std::string(const std::string&)>> typings = {
      [](const std::string& shown) { return shown; },
      [](const std::string& shown) {
        const std::string d = Digits(shown);
        return d.substr(0, 4) + " " + d.substr(4, 4) + " " + d.substr(8);
      },
  };
  std::vector<std::string> code_ids, secrets;
  for (std::size_t round = 0; round < typings.size(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Device& a = Start("Laptop A");
    Device& b = Start("Phone B");
    ASSERT_FALSE(HasFailure());

    vumo::Status started = runtime::testing::BlockOn(io_.executor(), a.app->pairing().Start(ctx_));
    ASSERT_TRUE(started.ok()) << started.error().text();
    ASSERT_TRUE(Eventually([&] { return a.status().state == "showing"; })) << a.status().error;
    const app::PairStatus shown = a.status();
    ASSERT_EQ(shown.code.size(), 14u) << shown.code;
    EXPECT_GT(shown.expires_at, 0);
    code_ids.push_back(Digits(shown.code).substr(0, 4));
    secrets.push_back(Digits(shown.code).substr(4));

    vumo::Status joined =
        runtime::testing::BlockOn(io_.executor(), b.app->pairing().Join(ctx_, typings[round](shown.code)));
    ASSERT_TRUE(joined.ok()) << joined.error().text();
    ASSERT_TRUE(Eventually([&] { return a.status().state == "succeeded"; })) << a.status().error;
    ASSERT_TRUE(Eventually([&] { return b.status().state == "succeeded"; })) << b.status().error;
    EXPECT_EQ(a.status().vumo_name, "Phone B");
    EXPECT_EQ(b.status().vumo_name, "Laptop A");

    auto b_in_a = a.app->vumos().Get(b.id());
    auto a_in_b = b.app->vumos().Get(a.id());
    ASSERT_TRUE(b_in_a && a_in_b);
    EXPECT_EQ(b_in_a->card, b.app->identity().Card("Phone B"));
    EXPECT_EQ(a_in_b->card, a.app->identity().Card("Laptop A"));
    EXPECT_TRUE(b_in_a->card.Valid() && a_in_b->card.Valid());

    // Linked, each follows the other's presence and greets it with a
    // sealed hello that names its features (a sealed hello marks the entry).
    EXPECT_TRUE(Eventually([&] { return a.app->isOnline(b.id()) && b.app->isOnline(a.id()); }));
    EXPECT_TRUE(Eventually([&] { return a.app->hasFeatures(b.id()) && b.app->hasFeatures(a.id()); }));
    EXPECT_TRUE(
        Eventually([&] { return a.app->vumos().SealedCtrl(b.id()) && b.app->vumos().SealedCtrl(a.id()); }));
    EXPECT_EQ(a.app->VumoFeatures(b.id()), b.app->VumoFeatures(a.id()));
    EXPECT_FALSE(a.app->VumoFeatures(b.id()).empty());
  }

  // What the relay saw.
  const std::string seen = ObserveLog();
  std::set<std::string> seen_codes;
  std::size_t pairing_lines = 0;
  std::istringstream lines(seen);
  for (std::string line; std::getline(lines, line);) {
    auto rec = json::Parse(line);
    ASSERT_TRUE(rec.ok()) << line;
    const std::string type = (*rec).value("type", "");
    auto keys = kBodyKeys.find(type);
    if (keys == kBodyKeys.end()) continue;
    ++pairing_lines;
    const json::Value& body = (*rec)["body"];
    EXPECT_EQ(Keys(body), keys->second) << line;
    if (body.contains("card")) {
      EXPECT_EQ(Keys(body["card"]), kCardKeys) << line;
    }
    if (body.contains("code_id")) seen_codes.insert(body["code_id"].get<std::string>());
  }
  // Per code: "pair_open", "pair_opened", "pair_join", "pair_request", and
  // "pair_confirm" and "pair_done" each in and out.
  EXPECT_EQ(pairing_lines, 8 * code_ids.size());
  for (std::size_t i = 0; i < code_ids.size(); ++i) {
    EXPECT_TRUE(seen_codes.count(code_ids[i])) << code_ids[i];
    EXPECT_EQ(seen.find(secrets[i]), std::string::npos) << "secret of round " << i;
  }
}

}  // namespace
}  // namespace vumo
