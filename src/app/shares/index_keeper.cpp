/*
 * Keeps the search indexes of shares fresh in the background: a loop sleeps, makes one run over
 * the shares and sleeps again. A run first prunes through the index registry, then takes the
 * shares one after another, each awaited before the next. The coroutines only fetch and wait,
 * while pruning, refreshing and saving go to the app's workers through OffLoad.
 */
#include "app/shares/index_keeper.hpp"

#include <charconv>
#include <cstring>
#include <set>
#include <string>
#include <utility>

#include "app/core/app.hpp"
#include "app/shares/confined.hpp"
#include "app/shares/index_registry.hpp"
#include "runtime/executor.hpp"
#include "runtime/timer.hpp"

namespace vumo::app::shares {

namespace asio = boost::asio;

keeperTimes keeperTimesFrom(const char* delay_ms) {
  keeperTimes t;
  if (!delay_ms) return t;
  const char* end = delay_ms + std::strlen(delay_ms);
  std::uint64_t ms = 0;
  auto [at, ec] = std::from_chars(delay_ms, end, ms);
  // The whole text must be the number: "12abc" stops at "a", "-5" does not parse as unsigned, and
  // "86400001" exceeds a day, so each leaves the 45 s default.
  if (ec == std::errc() && at == end && at != delay_ms && ms <= 86'400'000)
    t.first = std::chrono::milliseconds(ms);
  return t;
}

asio::awaitable<void> KeepSearchIndex(App& app, runtime::Context ctx, keeperTimes times) {
  runtime::Duration wait = times.first;
  for (;;) {
    Status slept = co_await runtime::Sleep(ctx, wait);
    if (!slept.ok()) co_return;
    co_await keepIndexesOnce(app, ctx);
    // Counted from the end of the run.
    wait = times.every;
  }
}

asio::awaitable<void> keepIndexesOnce(App& app, runtime::Context ctx) {
  std::shared_ptr<shareIndexes> indexes = IndexesOf(app);
  if (!indexes) co_return;
  std::set<std::string> known;
  for (const Share& s : app.shares().List()) known.insert(s.id);
  const std::int64_t now = WallNanos(app.clock())();
  auto prune = [indexes, known = std::move(known), now] { indexes->prune(known, now); };
  co_await runtime::OffLoad(app.workers(), std::move(prune));
  // A fresh list: shares may have come or gone meanwhile.
  for (Share& share : app.shares().List()) {
    if (ctx.Cancelled()) break;
    if (share.vumos.empty()) continue;  // nobody can search it
    co_await keepIndex(app, ctx, std::move(share));
  }
}

asio::awaitable<void> keepIndex(App& app, runtime::Context ctx, Share share) {
  std::shared_ptr<shareIndexes> indexes = IndexesOf(app);
  if (!indexes) co_return;
  const NanoClock clock = WallNanos(app.clock());
  std::shared_ptr<shareIndex> index = indexes->fetch(clock, false, share);
  if (!index) co_return;  // refused for now
  Status ready = co_await index->ready.Wait(ctx);
  if (!ready.ok()) co_return;
  auto keep = [indexes, index, share, clock, log = app.logger()] {
    ConfinedRoot root;
    // Returning before err is touched keeps the index held when the folder cannot be opened.
    if (ConfinedRoot::Open(share.path, root, ConfinedRoot::Links::kNone) != 0) return;
    std::optional<Error> failed;
    bool dirty = false;
    {
      std::lock_guard lock(index->mu);
      try {
        // An error already set skips the refresh and goes straight to dropFailed below.
        if (!index->err) {
          Status refreshed = index->refresh(root, clock);
          if (!refreshed.ok()) index->err = refreshed.error();
        }
      } catch (const std::bad_alloc&) {
        index->err = Error("index_too_big");
      }
      // Copied under the lock, so that dropFailed and save are called after it is released.
      failed = index->err;
      dirty = index->dirty;
    }
    if (failed) {
      indexes->dropFailed(index, *failed, clock, share);
      return;
    }
    // A change 119 s after the last save waits: dirty stays set, and a later run saves it.
    if (dirty && clock() - index->savedAt.load() > kIndexSaveSpacingNs)
      indexes->save(*index, log.get(), share, clock);
  };
  co_await runtime::OffLoad(app.workers(), std::move(keep));
}

}  // namespace vumo::app::shares
