#pragma once
// The digits of codes that a user reads on one screen and types on another:
// random digits, the lenient reading of typed input, and pairing codes
// (a four-digit code id named at the relay followed by an eight-digit secret).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace vumo::seal {

// n decimal digits, each uniform and independent, from the secure random source.
std::string RandomDigits(std::size_t n);

// The ASCII digits of a typed code. Spaces, "-" and "." are skipped, as people
// group digits with them; any other character (letters, other punctuation,
// tabs and newlines, digits of other scripts) makes the input unacceptable.
std::optional<std::string> CodeDigits(std::string_view text);

struct CodeParts {
  std::string code_id;  // four digits, the name of the code at the relay
  std::string secret;   // eight digits, never sent to the relay
};

// Twelve digits: code id then secret. Anything else is "pair_code_invalid".
Result<CodeParts> ParsePairCode(std::string_view text);

}  // namespace vumo::seal
