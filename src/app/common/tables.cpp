/*
 * Folds characters by table and checks id and name patterns with plain loops, using no locale,
 * allocation or kept state.
 */
#include "app/common/tables.hpp"

namespace vumo::app {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLowerHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f'); }

}  // namespace

char32_t FoldRune(char32_t c) {
  for (const auto& [from, to] : kNameFolding) {
    if (from == c) return to;
  }
  return c;
}

bool IsValidId(std::string_view id) {
  if (id.size() < 8 || id.size() > 64) return false;
  for (char c : id) {
    const bool ok = IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool IsPartFileName(std::string_view name) {
  constexpr std::string_view kSuffix = ".vumopart";
  constexpr std::size_t kLength = 1 + 8 + kSuffix.size();
  // A shorter name would make the subtraction below wrap and substr throw; a bare tail of 18
  // characters is accepted.
  if (name.size() < kLength) return false;
  const std::string_view tail = name.substr(name.size() - kLength);
  if (tail.front() != '.' || !tail.ends_with(kSuffix)) return false;
  for (char c : tail.substr(1, 8)) {
    if (!IsLowerHex(c)) return false;
  }
  return true;
}

bool IsAlbumId(std::string_view id) {
  // The sign goes first, so the limit of 20 counts digits alone, and a lone "-" ends up empty and
  // is refused.
  if (!id.empty() && id.front() == '-') id.remove_prefix(1);
  if (id.empty() || id.size() > 20) return false;
  for (char c : id) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

}  // namespace vumo::app
