#pragma once
// The keeper of the name indexes: a loop started with the program (on the
// desktop and on servers alike) that keeps the index of every share granted
// to a device fresh and saved, and tidies the snapshot folder. Its first run
// comes 45 s after start, each next one 10 minutes after the last ended. An
// index it makes is not marked used by it, so one that no search or listing
// uses is forgotten by the idle sweep and made again, from its snapshot, on
// a later run.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>

#include "app/core/services.hpp"
#include "runtime/clock.hpp"
#include "runtime/context.hpp"

namespace vumo::app {
class App;
}

namespace vumo::app::shares {

// A snapshot is written at most this often for one index (and only when
// the index changed).
inline constexpr std::int64_t kIndexSaveSpacingNs = 120'000'000'000;
// The environment variable that shortens the keeper's first wait, in
// milliseconds (for tests).
inline constexpr const char* kKeeperDelayEnv = "VUMO_SEARCH_INDEX_DELAY_MS";

struct keeperTimes {
  runtime::Duration first = std::chrono::seconds(45);
  runtime::Duration every = std::chrono::minutes(10);
};

// The keeper's times, the first wait given by delay_ms (the variable's
// value: a whole number of milliseconds, at most a day) when it is one.
keeperTimes keeperTimesFrom(const char* delay_ms);

// The keeper, until ctx ends.
boost::asio::awaitable<void> KeepSearchIndex(App& app, runtime::Context ctx, keeperTimes times = {});
// One run: the snapshot folder pruned to the shares there are, then each
// share granted to a device kept, in the registry's order, until ctx ends.
boost::asio::awaitable<void> keepIndexesOnce(App& app, runtime::Context ctx);
// One share: its index made (or found), awaited, refreshed and, when it
// changed and was not saved in the last 2 minutes, saved. A failed refresh
// drops it, refusing the share for 30 minutes unless it only ran out of time.
boost::asio::awaitable<void> keepIndex(App& app, runtime::Context ctx, Share share);

}  // namespace vumo::app::shares
