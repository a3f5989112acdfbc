#pragma once
// What the namespace bed's application-based device programs share: their
// arguments, and the application's life from registration to the end.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "app/core/app.hpp"
#include "app/net/app_relay.hpp"
#include "json/json.hpp"
#include "peer_files.hpp"
#include "runtime/executor.hpp"
#include "runtime/testing.hpp"

namespace vumo::netns {

// "--key value" pairs into a map; the bare flags named in `flags` map to
// "1". Dies on anything else or when one of `required` is missing.
inline std::map<std::string, std::string> ParseArgs(int argc, char** argv,
                                                    std::initializer_list<std::string_view> flags,
                                                    std::initializer_list<const char*> required) {
  std::map<std::string, std::string> arg;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    bool bare = false;
    for (std::string_view f : flags) bare = bare || a == f;
    if (bare) {
      arg[a] = "1";
    } else if (a.starts_with("--") && i + 1 < argc) {
      arg[a] = argv[++i];
    } else {
      Die("bad argument " + a);
    }
  }
  for (const char* k : required) {
    if (!arg.count(k)) Die(std::string("missing ") + k);
  }
  return arg;
}

// A device's application while it runs: registered at the relay, the
// peer's card in its book, Run() going and the peer's hello heard.
struct RunningApp {
  std::shared_ptr<app::App> app;
  protocol::Card card;  // the peer's
  runtime::Context ctx = runtime::Context::Root();
  std::shared_ptr<runtime::testing::Slot<bool>> done = std::make_shared<runtime::testing::Slot<bool>>();

  // Ends Run(), then the pools.
  void Stop(runtime::WorkerPool& workers, runtime::IoPool& io) {
    ctx.Cancel(Error("peer_done"));
    done->Get();
    workers.Join();
    io.Stop();
    io.Join();
  }
};

// Registers `app` at `relay` as `name`, trades cards with `peer` through
// files in `shared`, starts Run() and waits for the peer's hello.
inline RunningApp StartApp(runtime::IoPool& io, std::shared_ptr<app::App> app, const std::string& relay,
                           const std::string& name, const std::string& peer, const std::string& shared) {
  using namespace std::chrono_literals;
  RunningApp r;
  r.app = std::move(app);
  Status reg = runtime::testing::BlockOn(
      io.executor(), app::net::RelayOf(*r.app)->Register(runtime::Context::Root(), relay, name, ""));
  if (!reg.ok()) Die("register: " + reg.error().text());
  if (auto st = r.app->settings().SetRegistered(true); !st.ok()) Die("registered: " + st.error().text());

  WriteAtomic(shared + "/" + name + ".card", json::EncodeCompact(r.app->identity().Card(name)));
  const std::string peer_card = shared + "/" + peer + ".card";
  if (!Eventually([&] { return std::filesystem::exists(peer_card); }, 60s)) Die("no card from " + peer);
  auto card = json::Decode<protocol::Card>(ReadFile(peer_card));
  if (!card) Die("card: " + card.error().text());
  if (auto st = r.app->vumos().Add(*card); !st.ok()) Die("book: " + st.error().text());
  r.card = std::move(*card);

  boost::asio::co_spawn(
      boost::asio::make_strand(io.executor()),
      [app = r.app, ctx = r.ctx, done = r.done]() -> boost::asio::awaitable<void> {
        co_await app->Run(ctx);
        done->Set(true);
      },
      boost::asio::detached);
  if (!Eventually([&] { return r.app->vumoHas(r.card.id, "batch"); }, 60s)) Die("no hello from " + peer);
  return r;
}

}  // namespace vumo::netns
