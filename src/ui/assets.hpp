#pragma once
// The front end's files, embedded in the program at build time (the build
// turns every file under src/ui/static/ into a generated source). Names are
// paths relative to that folder ("app.js", "fonts/x.woff2").

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace vumo::ui {

struct Asset {
  std::string_view name;
  std::string_view content_type;
  std::span<const std::uint8_t> bytes;
};

// A table of embedded files, sorted by name.
using AssetTable = std::span<const Asset>;

// The program's own front end.
AssetTable EmbeddedAssets();

// The file of that name; nullptr when there is none.
const Asset* FindAsset(AssetTable table, std::string_view name);

// The content type served for a file name, from its extension (compared
// without case); "application/octet-stream" when it is not known.
constexpr std::string_view ContentTypeFor(std::string_view name) {
  struct Type {
    std::string_view ext;
    std::string_view type;
  };
  constexpr Type kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/vnd.microsoft.icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
  };
  const std::size_t slash = name.rfind('/');
  const std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  const std::size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  const std::string_view ext = base.substr(dot);
  for (const Type& t : kTypes) {
    if (t.ext.size() != ext.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < ext.size(); ++i) {
      char c = ext[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != t.ext[i]) same = false;
    }
    if (same) return t.type;
  }
  return "application/octet-stream";
}

}  // namespace vumo::ui
