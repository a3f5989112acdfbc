// One device of the nearby case of the namespace bed: an application object
// built with the program's own wiring (direct listener, nearby service),
// run inside a namespace by nearby.sh, driven through the same calls the
// local API makes (Visible, SetReceiving, Link, Answer, Confirm). The two
// devices trade their nearby ids and codes through files in a shared
// folder; no relay is needed.
//
//   vumo_netns_nearby --root DIR --name NAME --peer NAME --shared DIR
//                     --role ask|answer|send|receive|lie [--accept 1|0] [--same 1|0]
//                     [--panel 1|0] [--files A,B] [--then-link 1] [--close-window 1]
//                     [--downloads DIR] [--downloads-gone 1]
//                     [--lie more|less|digest --peer-addr IP]
//
// ask: the linking panel open, waits until the peer is listed, links it,
// and compares the codes as the user would (--same 0: says they differ).
// answer: the panel open (--panel 0: only the receive window, so it is seen
// but not linkable), accepts or declines (--accept) and compares the codes.
// send: offers the files to the peer's receive window (--then-link 1:
// links the peer afterwards, which needs no open panel then); receive:
// only the receive window open, confirms the code (--close-window 1:
// closes the window instead), and with --then-link 1 accepts the link;
// it leaves its direct port in the shared folder (NAME.port) and saves to
// --downloads (default DIR/downloads; --downloads-gone 1: the folder is
// removed after it was chosen, so the first file makes it again). lie: a sender written by hand over
// its own connection to the peer's port at --peer-addr, which offers one
// file and then sends more bytes than it announced (more), fewer before
// its "end" (less), or an "end" with another file's SHA-256 (digest), and
// reports whether the receiver still said "done" ("peer": "done" or
// "dropped").
// Each side prints one line of JSON at the end: each session's last state,
// error, code, "can_link", received names and the time from "transfer" to
// its end ("transfer_ms", 0 without a transfer), the devices in its book, its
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
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "app/core/app.hpp"
#include "app/nearby/service/nearby.hpp"
#include "app/nearby/service/raw_peer.hpp"
#include "applog/log.hpp"
#include "crypto/random.hpp"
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
namespace nearby = app::nearby;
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
  up.download_dir = arg.count("--downloads") ? arg["--downloads"] : arg["--root"] + "/downloads";
  if (auto st = app->settings().Update(up); !st.ok()) Die("settings: " + st.error().text());
  // As if the user had removed the folder since choosing it.
  if (arg["--downloads-gone"] == "1") fs::remove(*up.download_dir);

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
      if (role == "send" || role == "lie") nb.Visible("send", 15s);
      if (role != "send" && role != "lie" && panel) nb.Visible("screen", 15s);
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
  auto over = [&] { return state() == "failed" || state() == "succeeded"; };
  json::Value phases = json::Value::array();
  // One session from its start to its end; `phase` numbers the code files.
  auto exchange = [&](int phase, bool starts, bool answers) {
    // The other side is through with this phase (a refused session never
    // reaches this one).
    const std::string peer_phase = shared + "/" + peer + ".phase" + std::to_string(phase);
    auto gone = [&] { return fs::exists(peer_done) || fs::exists(peer_phase); };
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
    // The time from "transfer" to the end is the files' own.
    std::optional<std::chrono::steady_clock::time_point> moving;
    Eventually(
        [&] {
          if (!moving && state() == "transfer") moving = std::chrono::steady_clock::now();
          return over() || (state().empty() && gone());
        },
        300s);
    const auto ended = std::chrono::steady_clock::now();
    json::Value p = json::Value::object();
    p["state"] = state();
    p["error"] = Field(session(), "error");
    p["code"] = code;
    json::Value s = session();
    p["can_link"] = s.is_object() && s.contains("can_link") && s["can_link"].get<bool>();
    p["received"] = s.is_object() && s.contains("received") ? s["received"] : json::Value::array();
    p["transfer_ms"] = moving ? std::chrono::duration<double, std::milli>(ended - *moving).count() : 0.0;
    phases.push_back(p);
    WriteAtomic(shared + "/" + name + ".phase" + std::to_string(phase), "1");
    Eventually(gone, 60s);
  };
  // The hand-written sender's one offer, and what the receiver made of it.
  auto lie = [&] {
    const std::string how = arg["--lie"];
    if (how != "more" && how != "less" && how != "digest") Die("--lie more|less|digest");
    const std::string port_file = shared + "/" + peer + ".port";
    if (!Eventually([&] { return fs::exists(port_file); }, 30s)) Die("no port from " + peer);
    const int port = std::stoi(ReadFile(port_file));
    // Several chunks, so that the receiver has written part of the file.
    Bytes body(3 * nearby::kChunkBytes + 5);
    crypto::RandomFill(body);
    std::int64_t announced = static_cast<std::int64_t>(body.size());
    if (how == "more") announced -= 1000;
    if (how == "less") announced += 1000;
    auto offer = runtime::testing::BlockOn(
        io.executor(),
        nearby::testing::OfferRaw(nearby::nearbyURL(arg["--peer-addr"], port), peer_id, app->identity(), name,
                                  app->settings().Get().server_url, {{"lie.bin", announced}}));
    if (!offer) Die("offer: " + offer.error().text());
    WriteAtomic(shared + "/" + name + ".code1", offer->code);
    json::Value p = json::Value::object();
    p["code"] = offer->code;
    auto theirs = runtime::testing::BlockOn(io.executor(), nearby::testing::ReadRaw(offer->conn, 60s));
    if (!theirs || theirs->t != "tag") Die("no tag from " + peer);
    auto write = [&](const protocol::NearbyFrame& f) {
      (void)runtime::testing::BlockOn(io.executor(), nearby::testing::WriteText(offer->conn, f));
    };
    write(nearby::testing::FileHead("lie.bin", announced));
    for (std::size_t at = 0; at < body.size(); at += nearby::kChunkBytes) {
      const std::size_t n = std::min(nearby::kChunkBytes, body.size() - at);
      (void)runtime::testing::BlockOn(
          io.executor(), nearby::testing::WriteRaw(offer->conn, runtime::WsType::kBinary,
                                                   Bytes(body.begin() + at, body.begin() + at + n)));
    }
    if (how == "digest") body[0] ^= 1;
    write(nearby::testing::FileEnd(body));
    auto after = runtime::testing::BlockOn(io.executor(), nearby::testing::ReadRaw(offer->conn, 40s));
    p["state"] = "lied";
    p["error"] = "";
    p["peer"] = after && after->t == "done" ? "done" : "dropped";
    offer->conn->CloseNow();
    phases.push_back(p);
    WriteAtomic(shared + "/" + name + ".phase1", "1");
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
  } else if (role == "lie") {
    lie();
  } else if (role == "receive") {
    if (!Eventually([&] { return app->direct().listenPort() != 0; }, 30s)) Die("no direct port");
    WriteAtomic(shared + "/" + name + ".port", std::to_string(app->direct().listenPort()));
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
  Eventually([&] { return fs::exists(peer_done); }, 30s);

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
