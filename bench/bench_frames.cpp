// Seal and open rates of 256 KiB chunk frames next to the raw AES-256-GCM
// rate of the same machine, in one run: the frame layer should cost next to
// nothing over the cipher itself.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "crypto/aead.hpp"
#include "crypto/keys.hpp"
#include "seal/frames.hpp"
#include "seal/keys.hpp"

namespace {

using namespace vumo;

constexpr std::size_t kChunk = seal::kChunkSize;

seal::TransferKeys BenchKeys() {
  auto a = crypto::X25519Key::Generate();
  auto b = crypto::X25519Key::Generate();
  auto salt = seal::NewSalt();
  auto keys = seal::DeriveTransferKeys(a, b.public_key(), salt, "k7m2q4xw9p3r5t6y", "b3n8v2c6z4l9h7j5");
  if (!keys) std::abort();
  return *keys;
}

void Fill(std::uint8_t* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<std::uint8_t>(i * 31 + 7);
}

// The cipher alone: one context, a fresh nonce per 256 KiB block, in place.
void BM_RawAesGcm(benchmark::State& state) {
  auto keys = BenchKeys();
  auto aead = crypto::AesGcm::New(keys.data());
  std::vector<std::uint8_t> block(kChunk);
  Fill(block.data(), block.size());
  crypto::GcmTag tag;
  std::uint64_t n = 0;
  const std::uint8_t aad = 0;
  for (auto _ : state) {
    aead->Seal(seal::CounterNonce(n++), vumo::ByteView(&aad, 1), block, tag);
    benchmark::DoNotOptimize(tag);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kChunk));
}

// What a sender does: the file's bytes are read right behind the kind byte
// and sealed where they lie.
void BM_SealChunk(benchmark::State& state) {
  auto keys = BenchKeys();
  auto sealer = keys.DataSealer();
  seal::FrameBuffer buf;
  buf.resize(kChunk + seal::kFrameOverhead);
  Fill(buf.data() + 1, kChunk);
  for (auto _ : state) {
    auto frame = sealer.SealChunk(vumo::ByteView(buf.data() + 1, kChunk), buf);
    benchmark::DoNotOptimize(frame);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kChunk));
}

// Sealing from a separate source buffer (one copy into the frame buffer).
void BM_SealChunkCopy(benchmark::State& state) {
  auto keys = BenchKeys();
  auto sealer = keys.DataSealer();
  std::vector<std::uint8_t> source(kChunk);
  Fill(source.data(), source.size());
  seal::FrameBuffer buf;
  for (auto _ : state) {
    auto frame = sealer.SealChunk(source, buf);
    benchmark::DoNotOptimize(frame);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kChunk));
}

// A ring of frames sealed with consecutive numbers, opened over and over:
// each lap seals the ring again outside the timing and starts a new opener.
constexpr std::size_t kRing = 64;

struct Ring {
  explicit Ring(const seal::TransferKeys& k) : keys(k), frames(kRing), opener(k.DataOpener()) {
    for (auto& f : frames) f.resize(kChunk + seal::kFrameOverhead);
    Refill();
  }
  void Refill() {
    auto sealer = keys.DataSealer();
    for (auto& f : frames) {
      Fill(f.data() + 1, kChunk);
      if (!sealer.SealInPlace(seal::kFrameChunk, f)) std::abort();
    }
    opener = keys.DataOpener();
  }
  const seal::TransferKeys& keys;
  std::vector<seal::FrameBuffer> frames;
  seal::FrameOpener opener;
};

// The cipher alone, opening: raw AES-GCM blocks sealed with consecutive
// nonces, opened in place.
void BM_RawAesGcmOpen(benchmark::State& state) {
  auto keys = BenchKeys();
  auto aead = crypto::AesGcm::New(keys.data());
  std::vector<std::vector<std::uint8_t>> blocks(kRing, std::vector<std::uint8_t>(kChunk));
  std::vector<crypto::GcmTag> tags(kRing);
  const std::uint8_t aad = 0;
  auto refill = [&] {
    for (std::size_t i = 0; i < kRing; ++i) {
      Fill(blocks[i].data(), kChunk);
      aead->Seal(seal::CounterNonce(i), vumo::ByteView(&aad, 1), blocks[i], tags[i]);
    }
  };
  refill();
  std::size_t i = 0;
  for (auto _ : state) {
    if (i == kRing) {
      state.PauseTiming();
      refill();
      i = 0;
      state.ResumeTiming();
    }
    if (!aead->Open(seal::CounterNonce(i), vumo::ByteView(&aad, 1), blocks[i], tags[i])) {
      state.SkipWithError("block did not open");
      break;
    }
    ++i;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kChunk));
}

// What a receiver does: the pipe read puts each frame in a buffer, which is
// opened where it lies.
void BM_OpenInPlace(benchmark::State& state) {
  auto keys = BenchKeys();
  Ring ring(keys);
  std::size_t i = 0;
  for (auto _ : state) {
    if (i == kRing) {
      state.PauseTiming();
      ring.Refill();
      i = 0;
      state.ResumeTiming();
    }
    auto& f = ring.frames[i++];
    auto r = ring.opener.OpenInPlace(vumo::MutByteView(f.data(), f.size()));
    if (!r) {
      state.SkipWithError("frame did not open");
      break;
    }
    benchmark::DoNotOptimize(r->plain.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kChunk));
}

// Opening into a separate plaintext buffer, the frame left as it was (one
// copy).
void BM_OpenFrameCopy(benchmark::State& state) {
  auto keys = BenchKeys();
  Ring ring(keys);
  seal::FrameBuffer plain;
  std::size_t i = 0;
  for (auto _ : state) {
    if (i == kRing) {
      state.PauseTiming();
      ring.Refill();
      i = 0;
      state.ResumeTiming();
    }
    auto& f = ring.frames[i++];
    auto r = ring.opener.OpenFrame(vumo::ByteView(f.data(), f.size()), plain);
    if (!r) {
      state.SkipWithError("frame did not open");
      break;
    }
    benchmark::DoNotOptimize(r->plain.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kChunk));
}

BENCHMARK(BM_RawAesGcm)->MinTime(1.0);
BENCHMARK(BM_SealChunk)->MinTime(1.0);
BENCHMARK(BM_SealChunkCopy)->MinTime(1.0);
BENCHMARK(BM_RawAesGcmOpen)->MinTime(1.0);
BENCHMARK(BM_OpenInPlace)->MinTime(1.0);
BENCHMARK(BM_OpenFrameCopy)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
