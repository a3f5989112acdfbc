// A device that sends clipboard items, as a phone's host application does:
// the program itself never sends its clipboard, so the end-to-end test of
// clipboard receiving needs this stand-in for the sending side. It is the
// application object of a device's data root (the device's vumo process
// stopped), built with the program's own wiring. Once it is online and has
// the other device's hello it prints "ready"; then for each line
// "KIND<TAB>MIME<TAB>PATH" on its standard input it sends the file's bytes
// as the "clip" operation of a share session and prints one line of JSON,
// {"error": code} ("" when the item was taken), until the input ends.
//
//   vumo_e2e_clip_peer --root DIR --to DEVICE_ID

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "app/core/app.hpp"
#include "app/shares/client.hpp"
#include "applog/log.hpp"
#include "json/json.hpp"
#include "runtime/eventually.hpp"
#include "runtime/executor.hpp"
#include "runtime/testing.hpp"
#include "serve.hpp"

namespace vumo {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using runtime::Context;

[[noreturn]] void Die(const std::string& why) {
  std::cerr << "clip peer: " << why << "\n";
  std::exit(1);
}

int Main(int argc, char** argv) {
  std::map<std::string, std::string> arg;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (!a.starts_with("--") || i + 1 >= argc) Die("bad argument " + a);
    arg[a] = argv[++i];
  }
  for (const char* k : {"--root", "--to"}) {
    if (!arg.count(k)) Die(std::string("missing ") + k);
  }
  const std::string to = arg["--to"];

  runtime::IoPool io{4};
  runtime::WorkerPool workers{2};
  auto log = std::make_shared<applog::Logger>(applog::StderrSink(), applog::Level::kInfo);
  app::App::Options o;
  o.workers = &workers;
  o.wiring = cmd::ProgramWiring();
  auto made = app::App::New(arg["--root"], log, std::move(o));
  if (!made) Die("app: " + made.error().text());
  std::shared_ptr<app::App> app = *made;

  Context ctx = Context::Root();
  runtime::testing::Slot<bool> done;
  asio::co_spawn(
      asio::make_strand(io.executor()),
      [app, ctx, &done]() -> asio::awaitable<void> {
        co_await app->Run(ctx);
        done.Set(true);
      },
      asio::detached);
  if (!runtime::testing::Eventually([&] { return app->isOnline(to) && app->vumoHas(to, "share"); }, 120s))
    Die("no hello from " + to);

  std::cout << "ready" << std::endl;

  for (std::string line; std::getline(std::cin, line);) {
    const std::size_t tab1 = line.find('\t');
    const std::size_t tab2 = tab1 == std::string::npos ? tab1 : line.find('\t', tab1 + 1);
    if (tab2 == std::string::npos) Die("bad item line " + line);
    std::ifstream in(line.substr(tab2 + 1), std::ios::binary);
    std::stringstream item;
    item << in.rdbuf();
    const std::string data = item.str();
    protocol::shareRequest req;
    req.op = protocol::shareop::kClip;
    req.kind = line.substr(0, tab1);
    req.mime = line.substr(tab1 + 1, tab2 - tab1 - 1);
    Result<app::shares::shareAnswer> r = runtime::testing::BlockOn(
        io.executor(),
        app::shares::askShareKind(*app, to, false, Bytes(data.begin(), data.end()), 60s, 30s, req));
    json::Value out = json::Value::object();
    out["error"] = r ? std::string() : r.error().code();
    std::cout << out.dump() << std::endl;
  }

  ctx.Cancel(Error("peer_done"));
  done.Get();
  workers.Join();
  io.Stop();
  io.Join();
  return 0;
}

}  // namespace
}  // namespace vumo

int main(int argc, char** argv) { return vumo::Main(argc, argv); }
