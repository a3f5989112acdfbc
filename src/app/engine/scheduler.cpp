// The scheduler: turns due outgoing jobs into runs.

#include <boost/asio/this_coro.hpp>
#include <unordered_set>

#include "app/engine/engine.hpp"
#include "app/engine/tuner.hpp"
#include "runtime/executor.hpp"
#include "runtime/timer.hpp"

namespace vumo::app {

namespace asio = boost::asio;

Engine::Engine(EngineHost& host, EngineLinks links)
    : host_(host), links_(std::move(links)), lot_wake_(host.clock()) {}

int Engine::ConcurrencyLimit() const {
  return app::ConcurrencyLimit(host_.settings().Get().concurrency, host_.autoLimit.load());
}

std::map<std::string, bool> Engine::onlineMap() const {
  if (links_.onlineMap) return links_.onlineMap();
  return host_.OnlineMap();
}

bool Engine::online(std::string_view id) const {
  if (!links_.onlineMap) return host_.isOnline(id);
  auto map = links_.onlineMap();
  auto it = map.find(std::string(id));
  return it != map.end() && it->second;
}

namespace {

bool In(const std::map<std::string, bool>& online, const std::string& id) {
  auto it = online.find(id);
  return it != online.end() && it->second;
}

}  // namespace

std::int64_t Engine::nowMs() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(host_.clock().WallNow().time_since_epoch())
      .count();
}

bool Engine::batchable(const Job& job) const { return app::batchable(job, links_.vumoHas); }

LotReadiness Engine::backupLotReady(std::int64_t now_ms) const {
  return app::backupLotReady(host_.jobs(), now_ms);
}

bool Engine::due(const Job& job, std::int64_t now_ms, bool lot_ready,
                 const std::map<std::string, bool>& online) const {
  if (job.direction != kDirectionOut) return false;
  if (job.state == kJobWaiting) return In(online, job.vumo_id);
  if (job.state == kJobQueued) return job.backup_key.empty() || lot_ready;
  if (job.state == kJobRetrying) return job.next_attempt_at <= now_ms;
  return false;
}

std::int64_t Engine::maxPipes(runtime::SteadyTime now) {
  if (!links_.askMaxPipes) return kDefaultMaxPipes;
  const std::int64_t at =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  const std::int64_t known = max_pipes_.load();
  const bool stale =
      known == 0 || at - max_pipes_asked_.load() >= std::chrono::nanoseconds(kPipeLimitFresh).count();
  if (stale && !max_pipes_asking_.exchange(true)) {
    max_pipes_asked_.store(at);
    links_.askMaxPipes([this](std::int64_t n) {
      max_pipes_.store(n > 0 ? n : kDefaultMaxPipes);
      max_pipes_asking_.store(false);
      host_.Kick();
    });
  }
  return known;
}

void Engine::schedule(const asio::any_io_executor& ex) {
  pass(ex);
  passes_.fetch_add(1);
}

void Engine::pass(const asio::any_io_executor& ex) {
  if (!host_.relayOnline()) return;
  // Asked for as soon as the relay is there, so that the first send already
  // knows it; until the first answer nothing starts (the answer kicks).
  const std::int64_t max_pipes = maxPipes(host_.clock().Now());
  // No outgoing job waits to go out: no walk could find a due one. Passes
  // come with every run that ends, once per file of a batch, on the
  // receiving side too; walking every job each time would cost the square
  // of a large send.
  if (host_.jobs().OutgoingWaiting() == 0) return;
  const int limit = ConcurrencyLimit();
  int running = host_.runningOut();
  const runtime::SteadyTime steady_now = host_.clock().Now();
  const std::int64_t now = nowMs();

  // At the limit with due work already noted, nothing this pass could find
  // would change anything: no run can start, and the end of a run or the
  // tuner's tick kicks a new pass (which also arms the cluster timer). The
  // job walks are skipped, since runs end, and kick, once per file of a
  // batch.
  if (running >= limit && host_.saturated.load()) return;
  const LotReadiness lot = backupLotReady(now);
  if (!lot.ready) {
    lot_wake_.arm(
        std::chrono::milliseconds(lot.wait_ms), [&host = host_] { host.Kick(); }, steady_now);
  }
  // Presence is read once, before the job store's lock is taken: the two
  // locks are never held together.
  const std::map<std::string, bool> presence = onlineMap();
  auto is_due = [&](const Job& j) { return due(j, now, lot.ready, presence); };

  if (running >= limit) {
    if (!host_.jobs().SelectFirst(is_due, 1).empty()) host_.saturated.store(true);
    return;
  }
  // A batch that has sent everything keeps its pipe until its last
  // acknowledgement, and the relay refuses a pipe beyond its limit, counting
  // the device's incoming pipes too: held pipes, drained or not, incoming or
  // not, stay within it (jobs of offline devices are still set waiting).
  // The end of a run kicks a pass.
  int held = host_.pipesHeld();
  const std::vector<Job> selection =
      host_.jobs().SelectFirst(is_due, (limit - running) * kSelectionPerSlot + kSelectionSlack);
  auto filter = [this](const Job& j) { return batchable(j); };
  std::unordered_set<std::string> taken;
  for (const Job& job : selection) {
    if (taken.count(job.id)) continue;
    if (running >= limit) {
      host_.saturated.store(true);
      return;
    }
    if (links_.touch) links_.touch(job.vumo_id);

    if (!In(presence, job.vumo_id)) {
      (void)host_.jobs().Update(job.id, false, [&](Job& j) {
        if (j.state == job.state) j.state = std::string(kJobWaiting);
      });
      if (links_.wakeVumo) links_.wakeVumo(job.vumo_id);
      continue;
    }
    // Without a transfer engine nothing can be sent: the job stays due.
    if (!links_.transfers) continue;
    if (held >= max_pipes) continue;

    if (batchable(job)) {
      std::vector<Job> batch = collectBatch(selection, taken, filter, job);
      if (batch.size() >= 2) {
        for (const Job& b : batch) taken.insert(b.id);
        if (links_.transfers->startBatch(ex, std::move(batch))) {
          ++running;
          ++held;
        }
        continue;
      }
    }
    // A single send. A job already started in this pass is not offered to a
    // later batch.
    taken.insert(job.id);
    auto started = host_.beginRunInSlot(job.id, job.id);
    if (!started) continue;  // a run of that id exists: a later pass
    auto updated = host_.jobs().Update(job.id, false, [&](Job& j) {
      // The user may have acted on the job since the selection: only a job
      // still in the state it was selected in is started.
      if (j.state != job.state) return;
      j.state = std::string(kJobConnecting);
      j.error.clear();
    });
    if (!updated || updated->state != kJobConnecting) {
      host_.endRun(job.id, started->run);
      continue;
    }
    runtime::Spawn(ex, "send", links_.transfers->runOutgoing(started->ctx, job.id, started->run));
    ++running;
    ++held;
  }
}

asio::awaitable<void> tuneLoop(EngineHost& host, runtime::Context ctx) {
  TunerPorts ports{&host.sentBytes, &host.saturated, &host.autoLimit, [&host] { return host.runningOut(); },
                   [&host] { host.Kick(); }};
  co_await tuneLoop(std::move(ctx), std::move(ports));
}

asio::awaitable<void> Engine::scheduleLoop(runtime::Context ctx) {
  auto ex = co_await asio::this_coro::executor;
  runtime::Ticker ticker(host_.clock(), kScheduleEvery);
  for (;;) {
    schedule(ex);
    auto fired = co_await ticker.Wait(ctx, host_.kick());
    if (!fired.ok()) break;
  }
}

}  // namespace vumo::app
