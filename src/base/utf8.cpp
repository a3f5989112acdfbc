/*
 * Decodes, checks and encodes UTF-8 by hand. Next does the decoding, and counting, trimming and
 * sanitizing are loops over it, so they agree on what is invalid. They end because Next moves
 * forward even on bad input, by one byte.
 */
#include "base/utf8.hpp"

namespace vumo::utf8 {

// The caller must keep pos below text.size(), as the first byte is read unchecked.
std::optional<char32_t> Next(std::string_view text, std::size_t& pos) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char b0 = byte(pos);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  int len;
  char32_t cp;
  // The smallest value that needs this length. C0 AF decodes to 0x2F, below 0x80, so it is refused
  // as overlong.
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    ++pos;
    return std::nullopt;
  }
  // Must come before the loop, which reads the continuation bytes without a bounds check.
  if (pos + len > text.size()) {
    ++pos;
    return std::nullopt;
  }
  for (int i = 1; i < len; ++i) {
    unsigned char b = byte(pos + i);
    if ((b & 0xC0) != 0x80) {
      ++pos;
      return std::nullopt;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++pos;
    return std::nullopt;
  }
  pos += len;
  return cp;
}

bool Valid(std::string_view text) { return Count(text).has_value(); }

std::optional<std::size_t> Count(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < text.size(); ++n) {
    if (!Next(text, pos)) return std::nullopt;
  }
  return n;
}

bool IsSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view TrimSpace(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t p = start;
    auto c = Next(text, p);
    if (!c || !IsSpace(*c)) break;
    start = p;
  }
  // One forward pass suffices: inner spaces are covered once a later non-space moves end past
  // them.
  std::size_t end = start;  // end of the last non-space code point (or invalid byte)
  for (std::size_t p = start; p < text.size();) {
    auto c = Next(text, p);
    if (!c || !IsSpace(*c)) end = p;
  }
  return text.substr(start, end - start);
}

void AppendCodePoint(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    // U+00E9 gives C3 (C0 | 3) and A9 (80 | 29).
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// A truncated E2 82 yields two U+FFFD, one per byte. Each takes three bytes, so the result can
// outgrow the reservation.
std::string Sanitize(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t start = pos;
    auto c = Next(text, pos);
    if (c) {
      out.append(text.substr(start, pos - start));
    } else {
      AppendCodePoint(out, 0xFFFD);
    }
  }
  return out;
}

}  // namespace vumo::utf8
