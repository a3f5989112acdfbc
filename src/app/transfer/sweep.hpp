#pragma once
// The sweeper of abandoned part files: part files that no live job refers
// to and that nobody has written to for 48 hours are removed from the
// download folder and every shared folder. It never follows a symbolic link,
// removes only regular files whose names have the part-file form, and stops
// walking a folder after a fixed number of entries.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "applog/log.hpp"
#include "runtime/clock.hpp"
#include "runtime/context.hpp"
#include "runtime/executor.hpp"

namespace vumo::app {
class App;
class JobStore;
}  // namespace vumo::app

namespace vumo::app::transfer {

inline constexpr std::size_t kSweepEntryCap = 500000;
inline constexpr runtime::Duration kPartMaxAge = std::chrono::hours(48);
inline constexpr runtime::Duration kSweepFirst = std::chrono::seconds(60);
inline constexpr runtime::Duration kSweepEvery = std::chrono::hours(6);
// Removals logged one by one, per folder.
inline constexpr int kSweepLogEach = 20;

struct SweepSources {
  // The download folder; none or "" when there is none.
  std::function<std::string()> downloadDir;
  // The folder of every share; none when there are none.
  std::function<std::vector<std::string>()> shareFolders;
  // The part paths of live jobs (compared once cleaned).
  std::function<std::set<std::string>()> liveParts;
  // Entries visited per folder before its walk stops.
  std::size_t entryCap = kSweepEntryCap;
};

// One sweep at `now`; the count of files removed. Never fails: folders that
// do not exist, unreadable entries and failed removals are passed over.
// Blocks on the disk.
int SweepParts(const SweepSources& sources, runtime::WallTime now, applog::Logger& log);

// The cleaned part paths of the jobs that have one and are neither "done"
// nor "canceled".
std::set<std::string> LiveParts(const JobStore& jobs);

// Sweeps kSweepFirst after it starts and then every kSweepEvery (from the
// end of the previous sweep) on ctx's clock, until ctx ends. Sweeps run on
// the worker pool when there is one.
boost::asio::awaitable<void> partSweepLoop(runtime::Context ctx, SweepSources sources,
                                           runtime::WorkerPool* workers, std::shared_ptr<applog::Logger> log);

// The application's sources: the download folder of its settings, the
// folder of every share in its registry, the live parts of its job store.
SweepSources AppSweepSources(App& app);
// partSweepLoop on the application's sources, clock, workers and log.
boost::asio::awaitable<void> partSweepLoop(App& app, runtime::Context ctx);

}  // namespace vumo::app::transfer
