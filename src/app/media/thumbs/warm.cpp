#include "app/media/thumbs/warm.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/common/tables.hpp"
#include "app/core/app.hpp"
#include "app/media/codec/picture.hpp"
#include "app/media/kinds.hpp"
#include "app/media/thumbs/render.hpp"
#include "app/shares/confined.hpp"
#include "runtime/executor.hpp"
#include "runtime/timer.hpp"

namespace vumo::app::media {
namespace {

using shares::ConfinedRoot;
using shares::RootEntry;

// Names the listing never shows, and so never warmed.
bool Unlisted(std::string_view name) {
  return IsIgnoredName(name) || name.starts_with("._") || name.ends_with(".vumopart");
}

std::int64_t WallNanos(runtime::Clock& clock) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock.WallNow().time_since_epoch()).count();
}

// A file whose thumbnail the cache lacks.
struct missingThumb {
  std::string rel;
  std::string key;
};

// The walk over one share's tree, depth first, each folder's entries in
// name order, kept between its steps so that the waits between renders
// happen on the task while each step runs on a worker.
class shareWalk {
 public:
  shareWalk(const Share& share, const videoEncoder& encoder)
      : share_(share), videos_(!encoder.path.empty()) {}

  // False when the share's folder cannot be opened or listed.
  bool Start() {
    if (ConfinedRoot::Open(share_.path, root_, ConfinedRoot::Links::kNone) != 0) return false;
    frame top;
    top.rel = ".";
    if (!list(top)) return false;
    stack_.push_back(std::move(top));
    return true;
  }
  const ConfinedRoot& root() const { return root_; }

  // The next file with a thumbnail to make; those already in the cache are
  // counted on the way. None at the end of the tree or once ctx has ended.
  // Blocks on the disk.
  std::optional<missingThumb> NextMissing(const thumbCache& cache, const runtime::Context& ctx,
                                          warmTotals& totals) {
    while (!stack_.empty() && !ctx.Cancelled()) {
      frame& top = stack_.back();
      if (top.next == top.entries.size()) {
        stack_.pop_back();
        continue;
      }
      const RootEntry e = top.entries[top.next++];
      if (Unlisted(e.name) || S_ISLNK(e.type)) continue;
      const std::string rel = shares::JoinRel(top.rel, e.name);
      struct stat st {};
      if (root_.Stat(rel, false, st) != 0 || S_ISLNK(st.st_mode)) continue;
      if (S_ISDIR(st.st_mode)) {
        frame sub;
        sub.rel = rel;
        // A folder that cannot be listed is passed over with its contents.
        if (list(sub)) stack_.push_back(std::move(sub));
        continue;
      }
      const bool video = IsVideo(e.name);
      if (!IsPreviewable(e.name) && !(video && videos_)) continue;
      if (!S_ISREG(st.st_mode) || (!video && st.st_size > kMaxImageFile)) continue;
      std::string key = imageCacheKey(share_.id, rel, st, "thumb");
      if (cache.has(key)) {
        ++totals.already_cached;
        continue;
      }
      return missingThumb{rel, std::move(key)};
    }
    return std::nullopt;
  }

 private:
  struct frame {
    std::string rel;
    std::vector<RootEntry> entries;
    std::size_t next = 0;
  };
  bool list(frame& f) const {
    if (root_.List(f.rel, false, f.entries) != 0) return false;
    std::sort(f.entries.begin(), f.entries.end(),
              [](const RootEntry& a, const RootEntry& b) { return a.name < b.name; });
    return true;
  }

  const Share& share_;
  const bool videos_;
  ConfinedRoot root_;
  std::vector<frame> stack_;
};

// Renders the file as "thumb" and stores it: whether a picture was stored.
// Blocks on the disk, the CPU and the encoder.
bool warmOne(const ConfinedRoot& root, const std::string& folder, const std::string& rel,
             const std::string& key, const videoEncoder& encoder, thumbCache& cache) {
  shares::Fd fd;
  if (root.OpenFile(rel, O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0, fd) != 0) return false;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  Result<Bytes> jpeg = renderThumbnail(fd.get(), folder, rel, "thumb", encoder);
  if (!jpeg) return false;
  cache.write(key, *jpeg);
  return true;
}

}  // namespace

boost::asio::awaitable<bool> waitQuiet(App& app, runtime::Context ctx) {
  const std::int64_t quiet = std::chrono::duration_cast<std::chrono::nanoseconds>(kQuietFor).count();
  for (;;) {
    const std::int64_t asked = app.imageAskedAt.load();
    if (asked == 0 || WallNanos(app.clock()) - asked >= quiet) co_return true;
    if (!(co_await runtime::Sleep(ctx, kQuietCheck)).ok()) co_return false;
  }
}

boost::asio::awaitable<void> warmShare(App& app, thumbCache& cache, const videoEncoder& encoder,
                                       runtime::Context ctx, warmTotals& totals, Share share) {
  shareWalk walk(share, encoder);
  auto start = [&walk] { return walk.Start(); };
  if (!co_await runtime::OffLoad(app.workers(), start)) co_return;
  for (;;) {
    if (ctx.Cancelled() || totals.cache_full) co_return;
    // Counted into a copy on the worker, taken back here: the totals are
    // the task's.
    // (Written in place rather than returned through the pool, as renders
    // are.)
    warmTotals seen = totals;
    std::optional<missingThumb> file;
    auto next = [&] {
      file = walk.NextMissing(cache, ctx, seen);
      return true;
    };
    (void)co_await runtime::OffLoad(app.workers(), next);
    totals = seen;
    if (!file) co_return;
    if (!cache.roomy(kWarmFill)) {
      totals.cache_full = true;
      co_return;
    }
    if (!co_await waitQuiet(app, ctx)) co_return;
    if (!(co_await app.imageSlots().Acquire(ctx)).ok()) co_return;
    bool made = false;
    {
      runtime::SemaphoreGuard slot(app.imageSlots());
      auto render = [&] {
        made = warmOne(walk.root(), share.path, file->rel, file->key, encoder, cache);
        return true;
      };
      (void)co_await runtime::OffLoad(app.workers(), render);
    }
    ++(made ? totals.made : totals.failed);
    if (!(co_await runtime::Sleep(ctx, kWarmPause)).ok()) co_return;
  }
}

boost::asio::awaitable<warmTotals> warmOnce(App& app, thumbCache& cache, videoEncoder encoder,
                                            runtime::Context ctx) {
  warmTotals totals;
  for (Share& share : app.shares().List()) {
    if (share.vumos.empty()) continue;
    co_await warmShare(app, cache, encoder, ctx, totals, std::move(share));
    if (ctx.Cancelled() || totals.cache_full) break;
  }
  co_return totals;
}

boost::asio::awaitable<void> WarmThumbnails(App& app, thumbCache& cache, videoEncoder encoder,
                                            runtime::Context ctx) {
  runtime::Duration wait = kWarmFirst;
  for (;;) {
    if (!(co_await runtime::Sleep(ctx, wait)).ok()) co_return;
    const runtime::SteadyTime began = ctx.clock().Now();
    const warmTotals t = co_await warmOnce(app, cache, encoder, ctx);
    if (ctx.Cancelled()) co_return;
    const auto took = std::chrono::round<std::chrono::seconds>(ctx.clock().Now() - began);
    app.log().Info("thumbnails prepared", {{"made", t.made},
                                           {"already_cached", t.already_cached},
                                           {"failed", t.failed},
                                           {"cache_full", t.cache_full},
                                           {"took", took}});
    wait = kWarmEvery;
  }
}

boost::asio::awaitable<void> WarmThumbnails(App& app, runtime::Context ctx) {
  auto* cache = dynamic_cast<thumbCache*>(&app.thumbs());
  if (!cache) co_return;
  // Kept alive for as long as the loop runs.
  std::shared_ptr<thumbCache> held = cache->shared_from_this();
  // (Named first: g++ 12 destroys a temporary passed by value to a
  // coroutine inside a co_await twice.)
  videoEncoder encoder{ffmpegBinary()};
  co_await WarmThumbnails(app, *held, encoder, std::move(ctx));
}

}  // namespace vumo::app::media
