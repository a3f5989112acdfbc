#pragma once
// Test helpers: the known answers of testdata/frames_vectors.inc (computed
// once by testdata/frames_vectors.py from the definitions alone) and a
// random source that hands out fixed bytes.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "crypto/encoding.hpp"
#include "crypto/keys.hpp"
#include "crypto/random.hpp"

namespace vumo::seal::testing {

inline Bytes Vec(std::string_view name) {
  static const std::map<std::string_view, std::string_view> kVectors = {
#define V(name, value) {name, value},
#include "seal/testdata/frames_vectors.inc"
#undef V
  };
  auto it = kVectors.find(name);
  if (it == kVectors.end()) {
    ADD_FAILURE() << "no vector named " << name;
    return {};
  }
  auto b = crypto::HexDecode(it->second);
  if (!b) ADD_FAILURE() << "vector " << name << " is not hexadecimal";
  return b ? *b : Bytes{};
}

inline std::string VecText(std::string_view name) { return ToString(Vec(name)); }

inline std::string Hex(ByteView b) { return crypto::HexEncode(b); }

// The device ids and keys the vectors use.
inline constexpr std::string_view kIdA = "k7m2q4xw9p3r5t6y";
inline constexpr std::string_view kIdB = "b3n8v2c6z4l9h7j5";
inline crypto::X25519Key KeyA() { return *crypto::X25519Key::FromPrivate(Vec("a.priv")); }
inline crypto::X25519Key KeyB() { return *crypto::X25519Key::FromPrivate(Vec("b.priv")); }

// Repeats the given bytes, so a seal's "random" nonce is a known one.
class FixedRandom final : public crypto::RandomSource {
 public:
  explicit FixedRandom(Bytes bytes) : bytes_(std::move(bytes)) {}
  void Fill(MutByteView out) override {
    for (auto& b : out) b = bytes_[pos_++ % bytes_.size()];
  }

 private:
  Bytes bytes_;
  std::size_t pos_ = 0;
};

}  // namespace vumo::seal::testing
