// The nearby exchange over one WebSocket on the direct TLS listener: the
// admission of incoming connections, the responder's and the requester's
// halves, the comparison of the codes with its tags, and the end of a link
// in both device books.

#include <boost/asio/this_coro.hpp>

#include "app/direct/handshake.hpp"
#include "app/nearby/service/nearby.hpp"
#include "app/nearby/service/targets.hpp"
#include "crypto/random.hpp"
#include "seal/pake.hpp"
#include "seal/tls_exporter.hpp"

namespace vumo::app::nearby {

namespace asio = boost::asio;
using protocol::NearbyFrame;
using runtime::SteadyTime;

namespace {

// Both strings end up as the failure code of a session through finish, and kProtocol is also sent
// as the reason of the policy close when a request does not validate.
constexpr std::string_view kProtocol = "nearby_protocol";
constexpr std::string_view kVumoLeft = "nearby_vumo_left";

Bytes ToBytes(const crypto::Key32& k) { return Bytes(k.begin(), k.end()); }

}  // namespace

std::string nearbyURL(std::string_view host, int port) {
  std::string h(host);
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  return "wss://" + h + ":" + std::to_string(port) + "/v1/nearby";
}

// --- Frames.

asio::awaitable<Status> FrameQueue::Push(const runtime::Context& ctx, Frame f) {
  // One unit of room_ stands for one queued frame. It is acquired before the lock, because the
  // wait can suspend the coroutine and mu_ must not be held across that; if ctx ends first, the
  // frame is dropped and the error returned.
  Status st = co_await room_.Acquire(ctx);
  if (!st.ok()) co_return st;
  {
    std::lock_guard lk(mu_);
    frames_.push_back(std::move(f));
  }
  poke_->Notify();
  co_return Ok();
}

void FrameQueue::End() {
  {
    // Ending takes no room, so it works on a full queue too. Frames already queued stay readable.
    std::lock_guard lk(mu_);
    ended_ = true;
  }
  poke_->Notify();
}

std::optional<Frame> FrameQueue::TryPop() {
  std::optional<Frame> f;
  {
    std::lock_guard lk(mu_);
    // An empty queue returns before the Release below: room is given back just for a frame that
    // was really taken out, which keeps room_ and frames_ in step.
    if (frames_.empty()) return std::nullopt;
    f.emplace(std::move(frames_.front()));
    frames_.pop_front();
  }
  room_.Release();
  return f;
}

bool FrameQueue::ended() {
  std::lock_guard lk(mu_);
  // The end shows only once the queue is drained, so a decline queued just before the close is
  // still read. A frame that arrives between a failed TryPop and this call keeps the answer false,
  // and the caller's loop comes round to it.
  return ended_ && frames_.empty();
}

std::optional<Frame> readFrame(runtime::WsType type, Bytes message) {
  Frame f;
  // The kind "data" is reserved for binary messages. A text message that calls itself "data" is
  // rejected below, so whoever gets such a frame knows that its bytes came from a binary message.
  if (type == runtime::WsType::kBinary) {
    f.f.t = "data";
    f.data = std::move(message);
    return f;
  }
  auto decoded = json::Decode<NearbyFrame>(
      std::string_view(reinterpret_cast<const char*>(message.data()), message.size()));
  if (!decoded || decoded->t.empty() || decoded->t == "data") return std::nullopt;
  f.f = std::move(*decoded);
  return f;
}

bool validRequest(const NearbyFrame& req, std::string_view own_id, std::string_view device) {
  // The check for an empty own_id matters because req.to may be empty too, and the two would then
  // compare equal.
  const bool shape = req.t == "request" && req.v == 1 && (req.purpose == "link" || req.purpose == "send") &&
                     !own_id.empty() && req.to == own_id;
  // A card with this device's own id is refused, so a device can't link with itself or send to
  // itself.
  return shape && req.card && req.card->Valid() && req.card->id != device && req.commit.size() == 32;
}

namespace {

// The reading task of one session: every message into the queue until the
// stream ends, a text message does not decode, or the session ends while
// the queue is full. Reads run under the service's context, not the
// session's: a cancelled session must still be able to write its decline.
asio::awaitable<void> ReadFrames(runtime::Context read_ctx, runtime::Context sess_ctx, runtime::WsConnPtr ws,
                                 std::shared_ptr<FrameQueue> q, applog::Logger* log) {
  // Each message gets storage of its own (a chunk of a file moves on to the
  // session), as large as the last one: the chunks of a file then arrive
  // in one piece instead of through a buffer that doubles from 4 KiB.
  std::size_t last = 0;
  for (;;) {
    Bytes buf;
    buf.reserve(last);
    Result<runtime::WsType> t = co_await ws->ReadWhole(read_ctx, buf);
    if (!t) {
      if (log) log->Debug("nearby stream ended", {{"error", t.error().text()}});
      break;
    }
    // Taken before the move below, after which buf no longer tells its size; the log line and the
    // next reserve both use it.
    last = buf.size();
    std::optional<Frame> f = readFrame(*t, std::move(buf));
    if (!f) {
      if (log) log->Debug("nearby frame unreadable", {{"bytes", static_cast<std::int64_t>(last)}});
      break;
    }
    // While the queue is full this waits and nothing more is read from the socket, so a fast
    // sender is held back to the pace of the session.
    Status pushed = co_await q->Push(sess_ctx, std::move(*f));
    if (!pushed.ok()) break;
  }
  // Reached from every break of the loop. Without it a session waiting for a frame would learn of
  // a lost connection only at its deadline.
  q->End();
}

}  // namespace

Exchange NearbyService::startReading(const SessPtr& s, runtime::WsConnPtr ws) {
  // The queue shares the session's poke, so the waiting loops of nextFrame, serveRequest and
  // verify sleep on one object and wake for a frame or the end of the stream. Start one reader per
  // connection: two would split its messages between two queues.
  auto q = std::make_shared<FrameQueue>(s->poke);
  spawn("nearby frames", ReadFrames(tasks_, s->ctx, ws, q, d_.log));
  return Exchange{std::move(ws), std::move(q)};
}

asio::awaitable<vumo::Status> NearbyService::writeFrame(const runtime::Context& ctx, runtime::WsConn& ws,
                                                        const NearbyFrame& f) {
  const std::string text = json::EncodeCompact(f);
  // Derived from the caller's context, so the write ends at kWriteWait or when that context ends,
  // whichever comes first.
  const runtime::Context within = ctx.WithTimeout(kWriteWait);
  vumo::Status st = co_await ws.WriteText(within, text);
  co_return st;
}

asio::awaitable<void> NearbyService::decline(runtime::WsConn& ws, const std::string& reason, bool close) {
  NearbyFrame f;
  f.t = "decline";
  f.reason = reason;
  // Taken from the service's context, since a decline is often sent after the session was
  // cancelled. The one deadline covers the write and the close together, and errors are ignored
  // because the other side may already be gone.
  const runtime::Context within = tasks_.WithTimeout(kWriteWait);
  (void)co_await writeFrame(within, ws, f);
  if (close) (void)co_await ws.Close(within, runtime::kCloseNormal, reason);
}

asio::awaitable<Result<Frame>> NearbyService::nextFrame(const SessPtr& s, FrameQueue& q,
                                                        runtime::Duration timeout) {
  const SteadyTime deadline = d_.clock->Now() + timeout;
  for (;;) {
    // The order of the checks decides the outcome: a cancel beats everything, a frame that has
    // arrived beats the end of the stream and a deadline already passed, and the end beats the
    // timeout. A decline becomes an error here, so callers handle it like any other failure.
    if (s->ctx.Cancelled()) co_return Error("nearby_canceled");
    if (auto f = q.TryPop()) {
      if (f->f.t == "decline") co_return Error(declineCode(f->f.reason));
      co_return std::move(*f);
    }
    if (q.ended()) co_return Error(std::string(kVumoLeft));
    if (d_.clock->Now() >= deadline) co_return Error("nearby_timeout");
    (void)co_await s->poke->WaitUntil(s->ctx, deadline);
  }
}

asio::awaitable<std::string> NearbyService::leftCode(const SessPtr& s, FrameQueue& q) {
  // A side that declines closes the connection right after, so a write of
  // this side can fail before its reader has delivered the decline: the
  // reason wins when it comes before the end of the stream.
  const runtime::Context ctx = tasks_.WithTimeout(kLeftWait);
  for (;;) {
    if (auto f = q.TryPop()) {
      if (f->f.t == "decline") co_return declineCode(f->f.reason);
      // Other frames are dropped: this side can no longer write, so only the reason for the end is
      // of interest.
      continue;
    }
    if (q.ended() || ctx.Cancelled()) co_return std::string(kVumoLeft);
    (void)co_await s->poke->Wait(ctx);
  }
}

asio::awaitable<Result<Frame>> NearbyService::waitFrame(const SessPtr& s, FrameQueue& q,
                                                        std::string_view kind, runtime::Duration timeout) {
  Result<Frame> f = co_await nextFrame(s, q, timeout);
  if (!f) co_return f.error();
  // Any other kind is a breach of the protocol. The kind goes into the error's text, while the
  // code that finish gets stays the same.
  if (f->f.t != kind) co_return Error(std::string(kProtocol), "unexpected " + f->f.t);
  co_return f;
}

// The device name is read from the settings on each call. An exchange therefore takes the card
// once and uses that copy in its frame, transcript and tag, so a rename halfway through can't make
// the two sides work on different cards.
protocol::Card NearbyService::ownCard() const { return d_.identity->Card(d_.settings->Get().device_name); }

// --- Admission.

struct NearbyService::Admission {
  // One place in shaking_, taken by admit. The service is held weakly, so a connection still in
  // its handshake does not keep it alive.
  std::weak_ptr<NearbyService> svc;
  std::once_flag once;
  void Release() {
    // serveRequest releases the place early and the destructor releases it again; call_once makes
    // the pair count down once. Release locks mu_ itself, so it belongs outside that lock.
    std::call_once(once, [this] {
      if (auto s = svc.lock()) {
        std::lock_guard lk(s->mu_);
        --s->shaking_;
      }
    });
  }
  ~Admission() { Release(); }
};

std::shared_ptr<NearbyService::Admission> NearbyService::admit(std::string_view remote,
                                                               std::string* ip_text) {
  auto parsed = direct::ParseAddrPort(remote);
  if (!parsed) return nullptr;
  // Unmapped first, so that an IPv4 address and its IPv6-mapped form share one limit and get the
  // same verdict from allowSource.
  const direct::IpAddr ip = parsed->addr.ip.Unmap();
  if (!o_.allowSource(ip)) return nullptr;
  const std::string key = ip.Text();
  const SteadyTime now = d_.clock->Now();
  std::lock_guard lk(mu_);
  // Without a discovery socket, during a lockout or with kMaxShaking handshakes open, the caller
  // is refused before any history is touched.
  if (!conn_ || now < locked_till_ || shaking_ >= kMaxShaking) return nullptr;
  prune(global_, now);
  auto it = per_ip_.find(key);
  if (it != per_ip_.end()) prune(it->second, now);
  if (global_.size() >= kAdmitGlobal || (it != per_ip_.end() && it->second.size() >= kAdmitPerIP))
    return nullptr;
  // Keeps the map from growing without bound. The global history stays and still limits. Clearing
  // invalidates the iterator above, which is why the entry is looked up again by its key.
  if (per_ip_.size() > kMaxAdmitIPs) per_ip_.clear();
  // Recorded only after all checks have passed: a refused attempt takes no place in either window
  // and does not lengthen the wait.
  global_.push_back(now);
  per_ip_[key].push_back(now);
  ++shaking_;
  auto a = std::make_shared<Admission>();
  a->svc = weak_from_this();
  if (ip_text) *ip_text = key;
  return a;
}

// --- The responder.

asio::awaitable<void> NearbyService::serveNearby(direct::DirectExchange& x) {
  // Keeps the service alive while this coroutine is suspended.
  auto self = shared_from_this();
  std::string ip;
  std::shared_ptr<Admission> admission = admit(x.remote(), &ip);
  // Each ground for a refusal gets the same 404, so the caller can't tell a lockout from a full
  // window or a closed panel.
  if (!admission) {
    (void)co_await x.Reply(404, "404 page not found");
    co_return;
  }
  // The exporter is a value both ends of one TLS session share. It goes into the transcript, which
  // binds the session key to this very connection, so without it there is no exchange.
  Result<crypto::Key32> exporter = seal::DirectExporter(x.ssl());
  if (!exporter) {
    (void)co_await x.Reply(400, "tls_required");
    co_return;
  }
  Result<runtime::WsConnPtr> ws = co_await x.Upgrade(kFirstReadLimit);
  if (!ws) co_return;
  runtime::WsConnPtr conn = *ws;
  Bytes first;
  // Bounds how long a silent connection can hold its place in shaking_. The first message is read
  // by hand, under the small kFirstReadLimit, because there is no session or queue yet; the limit
  // rises once a request has decoded.
  const runtime::Context first_wait = tasks_.WithTimeout(kFirstFrameWait);
  Result<runtime::WsType> t = co_await conn->ReadWhole(first_wait, first);
  std::optional<NearbyFrame> req;
  if (t && *t == runtime::WsType::kText) {
    auto decoded = json::Decode<NearbyFrame>(
        std::string_view(reinterpret_cast<const char*>(first.data()), first.size()));
    if (decoded) req = std::move(*decoded);
  }
  if (!req) {
    conn->CloseNow();
    co_return;
  }
  conn->SetReadLimit(kReadLimit);
  co_await serveRequest(conn, std::move(*req), std::move(ip), *exporter, std::move(admission));
  // Several paths through serveRequest return without closing the connection, so this ends it for
  // them.
  conn->CloseNow();
}

// Validates the request, refuses it or installs a session, asks the user in the case of a link,
// then trades reply for open and goes on to verify. For a send the user isn't asked in this
// method: the answer comes with the confirmation in verify.
asio::awaitable<void> NearbyService::serveRequest(runtime::WsConnPtr ws, NearbyFrame req, std::string ip,
                                                  crypto::Key32 exporter,
                                                  std::shared_ptr<Admission> admission) {
  const std::string own_id = ownID();
  const runtime::Context close_ctx = tasks_.WithTimeout(kWriteWait);
  if (!validRequest(req, own_id, d_.identity->ID())) {
    (void)co_await ws->Close(close_ctx, runtime::kClosePolicy, kProtocol);
    co_return;
  }
  std::string refusal;
  std::int64_t total = 0;
  if (req.purpose == "send") {
    auto checked = checkManifest(req.files, kNearbyManifestLimits);
    if (!checked) {
      (void)co_await ws->Close(close_ctx, runtime::kClosePolicy, kProtocol);
      co_return;
    }
    total = checked->total;
    // An empty refusal means go on. For a link the first ground that applies wins, so a device
    // that does not allow linking answers "closed" even to one already in its book.
    refusal = sendRefusal(ip, total);
  } else if (!linkAllowed(req.card->id)) {
    refusal = "closed";
  } else if (!sameRelay(req.relay)) {
    refusal = "relay";
  } else if (d_.book->Known(req.card->id)) {
    refusal = "linked";
  }
  if (!refusal.empty()) {
    co_await decline(*ws, refusal, true);
    co_return;
  }

  SessPtr s = newSess("responder", "incoming", *req.card);
  s->purpose = req.purpose;
  if (s->purpose == "send") {
    s->files = req.files;
    s->total = total;
  }
  s->ip = ip;
  s->vumo_relay = req.relay;
  if (protocol::ValidNearbyID(req.from)) s->vumo_beacon = req.from;
  bool installed;
  {
    std::lock_guard lk(mu_);
    // Checked and installed under one lock, so of two requests arriving together only one can get
    // the session.
    installed = installLocked(s);
  }
  if (!installed) {
    s->ctx.Cancel(Error("nearby_busy"));
    const std::string busy = "busy";
    co_await decline(*ws, busy, true);
    co_return;
  }
  d_.bus->Changed();
  // From here the session itself limits the service, so the place goes back now and not when the
  // whole exchange ends, which may take as long as a file transfer.
  admission->Release();

  Exchange ex = startReading(s, ws);
  const protocol::Card own = ownCard();

  if (s->purpose == "link") {
    const SteadyTime deadline = d_.clock->Now() + kAnswerWait;
    const std::string declined = "declined";
    for (;;) {
      if (s->ctx.Cancelled()) {
        co_await decline(*ws, declined, true);
        co_return;
      }
      // The requester has nothing to say until it gets the reply, so any frame here, even a
      // decline, is out of turn.
      if (ex.frames->TryPop()) {
        finish(s, std::string(kProtocol));
        co_return;
      }
      if (ex.frames->ended()) {
        finish(s, std::string(kVumoLeft));
        co_return;
      }
      if (d_.clock->Now() >= deadline) {
        // The requester hears "declined", while this side records the timeout that really
        // happened.
        co_await decline(*ws, declined, true);
        finish(s, "nearby_timeout");
        co_return;
      }
      std::optional<bool> answer;
      {
        std::lock_guard lk(mu_);
        answer = s->answer;
      }
      if (answer && !*answer) {
        co_await decline(*ws, declined, true);
        // Cleared, not finished: the user who has just said no isn't shown a failed session.
        clear(s);
        co_return;
      }
      if (answer) break;
      (void)co_await s->poke->WaitUntil(s->ctx, deadline);
    }
  }

  // The request already holds the other side's commitment, so this share and nonce can be shown
  // now: the requester can't choose its own values to suit them. The key is made anew for each
  // exchange.
  seal::NearbyKey key = seal::NearbyKey::New();
  const Bytes nonce = crypto::RandomBytes(kNonceBytes);
  NearbyFrame reply;
  reply.t = "reply";
  reply.card = own;
  reply.share = ToBytes(key.Share());
  reply.nonce = nonce;
  reply.relay = d_.settings->Get().server_url;
  if (!(co_await writeFrame(s->ctx, *ws, reply)).ok()) {
    finish(s, std::string(kVumoLeft));
    co_return;
  }
  Result<Frame> open = co_await waitFrame(s, *ex.frames, "open", kOpenWait);
  if (!open) {
    finish(s, open.error().code());
    co_return;
  }
  if (open->f.nonce.size() != kNonceBytes ||
      !seal::CheckNearbyCommit(req.commit, open->f.share, open->f.nonce).ok()) {
    // A broken commitment counts towards the lockout; a timeout or a frame out of turn at the wait
    // above does not.
    noteFailure();
    finish(s, "nearby_commit");
    co_return;
  }
  seal::NearbyTranscript tr;
  if (s->purpose == "send") {
    // Derived from the list of files, so the transcript covers the manifest: if the two sides held
    // different lists, their keys would differ.
    Result<std::string> purpose = seal::NearbySendPurpose(req.files);
    if (!purpose) {
      finish(s, "nearby_failed");
      co_return;
    }
    tr.purpose = *purpose;
  } else {
    tr.purpose = std::string(seal::kNearbyLinkPurpose);
  }
  // Both sides must fill this alike. The initiator is the requester on either side, and own is the
  // same copy that went out in the reply.
  tr.initiator = *req.card;
  tr.responder = own;
  tr.initiator_share = open->f.share;
  tr.responder_share = reply.share;
  tr.initiator_nonce = open->f.nonce;
  tr.responder_nonce = nonce;
  tr.exporter = ToBytes(exporter);
  const std::string role = "responder";
  co_await verify(s, ex, key, open->f.share, std::move(tr), role, *req.card, own);
}

// --- The requester.

vumo::Status NearbyService::Link(const std::string& nearby_id) {
  const SteadyTime now = d_.clock->Now();
  SessPtr s;
  nearbySeen entry;
  {
    // Held from the lookup to the installation, so no other session can slip in between the busy
    // check and installLocked.
    std::lock_guard lk(mu_);
    if (!conn_ || d_.listen_port() == 0) return Error("nearby_unavailable");
    auto it = devices_.find(nearby_id);
    if (it == devices_.end()) return Error("nearby_unknown_device");
    if (liveLocked()) return Error("nearby_busy");
    // Asked last, so that calls refused as unknown or busy don't use up the allowance of outgoing
    // requests.
    if (!outboundLocked(now)) return Error("nearby_limited");
    entry = it->second;
    // Only the announced name is known so far. The real card arrives with the reply and replaces
    // this one.
    protocol::Card announced;
    announced.name = entry.dev.name;
    s = newSess("requester", "waiting", std::move(announced));
    installLocked(s);
  }
  d_.bus->Changed();
  spawn("nearby link", dialRequest(shared_from_this(), s, std::move(entry)));
  return Ok();
}

asio::awaitable<void> NearbyService::dialRequest(std::shared_ptr<NearbyService> self, SessPtr s,
                                                 nearbySeen entry) {
  const std::string url = nearbyURL(entry.addr, entry.port);
  direct::DirectClient client;
  // A child of the session's context, so a cancel ends the dial as well.
  const runtime::Context dial_ctx = s->ctx.WithTimeout(kDialWait);
  Result<direct::DirectDialed> dialed = co_await client.Dial(dial_ctx, url);
  if (!dialed) {
    self->d_.log->Info("nearby dial failed", {{"error", dialed.error()}});
    self->finish(s, "nearby_unreachable");
    co_return;
  }
  runtime::WsConnPtr ws = dialed->conn;
  // Closes the connection on every way out of this coroutine, which is how the other side learns
  // of failures that send no decline.
  struct Drop {
    runtime::WsConnPtr ws;
    ~Drop() { ws->CloseNow(); }
  } drop{ws};
  if (!dialed->exporter) {
    self->finish(s, "nearby_failed");
    co_return;
  }
  const crypto::Key32 exporter = *dialed->exporter;
  ws->SetReadLimit(kReadLimit);
  seal::NearbyKey key = seal::NearbyKey::New();
  const Bytes nonce = crypto::RandomBytes(kNonceBytes);
  const protocol::Card own = self->ownCard();
  const Bytes share = ToBytes(key.Share());
  // Binds this side to its share and nonce before it has seen anything from the responder; open
  // reveals both later.
  Result<crypto::Digest256> commit = seal::NearbyCommit(share, nonce);
  if (!commit) {
    self->finish(s, "nearby_failed");
    co_return;
  }
  NearbyFrame req;
  req.t = "request";
  req.v = 1;
  req.purpose = s->purpose;
  req.to = entry.dev.id;
  req.card = own;
  req.relay = self->d_.settings->Get().server_url;
  req.commit = Bytes(commit->begin(), commit->end());
  std::string purpose_text(seal::kNearbyLinkPurpose);
  if (s->purpose == "send") {
    req.from = self->ownID();
    {
      // The session is shared with the service's other methods, so its files are copied under the
      // lock. The purpose is then computed from the copy that goes on the wire.
      std::lock_guard lk(self->mu_);
      req.files = s->files;
    }
    Result<std::string> purpose = seal::NearbySendPurpose(req.files);
    if (!purpose) {
      self->finish(s, "nearby_failed");
      co_return;
    }
    purpose_text = *purpose;
  }
  if (!(co_await self->writeFrame(s->ctx, *ws, req)).ok()) {
    self->finish(s, "nearby_unreachable");
    co_return;
  }
  Exchange ex = self->startReading(s, ws);
  // A refusal comes in place of the reply: the decline "closed", for instance, ends the session as
  // nearby_closed.
  Result<Frame> reply = co_await self->waitFrame(s, *ex.frames, "reply", kReplyWait);
  if (!reply) {
    self->finish(s, reply.error().code());
    co_return;
  }
  const NearbyFrame& r = reply->f;
  if (!r.card || !r.card->Valid() || r.card->id == self->d_.identity->ID() || r.nonce.size() != kNonceBytes) {
    self->finish(s, std::string(kProtocol));
    co_return;
  }
  // The responder checked the same against its own book and relay, but the books can differ: this
  // device may know the other while the other does not know it.
  if (s->purpose == "link") {
    if (!self->sameRelay(r.relay)) {
      self->finish(s, "nearby_relay");
      co_return;
    }
    if (self->d_.book->Known(r.card->id)) {
      self->finish(s, "nearby_already_linked");
      co_return;
    }
  }
  NearbyFrame open;
  open.t = "open";
  open.share = share;
  open.nonce = nonce;
  if (!(co_await self->writeFrame(s->ctx, *ws, open)).ok()) {
    self->finish(s, std::string(kVumoLeft));
    co_return;
  }
  const protocol::Card other = *r.card;
  const std::string other_relay = r.relay;
  self->update(s, [&](nearbySess& x) {
    x.vumo = other;
    x.vumo_relay = other_relay;
  });
  seal::NearbyTranscript tr;
  tr.purpose = purpose_text;
  tr.initiator = own;
  tr.responder = other;
  tr.initiator_share = share;
  tr.responder_share = r.share;
  tr.initiator_nonce = nonce;
  tr.responder_nonce = r.nonce;
  tr.exporter = ToBytes(exporter);
  const std::string role = "initiator";
  const Bytes other_share = r.share;
  co_await self->verify(s, ex, key, other_share, std::move(tr), role, own, other);
}

// --- Both sides.

asio::awaitable<void> NearbyService::verify(SessPtr s, Exchange ex, const seal::NearbyKey& key,
                                            Bytes other_share, seal::NearbyTranscript transcript,
                                            std::string role, protocol::Card first, protocol::Card second) {
  // Shows the code, waits for the local user, then exchanges tags. The key is a reference into the
  // caller's frame, which stays alive because both callers await this coroutine.
  auto self = shared_from_this();
  runtime::WsConn& ws = *ex.conn;
  FrameQueue& q = *ex.frames;
  Result<crypto::Digest256> session_key = key.SessionKey(other_share, transcript);
  Result<std::string> code = transcript.Code();
  if (!session_key || !code) {
    noteFailure();
    finish(s, std::string(kProtocol));
    co_return;
  }
  const std::string shown = *code;
  update(s, [&](nearbySess& x) {
    x.state = "verify";
    x.code = shown;
  });
  const bool responder_of_send = role == "responder" && s->purpose == "send";

  // The other user may confirm first, so one early tag is kept until this user has answered. A
  // second one is a protocol error.
  std::optional<Bytes> held;
  const SteadyTime deadline = d_.clock->Now() + kConfirmWait;
  for (bool same = false; !same;) {
    std::string closing;
    std::optional<bool> confirm;
    {
      std::lock_guard lk(mu_);
      closing = s->closing;
      confirm = s->confirm;
    }
    // Looked at before the cancel, so the other side still gets the reason when both are set.
    if (!closing.empty()) {
      co_await decline(ws, closing, false);
      finish(s, "nearby_" + closing);
      co_return;
    }
    if (s->ctx.Cancelled()) {
      finish(s, "nearby_canceled");
      co_return;
    }
    if (d_.clock->Now() >= deadline) {
      finish(s, "nearby_timeout");
      co_return;
    }
    if (auto f = q.TryPop()) {
      if (f->f.t == "decline") {
        const std::string got = declineCode(f->f.reason);
        // In a link any decline at this point counts as a failed comparison. In a send the
        // receiver may simply not want the files, so only a named mismatch counts.
        if (s->purpose == "link" || f->f.reason == "code_mismatch") noteFailure();
        finish(s, got);
        co_return;
      }
      if (f->f.t == "tag" && !held) {
        held = std::move(f->f.tag);
        continue;
      }
      finish(s, std::string(kProtocol));
      co_return;
    }
    if (q.ended()) {
      finish(s, std::string(kVumoLeft));
      co_return;
    }
    if (confirm) {
      if (*confirm) {
        same = true;
        continue;
      }
      NearbyFrame no;
      no.t = "decline";
      // The receiver of files says no to the files: its sender's address is muted and nothing is
      // counted. Everyone else says no to the code, which counts as a failure.
      if (responder_of_send) {
        no.reason = "declined";
        (void)co_await writeFrame(s->ctx, ws, no);
        muteIP(s->ip);
        finish(s, "nearby_declined");
      } else {
        no.reason = "code_mismatch";
        (void)co_await writeFrame(s->ctx, ws, no);
        noteFailure();
        finish(s, "nearby_code_mismatch");
      }
      co_return;
    }
    (void)co_await s->poke->WaitUntil(s->ctx, deadline);
  }

  const std::string other_role = role == "initiator" ? "responder" : "initiator";
  const Bytes first_card = first.Canonical(), second_card = second.Canonical();
  // The role is part of the tag, so a side's own tag sent back to it does not pass as the other's.
  // The cards go in as initiator, then responder, on both sides.
  const crypto::Digest256 tag = seal::PairTag(*session_key, role, first_card, second_card);
  NearbyFrame mine;
  mine.t = "tag";
  mine.tag = Bytes(tag.begin(), tag.end());
  // Sent only after this user has confirmed, so a valid tag tells the other side that the code was
  // accepted here.
  if (!(co_await writeFrame(s->ctx, ws, mine)).ok()) {
    const std::string left = co_await leftCode(s, q);
    finish(s, left);
    co_return;
  }
  Bytes theirs;
  if (held) {
    theirs = std::move(*held);
  } else {
    Result<Frame> f = co_await waitFrame(s, q, "tag", kTagWait);
    if (!f) {
      if (f.error().is("nearby_code_mismatch")) noteFailure();
      finish(s, f.error().code());
      co_return;
    }
    theirs = std::move(f->f.tag);
  }
  if (!seal::CheckPairTag(*session_key, other_role, theirs, first_card, second_card).ok()) {
    noteFailure();
    finish(s, "nearby_code_mismatch");
    co_return;
  }
  const protocol::Card other = role == "initiator" ? second : first;
  if (s->purpose == "send") {
    co_await transfer(s, ex, other);
    co_return;
  }

  // A link: the other device goes into the book.
  vumo::Status added = co_await runtime::OffLoad(d_.workers, [&] { return d_.book->Add(other); });
  // The book comes first: if saving fails, there is no notice and no call to watch_vumos.
  if (!added.ok()) {
    d_.log->Error("failed to save nearby vumo", {{"vumo", other.id}, {"error", added.error()}});
    finish(s, "save_failed");
    co_return;
  }
  d_.log->Info("device linked nearby", {{"vumo", other.id}, {"name", other.name}});
  d_.bus->Notify("paired", other.name, other.id);
  if (d_.watch_vumos) d_.watch_vumos();
  update(s, [&](nearbySess& x) { x.vumo = other; });
  const runtime::Context close_ctx = tasks_.WithTimeout(kWriteWait);
  (void)co_await ws.Close(close_ctx, runtime::kCloseNormal, "");
  // The empty code marks success. The close above runs under the service's context, with its own
  // limit.
  finish(s, "");
}

}  // namespace vumo::app::nearby
