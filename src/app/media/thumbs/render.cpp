#include "app/media/thumbs/render.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "app/core/app.hpp"
#include "app/media/codec/decode.hpp"
#include "app/media/codec/exif.hpp"
#include "app/media/kinds.hpp"
#include "app/media/thumbs/video.hpp"
#include "app/shares/confined.hpp"
#include "app/shares/relpath.hpp"
#include "crypto/encoding.hpp"
#include "crypto/hash.hpp"
#include "runtime/executor.hpp"

namespace vumo::app::media {
namespace {

Error Invalid() { return Error("share_request_invalid"); }
Error Missing(std::string detail = {}) { return Error("share_entry_missing", std::move(detail)); }
Error Unsupported(std::string detail = {}) { return Error("image_unsupported", std::move(detail)); }

std::int64_t UnixNanos(const timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// Opens the file beneath the share's folder and renders it; a picture is
// stored in the cache. Blocks on the disk, the CPU and the encoder.
Result<Bytes> RenderFile(const std::string& folder, const std::string& rel, bool video, std::string_view kind,
                         const videoEncoder& encoder, ThumbCache& cache, const std::string& key) {
  shares::ConfinedRoot root;
  if (shares::ConfinedRoot::Open(folder, root) != 0) return Missing("share folder");
  shares::Fd fd;
  // Never blocks on a pipe swapped in since the look; the descriptor is
  // checked for what the look found.
  if (root.OpenFile(rel, O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0, fd) != 0) return Missing();
  struct stat now {};
  if (::fstat(fd.get(), &now) != 0 || !S_ISREG(now.st_mode)) return Missing();
  if (!video && now.st_size > kMaxImageFile) return Unsupported("file over 200 MiB");
  Result<Bytes> jpeg = renderThumbnail(fd.get(), folder, rel, kind, encoder);
  if (jpeg) cache.write(key, *jpeg);
  return jpeg;
}

}  // namespace

Result<Bytes> renderThumbnail(int fd, const std::string& folder, const std::string& rel,
                              std::string_view kind, const videoEncoder& encoder) {
  const std::optional<pictureKind> k = KindOf(kind);
  if (!k) return Invalid();
  if (IsVideo(rel)) return renderVideoThumb(fd, folder + "/" + rel, encoder);
  return renderImage(fd, *k);
}

std::string imageCacheKey(std::string_view share_id, std::string_view rel, const struct stat& st,
                          std::string_view kind) {
  std::string text;
  text.append(share_id).append("|").append(rel).append("|");
  text.append(std::to_string(static_cast<std::int64_t>(st.st_size))).append("|");
  text.append(std::to_string(UnixNanos(st.st_mtim))).append("|").append(kind);
  return crypto::HexEncode(crypto::Sha256Digest(text));
}

boost::asio::awaitable<Result<Bytes>> shareImage(App& app, std::string path, std::string kind, Share share,
                                                 videoEncoder encoder) {
  const std::optional<pictureKind> k = KindOf(kind);
  if (!k) co_return Invalid();
  Result<std::string> rel = shares::shareRelPath(path);
  if (!rel || *rel == ".") co_return Invalid();
  const bool video = IsVideo(*rel);
  if (!IsPreviewable(*rel) && !(video && k->videos && !encoder.path.empty())) co_return Unsupported();

  // What the request names, as it is now: a regular file reached beneath
  // the share's folder, its last element no link.
  auto look = [&]() -> Result<struct stat> {
    shares::ConfinedRoot root;
    if (shares::ConfinedRoot::Open(share.path, root) != 0) return Missing("share folder");
    struct stat st {};
    if (root.Stat(*rel, false, st) != 0 || !S_ISREG(st.st_mode)) return Missing();
    return st;
  };
  Result<struct stat> st = co_await runtime::OffLoad(app.workers(), look);
  if (!st) co_return st.error();
  if (!video && st->st_size > kMaxImageFile) co_return Unsupported("file over 200 MiB");

  app.imageAskedAt.store(
      std::chrono::duration_cast<std::chrono::nanoseconds>(app.clock().WallNow().time_since_epoch()).count());
  const std::string key = imageCacheKey(share.id, *rel, *st, kind);
  ThumbCache& cache = app.thumbs();
  auto read = [&] { return cache.read(key); };
  std::optional<Bytes> cached = co_await runtime::OffLoad(app.workers(), read);
  if (cached) co_return std::move(*cached);

  const runtime::Context ctx = app.baseContext().value_or(runtime::Context::Background());
  if (Status got = co_await app.imageSlots().Acquire(ctx); !got.ok())
    co_return Unsupported(got.error().text());
  runtime::SemaphoreGuard slot(app.imageSlots());
  // The answer is written in place rather than returned through the pool:
  // g++ 12 at -O2 takes the returned Result<Bytes> for one freed off the heap.
  Result<Bytes> jpeg = Unsupported();
  auto render = [&] { jpeg = RenderFile(share.path, *rel, video, kind, encoder, cache, key); };
  co_await runtime::OffLoad(app.workers(), render);
  co_return jpeg;
}

shares::ShareOps::Op<Bytes> ImageOp(videoEncoder encoder) {
  return [encoder](App& app, const Share& share, const protocol::shareRequest& req) {
    return shareImage(app, req.path, req.kind, share, encoder);
  };
}

}  // namespace vumo::app::media
