// Throughput of the chunk hasher against raw OpenSSL SHA-256 over the same
// 256 KiB chunks, and what overlapping hashing with sealing buys a sender.
// The last lines give the hasher's share of the raw rate.

#include <benchmark/benchmark.h>

#include <openssl/evp.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdio>
#include <map>
#include <string>

#include "app/common/hasher.hpp"
#include "crypto/aead.hpp"
#include "crypto/hash.hpp"
#include "runtime/executor.hpp"

namespace {

using vumo::Bytes;
using vumo::ByteView;

constexpr std::size_t kChunk = 256 * 1024;
// A whole multiple of kChunk, so the loops that step off by kChunk take 64 equal chunks, the last
// at 63 * kChunk, and no view reaches past the data.
constexpr std::size_t kTotal = 64 * kChunk;  // 16 MiB per iteration

const Bytes& Data() {
  static const Bytes data = [] {
    Bytes b(kTotal);
    // The product is shifted before the cast, so each byte is bits 13 to 20 of it: i = 1 gives
    // 2654435761 >> 13 = 324027, whose low byte is 187.
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 2654435761u >> 13);
    return b;
  }();
  return data;
}

// The view points into the one static buffer, so taking a chunk costs no copy. off may be at most
// kTotal - kChunk.
ByteView ChunkAt(std::size_t off) { return ByteView(Data()).subspan(off, kChunk); }

vumo::runtime::WorkerPool& Pool() {
  static vumo::runtime::WorkerPool pool(4);
  return pool;
}

void BM_OpenSslSha256(benchmark::State& state) {
  // Fetched once, ahead of the timed loop, so the rate includes no algorithm lookup;
  // EVP_DigestInit_ex then restarts the same context for each 16 MiB digest.
  EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char out[32];
  for (auto _ : state) {
    EVP_DigestInit_ex(ctx, md, nullptr);
    for (std::size_t off = 0; off < kTotal; off += kChunk) EVP_DigestUpdate(ctx, ChunkAt(off).data(), kChunk);
    EVP_DigestFinal_ex(ctx, out, nullptr);
    benchmark::DoNotOptimize(out);
  }
  EVP_MD_CTX_free(ctx);
  EVP_MD_free(md);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
}

void BM_ChunkHasher(benchmark::State& state) {
  vumo::crypto::Sha256 h;
  vumo::app::chunkHasher hasher(Pool(), h);
  for (auto _ : state) {
    for (std::size_t off = 0; off < kTotal; off += kChunk) {
      hasher.start(ChunkAt(off));
      // Waiting straight after start leaves nothing to overlap, so this case shows what handing
      // each chunk over costs. Final is reached after the last wait, with no chunk pending.
      hasher.wait();
    }
    benchmark::DoNotOptimize(h.Final());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
}

// The same from a task, resumed on its executor after each chunk.
void BM_ChunkHasherTask(benchmark::State& state) {
  vumo::runtime::IoPool io(1);
  vumo::crypto::Sha256 h;
  vumo::app::chunkHasher hasher(Pool(), h);
  for (auto _ : state) {
    // The coroutine reaches its captures through the closure, not through copies in its own frame,
    // so task has to live until the coroutine ends. The blocking get() below ensures that, and
    // rethrows whatever the coroutine threw.
    auto task = [&]() -> boost::asio::awaitable<void> {
      for (std::size_t off = 0; off < kTotal; off += kChunk) {
        hasher.start(ChunkAt(off));
        co_await hasher.waitAsync();
      }
    };
    boost::asio::co_spawn(io.executor(), task(), boost::asio::use_future).get();
    benchmark::DoNotOptimize(h.Final());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
}

// A sender's per-chunk work: copy the chunk into a frame buffer and seal it.
struct Sealer {
  vumo::crypto::AesGcm gcm = std::move(vumo::crypto::AesGcm::New(Bytes(32, 7))).value();
  // Room for exactly one chunk, so the view given to Seal may not be longer than kChunk.
  Bytes frame = Bytes(kChunk);
  vumo::crypto::GcmNonce nonce{};
  vumo::crypto::GcmTag tag{};
  void Seal(ByteView chunk) {
    std::copy(chunk.begin(), chunk.end(), frame.begin());
    ++nonce[11];
    gcm.Seal(nonce, {}, frame, tag);
    benchmark::DoNotOptimize(tag);
  }
};

void BM_HashThenSeal(benchmark::State& state) {
  vumo::crypto::Sha256 h;
  Sealer sealer;
  for (auto _ : state) {
    for (std::size_t off = 0; off < kTotal; off += kChunk) {
      // Hashing and sealing take turns on the benchmark's thread, so a chunk costs the sum of both
      // times.
      h.Update(ChunkAt(off));
      sealer.Seal(ChunkAt(off));
    }
    benchmark::DoNotOptimize(h.Final());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
}

void BM_HashWhileSeal(benchmark::State& state) {
  vumo::crypto::Sha256 h;
  vumo::app::chunkHasher hasher(Pool(), h);
  Sealer sealer;
  for (auto _ : state) {
    for (std::size_t off = 0; off < kTotal; off += kChunk) {
      hasher.start(ChunkAt(off));
      // Seals while the hash of the same chunk may still be running; the shared data is const, so
      // the two can read it together. If hashing took 100 us and sealing 60, a chunk would cost
      // about 100 instead of 160, a speed-up of 1.6.
      sealer.Seal(ChunkAt(off));
      hasher.wait();
    }
    benchmark::DoNotOptimize(h.Final());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
}

// Wall time is what counts here: CPU time of the benchmark's thread would miss the work done on
// pool threads.
BENCHMARK(BM_OpenSslSha256)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChunkHasher)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChunkHasherTask)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HashThenSeal)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HashWhileSeal)->UseRealTime()->Unit(benchmark::kMillisecond);

// Prints the usual table and remembers each benchmark's rate (of its mean
// when repetitions are asked for) for the summary.
class RateReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred || run.real_accumulated_time <= 0) continue;
      // With repetitions the mean is reported after the single runs, so it overwrites their rates
      // in the map; median, stddev and the like are left out.
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "mean") continue;
      const double rate =
          static_cast<double>(kTotal) * static_cast<double>(run.iterations) / run.real_accumulated_time;
      // Keyed by the bare function name, since the full run name also carries suffixes such as
      // /real_time and would not match the lookups in Summary.
      rates_[run.run_name.function_name] = rate;
    }
  }
  void Summary() const {
    const auto rate = [this](const char* name) {
      const auto it = rates_.find(name);
      // A benchmark that was filtered out or failed reads as 0, which drops its line below and
      // keeps the ratios from dividing by zero.
      return it == rates_.end() ? 0.0 : it->second;
    };
    const double raw = rate("BM_OpenSslSha256"), hasher = rate("BM_ChunkHasher");
    const double task = rate("BM_ChunkHasherTask");
    const double seq = rate("BM_HashThenSeal"), overlap = rate("BM_HashWhileSeal");
    if (raw > 0 && hasher > 0) {
      std::printf("\nSHA-256, 256 KiB chunks: OpenSSL %.0f MB/s, chunk hasher %.0f MB/s, ratio %.3f\n",
                  raw / 1e6, hasher / 1e6, hasher / raw);
    }
    if (raw > 0 && task > 0) {
      std::printf("chunk hasher awaited from a task %.0f MB/s, ratio %.3f\n", task / 1e6, task / raw);
    }
    if (seq > 0 && overlap > 0) {
      std::printf("hash + seal: one after the other %.0f MB/s, overlapped %.0f MB/s, speed-up %.2f\n",
                  seq / 1e6, overlap / 1e6, overlap / seq);
    }
  }

 private:
  std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.Summary();
  benchmark::Shutdown();
  return 0;
}
