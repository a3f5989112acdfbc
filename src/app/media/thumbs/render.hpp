#pragma once
// Thumbnails and previews of the pictures and videos in this device's
// shares, as other devices ask for them ("image"): the checks of a request
// in their order, the cache key, the render slots, and the rendering of one
// opened file.

#include <sys/stat.h>

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/core/services.hpp"
#include "app/media/codec/picture.hpp"
#include "app/media/thumbs/video.hpp"
#include "app/shares/sessions.hpp"
#include "base/bytes.hpp"
#include "base/error.hpp"

namespace vumo::app {
class App;
}

namespace vumo::app::media {

// The picture of an opened file of a share: a video name through the
// encoder (the full path only names it in messages), anything else as an
// image. Blocks for up to the encoder's deadlines.
Result<Bytes> renderThumbnail(int fd, const std::string& folder, const std::string& rel,
                              std::string_view kind, const videoEncoder& encoder);

// The lower-case hexadecimal SHA-256 of "share|path|size|mtime ns|kind": a
// changed file gets a new key.
std::string imageCacheKey(std::string_view share_id, std::string_view rel, const struct stat& st,
                          std::string_view kind);

// Answers one "image" request of the share: "share_request_invalid" for a
// bad kind or path (the share's folder itself included),
// "image_unsupported" for a name that cannot be pictured (a video only as
// "thumb" and with an encoder), "share_entry_missing" when the file is not
// a regular file reached beneath the share's folder, "image_unsupported"
// for a picture over 200 MiB; then a picture in the cache is the answer, or
// one is rendered in one of the application's render slots (waiting for
// one) and stored.
boost::asio::awaitable<Result<Bytes>> shareImage(App& app, std::string path, std::string kind, Share share,
                                                 videoEncoder encoder);

// "image" for the session server: shareImage.
shares::ShareOps::Op<Bytes> ImageOp(videoEncoder encoder);

}  // namespace vumo::app::media
