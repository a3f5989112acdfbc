#pragma once
// The warm-up of a headless server: in the background, the missing
// thumbnails of every share granted to a device are rendered into the
// cache, slowly (one at a time, a pause after each, in the same render slots
// as interactive requests) and only while no image request has come for a
// while, until the cache is 70 % full.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>

#include "app/media/thumbs/cache.hpp"
#include "app/media/thumbs/video.hpp"
#include "runtime/clock.hpp"
#include "runtime/context.hpp"

namespace vumo::app {
class App;
struct Share;
}  // namespace vumo::app

namespace vumo::app::media {

inline constexpr runtime::Duration kWarmFirst = std::chrono::minutes(2);
inline constexpr runtime::Duration kWarmEvery = std::chrono::hours(6);
// The warm-up waits this long after the last image request, looking again
// every kQuietCheck.
inline constexpr runtime::Duration kQuietFor = std::chrono::seconds(20);
inline constexpr runtime::Duration kQuietCheck = std::chrono::seconds(5);
inline constexpr runtime::Duration kWarmPause = std::chrono::milliseconds(20);
// The warm-up stops once the cache holds this share of its limit.
inline constexpr double kWarmFill = 0.7;

struct warmTotals {
  std::int64_t made = 0;            // rendered and stored
  std::int64_t already_cached = 0;  // found in the cache
  std::int64_t failed = 0;          // renders that failed
  bool cache_full = false;          // stopped at kWarmFill of the limit
};

// Whether kQuietFor has passed since the application's last image request
// (always while there was none), waiting kQuietCheck at a time; false when
// ctx ends first.
boost::asio::awaitable<bool> waitQuiet(App& app, runtime::Context ctx);

// The thumbnails of one share, its tree walked depth first in name order
// off the I/O threads, with the listing's skip rules.
boost::asio::awaitable<void> warmShare(App& app, thumbCache& cache, const videoEncoder& encoder,
                                       runtime::Context ctx, warmTotals& totals, Share share);

// One run over the registry's shares granted to at least one device, in
// the registry's order, until the cache is full or ctx ends.
boost::asio::awaitable<warmTotals> warmOnce(App& app, thumbCache& cache, videoEncoder encoder,
                                            runtime::Context ctx);

// The first run kWarmFirst after it starts, then kWarmEvery after the end of
// each, each logged ("thumbnails prepared"), until ctx ends.
boost::asio::awaitable<void> WarmThumbnails(App& app, thumbCache& cache, videoEncoder encoder,
                                            runtime::Context ctx);
// The same on the application's own cache; nothing when the application
// has no disk cache (a build with the do-nothing one).
boost::asio::awaitable<void> WarmThumbnails(App& app, runtime::Context ctx);

}  // namespace vumo::app::media
