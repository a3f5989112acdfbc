#pragma once
// Minimal UTF-8 decoding for validating and measuring texts from outside.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vumo::utf8 {

// Decodes the code point at text[pos] and advances pos; nullopt (pos advanced
// by one) for an invalid, overlong or surrogate sequence.
std::optional<char32_t> Next(std::string_view text, std::size_t& pos);

bool Valid(std::string_view text);
// Number of code points; nullopt for invalid UTF-8.
std::optional<std::size_t> Count(std::string_view text);
// Unicode White_Space property.
bool IsSpace(char32_t c);
// Removes leading and trailing Unicode white space (invalid bytes are kept).
std::string_view TrimSpace(std::string_view text);
// Replaces each invalid sequence with U+FFFD.
std::string Sanitize(std::string_view text);
void AppendCodePoint(std::string& out, char32_t c);

}  // namespace vumo::utf8
