#pragma once
// Pictures and videos of another device's share, played and shown by the
// page through ordinary addresses: byte-range requests answered from 2 MiB
// chunks that the share session client fetches and caches.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/shares/range_cache.hpp"
#include "base/error.hpp"
#include "ui/http.hpp"

namespace vumo::ui {

// One "Range" header: bytes first-last, first- (last absent) or the last n
// bytes (suffix).
struct ByteRange {
  std::int64_t first = 0;
  std::optional<std::int64_t> last;
  bool suffix = false;  // first holds n: the last n bytes

  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};
// "bytes=" with one range; none for anything else (several ranges, a
// backwards range, numbers that do not parse, a suffix of 0).
std::optional<ByteRange> parseByteRange(std::string_view header);

// The content type of a video by its extension (lower-cased, from the last
// "." not followed by a "/"); "" when it is none of the eight.
std::string VideoType(std::string_view path);
// The content type the original of a shared file is served with.
std::string OriginalType(std::string_view path);

// Chunk n of the file.
using ChunkSource = std::function<boost::asio::awaitable<Result<app::shares::RangeChunk>>(std::int64_t n)>;

// Answers a GET or HEAD, with or without one byte range, from the chunks:
// chunk 0 first (its failure answers 501 "share_range_unsupported" or 502,
// nothing when the client has gone); 416 "range_invalid" for an empty file
// or a start at or past the end; else 206 or 200 with the length, the rest
// of the body streamed chunk by chunk, ending early (the client asks again)
// when a chunk fails, comes back short or with another size.
boost::asio::awaitable<Response> serveChunks(Request& req, std::string content_type, ChunkSource source);

}  // namespace vumo::ui
