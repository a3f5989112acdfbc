// Seal and open rates of 256 KiB chunk frames next to the raw AES-256-GCM
// rate of the same machine, in one run of interleaved rounds (medians), each
// rate against its anchor: the frame layer should cost next to nothing over
// the cipher itself.
// - seal, the sender's buffers: a chunk read into a buffer of its own,
//   sealed into a recycled frame buffer, as the sending pipeline does;
// - seal after a copy into the frame: the same with the chunk first copied
//   behind the kind byte, one byte off alignment (how it was done before);
// - seal in place: the chunk already behind the kind byte;
// - open, the receiver's buffers: a message buffer opened into a plaintext
//   buffer, as the receiver does; open in place.
// Options: --rounds N (default 5), --mib M per case and round (default 256).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "crypto/aead.hpp"
#include "crypto/keys.hpp"
#include "seal/frames.hpp"
#include "seal/keys.hpp"

namespace {

using namespace vumo;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kChunk = seal::kChunkSize;
constexpr std::size_t kRing = 64;  // 16 MiB of chunks, cycled

seal::TransferKeys BenchKeys() {
  auto a = crypto::X25519Key::Generate();
  auto b = crypto::X25519Key::Generate();
  auto salt = seal::NewSalt();
  auto keys = seal::DeriveTransferKeys(a, b.public_key(), salt, "k7m2q4xw9p3r5t6y", "b3n8v2c6z4l9h7j5");
  if (!keys) std::abort();
  return *keys;
}

void Fill(std::uint8_t* p, std::size_t n, std::size_t salt) {
  for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<std::uint8_t>(i * 31 + 7 + salt);
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Case {
  std::string name;
  std::string anchor;  // empty for an anchor itself
  // Processes `chunks` chunks; returns a byte of the result so nothing is
  // optimised away.
  std::function<std::uint8_t(std::size_t chunks)> run;
};

int Main(int argc, char** argv) {
  int rounds = 5;
  std::size_t mib = 256;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) rounds = std::atoi(argv[++i]);
    if (std::strcmp(argv[i], "--mib") == 0 && i + 1 < argc) mib = std::strtoul(argv[++i], nullptr, 10);
  }
  const std::size_t chunks = mib * 4;
  const seal::TransferKeys keys = BenchKeys();
  const std::uint8_t aad = seal::kFrameChunk;

  // Read buffers and recycled frame buffers as the sending pipeline has them.
  std::vector<seal::FrameBuffer> reads(kRing);
  for (std::size_t i = 0; i < kRing; ++i) {
    reads[i].reserve(kChunk);
    reads[i].resize(kChunk);
    Fill(reads[i].data(), kChunk, i);
  }
  std::vector<seal::FrameBuffer> frames(8);
  for (auto& f : frames) f.reserve(seal::kFrameMaxSize);

  auto raw_aead = crypto::AesGcm::New(keys.data());
  std::vector<std::uint8_t> raw_block(kChunk);
  Fill(raw_block.data(), kChunk, 0);

  // Frames to open: a ring sealed once, copied fresh into the message
  // buffer before each open (outside no timing: opening in place destroys
  // the frame, so both open cases open from a copy made in the loop, and
  // the raw case does the same copy).
  std::vector<seal::FrameBuffer> sealed(kRing);
  {
    auto sealer = keys.DataSealer();
    for (std::size_t i = 0; i < kRing; ++i) {
      sealed[i].reserve(seal::kFrameMaxSize);
      if (!sealer.SealChunk(reads[i], sealed[i])) std::abort();
    }
  }
  std::vector<std::vector<std::uint8_t>> raw_sealed(kRing, std::vector<std::uint8_t>(kChunk));
  std::vector<crypto::GcmTag> raw_tags(kRing);
  for (std::size_t i = 0; i < kRing; ++i) {
    Fill(raw_sealed[i].data(), kChunk, i);
    raw_aead->Seal(seal::CounterNonce(i), ByteView(&aad, 1), raw_sealed[i], raw_tags[i]);
  }

  std::vector<Case> cases;
  cases.push_back({"raw AES-256-GCM seal, in place", "", [&](std::size_t n) {
                     crypto::GcmTag tag{};
                     for (std::size_t i = 0; i < n; ++i)
                       raw_aead->Seal(seal::CounterNonce(i), ByteView(&aad, 1), raw_block, tag);
                     return tag[0];
                   }});
  cases.push_back({"seal, the sender's buffers", "raw AES-256-GCM seal, in place", [&](std::size_t n) {
                     auto sealer = keys.DataSealer();
                     std::uint8_t out = 0;
                     for (std::size_t i = 0; i < n; ++i) {
                       seal::FrameBuffer& f = frames[i % frames.size()];
                       auto frame = sealer.SealChunk(reads[i % kRing], f);
                       out ^= (*frame)[frame->size() - 1];
                     }
                     return out;
                   }});
  cases.push_back({"seal after a copy into the frame", "raw AES-256-GCM seal, in place", [&](std::size_t n) {
                     auto sealer = keys.DataSealer();
                     std::uint8_t out = 0;
                     for (std::size_t i = 0; i < n; ++i) {
                       seal::FrameBuffer& f = frames[i % frames.size()];
                       f.resize(kChunk + seal::kFrameOverhead);
                       std::memmove(f.data() + 1, reads[i % kRing].data(), kChunk);
                       if (!sealer.SealInPlace(seal::kFrameChunk, MutByteView(f.data(), f.size())))
                         std::abort();
                       out ^= f.back();
                     }
                     return out;
                   }});
  cases.push_back({"seal in place", "raw AES-256-GCM seal, in place", [&](std::size_t n) {
                     auto sealer = keys.DataSealer();
                     std::uint8_t out = 0;
                     for (std::size_t i = 0; i < n; ++i) {
                       seal::FrameBuffer& f = frames[i % frames.size()];
                       f.resize(kChunk + seal::kFrameOverhead);
                       if (!sealer.SealInPlace(seal::kFrameChunk, MutByteView(f.data(), f.size())))
                         std::abort();
                       out ^= f.back();
                     }
                     return out;
                   }});
  // Each open starts from a fresh copy of the sealed bytes in the message
  // buffer (what the pipe read does), so the three open cases share it.
  seal::FrameBuffer msg;
  msg.reserve(seal::kFrameMaxSize);
  std::vector<std::uint8_t> raw_msg(kChunk);
  seal::FrameBuffer plain;
  plain.reserve(kChunk);
  cases.push_back({"raw AES-256-GCM open, in place, after the read copy", "", [&](std::size_t n) {
                     for (std::size_t i = 0; i < n; ++i) {
                       const std::size_t k = i % kRing;
                       std::memcpy(raw_msg.data(), raw_sealed[k].data(), kChunk);
                       if (!raw_aead->Open(seal::CounterNonce(k), ByteView(&aad, 1), raw_msg, raw_tags[k]))
                         std::abort();
                     }
                     return raw_msg[0];
                   }});
  cases.push_back({"open, the receiver's buffers, after the read copy",
                   "raw AES-256-GCM open, in place, after the read copy", [&](std::size_t n) {
                     std::uint8_t out = 0;
                     for (std::size_t lap = 0; lap * kRing < n; ++lap) {
                       auto opener = keys.DataOpener();
                       for (std::size_t k = 0; k < kRing && lap * kRing + k < n; ++k) {
                         msg.assign(sealed[k].begin(), sealed[k].end());
                         auto r = opener.OpenFrame(ByteView(msg.data(), msg.size()), plain);
                         if (!r) std::abort();
                         out ^= r->plain[0];
                       }
                     }
                     return out;
                   }});
  cases.push_back({"open in place, after the read copy",
                   "raw AES-256-GCM open, in place, after the read copy", [&](std::size_t n) {
                     std::uint8_t out = 0;
                     for (std::size_t lap = 0; lap * kRing < n; ++lap) {
                       auto opener = keys.DataOpener();
                       for (std::size_t k = 0; k < kRing && lap * kRing + k < n; ++k) {
                         msg.assign(sealed[k].begin(), sealed[k].end());
                         auto r = opener.OpenInPlace(MutByteView(msg.data(), msg.size()));
                         if (!r) std::abort();
                         out ^= r->plain[0];
                       }
                     }
                     return out;
                   }});

  std::map<std::string, std::vector<double>> rates;  // MB/s per round
  volatile std::uint8_t sink = 0;
  for (int r = 0; r < rounds; ++r) {
    for (const Case& c : cases) {
      const auto t0 = Clock::now();
      sink = sink ^ c.run(chunks);
      const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
      rates[c.name].push_back(static_cast<double>(chunks * kChunk) / 1e6 / secs);
    }
  }
  std::printf("256 KiB chunk frames, %zu MiB per case and round, medians of %d interleaved rounds\n", mib,
              rounds);
  for (const Case& c : cases) {
    const double rate = Median(rates[c.name]);
    if (c.anchor.empty()) {
      std::printf("%-52s %8.0f MB/s  (anchor)\n", c.name.c_str(), rate);
    } else {
      std::printf("%-52s %8.0f MB/s  %.2f x anchor\n", c.name.c_str(), rate, rate / Median(rates[c.anchor]));
    }
  }
  const double goal =
      Median(rates["seal, the sender's buffers"]) / Median(rates["raw AES-256-GCM seal, in place"]);
  std::printf("goal: seal with the sender's buffers at least 0.9 x raw AES-GCM: %.2f, %s\n", goal,
              goal >= 0.9 ? "met" : "not met");
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return Main(argc, argv); }
