/*
 * Keeps one multiplexed link per device and carries each pipe as a WebSocket on a stream of that
 * link. A pipe request first gets a live session, joining or starting an establishment whose
 * result is published through an event. The sending role then dials a stream, while the peer's
 * request handler and its local waiter meet in a rendezvous found by pipe and device. The waiter
 * writes the acknowledgement that completes the dial. The maps and the rendezvous flags are shared
 * under one mutex, which is released before sessions are killed, tasks are spawned or coroutines
 * suspend.
 */
#include "app/direct/mux_link.hpp"

#include <array>

#include "app/direct/handshake.hpp"
#include "app/mux/frame.hpp"
#include "app/mux/stream.hpp"
#include "app/mux/ws_carrier.hpp"
#include "app/pipe/reasons.hpp"
#include "runtime/any_stream.hpp"
#include "runtime/executor.hpp"
#include "runtime/ws_beast.hpp"

namespace vumo::app::direct {

namespace asio = boost::asio;
using runtime::Context;

namespace {

// Never resolved; the serving side does not look at it.
constexpr std::string_view kStreamHost = "vumo-link";

// Gives -1 for a character that is not a hex digit, so callers must test the sign before doing
// arithmetic with it.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Malformed escapes are kept as they stand instead of failing: "%2F" gives 2 * 16 + 15 = 47, which
// is "/", while "%4" at the end or "%zz" passes through unchanged.
std::string PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Both halves of a stream must build the same key to meet, so the serving and the waiting side
// both go through here.
std::string Key(const std::string& pipe, const std::string& id) { return pipe + "|" + id; }

}  // namespace

std::string queryValue(std::string_view target, std::string_view key) {
  const std::size_t q = target.find('?');
  if (q == std::string_view::npos) return "";
  std::string_view query = target.substr(q + 1);
  // A fragment is cut off first, otherwise it would end up in the last value.
  if (std::size_t hash = query.find('#'); hash != std::string_view::npos) query = query.substr(0, hash);
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    // The rest is advanced before the name is compared, so that the continue below moves on to the
    // next part.
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    const std::size_t eq = part.find('=');
    std::string_view name = part.substr(0, eq);
    if (PercentDecode(name) != key) continue;
    // A name without "=" yields "", the same result as an absent name, so callers cannot tell the
    // two apart.
    return eq == std::string_view::npos ? "" : PercentDecode(part.substr(eq + 1));
  }
  return "";
}

std::string queryEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: a negative char would be outside the range isalnum accepts and
  // would give a wrong table index below. For "/" (47) the two halves are 2 and 15, giving "%2F".
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

MuxLinks::MuxLinks(MuxLinkDeps deps) : d_(std::move(deps)) {}

// The caller must hold mu_. An entry may be present and yet dead, until its close callback removes
// it.
bool MuxLinks::aliveLocked(const std::string& id) {
  auto it = sessions_.find(id);
  return it != sessions_.end() && it->second->alive();
}

bool MuxLinks::liveSession(const std::string& id) {
  std::lock_guard lk(mu_);
  return aliveLocked(id);
}

// Returns the registered session even when it is no longer alive; liveSession makes the stricter
// test.
mux::MuxSessionPtr MuxLinks::session(const std::string& id) {
  std::lock_guard lk(mu_);
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second;
}

// Each event serves one link start only. Fetch it before checking for a link: a link started
// between the two steps then still sets the event held.
std::shared_ptr<runtime::Event> MuxLinks::upChan() {
  std::lock_guard lk(mu_);
  return up_;
}

// An id can be in both sets, since a new link is registered before its establishment is removed.
BusyView MuxLinks::busy() {
  BusyView v;
  std::lock_guard lk(mu_);
  for (const auto& [id, s] : sessions_) v.links.insert(id);
  for (const auto& [id, e] : estab_) v.establishing.insert(id);
  return v;
}

std::size_t MuxLinks::rendezvousCount() {
  std::lock_guard lk(mu_);
  return rendez_.size();
}

// Looking up and inserting happen under one lock, so simultaneous callers share a single
// establishment. When one is joined or a live link is found, `clear` has no effect.
EstablishFor MuxLinks::establishFor(const std::string& id, bool clear) {
  EstablishFor out;
  {
    std::lock_guard lk(mu_);
    if (aliveLocked(id)) {
      out.sess = sessions_[id];
      return out;
    }
    if (auto it = estab_.find(id); it != estab_.end()) {
      out.pending = it->second;
      return out;
    }
    out.pending = std::make_shared<muxEstablish>();
    out.started = true;
    estab_[id] = out.pending;
  }
  runtime::Spawn(d_.ex, "direct link establish", establishMux(id, out.pending, clear));
  return out;
}

asio::awaitable<void> MuxLinks::establishMux(std::string id, std::shared_ptr<muxEstablish> est, bool clear) {
  auto self = shared_from_this();
  if (clear) d_.clearFailure(id);
  // The establishment has a budget of its own: it goes on when whoever
  // asked for the link gives up.
  const Context budget = Context::Root(*d_.clock).WithTimeout(kEstablishBudget);
  // Both ends compare the same two ids and so get opposite roles: between "a1" and "b2", "a1"
  // sends and "b2" receives.
  const std::string role(d_.own_id < id ? pipe::kRoleSend : pipe::kRoleRecv);
  pipe::DirectPick pick = co_await d_.attempt(budget, std::string(kMuxLinkPipe), id, role);
  budget.Cancel();
  if (pick.conn) {
    est->sess = startMux(std::move(pick.conn), id, pick.path);
  } else {
    est->why = pick.reason.empty() ? std::string(pipe::kWhyFailed) : std::move(pick.reason);
  }
  {
    // Removed only after startMux has registered the link. In the reverse order a caller could
    // find neither and start a second establishment.
    std::lock_guard lk(mu_);
    if (auto it = estab_.find(id); it != estab_.end() && it->second == est) estab_.erase(it);
  }
  // Set last, because waiters read sess and why without the mutex once this event wakes them.
  est->done.Set();
}

mux::MuxSessionPtr MuxLinks::startMux(runtime::WsConnPtr ws, const std::string& id, const std::string& path) {
  ws->SetReadLimit(kLinkReadLimit);
  auto carrier = std::make_shared<mux::WsCarrier>(std::move(ws), kLinkReceiveBuffer);
  // The session holds this callback and the map holds the session, so a strong pointer here would
  // form a cycle that keeps all of them alive.
  std::weak_ptr<MuxLinks> weak = weak_from_this();
  auto on_close = [weak, id, path](const mux::MuxSessionPtr& s) {
    if (auto self = weak.lock()) self->onClose(s, id, path);
  };
  mux::MuxSessionPtr sess = mux::newMuxSession(d_.ex, carrier, id, path, d_.own_id < id, muxHandler(id),
                                               std::move(on_close), *d_.clock);
  mux::MuxSessionPtr previous;
  std::shared_ptr<runtime::Event> up;
  {
    std::lock_guard lk(mu_);
    if (auto it = sessions_.find(id); it != sessions_.end()) previous = it->second;
    sessions_[id] = sess;
    // Changed under the same lock as the map, so that the recorded path and the registered link
    // stay in step; onClose does likewise.
    if (pipe::PathView* p = paths()) {
      p->setPath(id, path);
      p->forgetRelay(id);
    }
    // Later callers of upChan get the fresh event, while those already waiting hold the old one,
    // which is set once the lock is released.
    up = std::exchange(up_, std::make_shared<runtime::Event>());
  }
  up->Set();
  // Registered first, so the device is never without an entry in between;
  // the old link's close callback finds the new one and leaves it alone.
  if (previous) previous->kill(Error(std::string(mux::kMuxClosed)));
  d_.log->Info("direct link opened", {{"vumo", id}, {"path", path}});
  // Started only after registration, so that a link closing at once is found in the map by
  // onClose.
  sess->start();
  d_.changed();
  return sess;
}

void MuxLinks::onClose(const mux::MuxSessionPtr& sess, const std::string& id, const std::string& path) {
  {
    std::lock_guard lk(mu_);
    // A replaced link also arrives here. The comparison then fails, and the newer link keeps its
    // entry and its recorded path.
    if (auto it = sessions_.find(id); it != sessions_.end() && it->second == sess) {
      sessions_.erase(it);
      if (pipe::PathView* p = paths()) p->forgetPath(id);
    }
  }
  d_.log->Info("direct link closed", {{"vumo", id}, {"path", path}});
  d_.linkDown(id);
  d_.changed();
}

void MuxLinks::killMuxSessions(const std::string& id, bool reset) {
  // The sessions are collected first and killed afterwards, because the close callback takes mu_
  // and erases from the map being walked. The shared pointers keep them alive meanwhile.
  std::vector<mux::MuxSessionPtr> doomed;
  {
    std::lock_guard lk(mu_);
    for (const auto& [device, s] : sessions_) {
      if (id.empty() || device == id) doomed.push_back(s);
    }
  }
  for (const auto& s : doomed) s->kill(Error(std::string(mux::kMuxClosed)), reset);
}

// The test runs with mu_ held, so it must not call methods of this class that take the mutex.
void MuxLinks::killLinksWhere(const std::function<bool(std::string_view path)>& which, bool reset) {
  std::vector<mux::MuxSessionPtr> doomed;
  {
    std::lock_guard lk(mu_);
    for (const auto& [device, s] : sessions_) {
      if (which(s->path())) doomed.push_back(s);
    }
  }
  for (const auto& s : doomed) s->kill(Error(std::string(mux::kMuxClosed)), reset);
}

asio::awaitable<std::pair<mux::MuxSessionPtr, std::string>> MuxLinks::muxSessionFor(Context ctx,
                                                                                    std::string id) {
  EstablishFor e = establishFor(id, false);
  if (e.sess) co_return std::pair{e.sess, std::string()};
  Status waited = co_await e.pending->done.Wait(ctx);
  // Only this caller's wait has ended; the establishment carries on and other waiters still get
  // its result.
  if (!waited.ok()) co_return std::pair{mux::MuxSessionPtr(), std::string(kWhyCanceled)};
  if (e.pending->sess) co_return std::pair{e.pending->sess, std::string()};
  co_return std::pair{mux::MuxSessionPtr(), e.pending->why};
}

// Whichever half comes first creates the rendezvous and the other finds it. The limit applies to
// new keys only: with 1024 entries a known key is still returned, while a new one gets null.
RendezvousPtr MuxLinks::parkStream(const std::string& key) {
  std::lock_guard lk(mu_);
  if (auto it = rendez_.find(key); it != rendez_.end()) return it->second;
  if (rendez_.size() >= kMaxRendezvous) return nullptr;
  auto r = std::make_shared<muxRendezvous>();
  rendez_[key] = r;
  return r;
}

void MuxLinks::dropStream(const std::string& key, const RendezvousPtr& r) {
  {
    std::lock_guard lk(mu_);
    // The key may by now belong to a later rendezvous, which must stay, hence the comparison of
    // pointers.
    if (auto it = rendez_.find(key); it != rendez_.end() && it->second == r) rendez_.erase(it);
  }
  if (std::optional<runtime::WsConnPtr> left = r->conn.TryPop()) (*left)->CloseNow();
}

// The handler holds a weak pointer for the same reason as the close callback, and takes a strong
// one for as long as a request is served.
mux::MuxHandler MuxLinks::muxHandler(const std::string& id) {
  std::weak_ptr<MuxLinks> weak = weak_from_this();
  return [weak, id](mux::MuxHttpExchange& x) -> asio::awaitable<void> {
    auto self = weak.lock();
    if (!self) co_return;
    co_await self->serveStream(id, x);
  };
}

asio::awaitable<void> MuxLinks::serveStream(std::string id, mux::MuxHttpExchange& x) {
  // The one route of a link's streams.
  const std::string_view target = x.request().target();
  if (x.request().method() != boost::beast::http::verb::get ||
      target.substr(0, target.find('?')) != kStreamTarget) {
    x.Reply(404, "404 page not found");
    co_return;
  }
  const std::string pipe_id = queryValue(target, "pipe");
  if (!validPipeName(pipe_id)) {
    x.Reply(400, "bad_pipe");
    co_return;
  }
  const std::string key = Key(pipe_id, id);
  RendezvousPtr r = parkStream(key);
  if (!r) {
    x.Reply(404, "no_waiter");
    co_return;
  }
  {
    std::lock_guard lk(mu_);
    // One request per rendezvous: a second one for the same key gets 409. The flag is tested and
    // set under one lock, so two requests cannot both pass.
    if (r->taken) {
      x.Reply(409, "stream_taken");
      co_return;
    }
    r->taken = true;
  }
  // There are three outcomes: an error ends the request without a reply, false means that no
  // waiter came within the limit and gives 404, and true goes on to the upgrade.
  Result<bool> armed = co_await r->ready.WaitUntil(x.ctx(), d_.clock->Now() + kRendezvousWait);
  if (!armed.ok()) {
    dropStream(key, r);
    co_return;
  }
  if (!*armed) {
    dropStream(key, r);
    x.Reply(404, "no_waiter");
    co_return;
  }
  // Upgraded only once a waiter is armed, so a dialler without a counterpart gets a plain HTTP
  // status instead of an open WebSocket.
  Result<runtime::WsConnPtr> ws = co_await x.Upgrade(kStreamReadLimit);
  if (!ws.ok()) co_return;
  (*ws)->SetReadLimit(kStreamReadLimit);
  if (x.ctx().Cancelled() || r->gone.IsSet()) {
    (*ws)->CloseNow();
  } else {
    // Room for one, and only this request took the rendezvous.
    (void)r->conn.TryPush(*ws);
  }
  // The waiter may give up between the check above and the push, and its own drop may already have
  // found the mailbox empty. Checking again closes a WebSocket that would otherwise lie there
  // unread.
  if (r->gone.IsSet()) dropStream(key, r);
}

asio::awaitable<runtime::WsConnPtr> MuxLinks::awaitStream(Context ctx, std::string id, std::string pipe_id) {
  const std::string key = Key(pipe_id, id);
  RendezvousPtr r = parkStream(key);
  if (!r) co_return nullptr;
  bool arm = false;
  {
    std::lock_guard lk(mu_);
    // Only the first waiter on a rendezvous sets the event; the flag is guarded by mu_.
    if (!r->armed) arm = r->armed = true;
  }
  if (arm) r->ready.Set();
  const Context wait = ctx.WithTimeout(kRendezvousWait);
  Result<runtime::WsConnPtr> got = co_await r->conn.Pop(wait);
  wait.Cancel();
  if (!got.ok()) {
    // Must come before the drop. A push then either happens early enough for dropStream to pop it,
    // or is followed by serveStream seeing `gone` and dropping it.
    r->finish();
    dropStream(key, r);
    co_return nullptr;
  }
  {
    // The entry is spent, as `taken` stays set. Removing it lets a later stream with the same key
    // start with a fresh rendezvous.
    std::lock_guard lk(mu_);
    if (auto it = rendez_.find(key); it != rendez_.end() && it->second == r) rendez_.erase(it);
  }
  runtime::WsConnPtr ws = std::move(*got);
  // Not derived from ctx, so the acknowledgement is bounded by its own limit and is not cut short
  // when the caller's context ends.
  const Context ack = Context::Root(*d_.clock).WithTimeout(kStreamAckWait);
  Status wrote = co_await ws->WriteText(ack, kStreamAck);
  if (!wrote.ok()) {
    ws->CloseNow();
    co_return nullptr;
  }
  co_return ws;
}

asio::awaitable<Result<runtime::WsConnPtr>> MuxLinks::dialStream(Context ctx, mux::MuxSessionPtr sess,
                                                                 std::string pipe_id) {
  Result<mux::MuxStreamPtr> opened = co_await sess->open();
  if (!opened.ok()) co_return opened.error();
  mux::MuxStreamPtr stream = std::move(*opened);
  // This budget is 4250 ms against the serving side's wait of 4000 ms, which leaves 250 ms for its
  // "no_waiter" reply to arrive before the dial times out.
  const Context dial = ctx.WithTimeout(kStreamDialBudget);
  runtime::WsClientOptions options;
  options.read_limit = kStreamReadLimit;
  runtime::WsDialResult r = co_await runtime::WsClientHandshake(
      dial, runtime::AnyStream(d_.ex, stream), std::string(kStreamHost),
      std::string(kStreamTarget) + "?pipe=" + queryEscape(pipe_id), options);
  // Must be read before Cancel, which would make the dial context look expired every time. It
  // separates this dial's own limit from a cancellation by the caller.
  const bool budget_over = dial.Cancelled() && !ctx.Cancelled();
  dial.Cancel();
  if (!r.ok()) {
    stream->Close();
    if (budget_over) co_return Error(std::string(pipe::kWhyTimeout), "stream dial budget ended");
    co_return r.error.value_or(Error("ws_dial_failed"));
  }
  runtime::WsConnPtr ws = std::move(r.conn);
  ws->SetReadLimit(kStreamReadLimit);
  const Context ack = ctx.WithTimeout(kStreamAckWait);
  std::array<std::uint8_t, 8> buf{};
  Result<runtime::WsMessage> m = co_await ws->Read(ack, MutByteView(buf.data(), buf.size()));
  ack.Cancel();
  // A successful upgrade is not enough: the stream counts as open only after a text message of
  // exactly "ok", which the waiter writes once it has taken the WebSocket.
  if (!m.ok() || m->type != runtime::WsType::kText ||
      std::string_view(reinterpret_cast<const char*>(m->data.data()), m->data.size()) != kStreamAck) {
    ws->CloseNow();
    stream->Close();
    co_return Error(std::string(kMuxNoAck));
  }
  co_return ws;
}

asio::awaitable<pipe::DirectPick> MuxLinks::muxPipe(Context ctx, std::string pipe_id, std::string id,
                                                    std::string role) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto [sess, why] = co_await muxSessionFor(ctx, id);
    if (!sess) co_return pipe::DirectPick{nullptr, "", why};
    if (role == pipe::kRoleSend) {
      Result<runtime::WsConnPtr> ws = co_await dialStream(ctx, sess, pipe_id);
      if (ws.ok()) co_return pipe::DirectPick{std::move(*ws), sess->path(), ""};
      // Sampled once, so that the retry decision and the reason reported below rest on the same
      // answer.
      const bool alive = sess->alive();
      // The link died under the dial: a new one is established once.
      if (!alive && attempt == 0 && !ctx.Cancelled()) continue;
      d_.log->Info("direct stream failed", {{"vumo", id}, {"error", ws.error().text()}});
      // A dead link outweighs the dial's own error. On a live link a spent dial budget is reported
      // as a timeout, and other errors, such as a 404 or a missing acknowledgement, as declined.
      std::string reason(!alive                             ? kWhyDirectLost
                         : ws.error().is(pipe::kWhyTimeout) ? pipe::kWhyTimeout
                                                            : pipe::kWhyDeclined);
      co_return pipe::DirectPick{nullptr, "", std::move(reason)};
    }
    runtime::WsConnPtr ws = co_await awaitStream(ctx, id, pipe_id);
    if (ws) co_return pipe::DirectPick{std::move(ws), sess->path(), ""};
    // Waiting again makes sense only when the link died. If it is alive, the peer did not come in
    // time, and the result is a timeout.
    if (sess->alive() || attempt == 1 || ctx.Cancelled()) break;
  }
  co_return pipe::DirectPick{nullptr, "", std::string(pipe::kWhyTimeout)};
}

std::string MuxLinks::VumoPathWithin(const std::string& id, runtime::Duration window) {
  std::lock_guard lk(mu_);
  // A dead link still in the map is passed over here, and the recorded path word decides instead.
  if (aliveLocked(id)) return sessions_[id]->path();
  pipe::PathView* p = paths();
  return p ? p->pathWithin(id, window) : "";
}

VumoLinkInfo linkView(pipe::PathView* p, bool has_link, const std::string& id) {
  VumoLinkInfo out;
  if (has_link) {
    out.kind = "direct";
  } else if (p) {
    const std::string word = p->pathWithin(id, pipe::kPathCurrent);
    if (word == pipe::kPathRelay) {
      out.kind = "relay";
    } else if (!word.empty()) {
      out.kind = "direct";
    }
  }
  // The relay reason is added to a "direct" kind too when one is recorded; without a kind it is
  // not looked up.
  if (out.kind.empty() || !p) return out;
  if (std::optional<pipe::Mark> why = p->relayWhy(id)) {
    out.reason = why->word;
    out.at = why->wall;
  }
  return out;
}

VumoLinkInfo MuxLinks::VumoLink(const std::string& id) {
  bool has_link = false;
  {
    std::lock_guard lk(mu_);
    // Counts an entry whether or not it is alive, so until its close callback runs a dead link
    // still shows as "direct" here, unlike in VumoPathWithin.
    has_link = sessions_.count(id) > 0;
  }
  return linkView(paths(), has_link, id);
}

}  // namespace vumo::app::direct
