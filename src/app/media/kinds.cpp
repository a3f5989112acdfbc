/*
 * Sorts names by extension alone and picks the encoder binary. Both name tests go through
 * Extension, whose nullopt for a "._" name makes them false before any table is asked.
 */
#include "app/media/kinds.hpp"

#include <cstdlib>

#include "app/common/tables.hpp"
#include "base/fsutil.hpp"
#include "base/utf8.hpp"

namespace vumo::app::media {
namespace {

std::string_view LastElement(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The lower-cased extension of the last element ("" without a "."), or
// nullopt for a macOS metadata file.
std::optional<std::string> Extension(std::string_view name) {
  const std::string_view last = LastElement(name);
  if (last.starts_with("._")) return std::nullopt;
  const std::size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return std::string();
  // The dot stays in the result: "trip/Photo.Png" gives ".png" and "a." gives ".". Only ASCII
  // letters are lowered, whatever the locale.
  std::string ext(last.substr(dot));
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ext;
}

}  // namespace

bool IsPreviewable(std::string_view name) {
  const auto ext = Extension(name);
  return ext && InTable(kPreviewableImageExtensions, *ext);
}

bool IsVideo(std::string_view name) {
  const auto ext = Extension(name);
  return ext && InTable(kVideoExtensions, *ext);
}

std::string findFfmpeg(const char* env, const char* path) {
  const std::string_view chosen = utf8::TrimSpace(env ? env : "");
  if (chosen == "off") return "";
  if (!chosen.empty()) return std::string(chosen);
  return FindExecutable("ffmpeg", path ? path : "");
}

const std::string& ffmpegBinary() {
  // Set on the first call, once even when threads race for it; later changes to the environment go
  // unseen, and the returned reference stays valid.
  static const std::string found = findFfmpeg(std::getenv("VUMO_FFMPEG"), std::getenv("PATH"));
  return found;
}

}  // namespace vumo::app::media
