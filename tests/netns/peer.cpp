// One device for the network-namespace bed: an application object with the
// program's relay client, direct listeners and pipe opener, run inside a
// namespace by run.sh. It registers at the relay, trades cards with its
// peer through files in a shared folder, waits for the peer's hello, opens
// one pipe with it at the same moment as the peer does, and carries a file
// over that pipe in sealed frames (the sender reads it, the receiver writes
// it). It prints one line of JSON: the pipe's path, the reason recorded for
// a relay pipe, this device's public addresses, and the bytes moved with
// their digest.
//
//   vumo_netns_peer --root DIR --relay URL --name NAME --peer NAME --shared DIR
//                   --pipe ID --role send|recv --file PATH [--direct-off] [--wait-public]
//                   [--transfer --direct-port N]
//
// With --transfer the file goes as a job of the program's own engine
// instead (scheduler, sender, receiver, path readiness): the sender queues
// it, waits until it runs through the relay and says so ("NAME.running" in
// the shared folder), and both wait for the script to lift its block of
// direct traffic ("opened"). Path readiness starts only then, on both
// devices at once, with a reset as after a network change, so that its
// first link attempt is one both make together: attempts made while the
// block stood would be lone ones afterwards (see switch.sh). Each device
// waits for the job to end; the receiver writes the received file to
// --file. The JSON line then has the job's state and the device's path.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "app/core/app.hpp"
#include "app/direct/link.hpp"
#include "app/direct/route.hpp"
#include "app/engine/engine.hpp"
#include "app/net/app_relay.hpp"
#include "app/pipe/opener.hpp"
#include "app/transfer/pipe_frames.hpp"
#include "app/transfer/protocol.hpp"
#include "app/transfer/service.hpp"
#include "applog/log.hpp"
#include "crypto/encoding.hpp"
#include "crypto/hash.hpp"
#include "json/json.hpp"
#include "peer_app.hpp"
#include "peer_files.hpp"
#include "runtime/executor.hpp"
#include "runtime/testing.hpp"
#include "runtime/timer.hpp"
#include "seal/frames.hpp"

namespace vumo {

void netns::Die(const std::string& why) {
  std::cerr << "peer: " << why << "\n";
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

// Both ends derive the keys from a salt both know: the digest of the pipe id.
Bytes SaltOf(const std::string& pipe) {
  auto d = crypto::Sha256Digest(std::string_view(pipe));
  return Bytes(d.begin(), d.end());
}

asio::awaitable<Status> Send(Context ctx, runtime::WsConnPtr pipe, seal::TransferKeys keys, Bytes data) {
  app::transfer::FrameWriter w(keys, 0);
  crypto::Sha256 h;
  for (std::size_t off = 0; off < data.size();) {
    const std::size_t n = std::min(app::transfer::kChunkSize, data.size() - off);
    ByteView part(data.data() + off, n);
    h.Update(part);
    Status st = co_await w.writeChunk(ctx, *pipe, part);
    if (!st.ok()) co_return st;
    off += n;
  }
  const auto digest = h.Final();
  Status st = co_await w.writeTrailer(ctx, *pipe, data.size(), digest);
  if (!st.ok()) co_return st;
  // The receiver closes once it has checked the trailer.
  Bytes buf;
  (void)co_await pipe->ReadWhole(ctx, buf);
  co_return Ok();
}

asio::awaitable<Result<Bytes>> Receive(Context ctx, runtime::WsConnPtr pipe, seal::TransferKeys keys) {
  app::transfer::FrameReader r(keys, 0);
  crypto::Sha256 h;
  Bytes out;
  for (;;) {
    Result<app::transfer::PipeMessage> m = co_await r.read(ctx, *pipe);
    if (!m) co_return m.error();
    if (m->kind == app::transfer::PipeMessage::kText) co_return Error("unexpected_text");
    if (m->kind == app::transfer::PipeMessage::kTrailer) {
      auto trailer = seal::ParseTrailer(m->data);
      if (!trailer) co_return trailer.error();
      if (trailer->size != out.size()) co_return Error("size_mismatch");
      if (trailer->sha256 != h.Final()) co_return Error("hash_mismatch");
      (void)co_await pipe->Close(ctx, runtime::kCloseNormal, "");
      co_return out;
    }
    h.Update(m->data);
    out.insert(out.end(), m->data.begin(), m->data.end());
  }
}

// Path readiness, from the moment the gate file exists until ctx ends.
asio::awaitable<void> ReadyAfter(app::App& app, Context ctx, std::string gate) {
  while (!fs::exists(gate)) {
    Status slept = co_await runtime::Sleep(ctx, 20ms);
    if (!slept.ok()) co_return;
  }
  co_await app::direct::readyLoop(app, std::move(ctx));
}

// The --transfer mode once both devices are ready; the exit status.
int Transfer(app::App& app, runtime::IoPool& io, std::map<std::string, std::string>& arg,
             const std::string& peer_id, bool sender) {
  const std::string name = arg["--name"], shared = arg["--shared"];
  std::string id;
  if (sender) {
    auto n = runtime::testing::BlockOn(io.executor(), app.engine().EnqueuePaths(peer_id, {arg["--file"]}));
    if (!n || *n != 1) Die("queue: " + (n ? std::string("nothing queued") : n.error().text()));
    auto jobs = app.jobs().Select([&](const app::Job& j) { return j.source_path == arg["--file"]; });
    if (jobs.size() != 1) Die("no job");
    id = jobs[0].id;
    const bool on_relay = Eventually(
        [&] {
          auto j = app.jobs().Get(id);
          return j && j->state == app::kJobRunning && j->transferred > 0 &&
                 app.direct().VumoPath(peer_id) == "relay";
        },
        120s);
    if (!on_relay) Die("the job did not start through the relay");
    WriteAtomic(shared + "/" + name + ".running", "1");
  }
  if (!Eventually([&] { return fs::exists(shared + "/opened"); }, 180s)) Die("direct traffic stayed blocked");
  app.direct().readyReset(peer_id);

  std::optional<app::Job> job;
  const bool ended = Eventually(
      [&] {
        if (id.empty()) {
          auto in = app.jobs().Select([](const app::Job& j) { return j.direction == app::kDirectionIn; });
          if (in.size() == 1) id = in[0].id;
        }
        job = id.empty() ? std::nullopt : app.jobs().Get(id);
        return job && (job->state == app::kJobDone || job->state == app::kJobFailed);
      },
      120s);
  if (!ended) Die("the job did not end: " + (job ? job->state + " " + job->error : std::string("none")));
  // The path while the link is certainly up: it closes once either device
  // stops, so each waits for the other to be done before it stops.
  const std::string path = app.direct().VumoPath(peer_id);
  WriteAtomic(shared + "/" + name + ".done", "1");
  (void)Eventually([&] { return fs::exists(shared + "/" + arg["--peer"] + ".done"); }, 60s);
  std::string digest;
  if (!sender) {
    const std::string bytes = ReadFile(job->saved_as);
    std::ofstream(arg["--file"], std::ios::binary) << bytes;
    digest = crypto::HexEncode(crypto::Sha256Digest(std::string_view(bytes)));
  }
  json::Value out = json::Value::object();
  out["name"] = name;
  out["state"] = job->state;
  out["error"] = job->error;
  out["path"] = path;
  out["sha256"] = sender ? job->sha256 : digest;
  std::cout << out.dump() << std::endl;
  return job->state == app::kJobDone ? 0 : 1;
}

int Main(int argc, char** argv) {
  auto arg =
      netns::ParseArgs(argc, argv, {"--direct-off", "--wait-public", "--transfer"},
                       {"--root", "--relay", "--name", "--peer", "--shared", "--pipe", "--role", "--file"});
  const std::string name = arg["--name"], peer = arg["--peer"], shared = arg["--shared"],
                    role = arg["--role"];
  const bool direct_off = arg.count("--direct-off") != 0;
  const bool transfer = arg.count("--transfer") != 0;

  runtime::IoPool io{4};
  runtime::WorkerPool workers{2};
  // The log goes to standard error, which run.sh keeps per device.
  auto log = std::make_shared<applog::Logger>(applog::StderrSink(), applog::Level::kDebug);
  app::Wiring w;
  w.relay = [](app::App& a) { return app::net::NewAppRelay(a); };
  w.pipes = [](app::App& a) { return app::pipe::NewAppPipes(a, app::direct::NewAppDirectRoute(a)); };
  w.direct = [](app::App& a) { return app::direct::NewDirectLink(a); };
  w.start_direct = [](app::App& a, Context ctx) { return app::direct::startDirect(a, std::move(ctx)); };
  if (transfer) {
    w.ready = [gate = shared + "/opened"](app::App& a, Context ctx) {
      return ReadyAfter(a, std::move(ctx), gate);
    };
    w.schedule = [](app::App& a, Context ctx) { return a.engine().scheduleLoop(std::move(ctx)); };
    w.clean_spool = [](app::App& a) { a.engine().CleanSpool(); };
    app::transfer::WireTransfers(w);
  }
  app::App::Options o;
  o.workers = &workers;
  o.wiring = std::move(w);
  auto made = app::App::New(arg["--root"], log, std::move(o));
  if (!made) Die("app: " + made.error().text());
  std::shared_ptr<app::App> app = *made;
  app::SettingsUpdate up{.server_url = arg["--relay"]};
  if (direct_off) up.direct_port = -1;
  if (arg.count("--direct-port")) up.direct_port = std::stoll(arg["--direct-port"]);
  if (transfer) up.download_dir = arg["--root"] + "/downloads";
  if (auto st = app->settings().Update(up); !st.ok()) Die("settings: " + st.error().text());
  netns::RunningApp running = netns::StartApp(io, app, arg["--relay"], name, peer, shared);
  const protocol::Card& card = running.card;
  const std::string peer_id = card.id;

  // With --wait-public both public addresses told in hellos each way, which
  // a punch waits for.
  auto* direct = app::direct::DirectOf(*app);
  if (arg.count("--wait-public")) {
    bool ok = Eventually(
        [&] { return direct && app::direct::publicExchanged(*app, peer_id, direct->publicAddrs()); }, 60s);
    if (!ok) Die("no public addresses");
  }
  WriteAtomic(shared + "/" + name + ".ready", "1");
  if (!Eventually([&] { return fs::exists(shared + "/" + peer + ".ready"); }, 60s)) Die("peer not ready");

  if (transfer) {
    const int rc = Transfer(*app, io, arg, peer_id, role == "send");
    running.Stop(workers, io);
    return rc;
  }

  Context pipe_ctx = running.ctx.WithTimeout(120s);
  {
    // What this device knows of the other as it opens: a case that falls
    // back to the relay shows here whether a candidate or a port was missing.
    const app::direct::PipeTarget t = app::direct::directTarget(*app, peer_id, role);
    const auto info = app->directInfoOf(peer_id);
    std::cerr << "peer: target ports " << t.ports.local << "->" << t.ports.remote << ", their direct info "
              << (info ? json::EncodeCompact(*info) : std::string("none")) << ", candidates";
    for (const auto& c : t.candidates) std::cerr << " " << c.ip.Text() << " (" << c.path << ")";
    std::cerr << std::endl;
  }
  auto opened = runtime::testing::BlockOn(
      io.executor(), app->pipes().openPipePath(pipe_ctx, arg["--pipe"], peer_id, role, false));
  if (!opened) Die("pipe: " + opened.error().text());
  auto* opener = app::pipe::OpenerOf(*app);
  auto why = opener->paths().relayWhy(peer_id);

  std::uint64_t moved = 0;
  std::string digest;
  const Bytes salt = SaltOf(arg["--pipe"]);
  if (role == "send") {
    const std::string text = ReadFile(arg["--file"]);
    Bytes data(text.begin(), text.end());
    auto keys = app::transfer::SenderKeys(app->identity(), card.kx_pub, salt, peer_id);
    if (!keys) Die("keys");
    Status st = runtime::testing::BlockOn(io.executor(), Send(pipe_ctx, opened->conn, *keys, data));
    if (!st.ok()) Die("send: " + st.error().text());
    moved = data.size();
    digest = crypto::HexEncode(crypto::Sha256Digest(ByteView(data)));
  } else {
    auto keys = app::transfer::ReceiverKeys(app->identity(), card.kx_pub, salt, peer_id);
    if (!keys) Die("keys");
    Result<Bytes> got = runtime::testing::BlockOn(io.executor(), Receive(pipe_ctx, opened->conn, *keys));
    if (!got) Die("receive: " + got.error().text());
    std::ofstream f(arg["--file"], std::ios::binary);
    f.write(reinterpret_cast<const char*>(got->data()), static_cast<std::streamsize>(got->size()));
    moved = got->size();
    digest = crypto::HexEncode(crypto::Sha256Digest(ByteView(*got)));
  }

  json::Value out = json::Value::object();
  out["name"] = name;
  out["path"] = opened->path;
  out["why"] = why ? why->word : "";
  out["public"] = direct ? direct->publicAddrs() : std::vector<std::string>{};
  out["bytes"] = moved;
  out["sha256"] = digest;
  std::cout << out.dump() << std::endl;

  opened->conn->CloseNow();
  running.Stop(workers, io);
  return 0;
}

}  // namespace
}  // namespace vumo

int main(int argc, char** argv) { return vumo::Main(argc, argv); }
