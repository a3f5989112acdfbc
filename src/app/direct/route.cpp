/*
 * Opens direct connections to other devices for pipes and accepts the ones they open. An outgoing
 * attempt works out the device's addresses and ports, opens a slot, starts one dial per address
 * and waits on the slot; a dial that succeeds offers its connection there, and one that fails
 * leaves a reason. An incoming connection goes through the handshake in serveDirect and is offered
 * to a slot as well, so DirectSlots is where the two directions meet. The slots and links belong
 * to DirectLinkState, which may be absent, so it is looked up and tested before use.
 */
#include "app/direct/route.hpp"

#include "app/core/app.hpp"
#include "app/direct/punch.hpp"
#include "app/pipe/opener.hpp"
#include "app/pipe/reasons.hpp"
#include "runtime/executor.hpp"
#include "runtime/timer.hpp"

namespace vumo::app::direct {

namespace asio = boost::asio;

namespace {

// Zero and negative numbers count as no port: pipePorts then falls back to the first pair, and
// directTarget gives up on the device.
bool PortOk(int p) { return p >= 1 && p <= 65535; }

std::string Opposite(std::string_view role) { return role == "send" ? "recv" : "send"; }

// Dials without punching and names no local port, unlike dialPublic. Nothing is returned: the
// outcome reaches the waiting attempt only through the slot.
asio::awaitable<void> dialLAN(App* app, runtime::Context window, std::shared_ptr<DirectSlots> slots,
                              SlotPtr slot, IpAddr addr, int remote_port, std::string pipe,
                              DialTarget target) {
  DirectClient client;
  const std::string host = addr.Text();
  DialedDirect r = co_await dialDirect(window, app->identity(), host, remote_port, pipe, target, client);
  if (r.error) {
    slots->noteReason(slot, "lan:" + handshakeReason(*r.error));
    co_return;
  }
  slots->offer(slot->key, slot->role, PathConn{std::move(r.conn), std::string(kPathLan)});
}

// Gets a raw connection first and settles afterwards which end is the TLS client, since both ends
// may be reaching for each other at once. If the preamble makes this end the client, it does the
// handshake here and offers the result; otherwise the connection is handed to the local acceptor
// and comes back through serveDirect.
asio::awaitable<void> dialPublic(App* app, runtime::Context window, std::shared_ptr<DirectSlots> slots,
                                 SlotPtr slot, IpAddr addr, std::string path, DirectPorts ports,
                                 std::string pipe, DialTarget target) {
  std::function<void()> busy = [slots, slot, path] {
    slots->markBusy(slot);
    slots->noteReason(slot, path + ":port_busy");
  };
  const ReachDials dials;  // the real punch and plain dials
  Dialled conn = co_await reachTarget(window, ports.local, addr, ports.remote, busy, dials);
  if (!conn) {
    slots->noteReason(slot, path + ":unreachable");
    co_return;
  }
  // A window without a deadline would let a silent peer hold this task for ever, so kPreambleWait
  // bounds it; a window with one is used as it is.
  const runtime::Context bound = window.Deadline() ? window : window.WithTimeout(kPreambleWait);
  Result<bool> server = co_await dialerPreamble(bound, *conn);
  if (!server) {
    slots->noteReason(slot, path + ":preamble");
    boost::system::error_code ignored;
    conn->close(ignored);
    co_return;
  }
  if (*server) {
    // The other end runs the TLS client and the handshake over this
    // connection and arrives at this device's acceptor.
    DirectLinkState* state = DirectOf(*app);
    if (state) {
      state->handoffConn(std::move(*conn), ports.second);
    } else {
      boost::system::error_code ignored;
      conn->close(ignored);
    }
    co_return;
  }
  DirectClient client(std::move(*conn));
  const std::string host = addr.Text();
  DialedDirect r = co_await dialDirect(window, app->identity(), host, ports.remote, pipe, target, client);
  if (r.error) {
    slots->noteReason(slot, path + ":" + handshakeReason(*r.error));
    co_return;
  }
  slots->offer(slot->key, slot->role, PathConn{std::move(r.conn), path});
}

// Cancelling ctx ends the sleep with an error and leaves the connection alone. The close runs
// under Background because it makes the handshake fail, after which serveDirect cancels ctx.
asio::awaitable<void> Watchdog(runtime::Context ctx, runtime::Duration d, runtime::WsConnPtr ws) {
  Status slept = co_await runtime::Sleep(ctx, d);
  if (!slept.ok()) co_return;
  // A claim that did not come in time: refused the same way as a bad one.
  const runtime::Context closing = runtime::Context::Background();
  (void)co_await ws->Close(closing, runtime::kClosePolicy, kHandshakeInvalid);
}

class AppRoute final : public pipe::DirectRoute {
 public:
  explicit AppRoute(App& app) : app_(&app) {}

  bool muxUsable(const std::string& device_id) override {
    DirectLinkState* state = DirectOf(*app_);
    // The direct:: prefix is needed: without it the name would find this one-argument member.
    return state && state->links() && direct::muxUsable(*app_, device_id);
  }
  asio::awaitable<pipe::DirectPick> muxPipe(runtime::Context ctx, std::string pipe_id, std::string device_id,
                                            std::string role) override {
    DirectLinkState* state = DirectOf(*app_);
    std::shared_ptr<MuxLinks> links = state ? state->links() : nullptr;
    if (!links) co_return pipe::DirectPick{nullptr, "", std::string(pipe::kWhyFailed)};
    pipe::DirectPick pick =
        co_await links->muxPipe(std::move(ctx), std::move(pipe_id), std::move(device_id), std::move(role));
    co_return pick;
  }
  bool targetOk(const std::string& device_id, std::string_view role) override {
    return directTarget(*app_, device_id, role).ok;
  }
  void skip(const std::string& key, std::string_view role) override {
    if (auto slots = Slots()) slots->skip(key, role);
  }
  // The slot is opened before the dials start, as they report into it. The role decides which side
  // of the exchange this device plays: the sender proposes, the other awaits.
  asio::awaitable<pipe::AttemptEnd> attempt(runtime::Context ctx, std::string key, std::string pipe_id,
                                            std::string device_id, std::string role) override {
    std::shared_ptr<DirectSlots> slots = Slots();
    PipeTarget target = directTarget(*app_, device_id, role);
    if (!slots || !target.ok) co_return pipe::AttemptEnd{nullptr, "", std::string(pipe::kWhyFailed), false};
    SlotPtr slot = slots->open(key, role);
    const runtime::Context window = ctx.WithTimeout(slots->times().window);
    dialCandidates(*app_, window, slot, pipe_id, target);
    std::optional<PathConn> got;
    if (role == pipe::kRoleSend) {
      got = co_await slots->proposeDirect(ctx, slot);
    } else {
      got = co_await slots->awaitDirect(ctx, slot);
    }
    // The exchange is decided, so dials still under way are told to stop instead of running out
    // the window.
    window.Cancel(Error("direct_window_ended"));
    if (got) {
      // A connection accepted by serveDirect still carries the handshake's read limit, which must
      // be replaced before pipe data flows.
      got->ws->SetReadLimit(kPipeReadLimit);
      co_return pipe::AttemptEnd{std::move(got->ws), std::move(got->path), "", false};
    }
    co_return pipe::AttemptEnd{nullptr, "", slots->reasonOf(slot), slots->unreachable(slot)};
  }

 private:
  std::shared_ptr<DirectSlots> Slots() const {
    DirectLinkState* state = DirectOf(*app_);
    return state ? state->slots() : nullptr;
  }

  App* app_;
};

}  // namespace

DirectPorts pipePorts(std::string_view own_id, std::string_view device_id, std::string_view role,
                      int own_port, int own_port2, const protocol::DirectInfo& remote) {
  const bool both = PortOk(own_port2) && PortOk(remote.port2);
  // Both ends must reach the same answer from opposite views. With ids "a" and "m" and "m"
  // sending, "m" tests "m" >= "a" and "a", as "recv", tests the same, so both take the second
  // pair. When "a" sends, both get false and take the first, which keeps pipes in opposite
  // directions on separate ports.
  const bool sender_not_lower = role == "send" ? own_id >= device_id : device_id >= own_id;
  if (both && sender_not_lower) return DirectPorts{own_port2, remote.port2, true};
  return DirectPorts{own_port, remote.port, false};
}

// Sets ok only at the end, once each check has passed; a caller must test it before using the
// ports or candidates.
PipeTarget directTarget(App& app, const std::string& device_id, std::string_view role) {
  PipeTarget t;
  t.role = std::string(role);
  DirectLinkState* state = DirectOf(app);
  if (!state) return t;
  std::optional<protocol::DirectInfo> own = state->announced();
  if (!own) return t;
  std::optional<Vumo> entry = app.vumos().Get(device_id);
  if (!entry) return t;
  t.card = entry->card;
  std::optional<protocol::DirectInfo> info = app.directInfoOf(device_id);
  if (!info || !app.vumoHas(device_id, "direct") || !PortOk(info->port)) return t;
  // Public addresses are punched only once both devices have told each
  // other theirs: a punch from one side alone leaves state in the
  // translators that makes every punch on the same ports fail for minutes.
  const bool p2p = app.vumoHas(device_id, "p2p") && publicExchanged(app, device_id, own->public_addrs);
  t.candidates = state->candidates(*info, *own, p2p);
  const std::vector<DirectCandidate> reverse = state->candidates(*own, *info, p2p);
  t.ports = pipePorts(app.identity().ID(), device_id, role, state->listenPort(), state->secondPort(), *info);
  // One direction is enough. With no address to dial here but one the other device can dial, the
  // attempt still goes ahead: dialCandidates starts nothing and the slot waits for the incoming
  // connection.
  t.ok = !t.candidates.empty() || !reverse.empty();
  return t;
}

// Starts the dials side by side and returns without waiting for them. They keep a plain pointer to
// app, which must outlive them.
void dialCandidates(App& app, const runtime::Context& window, const SlotPtr& slot, const std::string& pipe,
                    const PipeTarget& target) {
  DirectLinkState* state = DirectOf(app);
  std::shared_ptr<DirectSlots> slots = state ? state->slots() : nullptr;
  if (!slots) return;
  const DialTarget dial{target.card, slot->role};
  for (const auto& c : target.candidates) {
    if (c.path == kPathLan) {
      runtime::Spawn(slots->executor(), "direct dial lan",
                     dialLAN(&app, window, slots, slot, c.ip, target.ports.remote, pipe, dial));
    } else {
      runtime::Spawn(slots->executor(), "direct dial public",
                     dialPublic(&app, window, slots, slot, c.ip, c.path, target.ports, pipe, dial));
    }
  }
}

asio::awaitable<void> serveDirect(App& app, DirectExchange& exchange) {
  // Taken before the upgrade, while a failure can still be answered with an ordinary HTTP status.
  Result<crypto::Key32> exporter = directExporter(exchange.ssl());
  if (!exporter) {
    (void)co_await exchange.Reply(400, kTlsRequired);
    co_return;
  }
  Result<runtime::WsConnPtr> upgraded = co_await exchange.Upgrade(kHandshakeReadLimit);
  if (!upgraded) co_return;
  runtime::WsConnPtr ws = std::move(*upgraded);
  ws->SetReadLimit(kHandshakeReadLimit);

  // A child context, so that stopping the watchdog does not end the exchange itself.
  const runtime::Context watch = exchange.ctx().Child();
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  runtime::Spawn(ex, "direct handshake watch", Watchdog(watch, kAcceptWait, ws));
  CardLookup lookup = [&app](const std::string& id) -> std::optional<protocol::Card> {
    std::optional<Vumo> v = app.vumos().Get(id);
    if (!v) return std::nullopt;
    return v->card;
  };
  const runtime::Context hs = exchange.ctx();
  Result<protocol::DirectClaim> claim =
      co_await acceptDirectHandshake(hs, *ws, *exporter, app.identity(), lookup);
  // Must happen once the handshake returns: a watchdog left running would close the accepted
  // connection after kAcceptWait, in the middle of its use.
  watch.Cancel(Error("direct_handshake_over"));
  if (!claim) {
    app.log().Info("direct link refused", {{"error", claim.error()}});
    // The log gets the full error, the other device only the reason derived from it.
    const std::string reason = refusalReason(claim.error());
    const runtime::Context closing = runtime::Context::Background();
    (void)co_await ws->Close(closing, runtime::kClosePolicy, reason);
    co_return;
  }
  app.direct().clearFailure(claim->from);
  const protocol::DirectInfo info = app.directInfoOf(claim->from).value_or(protocol::DirectInfo{});
  const std::string path = classifyRemote(exchange.remote(), info);
  // Pipe "p1" from device "abc" gives "p1|abc"; the slot that is to take this connection has to be
  // opened under the same form.
  const std::string key = claim->pipe + "|" + claim->from;
  DirectLinkState* state = DirectOf(app);
  std::shared_ptr<DirectSlots> slots = state ? state->slots() : nullptr;
  if (!slots) {
    ws->CloseNow();
    co_return;
  }
  // The claim carries the other device's role, so "send" there fills the "recv" slot here. The
  // offer comes before wantMux so that the connection is already waiting when the establishment
  // looks for it.
  slots->offer(key, Opposite(claim->role), PathConn{std::move(ws), path});
  // The other device is making a link: this side joins with its own
  // establishment, which takes the connection from its slot.
  if (claim->pipe == kMuxLinkPipe) state->wantMux(claim->from);
}

// Fills only the plugs that are still empty, so ones set earlier stay in force. The route keeps a
// plain pointer to app, which must outlive it.
void plugDirect(App& app, DirectLinkState& state) {
  DirectPlugs plugs = state.plugs();
  App* a = &app;
  if (!plugs.routes.direct) {
    plugs.routes.direct = [a](DirectExchange& x) -> asio::awaitable<void> { return serveDirect(*a, x); };
  }
  if (!plugs.preamble) plugs.preamble = listenerPreamble;
  if (!plugs.end_links) {
    // The state stores this function, so a shared pointer in it would keep the state alive through
    // itself.
    std::weak_ptr<DirectLinkState> weak = state.weak_from_this();
    plugs.end_links = [weak] {
      if (auto s = weak.lock()) s->killMuxSessions("");
    };
  }
  state.plug(std::move(plugs));
}

std::shared_ptr<pipe::DirectRoute> NewAppDirectRoute(App& app) { return std::make_shared<AppRoute>(app); }

// The failures are kept by the pipe opener, not here; without an app or an opener there is nothing
// to clear.
void DirectLinkState::clearFailure(const std::string& id) {
  if (!app_) return;
  if (pipe::PipeOpener* opener = pipe::OpenerOf(*app_)) opener->failures().clearFailure(id);
}

void DirectLinkState::forgetFailures() {
  if (!app_) return;
  if (pipe::PipeOpener* opener = pipe::OpenerOf(*app_)) opener->failures().clearAll();
}

}  // namespace vumo::app::direct
