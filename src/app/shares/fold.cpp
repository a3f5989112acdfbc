#include "app/shares/fold.hpp"

#include <utf8proc.h>

#include <cstring>

#include "app/common/tables.hpp"
#include "base/utf8.hpp"

namespace vumo::app::shares {
namespace {

// The lower-case letter of an ASCII byte, and the fold table's space for
// its three separators: most names are ASCII, and these need no table.
char FoldAscii(char c) {
  if (c >= 'A' && c <= 'Z') return static_cast<char>(c - 'A' + 'a');
  if (c == '_' || c == '-' || c == '.') return ' ';
  return c;
}

char32_t Lower(char32_t c) {
  return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c)));
}

bool IsNonspacingMark(char32_t c) {
  return utf8proc_category(static_cast<utf8proc_int32_t>(c)) == UTF8PROC_CATEGORY_MN;
}

}  // namespace

void foldNameInto(std::string_view name, std::string& out) {
  for (std::size_t pos = 0; pos < name.size();) {
    const char b = name[pos];
    if (static_cast<unsigned char>(b) < 0x80) {
      out.push_back(FoldAscii(b));
      ++pos;
      continue;
    }
    const char32_t c = Lower(utf8::Next(name, pos).value_or(U'\uFFFD'));
    if (IsNonspacingMark(c)) continue;
    utf8::AppendCodePoint(out, FoldRune(c));
  }
}

std::string foldName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  foldNameInto(name, out);
  return out;
}

std::string lowerName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t pos = 0; pos < name.size();) {
    const char b = name[pos];
    if (static_cast<unsigned char>(b) < 0x80) {
      out.push_back(b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : b);
      ++pos;
      continue;
    }
    utf8::AppendCodePoint(out, Lower(utf8::Next(name, pos).value_or(U'\uFFFD')));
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

bool matchesAll(std::string_view text, const std::vector<std::string>& words) {
  for (const std::string& w : words) {
    if (w.size() > text.size()) return false;
    if (::memmem(text.data(), text.size(), w.data(), w.size()) == nullptr) return false;
  }
  return true;
}

}  // namespace vumo::app::shares
