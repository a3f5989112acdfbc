#include "app/shares/fold.hpp"

#include <unicode/uchar.h>

#include "base/utf8.hpp"

namespace vumo::app::shares {
namespace {

// The fold table, applied after lower-casing.
char32_t FoldLetter(char32_t c) {
  switch (c) {
    case U'à':
    case U'á':
    case U'â':
    case U'ã':
    case U'ä':
    case U'å':
    case U'æ':
      return U'a';
    case U'ç':
      return U'c';
    case U'è':
    case U'é':
    case U'ê':
    case U'ë':
      return U'e';
    case U'ì':
    case U'í':
    case U'î':
    case U'ï':
      return U'i';
    case U'ñ':
      return U'n';
    case U'ò':
    case U'ó':
    case U'ô':
    case U'õ':
    case U'ö':
    case U'ø':
    case U'œ':
      return U'o';
    case U'ù':
    case U'ú':
    case U'û':
    case U'ü':
      return U'u';
    case U'ý':
    case U'ÿ':
      return U'y';
    case U'_':
    case U'-':
    case U'.':
      return U' ';
    default:
      return c;
  }
}

}  // namespace

std::string foldName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t pos = 0; pos < name.size();) {
    char32_t c = utf8::Next(name, pos).value_or(U'\uFFFD');
    c = static_cast<char32_t>(u_tolower(static_cast<UChar32>(c)));
    if (u_charType(static_cast<UChar32>(c)) == U_NON_SPACING_MARK) continue;
    utf8::AppendCodePoint(out, FoldLetter(c));
  }
  return out;
}

Result<std::vector<std::string>> queryWords(std::string_view query) {
  if (query.size() > kMaxQueryBytes) return Error("share_request_invalid");
  const std::string folded = foldName(query);
  const std::string_view trimmed = utf8::TrimSpace(folded);
  // Folding leaves valid UTF-8 only.
  if (utf8::Count(trimmed).value_or(0) < kMinQueryChars) return Error("share_request_invalid");
  std::vector<std::string> words;
  std::string word;
  for (std::size_t pos = 0; pos < trimmed.size();) {
    const std::size_t start = pos;
    const char32_t c = *utf8::Next(trimmed, pos);
    if (utf8::IsSpace(c)) {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
      continue;
    }
    word.append(trimmed.substr(start, pos - start));
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

}  // namespace vumo::app::shares
