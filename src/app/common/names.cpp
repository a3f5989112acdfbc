/*
 * Turns names from outside into portable ones, or refuses them, along two separate paths. Incoming
 * relative paths are split and each non-empty piece is repaired, while destination folders are
 * checked and returned unchanged. Both paths share the forbidden characters, the reserved names
 * and the size limits, so a change to one of these affects both.
 */
#include "app/common/names.hpp"

#include <array>

#include "base/utf8.hpp"

namespace vumo::app {
namespace {

bool IsForbidden(char32_t c) {
  // Control characters: those below the space, then DEL and the range up to 0x9F.
  if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
  switch (c) {
    case '<':
    case '>':
    case ':':
    case '"':
    case '/':
    case '\\':
    case '|':
    case '?':
    case '*':
      return true;
    default:
      return false;
  }
}

constexpr std::array<std::string_view, 22> kReservedDeviceNames = {
    "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
    "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9",
};

}  // namespace

bool IsReservedDeviceName(std::string_view name) {
  // The extension does not matter: "nul.txt" has the stem "nul" and is reserved, while "null.txt"
  // is not.
  const std::string_view stem = name.substr(0, name.find('.'));
  if (stem.size() < 3 || stem.size() > 4) return false;
  std::string upper(stem);
  for (char& ch : upper) {
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  }
  for (std::string_view reserved : kReservedDeviceNames) {
    if (upper == reserved) return true;
  }
  return false;
}

Result<std::string> cleanSegment(std::string_view name) {
  std::u32string runes;
  runes.reserve(name.size());
  for (std::size_t pos = 0; pos < name.size();) {
    // An invalid byte reads as U+FFFD, so the result is always valid UTF-8.
    const char32_t c = utf8::Next(name, pos).value_or(U'\uFFFD');
    runes.push_back(IsForbidden(c) ? U'_' : c);
  }

  // Replacement came first, so a tab is already "_" here and is not trimmed. Dots and spaces at
  // the end go in one loop because they can alternate: "a. ." becomes "a".
  std::size_t begin = 0, end = runes.size();
  while (begin < end && utf8::IsSpace(runes[begin])) ++begin;
  while (end > begin && utf8::IsSpace(runes[end - 1])) --end;
  while (end > begin && (runes[end - 1] == U'.' || runes[end - 1] == U' ')) --end;

  std::string out;
  out.reserve(end - begin);
  for (std::size_t i = begin; i < end; ++i) utf8::AppendCodePoint(out, runes[i]);

  // The limit counts encoded bytes, not characters: 100 two-byte letters just fit. A name of
  // nothing but dots has been trimmed to empty by now and is refused.
  if (out.empty() || out == "." || out == ".." || out.size() > kMaxSegmentBytes) {
    return Error(std::string(kNameInvalid));
  }
  // Checked after trimming, which can expose a reserved name: "con." becomes "con" and then
  // "_con".
  if (IsReservedDeviceName(out)) return "_" + out;
  return out;
}

Result<std::string> SanitizeRelativePath(std::string_view path) {
  std::string slashed(path);
  for (char& ch : slashed) {
    if (ch == '\\') ch = '/';
  }
  // One more than the separators, so "a//b" counts as three. Counting first refuses an overlong
  // path before any piece is cleaned.
  std::size_t pieces = 1;
  for (char ch : slashed) pieces += ch == '/' ? 1 : 0;
  if (pieces > kMaxPathPieces) return Error(std::string(kNameInvalid));

  std::string out;
  std::string_view rest = slashed;
  while (true) {
    const std::size_t slash = rest.find('/');
    const std::string_view piece = rest.substr(0, slash);
    if (!piece.empty()) {
      Result<std::string> clean = cleanSegment(piece);
      // One bad piece refuses the whole path; dropping a ".." instead would silently name another
      // place.
      if (!clean.ok()) return clean.error();
      // The separator depends on what was kept, not on the input, so "/a//b" becomes "a/b" with no
      // leading slash.
      if (!out.empty()) out.push_back('/');
      out += *clean;
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (out.empty()) return Error(std::string(kNameInvalid));
  return out;
}

std::string LastNameElement(std::string_view name) {
  const auto slash = name.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

bool validDestSegment(std::string_view seg) {
  if (seg.empty() || seg == "." || seg == ".." || seg.size() > kMaxSegmentBytes) return false;
  if (seg.back() == '.' || seg.back() == ' ') return false;
  for (std::size_t pos = 0; pos < seg.size();) {
    // Bytes that are no UTF-8 pass: they can only name a folder that is
    // already there, since a destination folder is never created.
    auto c = utf8::Next(seg, pos);
    // An empty result means undecodable bytes and is skipped.
    if (c && IsForbidden(*c)) return false;
  }
  return !IsReservedDeviceName(seg);
}

Result<std::string> CleanDestDir(std::string_view dir) {
  if (dir.empty()) return std::string();
  std::size_t count = 0;
  std::size_t pos = 0;
  // The "<=" lets a trailing slash yield an empty last segment: for "a/" the second round starts
  // at 2, the size, and is refused. Without a further slash, pos ends at size + 1 and the loop
  // stops.
  while (pos <= dir.size()) {
    std::size_t slash = dir.find('/', pos);
    if (slash == std::string_view::npos) slash = dir.size();
    if (++count > kMaxPathPieces || !validDestSegment(dir.substr(pos, slash - pos))) {
      return Error("dest_invalid");
    }
    pos = slash + 1;
  }
  return std::string(dir);
}

}  // namespace vumo::app
