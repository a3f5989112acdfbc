#pragma once
// The known answers of testdata/vectors.txt, computed once by
// testdata/vectors.py from the definitions alone. Each line is a name and a
// value (hexadecimal for bytes, "-" for empty bytes).

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "base/bytes.hpp"
#include "base/test_paths.hpp"
#include "crypto/encoding.hpp"
#include "crypto/random.hpp"

namespace vumo::seal::testing {

class Vectors {
 public:
  static const Vectors& Get() {
    static const Vectors v(std::string(VUMO_SOURCE_DIR) + "/src/seal/testdata/vectors.txt");
    return v;
  }

  std::string Text(const std::string& name) const {
    auto it = values_.find(name);
    if (it == values_.end()) {
      ADD_FAILURE() << "no vector named " << name;
      return {};
    }
    return it->second;
  }

  Bytes Hex(const std::string& name) const {
    std::string t = Text(name);
    if (t == "-") return {};
    auto b = crypto::HexDecode(t);
    if (!b.ok()) ADD_FAILURE() << "vector " << name << " is not hexadecimal";
    return b.ok() ? *b : Bytes{};
  }

 private:
  explicit Vectors(const std::string& path) {
    std::ifstream in(path);
    if (!in) ADD_FAILURE() << "cannot read " << path;
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream ls(line);
      std::string name, value;
      if (ls >> name >> value) values_[name] = value;
    }
  }
  std::map<std::string, std::string> values_;
};

inline const Vectors& V() { return Vectors::Get(); }

// Hands out given bytes as "random", for exchanges with known answers.
class FixedRandom final : public crypto::RandomSource {
 public:
  explicit FixedRandom(Bytes bytes) : bytes_(std::move(bytes)) {}
  void Fill(MutByteView out) override {
    for (auto& b : out) {
      if (pos_ >= bytes_.size()) {
        ADD_FAILURE() << "fixed random source exhausted";
        b = 0;
        continue;
      }
      b = bytes_[pos_++];
    }
  }

 private:
  Bytes bytes_;
  std::size_t pos_ = 0;
};

}  // namespace vumo::seal::testing
