/*
 * Serves and reads pieces of shared pictures and videos. On the owner's side RangeOp runs
 * answerRange on the worker pool; it checks the request, opens the file below the share's folder
 * and reads the span. On the opener's side RemoteChunk turns a chunk number into an offset, looks
 * in rangeCache and on a miss calls RemoteRange, which waits for the feature and then for a slot
 * before it sends. The cache pairs a list in order of use with a map of iterators into it; both
 * change together under one mutex.
 */
#include "app/shares/ranges.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <utility>

#include "app/core/app.hpp"
#include "app/media/kinds.hpp"
#include "app/shares/client.hpp"
#include "app/shares/confined.hpp"
#include "app/shares/owner_ops.hpp"
#include "app/shares/relpath.hpp"
#include "runtime/executor.hpp"
#include "runtime/sync.hpp"

namespace vumo::app::shares {

namespace asio = boost::asio;
using runtime::Context;

namespace {

Error Invalid() { return Error("share_request_invalid"); }
Error Missing() { return Error("share_entry_missing"); }

bool ValidSpan(std::int64_t start, std::int64_t length) {
  return start >= 0 && length >= 1 && length <= kMaxRangeLength;
}

}  // namespace

bool rangeable(std::string_view name) { return media::IsVideo(name) || media::IsPreviewable(name); }

Result<shareAnswer> answerRange(const Share& share, const protocol::shareRequest& req) {
  Result<std::string> rel = shareRelPath(req.path);
  // What the request alone can settle is refused before any file is opened; rangeable sees the
  // path shareRelPath returned, not the raw one.
  if (!rel || *rel == "." || !ValidSpan(req.start, req.length) || !rangeable(*rel)) return Invalid();
  // A root that takes no link anywhere, and the type checked on the very
  // descriptor that is read: a link or a pipe swapped in is never read.
  ConfinedRoot root;
  if (ConfinedRoot::Open(share.path, root, ConfinedRoot::Links::kNone) != 0) return Missing();
  Fd fd;
  // O_NONBLOCK lets the open of a pipe without a writer return at once instead of hanging the
  // worker; the fstat below then turns the pipe away.
  if (root.OpenFile(*rel, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0, fd) != 0) return Missing();
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return Missing();
  shareAnswer answer;
  answer.head.size = static_cast<std::int64_t>(st.st_size);
  answer.head.mtime = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 +
                      static_cast<std::int64_t>(st.st_mtim.tv_nsec);
  // The head is filled in already, so a reader past the end still learns the size.
  if (req.start >= answer.head.size) return answer;
  // Subtracting from the size cannot overflow, as start + length could. Size 256, start 250,
  // length 100: min(6, 100) wants 6 bytes.
  const auto want = static_cast<std::size_t>(std::min(answer.head.size - req.start, req.length));
  answer.body.resize(want);
  std::size_t got = 0;
  while (got < want) {
    const ssize_t n = ::pread(fd.get(), answer.body.data() + got, want - got,
                              static_cast<off_t>(req.start) + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Missing();
    if (n == 0) break;  // the file got shorter: what was there
    got += static_cast<std::size_t>(n);
  }
  // Drops the unread tail when the file shrank; head.size stays what fstat saw.
  answer.body.resize(got);
  return answer;
}

ShareOps::Op<shareAnswer> RangeOp() {
  return [](App& app, const Share& share,
            const protocol::shareRequest& req) -> asio::awaitable<Result<shareAnswer>> {
    // Captured by reference: the caller must keep share and req alive until the awaitable has
    // finished.
    auto read = [&] { return answerRange(share, req); };
    Result<shareAnswer> r = co_await runtime::OffLoad(app.workers(), std::move(read));
    co_return r;
  };
}

std::optional<RangeChunk> rangeCache::get(const std::string& key) {
  const runtime::SteadyTime now = clock_.Now();
  std::lock_guard lk(mu_);
  auto it = by_key_.find(key);
  if (it == by_key_.end()) return std::nullopt;
  // Age counts from the put, since a hit does not renew it. Exactly two minutes still passes.
  if (now - it->second->at > kRangeCacheLife) {
    recent_.erase(it->second);
    by_key_.erase(it);
    return std::nullopt;
  }
  // splice relinks the node without copying it, so the iterator in by_key_ stays valid.
  recent_.splice(recent_.begin(), recent_, it->second);
  return it->second->chunk;
}

void rangeCache::put(const std::string& key, RangeChunk chunk) {
  const runtime::SteadyTime now = clock_.Now();
  std::lock_guard lk(mu_);
  if (auto it = by_key_.find(key); it != by_key_.end()) {
    recent_.erase(it->second);
    by_key_.erase(it);
  }
  recent_.push_front({key, std::move(chunk), now});
  by_key_[key] = recent_.begin();
  while (recent_.size() > kRangeCacheChunks) {
    // The map entry goes first, because its key is read from the node that pop_back destroys.
    by_key_.erase(recent_.back().key);
    recent_.pop_back();
  }
}

std::size_t rangeCache::size() const {
  std::lock_guard lk(mu_);
  return recent_.size();
}

std::string chunkKey(std::string_view device, std::string_view share, std::string_view path, std::int64_t n) {
  std::string key;
  key.reserve(device.size() + share.size() + path.size() + 24);
  // Without the NULs, "ab" + "c" and "a" + "bc" would give one key.
  key.append(device).push_back('\0');
  key.append(share).push_back('\0');
  key.append(path).push_back('\0');
  key.append(std::to_string(n));
  return key;
}

asio::awaitable<Result<RangeChunk>> RemoteRange(App& app, Context ctx, std::string device, std::string share,
                                                std::string path, std::int64_t start, std::int64_t length) {
  if (!ValidSpan(start, length) || !rangeable(path)) co_return Invalid();
  const bool video = media::IsVideo(path);
  const bool offered = co_await app.awaitFeature(device, video ? "share_range" : "share_range_any");
  if (!offered) co_return Error(app.isOnline(device) ? "share_range_unsupported" : "vumo_offline");

  runtime::AsyncSemaphore& slots = app.remoteRanges();
  Status got = co_await slots.Acquire(ctx);
  if (!got.ok()) co_return got.error();
  // Held until the coroutine returns, on errors as well, so a slot covers the whole exchange.
  runtime::SemaphoreGuard slot(slots);
  // The context may have ended just as the slot came; nothing is sent for it then.
  if (Status live = ctx.Check(); !live.ok()) co_return live.error();

  const bool stream = video && app.vumoHas(device, "share_stream");
  AppShareSessions* sessions = SessionsOf(app);
  const SessionTimes times = sessions ? sessions->times : SessionTimes{};
  protocol::shareRequest req;
  req.op = protocol::shareop::kRange;
  req.share = std::move(share);
  req.path = std::move(path);
  req.start = start;
  req.length = length;
  Bytes none;
  Result<shareAnswer> r = co_await askShareKind(app, std::move(device), stream, std::move(none), times.ask,
                                                times.request, std::move(req));
  if (!r) co_return r.error().is("share_request_invalid") ? Error("share_range_unsupported") : r.error();
  RangeChunk chunk{std::move(r->body), r->head.size, r->head.mtime};
  // Never more than was asked for, whatever the owner sent.
  if (chunk.data.size() > static_cast<std::size_t>(length))
    chunk.data.resize(static_cast<std::size_t>(length));
  co_return chunk;
}

asio::awaitable<Result<RangeChunk>> RemoteChunk(App& app, Context ctx, std::string device, std::string share,
                                                std::string path, std::int64_t n) {
  // The largest n is 2^42 - 1, whose offset 2^63 - 2^21 still fits; one more would overflow n *
  // kRangeChunk below.
  if (n < 0 || n > std::numeric_limits<std::int64_t>::max() / kRangeChunk) co_return Invalid();
  AppShareSessions* sessions = SessionsOf(app);
  const std::string key = chunkKey(device, share, path, n);
  if (sessions) {
    if (std::optional<RangeChunk> hit = sessions->chunks.get(key)) co_return std::move(*hit);
  }
  Result<RangeChunk> r = co_await RemoteRange(app, std::move(ctx), std::move(device), std::move(share),
                                              std::move(path), n * kRangeChunk, kRangeChunk);
  if (!r) co_return r.error();
  // The cache gets a copy because r is moved out next. An empty chunk, if kept, would hide data
  // appended to the file later.
  if (sessions && !r->data.empty()) sessions->chunks.put(key, *r);
  co_return std::move(*r);
}

}  // namespace vumo::app::shares
