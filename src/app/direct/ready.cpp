/*
 * Keeps direct links open, or being opened, for devices in recent use. The loop sleeps until its
 * regular tick, an earlier due time or a notification, and each round then picks the devices whose
 * next attempt is due. Each attempt started gets a waiter, which writes the outcome back into the
 * per-device state and wakes the loop; that state decides when the device is tried again. Incoming
 * requests and local demand can start an attempt outside the rounds. One mutex guards the device
 * states, the switch times and the loop's context, and links_ is called only while it is free.
 */
#include "app/direct/ready.hpp"

#include <algorithm>
#include <random>
#include <vector>

#include "app/pipe/reasons.hpp"
#include "runtime/executor.hpp"

namespace vumo::app::direct {

namespace asio = boost::asio;
using runtime::Context;
using runtime::Duration;
using runtime::SteadyTime;

// Doubles from one second: 0 failures give 1 s, 1 gives 2 s, 3 give 8 s, up to the cap. Clamping
// the exponent at 12 keeps the shift in range however many failures pile up.
runtime::Duration readyBackoff(int fails) {
  const Duration d = std::chrono::seconds(1) * (std::int64_t{1} << std::clamp(fails, 0, 12));
  return std::min(d, kBackoffCap);
}

// clock_ is initialised from d_ and links_, so both must stay declared before it in the class.
Readiness::Readiness(std::shared_ptr<MuxLinks> links, ReadyDeps deps)
    : links_(std::move(links)), d_(std::move(deps)), clock_(d_.clock ? *d_.clock : links_->clock()) {}

Duration Readiness::jitter(Duration most) {
  // An injected jitter is clamped to the same range, zero to most, that the random one draws from.
  if (d_.jitter) return std::clamp(d_.jitter(most), Duration::zero(), most);
  static thread_local std::mt19937_64 gen{std::random_device{}()};
  std::uniform_int_distribution<Duration::rep> dist(0, most.count());
  return Duration(dist(gen));
}

std::optional<readyState> Readiness::state(const std::string& id) {
  std::lock_guard lk(mu_);
  // Uses find, because indexing would create a state for an unknown device.
  auto it = ready_.find(id);
  if (it == ready_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> Readiness::readyIds() {
  std::vector<std::string> out;
  std::lock_guard lk(mu_);
  for (const auto& [id, s] : ready_) out.push_back(id);
  return out;
}

// Call with mu_ held. Attempts all count, but links only for devices with a state: two attempts
// and three links, one of them to a known device, make 3.
std::size_t Readiness::busyLocked(const BusyView& v) {
  std::size_t n = v.establishing.size();
  for (const std::string& id : v.links) {
    if (ready_.count(id)) ++n;
  }
  return n;
}

void Readiness::touch(const std::string& id) {
  const SteadyTime now = clock_.Now();
  bool wake = false;
  {
    std::lock_guard lk(mu_);
    readyState& s = ready_[id];
    // A new state counts as touched long ago.
    wake = !s.touched || now - *s.touched > kTouchWake;
    s.touched = now;
  }
  // Only a touch after a pause longer than kTouchWake wakes the loop, so steady traffic does not
  // cause a round each time.
  if (wake) wake_.Notify();
}

void Readiness::readyReset(const std::string& id) {
  {
    std::lock_guard lk(mu_);
    readyState& s = ready_[id];
    s.fails = 0;
    // The zero time lies in the past, so the device is due in the next round.
    s.next = SteadyTime{};
    // An attempt still running took the old number and will find that it differs, so its failure
    // is not counted.
    ++s.gen;
  }
  wake_.Notify();
}

void Readiness::readyDown(const std::string& id) {
  const SteadyTime now = clock_.Now();
  {
    std::lock_guard lk(mu_);
    readyState& s = ready_[id];
    s.fails = 0;
    s.next = now + kAfterClose;
    // Forgets how long the device has been wanted, so the other end gets its full lead time again.
    s.wantedSince = SteadyTime{};
  }
  wake_.Notify();
}

asio::awaitable<void> Readiness::readyLoop(Context ctx) {
  auto self = shared_from_this();
  {
    std::lock_guard lk(mu_);
    // Stored before the first round, because the waiters of the attempts end with this context.
    run_ = ctx;
  }
  SteadyTime tick = clock_.Now() + kReadyRound;
  for (;;) {
    // A device whose next attempt falls due before the tick (one second
    // after its link closed, say) gets its round then, not at the tick.
    const SteadyTime until = std::min(tick, dueBefore(tick));
    Result<bool> woken = co_await wake_.WaitUntil(ctx, until);
    if (!woken.ok()) co_return;
    // The tick moves on only when it has itself been reached. A notification or an earlier due
    // time leaves it in place, so frequent wakes cannot postpone the regular round.
    if (!*woken && until == tick) tick += kReadyRound;
    // A round that fell far behind (a suspended machine) starts afresh.
    if (tick <= clock_.Now()) tick = clock_.Now() + kReadyRound;
    readyRound();
  }
}

SteadyTime Readiness::dueBefore(SteadyTime limit) {
  const SteadyTime now = clock_.Now();
  std::lock_guard lk(mu_);
  for (const auto& [id, s] : ready_) {
    const bool in_use = s.touched && now - *s.touched <= kInUse;
    // Only times still ahead count. A device already overdue but held back in the last round would
    // otherwise make the wait end at once, again and again.
    if (in_use && s.next > now && s.next < limit) limit = s.next;
  }
  return limit;
}

// The comparison is strict, so at most one of two devices yields: between "a" and "b" it is "b".
bool Readiness::yieldsTo(const std::string& id) { return links_->ownID() > id && d_.syncs(id); }

void Readiness::readyRound() {
  if (!d_.listening()) return;
  struct want {
    std::string id;
    SteadyTime touched;
    SteadyTime since;
    bool fresh;
  };
  const SteadyTime now = clock_.Now();
  // A snapshot that may age during the round; establishFor has the final say on whether an attempt
  // starts.
  const BusyView view = links_->busy();
  std::vector<want> wants;
  std::size_t busy = 0;
  {
    std::lock_guard lk(mu_);
    busy = busyLocked(view);
    for (auto it = ready_.begin(); it != ready_.end();) {
      readyState& s = it->second;
      const std::string& id = it->first;
      const bool has_link = view.links.count(id) > 0;
      const bool linked_or_busy = has_link || view.establishing.count(id) > 0;
      const bool in_use = s.touched && now - *s.touched <= kInUse;
      if (in_use && !linked_or_busy && s.next <= now) {
        // Set once and kept over later rounds, as the lead time is measured from it.
        if (s.wantedSince == SteadyTime{}) s.wantedSince = now;
        wants.push_back({id, *s.touched, s.wantedSince, s.fails == 0});
      } else if (!in_use && !has_link && s.fails == 0) {
        // States with failures are kept even when unused, so that a device coming back does not
        // escape its backoff.
        it = ready_.erase(it);
        continue;
      }
      ++it;
    }
  }
  // Slots are limited, so the most recently used devices go first.
  std::stable_sort(wants.begin(), wants.end(),
                   [](const want& a, const want& b) { return a.touched > b.touched; });
  for (const want& w : wants) {
    if (busy >= kMaxBusy) break;
    if (!d_.capable(w.id)) continue;
    // An attempt that only one of the two devices punches leaves state in
    // the translators that fails the next ones for minutes.
    if (d_.settled && !d_.settled(w.id)) continue;
    // The other device is expected to lead for a while.
    if (w.fresh && now - w.since < kLeadWait && yieldsTo(w.id)) continue;
    prepareMux(w.id, true);
    ++busy;
  }
}

void Readiness::prepareMux(const std::string& id, bool announce) {
  std::uint64_t gen = 0;
  Context until = Context::Background();
  {
    std::lock_guard lk(mu_);
    until = run_;
    // Read before the attempt starts, so a reset at any moment after this is noticed by the
    // waiter.
    gen = ready_[id].gen;
  }
  EstablishFor e = links_->establishFor(id, true);
  // A live session needs no attempt, and one already running has its waiter from whoever started
  // it.
  if (e.sess || !e.started) return;
  auto self = shared_from_this();
  if (announce) runtime::Spawn(links_->executor(), "direct link announce", announceMux(id));
  // Everything is passed as a parameter, which the coroutine frame copies. Captures would die with
  // the lambda when prepareMux returns, while the coroutine is still waiting.
  auto waiter = [](std::shared_ptr<Readiness> me, std::string device, std::shared_ptr<muxEstablish> est,
                   Context ends, std::uint64_t began) -> asio::awaitable<void> {
    Status waited = co_await est->done.Wait(ends);
    // The loop's context ended first, so there is no outcome to record.
    if (!waited.ok()) co_return;
    Duration delay{};
    bool failed = false;
    bool stale = false;
    {
      std::lock_guard lk(me->mu_);
      readyState& s = me->ready_[device];
      if (est->sess) {
        s.fails = 0;
        s.wantedSince = SteadyTime{};
      } else if (s.gen != began) {
        // Made with addresses that have changed since: the next attempt,
        // with the new ones, follows at once.
        stale = true;
      } else {
        failed = true;
        ++s.fails;
        // The count has already gone up, so the first failure waits 2 s plus at most 0.5 s of
        // jitter, before any cap.
        const Duration backoff = readyBackoff(s.fails);
        delay = backoff + me->jitter(backoff / 4);
      }
    }
    if (stale) {
      me->links_->log().Info("direct link not ready",
                             {{"vumo", device}, {"reason", est->why}, {"retry", "0s"}});
      me->wake_.Notify();
      co_return;
    }
    if (!failed) co_return;
    if (me->yieldsTo(device)) delay += kYieldExtra;
    {
      std::lock_guard lk(me->mu_);
      // Looked up afresh, because the lock was released in between and the entry may have gone.
      me->ready_[device].next = me->clock_.Now() + delay;
    }
    const auto secs = std::chrono::round<std::chrono::seconds>(delay).count();
    me->links_->log().Info("direct link not ready",
                           {{"vumo", device}, {"reason", est->why}, {"retry", std::to_string(secs) + "s"}});
    if (!est->why.empty() && me->d_.noteRelay(device, est->why)) me->d_.changed();
    me->wake_.Notify();
  };
  runtime::Spawn(links_->executor(), "direct link ready wait", waiter(self, id, e.pending, until, gen));
}

asio::awaitable<void> Readiness::announceMux(std::string id) {
  auto self = shared_from_this();
  // The attempt goes on without the announcement, both here and when sending fails.
  if (!d_.syncs(id)) co_return;
  Status sent = co_await d_.announce(id);
  if (!sent.ok()) {
    links_->log().Info("failed to ask for the direct link", {{"vumo", id}, {"error", sent.error()}});
    co_return;
  }
  links_->log().Info("asking the vumo to open the direct link now", {{"vumo", id}});
}

asio::awaitable<void> Readiness::handleDirectOpen(std::string id) {
  auto self = shared_from_this();
  if (!d_.linked(id)) co_return;
  touch(id);
  if (!d_.usable(id)) co_return;
  const SteadyTime now = clock_.Now();
  const BusyView view = links_->busy();
  {
    std::lock_guard lk(mu_);
    readyState& s = ready_[id];
    const bool busy = view.links.count(id) > 0 || view.establishing.count(id) > 0;
    const bool full = !busy && busyLocked(view) >= kMaxBusy;
    // Backoff is not consulted, unlike in wantMux: the other device is dialling now, and an
    // attempt needs both ends at once. Only the join spacing limits repeats.
    if (busy || full || (s.joined && now - *s.joined < kJoinSpacing)) co_return;
    // Set under the same lock as the check, so two requests arriving together cannot both join.
    s.joined = now;
  }
  links_->log().Info("joining the direct link the vumo is opening", {{"vumo", id}});
  // Not announced back, or the two devices would keep asking each other.
  prepareMux(id, false);
}

void Readiness::wantMux(const std::string& id) {
  touch(id);
  if (!d_.usable(id)) return;
  const SteadyTime now = clock_.Now();
  const BusyView view = links_->busy();
  {
    std::lock_guard lk(mu_);
    readyState& s = ready_[id];
    // Needs a failure as well as a future time, so the short pause after a closed link does not
    // hold up a real demand.
    const bool backing_off = s.fails > 0 && now < s.next;
    const bool busy = view.links.count(id) > 0 || view.establishing.count(id) > 0;
    const bool full = !busy && busyLocked(view) >= kMaxBusy;
    if (backing_off || full) return;
  }
  prepareMux(id, false);
}

asio::awaitable<void> Readiness::watchRelayPipe(Context ctx, std::string id, std::int64_t total,
                                                std::function<std::int64_t()> progress,
                                                std::function<void()> switch_to_direct) {
  auto self = shared_from_this();
  for (;;) {
    // Taken before the checks, so a link that starts during them still
    // ends the wait at once.
    std::shared_ptr<runtime::Event> up = links_->upChan();
    // What counts is the part still to be sent; without a progress function the whole total does.
    if (switch_to_direct && links_->liveSession(id) && total - (progress ? progress() : 0) >= kSwitchLeast) {
      bool go = false;
      {
        const SteadyTime now = clock_.Now();
        std::lock_guard lk(mu_);
        auto it = switch_at_.find(id);
        if (it == switch_at_.end() || now - it->second >= kSwitchSpacing) {
          // Shared by all transfers with the device, so when several are running only one switches
          // per spacing.
          switch_at_[id] = now;
          go = true;
        }
      }
      if (go) {
        links_->log().Info("switching a transfer to the direct link", {{"vumo", id}});
        switch_to_direct();
        co_return;
      }
    }
    Result<bool> came = co_await up->WaitUntil(ctx, clock_.Now() + kRelayWatchTick);
    if (!came.ok()) co_return;
    // Only a full tick without a new link records the relay path; a link coming up goes straight
    // back to the checks.
    if (!*came && d_.setPath(id, std::string(pipe::kPathRelay))) d_.changed();
  }
}

}  // namespace vumo::app::direct
