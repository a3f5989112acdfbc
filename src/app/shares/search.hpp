#pragma once
// Searching a share by name: the hit records and their order, and the walk
// search, which walks the share's folder on disk for every query. It answers
// whenever the share's name index cannot (not built yet, refused, failed, or
// without the start folder), so a search is never worse than the walk.

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/services.hpp"
#include "base/error.hpp"
#include "protocol/share.hpp"

namespace vumo::app::shares {

// Unix nanoseconds now. Searches and the index read the time only through
// one, so that tests can run their limits by a clock of their own; it may
// be called from several threads at once.
using NanoClock = std::function<std::int64_t()>;
std::int64_t SystemNanos();

// How long one search may walk, on disk or in the index.
inline constexpr std::int64_t kSearchBudgetNs = 8'000'000'000;
// The most hits one search answers; one more valid hit marks it partial.
inline constexpr std::size_t kMaxSearchHits = 500;
// The most entries the walk search visits.
inline constexpr std::size_t kMaxWalkEntries = 300'000;

// The hit for an entry named name with status st (a folder or a regular
// file), held by the share-relative folder parent ("" for the share's own
// folder). video: whether videos get their flag (an encoder is there).
protocol::RemoteEntry searchHit(std::string_view name, const struct stat& st, std::string parent, bool video);

// The order of hits, a stable sort: folders first, then the newer
// modification time (milliseconds), then the lower-cased names byte by
// byte (entryLess of the order "newest", listing.hpp); hits equal in all
// three keep the order they were found in.
void orderHits(std::vector<protocol::RemoteEntry>& hits);

// The walk search of the share's folder below path (as the request gives
// it) for the raw query: the query rule and the path rule first
// ("share_request_invalid"); a share folder that cannot be opened, or a
// start path that is missing or no folder, is "share_entry_missing". Every
// hit, ordered, with total their number and next 0; partial when the walk
// stopped at an entry past the 300,000th, or past the 500th hit, or 8 s
// after it began. No link is followed
// anywhere. Blocking: call off the I/O threads. Tests lower max_entries.
Result<protocol::SearchResult> searchShare(std::string_view path, std::string_view query,
                                           const NanoClock& clock, const Share& share,
                                           std::size_t max_entries = kMaxWalkEntries);

}  // namespace vumo::app::shares
