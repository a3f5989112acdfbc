/*
 * Hands out random bytes from OpenSSL's generator, or from a source installed in its place.
 * RandomFill looks at one process-wide pointer on each call; ScopedRandomOverride swaps its source
 * in and later puts the earlier one back, so overrides nest and must end in reverse order. The
 * source is not owned and must outlive its override.
 */
#include "crypto/random.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "crypto/hash.hpp"

namespace vumo::crypto {
namespace {
std::atomic<RandomSource*> g_override{nullptr};
}

void RandomFill(MutByteView out) {
  if (out.empty()) return;
  if (RandomSource* src = g_override.load(std::memory_order_acquire)) {
    src->Fill(out);
    return;
  }
  // RAND_bytes only fails when the system source is unusable; continuing
  // would hand out predictable keys, so stop instead.
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) std::abort();
}

Bytes RandomBytes(std::size_t n) {
  Bytes b(n);
  RandomFill(b);
  return b;
}

ScopedRandomOverride::ScopedRandomOverride(RandomSource* source)
    : previous_(g_override.exchange(source, std::memory_order_acq_rel)) {}

ScopedRandomOverride::~ScopedRandomOverride() { g_override.store(previous_, std::memory_order_release); }

void SeededRandom::Fill(MutByteView out) {
  std::size_t off = 0;
  while (off < out.size()) {
    std::uint8_t block_in[16];
    PutU64BE(block_in, seed_);
    // The counter moves on for each 32-byte block and the rest of the last block is dropped: 100
    // bytes use four blocks, and two fills of 50 do not give the same stream as one of 100.
    PutU64BE(block_in + 8, counter_++);
    auto digest = Sha256Digest(ByteView(block_in, sizeof block_in));
    std::size_t n = std::min(digest.size(), out.size() - off);
    std::memcpy(out.data() + off, digest.data(), n);
    off += n;
  }
}

}  // namespace vumo::crypto
