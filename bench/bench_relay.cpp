// The relay under load on loopback, in one run so that the figures compare
// on a machine whose load changes from minute to minute:
// - envelopes per second through control channels, and relay pipe MiB/s,
//   for a relay with one I/O thread and one with the default, side by side,
//   next to a plain loopback TCP copy of the same bytes;
// - 10,000 control channels dialled in rounds: the relay's CPU per dial, the
//   wall time per dial and the p99 of GET /v1/info answered meanwhile, per
//   round, and the relay's memory per open channel at the end.
// Options: --rounds N (measurements per figure, the median is shown),
// --channels N (default 10000, at least 20), --skip-scale, --skip-throughput, --verbose
// (every round's figures: 1 thread then default for each); the
// environment variable VUMO_RELAY_BIN runs another relay build instead.

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "relay_testing/client.hpp"

namespace vumo::relay::testing {
namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "bench_relay: %s\n", why.c_str());
  std::exit(1);
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// CPU time of every thread of a process, in nanoseconds.
std::int64_t ProcessCpuNs(int pid) {
  std::int64_t total = 0;
  std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return 0;
  while (auto* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(dir + "/" + e->d_name + "/schedstat");
    std::int64_t ns = 0;
    if (in >> ns) total += ns;
  }
  ::closedir(d);
  return total;
}

// The relay built with this bench, or the one VUMO_RELAY_BIN names (to
// measure another build the same way).
std::string Binary() {
  const char* env = std::getenv("VUMO_RELAY_BIN");
  return env && *env ? env : VUMO_RELAY_BIN;
}

class Relay {
 public:
  explicit Relay(std::vector<std::string> args) : process_(Binary(), std::move(args)) {
    auto st = process_.Start();
    if (!st.ok()) Die("relay did not start: " + st.error().text());
  }
  int port() const { return process_.port(); }
  int pid() const { return process_.pid(); }

  TestDevice Register(const std::string& name) {
    auto d = TestDevice::New(name);
    json::Value body = {{"card", json::ToJson(d.card())}, {"join_key", ""}};
    auto r =
        Http("127.0.0.1", port(), "POST", "/v1/register", json::Dump(body), d.Auth("POST", "/v1/register"));
    if (r.status != 200) Die("register: " + std::to_string(r.status) + " " + r.error + " " + r.body);
    return d;
  }
  std::unique_ptr<WsClient> Dial(const TestDevice& d, const std::string& path) {
    auto ws = WsClient::Dial("127.0.0.1", port(), path, d.Auth("GET", path));
    if (!ws) Die("dial " + path + ": " + ws.error().text());
    return std::move(*ws);
  }

 private:
  RelayProcess process_;
};

// ---- throughput

// `pairs` senders each pass `count` envelopes to their own receiver, all at
// once; envelopes per second over all of them.
double Envelopes(Relay& relay, int pairs, int count) {
  struct Pair {
    std::unique_ptr<WsClient> from, to;
    std::string text;
  };
  std::vector<Pair> ps;
  for (int i = 0; i < pairs; ++i) {
    auto a = relay.Register("A" + std::to_string(i));
    auto b = relay.Register("B" + std::to_string(i));
    Pair p;
    p.from = relay.Dial(a, "/v1/control");
    p.to = relay.Dial(b, "/v1/control");
    p.text = EnvelopeText("hello", b.id(), {{"features", {"batch", "share"}}, {"ask_reply", true}});
    // A watch answered on each channel: both are attached before the count starts.
    for (auto* ws : {p.from.get(), p.to.get()}) {
      (void)ws->SendText(EnvelopeText("watch", "", {{"ids", json::Value::array()}}));
      if (!ReadEnvelope(*ws, "presence", std::chrono::seconds(30)).ok()) Die("channel not attached");
    }
    ps.push_back(std::move(p));
  }
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (auto& p : ps) {
    threads.emplace_back([&p, count] {
      for (int i = 0; i < count; ++i) {
        if (!p.to->Read(std::chrono::seconds(30)).error.empty()) Die("envelope lost");
      }
    });
    threads.emplace_back([&p, count] {
      for (int i = 0; i < count; ++i) (void)p.from->SendText(p.text);
    });
  }
  for (auto& t : threads) t.join();
  return static_cast<double>(pairs) * count / Seconds(Clock::now() - start);
}

constexpr std::size_t kMessage = 262144;

// `pipes` relay pipes at once, each moving `total` bytes in 256 KiB
// messages; MiB/s over all of them.
double PipeMiBs(Relay& relay, int pipes, std::size_t total) {
  struct Pipe {
    std::unique_ptr<WsClient> send, recv;
  };
  static int serial = 0;
  std::vector<Pipe> ps;
  for (int i = 0; i < pipes; ++i) {
    auto a = relay.Register("S" + std::to_string(i));
    auto b = relay.Register("R" + std::to_string(i));
    std::string id = "bench-pipe-" + std::to_string(serial++);
    Pipe p;
    p.send = relay.Dial(a, "/v1/pipe/" + id + "/" + b.id() + "/send");
    p.recv = relay.Dial(b, "/v1/pipe/" + id + "/" + a.id() + "/recv");
    ps.push_back(std::move(p));
  }
  std::string data(kMessage, 'x');
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (auto& p : ps) {
    threads.emplace_back([&p, &data, total] {
      for (std::size_t off = 0; off < total; off += kMessage) {
        if (!p.send->Send(true, data).ok()) Die("pipe send failed");
      }
    });
    threads.emplace_back([&p, total] {
      std::size_t got = 0;
      while (got < total) {
        auto n = p.recv->ReadSize(std::chrono::seconds(60));
        if (!n) Die("pipe read failed: " + n.error().text());
        got += *n;
      }
    });
  }
  for (auto& t : threads) t.join();
  double secs = Seconds(Clock::now() - start);
  for (auto& p : ps) (void)p.send->Close(1000, "");
  return static_cast<double>(pipes) * static_cast<double>(total) / (1 << 20) / secs;
}

// The same bytes over one plain loopback TCP connection, the same size of
// writes: the ceiling the relay's two hops and framing are measured against.
double LoopbackTcpMiBs(std::size_t total) {
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(lfd, 1) != 0)
    Die("listen");
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len);
  int cfd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (::connect(cfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) Die("connect");
  int sfd = ::accept(lfd, nullptr, nullptr);
  std::string data(kMessage, 'x');
  std::vector<char> buf(kMessage);
  auto start = Clock::now();
  std::thread writer([&] {
    for (std::size_t off = 0; off < total; off += kMessage) {
      for (std::size_t w = 0; w < kMessage;) {
        auto r = ::write(cfd, data.data() + w, kMessage - w);
        if (r <= 0) Die("write");
        w += static_cast<std::size_t>(r);
      }
    }
  });
  std::size_t got = 0;
  while (got < total) {
    auto r = ::read(sfd, buf.data(), buf.size());
    if (r <= 0) Die("read");
    got += static_cast<std::size_t>(r);
  }
  writer.join();
  double secs = Seconds(Clock::now() - start);
  ::close(cfd);
  ::close(sfd);
  ::close(lfd);
  return static_cast<double>(total) / (1 << 20) / secs;
}

void Throughput(int rounds, bool verbose) {
  unsigned cores = std::thread::hardware_concurrency();
  int default_threads = static_cast<int>(std::clamp(cores, 1u, 8u));
  Relay one({"--threads", "1", "--max-pipes", "64", "--registrations-per-address", "0"});
  Relay many({"--max-pipes", "64", "--registrations-per-address", "0"});
  constexpr std::size_t kPipeBytes = 256u << 20;
  struct Figure {
    const char* name;
    std::vector<double> one, many;
  };
  Figure env1{"envelopes/s, 1 pair", {}, {}}, env8{"envelopes/s, 8 pairs", {}, {}};
  Figure pipe1{"pipe MiB/s, 1 pipe", {}, {}}, pipe4{"pipe MiB/s, 4 pipes", {}, {}};
  std::vector<double> tcp;
  // Interleaved, so that a change of the machine's load touches both alike.
  for (int r = 0; r < rounds; ++r) {
    tcp.push_back(LoopbackTcpMiBs(kPipeBytes));
    for (auto* relay : {&one, &many}) {
      bool is_one = relay == &one;
      (is_one ? env1.one : env1.many).push_back(Envelopes(*relay, 1, 20000));
      (is_one ? env8.one : env8.many).push_back(Envelopes(*relay, 8, 5000));
      (is_one ? pipe1.one : pipe1.many).push_back(PipeMiBs(*relay, 1, kPipeBytes));
      (is_one ? pipe4.one : pipe4.many).push_back(PipeMiBs(*relay, 4, kPipeBytes / 4));
    }
  }
  tcp.push_back(LoopbackTcpMiBs(kPipeBytes));
  if (verbose) {
    for (int r = 0; r < rounds; ++r) {
      std::printf("  round %d: TCP %.0f", r + 1, tcp[static_cast<std::size_t>(r)]);
      for (auto* f : {&env1, &env8, &pipe1, &pipe4}) {
        std::printf(" | %.0f %.0f", f->one[static_cast<std::size_t>(r)],
                    f->many[static_cast<std::size_t>(r)]);
      }
      std::printf("\n");
    }
  }
  double tcp_mibs = Median(tcp);
  std::printf("\nThroughput (median of %d rounds; default = %d I/O threads on %u cores)\n", rounds,
              default_threads, cores);
  std::printf("  %-24s %14s %14s %10s\n", "", "1 thread", "default", "default/1");
  for (auto* f : {&env1, &env8, &pipe1, &pipe4}) {
    double a = Median(f->one), b = Median(f->many);
    std::printf("  %-24s %14.0f %14.0f %9.2fx\n", f->name, a, b, a > 0 ? b / a : 0);
  }
  std::printf("  %-24s %14.0f\n", "loopback TCP copy MiB/s", tcp_mibs);
  std::printf("  %-24s %14.2f %14.2f\n", "1 pipe / TCP copy", Median(pipe1.one) / tcp_mibs,
              Median(pipe1.many) / tcp_mibs);
}

// ---- scale

// A control channel on a plain blocking socket, so that 10,000 of them cost
// one descriptor each in this process.
int DialRaw(int port, const std::string& auth) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) Die("dial: connect");
  std::string req = "GET /v1/control HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nAuthorization: " +
                    auth + "\r\n\r\n";
  if (::write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) Die("dial: write");
  std::string head;
  char c;
  while (head.size() < 4096 && head.find("\r\n\r\n") == std::string::npos) {
    if (::read(fd, &c, 1) != 1) Die("dial: no answer");
    head += c;
  }
  if (head.rfind("HTTP/1.1 101", 0) != 0) Die("dial refused: " + head.substr(0, head.find('\r')));
  return fd;
}

void RaiseFileLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
}

void Scale(int channels) {
  constexpr int kRounds = 10;
  constexpr int kDialers = 4;
  const int per_round = channels / kRounds;
  // Every device and channel comes from this one address.
  Relay relay({"--max-connections-per-address", "0", "--registrations-per-address", "0"});
  // Register everyone first (in parallel), with the headers signed ahead.
  std::vector<std::string> auths(static_cast<std::size_t>(channels));
  {
    std::vector<std::thread> ts;
    std::atomic<int> next{0};
    for (int t = 0; t < 8; ++t) {
      ts.emplace_back([&] {
        for (int i; (i = next++) < channels;) {
          auto d = relay.Register("scale " + std::to_string(i));
          auths[static_cast<std::size_t>(i)] = d.Auth("GET", "/v1/control");
        }
      });
    }
    for (auto& t : ts) t.join();
  }
  std::int64_t rss_before = ResidentBytes(relay.pid());
  std::vector<int> fds(static_cast<std::size_t>(channels), -1);
  std::printf("\nDialling %d control channels, %d at a time (relay with default threads)\n", channels,
              kDialers);
  std::printf("  %-18s %16s %14s %14s %16s %14s\n", "channels open", "relay CPU/dial", "wall/dial",
              "probed wall", "/v1/info p50", "/v1/info p99");
  // Dials fds [from, to) with kDialers threads; the wall time it took.
  auto dial = [&](int from, int to) {
    std::atomic<int> next{from};
    auto t0 = Clock::now();
    std::vector<std::thread> dialers;
    for (int t = 0; t < kDialers; ++t) {
      dialers.emplace_back([&] {
        for (int i; (i = next++) < to;) {
          fds[static_cast<std::size_t>(i)] = DialRaw(relay.port(), auths[static_cast<std::size_t>(i)]);
        }
      });
    }
    for (auto& t : dialers) t.join();
    return Seconds(Clock::now() - t0);
  };
  int done = 0;
  for (int round = 0; round < kRounds; ++round) {
    // The first half of a round alone, for the relay's CPU per dial...
    const int half = per_round / 2, end = done + per_round;
    std::int64_t cpu0 = ProcessCpuNs(relay.pid());
    double quiet = dial(done, done + half);
    std::int64_t cpu1 = ProcessCpuNs(relay.pid());
    // ... the second with GET /v1/info asked all the while over fresh
    // connections, as devices ask it.
    std::atomic<bool> dialling{true};
    std::vector<double> info_ms;
    std::thread prober([&] {
      while (dialling) {
        auto t0 = Clock::now();
        auto r = Http("127.0.0.1", relay.port(), "GET", "/v1/info");
        if (r.status != 200) Die("info: " + r.error);
        info_ms.push_back(Seconds(Clock::now() - t0) * 1000);
      }
    });
    double busy = dial(done + half, end);
    dialling = false;
    prober.join();
    std::printf("  %6d .. %-8d %13.0f us %11.0f us %11.0f us %13.2f ms %11.2f ms\n", done, end,
                static_cast<double>(cpu1 - cpu0) / 1000.0 / half, quiet * 1e6 / half * kDialers,
                busy * 1e6 / (end - done - half) * kDialers, Percentile(info_ms, 0.5),
                Percentile(info_ms, 0.99));
    done = end;
  }
  std::int64_t rss_after = ResidentBytes(relay.pid());
  std::printf("  relay memory per open channel: %.0f bytes\n",
              static_cast<double>(rss_after - rss_before) / channels);
  std::printf(
      "  (CPU and wall per dial from the first half of each round, dialled alone; the second\n"
      "  half is dialled while /v1/info is asked without pause)\n");
  for (int fd : fds) ::close(fd);
}

}  // namespace
}  // namespace vumo::relay::testing

int main(int argc, char** argv) {
  using namespace vumo::relay::testing;  // NOLINT
  int rounds = 3, channels = 10000;
  bool scale = true, throughput = true, verbose = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--channels" && i + 1 < argc) {
      channels = std::max(20, std::atoi(argv[++i]));  // one dial per half round at least
    } else if (a == "--skip-scale") {
      scale = false;
    } else if (a == "--skip-throughput") {
      throughput = false;
    } else if (a == "--verbose") {
      verbose = true;
    } else {
      std::fprintf(
          stderr,
          "usage: bench_relay [--rounds N] [--channels N] [--skip-scale] [--skip-throughput] [--verbose]\n");
      return 2;
    }
  }
  RaiseFileLimit();
  std::ifstream load("/proc/loadavg");
  std::string l1, l5, l15;
  load >> l1 >> l5 >> l15;
  std::printf("bench_relay: load average %s %s %s on %u cores\n", l1.c_str(), l5.c_str(), l15.c_str(),
              std::thread::hardware_concurrency());
  if (throughput) Throughput(rounds, verbose);
  if (scale) Scale(channels);
  return 0;
}
