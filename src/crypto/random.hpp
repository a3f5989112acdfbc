#pragma once
// The secure random source. Tests may install a deterministic source for the
// duration of a scope; production code always reads the operating system's.

#include <cstddef>

#include "base/bytes.hpp"

namespace vumo::crypto {

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  virtual void Fill(MutByteView out) = 0;
};

void RandomFill(MutByteView out);
Bytes RandomBytes(std::size_t n);

template <std::size_t N>
std::array<std::uint8_t, N> RandomArray() {
  std::array<std::uint8_t, N> a;
  RandomFill(a);
  return a;
}

// Replaces the random source until destroyed. Not for production code.
class ScopedRandomOverride {
 public:
  explicit ScopedRandomOverride(RandomSource* source);
  ~ScopedRandomOverride();
  ScopedRandomOverride(const ScopedRandomOverride&) = delete;
  ScopedRandomOverride& operator=(const ScopedRandomOverride&) = delete;

 private:
  RandomSource* previous_;
};

// A deterministic source for tests: a counter-mode stream from a seed.
class SeededRandom final : public RandomSource {
 public:
  explicit SeededRandom(std::uint64_t seed) : seed_(seed) {}
  void Fill(MutByteView out) override;

 private:
  std::uint64_t seed_;
  std::uint64_t counter_ = 0;
};

}  // namespace vumo::crypto
