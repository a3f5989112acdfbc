#pragma once
// Byte ranges of pictures and videos in shares, so that another device can
// show and stream them without copying them first. The owner reads at most
// 4 MiB at an offset of a regular file reached without a link; the opener
// asks in whole chunks of 2 MiB (a stream session for videos when the owner
// offers one) and keeps the last 16 chunks for two minutes.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/core/services.hpp"
#include "app/shares/range_cache.hpp"
#include "app/shares/sessions.hpp"
#include "base/bytes.hpp"
#include "base/error.hpp"
#include "protocol/share.hpp"
#include "runtime/clock.hpp"
#include "runtime/context.hpp"

namespace vumo::app {
class App;
}

namespace vumo::app::shares {

// The most bytes one range request may ask for (4 MiB).
inline constexpr std::int64_t kMaxRangeLength = 4'194'304;
// Chunk n covers the bytes from n × 2 MiB on, 2 MiB long.
inline constexpr std::int64_t kRangeChunk = 2'097'152;

// Whether ranges of the file may be read at all: a video or a previewable
// picture, by name.
bool rangeable(std::string_view name);

// The owner's answer to a range request of a share the device may browse:
// the bytes read as the body, the file's size and modification time (Unix
// ns) in the head; an empty body at or past the end. "share_request_invalid"
// for a bad path, the share's root, a negative start, a length outside 1 to
// 4 MiB or a name that is not rangeable; "share_entry_missing" when the
// share's folder cannot be opened, the path is missing, reached through a
// link or not a regular file, or the file cannot be read. Blocks on the
// disk.
Result<shareAnswer> answerRange(const Share& share, const protocol::shareRequest& req);

// The key of a chunk: device, share, path and chunk number, NUL between.
std::string chunkKey(std::string_view device, std::string_view share, std::string_view path, std::int64_t n);

// Reads length (1 to 4 MiB) bytes at start of the device's shared file:
// "share_request_invalid" for a negative start, a bad length or a name that
// is not rangeable, before anything is sent; the owner must offer
// "share_range" for a video, "share_range_any" for a picture, else
// "share_range_unsupported" (or "vumo_offline" when it is offline). At most
// three such reads are on their way at once; the others wait for a slot or
// the end of ctx. A video goes over a stream session when the owner has
// "share_stream". The owner's "share_request_invalid" becomes
// "share_range_unsupported"; its other codes and the session's pass through.
boost::asio::awaitable<Result<RangeChunk>> RemoteRange(App& app, runtime::Context ctx, std::string device,
                                                       std::string share, std::string path,
                                                       std::int64_t start, std::int64_t length);

// Chunk n of the file (2 MiB from n × 2 MiB on), from the cache when it holds
// it, else read with RemoteRange and kept unless empty.
boost::asio::awaitable<Result<RangeChunk>> RemoteChunk(App& app, runtime::Context ctx, std::string device,
                                                       std::string share, std::string path, std::int64_t n);

}  // namespace vumo::app::shares
