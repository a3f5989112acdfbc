// Throughput of the multiplexer next to the bare carrier under it, in one
// run: one stream and eight parallel streams over an in-memory carrier and
// over a WebSocket on loopback TLS (the links' own TLS stream, and Asio's
// ssl::stream beside it), each beside the same carrier written directly
// with 256 KiB messages. The summary at the end gives each as a share of
// its raw carrier (goal: one stream at 0.8 or more), and the two TLS
// streams against each other.
//
// The machine is usually shared, so every case runs several times with the
// cases interleaved (--benchmark_repetitions, default 5) and the summary
// takes the median of each, with the process's CPU time per MiB moved
// (all threads), which a loaded machine disturbs far less than the rate.
// VUMO_BENCH_THREADS sets the I/O threads
// (default 4); 1 shows the CPU cost per byte without cross-thread hand-offs.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "app/mux/memory_carrier.hpp"
#include "app/mux/session.hpp"
#include "app/mux/stream.hpp"
#include "app/mux/ws_carrier.hpp"
#include "crypto/cert.hpp"
#include "runtime/executor.hpp"
#include "runtime/testing.hpp"
#include "runtime/ws_beast.hpp"

namespace {

using namespace vumo;
using namespace vumo::app::mux;
namespace asio = boost::asio;
using runtime::Context;
using runtime::testing::BlockOn;
using runtime::testing::Slot;
using tcp = asio::ip::tcp;

constexpr std::size_t kChunk = 256 * 1024;
// 128 MiB, or 512 chunks. RawWriter sends whole chunks until it reaches this, so it must stay a
// multiple of kChunk for the reader's byte count to match.
constexpr std::size_t kTotal = 128u << 20;
// Makes an Asio operation return its error code as the first tuple element instead of throwing, so
// each step can name its own failure through Die.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Allocated and never deleted, so no pool destructor runs at exit. An unset, non-numeric, zero or
// negative VUMO_BENCH_THREADS falls back to 4, as atoi gives 0 for text without a number.
runtime::IoPool& Io() {
  static auto* io = [] {
    const char* env = std::getenv("VUMO_BENCH_THREADS");
    const int n = env ? std::atoi(env) : 0;
    return new runtime::IoPool(n > 0 ? n : 4);
  }();
  return *io;
}

// Ends the process from whichever thread fails. The completion handlers below ignore their
// exception_ptr, so a coroutine that merely threw would go unnoticed and leave its peer waiting.
void Die(const char* what) {
  std::fprintf(stderr, "bench_mux: %s\n", what);
  std::abort();
}

using CarrierPair = std::pair<std::shared_ptr<MuxCarrier>, std::shared_ptr<MuxCarrier>>;

CarrierPair MemoryCarriers() {
  auto [a, b] = MakeMemoryCarrierPair(8u << 20);
  return {a, b};
}

// A WebSocket over TLS over a loopback TCP connection, both ends: over
// the links' own TLS stream (link_tls.hpp), or over Asio's ssl::stream as
// the relay's connections use it (the comparison).
template <class Tls>
Tls MakeTls(boost::beast::tcp_stream tcp, asio::ssl::context& ctx) {
  // The two stream types take different constructor arguments, the raw OpenSSL context or Asio's
  // wrapper; if constexpr compiles just the branch that fits Tls.
  if constexpr (std::is_same_v<Tls, runtime::LinkTlsStream>) {
    return Tls(std::move(tcp), ctx.native_handle());
  } else {
    return Tls(std::move(tcp), ctx);
  }
}

template <class Tls>
CarrierPair TlsCarriers() {
  // One pair of contexts per Tls type, made on the first call and kept for the whole run, so later
  // repetitions create no new certificate.
  static std::shared_ptr<asio::ssl::context> server_tls, client_tls;
  if (!server_tls) {
    auto cert = crypto::MakeSelfSignedP256("bench", std::chrono::system_clock::now());
    if (!cert.ok()) Die("certificate");
    server_tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    if (!crypto::UseCertificate(server_tls->native_handle(), *cert).ok()) Die("certificate");
    client_tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    client_tls->set_verify_mode(asio::ssl::verify_none);
  }
  auto ex = Io().executor();
  // Port 0 lets the system choose a free one, which is read back below. The acceptor listens from
  // its construction on, so the client may connect before serve has reached its accept.
  tcp::acceptor acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = acceptor.local_endpoint().port();
  Slot<runtime::WsConnPtr> served;
  auto serve = [&]() -> asio::awaitable<void> {
    auto [ec, sock] = co_await acceptor.async_accept(kTuple);
    if (ec) Die("accept");
    Tls tls = MakeTls<Tls>(boost::beast::tcp_stream(std::move(sock)), *server_tls);
    auto [hec] = co_await tls.async_handshake(asio::ssl::stream_base::server, kTuple);
    if (hec) Die("server handshake");
    boost::beast::flat_buffer buf;
    runtime::HttpRequest req;
    auto [rec, rn] = co_await boost::beast::http::async_read(tls, buf, req, kTuple);
    if (rec) Die("upgrade request");
    auto ws = co_await runtime::WsAccept(Context::Background(), std::move(tls), req, kMaxLinkMessage);
    if (!ws.ok()) Die("accept upgrade");
    // The last use of anything captured by reference: once Get below returns, the function may
    // leave and its locals go away.
    served.Set(*ws);
  };
  asio::co_spawn(asio::make_strand(ex), serve, asio::detached);
  auto dial = [&]() -> asio::awaitable<runtime::WsConnPtr> {
    boost::beast::tcp_stream tcp_stream(asio::make_strand(ex));
    auto [cec] =
        co_await tcp_stream.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), kTuple);
    if (cec) Die("connect");
    Tls tls = MakeTls<Tls>(std::move(tcp_stream), *client_tls);
    auto [hec] = co_await tls.async_handshake(asio::ssl::stream_base::client, kTuple);
    if (hec) Die("client handshake");
    runtime::WsClientOptions opts;
    opts.read_limit = kMaxLinkMessage;
    auto d =
        co_await runtime::WsClientHandshake(Context::Background(), std::move(tls), "127.0.0.1", "/", opts);
    if (!d.ok()) Die("dial");
    co_return d.conn;
  };
  // Blocks the benchmark's thread, not an I/O thread, so serve and dial can make progress together
  // even with a pool of one.
  runtime::WsConnPtr client = BlockOn(ex, dial());
  runtime::WsConnPtr server = served.Get();
  return {std::make_shared<WsCarrier>(client), std::make_shared<WsCarrier>(server)};
}

// Has to agree with the kinds known to Carriers and KindName, where every value but 0 and 1 means
// Asio's stream. The summary goes through the kinds by this count.
constexpr int kKinds = 3;
CarrierPair Carriers(int kind) {
  if (kind == 0) return MemoryCarriers();
  if (kind == 1) return TlsCarriers<runtime::LinkTlsStream>();
  return TlsCarriers<runtime::TlsStream>();
}
const char* KindName(int kind) { return kind == 0 ? "memory" : kind == 1 ? "tls" : "asiotls"; }

// Measured rates, bytes per second, one per repetition, by name.
std::map<std::string, std::vector<double>>& Rates() {
  static std::map<std::string, std::vector<double>> r;
  return r;
}
// CPU seconds of the whole process per byte moved, likewise.
std::map<std::string, std::vector<double>>& CpuCosts() {
  static std::map<std::string, std::vector<double>> r;
  return r;
}

// Adds up the CPU time of all threads, so it can outrun the clock on the wall: four threads busy
// for 0.1 s count as 0.4 s.
double ProcessCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Takes a copy, so sorting leaves the caller's list in order. The list may not be empty; {3, 1, 2}
// gives 2 and {4, 1, 3, 2} gives (2 + 3) / 2 = 2.5.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Calls once for each iteration and adds one rate and one CPU cost under name per call of Measure.
// once has to move exactly kTotal bytes and return when they have arrived, since the byte count is
// computed from the iterations and not measured: 8 iterations in 2 s are 1 GiB, or 512 MiB/s.
template <class F>
void Measure(benchmark::State& state, const std::string& name, F once) {
  double seconds = 0, cpu = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    const double c0 = ProcessCpuSeconds();
    once();
    cpu += ProcessCpuSeconds() - c0;
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  const auto bytes = static_cast<double>(state.iterations() * kTotal);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  Rates()[name].push_back(bytes / seconds);
  CpuCosts()[name].push_back(cpu / bytes);
}

asio::awaitable<void> RawWriter(std::shared_ptr<MuxCarrier> c, const Bytes* chunk) {
  for (std::size_t sent = 0; sent < kTotal; sent += kChunk) {
    if (!(co_await c->WriteBinary(Context::Background(), *chunk)).ok()) Die("raw write");
  }
}

asio::awaitable<void> RawReader(std::shared_ptr<MuxCarrier> c) {
  Bytes buf;
  // Counts bytes rather than messages, and stops without any end marker because the writer sends
  // exactly kTotal.
  for (std::size_t got = 0; got < kTotal;) {
    auto m = co_await c->ReadBinary(Context::Background(), buf);
    if (!m.ok()) Die("raw read");
    got += m->size();
  }
}

void BM_RawCarrier(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  auto [a, b] = Carriers(kind);
  Bytes chunk(kChunk, 0x5a);
  Measure(state, std::string("raw/") + KindName(kind), [&, a = a, b = b] {
    Slot<bool> wrote;
    asio::co_spawn(asio::make_strand(Io().executor()), RawWriter(a, &chunk),
                   [&](std::exception_ptr) { wrote.Set(true); });
    BlockOn(Io().executor(), RawReader(b));
    // The reader can finish before the writer's completion handler has run. Without this wait the
    // handler could set a slot that no longer exists.
    wrote.Get();
  });
  a->CloseNow();
  b->CloseNow();
}

asio::awaitable<void> StreamWriter(MuxStreamPtr s, const Bytes* chunk, std::size_t total) {
  for (std::size_t sent = 0; sent < total; sent += kChunk) {
    // The last write is cut to what remains: a total of 600 KiB goes out as 256, 256 and 88 KiB.
    auto r = co_await s->Write(ByteView(*chunk).first(std::min(kChunk, total - sent)));
    if (r.error) Die("stream write");
  }
}

asio::awaitable<void> StreamReader(MuxStreamPtr s, std::size_t total) {
  Bytes buf(kChunk);
  for (std::size_t got = 0; got < total;) {
    auto r = co_await s->Read(MutByteView(buf));
    // A read may return less than the buffer holds, so the loop adds up bytes. The writer leaves
    // the stream open, which makes an end of stream before total a failure.
    if (r.error || r.eof) Die("stream read");
    got += r.bytes;
  }
}

void BM_MuxStreams(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  const int streams = static_cast<int>(state.range(1));
  auto [ca, cb] = Carriers(kind);
  auto ex = Io().executor();
  auto a = newMuxSession(ex, ca, "b-device-id00000", "lan", true, nullptr, nullptr);
  auto b = newMuxSession(ex, cb, "a-device-id00000", "lan", false, nullptr, nullptr);
  a->start();
  b->start();
  std::vector<std::pair<MuxStreamPtr, MuxStreamPtr>> pairs;
  for (int i = 0; i < streams; ++i) {
    auto out = BlockOn(ex, a->open());
    // Accepting each stream before opening the next makes sure that out and in are the two ends of
    // the same one. All this happens ahead of Measure and is not timed.
    auto in = BlockOn(ex, b->incoming().Accept(Context::Background()));
    if (!out.ok() || !in.ok()) Die("open");
    pairs.emplace_back(*out, *in);
  }
  Bytes chunk(kChunk, 0x5a);
  // streams has to divide kTotal, or the bytes moved would fall short of what Measure counts.
  // Eight streams carry 16 MiB each.
  const std::size_t each = kTotal / static_cast<std::size_t>(streams);
  std::string name = std::string("mux/") + KindName(kind) + "/" + std::to_string(streams);
  Measure(state, name, [&] {
    // Held by pointer so that a slot keeps its address while the vector grows; the handlers below
    // store that address.
    std::vector<std::unique_ptr<Slot<bool>>> done;
    for (auto& [out, in] : pairs) {
      done.push_back(std::make_unique<Slot<bool>>());
      // Each writer and reader gets its own strand, so they can run in parallel on different I/O
      // threads.
      asio::co_spawn(asio::make_strand(ex), StreamWriter(out, &chunk, each),
                     [d = done.back().get()](std::exception_ptr) { d->Set(true); });
      done.push_back(std::make_unique<Slot<bool>>());
      asio::co_spawn(asio::make_strand(ex), StreamReader(in, each),
                     [d = done.back().get()](std::exception_ptr) { d->Set(true); });
    }
    // Waits for both ends of every stream, 16 slots for eight streams, before the slots and the
    // borrowed chunk can go away.
    for (auto& d : done) d->Get();
  });
  a->kill();
  b->kill();
}

// Fixed iteration counts, so that each repetition is one measurement of a
// few hundred milliseconds (128 MiB per iteration).
BENCHMARK(BM_RawCarrier)->Arg(0)->Iterations(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RawCarrier)->Arg(1)->Arg(2)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MuxStreams)
    ->Args({0, 1})
    ->Args({0, 8})
    ->Iterations(4)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
// Asio's stream is measured with one mux stream, so the summary finds no entry for eight and skips
// that row.
BENCHMARK(BM_MuxStreams)
    ->Args({1, 1})
    ->Args({1, 8})
    ->Args({2, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Defaults first, so that the same flags given on the command line win.
  std::vector<char*> args{argv[0]};
  // Writable arrays, because Initialize takes char** and string literals are const.
  static char reps[] = "--benchmark_repetitions=5";
  static char mix[] = "--benchmark_enable_random_interleaving=true";
  args.push_back(reps);
  args.push_back(mix);
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  // Counted before the closing null pointer is added, as argc does not include it either.
  int n = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&n, args.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  auto& r = Rates();
  auto& c = CpuCosts();
  constexpr double kMiB = 1 << 20;
  std::printf("\nthroughput and CPU time per MiB (medians of repetitions), as a share of the raw carrier\n");
  for (int kind = 0; kind < kKinds; ++kind) {
    std::string raw = std::string("raw/") + KindName(kind);
    // A carrier left out by a benchmark filter has no baseline, so its mux rows are skipped along
    // with it.
    if (!r.count(raw)) continue;
    const double raw_rate = Median(r[raw]);
    const double raw_cpu = Median(c[raw]);
    std::printf("  %-6s raw        %9.1f MiB/s              %7.3f ms CPU/MiB\n", KindName(kind),
                raw_rate / kMiB, raw_cpu * kMiB * 1e3);
    // These counts and the name format have to match what BM_MuxStreams registers and records, or
    // the row silently disappears.
    for (int streams : {1, 8}) {
      std::string name = std::string("mux/") + KindName(kind) + "/" + std::to_string(streams);
      if (!r.count(name)) continue;
      const double rate = Median(r[name]);
      const double cost = Median(c[name]);
      std::printf("  %-6s %d stream%s  %9.1f MiB/s  %.2f x raw  %7.3f ms CPU/MiB  %.2f x raw\n",
                  KindName(kind), streams, streams == 1 ? " " : "s", rate / kMiB, rate / raw_rate,
                  cost * kMiB * 1e3, cost / raw_cpu);
    }
  }
  // Above 1 for the rate means the links' stream is faster; below 1 for the CPU means it is
  // cheaper.
  if (r.count("raw/tls") && r.count("raw/asiotls")) {
    std::printf(
        "  the links' TLS stream against Asio's ssl::stream, raw: %.2f x the rate, %.2f x the CPU per MiB\n",
        Median(r["raw/tls"]) / Median(r["raw/asiotls"]), Median(c["raw/tls"]) / Median(c["raw/asiotls"]));
  }
  return 0;
}
