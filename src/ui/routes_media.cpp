// Remote media: the videos and the originals of pictures in other devices'
// shares, streamed to the page by byte ranges.

#include <algorithm>
#include <array>
#include <charconv>
#include <memory>
#include <utility>

#include "app/media/kinds.hpp"
#include "app/shares/ranges.hpp"
#include "ui/media.hpp"
#include "ui/server.hpp"

namespace vumo::ui {

namespace asio = boost::asio;
using app::shares::kRangeChunk;
using app::shares::RangeChunk;

namespace {

// Both views point at string literals, so they stay valid for the whole run. An ext is written
// with its dot and in lower case, the form Extension returns; TypeIn compares exactly, so ".MP4"
// here would match nothing.
struct TypeOf {
  std::string_view ext;
  std::string_view type;
};
constexpr std::array<TypeOf, 8> kVideoTypes = {{
    {".mp4", "video/mp4"},
    {".m4v", "video/x-m4v"},
    {".mov", "video/quicktime"},
    {".webm", "video/webm"},
    {".mkv", "video/x-matroska"},
    {".avi", "video/x-msvideo"},
    {".3gp", "video/3gpp"},
    {".mts", "video/mp2t"},
}};
constexpr std::array<TypeOf, 4> kPictureTypes = {{
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".png", "image/png"},
    {".gif", "image/gif"},
}};

// The lower-cased text from the last "." to the end, unless a "/" follows
// that dot.
std::string Extension(std::string_view path) {
  const std::size_t dot = path.rfind('.');
  if (dot == std::string_view::npos || path.find('/', dot) != std::string_view::npos) return "";
  std::string ext(path.substr(dot));
  for (char& c : ext) {
    // Only ASCII letters are folded, whatever the locale; other bytes stay as they are.
    // "Trip/clip.MOV" gives ".mov", "a.mp4/b" gives "".
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ext;
}

// An empty result means the extension is in no row; VideoType passes it on and OriginalType tests
// for it.
template <std::size_t N>
std::string TypeIn(const std::array<TypeOf, N>& table, const std::string& ext) {
  for (const TypeOf& t : table) {
    if (t.ext == ext) return std::string(t.type);
  }
  return "";
}

// A non-negative decimal number, the whole text.
std::optional<std::int64_t> Number(std::string_view text) {
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars stops at the first character it can't use, so the end check refuses "5-"; it takes
  // no leading space or plus but does take a minus, hence the sign check. Twenty nines overflow
  // and come back as an error in ec.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || v < 0) return std::nullopt;
  return v;
}

Response Invalid() { return ErrorResponse(400, "share_request_invalid"); }

// What the body of one answer goes through: the chunk fetched first, the
// source of the others and the bytes still to write.
struct copyState {
  ChunkSource source;
  RangeChunk first_chunk;
  // The size chunk 0 reported. The head was built from it, so later chunks must report the same.
  std::int64_t size = 0;
  std::int64_t first = 0;
  // Inclusive, like first: 100 and 199 are 100 bytes.
  std::int64_t last = 0;
  runtime::Context ctx;
};

// The state is taken by value so that the coroutine's own frame keeps it alive over each wait. For
// bytes 2097152-2097161 and chunks of 2097152 bytes, n is 1, the offset in the chunk is 0 and 10
// bytes are written.
asio::awaitable<void> CopyChunks(std::shared_ptr<copyState> s, StreamWriter& out) {
  std::int64_t first = s->first;
  while (first <= s->last) {
    const std::int64_t n = first / kRangeChunk;
    RangeChunk fetched;
    // Chunk 0 was fetched before the head was built and is used from the state, not asked for
    // twice.
    if (n > 0) {
      Result<RangeChunk> got = co_await s->source(n);
      // A failure, or a file that changed while it was read: the body ends
      // short and the browser asks again.
      if (!got || got->size != s->size) co_return;
      fetched = std::move(*got);
    }
    const RangeChunk& chunk = n == 0 ? s->first_chunk : fetched;
    const auto at = static_cast<std::size_t>(first % kRangeChunk);
    // A chunk shorter than its place in the file calls for has nothing at this offset. Without
    // this stop the subtraction below would wrap around, or take would be 0 and the loop would
    // never advance.
    if (at >= chunk.data.size()) co_return;
    // Up to the end of the range or of the chunk, whichever is nearer. A whole file of 5000000
    // bytes in chunks of 2097152 goes out as 2097152, 2097152 and 805696.
    const std::size_t take = std::min(static_cast<std::size_t>(s->last - first + 1), chunk.data.size() - at);
    const std::string_view bytes(reinterpret_cast<const char*>(chunk.data.data()) + at, take);
    Status wrote = co_await out.Write(bytes);
    if (!wrote.ok()) co_return;
    first += static_cast<std::int64_t>(take);
    // Looked at before the next round, so a cancelled request fetches no further chunk.
    if (s->ctx.Cancelled()) co_return;
  }
}

}  // namespace

// Gives nullopt for whatever it can't use, which serveChunks treats as no range at all. The size
// isn't known here, so limits past the end are left to the caller. With suffix set, first is a
// count of bytes from the end, not an offset.
std::optional<ByteRange> parseByteRange(std::string_view header) {
  constexpr std::string_view kPrefix = "bytes=";
  if (!header.starts_with(kPrefix)) return std::nullopt;
  const std::string_view spec = header.substr(kPrefix.size());
  if (spec.find(',') != std::string_view::npos) return std::nullopt;
  // The first dash splits the text: "-5-" gives an empty a and "5-" for b, which Number then
  // refuses.
  const std::size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view a = spec.substr(0, dash);
  const std::string_view b = spec.substr(dash + 1);
  if (!a.empty()) {
    std::optional<std::int64_t> from = Number(a);
    if (!from) return std::nullopt;
    if (b.empty()) return ByteRange{*from, std::nullopt, false};
    std::optional<std::int64_t> to = Number(b);
    if (!to || *to < *from) return std::nullopt;
    return ByteRange{*from, *to, false};
  }
  std::optional<std::int64_t> n = Number(b);
  // "bytes=-" fails in Number; "bytes=-0" would name no bytes.
  if (!n || *n == 0) return std::nullopt;
  return ByteRange{*n, std::nullopt, true};
}

std::string VideoType(std::string_view path) { return TypeIn(kVideoTypes, Extension(path)); }

// Unlike VideoType this never returns an empty type: a name in neither table is sent as plain
// bytes.
std::string OriginalType(std::string_view path) {
  const std::string ext = Extension(path);
  if (std::string video = TypeIn(kVideoTypes, ext); !video.empty()) return video;
  if (std::string picture = TypeIn(kPictureTypes, ext); !picture.empty()) return picture;
  return "application/octet-stream";
}

asio::awaitable<Response> serveChunks(Request& req, std::string content_type, ChunkSource source) {
  // Chunk 0 is fetched even when the range starts further on: its size is needed to resolve a
  // suffix, clip the end and fill in the head.
  Result<RangeChunk> first_chunk = co_await source(0);
  if (!first_chunk) {
    // Checked before the error is mapped, so a request that was cancelled isn't reported as a 502.
    if (req.ctx.Cancelled()) {
      Response gone;
      gone.no_answer = true;
      co_return gone;
    }
    const int status = first_chunk.error().is("share_range_unsupported") ? 501 : 502;
    co_return ErrorResponse(status, first_chunk.error().code());
  }
  const std::int64_t size = first_chunk->size;
  std::int64_t first = 0;
  std::int64_t last = size - 1;
  bool ranged = false;
  if (const std::string header = req.header("Range"); !header.empty()) {
    // A malformed, multiple or backwards range: the whole file.
    if (std::optional<ByteRange> r = parseByteRange(header)) {
      ranged = true;
      if (r->suffix) {
        // A suffix longer than the file means all of it: the last 100 of 5000000 bytes start at
        // 4999900, the last 6000000 at 0.
        first = r->first > size ? 0 : size - r->first;
      } else {
        first = r->first;
        if (r->last) last = std::min(*r->last, size - 1);
      }
    }
  }
  // An empty file ends here even without a Range header. Past this point 0 <= first <= last < size
  // holds, so at least one byte is sent.
  if (size <= 0 || first >= size) {
    Response refused = ErrorResponse(416, "range_invalid");
    refused.set("Content-Range", "bytes */" + std::to_string(size));
    co_return refused;
  }
  Response resp;
  resp.status = ranged ? 206 : 200;
  resp.set("Content-Type", std::move(content_type));
  resp.set("Accept-Ranges", "bytes");
  resp.set("Cache-Control", "private, no-store");
  resp.set("X-Content-Type-Options", "nosniff");
  resp.set("Content-Length", std::to_string(last - first + 1));
  if (ranged) {
    resp.set("Content-Range",
             "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(size));
  }
  // The stream runs after this coroutine has returned, so what it needs is moved or copied into
  // shared state. The chunk can be moved because its size was read out above.
  auto state = std::make_shared<copyState>(
      copyState{std::move(source), std::move(*first_chunk), size, first, last, req.ctx});
  // A HEAD ends with the head; the stream only runs for a GET.
  resp.stream = [state](StreamWriter& out) { return CopyChunks(state, out); };
  co_return resp;
}

asio::awaitable<Response> Server::handleRemoteVideo(Request& req) {
  const std::string share = req.queryValue("share");
  const std::string path = req.queryValue("path");
  std::string type = VideoType(path);
  // Both checks are needed: "._clip.mp4" has a known extension, yet IsVideo refuses it. Nothing
  // has been asked of the other device yet.
  if (share.empty() || path.empty() || type.empty() || !app::media::IsVideo(path)) co_return Invalid();
  auto chunk = remote().chunk;
  // Captured by value, because the source is called again while the body streams, after this
  // handler is done. The request's context goes along, so a fetch can end with the request.
  ChunkSource source = [chunk, ctx = req.ctx, vumo = req.param("vumo"), share, path](std::int64_t n) {
    return chunk(ctx, vumo, share, path, n);
  };
  co_return co_await serveChunks(req, std::move(type), std::move(source));
}

asio::awaitable<Response> Server::handleRemoteOriginal(Request& req) {
  const std::string share = req.queryValue("share");
  const std::string path = req.queryValue("path");
  // Wider than the video route, as pictures pass too; other names, such as "notes.txt", are
  // refused before a type is chosen.
  if (share.empty() || path.empty() || !(app::media::IsPreviewable(path) || app::media::IsVideo(path)))
    co_return Invalid();
  auto chunk = remote().chunk;
  ChunkSource source = [chunk, ctx = req.ctx, vumo = req.param("vumo"), share, path](std::int64_t n) {
    return chunk(ctx, vumo, share, path, n);
  };
  co_return co_await serveChunks(req, OriginalType(path), std::move(source));
}

}  // namespace vumo::ui
