// The UI state record with many recent jobs: GET /api/state through the
// local server on loopback, for a device holding 0 (the anchor), 10,000 and
// 20,000 jobs of a group that finished a moment ago (each one a key of
// "recent_lots"), beside the same record encoded the way it was before
// (the ordered document type, then its dump), in one run of interleaved
// rounds; medians, and each figure against the anchor.
// Options: --rounds N (default 5); --route-only leaves the old encoding out
// (for a profile of the route).

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/core/app.hpp"
#include "app/store/jsonfile.hpp"
#include "runtime/executor.hpp"
#include "runtime/testing.hpp"
#include "ui/assets.hpp"
#include "ui/server.hpp"
#include "ui/state.hpp"

namespace vumo {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using runtime::Context;

constexpr const char* kProgram = "bench_state";
const std::string kToken = "0123456789abcdef0123456789abcdef0123456789abcdef";

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "%s: %s\n", kProgram, why.c_str());
  std::exit(1);
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// One device with its local server, holding `jobs` recent group jobs.
struct Device {
  std::string root;
  std::shared_ptr<app::App> app;
  std::shared_ptr<ui::Server> server;
  std::string addr;
  Context ctx = Context::Root();
  runtime::testing::Slot<bool> served;

  Device(runtime::IoPool& io, runtime::WorkerPool& workers, int jobs) {
    char tmpl[] = "/tmp/vumo-bench-state-XXXXXX";
    if (!::mkdtemp(tmpl)) Die("mkdtemp");
    root = tmpl;
    auto log = std::make_shared<applog::Logger>(applog::StderrSink(), applog::Level::kWarn);
    app::App::Options o;
    o.workers = &workers;
    auto made = app::App::New(root + "/home", log, std::move(o));
    if (!made) Die("app: " + made.error().text());
    app = *made;
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::milliseconds>(app->clock().WallNow().time_since_epoch())
            .count();
    std::vector<app::Job> add;
    for (int i = 0; i < jobs; ++i) {
      app::Job j;
      j.id = app::NewJobID();
      j.direction = "out";
      j.vumo_id = "abcdefghijklmnop";
      j.name = "Photos/2026/holiday/IMG_" + std::to_string(i) + ".jpg";
      j.source_path = root + "/" + j.name;
      j.size = 4096;
      j.transferred = 4096;
      j.group_id = "0123456789abcdef0123456789abcdef";
      j.group_name = "Photos";
      j.state = "done";
      j.finished_at = now;
      add.push_back(std::move(j));
    }
    app->jobs().Add(std::move(add));

    asio::ip::tcp::acceptor acc(io.executor(),
                                asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    addr = "127.0.0.1:" + std::to_string(acc.local_endpoint().port());
    ui::ServerConfig c;
    c.app = app;
    c.token = kToken;
    c.version = "bench";
    c.log = log;
    c.addr = addr;
    c.quit = [] {};
    c.assets = ui::EmbeddedAssets();
    server = ui::Server::New(std::move(c));
    asio::co_spawn(
        asio::make_strand(io.executor()),
        [this, acc = std::move(acc)]() mutable -> asio::awaitable<void> {
          (void)co_await server->Serve(ctx, std::move(acc));
          served.Set(true);
        },
        asio::detached);
  }
  ~Device() {
    ctx.Cancel(Error("bench_over"));
    served.Get();
    std::filesystem::remove_all(root);
  }

  // One GET /api/state, as a page's fetch makes it (one connection, the
  // whole answer read): its time and the size of the record.
  std::pair<double, std::size_t> Get() const {
    const std::size_t colon = addr.rfind(':');
    const int port = std::atoi(addr.c_str() + colon + 1);
    const std::string request = "GET /api/state HTTP/1.1\r\nHost: " + addr + "\r\nX-Vumo-Token: " + kToken +
                                "\r\nConnection: close\r\n\r\n";
    const auto t0 = Clock::now();
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (s < 0 || ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) Die("connect");
    if (::write(s, request.data(), request.size()) != static_cast<ssize_t>(request.size())) Die("write");
    std::string answer;
    char buf[1 << 16];
    for (;;) {
      ssize_t n = ::read(s, buf, sizeof buf);
      if (n < 0) Die("read");
      if (n == 0) break;
      answer.append(buf, static_cast<std::size_t>(n));
    }
    ::close(s);
    const double ms = Ms(Clock::now() - t0);
    if (!answer.starts_with("HTTP/1.1 200")) Die("GET /api/state failed: " + answer.substr(0, 80));
    const std::size_t head = answer.find("\r\n\r\n");
    return {ms, head == std::string::npos ? 0 : answer.size() - head - 4};
  }

  // The record built, then written: the milliseconds of each.
  std::pair<double, double> BuildAndWrite() const {
    ui::StateSources src;
    src.version = "bench";
    const auto t0 = Clock::now();
    ui::SnapshotView v = ui::snapshot(*app, src);
    const auto t1 = Clock::now();
    std::string text = ui::EncodeState(v);
    const auto t2 = Clock::now();
    if (text.size() < 10) Die("empty record");
    return {Ms(t1 - t0), Ms(t2 - t1)};
  }

  // The record built and encoded as it was before: document, then dump.
  double OldEncoding() const {
    ui::StateSources src;
    src.version = "bench";
    const auto t0 = Clock::now();
    std::string text = json::Dump(json::ToJson(ui::snapshot(*app, src)));
    app::EscapeHtmlInJson(text);
    const double ms = Ms(Clock::now() - t0);
    if (text.size() < 10) Die("empty record");
    return ms;
  }
};

int Main(int argc, char** argv) {
  int rounds = 5;
  bool before = true;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) rounds = std::atoi(argv[++i]);
    if (std::strcmp(argv[i], "--route-only") == 0) before = false;
  }
  runtime::IoPool io{2};
  runtime::WorkerPool workers{2};
  const std::vector<int> sizes = {0, 10000, 20000};
  std::vector<std::unique_ptr<Device>> devices;
  for (int n : sizes) devices.push_back(std::make_unique<Device>(io, workers, n));

  std::map<int, std::vector<double>> route, old, build, write;
  std::map<int, std::size_t> bytes;
  for (int r = 0; r < rounds; ++r) {
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      // Interleaved: each size in turn within a round, old and new in turn.
      auto [ms, size] = devices[i]->Get();
      route[sizes[i]].push_back(ms);
      bytes[sizes[i]] = size;
      old[sizes[i]].push_back(before ? devices[i]->OldEncoding() : 0);
      auto [b, w] = devices[i]->BuildAndWrite();
      build[sizes[i]].push_back(b);
      write[sizes[i]].push_back(w);
    }
  }
  const double anchor = Median(route[0]);
  std::printf("state record, medians of %d interleaved rounds\n", rounds);
  std::printf("%-8s %10s %14s %10s %16s %9s\n", "jobs", "bytes", "GET /api/state", "/ anchor",
              "before: document", "/ anchor");
  for (int n : sizes) {
    std::printf("%-8d %10zu %11.2f ms %9.1fx %13.2f ms %8.1fx\n", n, bytes[n], Median(route[n]),
                Median(route[n]) / anchor, Median(old[n]), Median(old[n]) / anchor);
  }
  for (int n : sizes) {
    std::printf("%-8d in the process: build %.2f ms, write %.2f ms\n", n, Median(build[n]), Median(write[n]));
  }
  std::printf("goal: GET /api/state with 20,000 recent jobs at most 20 ms: %s\n",
              Median(route[20000]) <= 20 ? "met" : "not met");
  devices.clear();
  workers.Join();
  io.Stop();
  io.Join();
  return 0;
}

}  // namespace
}  // namespace vumo

int main(int argc, char** argv) { return vumo::Main(argc, argv); }
