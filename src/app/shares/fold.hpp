#pragma once
// Folding of names and search queries, so that a search finds "Café Été.jpg"
// for "cafe ete" whatever the case, the accents (precomposed or decomposed,
// as file systems store them) or the separators in the name; the rule a
// query must meet before any search, on either device; and the matching of
// folded names against a query's words.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace vumo::app::shares {

// The longest query, in bytes.
inline constexpr std::size_t kMaxQueryBytes = 200;
// The fewest characters a folded, trimmed query holds.
inline constexpr std::size_t kMinQueryChars = 2;

// Each character lower-cased (Unicode simple mapping), nonspacing marks
// dropped, the accented Latin letters of the fold table turned into their
// base letter and "_", "-", "." into a space. A byte that does not start a
// valid UTF-8 sequence reads as U+FFFD.
std::string foldName(std::string_view name);
// The same, appended to out: the index folds every name into one buffer.
void foldNameInto(std::string_view name, std::string& out);

// Each character lower-cased (Unicode simple mapping) and nothing else; an
// invalid byte reads as U+FFFD. The key that orders names "by name".
std::string lowerName(std::string_view name);

// The query rule: the folded query, trimmed, must hold at least two
// characters, the raw query at most 200 bytes ("share_request_invalid").
// The words are the folded query split at runs of white space.
Result<std::vector<std::string>> queryWords(std::string_view query);

// Where word first occurs in text at or after from, as a contiguous run of
// bytes; npos when it does not.
std::size_t findWord(std::string_view text, std::string_view word, std::size_t from = 0);

// Whether every word occurs in text as a contiguous run of bytes; no words
// match everything.
bool matchesAll(std::string_view text, const std::vector<std::string>& words);

}  // namespace vumo::app::shares
