/*
 * Runs an encrypted message link over a WebSocket connection. Open swaps nonces, builds the
 * channel and starts two background loops. Incoming bytes pass through readLoop, ReadOnceMessage
 * and push into a bounded queue, which the session task drains with next or poll; data, control
 * frames and pings go out through seal. The queue and its closed flag share one mutex, while two
 * signals tell the consumer of new frames and the reader of new room. The session task must call
 * close to end both loops.
 */
#include "app/once/link.hpp"

#include <boost/asio/this_coro.hpp>
#include <utility>

#include "json/json.hpp"
#include "runtime/executor.hpp"
#include "runtime/timer.hpp"

namespace vumo::app::once {

namespace asio = boost::asio;

// Some causes gain a "vumo" marker that sets the peer's trouble apart from this side's:
// "once_space" becomes "once_vumo_space", while a time-out or a refusal keeps its name. Unknown
// and empty reasons end as "once_vumo_failed".
std::string TranslateStop(std::string_view reason) {
  if (reason == "once_space") return "once_vumo_space";
  if (reason == "once_timeout") return "once_timeout";
  if (reason == "once_canceled") return "once_vumo_canceled";
  if (reason == "once_declined") return "once_declined";
  return "once_vumo_failed";
}

Result<std::optional<OnceMessage>> ReadOnceMessage(const seal::OnceMessage& opened) {
  OnceMessage m;
  if (opened.kind == seal::kOnceKindData) {
    m.data.assign(opened.plain.begin(), opened.plain.end());
    return std::optional<OnceMessage>(std::move(m));
  }
  const std::string_view text(reinterpret_cast<const char*>(opened.plain.data()), opened.plain.size());
  auto frame = json::Decode<protocol::OnceFrame>(text);
  if (!frame.ok()) return Error("frame_invalid", frame.error().text());
  // An empty type is how isData() recognises file data, so a control frame without one would pass
  // for an empty data frame.
  if (frame->t.empty()) return Error("frame_invalid", "control frame without a type");
  if (frame->t == "ping") return std::optional<OnceMessage>();
  m.frame = std::move(*frame);
  return std::optional<OnceMessage>(std::move(m));
}

OnceLink::OnceLink(runtime::WsConnPtr conn, std::unique_ptr<seal::OnceChannel> channel,
                   std::shared_ptr<runtime::WakeSignal> wake, runtime::Clock& clock)
    : conn_(std::move(conn)),
      channel_(std::move(channel)),
      wake_(wake ? std::move(wake) : std::make_shared<runtime::WakeSignal>()),
      ctx_(runtime::Context::Root(clock)) {}

// Both loops hold a shared_ptr to the link, so dropping the caller's reference does not stop them;
// close() has to cancel ctx_.
OnceLink::~OnceLink() { ctx_.Cancel(); }

asio::awaitable<Result<std::shared_ptr<OnceLink>>> OnceLink::Open(runtime::Context ctx,
                                                                  runtime::WsConnPtr conn,
                                                                  ByteView session_key, bool is_sender,
                                                                  std::shared_ptr<runtime::WakeSignal> wake) {
  const crypto::Key32 own = seal::NewOnceNonce();
  runtime::Context within = ctx.WithTimeout(kNonceWait, Error("once_timeout"));
  // Both ends write before they read: neither waits for the other to speak.
  Status wrote = co_await conn->WriteBinary(within, ByteView(own.data(), own.size()));
  if (!wrote.ok()) co_return wrote.error();
  Bytes theirs;
  Result<runtime::WsType> got = co_await conn->ReadWhole(within, theirs);
  if (!got.ok()) co_return got.error();
  const ByteView mine(own.data(), own.size());
  // Both ends must pass the nonces in the same order, the sender's first, or their keys would not
  // match.
  auto channel = is_sender ? seal::OnceChannel::New(session_key, mine, theirs, true)
                           : seal::OnceChannel::New(session_key, theirs, mine, false);
  if (!channel.ok()) co_return channel.error();
  // The link takes over the clock of ctx but not its cancellation: its own context is a new root.
  std::shared_ptr<OnceLink> link(new OnceLink(conn, std::move(*channel), std::move(wake), ctx.clock()));
  const auto ex = co_await asio::this_coro::executor;
  runtime::Spawn(ex, "once reader", readLoop(link));
  runtime::Spawn(ex, "once pinger", pingLoop(link));
  co_return link;
}

asio::awaitable<Status> OnceLink::seal(std::uint8_t kind, ByteView plain) {
  Status turn = co_await turn_.Acquire(ctx_);
  if (!turn.ok()) co_return turn.error();
  runtime::SemaphoreGuard held(turn_);
  // The sealed frame lives in the channel's buffer until the next seal,
  // which needs this turn: the view stays good for the write below.
  ByteView frame;
  Status sealed = channel_->Seal(kind, plain, [&frame](ByteView f) {
    frame = f;
    return Ok();
  });
  if (!sealed.ok()) co_return sealed.error();
  // The 30 s start once the turn is won, so queueing behind another writer does not use them up.
  const runtime::Context within = ctx_.WithTimeout(kLinkWriteWait);
  Status st = co_await conn_->WriteBinary(within, frame);
  co_return st;
}

asio::awaitable<Status> OnceLink::data(ByteView plain) { return seal(seal::kOnceKindData, plain); }

asio::awaitable<Status> OnceLink::control(const protocol::OnceFrame& frame) {
  const std::string text = json::EncodeCompact(frame);
  // `text` lives in this coroutine's frame, so the view stays valid while seal is suspended.
  Status st = co_await seal(seal::kOnceKindControl, AsBytes(text));
  co_return st;
}

asio::awaitable<bool> OnceLink::push(OnceMessage m) {
  for (;;) {
    {
      // The inner scope drops the lock before the wait below; poll needs it to make room.
      std::lock_guard lk(mu_);
      if (frames_.size() < kFrameRoom) {
        frames_.push_back(std::move(m));
        break;
      }
    }
    // Back-pressure: a full queue stops reading, which slows the sender.
    Status st = co_await room_.Wait(ctx_);
    if (!st.ok()) co_return false;
  }
  wake_->Notify();
  co_return true;
}

// Leaves queued frames in place: poll hands them out before it reports kClosed.
void OnceLink::closeQueue() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  wake_->Notify();
}

asio::awaitable<void> OnceLink::readLoop(std::shared_ptr<OnceLink> self) {
  Bytes buf;
  for (;;) {
    const runtime::Context within = self->ctx_.WithTimeout(kLinkReadWait);
    Result<runtime::WsType> got = co_await self->conn_->ReadWhole(within, buf);
    if (!got.ok()) break;
    auto opened = self->channel_->Open(MutByteView(buf.data(), buf.size()));
    if (!opened.ok()) break;
    auto m = ReadOnceMessage(*opened);
    if (!m.ok()) break;
    if (!*m) continue;
    if (!co_await self->push(std::move(**m))) break;
  }
  self->closeQueue();
}

asio::awaitable<void> OnceLink::pingLoop(std::shared_ptr<OnceLink> self) {
  const protocol::OnceFrame ping{.t = "ping"};
  for (;;) {
    // Pausing first puts the first ping 10 s after the start. Four pings fit into a reader's 45 s
    // wait, so a single late one does not end an idle link.
    if (!(co_await runtime::Sleep(self->ctx_, kPingEvery)).ok()) co_return;
    Status st = co_await self->control(ping);
    if (!st.ok()) {
      self->conn_->CloseNow();
      co_return;
    }
  }
}

OnceLink::Polled OnceLink::poll() {
  Polled p;
  {
    std::lock_guard lk(mu_);
    if (!frames_.empty()) {
      p.kind = Polled::kMessage;
      p.message = std::move(frames_.front());
      frames_.pop_front();
    } else if (closed_) {
      p.kind = Polled::kClosed;
    }
  }
  // Notified after the lock is released, and just when a slot was freed, so the reader blocked in
  // push can retry.
  if (p.kind == Polled::kMessage) room_.Notify();
  return p;
}

std::optional<Error> OnceLink::stopOf(const OnceMessage& m) {
  if (m.frame.t != "stop") return std::nullopt;
  stopped_ = true;
  return Error(TranslateStop(m.frame.reason));
}

asio::awaitable<Result<OnceMessage>> OnceLink::next(const runtime::Context& session,
                                                    runtime::Duration timeout) {
  // Fixed once as a point in time: wakes that bring no message, possible on a shared signal, do
  // not extend the wait.
  const runtime::SteadyTime until = session.clock().Now() + timeout;
  for (;;) {
    if (session.Cancelled()) co_return Error("once_canceled");
    Polled p = poll();
    if (p.kind == Polled::kClosed) co_return Error("once_dropped");
    if (p.kind == Polled::kMessage) {
      if (auto stop = stopOf(p.message)) co_return *stop;
      co_return std::move(p.message);
    }
    Result<bool> woke = co_await wake_->WaitUntil(session, until);
    if (!woke.ok()) co_return Error("once_canceled");
    if (!*woke) co_return Error("once_timeout");
  }
}

asio::awaitable<void> OnceLink::close(bool graceful) {
  if (graceful) (void)co_await conn_->Close(ctx_, runtime::kCloseNormal, "");
  // Cancelling comes after the handshake, which runs on ctx_ itself and would be cut short
  // otherwise.
  ctx_.Cancel();
  conn_->CloseNow();
}

}  // namespace vumo::app::once
