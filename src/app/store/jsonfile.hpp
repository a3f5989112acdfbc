#pragma once
// The file functions every store shares: a whole-file reader, an atomic
// writer, and JSON on top of both. Blocking: call them off the I/O threads.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/fsutil.hpp"
#include "json/json.hpp"

namespace vumo::app {

// The whole content of a file; nullopt when it does not exist. Any other
// failure (unreadable, a folder) is an error.
Result<std::optional<std::string>> readFile(const std::string& path);

// What a write's temporary file adds to the file's name, before six
// characters that make it unique ("settings.json.tmp-Ab3dE9").
inline constexpr std::string_view kTempSuffix = kAtomicTempSuffix;
// A temporary file left this long is no write in progress any more.
inline constexpr std::chrono::seconds kTempFileStale{60};

// WriteFileAtomic with the stores' modes: the file 0600, new folders 0700.
Status writeFileAtomic(const std::string& path, std::string_view bytes);

// Whether a name is that of a write's temporary file: ".tmp" at the end (the
// fixed name of earlier versions) or kTempSuffix and six characters.
bool IsTempFileName(std::string_view name);
// Deletes the regular files of dir with such names that were last changed
// kTempFileStale ago or more: what a crash or a killed writer left. Younger
// ones may belong to a write still going on in another process. Run once at
// start-up on the data root.
void removeStaleTempFiles(const std::string& dir);

// Escapes "<", ">", "&", U+2028 and U+2029 in serialised JSON text as
// \u003c, \u003e, \u0026, \u2028, \u2029. Those characters only ever occur
// inside strings, so the text stays the same JSON.
void EscapeHtmlInJson(std::string& text);

// The file form of a JSON value: two-space indentation, no final newline,
// the escapes above, invalid UTF-8 replaced.
std::string EncodeJsonFile(const json::Value& v);

// Reads a JSON file over dest: found false and dest untouched when the file is
// missing; a read error or JSON that does not decode into dest is returned
// (dest untouched). Members present replace dest's values, absent ones keep
// them, unknown ones are ignored. Errors never quote the file's content.
template <class T>
Result<bool> readJSONFile(const std::string& path, T& dest) {
  auto text = readFile(path);
  if (!text) return text.error();
  if (!text->has_value()) return false;
  // Our own files: no size cap beyond what fits in memory.
  auto v = json::ParseFile(**text);
  if (!v) return Error(v.error().code(), path + ": " + v.error().detail());
  T copy = dest;
  if (auto st = json::FromJson(*v, copy); !st.ok()) {
    return Error(st.error().code(), path + ": " + st.error().detail());
  }
  dest = std::move(copy);
  return true;
}

// Writes value with EncodeJsonFile through writeFileAtomic.
template <class T>
Status writeJSONFile(const std::string& path, const T& value) {
  return writeFileAtomic(path, EncodeJsonFile(json::ToJson(value)));
}

}  // namespace vumo::app
