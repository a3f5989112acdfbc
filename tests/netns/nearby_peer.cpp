// One device of the nearby case of the namespace bed: an application object
// built with the program's own wiring (direct listener, nearby service),
// run inside a namespace by nearby.sh, driven through the same calls the
// local API makes (Visible, SetReceiving, Link, Answer, Confirm). The two
// devices trade their nearby ids and codes through files in a shared
// folder; no relay is needed.
//
//   vumo_netns_nearby --root DIR --name NAME --peer NAME --shared DIR
//                     --role ask|answer|send|receive [--accept 1|0] [--same 1|0]
//                     [--panel 1|0] [--files A,B] [--then-link 1] [--close-window 1]
//
// ask: the linking panel open, waits until the peer is listed, links it,
// and compares the codes as the user would (--same 0: says they differ).
// answer: the panel open (--panel 0: only the receive window, so it is seen
// but not linkable), accepts or declines (--accept) and compares the codes.
// send: offers the files to the peer's receive window (--then-link 1:
// links the peer afterwards, which needs no open panel then); receive:
// only the receive window open, confirms the code (--close-window 1:
// closes the window instead), and with --then-link 1 accepts the link.
// Each side prints one line of JSON at the end: each session's last state,
// error, code, "can_link" and received names, the devices in its book, its
// notices and how long it took to list the peer (ms).

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "app/core/app.hpp"
#include "applog/log.hpp"
#include "json/json.hpp"
#include "peer_files.hpp"
#include "runtime/executor.hpp"
#include "runtime/testing.hpp"
#include "serve.hpp"

namespace vumo {

void netns::Die(const std::string& why) {
  std::cerr << "nearby peer: " << why << "\n";
  std::exit(1);
}

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using netns::Die;
using netns::Eventually;
using netns::ReadFile;
using netns::WriteAtomic;

std::string Field(const json::Value& v, const char* key) {
  return v.is_object() && v.contains(key) && v[key].is_string() ? v[key].get<std::string>() : "";
}

int Main(int argc, char** argv) {
  std::map<std::string, std::string> arg;
  for (int i = 1; i + 1 < argc; i += 2) arg[argv[i]] = argv[i + 1];
  for (const char* k : {"--root", "--name", "--peer", "--shared", "--role"}) {
    if (!arg.count(k)) Die(std::string("missing ") + k);
  }
  const std::string name = arg["--name"], peer = arg["--peer"], shared = arg["--shared"],
                    role = arg["--role"];
  const bool accept = arg["--accept"] != "0", same = arg["--same"] != "0", panel = arg["--panel"] != "0";

  runtime::IoPool io{4};
  runtime::WorkerPool workers{2};
  auto log = std::make_shared<applog::Logger>(applog::StderrSink(), applog::Level::kDebug);
  app::App::Options o;
  o.workers = &workers;
  o.wiring = cmd::ProgramWiring();
  auto made = app::App::New(arg["--root"], log, std::move(o));
  if (!made) Die("app: " + made.error().text());
  std::shared_ptr<app::App> app = *made;
  app::SettingsUpdate up{.server_url = "http://10.77.0.1:9", .device_name = name};
  up.download_dir = arg["--root"] + "/downloads";
  if (auto st = app->settings().Update(up); !st.ok()) Die("settings: " + st.error().text());

  runtime::Context ctx = runtime::Context::Root();
  runtime::testing::Slot<bool> done;
  asio::co_spawn(
      asio::make_strand(io.executor()),
      [app, ctx, &done]() -> asio::awaitable<void> {
        co_await app->Run(ctx);
        done.Set(true);
      },
      asio::detached);
  const auto started = std::chrono::steady_clock::now();
  app::Nearby& nb = app->nearby();
  // The page renews its lease (or the receive window) every few seconds
  // while the panel is open; the sender of files looks with the "send" one.
  std::atomic<bool> open{true}, window{!panel || role == "receive"};
  std::thread renew([&] {
    while (open) {
      if (role == "send") nb.Visible("send", 15s);
      if (role != "send" && panel) nb.Visible("screen", 15s);
      if (window) nb.SetReceiving(true);
      std::this_thread::sleep_for(3s);
    }
  });
  auto session = [&] { return nb.Status().session; };
  auto state = [&] { return Field(session(), "state"); };

  // The other device's nearby id, as this one lists it.
  std::string peer_id;
  auto listed = [&] {
    for (const auto& lists : {nb.Status().devices, nb.Status().targets}) {
      for (const auto& d : lists) {
        if (d.name == peer) {
          peer_id = d.id;
          return true;
        }
      }
    }
    return false;
  };
  // A device that only looks for receivers announces nothing: the receiver
  // does not list the sender.
  std::int64_t listed_ms = 0;
  if (role != "receive") {
    if (!Eventually(listed, 30s)) Die("never listed " + peer);
    listed_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
            .count();
  }

  const std::string peer_done = shared + "/" + peer + ".done";
  auto gone = [&] { return fs::exists(peer_done); };
  auto over = [&] { return state() == "failed" || state() == "succeeded"; };
  json::Value phases = json::Value::array();
  // One session from its start to its end; `phase` numbers the code files.
  auto exchange = [&](int phase, bool starts, bool answers) {
    std::string code;
    if (answers && Eventually([&] { return state() == "incoming" || gone(); }, 60s) &&
        state() == "incoming") {
      nb.Answer(accept);
    }
    if ((starts || accept) && Eventually([&] { return state() == "verify" || over() || gone(); }, 60s) &&
        state() == "verify") {
      code = Field(session(), "code");
      if (arg["--close-window"] == "1") {
        window = false;
        nb.SetReceiving(false);
      } else {
        WriteAtomic(shared + "/" + name + ".code" + std::to_string(phase), code);
        const std::string theirs = shared + "/" + peer + ".code" + std::to_string(phase);
        // The other side may end the session instead of showing its code.
        if (!Eventually([&] { return fs::exists(theirs) || over(); }, 60s)) Die("no code from " + peer);
        if (fs::exists(theirs)) nb.Confirm(same && ReadFile(theirs) == code);
      }
    }
    // A session that never began (refused, declined) ends with the other side.
    Eventually([&] { return over() || (state().empty() && gone()); }, 120s);
    json::Value p = json::Value::object();
    p["state"] = state();
    p["error"] = Field(session(), "error");
    p["code"] = code;
    json::Value s = session();
    p["can_link"] = s.is_object() && s.contains("can_link") && s["can_link"].get<bool>();
    p["received"] = s.is_object() && s.contains("received") ? s["received"] : json::Value::array();
    phases.push_back(p);
    WriteAtomic(shared + "/" + name + ".phase" + std::to_string(phase), "1");
    Eventually([&] { return fs::exists(shared + "/" + peer + ".phase" + std::to_string(phase)) || gone(); },
               60s);
  };
  if (role == "ask") {
    if (auto st = nb.Link(peer_id); !st.ok()) Die("link: " + st.error().text());
    exchange(1, true, false);
  } else if (role == "send") {
    std::vector<std::string> files;
    std::stringstream list(arg["--files"]);
    for (std::string f; std::getline(list, f, ',');) files.push_back(f);
    if (auto st = nb.Send(peer_id, files, {}); !st.ok()) Die("send: " + st.error().text());
    exchange(1, true, false);
    // After a send, a link without the other's panel.
    if (arg["--then-link"] == "1") {
      if (auto st = nb.Link(peer_id); !st.ok()) Die("link: " + st.error().text());
      exchange(2, true, false);
    }
  } else if (role == "receive") {
    exchange(1, false, false);
    if (arg["--then-link"] == "1") exchange(2, false, true);
  } else {
    exchange(1, false, true);
  }
  json::Value out = json::Value::object();
  out["name"] = name;
  out["state"] = phases.back()["state"];
  out["error"] = phases.back()["error"];
  out["code"] = phases.back()["code"];
  out["phases"] = phases;
  out["listed_ms"] = listed_ms;
  json::Value book = json::Value::array();
  for (const auto& v : app->vumos().List()) book.push_back(v.card.name);
  out["book"] = book;
  json::Value notices = json::Value::array();
  for (const auto& n : app->bus().Notices().notices) notices.push_back(n.kind + ":" + n.text);
  out["notices"] = notices;
  std::cout << out.dump() << std::endl;
  // The other side may still be finishing.
  WriteAtomic(shared + "/" + name + ".done", "1");
  Eventually(gone, 30s);

  open = false;
  renew.join();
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
