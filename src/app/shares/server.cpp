#include "app/shares/server.hpp"

#include <boost/asio/this_coro.hpp>
#include <memory>
#include <utility>

#include "app/core/app.hpp"
#include "app/shares/fetch.hpp"
#include "app/shares/index_registry.hpp"
#include "app/shares/keys.hpp"
#include "app/shares/relpath.hpp"
#include "runtime/executor.hpp"
#include "seal/keys.hpp"
#include "seal/session.hpp"

namespace vumo::app::shares {

namespace asio = boost::asio;
using runtime::Context;

namespace {

Error Denied() { return Error("share_denied"); }
Error Invalid() { return Error("share_request_invalid"); }

protocol::shareResponse Failed(const Error& e) {
  protocol::shareResponse r;
  r.error = e.code();
  return r;
}

shareAnswer FailedAnswer(const Error& e) { return shareAnswer{Failed(e), {}}; }

// The share the request names, when the device may browse it: in the book
// and not pending, the share existing and admitting it. One answer for every
// refusal, so that a device learns nothing of shares it may not see.
Result<Share> allowedShare(App& app, const std::string& device, const std::string& share_id) {
  if (!app.vumos().Get(device)) return Denied();
  std::optional<Share> share = app.shares().Get(share_id);
  if (!share || !share->AllowedFor(device)) return Denied();
  return std::move(*share);
}

asio::awaitable<protocol::shareResponse> answerFetch(App& app, AppShareSessions& sessions, std::string device,
                                                     Share share, protocol::shareRequest req) {
  if (req.fetch_id.empty() || req.fetch_id.size() > kMaxFetchIdBytes || req.paths.empty() ||
      req.paths.size() > kMaxFetchPaths) {
    co_return Failed(Invalid());
  }
  auto [record, first] = sessions.fetches.claim(device + "/" + req.fetch_id);
  if (first) {
    auto queue = [&] { return enqueueFromShare(app, device, req.paths, share); };
    Result<int> queued = co_await runtime::OffLoad(app.workers(), std::move(queue));
    record->count = queued ? *queued : 0;
    record->err = queued ? std::string() : queued.error().code();
    record->done.Set();
  }
  // A repeated fetch (a retry after a lost reply) repeats the first one's
  // outcome, however long that takes.
  (void)co_await record->done.Wait(Context::Background());
  protocol::shareResponse r;
  r.queued = record->count;
  r.error = record->err;
  co_return r;
}

// What a served session's request tasks share with its reading loop. They
// own it together: a task's frame may be destroyed after the loop's when the
// program stops with requests still running, and its slot and the write it
// was making must then still have their session.
struct servedSession {
  servedSession(runtime::WsConnPtr pipe, const seal::TransferKeys& send, const seal::TransferKeys& recv,
                runtime::WorkerPool* workers)
      : conn(std::move(pipe), send, recv, workers) {}
  seal::SessionConn conn;
  runtime::AsyncSemaphore slots{kRequestSlots};
};

// A request's slot of its session; the slot is given back before the
// session is let go (members end in reverse order).
struct heldSlot {
  std::shared_ptr<servedSession> served;
  runtime::SemaphoreGuard guard;
};

// One request of a served session: its answer written back under the
// session's context; a failed write is left to the reading side to notice.
asio::awaitable<void> serveRequest(App& app, heldSlot slot, Context session, std::string device, bool stream,
                                   protocol::shareRequest req, Bytes body) {
  seal::SessionConn& conn = slot.served->conn;
  const std::uint64_t id = req.id;
  shareAnswer answer;
  if (stream && req.op != protocol::shareop::kRange) {
    answer = FailedAnswer(Invalid());
  } else {
    answer = co_await answerShareWithBody(app, std::move(device), std::move(body), std::move(req));
  }
  answer.head.id = id;
  (void)co_await conn.Write(session, answer.head, answer.body);
  slot.guard.Release();
}

asio::awaitable<void> CloseForShutdown(runtime::WsConnPtr pipe, Context session) {
  (void)co_await pipe->Close(Context::Background(), runtime::kCloseGoingAway, "shutdown");
  session.Cancel();
}

}  // namespace

bool ValidSessionID(std::string_view id) {
  if (id.size() < 8 || id.size() > 64) return false;
  for (char c : id) {
    const bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

asio::awaitable<shareAnswer> answerShareWithBody(App& app, std::string device, Bytes body,
                                                 protocol::shareRequest req) {
  AppShareSessions* sessions = SessionsOf(app);
  if (!sessions) co_return FailedAnswer(Invalid());
  const ShareOps& ops = sessions->ops;
  if (req.op == protocol::shareop::kClip) {
    if (!ops.clip) co_return FailedAnswer(Invalid());
    Status st = co_await ops.clip(app, device, std::move(body), req);
    co_return st.ok() ? shareAnswer{} : FailedAnswer(st.error());
  }
  if (req.op == protocol::shareop::kImage || req.op == protocol::shareop::kRange) {
    Result<Share> share = allowedShare(app, device, req.share);
    if (!share) co_return FailedAnswer(share.error());
    if (req.op == protocol::shareop::kRange) {
      if (!ops.range) co_return FailedAnswer(Invalid());
      Result<shareAnswer> r = co_await ops.range(app, *share, req);
      co_return r ? std::move(*r) : FailedAnswer(r.error());
    }
    if (!ops.image) co_return FailedAnswer(Invalid());
    Result<Bytes> jpeg = co_await ops.image(app, *share, req);
    if (!jpeg) co_return FailedAnswer(jpeg.error());
    co_return shareAnswer{{}, std::move(*jpeg)};
  }
  protocol::shareResponse head = co_await answerShare(app, std::move(device), std::move(req));
  co_return shareAnswer{std::move(head), {}};
}

asio::awaitable<protocol::shareResponse> answerShare(App& app, std::string device,
                                                     protocol::shareRequest req) {
  AppShareSessions* sessions = SessionsOf(app);
  if (!sessions) co_return Failed(Invalid());
  if (!app.vumos().Get(device)) co_return Failed(Denied());
  if (req.op == protocol::shareop::kShares) {
    protocol::shareResponse r;
    for (const Share& s : app.shares().VisibleTo(device))
      r.shares.push_back({s.id, s.name, s.WritableBy(device)});
    co_return r;
  }
  Result<Share> share = allowedShare(app, device, req.share);
  if (!share) co_return Failed(share.error());
  const ShareOps& ops = sessions->ops;
  if (req.op == protocol::shareop::kList) {
    if (!ops.list) co_return Failed(Invalid());
    Result<protocol::RemoteListing> listing = co_await ops.list(app, *share, req);
    if (!listing) co_return Failed(listing.error());
    // A share being browsed is likely to be searched: its index starts now.
    touchShareIndex(app, *share);
    protocol::shareResponse r;
    r.listing = std::move(*listing);
    co_return r;
  }
  if (req.op == protocol::shareop::kSearch) {
    if (!ops.search) co_return Failed(Invalid());
    Result<protocol::SearchResult> found = co_await ops.search(app, *share, req);
    if (!found) co_return Failed(found.error());
    protocol::shareResponse r;
    r.search = req.limit > 0 ? searchPage(std::move(*found), req.offset, req.limit) : std::move(*found);
    co_return r;
  }
  if (req.op == protocol::shareop::kFetch) {
    protocol::shareResponse r =
        co_await answerFetch(app, *sessions, std::move(device), std::move(*share), std::move(req));
    co_return r;
  }
  co_return Failed(Invalid());
}

asio::awaitable<void> serveShareOpen(App& app, protocol::Envelope env) {
  // Admission: anything wrong gets no answer (the opener's wait runs out).
  auto open = protocol::DecodeBody<protocol::ShareOpen>(env);
  if (!open || !ValidSessionID(open->session_id) || open->salt.size() < kMinSessionSalt) co_return;
  std::optional<Vumo> vumo = app.vumos().Known(env.from);
  if (!vumo) co_return;
  AppShareSessions* sessions = SessionsOf(app);
  std::optional<Context> base = app.baseContext();
  if (!sessions || !base) co_return;
  const std::string device = env.from;

  Context dial = base->WithTimeout(sessions->times.owner_pipe);
  const std::string role = "recv";
  Result<OpenedPipe> opened =
      co_await app.pipes().openPipePath(dial, open->session_id, device, role, open->stream);
  dial.Cancel();
  if (!opened) {
    app.log().Info("failed to open share session", {{"vumo", device}, {"error", opened.error()}});
    co_return;
  }
  runtime::WsConnPtr pipe = opened->conn;
  struct DropPipe {
    runtime::WsConnPtr p;
    ~DropPipe() { p->CloseNow(); }
  } drop{pipe};

  // The session's own context, not the program's: at shutdown the pipe is
  // closed with its reason first, and only then are the reads ended (an
  // ended read drops the pipe without a close).
  Context session = Context::Root(base->clock());
  cancelOnExit end_session{session};
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  runtime::CancelRegistration on_shutdown = base->OnCancel([pipe, session, ex](const Error&) {
    runtime::Spawn(ex, "share session shutdown", CloseForShutdown(pipe, session));
  });

  const crypto::Key32 salt = seal::NewSalt();
  Status sent = co_await pipe->WriteBinary(session, ByteView(salt.data(), salt.size()));
  if (!sent.ok()) co_return;
  Bytes session_salt = open->salt;
  session_salt.insert(session_salt.end(), salt.begin(), salt.end());
  Result<sessionKeys> keys = deriveSessionKeys(app.identity(), vumo->card.kx_pub, session_salt, device);
  if (!keys) co_return;
  auto served = std::make_shared<servedSession>(pipe, keys->send, keys->recv, app.workers());

  // Reads one request at a time, each served on a task of its own; a fifth
  // is not read while four are served.
  for (;;) {
    protocol::shareRequest req;
    Result<Bytes> body = co_await served->conn.Read(session, req);
    if (!body) break;
    Status got = co_await served->slots.Acquire(session);
    if (!got.ok()) break;
    heldSlot slot{served, runtime::SemaphoreGuard(served->slots)};
    runtime::Spawn(
        ex, "share request",
        serveRequest(app, std::move(slot), session, device, open->stream, std::move(req), std::move(*body)));
  }
  // Every request task done (all their slots back) before the stream goes.
  for (std::size_t i = 0; i < kRequestSlots; ++i) (void)co_await served->slots.Acquire(Context::Background());
  on_shutdown.Reset();
}

}  // namespace vumo::app::shares
