#pragma once
// Fixed tables and patterns of the application core, set once and never
// changed. The message texts live in messages.hpp, the reserved device names
// in names.hpp.

#include <array>
#include <chrono>
#include <string_view>
#include <utility>

namespace vumo::app {

// Types a received clipboard image may have.
inline constexpr std::array<std::string_view, 5> kClipboardImageTypes = {
    "image/png", "image/jpeg", "image/gif", "image/webp", "image/bmp"};

// Each frame write on a multiplexed link, and the flush of a connection
// handed over to a link.
inline constexpr std::chrono::seconds kMuxWriteTimeout{30};

// Names never sent, listed, indexed or searched.
inline constexpr std::array<std::string_view, 3> kIgnoredNames = {".DS_Store", "Thumbs.db", "desktop.ini"};

// Automatic enrolment retries: the first delay and the longest.
inline constexpr std::chrono::seconds kEnrolRetryFirst{2};
inline constexpr std::chrono::seconds kEnrolRetryMax{60};

// Job states after which a job never runs again.
inline constexpr std::array<std::string_view, 3> kFinishedJobStates = {"done", "canceled", "failed"};

// Orders of a remote folder listing ("" is the default, by name).
inline constexpr std::array<std::string_view, 4> kListingOrders = {"", "newest", "oldest", "largest"};

inline constexpr std::array<std::string_view, 4> kPreviewableImageExtensions = {".jpg", ".jpeg", ".png",
                                                                                ".gif"};
inline constexpr std::array<std::string_view, 8> kVideoExtensions = {".mp4", ".m4v",  ".mov", ".mkv",
                                                                     ".avi", ".webm", ".3gp", ".mts"};

// Name folding for the name index of shared folders: a lower-case character
// and what it folds to.
inline constexpr std::array<std::pair<char32_t, char32_t>, 33> kNameFolding = {{
    {U'à', U'a'}, {U'á', U'a'}, {U'â', U'a'}, {U'ã', U'a'}, {U'ä', U'a'}, {U'å', U'a'}, {U'ç', U'c'},
    {U'è', U'e'}, {U'é', U'e'}, {U'ê', U'e'}, {U'ë', U'e'}, {U'ì', U'i'}, {U'í', U'i'}, {U'î', U'i'},
    {U'ï', U'i'}, {U'ñ', U'n'}, {U'ò', U'o'}, {U'ó', U'o'}, {U'ô', U'o'}, {U'õ', U'o'}, {U'ö', U'o'},
    {U'ø', U'o'}, {U'ù', U'u'}, {U'ú', U'u'}, {U'û', U'u'}, {U'ü', U'u'}, {U'ý', U'y'}, {U'ÿ', U'y'},
    {U'œ', U'o'}, {U'æ', U'a'}, {U'_', U' '}, {U'-', U' '}, {U'.', U' '},
}};

template <std::size_t N>
constexpr bool InTable(const std::array<std::string_view, N>& table, std::string_view s) {
  for (std::string_view entry : table) {
    if (entry == s) return true;
  }
  return false;
}

inline bool IsIgnoredName(std::string_view name) { return InTable(kIgnoredNames, name); }
inline bool IsFinishedJobState(std::string_view state) { return InTable(kFinishedJobStates, state); }
inline bool IsClipboardImageType(std::string_view type) { return InTable(kClipboardImageTypes, type); }

// What a character folds to, or the character itself when the table has no
// entry for it.
char32_t FoldRune(char32_t c);

// "^[A-Za-z0-9_-]{8,64}$": every id from another device that names a file,
// pipe or session (transfer, batch item, pipe, stream, share session).
bool IsValidId(std::string_view id);
// "\.[0-9a-f]{8}\.vumopart$": the name of a part file.
bool IsPartFileName(std::string_view name);
// "^-?[0-9]{1,20}$": a photo-backup album id.
bool IsAlbumId(std::string_view id);

}  // namespace vumo::app
