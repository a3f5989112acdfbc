// One device of the network-change case of the namespace bed: an
// application object built with the program's own wiring (relay client,
// direct links, pipe opener, network watch, scheduler and transfer engine),
// run inside a namespace by netchange.sh. It registers at the relay, trades
// cards with its peer through files in a shared folder, waits for the
// peer's hello and for both public addresses, and then either queues one
// file for the peer (--role send) or waits for one from it (--role recv).
// Each side prints one line of JSON when its job is done (the job's final
// state, its attempts and the error of the last failed one), and ends once
// the peer's job is done too ("NAME.finished" in the shared folder).
//
// With --role link nothing is sent: the device notes in the shared folder
// when it first heard the peer's hello ("NAME.online", Unix milliseconds)
// and every rise and fall of its multiplexed link to the peer (lines
// "up MS PATH" and "down MS" in "NAME.links"), until the file "stop"
// appears there; so linkup.sh can bound the wait for a link from the
// moment both devices are online, or from a move.
//
//   vumo_netns_job --root DIR --relay URL --name NAME --peer NAME --shared DIR
//                  --role send|recv|link [--file PATH] [--downloads DIR] [--direct-port N]
//                  [--peer-direct-off 1]
//
// The JSON line also has the seconds from queueing to the end (the sender)
// and the device's path at the end, for the transfer benchmark in
// namespaces (bench/direct.sh); --direct-port -1 turns direct links off on
// that device, so that the file goes through the relay, and
// --peer-direct-off 1 tells the other device not to wait for its addresses.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "app/core/app.hpp"
#include "app/direct/link.hpp"
#include "app/engine/engine.hpp"
#include "app/net/app_relay.hpp"
#include "applog/log.hpp"
#include "json/json.hpp"
#include "peer_app.hpp"
#include "peer_files.hpp"
#include "runtime/executor.hpp"
#include "runtime/testing.hpp"
#include "serve.hpp"

namespace vumo {

void netns::Die(const std::string& why) {
  std::cerr << "job peer: " << why << "\n";
  std::exit(1);
}

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using runtime::Context;

using netns::Die;
using netns::Eventually;
using netns::ReadFile;
using netns::WriteAtomic;

std::int64_t WallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The --role link mode, from the peer's first hello until "stop" appears:
// the moment it was heard, then every rise and fall of the link to it.
int WatchLink(app::App& app, const std::string& name, const std::string& peer_id, const std::string& shared) {
  WriteAtomic(shared + "/" + name + ".online", std::to_string(WallMs()));
  auto* direct = app::direct::DirectOf(app);
  if (!direct) Die("no direct links");
  std::ofstream events(shared + "/" + name + ".links", std::ios::app);
  bool up = false;
  int rises = 0;
  while (!fs::exists(shared + "/stop")) {
    std::shared_ptr<app::direct::MuxLinks> links = direct->links();
    const bool now = links && links->liveSession(peer_id);
    if (now != up) {
      up = now;
      if (up) {
        ++rises;
        events << "up " << WallMs() << " " << links->VumoPath(peer_id) << std::endl;
      } else {
        events << "down " << WallMs() << std::endl;
      }
    }
    std::this_thread::sleep_for(10ms);
  }
  json::Value out = json::Value::object();
  out["name"] = name;
  out["rises"] = rises;
  out["path"] = direct->VumoPath(peer_id);
  std::cout << out.dump() << std::endl;
  return 0;
}

int Main(int argc, char** argv) {
  auto arg =
      netns::ParseArgs(argc, argv, {}, {"--root", "--relay", "--name", "--peer", "--shared", "--role"});
  const std::string name = arg["--name"], peer = arg["--peer"], shared = arg["--shared"],
                    role = arg["--role"];
  if (role == "send" && !arg.count("--file")) Die("missing --file");

  runtime::IoPool io{4};
  runtime::WorkerPool workers{2};
  // The log goes to standard error, which the script keeps per device.
  auto log = std::make_shared<applog::Logger>(applog::StderrSink(), applog::Level::kDebug);
  app::App::Options o;
  o.workers = &workers;
  o.wiring = cmd::ProgramWiring();
  auto made = app::App::New(arg["--root"], log, std::move(o));
  if (!made) Die("app: " + made.error().text());
  std::shared_ptr<app::App> app = *made;
  app::SettingsUpdate up{.server_url = arg["--relay"]};
  if (arg.count("--downloads")) up.download_dir = arg["--downloads"];
  const bool direct_off = arg.count("--direct-port") && arg["--direct-port"] == "-1";
  if (arg.count("--direct-port")) up.direct_port = std::stoll(arg["--direct-port"]);
  if (auto st = app->settings().Update(up); !st.ok()) Die("settings: " + st.error().text());
  netns::RunningApp running = netns::StartApp(io, app, arg["--relay"], name, peer, shared);
  const std::string peer_id = running.card.id;
  if (role == "link") {
    const int rc = WatchLink(*app, name, peer_id, shared);
    running.Stop(workers, io);
    return rc;
  }
  auto* direct = app::direct::DirectOf(*app);
  // Without direct links on one side, nothing waits for addresses.
  bool ok = Eventually(
      [&] {
        if (direct_off || arg.count("--peer-direct-off")) return true;
        auto info = app->directInfoOf(peer_id);
        return info && !info->public_addrs.empty() && direct && !direct->publicAddrs().empty();
      },
      60s);
  if (!ok) Die("no public addresses");
  WriteAtomic(shared + "/" + name + ".ready", "1");
  if (!Eventually([&] { return fs::exists(shared + "/" + peer + ".ready"); }, 60s)) Die("peer not ready");

  const auto queued_at = std::chrono::steady_clock::now();
  if (role == "send") {
    auto queued =
        runtime::testing::BlockOn(io.executor(), app->engine().EnqueuePaths(peer_id, {arg["--file"]}));
    if (!queued) Die("enqueue: " + queued.error().text());
  }
  const std::string direction = role == "send" ? "out" : "in";
  auto ours = [&] {
    return app->jobs().Select(
        [&](const app::Job& j) { return j.vumo_id == peer_id && j.direction == direction; });
  };
  auto finished = [&] {
    auto jobs = ours();
    return !jobs.empty() &&
           (jobs[0].state == "done" || jobs[0].state == "failed" || jobs[0].state == "canceled");
  };
  if (!Eventually(finished, 240s)) Die("the job did not finish");
  const app::Job job = ours()[0];
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - queued_at).count();

  json::Value out = json::Value::object();
  out["name"] = name;
  out["state"] = job.state;
  out["attempts"] = job.attempts;
  out["saved_as"] = job.saved_as;
  out["seconds"] = seconds;
  out["path"] = app->direct().VumoPath(peer_id);
  std::cout << out.dump() << std::endl;

  // The other side may still wait for its acknowledgement, which goes out
  // only once the finished job is durable: a busy disk can hold that back
  // well past the job's change in memory. So each side stays until the
  // other has finished too (or for a bounded time).
  WriteAtomic(shared + "/" + name + ".finished", "1");
  (void)Eventually([&] { return fs::exists(shared + "/" + peer + ".finished"); }, 60s);
  std::this_thread::sleep_for(200ms);
  running.Stop(workers, io);
  return 0;
}

}  // namespace
}  // namespace vumo

int main(int argc, char** argv) { return vumo::Main(argc, argv); }
