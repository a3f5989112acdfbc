// One file sent from one application object to another through a
// vumo-relay process on loopback, with the program's own scheduler,
// sending pipeline and receiver, in one run beside the single-core SHA-256
// rate of this machine (every byte is hashed on both sides, so that rate
// bounds the transfer):
// - MB/s of the transfer, from the queueing of the job to the sender's
//   "done" (the receiver has verified and published the file by then);
// - MB/s of SHA-256 over the same amount in memory, and the ratio;
// - the resident memory of this process (both devices) and of the relay.
// Options: --mib N (file size, default 1024); VUMO_RELAY_BIN runs another
// relay build.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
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
#include "crypto/hash.hpp"
#include "relay_testing/client.hpp"
#include "runtime/executor.hpp"
#include "runtime/testing.hpp"

namespace vumo {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using runtime::Context;

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "bench_send: %s\n", why.c_str());
  std::exit(1);
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

long RssKiB(int pid) {
  std::ifstream in("/proc/" + (pid ? std::to_string(pid) : std::string("self")) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

struct Device {
  std::string name;
  std::string root;
  std::shared_ptr<app::App> app;
  Context ctx = Context::Root();
  runtime::testing::Slot<bool> done;
};

class Bench {
 public:
  Bench() {
    const char* bin = std::getenv("VUMO_RELAY_BIN");
    relay_ = std::make_unique<relay::testing::RelayProcess>(bin ? bin : VUMO_RELAY_BIN,
                                                            std::vector<std::string>{});
    Status st = relay_->Start();
    if (!st.ok()) Die("relay: " + st.error().text());
    url_ = "http://127.0.0.1:" + std::to_string(relay_->port());
  }
  ~Bench() {
    for (auto& d : devices_) {
      d->ctx.Cancel(Error("bench_over"));
      d->done.Get();
    }
    workers_.Join();
    io_.Stop();
    io_.Join();
    for (auto& d : devices_) std::filesystem::remove_all(d->root);
  }

  Device& Make(const std::string& name) {
    auto d = std::make_unique<Device>();
    d->name = name;
    char tmpl[] = "/tmp/vumo-bench-send-XXXXXX";
    if (!::mkdtemp(tmpl)) Die("mkdtemp");
    d->root = tmpl;
    app::Wiring w;
    w.relay = [](app::App& a) { return app::net::NewAppRelay(a); };
    w.pipes = [](app::App& a) { return app::pipe::NewAppPipes(a); };
    w.schedule = [](app::App& a, Context ctx) { return a.engine().scheduleLoop(std::move(ctx)); };
    app::transfer::WireTransfers(w);
    app::App::Options o;
    o.workers = &workers_;
    o.wiring = std::move(w);
    auto sink = std::make_shared<applog::MemorySink>();
    auto made =
        app::App::New(d->root, std::make_shared<applog::Logger>(sink, applog::Level::kInfo), std::move(o));
    if (!made) Die("app: " + made.error().text());
    d->app = *made;
    if (!d->app->settings()
             .Update(app::SettingsUpdate{.server_url = url_, .download_dir = d->root + "/downloads"})
             .ok()) {
      Die("settings");
    }
    Status reg = runtime::testing::BlockOn(
        io_.executor(), app::net::RelayOf(*d->app)->Register(Context::Root(), url_, name, ""));
    if (!reg.ok()) Die("register: " + reg.error().text());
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

  runtime::IoPool& io() { return io_; }
  int relayPid() const { return relay_->pid(); }

 private:
  runtime::IoPool io_{4};
  runtime::WorkerPool workers_{4};
  std::unique_ptr<relay::testing::RelayProcess> relay_;
  std::string url_;
  std::vector<std::unique_ptr<Device>> devices_;
};

bool WaitFor(const std::function<bool()>& pred, std::chrono::seconds bound) {
  const auto until = Clock::now() + bound;
  while (Clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

double Sha256Rate(std::size_t bytes) {
  std::vector<std::uint8_t> buf(1 << 20, 0x5a);
  crypto::Sha256 h;
  const auto t0 = Clock::now();
  for (std::size_t done = 0; done < bytes; done += buf.size()) h.Update(ByteView(buf.data(), buf.size()));
  volatile std::uint8_t keep = h.Final()[0];  // the hash is not dropped
  (void)keep;
  return static_cast<double>(bytes) / 1e6 / Seconds(Clock::now() - t0);
}

int Main(int argc, char** argv) {
  std::size_t mib = 1024;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--mib") == 0 && i + 1 < argc) mib = std::strtoul(argv[++i], nullptr, 10);
  }
  const std::size_t size = mib << 20;

  Bench bench;
  Device& a = bench.Make("Alpha");
  Device& b = bench.Make("Beta");
  if (!a.app->vumos().Add(b.app->identity().Card(b.name)).ok() ||
      !b.app->vumos().Add(a.app->identity().Card(a.name)).ok()) {
    Die("link");
  }
  bench.Start(a);
  bench.Start(b);
  if (!WaitFor(
          [&] {
            return a.app->isOnline(b.app->identity().ID()) &&
                   a.app->vumoHas(b.app->identity().ID(), "sealed_ctrl");
          },
          std::chrono::seconds(60))) {
    Die("the devices never met");
  }

  const std::string path = a.root + "/source.bin";
  {
    std::ofstream out(path, std::ios::binary);
    std::vector<char> block(1 << 20);
    std::uint32_t x = 12345;
    for (auto& c : block) {
      x = x * 1664525u + 1013904223u;
      c = static_cast<char>(x >> 24);
    }
    for (std::size_t done = 0; done < size; done += block.size()) {
      out.write(block.data(), static_cast<std::streamsize>(std::min(block.size(), size - done)));
    }
  }

  const auto t0 = Clock::now();
  Result<int> queued = runtime::testing::BlockOn(
      bench.io().executor(), a.app->engine().EnqueuePaths(b.app->identity().ID(), {path}));
  if (!queued.ok()) Die("queue: " + queued.error().text());
  std::string id;
  auto jobs = a.app->jobs().Select([](const app::Job&) { return true; });
  if (jobs.empty()) Die("no job");
  id = jobs.front().id;
  long peak_self = 0, peak_relay = 0;
  bool done = WaitFor(
      [&] {
        peak_self = std::max(peak_self, RssKiB(0));
        peak_relay = std::max(peak_relay, RssKiB(bench.relayPid()));
        auto j = a.app->jobs().Get(id);
        if (j && (j->state == app::kJobFailed || j->state == app::kJobCanceled))
          Die("job " + j->state + " " + j->error);
        return j && j->state == app::kJobDone;
      },
      std::chrono::seconds(3600));
  const double secs = Seconds(Clock::now() - t0);
  if (!done) Die("the file never arrived");
  auto in = b.app->jobs().Get(id);
  if (!in || in->state != app::kJobDone) Die("the receiver has not finished");

  const double rate = static_cast<double>(size) / 1e6 / secs;
  const double sha = Sha256Rate(size);
  std::printf("file                      %zu MiB\n", mib);
  std::printf("transfer through relay    %.1f MB/s (%.2f s)\n", rate, secs);
  std::printf("sha-256, one core         %.1f MB/s\n", sha);
  std::printf("transfer / sha-256        %.2f (goal: at least 0.5)\n", rate / sha);
  std::printf("resident memory           devices (this process) %.1f MiB peak, relay %.1f MiB peak\n",
              peak_self / 1024.0, peak_relay / 1024.0);
  ::unlink(path.c_str());
  ::unlink(in->saved_as.c_str());
  return 0;
}

}  // namespace
}  // namespace vumo

int main(int argc, char** argv) { return vumo::Main(argc, argv); }
