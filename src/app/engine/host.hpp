#pragma once
// What the outgoing engine works on: the stores, the clock and worker pool,
// the registry of running transfers, the presence map, the scheduler's kick
// and the counters it shares with the transfer code and the tuner. The
// application object provides it; the engine never sees the application
// object itself.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app/store/book.hpp"
#include "app/store/jobstore.hpp"
#include "app/store/settings.hpp"
#include "applog/log.hpp"
#include "base/error.hpp"
#include "runtime/clock.hpp"
#include "runtime/context.hpp"
#include "runtime/executor.hpp"
#include "runtime/sync.hpp"

namespace vumo::app {

// One running transfer: a single outgoing or incoming job, or one job of a
// batch.
struct activeRun {
  // The job id for a single transfer, the batch id for each job of a batch.
  std::string slot;
  // The run's context; cancelling it with a cause stops the run.
  runtime::Context ctx;
  // Set when the run has ended (endRun).
  runtime::Event done;
  // Written by the transfer code, read by the sampler and the scheduler.
  std::atomic<std::int64_t> progress{0};
  std::atomic<bool> switching{false};
  std::atomic<bool> drained{false};  // a batch that only waits for acknowledgements
  std::atomic<std::int64_t> start{0};

  // Touched only by the sampler, under the application lock.
  std::int64_t last_bytes = 0;
  std::optional<runtime::SteadyTime> last_at;
  double rate = 0;

  activeRun(std::string s, runtime::Context c) : slot(std::move(s)), ctx(std::move(c)) {}
};

struct RunStart {
  runtime::Context ctx;
  std::shared_ptr<activeRun> run;
};

class EngineHost {
 public:
  virtual ~EngineHost() = default;

  virtual const std::string& spool() const = 0;
  virtual applog::Logger& log() const = 0;
  virtual runtime::Clock& clock() const = 0;
  // For blocking file work; none when there is no worker pool.
  virtual runtime::WorkerPool* workers() const = 0;
  virtual SettingsStore& settings() const = 0;
  virtual VumoBook& vumos() const = 0;
  virtual JobStore& jobs() const = 0;
  // Whether the relay connection is "online".
  virtual bool relayOnline() const = 0;

  // The program's context once it runs; none before.
  virtual std::optional<runtime::Context> baseContext() const = 0;
  // The run registry, keyed by job id. Refused (none) before the program
  // runs and while a run is registered under the key.
  virtual std::optional<RunStart> beginRunInSlot(const std::string& key, const std::string& slot) = 0;
  // Removes the entry only when it is this very run; in every case cancels
  // the run's context, marks it done and kicks the scheduler.
  virtual void endRun(const std::string& key, const std::shared_ptr<activeRun>& run) = 0;
  // Cancels the key's run with the cause; for a single transfer waits until
  // it has ended (within a bound).
  virtual boost::asio::awaitable<void> stopRun(std::string key, Error cause) = 0;
  // Outgoing transfers in flight; a batch counts once.
  virtual int runningOut() const = 0;
  // Transfers that hold a pipe: outgoing ones in flight, the batches that
  // only wait for their acknowledgements, and incoming ones; a batch counts
  // once.
  virtual int pipesHeld() const = 0;

  virtual bool isOnline(std::string_view id) const = 0;
  virtual std::map<std::string, bool> OnlineMap() const = 0;

  // Asks the scheduler to look for work at once; never blocks.
  virtual void Kick() = 0;
  virtual runtime::WakeSignal& kick() = 0;

  // Written by one task and read by another, without a lock.
  std::atomic<std::int64_t> sentBytes{0};
  std::atomic<bool> saturated{false};
  std::atomic<int> autoLimit{0};
};

}  // namespace vumo::app
