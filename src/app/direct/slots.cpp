/*
 * Brings together the connections of a direct attempt and lets both ends agree on one of them.
 * Connections come in through offer under a key and a role: they join the running slot, wait
 * parked until open creates one, or are turned away. One end then runs proposeDirect, which sends
 * a "use" message and waits for the verdict; the other runs awaitDirect, which answers the
 * candidates in parallel. The slot and parking tables and the slots' flags are guarded by mu_,
 * while closing sockets and waking waiters happen after it is released. finish ends a slot exactly
 * once, and its result tells competing tasks who decided.
 */
#include "app/direct/slots.hpp"

#include <algorithm>

#include "json/json.hpp"
#include "protocol/direct.hpp"
#include "runtime/executor.hpp"
#include "runtime/timer.hpp"

namespace vumo::app::direct {

namespace asio = boost::asio;

namespace {

// Keys with this prefix are treated differently in offer once their slot has ended: new
// connections are parked for the next attempt instead of declined.
const std::string kMuxPrefix = "vumo-mux-link|";

// Closes without giving a reason, unlike declineConn, whose reason makes the awaiting end abort
// its whole attempt.
void Drop(const runtime::WsConnPtr& ws) {
  if (ws) ws->CloseNow();
}

Error Aborted() { return Error("direct_aborted"); }

}  // namespace

namespace {

asio::awaitable<void> Later(std::shared_ptr<DirectSlots> slots, runtime::Context life, runtime::Duration wait,
                            std::function<void(DirectSlots&)> then) {
  // The sleep fails when life_ ends, and the action is then skipped. The shared pointer keeps the
  // object alive until the timer is through.
  Status slept = co_await runtime::Sleep(life, wait);
  if (slept.ok()) then(*slots);
  co_return;
}

asio::awaitable<void> Decline(runtime::WsConnPtr conn) {
  // Uses the background context, so the end of life_ does not cancel the close before the reason
  // is sent.
  const runtime::Context ctx = runtime::Context::Background();
  (void)co_await conn->Close(ctx, runtime::kClosePolicy, kDeclinedReason);
}

}  // namespace

void DirectSlots::later(runtime::Duration d, std::string name, std::function<void(DirectSlots&)> fn) {
  runtime::Spawn(ex_, std::move(name), Later(shared_from_this(), life_, d, std::move(fn)));
}

void DirectSlots::declineConn(const runtime::WsConnPtr& ws) {
  if (!ws) return;
  runtime::Spawn(ex_, "direct decline", Decline(ws));
}

// The caller holds mu_, and the cancel callbacks run under it, so they must not call methods of
// this class that lock.
void DirectSlots::abortLocked(DirectSlot& slot) {
  if (slot.aborted) return;
  slot.aborted = true;
  // The callbacks only cancel the waits of this slot's exchange.
  slot.abort.Cancel(Aborted());
}

SlotPtr DirectSlots::open(const std::string& key, std::string_view role) {
  auto slot = std::make_shared<DirectSlot>(key, std::string(role));
  std::vector<runtime::WsConnPtr> drop;
  {
    std::lock_guard lk(mu_);
    // A newer attempt replaces an unfinished one under the same key; the old one's waits end at
    // once instead of running to their timeouts.
    if (auto it = slots_.find(key); it != slots_.end() && !it->second->done) abortLocked(*it->second);
    if (auto it = parked_.find(key); it != parked_.end()) {
      for (auto& p : it->second) {
        // An accepted connection is stored twice: in `candidates` for the exchange to pop, and in
        // `conns` so that finish can close those not chosen. Parked ones with another role, or for
        // which the queue has no room, are dropped.
        if (p.role == role && slot->candidates.TryPush(p.conn)) {
          slot->conns.push_back(std::move(p.conn));
        } else {
          drop.push_back(std::move(p.conn.ws));
        }
      }
      parked_.erase(it);
    }
    // Done under the same lock as emptying the parking list, so a concurrent offer either parks
    // before this or finds the new slot; no connection falls between the two.
    slots_[key] = slot;
  }
  for (auto& ws : drop) Drop(ws);
  if (!slot->conns.empty()) slot->wake.Notify();
  return slot;
}

void DirectSlots::abortSlot(const SlotPtr& slot) {
  std::lock_guard lk(mu_);
  abortLocked(*slot);
}

void DirectSlots::skip(const std::string& key, std::string_view role) {
  SlotPtr slot = open(key, role);
  std::vector<PathConn> took;
  {
    // An offer may have queued another connection since open released the lock; taking the list
    // here catches that one too. Later ones are declined by offer because `skipped` is set.
    std::lock_guard lk(mu_);
    slot->done = true;
    slot->skipped = true;
    took = std::move(slot->conns);
    slot->conns.clear();
  }
  while (slot->candidates.TryPop()) {
  }
  for (auto& c : took) declineConn(c.ws);
  retireLater(slot);
}

void DirectSlots::retireLater(const SlotPtr& slot) {
  std::weak_ptr<DirectSlot> weak = slot;
  std::string key = slot->key;
  later(times_.retire, "direct slot retire", [weak, key](DirectSlots& self) {
    std::lock_guard lk(self.mu_);
    auto it = self.slots_.find(key);
    // Only this very slot is removed. If open has put a newer one under the key meanwhile, the
    // pointers differ and it stays.
    if (it != self.slots_.end() && it->second == weak.lock()) self.slots_.erase(it);
  });
}

void DirectSlots::offer(const std::string& key, std::string_view role, PathConn conn) {
  // The outcome is chosen under the lock and carried out after it. It starts as a drop, which
  // remains the result when the slot's queue or the parking list is full.
  enum { kDrop, kDecline, kQueued, kParked } what = kDrop;
  SlotPtr slot;
  {
    std::lock_guard lk(mu_);
    auto it = slots_.find(key);
    if (it != slots_.end()) slot = it->second;
    if (slot && slot->role != role) {
      // For example, once a slot has ended without being skipped, a late connection for
      // "vumo-mux-link|x" goes on to the parking branch, while one for a key without the prefix is
      // declined here.
      what = kDrop;
    } else if (slot && slot->done && (slot->skipped || !key.starts_with(kMuxPrefix))) {
      what = kDecline;
    } else if (slot && !slot->done) {
      if (slot->candidates.TryPush(conn)) {
        slot->conns.push_back(conn);
        what = kQueued;
      }
    } else {
      // No slot (or the ended slot of a mux link, which a new link attempt
      // may still take).
      auto& list = parked_[key];
      if (list.size() < kMaxParked) {
        list.push_back(Parked{std::string(role), conn});
        what = kParked;
      }
    }
  }
  switch (what) {
    case kDrop:
      Drop(conn.ws);
      break;
    case kDecline:
      declineConn(conn.ws);
      break;
    case kQueued:
      slot->wake.Notify();
      break;
    case kParked: {
      runtime::WsConnPtr ws = conn.ws;
      // Only the socket is captured, since its pointer identifies the parked entry when the timer
      // fires.
      later(times_.parked, "direct park expire", [key, ws](DirectSlots& self) { self.expire(key, ws); });
      break;
    }
  }
}

void DirectSlots::expire(const std::string& key, const runtime::WsConnPtr& ws) {
  bool found = false;
  {
    std::lock_guard lk(mu_);
    auto it = parked_.find(key);
    // Not finding the entry means that open has taken or dropped the connection, so it is no
    // longer this timer's to close.
    if (it == parked_.end()) return;
    auto& list = it->second;
    auto p = std::find_if(list.begin(), list.end(), [&](const Parked& x) { return x.conn.ws == ws; });
    if (p != list.end()) {
      list.erase(p);
      found = true;
    }
    if (list.empty()) parked_.erase(it);
  }
  if (found) declineConn(ws);
}

// The first caller wins and closes all connections except `keep`; with a null `keep` it closes
// them all. False means that the slot had already ended and nothing was changed.
bool DirectSlots::finish(const SlotPtr& slot, const runtime::WsConnPtr& keep) {
  std::vector<PathConn> drop;
  {
    std::lock_guard lk(mu_);
    if (slot->done) return false;
    slot->done = true;
    for (auto& c : slot->conns) {
      if (c.ws != keep) drop.push_back(c);
    }
  }
  for (auto& c : drop) Drop(c.ws);
  retireLater(slot);
  return true;
}

bool DirectSlots::reached(const SlotPtr& slot) {
  std::lock_guard lk(mu_);
  // Popped connections stay in `conns`, so this remains true after a candidate has been taken for
  // its exchange or has failed.
  return !slot->conns.empty();
}

bool DirectSlots::unreachable(const SlotPtr& slot) {
  std::lock_guard lk(mu_);
  return slot->conns.empty() && !slot->busy;
}

void DirectSlots::markBusy(const SlotPtr& slot) {
  std::lock_guard lk(mu_);
  slot->busy = true;
}

void DirectSlots::noteReason(const SlotPtr& slot, std::string_view text) {
  std::lock_guard lk(mu_);
  // Each text is kept once, in order of first appearance: "declined", "tls_required", "declined"
  // is reported as "declined,tls_required".
  if (std::find(slot->reasons.begin(), slot->reasons.end(), text) == slot->reasons.end())
    slot->reasons.emplace_back(text);
}

std::string DirectSlots::reasonOf(const SlotPtr& slot) {
  std::lock_guard lk(mu_);
  if (slot->reasons.empty()) return "timeout";
  std::string out;
  for (const auto& r : slot->reasons) {
    if (!out.empty()) out += ",";
    out += r;
  }
  return out;
}

bool DirectSlots::hasSlot(const std::string& key) {
  std::lock_guard lk(mu_);
  return slots_.count(key) != 0;
}

std::size_t DirectSlots::parkedCount(const std::string& key) {
  std::lock_guard lk(mu_);
  auto it = parked_.find(key);
  return it == parked_.end() ? 0 : it->second.size();
}

asio::awaitable<std::optional<PathConn>> DirectSlots::proposeDirect(runtime::Context ctx, SlotPtr slot) {
  // Created once outside the loop, so it limits the waiting for all candidates together, not for
  // each one.
  const runtime::Context wait = ctx.WithTimeout(times_.propose_wait);
  auto reg = slot->abort.OnCancel([wait](const Error&) { wait.Cancel(Aborted()); });
  for (;;) {
    Result<PathConn> next = co_await slot->candidates.Pop(wait);
    if (!next) {
      finish(slot, nullptr);
      co_return std::nullopt;
    }
    PathConn conn = std::move(*next);
    // Derived from ctx and not from `wait`, so an exchange begun just before the wait runs out
    // still gets its full time.
    const runtime::Context within = ctx.WithTimeout(times_.exchange);
    const std::string use = json::EncodeCompact(protocol::DirectUse{true});
    Status wrote = co_await conn.ws->WriteText(within, use);
    if (!wrote.ok()) {
      Drop(conn.ws);
      // The proposal could not be sent, so the next candidate may be tried. Once it has been sent,
      // the other end may already have chosen this connection, so any missing, malformed or
      // negative verdict below ends the attempt.
      continue;
    }
    Bytes buf;
    Result<runtime::WsType> got = co_await conn.ws->ReadWhole(within, buf);
    bool ok = false;
    if (got && *got == runtime::WsType::kText) {
      auto verdict = json::Decode<protocol::DirectVerdict>(std::string(buf.begin(), buf.end()));
      ok = verdict && verdict->ok;
    }
    if (ok) {
      finish(slot, conn.ws);
      co_return conn;
    }
    Drop(conn.ws);
    noteReason(slot, "declined");
    finish(slot, nullptr);
    co_return std::nullopt;
  }
}

asio::awaitable<std::optional<PathConn>> DirectSlots::awaitDirect(runtime::Context ctx, SlotPtr slot) {
  auto chosen = std::make_shared<Chosen>();
  const runtime::SteadyTime began = ctx.clock().Now();
  const runtime::Context whole = ctx.WithTimeout(times_.give_up);
  auto reg = slot->abort.OnCancel([whole](const Error&) { whole.Cancel(Aborted()); });
  auto self = shared_from_this();
  const runtime::SteadyTime first_by = began + times_.first_conn;
  for (;;) {
    while (auto c = slot->candidates.TryPop()) {
      // Each candidate gets its own task, so a silent connection does not hold up the others; the
      // first to get through finish is chosen.
      runtime::Spawn(ex_, "direct answer", self->answerDirect(slot, std::move(*c), chosen));
    }
    if (auto v = chosen->TryPop()) co_return std::move(*v);
    if (whole.Cancelled()) break;
    const bool early = ctx.clock().Now() < first_by;
    // With first_conn at 2 s, an attempt begun at 10 s gives up at 12 s if nothing has arrived;
    // otherwise it goes on until `whole` ends.
    if (!early && !reached(slot)) break;
    // Until the 2 s mark (to check that something arrived), else until a
    // wake or the end of `whole`.
    if (early) {
      (void)co_await slot->wake.WaitUntil(whole, first_by);
    } else {
      (void)co_await slot->wake.Wait(whole);
    }
  }
  // True means that no answer task had chosen a connection, and from here on none can.
  if (finish(slot, nullptr)) co_return std::nullopt;
  // A connection was chosen meanwhile: its verdict is on the way, bounded
  // by its own write limit.
  const runtime::Context bounded = life_.WithTimeout(times_.write_verdict + times_.exchange);
  // Waits under life_ because `whole` may already be over. An empty value means that the chosen
  // connection failed while its verdict was being written.
  Result<std::optional<PathConn>> v = co_await chosen->Pop(bounded);
  if (!v) co_return std::nullopt;
  co_return std::move(*v);
}

asio::awaitable<void> DirectSlots::answerDirect(SlotPtr slot, PathConn conn, std::shared_ptr<Chosen> chosen) {
  auto self = shared_from_this();
  const runtime::Context read_ctx = life_.WithTimeout(times_.read_use);
  Bytes buf;
  Result<runtime::WsType> got = co_await conn.ws->ReadWhole(read_ctx, buf);
  if (!got) {
    auto close = conn.ws->PeerClose();
    if (close && close->reason == kDeclinedReason) {
      noteReason(slot, "declined");
      // The other end has skipped this attempt, so waiting for further candidates is pointless;
      // the abort cancels awaitDirect's wait.
      abortSlot(slot);
    }
    Drop(conn.ws);
    co_return;
  }
  bool use = false;
  if (*got == runtime::WsType::kText) {
    auto u = json::Decode<protocol::DirectUse>(std::string(buf.begin(), buf.end()));
    use = u && u->use;
  }
  if (!use) {
    Drop(conn.ws);
    co_return;
  }
  // The slot is claimed before the verdict is written, so at most one connection is ever told yes.
  if (finish(slot, conn.ws)) {
    const runtime::Context write_ctx = life_.WithTimeout(times_.write_verdict);
    const std::string yes = json::EncodeCompact(protocol::DirectVerdict{true});
    Status wrote = co_await conn.ws->WriteText(write_ctx, yes);
    if (wrote.ok()) {
      chosen->TryPush(std::move(conn));
    } else {
      Drop(conn.ws);
      // An empty result is pushed as well, or awaitDirect would wait for its full time limit. The
      // wake must follow the push, because the woken loop looks into `chosen` right away.
      chosen->TryPush(std::nullopt);
    }
    slot->wake.Notify();
    co_return;
  }
  const runtime::Context write_ctx = life_.WithTimeout(times_.write_verdict);
  // The slot had already ended, through another connection or because awaitDirect gave up. The
  // result of the write is ignored, as the connection is dropped either way.
  const std::string no = json::EncodeCompact(protocol::DirectVerdict{false});
  (void)co_await conn.ws->WriteText(write_ctx, no);
  Drop(conn.ws);
}

}  // namespace vumo::app::direct
