// The relay under load on loopback, in one run so that the figures compare
// on a machine whose load changes from minute to minute:
// - envelopes per second through control channels, and relay pipe MiB/s,
//   for a relay with one I/O thread and one with the default, side by side,
//   next to a plain loopback TCP copy of the same bytes;
// - 10,000 control channels dialled in rounds: the relay's CPU per dial, the
//   wall time per dial and the p99 of GET /v1/info answered meanwhile, per
//   round, and the relay's memory per open channel at the end;
// - the relay's memory per connection, plain and over TLS, with 10,000 of
//   them at once: idle ones that never send a byte, and held control
//   channels (each measured on a relay of its own).
// Options: --rounds N (measurements per figure, the median is shown),
// --channels N (default 10000, at least 20), --skip-scale, --skip-throughput,
// --skip-memory, --verbose (every round's figures: 1 thread then default
// for each); the environment variable VUMO_RELAY_BIN runs another relay
// build instead.

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "crypto/cert.hpp"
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
  std::string db() const { return process_.dir() + "/relay.db"; }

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

// A connected TCP socket to the relay on loopback.
int ConnectRaw(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) Die("dial: connect");
  return fd;
}

// Asks for the control channel through `write` and reads the answer's head
// through `read` (byte by byte, so that nothing after it is taken).
template <class Write, class Read>
void UpgradeToControl(int port, const std::string& auth, Write write, Read read) {
  std::string req = "GET /v1/control HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nAuthorization: " +
                    auth + "\r\n\r\n";
  if (!write(req)) Die("dial: write");
  std::string head;
  char c;
  while (head.size() < 4096 && head.find("\r\n\r\n") == std::string::npos) {
    if (!read(c)) Die("dial: no answer");
    head += c;
  }
  if (head.rfind("HTTP/1.1 101", 0) != 0) Die("dial refused: " + head.substr(0, head.find('\r')));
}

// A control channel on a plain blocking socket, so that 10,000 of them cost
// one descriptor each in this process.
int DialRaw(int port, const std::string& auth) {
  int fd = ConnectRaw(port);
  UpgradeToControl(
      port, auth,
      [fd](const std::string& req) {
        return ::write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size());
      },
      [fd](char& c) { return ::read(fd, &c, 1) == 1; });
  return fd;
}

// The same over TLS. This side's TLS state is let go once the channel is
// open (the relay is not told), so that only the descriptor stays.
int DialTls(SSL_CTX* ctx, int port, const std::string& auth) {
  int fd = ConnectRaw(port);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  SSL_set_tlsext_host_name(ssl, "localhost");
  SSL_set1_host(ssl, "localhost");
  if (SSL_connect(ssl) != 1) Die("dial: TLS handshake");
  UpgradeToControl(
      port, auth,
      [ssl](const std::string& req) { return SSL_write(ssl, req.data(), static_cast<int>(req.size())) > 0; },
      [ssl](char& c) { return SSL_read(ssl, &c, 1) == 1; });
  SSL_free(ssl);
  return fd;
}

void RaiseFileLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
}

// Every device and connection of these measurements comes from this one address.
const std::vector<std::string> kUnlimited = {"--max-connections-per-address", "0",
                                             "--registrations-per-address", "0"};

// `count` devices registered with the relay, 8 at a time.
std::vector<TestDevice> RegisterMany(Relay& relay, int count, const std::string& name) {
  std::vector<std::optional<TestDevice>> made(static_cast<std::size_t>(count));
  std::vector<std::thread> ts;
  std::atomic<int> next{0};
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&] {
      for (int i; (i = next++) < count;)
        made[static_cast<std::size_t>(i)] = relay.Register(name + std::to_string(i));
    });
  }
  for (auto& t : ts) t.join();
  std::vector<TestDevice> out;
  for (auto& d : made) out.push_back(std::move(*d));
  return out;
}

void Scale(int channels) {
  constexpr int kRounds = 10;
  constexpr int kDialers = 4;
  const int per_round = channels / kRounds;
  Relay relay(kUnlimited);
  // Register everyone first, with the headers signed ahead.
  std::vector<std::string> auths;
  for (const auto& d : RegisterMany(relay, channels, "scale ")) auths.push_back(d.Auth("GET", "/v1/control"));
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

// ---- memory per connection

// A certificate for "localhost" in a folder of its own, and a client
// context that trusts it.
struct TlsSetup {
  std::string dir, cert, key;
  TlsClient trust;  // for the relay_testing clients
  SSL_CTX* client = nullptr;

  TlsSetup() {
    auto made = crypto::MakeSelfSignedP256("localhost", std::chrono::system_clock::now());
    if (!made) Die("certificate: " + made.error().text());
    char tmpl[] = "/tmp/vumo-bench-tls-XXXXXX";
    if (!::mkdtemp(tmpl)) Die("mkdtemp");
    dir = tmpl;
    cert = dir + "/cert.pem";
    key = dir + "/key.pem";
    std::ofstream(cert) << made->cert_pem;
    std::ofstream(key) << made->key_pem;
    trust.ca_pem = made->cert_pem;
    client = SSL_CTX_new(TLS_client_method());
    BIO* bio = BIO_new_mem_buf(made->cert_pem.data(), static_cast<int>(made->cert_pem.size()));
    X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (!x || X509_STORE_add_cert(SSL_CTX_get_cert_store(client), x) != 1) Die("client context");
    X509_free(x);
    SSL_CTX_set_verify(client, SSL_VERIFY_PEER, nullptr);
  }
  ~TlsSetup() {
    SSL_CTX_free(client);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// Dials `count` connections with `dial` (4 at a time) and returns how much
// the relay's resident memory grew per connection; the connections are
// closed again afterwards. `tls` says how the relay is reached.
template <class Dial>
double MemoryPer(Relay& relay, int count, Dial dial, const TlsClient* tls) {
  std::int64_t before = ResidentBytes(relay.pid());
  std::vector<int> fds(static_cast<std::size_t>(count), -1);
  std::atomic<int> next{0};
  std::vector<std::thread> dialers;
  for (int t = 0; t < 4; ++t) {
    dialers.emplace_back([&] {
      for (int i; (i = next++) < count;) fds[static_cast<std::size_t>(i)] = dial(i);
    });
  }
  for (auto& t : dialers) t.join();
  // Every connection before an answered request has been accepted...
  auto r = Http("127.0.0.1", relay.port(), "GET", "/v1/info", "", "", tls);
  if (r.status != 200) Die("info: " + r.error);
  // ... and the last ones accepted are set up on the relay's threads meanwhile.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::int64_t after = ResidentBytes(relay.pid());
  for (int fd : fds) ::close(fd);
  return static_cast<double>(after - before) / count;
}

void Memory(int count) {
  TlsSetup tls;
  // The devices, registered once; every relay measured reads them from
  // this one's database.
  Relay registry(kUnlimited);
  std::vector<TestDevice> devices = RegisterMany(registry, count, "memory ");
  std::printf("\nRelay memory per connection, %d at once (resident growth / count, a relay each)\n", count);
  std::printf("  %-34s %12s %12s\n", "", "plain", "TLS");
  double idle[2], held[2];
  for (int secure = 0; secure < 2; ++secure) {
    std::vector<std::string> args = kUnlimited;
    args.insert(args.end(), {"--db", registry.db()});
    if (secure) args.insert(args.end(), {"--tls-cert", tls.cert, "--tls-key", tls.key});
    const TlsClient* over = secure ? &tls.trust : nullptr;
    {
      Relay relay(args);
      idle[secure] = MemoryPer(
          relay, count, [&](int) { return ConnectRaw(relay.port()); }, over);
    }
    Relay relay(args);
    held[secure] = MemoryPer(
        relay, count,
        [&](int i) {
          std::string auth = devices[static_cast<std::size_t>(i)].Auth("GET", "/v1/control");
          return secure ? DialTls(tls.client, relay.port(), auth) : DialRaw(relay.port(), auth);
        },
        over);
  }
  std::printf("  %-34s %10.0f B %10.0f B\n", "idle, before its first byte", idle[0], idle[1]);
  std::printf("  %-34s %10.0f B %10.0f B\n", "held control channel", held[0], held[1]);
}

}  // namespace
}  // namespace vumo::relay::testing

int main(int argc, char** argv) {
  using namespace vumo::relay::testing;  // NOLINT
  int rounds = 3, channels = 10000;
  bool scale = true, throughput = true, memory = true, verbose = false;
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
    } else if (a == "--skip-memory") {
      memory = false;
    } else if (a == "--verbose") {
      verbose = true;
    } else {
      std::fprintf(
          stderr,
          "usage: bench_relay [--rounds N] [--channels N] [--skip-scale] [--skip-throughput] [--skip-memory] "
          "[--verbose]\n");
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
  if (memory) Memory(channels);
  return 0;
}
