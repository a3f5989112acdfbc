/*
 * Builds the route table and answers the core requests of the local interface: landing page,
 * assets, state record, event stream, staged paths and quitting. New constructs the server and
 * fills the router before handing it out; Handle then matches a request and awaits the member
 * function behind the route. A launch code made for OpenBrowser is spent in handleIndex, which
 * trades it for the session cookie that Guard checks on later requests. The state record sent by
 * handleState and by streamEvents comes from the same stateText, so both show the same form.
 */
#include "ui/server.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <boost/asio/this_coro.hpp>

#include "app/common/messages.hpp"
#include "app/store/jsonfile.hpp"
#include "crypto/encoding.hpp"
#include "crypto/kdf.hpp"
#include "crypto/random.hpp"
#include "desktop/open.hpp"
#include "runtime/executor.hpp"
#include "runtime/sync.hpp"
#include "runtime/timer.hpp"
#include "ui/api.hpp"

namespace vumo::ui {
namespace {

namespace asio = boost::asio;

// The label mixed into the headless session value (15 bytes).
constexpr std::string_view kSessionLabel = "vumo-ui-session";
// Editing the label changes the headless session value, so cookies already handed out would stop
// matching; the assert catches an edit that changes its length.
static_assert(kSessionLabel.size() == 15);

// 10 × 365 × 86,400 s; the headless age is 30 × 86,400 s.
constexpr std::int64_t kDesktopCookieAge = 315'360'000;  // ten years, in seconds
constexpr std::int64_t kHeadlessCookieAge = 2'592'000;   // 30 days
constexpr std::size_t kMaxLaunchCodes = 32;

// Events: a change is sent this long after its signal, and an idle stream
// carries a comment this often.
constexpr runtime::Duration kStateDelay = std::chrono::milliseconds(150);
constexpr runtime::Duration kPingEvery = std::chrono::seconds(15);

// Used wherever a secret is compared; a plain == could stop at the first differing byte and so
// reveal by its timing how much of a guess was right.
bool SameBytes(std::string_view a, std::string_view b) {
  return crypto::ConstantTimeEqual(AsBytes(a), AsBytes(b));
}

// Sleeps on a root context, not the request's, so the end of the request that asked for it does
// not cut the delay short. The sleep's result is dropped: quit runs either way, if one was
// configured. The arguments are copies, so nothing here needs the Server.
asio::awaitable<void> QuitLater(runtime::Clock* clock, std::function<void()> quit) {
  (void)co_await runtime::Sleep(runtime::Context::Root(*clock), kQuitDelay);
  if (quit) quit();
}

// The change signals an event stream has taken, forwarded into its wake.
struct StreamSignals {
  // Grows by one per signal taken and is never reset; the stream compares it with the value it
  // last handled.
  std::atomic<std::uint64_t> seen{0};
  runtime::Event done;  // the forwarding task has ended
};

// Runs until the wait on the context fails, which is how streamEvents ends it. The shared pointers
// keep the signal, wake and counts alive, but counters points into the Server, so the stream waits
// for done before it returns.
asio::awaitable<void> ForwardSignals(std::shared_ptr<runtime::WakeSignal> signal,
                                     std::shared_ptr<runtime::WakeSignal> wake,
                                     std::shared_ptr<StreamSignals> shared, runtime::Context ctx,
                                     EventCounters* counters) {
  for (;;) {
    Status st = co_await signal->Wait(ctx);
    if (!st.ok()) break;
    // Counted before Notify, so a stream that wakes already finds seen changed; the other way
    // round it could look, see nothing new and go back to waiting.
    shared->seen.fetch_add(1);
    counters->bus_signals.fetch_add(1);
    wake->Notify();
  }
  shared->done.Set();
}

}  // namespace

// The constructor is private, hence new rather than make_shared. The handlers that Routes
// registers hold a plain this, so the server must outlive the requests it handles.
std::shared_ptr<Server> Server::New(ServerConfig config) {
  auto s = std::shared_ptr<Server>(new Server(std::move(config)));
  s->Routes();
  return s;
}

// The later members read config_, not the parameter, which has been moved from by then. This
// relies on config_ being declared first in the class, and on a clock that is not null.
Server::Server(ServerConfig config)
    : config_(std::move(config)),
      assets_(config_.assets ? *config_.assets : EmbeddedAssets()),
      stages_(*config_.clock),
      logins_(*config_.clock) {}

// Runs once, from New. Adding a route means a row in the guarded table, or an explicit Handle call
// below when it must work without a session or in headless mode only.
void Server::Routes() {
  using Method = asio::awaitable<Response> (Server::*)(Request&);
  // Turns a member function into a Handler bound to this server, so the table can hold plain
  // member pointers.
  auto call = [this](Method fn) -> Handler { return [this, fn](Request& r) { return (this->*fn)(r); }; };
  struct Route {
    const char* pattern;
    Method fn;
    bool desktop_only = false;  // answered "unavailable_on_server" in headless mode
  };
  // The guarded routes of the local API.
  const Route guarded[] = {
      {"GET /api/state", &Server::handleState},
      {"GET /api/events", &Server::handleEvents},
      {"GET /api/groups/{id}", &Server::handleGroup},
      {"POST /api/setup", &Server::handleSetup},
      {"POST /api/settings", &Server::handleSettings},
      {"POST /api/send", &Server::handleSend},
      {"POST /api/upload", &Server::handleUpload},
      {"POST /api/jobs/{id}/{action}", &Server::handleJobAction},
      {"POST /api/groups/{id}/{action}", &Server::handleGroupAction},
      {"POST /api/jobs-clear", &Server::handleClear},
      {"POST /api/stage", &Server::handleStage},
      {"GET /api/stage/{id}", &Server::handleStageGet},
      {"POST /api/stage/{id}/send", &Server::handleStageSend},
      {"POST /api/pick", &Server::handlePick, true},
      {"POST /api/open-downloads", &Server::handleOpenDownloads, true},
      {"POST /api/autostart", &Server::handleAutostart, true},
      {"POST /api/focus", &Server::handleFocus, true},
      {"POST /api/open-url", &Server::handleOpenURL, true},
      {"POST /api/quit", &Server::handleQuit, true},
      {"POST /api/vumos/{id}/rename", &Server::handleVumoRename},
      {"POST /api/vumos/{id}/receive", &Server::handleVumoReceive},
      {"POST /api/vumos/{id}/forget", &Server::handleVumoForget},
      {"POST /api/vumos/{id}/approve", &Server::handleVumoApprove},
      {"POST /api/vumos/{id}/ack", &Server::handleVumoAck},
      {"POST /api/vumos/{id}/clipboard", &Server::handleVumoClipboard},
      {"POST /api/vumos/{id}/report", &Server::handleVumoReport},
      {"POST /api/pair/start", &Server::handlePairStart},
      {"POST /api/pair/join", &Server::handlePairJoin},
      {"POST /api/pair/cancel", &Server::handlePairCancel},
      {"POST /api/once/send", &Server::handleOnceSend, true},
      {"POST /api/once/receive", &Server::handleOnceReceive, true},
      {"POST /api/once/answer", &Server::handleOnceAnswer},
      {"POST /api/once/link", &Server::handleOnceLink},
      {"POST /api/once/cancel", &Server::handleOnceCancel},
      {"POST /api/invites", &Server::handleInviteCreate},
      {"POST /api/invites/accept", &Server::handleInviteAccept},
      {"POST /api/invites/{id}/revoke", &Server::handleInviteRevoke},
      {"POST /api/family", &Server::handleFamilyCreate},
      {"DELETE /api/family", &Server::handleFamilyDisband},
      {"POST /api/family/invites", &Server::handleFamilyInvite},
      {"POST /api/family/members/{id}/remove", &Server::handleFamilyRemove},
      {"POST /api/relay/reconnect", &Server::handleReconnect},
      {"POST /api/relay/unregister", &Server::handleUnregister},
      {"GET /api/relay/info", &Server::handleRelayInfo},
      {"GET /api/relay/limits", &Server::handleRelayLimits},
      {"POST /api/shares", &Server::handleShareAdd},
      {"POST /api/shares/{id}", &Server::handleShareUpdate},
      {"POST /api/shares/{id}/remove", &Server::handleShareRemove},
      {"GET /api/remote/{vumo}/shares", &Server::handleRemoteShares},
      {"GET /api/remote/{vumo}/list", &Server::handleRemoteList},
      {"GET /api/remote/{vumo}/search", &Server::handleRemoteSearch},
      {"GET /api/remote/{vumo}/search-all", &Server::handleRemoteSearchAll},
      {"POST /api/remote/{vumo}/fetch", &Server::handleRemoteFetch},
      {"GET /api/remote/{vumo}/image", &Server::handleRemoteImage},
      {"GET /api/remote/{vumo}/video", &Server::handleRemoteVideo},
      {"GET /api/remote/{vumo}/original", &Server::handleRemoteOriginal},
      {"GET /api/photobackup", &Server::handleBackupGet},
      {"POST /api/photobackup", &Server::handleBackupUpdate},
      {"POST /api/photobackup/plan", &Server::handleBackupPlan},
      {"POST /api/photobackup/marks", &Server::handleBackupMarks},
      {"POST /api/photobackup/upload", &Server::handleBackupUpload},
      {"POST /api/photobackup/resend", &Server::handleBackupResend},
      {"POST /api/update", &Server::handleUpdate},
      {"POST /api/update/check", &Server::handleUpdateCheck},
      {"POST /api/nearby/visible", &Server::handleNearbyVisible},
      {"POST /api/nearby/hidden", &Server::handleNearbyHidden},
      {"POST /api/nearby/receive", &Server::handleNearbyReceive},
      {"POST /api/nearby/link", &Server::handleNearbyLink},
      {"POST /api/nearby/answer", &Server::handleNearbyAnswer},
      {"POST /api/nearby/confirm", &Server::handleNearbyConfirm},
      {"POST /api/nearby/cancel", &Server::handleNearbyCancel},
      {"POST /api/nearby/send", &Server::handleNearbySend},
      {"POST /api/nearby/upload", &Server::handleNearbyUpload},
  };
  for (const Route& r : guarded) {
    // A desktop-only route stays registered in headless mode with its handler swapped. The guard
    // still comes first: a caller without a session gets 401, one with a session gets 403
    // "unavailable_on_server".
    Method fn = r.desktop_only && headless() ? &Server::handleUnavailable : r.fn;
    router_.Handle(r.pattern, Guard(call(fn)));
  }
  if (headless()) {
    // The folder chooser that stands in for the desktop's pickers.
    router_.Handle("GET /api/browse", Guard(call(&Server::handleBrowse)));
    router_.Handle("POST /api/browse/mkdir", Guard(call(&Server::handleBrowseMkdir)));
    // What a visitor of the login page may do before logging in.
    router_.Handle("POST /api/login", call(&Server::handleLogin));
    router_.Handle("POST /api/guest/pair", call(&Server::handleGuestPairStart));
    router_.Handle("GET /api/guest/pair", call(&Server::handleGuestPairStatus));
  }
  // Without the guard: the landing page and ping; the front-end files too
  // in headless mode, where the login page needs them.
  router_.Handle("GET /{$}", call(&Server::handleIndex));
  router_.Handle("GET /api/ping", call(&Server::handlePing));
  Handler assets = call(&Server::handleAsset);
  router_.Handle("GET /assets/", headless() ? assets : Guard(assets));
}

// An empty configured token matches nothing, so an empty text cannot pass as the token.
bool Server::isToken(std::string_view text) const {
  return !config_.token.empty() && SameBytes(text, config_.token);
}

// In headless mode this is the hex HMAC-SHA256, keyed with the token, of the label, a zero byte
// and the password line. No session list is kept: the cookie is checked by computing the value
// again, and a different token or password line makes older cookies invalid.
std::string Server::sessionValue() const {
  if (!config_.headless) return config_.token;
  crypto::HmacSha256Stream mac(AsBytes(config_.token));
  mac.Update(AsBytes(kSessionLabel));
  // The zero byte marks where the label ends and the password line begins.
  const std::uint8_t zero = 0;
  mac.Update(ByteView(&zero, 1));
  mac.Update(AsBytes(config_.headless->password_hash));
  const auto digest = mac.Final();
  return crypto::HexEncode(ByteView(digest.data(), digest.size()));
}

bool Server::authorized(const Request& req) const {
  // A token header decides alone, right or wrong.
  const std::string got = req.header(kTokenHeader);
  // A wrong token header is refused even when the cookie beside it is right.
  if (!got.empty()) return isToken(got);
  std::optional<std::string> cookie = req.cookie(kSessionCookie);
  if (!cookie) return false;
  return SameBytes(*cookie, sessionValue());
}

// A web page whose own name resolves to this machine still sends that name in Host, so it is
// turned away here. The comparison is exact: another spelling of the loopback address is refused
// as well.
bool Server::hostAllowed(const Request& req) const {
  const std::string host = HostOfHeader(req.header("Host"));
  return host == "127.0.0.1" || host == "localhost";
}

// Wraps a handler so that its code runs after both checks pass. The handler is moved into the
// lambda, which the router keeps.
Handler Server::Guard(Handler h) {
  return [this, h = std::move(h)](Request& r) -> asio::awaitable<Response> {
    if (!authorized(r)) co_return ErrorResponse(401, "unauthorized");
    // A token header that is not empty was already found right by authorized, so it stands in for
    // the forgery header. A POST resting on the cookie must carry "X-Vumo: 1", which an HTML form
    // on another site cannot add.
    if (r.method == "POST" && r.header(kGuardHeader) != "1" && r.header(kTokenHeader).empty()) {
      co_return ErrorResponse(403, "csrf");
    }
    co_return co_await h(r);
  };
}

asio::awaitable<Response> Server::Handle(Request& req) {
  if (!headless() && !hostAllowed(req)) co_return PlainText(403, "forbidden");
  // Match either returns a handler or leaves its own answer in fallback; both then take the same
  // path and get the headers below.
  Response fallback;
  const Handler* h = router_.Match(req, fallback);
  // (No co_await inside a conditional expression: g++ 12 mishandles it.)
  Response resp = std::move(fallback);
  if (h) resp = co_await (*h)(req);
  resp.set("X-Content-Type-Options", "nosniff");
  resp.set("X-Frame-Options", "DENY");
  co_return resp;
}

// The 16 random bytes become 32 hex digits. Codes past their time are dropped first; if 32 are
// still left, the one at the front, added first, gives way. A 33rd live code thus makes the first
// one useless before its 60 seconds are over.
std::string Server::newLaunchCode() {
  const auto bytes = crypto::RandomBytes(16);
  std::string code = crypto::HexEncode(bytes);
  const runtime::SteadyTime now = config_.clock->Now();
  // OpenBrowser makes codes on worker threads while handleIndex takes them elsewhere, so each use
  // of codes_ holds this lock.
  std::lock_guard lk(codes_mu_);
  std::erase_if(codes_, [now](const LaunchCode& c) { return c.expires <= now; });
  if (codes_.size() >= kMaxLaunchCodes) codes_.erase(codes_.begin());
  codes_.push_back({code, now + kLaunchCodeLife});
  return code;
}

// True when the code was live, and it is then spent. Codes that have expired are removed on the
// same pass, whether or not one matched.
bool Server::takeLaunchCode(const std::string& code) {
  const runtime::SteadyTime now = config_.clock->Now();
  std::lock_guard lk(codes_mu_);
  bool found = false;
  // Every live code is compared, in time that does not depend on where
  // they differ; a match is taken out, so it opens the page once.
  for (auto it = codes_.begin(); it != codes_.end();) {
    // Strictly later than now, the mirror of the test in newLaunchCode: a code made at second 0 no
    // longer works at second 60.
    const bool live = it->expires > now;
    if (live && !found && SameBytes(code, it->code)) {
      found = true;
      it = codes_.erase(it);
    } else if (!live) {
      it = codes_.erase(it);
    } else {
      ++it;
    }
  }
  return found;
}

// Both HTML pages go out through here with the same headers. They are not to be stored, so a page
// from before a login or an update of the program is not shown again from the cache.
Response Server::servePage(std::string_view name) const {
  const Asset* page = FindAsset(assets_, name);
  // The names come from this file, so a miss means the asset table lacks a page: a 500 rather than
  // a 404.
  if (!page) return PlainText(500, "missing page");
  Response r;
  r.status = 200;
  r.set("Content-Type", "text/html; charset=utf-8");
  r.set("Cache-Control", "no-store");
  r.set("Content-Security-Policy", kPageCSP);
  r.set("Referrer-Policy", "no-referrer");
  r.body.assign(reinterpret_cast<const char*>(page->bytes.data()), page->bytes.size());
  return r;
}

Response Server::serveLoginPage() const { return servePage("login.html"); }

// Registered without the guard, because this is where a browser gets its cookie. With a t value it
// answers a redirect or 401; without one it serves the page to a holder of the cookie, and
// otherwise the login page (headless) or a text in the reader's language.
asio::awaitable<Response> Server::handleIndex(Request& req) {
  QueryValues query = ParseQuery(req.query);
  std::string t;
  if (auto it = query.find("t"); it != query.end() && !it->second.empty()) t = it->second.front();
  if (!t.empty()) {
    // A launch code opens the page once; the token itself (for a tool that
    // read "ui.json") always does.
    if (!takeLaunchCode(t) && !isToken(t)) co_return PlainText(401, "Lien expiré : relance Vumo.");
    // 303 makes the browser load the page again with a GET, now carrying the cookie. The code or
    // token thereby leaves the address shown.
    Response r;
    r.status = 303;
    const std::int64_t age = headless() ? kHeadlessCookieAge : kDesktopCookieAge;
    r.add("Set-Cookie", std::string(kSessionCookie) + "=" + sessionValue() +
                            "; Path=/; Max-Age=" + std::to_string(age) + "; HttpOnly; SameSite=Strict");
    // Just t is removed: "/?t=CODE&window=1" leads to "/?window=1", and "/?t=CODE" to "/".
    query.erase("t");
    const std::string rest = EncodeQuery(query);
    r.set("Location", rest.empty() ? "/" : "/?" + rest);
    co_return r;
  }
  const bool ok = authorized(req);
  if (!ok && headless()) co_return serveLoginPage();
  if (ok) co_return servePage("index.html");
  const std::string_view lang = app::LangFromAcceptLanguage(req.header("Accept-Language"));
  co_return PlainText(401, app::MessageText("unauthorized_page", lang));
}

asio::awaitable<Response> Server::handlePing(Request&) {
  co_return JSONResponse(200, json::Value{{"app", "vumo"}, {"version", config_.version}});
}

// The rest of the path is unescaped and looked up as a name in the asset table, so "a%2Eb" finds
// "a.b". A path that cannot be unescaped leaves name empty and gets the same 404 as an unknown
// one.
asio::awaitable<Response> Server::handleAsset(Request& req) {
  constexpr std::string_view kPrefix = "/assets/";
  const std::string_view path = req.path;
  std::optional<std::string> name;
  if (path.starts_with(kPrefix)) name = PathUnescape(path.substr(kPrefix.size()));
  const Asset* a = name ? FindAsset(assets_, *name) : nullptr;
  if (!a) co_return PlainText(404, "404 page not found");
  Response r;
  r.status = 200;
  r.set("Content-Type", std::string(a->content_type));
  r.body.assign(reinterpret_cast<const char*>(a->bytes.data()), a->bytes.size());
  co_return r;
}

// Gathers what the snapshot cannot read from the app itself. It runs on worker threads and
// possibly for several pages at once, so it must not change the server. Without an autostart or an
// updater the matching source stays empty.
std::string Server::stateText() const {
  StateSources src;
  src.version = config_.version;
  src.headless = headless();
  if (config_.headless) src.share_root = config_.headless->share_root;
  if (config_.autostart) {
    // Captures its own shared pointer; Supported and Enabled are asked when the source is called,
    // not here.
    src.autostart = [a = config_.autostart] { return AutostartView{a->Supported(), a->Enabled()}; };
  }
  src.update = config_.update_status;
  return EncodeState(ui::snapshot(*config_.app, src));
}

Response Server::stateResponse() const { return JSONTextResponse(200, stateText()); }

asio::awaitable<Response> Server::handleState(Request&) {
  // Kept as a named local, so it lives in the coroutine's frame until the worker has finished with
  // it.
  auto build = [this] { return stateText(); };
  std::string text = co_await runtime::OffLoad(config_.app->workers(), build);
  co_return JSONTextResponse(200, std::move(text));
}

// A group without members answers 200 with an empty list, not 404.
asio::awaitable<Response> Server::handleGroup(Request& req) {
  json::Value jobs = json::Value::array();
  for (const app::Job& j : groupMembers(config_.app->jobs(), req.param("id")))
    jobs.push_back(json::ToJson(viewJob(j)));
  co_return JSONResponse(200, json::Value{{"jobs", std::move(jobs)}});
}

// Answers the headers and leaves the body to a stream function that is run later.
asio::awaitable<Response> Server::handleEvents(Request& req) {
  if (!req.can_stream) co_return ErrorResponse(500, "streaming_unsupported");
  // Headless mode ignores the parameter: no app window exists there that could take show requests.
  const bool window = !headless() && req.queryValue("window") == "1";
  Response r;
  r.status = 200;
  r.set("Content-Type", "text/event-stream");
  r.set("Cache-Control", "no-store");
  // Asks a reverse proxy such as nginx to pass events on at once rather than collect them.
  r.set("X-Accel-Buffering", "no");
  // The request may be gone when the stream runs, so the context is copied and the window flag
  // taken beforehand; self keeps the server alive for as long as the stream lasts.
  r.stream = [self = shared_from_this(), ctx = req.ctx, window](StreamWriter& out) -> asio::awaitable<void> {
    co_await self->streamEvents(ctx, window, out);
  };
  co_return r;
}

// Sends one full record, then loops: each turn does at most one thing (a record, a show request or
// a ping) and looks at the sources again, sleeping only when none has work. Signals come first,
// shows second, pings last. Any failed write or wait leads to the clean-up at the end.
asio::awaitable<void> Server::streamEvents(runtime::Context ctx, bool window, StreamWriter& out) {
  // One wake for every source: change signals (forwarded by a helper task
  // that counts them), show requests and the clock.
  auto wake = std::make_shared<runtime::WakeSignal>();
  auto shared = std::make_shared<StreamSignals>();
  // Subscribed before the first record is built, so no change can fall between that record and the
  // first wait.
  app::BusSubscription sub = config_.app->bus().Subscribe();
  runtime::Context helper_ctx = ctx.Child();
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  runtime::Spawn(ex, "event stream signals",
                 ForwardSignals(sub.signal, wake, shared, helper_ctx, &counters_));

  std::shared_ptr<WindowHub::Queue> queue;
  std::function<void()> leave;
  // leave is set here alone, so a stream that is no app window skips the matching clean-up.
  if (window) std::tie(queue, leave) = windows_.join(wake);

  // Built off the I/O threads: with many recent jobs a record takes
  // milliseconds, and the transfers' pipes run on those threads.
  auto record = [this] { return StateEvent(stateText()); };

  runtime::Clock& clock = ctx.clock();
  // Read before the first record is built: a signal that arrives during the build differs from
  // this count and brings a second record.
  std::uint64_t handled = shared->seen.load();
  std::string first = co_await runtime::OffLoad(config_.app->workers(), record);
  Status st = co_await out.Write(first);
  runtime::SteadyTime next_ping = clock.Now() + kPingEvery;
  while (st.ok() && !ctx.Cancelled()) {
    if (shared->seen.load() != handled) {
      counters_.state_waits.fetch_add(1);
      // Gathers a burst into one event. Signals at 0, 50 and 100 ms raise seen by 3, and one
      // record follows at about 150 ms; a signal during that record's build counts towards the
      // next.
      st = co_await runtime::Sleep(ctx, kStateDelay);
      if (!st.ok()) break;
      // The record built now holds every change signalled so far; a signal
      // from here on brings one more event.
      handled = shared->seen.load();
      // Every source is looked at again before the next wait.
      wake->TryConsume();
      std::string event = co_await runtime::OffLoad(config_.app->workers(), record);
      st = co_await out.Write(event);
      continue;
    }
    if (queue) {
      // Takes one request per turn; continue comes back for the rest before any wait, so several
      // queued shows go out in order of the queue.
      if (std::optional<std::string> q = queue->queries.TryPop()) {
        st = co_await out.Write(ShowEvent(*q));
        continue;
      }
    }
    if (clock.Now() >= next_ping) {
      // One ping even after a long delay: the loop below then moves the due time past now in steps
      // of 15 s. Due at 15 s but sent at 47 s, the next is due at 60 s.
      st = co_await out.Write(kPingEvent);
      while (next_ping <= clock.Now()) next_ping += kPingEvery;
      continue;
    }
    counters_.idle_waits.fetch_add(1);
    // Returns on a notification or when the ping is due. Which of them it was does not matter,
    // since the next turn checks every source.
    Result<bool> woke = co_await wake->WaitUntil(ctx, next_ping);
    if (!woke.ok()) break;
  }

  // Order matters: the window leaves the hub first so it gets no more show requests, then the
  // helper is cancelled and awaited, and the bus subscription goes last, when nothing waits on its
  // signal any more. The wait uses a background context because ctx may already have ended.
  if (leave) leave();
  helper_ctx.Cancel(Error("stream_ended"));
  (void)co_await shared->done.Wait(runtime::Context::Background());
  sub.unsubscribe();
  counters_.streams_ended.fetch_add(1);
}

asio::awaitable<Response> Server::handleQuit(Request&) {
  // Falls back to the executor running this request when the server has set none. The quit task is
  // spawned, not awaited, so the 204 can go out first.
  asio::any_io_executor ex = executor_;
  if (!ex) ex = co_await asio::this_coro::executor;
  runtime::Spawn(ex, "quit", QuitLater(config_.clock, config_.quit));
  co_return NoContent();
}

asio::awaitable<Response> Server::handleUnavailable(Request&) {
  co_return ErrorResponse(403, "unavailable_on_server");
}

// Checks the paths, joins them to a pending stage and holds the answer until that stage is done,
// then gives its id. The id is what handleStageGet takes later.
asio::awaitable<Response> Server::handleStage(Request& req) {
  StageRequest body;
  // Decode gives a ready-made error answer when the body is not acceptable, and nothing when body
  // has been filled.
  if (auto bad = co_await Decode(req, body)) co_return std::move(*bad);
  auto local = localPaths(body.paths);
  if (auto* refused = std::get_if<Response>(&local)) co_return std::move(*refused);
  const std::vector<std::string>& paths = std::get<std::vector<std::string>>(local);
  if (paths.empty()) co_return ErrorResponse(400, "nothing_to_send");
  Stages::Joined joined = stages_.joinPending(paths);
  Status st = co_await joined.done->Wait(req.ctx);
  // The wait ended without the stage being done, for instance because the request's context ended,
  // so the answer is marked as one not to send.
  if (!st.ok()) {
    Response gone;
    gone.no_answer = true;
    co_return gone;
  }
  co_return JSONResponse(200, json::ToJson(StageAnswer{joined.id}));
}

asio::awaitable<Response> Server::handleStageGet(Request& req) {
  auto paths = stages_.Get(req.param("id"));
  if (!paths) co_return ErrorResponse(404, "stage_unknown");
  auto list = [&paths] {
    json::Value items = json::Value::array();
    for (const auto& p : *paths) {
      // stat follows symbolic links, so is_dir and size describe the target, and a link whose
      // target is gone is left out too.
      struct stat st {};
      // A path that no longer exists is left out.
      if (::stat(p.c_str(), &st) != 0) continue;
      items.push_back(json::Value{{"name", StagedName(p)},
                                  {"is_dir", S_ISDIR(st.st_mode)},
                                  {"size", static_cast<std::int64_t>(st.st_size)}});
    }
    return json::Value{{"items", std::move(items)}};
  };
  // File information is blocking work: off the I/O threads when possible.
  runtime::WorkerPool* workers = config_.app->workers();
  // list captures paths by reference; both live in this frame, which stays suspended until the
  // worker is done.
  json::Value out;
  if (workers) {
    out = co_await runtime::RunOnWorker(*workers, list);
  } else {
    out = list();
  }
  co_return JSONResponse(200, out);
}

asio::awaitable<Response> Server::handleFocus(Request& req) {
  FocusRequest body;
  if (auto bad = co_await Decode(req, body)) co_return std::move(*bad);
  // Opening may wait a moment on the opener: off the I/O threads when
  // possible.
  auto open = [this, query = body.query] { return OpenBrowser(query); };
  runtime::WorkerPool* workers = config_.app->workers();
  // Stays empty when something was shown; otherwise it holds the address for the user.
  std::string manual;
  if (workers) {
    manual = co_await runtime::RunOnWorker(*workers, open);
  } else {
    manual = open();
  }
  // When nothing could be shown, the launch that asked is told the address
  // to open by hand, for its user to see.
  if (!manual.empty()) co_return JSONResponse(200, json::ToJson(FocusAnswer{manual}));
  co_return NoContent();
}

// Tries the least disturbing way first: raise a running app window, hand the query to an open
// page, open a new app window, then the default browser. Each step returns "" as soon as it is
// enough. Functions set in config_.windows replace the desktop layer's own.
std::string Server::OpenBrowser(const std::string& query) {
  const std::string suffix = query.empty() ? "" : "&" + query;
  const app::Settings settings = config_.app->settings().Get();
  if (!settings.open_in_browser) {
    const std::string profile = config_.app->root() + "/window";
    const bool raised = config_.windows.raise_app_window ? config_.windows.raise_app_window(profile)
                                                         : desktop().RaiseAppWindow(profile);
    // A page in the app window takes the query itself.
    if (windows_.show(query)) return "";
    // A raised window is enough only without a query. With one that no page took, a new window is
    // opened so that the query is not lost.
    if (raised && query.empty()) return "";
    // Addresses carry a launch code, never the token: they go into the
    // argument list of the process that opens them.
    const std::string url = "http://" + config_.addr + "/?t=" + newLaunchCode() + "&window=1" + suffix;
    // For the query "a=b" the address ends in "&window=1&a=b". handleIndex removes t and keeps the
    // rest through its redirect.
    Status st = config_.windows.open_app_window ? config_.windows.open_app_window(url, profile)
                                                : desktop().OpenAppWindow(url, profile);
    // A failure is logged and falls through to the browser, so a machine without a suitable app
    // window still gets the interface.
    if (st.ok()) return "";
    config_.log->Info("failed to open app window", {{"error", st.error()}});
  }
  // A fresh code, since the one given to the app window may already be spent. There is no window=1
  // here, as a browser tab is not the app window.
  const std::string url = "http://" + config_.addr + "/?t=" + newLaunchCode() + suffix;
  Status st = config_.windows.open_url ? config_.windows.open_url(url) : desktop().OpenURL(url);
  if (st.ok()) return "";
  config_.log->Warn("failed to open browser", {{"error", st.error()}});
  // The code of the address that could not be opened was never used; the
  // user gets one of their own.
  return "http://" + config_.addr + "/?t=" + newLaunchCode() + suffix;
}

}  // namespace vumo::ui
