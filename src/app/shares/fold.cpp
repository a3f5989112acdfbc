#include "app/shares/fold.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// Where word (two bytes or more) occurs in text, from position from on. A
// search tests every word against the folded names of whole folders, so
// this is the hot loop of every query: sixteen places at a time are tested
// for the word's first and last byte, and only places that hold both are
// compared in full. (The C library's memmem prepares a table for each call,
// which costs more than the test itself on a folder's few hundred bytes.)
std::size_t FindFrom(std::string_view text, std::string_view word, std::size_t from) {
  const std::size_t n = text.size();
  const std::size_t k = word.size();
  const char* h = text.data();
  std::size_t i = from;
#if defined(__SSE2__)
  const __m128i first = _mm_set1_epi8(word[0]);
  const __m128i last = _mm_set1_epi8(word[k - 1]);
  for (; i + k - 1 + 16 <= n; i += 16) {
    const __m128i at_first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + i));
    const __m128i at_last = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + i + k - 1));
    auto mask = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(at_first, first), _mm_cmpeq_epi8(at_last, last))));
    while (mask != 0) {
      const std::size_t j = i + static_cast<std::size_t>(__builtin_ctz(mask));
      if (std::memcmp(h + j + 1, word.data() + 1, k - 2) == 0) return j;
      mask &= mask - 1;
    }
  }
#endif
  for (; i + k <= n; ++i) {
    if (h[i] == word[0] && h[i + k - 1] == word[k - 1] && std::memcmp(h + i + 1, word.data() + 1, k - 2) == 0)
      return i;
  }
  return std::string_view::npos;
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

std::size_t findWord(std::string_view text, std::string_view word, std::size_t from) {
  if (word.empty()) return from <= text.size() ? from : std::string_view::npos;
  if (from >= text.size() || word.size() > text.size() - from) return std::string_view::npos;
  if (word.size() == 1) {
    const void* at = std::memchr(text.data() + from, word[0], text.size() - from);
    return at ? static_cast<std::size_t>(static_cast<const char*>(at) - text.data()) : std::string_view::npos;
  }
  return FindFrom(text, word, from);
}

bool matchesAll(std::string_view text, const std::vector<std::string>& words) {
  return std::all_of(words.begin(), words.end(),
                     [&](const std::string& w) { return findWord(text, w) != std::string_view::npos; });
}

}  // namespace vumo::app::shares
