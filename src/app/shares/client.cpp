/*
 * Sends requests to another device over shared sealed sessions and hands back the matching
 * replies. askShareKind gets a client from shareSessionKind, which reuses a live one, joins an
 * opening under way or spawns openShareSession; dialShareSession does the network steps and starts
 * the client's read loop. exchangeBody then parks a slot under the request's id, writes, and waits
 * until readLoop fills the slot or close() wakes it empty. Two kinds of lock are in play:
 * sessions.mu guards the maps of clients and openings, each client's mu_ its closed flag, id
 * counter and pending slots.
 */
#include "app/shares/client.hpp"

#include <boost/asio/this_coro.hpp>
#include <utility>
#include <vector>

#include "app/core/app.hpp"
#include "app/shares/keys.hpp"
#include "app/store/job.hpp"
#include "protocol/envelope.hpp"
#include "runtime/executor.hpp"
#include "seal/keys.hpp"

namespace vumo::app::shares {

namespace asio = boost::asio;
using runtime::Context;

// Shared by the waiting request and the read loop. done set with reply still empty means the
// session was closed, which exchangeBody turns into kSessionEnded.
struct replySlot {
  std::mutex mu;
  std::optional<shareAnswer> reply;
  runtime::Event done;

  void put(shareAnswer a) {
    {
      std::lock_guard lk(mu);
      reply.emplace(std::move(a));
    }
    done.Set();
  }
};

namespace {

Error SessionEnded() { return Error(kSessionEnded); }
Error Unreachable() { return Error("share_unreachable"); }

asio::awaitable<void> ClosePipe(runtime::WsConnPtr pipe, Context session) {
  (void)co_await pipe->Close(Context::Background(), runtime::kCloseNormal, "");
  // Only now: a read ended by its context drops the pipe without the close.
  session.Cancel();
}

// The task holds its own shared_ptr, so the client stays alive while its loop runs, even after the
// session map has let it go.
asio::awaitable<void> ReadReplies(std::shared_ptr<shareClient> client) { co_await client->readLoop(); }

// Ends the opening at once when the relay could not deliver "share_open".
asio::awaitable<void> WatchUndeliverable(std::shared_ptr<ReplyWaiter> waiter, Context watch,
                                         Context opening) {
  for (;;) {
    Result<protocol::Envelope> env = co_await waiter->Pop(watch);
    if (!env) co_return;
    if (env->type == protocol::envtype::kUndeliverable) {
      opening.Cancel(Unreachable());
      co_return;
    }
  }
}

// The cause the opening context ended with, if it ended other than by a
// plain cancel; else "share_unreachable".
Error OpeningCause(const Context& opening) {
  std::optional<Error> cause = opening.Cause();
  // A cause such as "relay_outdated" from failShareOpenings reaches the callers unchanged; a plain
  // cancel becomes "share_unreachable".
  if (cause && !cause->is(runtime::Canceled().code())) return *cause;
  return Unreachable();
}

// The opening of one session (the steps of the header's comment).
asio::awaitable<Result<std::shared_ptr<shareClient>>> dialShareSession(App& app, AppShareSessions& sessions,
                                                                       std::string device, bool stream,
                                                                       std::shared_ptr<shareOpening> op) {
  if (!app.isOnline(device)) co_return Error("vumo_offline");
  bool shares = co_await app.awaitFeature(device, "share");
  if (!shares || (stream && !app.vumoHas(device, "share_stream"))) co_return Error("share_unsupported");
  std::optional<Vumo> vumo = app.vumos().Get(device);
  if (!vumo) co_return Error("vumo_unknown");
  std::optional<Context> base = app.baseContext();
  if (!base) co_return Unreachable();

  const std::string session_id = NewJobID();
  const crypto::Key32 salt = seal::NewSalt();
  Context opening = base->WithTimeout(sessions.times.opening, Unreachable());
  {
    std::lock_guard lk(sessions.mu);
    // Stored under the lock that failShareOpenings holds when it calls this. The lambda keeps its
    // own copy of the context, so it does not depend on this coroutine's locals.
    op->cancel = [opening](const Error& cause) { opening.Cancel(cause); };
  }
  // The relay's notice that "share_open" found nobody ends the wait at once.
  std::shared_ptr<ReplyWaiter> waiter = app.registerWaiter(session_id, device);
  Context watch = opening.Child();
  // The opening ends with this call (its watch and its deadline with it);
  // the session, if any, lives on its own context.
  struct EndOpening {
    App& a;
    std::string id;
    Context c;
    ~EndOpening() {
      c.Cancel();
      a.unregisterWaiter(id);
    }
  } end_opening{app, session_id, opening};
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  runtime::Spawn(ex, "share opening watch", WatchUndeliverable(waiter, watch, opening));

  protocol::ShareOpen body{session_id, Bytes(salt.begin(), salt.end()), stream};
  protocol::Envelope env = protocol::NewEnvelope(std::string(protocol::envtype::kShareOpen), device, body);
  Status sent = co_await app.relay().Send(opening, std::move(env));
  if (!sent.ok()) co_return Unreachable();

  const std::string role = "send";
  Result<OpenedPipe> opened = co_await app.pipes().openPipePath(opening, session_id, device, role, stream);
  if (!opened) {
    if (opened.error().is("quota_exceeded")) co_return opened.error();
    co_return OpeningCause(opening);
  }
  runtime::WsConnPtr pipe = opened->conn;

  // The owner's salt, the first message: 16 to 64 bytes, binary.
  Bytes owner_salt(kMaxSessionSalt);
  Result<runtime::WsMessage> first =
      co_await pipe->Read(opening, MutByteView(owner_salt.data(), owner_salt.size()));
  if (!first || first->type != runtime::WsType::kBinary || first->data.size() < kMinSessionSalt) {
    pipe->CloseNow();
    if (!first && opening.Cancelled()) co_return OpeningCause(opening);
    co_return Unreachable();
  }
  // Cut the buffer to the bytes received, or its unused tail would enter the salt. With our 32
  // bytes and an owner's 16, the session salt is 48 bytes long.
  owner_salt.resize(first->data.size());
  Bytes session_salt(salt.begin(), salt.end());
  session_salt.insert(session_salt.end(), owner_salt.begin(), owner_salt.end());
  Result<sessionKeys> keys = deriveSessionKeys(app.identity(), vumo->card.kx_pub, session_salt, device);
  if (!keys) {
    pipe->CloseNow();
    co_return keys.error();
  }
  // The session outlives its opening: its context comes from the program's.
  auto client =
      std::make_shared<shareClient>(device, pipe, keys->send, keys->recv, app.workers(), base->Child(), ex);
  runtime::Spawn(ex, "share session replies", ReadReplies(client));
  co_return client;
}

asio::awaitable<void> openShareSession(std::shared_ptr<App> app, std::string key, std::string device,
                                       bool stream, std::shared_ptr<shareOpening> op) {
  AppShareSessions& sessions = *SessionsOf(*app);
  Result<std::shared_ptr<shareClient>> r = co_await dialShareSession(*app, sessions, device, stream, op);
  {
    // Removing the opening and storing the client happen under one lock, so a caller in
    // shareSessionKind sees one or the other and does not start a second session in between. The
    // assignment also replaces a closed client left under the key.
    std::lock_guard lk(sessions.mu);
    auto it = sessions.openings.find(key);
    if (it != sessions.openings.end() && it->second == op) sessions.openings.erase(it);
    if (r) {
      sessions.clients[key] = *r;
      op->client = *r;
    } else {
      op->err = r.error();
    }
    op->cancel = nullptr;
  }
  // Set last, because the waiters read op->client and op->err without the lock once done is set.
  op->done.Set();
}

}  // namespace

// The NUL is pushed on its own because appending a C string literal would stop at it. For device
// "abc" the plain key has 3 bytes and the stream key 3 + 1 + 6 = 10.
std::string sessionKey(std::string_view device, bool stream) {
  std::string key(device);
  if (stream) {
    key.push_back('\0');
    key += "stream";
  }
  return key;
}

// pipe_ copies the pointer before conn_ moves it away. Members are initialised in the order the
// class declares them, so pipe_ has to stay declared above conn_.
shareClient::shareClient(std::string device, runtime::WsConnPtr pipe, const seal::TransferKeys& send,
                         const seal::TransferKeys& recv, runtime::WorkerPool* workers, Context ctx,
                         asio::any_io_executor ex)
    : device_(std::move(device)),
      pipe_(pipe),
      conn_(std::move(pipe), send, recv, workers),
      ctx_(std::move(ctx)),
      ex_(std::move(ex)) {}

bool shareClient::closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

asio::awaitable<void> shareClient::readLoop() {
  for (;;) {
    protocol::shareResponse head;
    Result<Bytes> body = co_await conn_.Read(ctx_, head);
    if (!body) break;
    std::shared_ptr<replySlot> slot;
    {
      std::lock_guard lk(mu_);
      auto it = pending_.find(head.id);
      if (it != pending_.end()) {
        // Taking the slot out under the lock gives it a single finisher, either this loop or
        // close(), and a second reply with the same id finds nothing.
        slot = std::move(it->second);
        pending_.erase(it);
      }
    }
    // A reply to nothing asked (or asked and given up) is dropped.
    if (slot) slot->put(shareAnswer{std::move(head), std::move(*body)});
  }
  close();
}

asio::awaitable<Result<shareAnswer>> shareClient::exchangeBody(const Context& ctx, runtime::Duration timeout,
                                                               protocol::shareRequest req, ByteView body) {
  Context deadline = ctx.WithTimeout(timeout, Unreachable());
  cancelOnExit end_deadline{deadline};
  auto slot = std::make_shared<replySlot>();
  {
    std::lock_guard lk(mu_);
    if (closed_) co_return SessionEnded();
    req.id = ++last_id_;
    // Registered before the write, since the reply may arrive before Write returns here. Ids count
    // up from 1 within a session.
    pending_[req.id] = slot;
  }
  Status wrote = co_await conn_.Write(deadline, req, body);
  if (!wrote.ok() && wrote.error().is("session_message_too_big")) {
    // Refused before anything was sent: the session is as good as before,
    // and another session would refuse it just the same.
    std::lock_guard lk(mu_);
    pending_.erase(req.id);
    co_return wrote.error();
  }
  if (!wrote.ok()) {
    close();
    // The error chosen here decides about a retry: askShareKind may try again on kSessionEnded but
    // passes on "share_unreachable" from an ended deadline.
    co_return deadline.Cancelled() ? Unreachable() : SessionEnded();
  }
  Status waited = co_await slot->done.Wait(deadline);
  if (!waited.ok()) {
    // No reply in time: the session is given up, and the requests still on
    // it end too (they retry on a new one).
    close();
    co_return Unreachable();
  }
  std::lock_guard lk(slot->mu);
  if (!slot->reply) co_return SessionEnded();
  if (!slot->reply->head.error.empty()) co_return Error(slot->reply->head.error);
  co_return std::move(*slot->reply);
}

void shareClient::close() {
  // The slots are swapped out under the lock and woken after it is released. closed_ is set before
  // that, so a request that retries finds closed() true and gets another session rather than this
  // one.
  std::map<std::uint64_t, std::shared_ptr<replySlot>> pending;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    pending.swap(pending_);
  }
  // Closing the pipe has to be awaited and this method is no coroutine, so a task does it, with
  // its own copies of the pipe and the context; it does not need the client to live on.
  runtime::Spawn(ex_, "close share session", ClosePipe(pipe_, ctx_));
  for (auto& [id, slot] : pending) slot->done.Set();
}

asio::awaitable<Result<std::shared_ptr<shareClient>>> shareSessionKind(App& app, Context ctx,
                                                                       std::string device, bool stream) {
  AppShareSessions* sessions = SessionsOf(app);
  if (!sessions) co_return Unreachable();
  const std::string key = sessionKey(device, stream);
  std::shared_ptr<shareOpening> op;
  bool start = false;
  {
    std::lock_guard lk(sessions->mu);
    auto c = sessions->clients.find(key);
    if (c != sessions->clients.end() && !c->second->closed()) co_return c->second;
    auto o = sessions->openings.find(key);
    if (o != sessions->openings.end()) {
      op = o->second;
    } else {
      op = std::make_shared<shareOpening>();
      // Lookup and insertion share one lock: of two callers arriving together, the first inserts
      // the opening and starts it, the second finds it and only waits.
      sessions->openings[key] = op;
      start = true;
    }
  }
  if (start) {
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    runtime::Spawn(ex, "share session opening",
                   openShareSession(app.shared_from_this(), key, device, stream, op));
  }
  Status waited = co_await op->done.Wait(ctx);
  if (!waited.ok()) co_return waited.error();
  if (op->err) co_return *op->err;
  co_return op->client;
}

asio::awaitable<Result<shareAnswer>> askShareKind(App& app, std::string device, bool stream, Bytes body,
                                                  runtime::Duration overall, runtime::Duration per_request,
                                                  protocol::shareRequest req) {
  Context ctx = Context::Root(app.clock()).WithTimeout(overall, Unreachable());
  cancelOnExit end{ctx};
  for (int attempt = 0;; ++attempt) {
    Result<std::shared_ptr<shareClient>> client = co_await shareSessionKind(app, ctx, device, stream);
    if (!client) co_return client.error();
    Result<shareAnswer> r = co_await (*client)->exchangeBody(ctx, per_request, req, body);
    if (r || !r.error().is(kSessionEnded)) co_return r;
    // attempt is 0 on the first session and 1 on the second. If both end under the request, no
    // third is opened, and kSessionEnded stays inside this file.
    if (attempt > 0) co_return Unreachable();
  }
}

asio::awaitable<Result<shareAnswer>> askShare(App& app, std::string device, protocol::shareRequest req) {
  AppShareSessions* sessions = SessionsOf(app);
  const SessionTimes times = sessions ? sessions->times : SessionTimes{};
  Bytes none;
  co_return co_await askShareKind(app, std::move(device), false, std::move(none), times.ask, times.request,
                                  std::move(req));
}

void failShareOpenings(App& app, const Error& err) {
  AppShareSessions* sessions = SessionsOf(app);
  if (!sessions) return;
  std::lock_guard lk(sessions->mu);
  for (auto& [key, op] : sessions->openings) {
    // cancel is empty until dialShareSession has made the context. The opening takes itself out of
    // the map later, in openShareSession, which also stores its error for the waiters.
    if (op->cancel) op->cancel(err);
  }
}

void closeShareSessions(App& app, const std::string& device) {
  AppShareSessions* sessions = SessionsOf(app);
  if (!sessions) return;
  std::vector<std::shared_ptr<shareClient>> found;
  {
    std::lock_guard lk(sessions->mu);
    for (bool stream : {false, true}) {
      auto it = sessions->clients.find(sessionKey(device, stream));
      if (it == sessions->clients.end()) continue;
      found.push_back(std::move(it->second));
      sessions->clients.erase(it);
    }
  }
  // Closed after the lock is released, so sessions->mu is not held while close() takes the
  // client's own lock and spawns its task.
  for (auto& c : found) c->close();
}

}  // namespace vumo::app::shares
