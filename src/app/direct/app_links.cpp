// The application's multiplexed links and path readiness: what they use of
// the application (the pipe opener's one-shot attempt and path view, the
// hello exchange's features, presence, the device book, the relay), and the
// direct-link state's entry points onto them.

#include "app/core/app.hpp"
#include "app/direct/route.hpp"
#include "app/pipe/opener.hpp"
#include "app/pipe/reasons.hpp"
#include "protocol/envelope.hpp"
#include "protocol/transfer.hpp"

namespace vumo::app::direct {

namespace asio = boost::asio;
using runtime::Context;

// Multiplexing needs both ends: a listener running on this device, where port 0 means none, and
// the feature announced by the other.
bool muxUsable(App& app, const std::string& device_id) {
  return app.direct().listenPort() != 0 && app.vumoHas(device_id, "directmux");
}

bool publicExchanged(App& app, const std::string& device_id, const std::vector<std::string>& own) {
  if (own.empty() || app.publicToldTo(device_id) != own) return false;
  const std::optional<protocol::DirectInfo> info = app.directInfoOf(device_id);
  return info && !info->public_addrs.empty();
}

// Tells whether waiting for public addresses is over, either because nothing more is expected or
// because kPublicWait has passed. It only looks at the clock and never sleeps, so callers have to
// ask again.
bool publicSettled(App& app, const std::string& device_id) {
  if (!app.vumoHas(device_id, "p2p")) return true;
  const std::optional<runtime::SteadyTime> unknown = app.publicUnknownSince();
  // While this device's own addresses are unknown there is no list to compare, so only the elapsed
  // time can settle the matter.
  if (!unknown) {
    const std::optional<protocol::DirectInfo> info = app.direct().info();
    const std::vector<std::string> own = info ? info->public_addrs : std::vector<std::string>{};
    // Without public addresses of its own this device punches nothing, and
    // the other learns none to punch towards.
    if (own.empty() || publicExchanged(app, device_id, own)) return true;
  }
  // Waited for long enough since the device said hello, or since this
  // device's own addresses became unknown.
  const std::optional<runtime::SteadyTime> heard = app.heardSince(device_id);
  // Without a hello there is no moment to count from, so the answer is yes at once.
  if (!heard) return true;
  // The later moment counts. With a hello at 0 s and addresses unknown since 30 s, the wait ends
  // at 30 s plus kPublicWait.
  const runtime::SteadyTime since = unknown ? std::max(*heard, *unknown) : *heard;
  return app.clock().Now() - since >= kPublicWait;
}

// Builds the links and the readiness once; a later call finds links and changes nothing. The
// callbacks keep a plain pointer to the application, which therefore has to outlive both objects.
void makeAppLinks(App& app, DirectLinkState& state, const asio::any_io_executor& ex) {
  if (state.links()) return;
  App* a = &app;
  // Weak, because the state owns the links and the links own these callbacks: a shared pointer
  // would close a circle and none of them would be freed. The state has to be held by a shared_ptr
  // already, or the weak pointer stays empty and the callbacks do nothing.
  std::weak_ptr<DirectLinkState> weak = state.weak_from_this();

  MuxLinkDeps l;
  l.own_id = app.identity().ID();
  l.ex = ex;
  l.clock = &app.clock();
  l.log = app.logger();
  l.attempt = [a](Context ctx, std::string pipe_id, std::string id,
                  std::string role) -> asio::awaitable<pipe::DirectPick> {
    // Looked up at each call and not kept, so a missing opener becomes a failed pick instead of a
    // null pointer in use.
    pipe::PipeOpener* opener = pipe::OpenerOf(*a);
    if (!opener) co_return pipe::DirectPick{nullptr, "", std::string(pipe::kWhyFailed)};
    pipe::DirectPick pick =
        co_await opener->legacyDirectPipe(std::move(ctx), std::move(pipe_id), std::move(id), std::move(role));
    co_return pick;
  };
  l.clearFailure = [weak](const std::string& id) {
    if (auto s = weak.lock()) s->clearFailure(id);
  };
  l.linkDown = [weak](const std::string& id) {
    if (auto s = weak.lock()) {
      if (auto r = s->readiness()) r->readyDown(id);
    }
  };
  l.changed = [a] { a->bus().Changed(); };
  l.paths = [a]() -> pipe::PathView* {
    pipe::PipeOpener* opener = pipe::OpenerOf(*a);
    return opener ? &opener->paths() : nullptr;
  };
  // The links come first, since the readiness is built on them.
  auto links = std::make_shared<MuxLinks>(std::move(l));

  ReadyDeps r;
  r.listening = [a] { return a->direct().listenPort() != 0; };
  r.usable = [a](const std::string& id) { return muxUsable(*a, id); };
  // Stricter than usable: the device must also be online, announce "directready", and offer a
  // target that this device could dial as the sender.
  r.capable = [a](const std::string& id) {
    return muxUsable(*a, id) && a->isOnline(id) && a->vumoHas(id, "directready") &&
           directTarget(*a, id, pipe::kRoleSend).ok;
  };
  r.settled = [a](const std::string& id) { return publicSettled(*a, id); };
  r.syncs = [a](const std::string& id) { return a->vumoHas(id, "directsync"); };
  r.linked = [a](const std::string& id) { return a->linkedVumo(id).has_value(); };
  // The id is taken by value because the coroutine may suspend in the relay's send. The captured
  // pointer lives in the stored function and not in the coroutine, so that function must stay
  // alive until the send ends.
  r.announce = [a](std::string id) -> asio::awaitable<Status> {
    const Context ctx = a->baseContext().value_or(Context::Background());
    protocol::Resume body;
    body.direct_open = true;
    Status sent = co_await a->relay().Send(
        ctx, protocol::NewEnvelope(std::string(protocol::envtype::kResume), id, body));
    co_return sent;
  };
  // Without an opener there is no path view to change, and the answer is false, as in setPath
  // below.
  r.noteRelay = [a](const std::string& id, const std::string& code) {
    pipe::PipeOpener* opener = pipe::OpenerOf(*a);
    return opener && opener->paths().noteRelay(id, code);
  };
  r.setPath = [a](const std::string& id, const std::string& path) {
    pipe::PipeOpener* opener = pipe::OpenerOf(*a);
    return opener && opener->paths().setPath(id, path);
  };
  r.changed = [a] { a->bus().Changed(); };
  auto ready = std::make_shared<Readiness>(links, std::move(r));
  state.setLinks(std::move(links), std::move(ready));
}

asio::awaitable<void> readyLoop(App& app, Context ctx) {
  DirectLinkState* state = DirectOf(app);
  if (!state) co_return;
  co_await state->readyLoop(std::move(ctx));
}

// Both pointers change under one lock, so no reader sees them half written.
void DirectLinkState::setLinks(std::shared_ptr<MuxLinks> links, std::shared_ptr<Readiness> ready) {
  std::lock_guard lk(mu_);
  links_ = std::move(links);
  ready_ = std::move(ready);
}

// Returns a copy of the pointer. Callers then work on the object without holding the mutex, and it
// stays alive even if setLinks replaces it meanwhile.
std::shared_ptr<MuxLinks> DirectLinkState::links() const {
  std::lock_guard lk(mu_);
  return links_;
}

std::shared_ptr<Readiness> DirectLinkState::readiness() const {
  std::lock_guard lk(mu_);
  return ready_;
}

// Like the other forwarding methods here, this does nothing until makeAppLinks has run.
void DirectLinkState::touch(const std::string& id) {
  if (auto r = readiness()) r->touch(id);
}

void DirectLinkState::readyReset(const std::string& id) {
  if (auto r = readiness()) r->readyReset(id);
}

void DirectLinkState::killMuxSessions(const std::string& id) {
  if (auto l = links()) l->killMuxSessions(id);
}

// Differs from killMuxSessions only in the reset flag handed on.
void DirectLinkState::dropMuxSessions(const std::string& id) {
  if (auto l = links()) l->killMuxSessions(id, /*reset=*/true);
}

std::vector<std::string> DirectLinkState::readyIds() const {
  if (auto r = readiness()) return r->readyIds();
  return {};
}

void DirectLinkState::wakeReady() {
  if (auto r = readiness()) r->wake().Notify();
}

void DirectLinkState::killLinksWhere(const std::function<bool(std::string_view path)>& which, bool reset) {
  if (auto l = links()) l->killLinksWhere(which, reset);
}

asio::awaitable<void> DirectLinkState::handleDirectOpen(std::string from) {
  // The local pointer lives in the coroutine frame and keeps the readiness alive across each
  // suspension. The two coroutines below do the same.
  std::shared_ptr<Readiness> r = readiness();
  if (!r) co_return;
  co_await r->handleDirectOpen(std::move(from));
}

void DirectLinkState::wantMux(const std::string& id) {
  if (auto r = readiness()) r->wantMux(id);
}

asio::awaitable<void> DirectLinkState::readyLoop(Context ctx) {
  std::shared_ptr<Readiness> r = readiness();
  if (!r) co_return;
  co_await r->readyLoop(std::move(ctx));
}

asio::awaitable<void> DirectLinkState::watchRelayPipe(Context ctx, std::string id, std::int64_t total,
                                                      std::function<std::int64_t()> progress,
                                                      std::function<void()> switch_to_direct) {
  std::shared_ptr<Readiness> r = readiness();
  if (!r) co_return;
  co_await r->watchRelayPipe(std::move(ctx), std::move(id), total, std::move(progress),
                             std::move(switch_to_direct));
}

namespace {

// Null for a missing application as well as for a missing opener, so callers have one case to
// check.
pipe::PathView* PathsOf(App* app) {
  if (!app) return nullptr;
  pipe::PipeOpener* opener = pipe::OpenerOf(*app);
  return opener ? &opener->paths() : nullptr;
}

}  // namespace

// The links answer when they exist. Before that the path view is asked directly, and without one
// the path is the empty string.
std::string DirectLinkState::VumoPathWithin(std::string_view id, runtime::Duration window) const {
  if (auto l = links()) return l->VumoPathWithin(std::string(id), window);
  pipe::PathView* p = PathsOf(app_);
  return p ? p->pathWithin(std::string(id), window) : "";
}

std::string DirectLinkState::VumoPath(std::string_view id) const {
  return VumoPathWithin(id, pipe::kPathCurrent);
}

VumoLinkInfo DirectLinkState::VumoLink(std::string_view id) const {
  if (auto l = links()) return l->VumoLink(std::string(id));
  return linkView(PathsOf(app_), false, std::string(id));
}

}  // namespace vumo::app::direct
