#include "seal/pair_code.hpp"

#include <cstdint>

#include "crypto/random.hpp"

namespace vumo::seal {

std::string RandomDigits(std::size_t n) {
  std::string out;
  out.reserve(n);
  std::uint8_t pool[32];
  std::size_t used = sizeof pool;
  while (out.size() < n) {
    if (used == sizeof pool) {
      crypto::RandomFill(pool);
      used = 0;
    }
    std::uint8_t b = pool[used++];
    // 250 is the largest multiple of 10 that fits a byte; taking only bytes
    // below it keeps every digit equally likely.
    if (b < 250) out.push_back(static_cast<char>('0' + b % 10));
  }
  return out;
}

std::optional<std::string> CodeDigits(std::string_view text) {
  std::string digits;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      digits.push_back(c);
    } else if (c != ' ' && c != '-' && c != '.') {
      return std::nullopt;
    }
  }
  return digits;
}

Result<CodeParts> ParsePairCode(std::string_view text) {
  auto digits = CodeDigits(text);
  if (!digits || digits->size() != 12) return Error("pair_code_invalid");
  return CodeParts{digits->substr(0, 4), digits->substr(4)};
}

}  // namespace vumo::seal
