/*
 * Builds the application object, runs it and keeps the registry of running transfers. New creates
 * the folders, then makes and loads stores and services in an order where later ones can use
 * earlier ones; Run records the context and executor, starts the loops, stays in the scheduler
 * until it returns, then stops the runs and flushes. A run enters through beginRunInSlot, has its
 * rate sampled, and leaves through endRuns, which kicks the scheduler. The registry's two maps
 * change together under mu_, and job store calls are made with that lock released.
 */
#include "app/core/app.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/strand.hpp>

#include "app/common/messages.hpp"
#include "app/common/names.hpp"
#include "app/engine/engine.hpp"
#include "app/store/identity_file.hpp"
#include "app/store/jsonfile.hpp"
#include "base/fsutil.hpp"
#include "runtime/timer.hpp"

namespace vumo::app {
namespace {

namespace asio = boost::asio;

// Sets `into` from a builder, or to the do-nothing form when there is none.
template <class T>
Status Build(std::shared_ptr<T>& into, const Wiring::Builder<T>& b, App& app,
             std::shared_ptr<T> (*fallback)()) {
  if (!b) {
    into = fallback();
    return Ok();
  }
  // A builder may succeed with a null pointer; that counts as "none" and gets the fallback too,
  // because the accessors dereference these members without a test. Only an error stops the
  // construction.
  auto r = b(app);
  if (!r) return r.error();
  into = *r ? *r : fallback();
  return Ok();
}

// A loop's body with the application object kept alive for as long as the
// loop runs (loops may outlive Run).
asio::awaitable<void> KeepAlive(std::shared_ptr<App> app, Wiring::Loop loop, runtime::Context ctx) {
  // Both app and loop are held by value in this coroutine's frame, so the App reference and
  // anything the loop captured stay valid until the loop ends.
  co_await loop(*app, std::move(ctx));
}

// A task with the application object kept alive until it ends.
asio::awaitable<void> KeepTask(std::shared_ptr<App> app, asio::awaitable<void> task) {
  co_await std::move(task);
  (void)app;
}

// What Run does when no scheduler is plugged in: nothing but wait for the
// end, taking kicks as they come.
asio::awaitable<void> IdleSchedule(App& app, runtime::Context ctx) {
  // (No co_await inside a loop condition: g++ 12 mishandles the temporary.)
  for (;;) {
    // A kick returns ok and is simply consumed; the first status that is not ok ends the wait.
    Status st = co_await app.kick().Wait(ctx);
    if (!st.ok()) break;
  }
}

}  // namespace

// Members are initialised in the order the class declares them: nearby_spool_ reads spool_ and
// workers_, so it must stay declared after both. A null clock in the options means the system
// clock.
App::App(std::string root, std::shared_ptr<applog::Logger> log, Options opts, protocol::Identity id)
    : root_(root),
      spool_(root + "/" + kSpoolDir),
      search_index_(root + "/" + kSearchIndexDir),
      log_(std::move(log)),
      clock_(opts.clock ? opts.clock : &runtime::Clock::System()),
      workers_(opts.workers),
      wiring_(std::move(opts.wiring)),
      identity_(std::move(id)),
      nearby_spool_(std::make_shared<NearbySpool>(spool_ + "/" + kNearbySpoolDir, workers_)) {}

Result<std::shared_ptr<App>> App::New(std::string root, std::shared_ptr<applog::Logger> log, Options opts) {
  VUMO_TRY_STATUS(MakeDirs(root, 0700));
  VUMO_TRY_STATUS(MakeDirs(root + "/" + kSpoolDir, 0700));
  // Runs before this object has any store, so no write of its own can be under way while temporary
  // files are removed.
  removeStaleTempFiles(root);
  auto id = loadIdentity(root);
  if (!id) return id.error();
  // The constructor is private, which rules out std::make_shared. The shared_ptr must exist before
  // the builders run, since they receive the App and shared_from_this needs an owner.
  std::shared_ptr<App> app(new App(root, std::move(log), std::move(opts), std::move(*id)));
  App& a = *app;

  a.bus_ = std::make_shared<Bus>();
  a.settings_ = NewSettingsStore(root + "/" + kSettingsFile);
  a.vumos_ = NewVumoBook(root + "/" + kBookFile);
  // From here on builders get a half-built App and may use only what is already set. This one can
  // read the settings store and the device book, but relay() would still dereference a null
  // pointer.
  VUMO_TRY_STATUS(Build(a.shares_, a.wiring_.shares, a, NewEmptyShareStore));
  runtime::Clock* clock = a.clock_;
  // The job store gets the bus as a plain pointer; bus_ is declared before jobs_ and so is
  // released after it. The callback captures the clock pointer, not the App, and gives wall time
  // in milliseconds since the epoch.
  a.jobs_ = NewJobStore(root + "/" + kJobsFile, a.bus_.get(), [clock] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock->WallNow().time_since_epoch()).count();
  });
  VUMO_TRY_STATUS(Build(a.thumbs_, a.wiring_.thumbs, a, NewIdleThumbCache));
  VUMO_TRY_STATUS(Build(a.direct_, a.wiring_.direct, a, NewOffDirectLink));

  // These four loads come before the relay client and the services below are built, so those
  // builders find the settings, devices, shares and jobs already loaded.
  VUMO_TRY_STATUS(a.settings_->Init());
  VUMO_TRY_STATUS(a.vumos_->Init());
  VUMO_TRY_STATUS(a.shares_->Init());
  VUMO_TRY_STATUS(a.jobs_->Init());

  VUMO_TRY_STATUS(Build(a.relay_, a.wiring_.relay, a, NewIdleRelayClient));
  VUMO_TRY_STATUS(Build(a.pipes_, a.wiring_.pipes, a, NewNoPipes));
  VUMO_TRY_STATUS(Build(a.share_sessions_, a.wiring_.share_sessions, a, NewNoShareSessions));
  VUMO_TRY_STATUS(Build(a.pairing_, a.wiring_.pairing, a, NewIdlePairing));
  VUMO_TRY_STATUS(Build(a.backup_, a.wiring_.backup, a, NewIdlePhotoBackup));
  VUMO_TRY_STATUS(a.backup_->Init());
  VUMO_TRY_STATUS(Build(a.nearby_, a.wiring_.nearby, a, NewIdleNearby));
  VUMO_TRY_STATUS(Build(a.once_, a.wiring_.once, a, NewIdleOnce));
  VUMO_TRY_STATUS(Build(a.invites_, a.wiring_.invites, a, NewEmptyInvites));
  VUMO_TRY_STATUS(a.invites_->Init());
  VUMO_TRY_STATUS(Build(a.family_, a.wiring_.family, a, NewEmptyFamily));
  VUMO_TRY_STATUS(a.family_->Init());
  // Unlike the services above, transfers have no fallback: transfers_ stays null when none is
  // wired. It must be set before the engine, because ownEngineLinks copies the pointer.
  if (a.wiring_.transfers) {
    auto transfers = a.wiring_.transfers(a);
    if (!transfers) return transfers.error();
    a.transfers_ = *transfers;
  }
  if (a.wiring_.engine) {
    auto engine = a.wiring_.engine(a);
    if (!engine) return engine.error();
    a.engine_ = *engine;
  }
  // Reached both without an engine builder and when the builder returned null. It comes last
  // because the engine's links call into the other services.
  if (!a.engine_) a.engine_ = std::make_shared<Engine>(a, a.ownEngineLinks());
  return app;
}

BookActions App::bookActions() {
  // The callbacks hold a plain this, so the returned object must not be used after the App is
  // gone. Closing share sessions is filled in only when the wiring provides it.
  BookActions act;
  act.send_hello = [this](const std::string& id) { startHello(id, true); };
  act.watch_vumos = [this] { watchVumos(); };
  act.changed = [this] { bus_->Changed(); };
  act.cancel_job = [this](std::string job_id) { return engine_->Cancel(std::move(job_id)); };
  act.release_family = [this](const std::string& id) { family_->release(id); };
  if (wiring_.close_share_sessions) {
    act.close_share_sessions = [this](const std::string& id) { wiring_.close_share_sessions(*this, id); };
  }
  act.kill_mux_link = [this](const std::string& id) { direct_->killMuxSessions(id); };
  act.remove_from_shares = [this](const std::string& id) { return shares_->RemoveVumo(id); };
  return act;
}

Status App::ApproveVumo(const std::string& id) { return app::ApproveVumo(*vumos_, *log_, bookActions(), id); }

asio::awaitable<Status> App::ForgetVumo(std::string id) {
  // Kept alive here for the whole of the unlinking, which waits on cancels.
  auto self = shared_from_this();
  // Kept as a local of this coroutine, so the reference handed to the unlinking stays valid across
  // its waits.
  const BookActions act = bookActions();
  Status st = co_await app::ForgetVumo(*vumos_, *jobs_, act, std::move(id));
  co_return st;
}

std::optional<Vumo> App::linkedVumo(std::string_view id) const { return app::linkedVumo(*vumos_, id); }

Status App::SetVumoClipboard(const std::string& id, bool on) {
  if (!vumos_->Known(id)) return Error("vumo_unknown");
  // Only switching on is checked for permission, so a device that is no longer allowed the
  // clipboard can still be switched off. A failed write below returns before the bus is signalled.
  if (on && !clipboardVumo(*vumos_, id)) return Error("clipboard_vumo_not_allowed");
  VUMO_TRY_STATUS(vumos_->SetClipboard(id, on));
  bus_->Changed();
  return Ok();
}

void App::SetNotify(std::function<void(const std::string&, const std::string&)> fn) {
  notify_ = std::move(fn);
}

void App::SetHeadless(DemoConfig demo) {
  server_ = true;
  demo_ = std::move(demo);
  // Drops a hook set earlier; a SetNotify after this call would install one again. No lock guards
  // these fields, so both calls belong before Run.
  notify_ = nullptr;
}

void App::Notify(const std::string& title, const std::string& body) const {
  if (notify_) notify_(title, body);
}

bool App::relayOnline() const { return relay_->Status().word == "online"; }

std::optional<runtime::Context> App::baseContext() const {
  std::lock_guard lk(mu_);
  return ctx_;
}

asio::awaitable<void> App::Run(runtime::Context ctx) {
  // Needs an App owned by a shared_ptr, as New returns it. Each loop started below gets a copy.
  auto self = shared_from_this();
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  // Run itself is usually on a strand; loops and tasks get strands of their
  // own on the executor beneath it, or they would all take turns with Run.
  if (auto* strand = ex.target<asio::strand<asio::any_io_executor>>()) ex = strand->get_inner_executor();
  {
    // Set before the direct listeners start, so that code called from there can already use spawn
    // and register runs.
    std::lock_guard lk(mu_);
    ctx_ = ctx;
    ex_ = ex;
  }
  if (wiring_.start_direct) {
    Status st = co_await wiring_.start_direct(*this, ctx);
    // Failing listeners are logged and not fatal: the loops and the scheduler start all the same.
    if (!st.ok()) log_->Error("failed to start direct listeners", {{"error", st.error()}});
  }

  auto start = [&](const char* name, Wiring::Loop loop) {
    // A loop the wiring left empty is skipped. Each started loop has its own copy of the context,
    // so all of them end with the program.
    if (loop) runtime::Spawn(ex, name, KeepAlive(self, std::move(loop), ctx));
  };
  start("ready", wiring_.ready);
  start("relay", [](App& a, runtime::Context c) { return a.relay().Run(std::move(c)); });
  start("enroll", wiring_.enroll);
  // The body dereferences the pool, hence the test. Capturing the App by reference in the error
  // callback is sound because KeepAlive holds the object while the loop runs.
  if (workers_) {
    start("job saver", [](App& a, runtime::Context c) {
      return a.jobs().Run(std::move(c), *a.workers(), [&a](const Error& e) {
        a.log().Error("failed to save jobs", {{"error", e}});
      });
    });
  }
  start("sampler", [](App& a, runtime::Context c) { return a.sampleLoop(std::move(c)); });
  start("relay watch", wiring_.watch_relay);
  start("network watch", wiring_.watch_network);
  start("tuner", wiring_.tune);
  start("thumbnail trimmer", [](App& a, runtime::Context c) { return a.thumbs().Run(std::move(c)); });
  start("nearby", [](App& a, runtime::Context c) { return a.nearby().Run(std::move(c)); });
  start("demo invitations", wiring_.demo);
  start("part sweeper", wiring_.part_sweep);

  if (wiring_.clean_spool) {
    (void)co_await runtime::OffLoad(workers_, [this] {
      // Runs on a worker as it blocks on the disk, yet is awaited here: the scheduler below does
      // not begin until the clearing is over.
      wiring_.clean_spool(*this);
      return Ok();
    });
  }
  if (wiring_.schedule) {
    co_await wiring_.schedule(*this, ctx);
  } else {
    co_await IdleSchedule(*this, ctx);
  }

  // The runs are stopped before the flushes so that what they record while ending is included. A
  // run that outlasts the shared deadline may still change its job afterwards. A failed job flush
  // is logged and does not keep the photo backup from being flushed.
  co_await stopAll();
  Status jobs_saved = co_await runtime::OffLoad(workers_, [this] { return jobs_->Flush(); });
  if (!jobs_saved.ok()) log_->Error("failed to flush jobs", {{"error", jobs_saved.error()}});
  Status backup_saved = co_await runtime::OffLoad(workers_, [this] { return backup_->Flush(); });
  if (!backup_saved.ok()) log_->Error("failed to flush photo backup", {{"error", backup_saved.error()}});
}

std::optional<RunStart> App::beginRunInSlot(const std::string& key, const std::string& slot) {
  std::lock_guard lk(mu_);
  // The test and the insertion share one lock, so of two callers with the same key only one gets a
  // run. The other gets nothing, as does anyone before Run has set the context.
  if (!ctx_ || active_.count(key)) return std::nullopt;
  auto run = std::make_shared<activeRun>(slot, ctx_->Child());
  active_.emplace(key, run);
  // The plain pointer is valid because active_ owns the run and endRuns removes both entries under
  // one lock. Two files "a" and "b" of a batch "s" give two entries in active_ but one slot "s"
  // holding two pairs.
  slots_[slot].emplace_back(key, run.get());
  return RunStart{run->ctx, run};
}

void App::endRun(const std::string& key, const std::shared_ptr<activeRun>& run) { endRuns({{key, run}}); }

void App::endRuns(const std::vector<EndedRun>& runs) {
  if (runs.empty()) return;
  {
    std::lock_guard lk(mu_);
    for (const auto& [key, run] : runs) {
      auto it = active_.find(key);
      // The key may already belong to a newer run, whose entry must stay. The ended run is still
      // cancelled and marked done further down.
      if (it == active_.end() || it->second != run) continue;
      active_.erase(it);
      auto slot = slots_.find(run->slot);
      if (slot == slots_.end()) continue;
      auto& keys = slot->second;
      const activeRun* ended = run.get();  // clang 14 cannot capture a structured binding
      auto at = std::find_if(keys.begin(), keys.end(), [ended](const auto& k) { return k.second == ended; });
      if (at != keys.end()) keys.erase(at);
      // A slot without runs must not remain, so that the size of slots_ is the number of slots in
      // use.
      if (keys.empty()) slots_.erase(slot);
    }
  }
  // Done only after the registry is updated and the lock released: whoever wakes on done can
  // register the same key again at once.
  for (const auto& [key, run] : runs) {
    run->ctx.Cancel();
    run->done.Set();
  }
  Kick();
}

asio::awaitable<void> App::stopRun(std::string key, Error cause) {
  std::shared_ptr<activeRun> run;
  {
    std::lock_guard lk(mu_);
    auto it = active_.find(key);
    // The copied pointer keeps the run alive for the cancel and the wait, even if endRuns removes
    // it meanwhile.
    if (it != active_.end()) run = it->second;
  }
  if (!run) co_return;
  run->ctx.Cancel(std::move(cause));
  // A run in a shared slot is one file of a batch; it is cancelled but not waited for.
  if (run->slot != key) co_return;
  // The program's context may be ending too: the wait has a root of its own.
  runtime::Context wait = runtime::Context::Root(*clock_);
  (void)co_await run->done.WaitUntil(wait, clock_->Now() + kStopRunWait);
}

int App::runningOut() const { return slotsOut(false, false); }

// Counts incoming and drained runs as well. A slot whose only run is outgoing and drained adds 1
// here and 0 to runningOut.
int App::pipesHeld() const { return slotsOut(true, true); }

int App::slotsOut(bool drained_too, bool incoming_too) const {
  // The runs (those not drained, unless drained_too), by slot (a batch of
  // many files is one slot). A slot counts once, when any of its jobs
  // exists and goes out (or, with incoming_too, exists at all). Its first
  // such run almost always decides, so only that one is looked up in the job
  // store (a batch costs one look-up, not one per job), and the slot's
  // others are taken only when it does not.
  auto counts = [this, incoming_too](const std::string& key) {
    return jobs_->Matches(
        key, [incoming_too](const Job& j) { return incoming_too || j.direction == kDirectionOut; });
  };
  auto counted = [drained_too](const activeRun* run) { return drained_too || !run->drained.load(); };
  // Keys are copied out under the lock because the job store may only be asked once it is
  // released. The count is therefore a snapshot that can be slightly behind the registry.
  std::vector<std::pair<std::string, std::string>> firsts;  // slot, its first key
  {
    std::lock_guard lk(mu_);
    firsts.reserve(slots_.size());
    for (const auto& [slot, keys] : slots_) {
      auto first = std::find_if(keys.begin(), keys.end(), [&](const auto& k) { return counted(k.second); });
      if (first != keys.end()) firsts.emplace_back(slot, first->first);
    }
  }
  int count = 0;
  for (const auto& [slot, first] : firsts) {
    if (counts(first)) {
      ++count;
      continue;
    }
    // Example for runningOut: a slot holds k1, whose job is gone, and k2, which goes out. k1 is
    // looked up first and does not count, so k2 is collected here and the slot still adds 1.
    std::vector<std::string> others;
    {
      std::lock_guard lk(mu_);
      auto it = slots_.find(slot);
      // The slot may have emptied since the first pass; then it has nothing left to count.
      if (it == slots_.end()) continue;
      for (const auto& [key, run] : it->second) {
        if (counted(run) && key != first) others.push_back(key);
      }
    }
    if (std::any_of(others.begin(), others.end(), counts)) ++count;
  }
  return count;
}

asio::awaitable<void> App::stopAll() {
  std::vector<std::shared_ptr<activeRun>> runs;
  {
    std::lock_guard lk(mu_);
    for (const auto& [key, run] : active_) {
      // Cancelled while the lock is held, but awaited later from the copied list, since endRuns
      // needs the same lock to finish a run.
      run->ctx.Cancel(ShutdownCause());
      runs.push_back(run);
    }
  }
  // One deadline for all the runs together, however many there are.
  const runtime::SteadyTime deadline = clock_->Now() + kStopAllWait;
  // The program's context has normally ended by now and would cut the wait short, so the wait gets
  // a root of its own.
  runtime::Context wait = runtime::Context::Root(*clock_);
  for (const auto& run : runs) {
    auto ended = co_await run->done.WaitUntil(wait, deadline);
    // The deadline is common to all runs, so once it has passed none of the others has time left.
    // If the first run uses up the 5 seconds, the remaining ones are cancelled but not waited for.
    if (!ended.ok() || !*ended) break;
  }
}

void App::sample(runtime::SteadyTime now) {
  struct Seen {
    std::string key;
    std::int64_t count;
    double rate;
  };
  std::vector<Seen> seen;
  {
    std::lock_guard lk(mu_);
    for (auto& [key, run] : active_) {
      const std::int64_t count = run->progress.load();
      double interval = run->last_at ? std::chrono::duration<double>(now - *run->last_at).count() : 0;
      // The first sample of a run only sets the baseline, as there is no interval to divide by
      // yet. A clock that has not advanced resets the baseline too, which also avoids a division
      // by zero.
      if (!run->last_at || interval <= 0) {
        run->last_at = now;
        run->last_bytes = count;
        continue;
      }
      double instant = static_cast<double>(count - run->last_bytes) / interval;
      // The progress counter can be lower than at the last sample; that reads as no speed, not as
      // a negative one.
      if (instant < 0) instant = 0;
      // Smooths the rate, with the newest second weighing 35 percent. From 0, a steady 1000 bytes
      // per second shows as 350, then 577.5, and approaches 1000 over further samples.
      run->rate = 0.65 * run->rate + 0.35 * instant;
      run->last_at = now;
      run->last_bytes = count;
      seen.push_back({key, count, run->rate});
    }
  }
  for (const Seen& s : seen) {
    (void)jobs_->Update(s.key, false, [&s](Job& j) {
      // The job may have left "running" since the list was made under the lock; its final figures
      // must not be overwritten by a late sample.
      if (j.state != "running") return;
      j.transferred = s.count;
      j.rate = s.rate;
    });
  }
}

asio::awaitable<void> App::sampleLoop(runtime::Context ctx) {
  runtime::Ticker ticker(*clock_, kSampleEvery);
  for (;;) {
    Status st = co_await ticker.Wait(ctx);
    if (!st.ok()) break;
    // Takes the time anew instead of assuming kSampleEvery, so a late tick is divided by the
    // interval that really passed.
    sample(clock_->Now());
  }
}

bool App::EnrollAuto() const {
  if (!wiring_.enroll) return false;
  const Settings s = settings_->Get();
  if (s.registered) return false;
  // The order of the tests matters: a pending invitation secret keeps registration automatic even
  // when the settings say enrolled or enrollManual is set, but not once the device is registered.
  if (invites_->pendingSecret()) return true;
  if (s.enrolled) return false;
  return !enrollManual.load();
}

std::string App::EnrollStatus(const std::string& word) const {
  // Only these two words are replaced, and only while registration may still happen by itself;
  // every other word passes through unchanged.
  if ((word == "setup" || word == "forgotten") && EnrollAuto()) {
    return enrollOffline.load() ? "offline" : "connecting";
  }
  return word;
}

bool App::isOnline(std::string_view id) const {
  std::lock_guard lk(mu_);
  auto it = online_.find(id);
  // A device without an entry counts as offline, the same as one stored as false.
  return it != online_.end() && it->second;
}

std::map<std::string, bool> App::OnlineMap() const {
  std::lock_guard lk(mu_);
  // online_ uses a transparent comparator and is thus a different map type, so it is copied
  // through its iterators.
  return {online_.begin(), online_.end()};
}

std::shared_ptr<ReplyWaiter> App::registerWaiter(const std::string& id, std::string device) {
  auto w = std::make_shared<ReplyWaiter>();
  std::lock_guard lk(mu_);
  // There is one waiter per id. Whoever holds a replaced mailbox can still read what is in it, but
  // new answers go to this one.
  waiters_[id] = Waiter{w, std::move(device)};
  return w;
}

void App::unregisterWaiter(const std::string& id) {
  std::lock_guard lk(mu_);
  waiters_.erase(id);
}

void App::deliverToWaiter(const std::string& id, std::string type, std::string to, std::string from,
                          json::Value body) {
  // The shared pointer lets the push happen outside the lock, even if the waiter is unregistered
  // in between. A waiter for device "A" gets nothing from "B", while an empty sender passes.
  std::shared_ptr<ReplyWaiter> w;
  {
    std::lock_guard lk(mu_);
    auto it = waiters_.find(id);
    // An answer from a device other than the one asked is not its answer.
    if (it != waiters_.end() && (from.empty() || it->second.device.empty() || it->second.device == from)) {
      w = it->second.box;
    }
  }
  if (!w) return;
  (void)w->TryPush(protocol::Envelope{std::move(type), std::move(to), std::move(from), std::move(body)});
}

EngineLinks App::ownEngineLinks() {
  // The engine belongs to this object, so its links may hold it by pointer.
  EngineLinks l;
  l.transfers = transfers_;
  l.vumoHas = [this](std::string_view id, std::string_view word) { return vumoHas(id, word); };
  l.hasFeatures = [this](std::string_view id) { return hasFeatures(id); };
  l.awaitFeature = [this](std::string id, std::string word) {
    return awaitFeature(std::move(id), std::move(word));
  };
  l.touch = [this](const std::string& id) { direct_->touch(id); };
  l.wakeVumo = [this](const std::string& id) { wakeVumo(id); };
  l.send = [this](protocol::Envelope env) { return sendEnvelope(std::move(env)); };
  // The folder of an upload into another device's share; that device checks
  // the share itself.
  l.cleanDestDir = [](const std::string& dir) { return CleanDestDir(dir); };
  l.jobCanceledByUser = [this](const Job& j) { backup_->JobCanceledByUser(j); };
  l.askMaxPipes = [this](std::function<void(std::int64_t)> done) {
    // Without an executor the task is dropped before its body runs, so the answer 0 is given here
    // instead. The task received its own copy of done, which leaves this one usable.
    if (!spawn("relay pipe limit", askMaxPipes(done))) done(0);
  };
  return l;
}

asio::awaitable<void> App::askMaxPipes(std::function<void(std::int64_t)> done) {
  Result<protocol::RelayInfo> info = co_await relay_->Info(taskContext(), settings_->Get().server_url);
  // A failed request and a relay that announces no limits both give 0, so the caller is answered
  // either way.
  done(info && info->limits ? info->limits->max_pipes : 0);
}

asio::awaitable<Status> App::sendEnvelope(protocol::Envelope env) {
  Status st = co_await relay_->Send(taskContext(), std::move(env));
  co_return st;
}

std::string_view App::message(std::string_view key) const {
  return MessageText(key, settings_->Get().language);
}

runtime::Context App::taskContext() const {
  std::lock_guard lk(mu_);
  if (ctx_) return *ctx_;
  // Before Run there is no program context; this root lets a call go ahead, but nothing cancels it
  // at shutdown.
  return runtime::Context::Root(*clock_);
}

bool App::spawn(std::string name, asio::awaitable<void> task) {
  asio::any_io_executor ex;
  {
    std::lock_guard lk(mu_);
    ex = ex_;
  }
  // The executor is empty until Run sets it. The task is then destroyed without having started,
  // and the caller learns of it only through the false.
  if (!ex) return false;
  runtime::Spawn(ex, std::move(name), KeepTask(shared_from_this(), std::move(task)));
  return true;
}

}  // namespace vumo::app
