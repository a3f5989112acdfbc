/*
 * Keeps the control WebSocket to the relay open and reports its state as a status word. Run
 * repeats sessions with pauses between them; each Session dials, publishes the connection under
 * mu_, and passes incoming envelopes to the handler until a read or a decode fails. PingLoop runs
 * beside it on the same session context, so a failed ping ends the reading too. Send, Alive and
 * Reconnect come from outside that loop: they copy the connection under mu_ and do their work
 * after releasing it. Pipes share Dial but are not part of the session.
 */
#include "app/net/relay_client.hpp"

#include <boost/asio/this_coro.hpp>

#include "app/net/relay_reason.hpp"
#include "app/net/relay_tls.hpp"
#include "app/net/relay_url.hpp"
#include "runtime/sync.hpp"
#include "runtime/timer.hpp"
#include "runtime/ws_dial.hpp"

namespace vumo::app::net {
namespace {

namespace asio = boost::asio;

// Every ping, until the session ends; the first that fails ends the session.
asio::awaitable<void> PingLoop(runtime::Context session, runtime::WsConnPtr conn) {
  runtime::Ticker ticker(session.clock(), kPingInterval);
  for (;;) {
    vumo::Status tick = co_await ticker.Wait(session);
    if (!tick.ok()) co_return;
    // The time-out ends the session itself, before the unanswered ping closes
    // the connection: the session's read, which sees the close, then reports
    // the time-out as what ended the session rather than a local close.
    auto timeout = session.clock().CallAt(session.clock().Now() + kPingTimeout,
                                          [session] { session.Cancel(Error("ping_timeout")); });
    vumo::Status st = co_await conn->Ping(session);
    // Has to come before the result is looked at: a timer left running would cancel a healthy
    // session 15 seconds after its ping.
    timeout->Cancel();
    if (!st.ok()) {
      session.Cancel(Error("ping_failed", st.error().text()));
      co_return;
    }
  }
}

}  // namespace

Result<std::shared_ptr<RelayClient>> RelayClient::New(protocol::Identity identity,
                                                      std::shared_ptr<SettingsStore> settings,
                                                      std::shared_ptr<applog::Logger> log,
                                                      std::function<void()> changed, Handler handler,
                                                      std::function<void()> on_online,
                                                      RelayClientOptions options) {
  // Built here because it can fail and the constructor has no way to return an error.
  auto tls = NewRelayTls(options.trust_pem);
  if (!tls) return tls.error();
  return std::make_shared<RelayClient>(std::move(identity), std::move(settings), std::move(log),
                                       std::move(changed), std::move(handler), std::move(on_online),
                                       std::move(*tls), options);
}

RelayClient::RelayClient(protocol::Identity identity, std::shared_ptr<SettingsStore> settings,
                         std::shared_ptr<applog::Logger> log, std::function<void()> changed, Handler handler,
                         std::function<void()> on_online, std::shared_ptr<asio::ssl::context> tls,
                         RelayClientOptions options)
    : RelayHttp(std::move(identity), std::move(settings),
                options.clock ? *options.clock : runtime::Clock::System(), std::move(tls)),
      log_(log ? std::move(log) : applog::Default()),
      changed_(std::move(changed)),
      handler_(std::move(handler)),
      on_online_(std::move(on_online)),
      workers_(options.workers),
      since_(clock_.WallNow()),
      pacer_(clock_) {}

RelayStatus RelayClient::Status() const {
  std::lock_guard lk(mu_);
  // The enrolment failure is stored apart from last_error_, so the loop setting "setup" again with
  // an empty error does not wipe it.
  if (status_ == kRelaySetup && !enroll_error_.empty())
    return {status_, enroll_error_, since_, enroll_reason_};
  return {status_, last_error_, since_, reason_};
}

void RelayClient::SetStatus(std::string_view word, std::string_view error, std::string_view reason) {
  bool counted = false;
  {
    std::lock_guard lk(mu_);
    counted = word != status_ || error != last_error_ || reason != reason_;
    // Moves only with the word. A loop that wakes each hour and sets "setup" again leaves the time
    // as it was and signals no change.
    if (word != status_) since_ = clock_.WallNow();
    if (word == kRelayOnline) online_at_ = clock_.Now();
    status_ = std::string(word);
    last_error_ = std::string(error);
    reason_ = std::string(reason);
  }
  // Outside the lock, since the callback may call Status, which takes mu_ again.
  if (counted && changed_) changed_();
}

void RelayClient::NoteEnrollFailure(std::optional<Error> failure) {
  const std::string error = failure ? failure->code() : std::string();
  const std::string reason = failure ? RelayFailureReason(*failure) : std::string();
  bool counted = false;
  {
    std::lock_guard lk(mu_);
    // Signalled only in "setup", the one state where Status shows these fields. A failure noted in
    // another state is kept and appears when "setup" begins, which signals by itself.
    counted = status_ == kRelaySetup && (error != enroll_error_ || reason != enroll_reason_);
    enroll_error_ = error;
    enroll_reason_ = reason;
  }
  if (counted && changed_) changed_();
}

asio::awaitable<void> RelayClient::Run(runtime::Context ctx) {
  Backoff backoff;
  for (;;) {
    if (ctx.Cancelled()) co_return;
    // Read anew in each round, so a registration or a changed server URL takes effect at the next
    // attempt.
    Settings s = settings_->Get();
    if (!s.registered) {
      SetStatus(kRelaySetup, "");
      // Registering does not end this wait by itself; a Reconnect does, or the hour running out.
      auto woke = co_await wake_.WaitUntil(ctx, ctx.clock().Now() + kUnregisteredPause);
      if (!woke.ok()) co_return;
      continue;
    }
    SetStatus(kRelayConnecting, "");
    runtime::SteadyTime start = clock_.Now();
    vumo::Status ended = co_await Session(ctx, s.server_url);
    if (ctx.Cancelled()) co_return;
    bool reached_online = false;
    {
      std::lock_guard lk(mu_);
      // Tells this attempt from earlier ones: if "online" was last set at 100 s and this attempt
      // began at 200 s, it never got online, and the backoff is told so.
      reached_online = online_at_ && *online_at_ >= start;
    }
    log_->Info("relay session ended", {{"error", ended.ok() ? std::string() : ended.error().text()}});
    runtime::Duration pause = backoff.Next(reached_online);
    auto woke = co_await wake_.WaitUntil(ctx, ctx.clock().Now() + pause);
    if (!woke.ok()) co_return;
  }
}

// Gives either a connection or an error. The error is set on every failing path, and Session
// relies on that when it dereferences it.
asio::awaitable<RelayClient::Dialed> RelayClient::Dial(const runtime::Context& ctx,
                                                       const std::string& server_url, const std::string& path,
                                                       std::size_t read_limit) {
  Dialed out;
  std::string url = WsURL(server_url, path);
  // The same rule as every relay call: cleartext only where it is allowed.
  if (auto ep = ParseEndpoint(url); !ep) {
    out.error = ep.error();
    co_return out;
  }
  runtime::WsClientOptions o;
  for (auto& h : AuthHeaders("GET", SignedPath(path))) o.headers.push_back(std::move(h));
  o.read_limit = read_limit;
  o.tls = tls_;
  // Limits the dial to 20 seconds and still ends with the caller's context.
  runtime::Context dial_ctx = ctx.WithTimeout(kDialTimeout, Error("dial_timeout"));
  runtime::WsDialResult r = co_await runtime::DialWebSocket(dial_ctx, url, std::move(o));
  // Ends the dial's deadline at once; the connection does not depend on it.
  dial_ctx.Cancel();
  if (r.ok()) {
    out.conn = std::move(r.conn);
    co_return out;
  }
  out.error = r.error.value_or(Error("relay_unreachable"));
  // Kept apart from the error because Session and DialPipeKind choose their outcome by the relay's
  // own code.
  out.code = ReadErrorCode(r.http_body);
  co_return out;
}

asio::awaitable<vumo::Status> RelayClient::ClearRegistered() {
  // Without a worker pool the blocking write happens right here, on the calling task.
  if (!workers_) co_return settings_->SetRegistered(false);
  // Named: g++ 12 destroys twice a capturing lambda made inside a co_await
  // expression.
  auto clear = [settings = settings_] { return settings->SetRegistered(false); };
  vumo::Status st = co_await runtime::RunOnWorker(*workers_, clear);
  co_return st;
}

asio::awaitable<vumo::Status> RelayClient::Session(const runtime::Context& ctx,
                                                   const std::string& server_url) {
  Dialed d = co_await Dial(ctx, server_url, "/v1/control", kControlReadLimit);
  if (!d.conn) {
    if (d.code == "auth_expired") {
      SetStatus(kRelayClockSkew, "auth_expired");
    } else if (d.code == "device_unknown") {
      // Cleared first, so whoever sees "forgotten" also sees the device
      // unregistered.
      if (auto st = co_await ClearRegistered(); !st.ok()) {
        log_->Error("cannot clear the registration", {{"error", st.error()}});
      }
      // With the setting cleared, Run's next round shows "setup" instead of dialling. If clearing
      // failed, the device still counts as registered and dials again after the pause.
      SetStatus(kRelayForgotten, "device_unknown");
    } else {
      SetStatus(kRelayOffline, "relay_unreachable", RelayFailureReason(*d.error));
    }
    co_return *d.error;
  }
  runtime::WsConnPtr conn = d.conn;
  // A child, so a failed ping can end this session without ending Run, while the end of Run's
  // context ends both.
  runtime::Context session = ctx.Child();
  auto ex = co_await asio::this_coro::executor;
  {
    // Published before the status turns "online", so whoever reacts to that word, or to
    // on_online_, can already send.
    std::lock_guard lk(mu_);
    conn_ = conn;
    conn_ex_ = ex;
    session_ = session;
  }
  SetStatus(kRelayOnline, "");
  if (on_online_) on_online_();
  // Takes its own copies of the context and the connection, since it may outlive this call by a
  // moment.
  runtime::Spawn(ex, "relay ping", PingLoop(session, conn));

  vumo::Status ended = Ok();
  Bytes buf;
  for (;;) {
    auto r = co_await conn->ReadWhole(session, buf);
    if (!r) {
      ended = r.error();
      break;
    }
    auto env = protocol::DecodeEnvelope(AsChars(buf), kControlReadLimit);
    if (!env) {
      // One undecodable message ends the whole session. The closing handshake gets a second at
      // most, so a silent relay cannot hold up the next attempt.
      ended = Error(env.error().code(), "relay message: " + env.error().detail());
      runtime::Context closing = session.WithTimeout(std::chrono::seconds(1));
      (void)co_await conn->Close(closing, runtime::kCloseInvalidData, "");
      break;
    }
    if (handler_) handler_(*env);
  }
  {
    std::lock_guard lk(mu_);
    // Withdrawn only if it is still this session's connection, and before it is closed, so that
    // later sends get "relay_offline" at once.
    if (conn_ == conn) {
      conn_.reset();
      conn_ex_ = {};
      session_.reset();
    }
  }
  conn->CloseNow();
  SetStatus(kRelayOffline, "");
  // Stops the ping loop and any write still under way. The result was stored in ended earlier, so
  // this cause does not replace the real one.
  session.Cancel(Error("session_ended"));
  co_return ended;
}

void RelayClient::Reconnect() {
  runtime::WsConnPtr conn;
  asio::any_io_executor ex;
  {
    std::lock_guard lk(mu_);
    conn = conn_;
    ex = conn_ex_;
  }
  if (conn) {
    // The spawned task gets the clock and the connection, not the client, so it does not depend on
    // the client still existing.
    runtime::Clock* clock = &clock_;
    auto close = [](runtime::WsConnPtr c, runtime::Clock* clk) -> asio::awaitable<void> {
      runtime::Context ctx = runtime::Context::Root(*clk);
      (void)co_await c->Close(ctx, 1000, "reconnect");
    };
    runtime::Spawn(ex, "relay reconnect", close(std::move(conn), clock));
  }
  // Sent even without a connection, to cut short a pause between attempts. With one, the close
  // ends the session's read and Run moves on to its next round.
  wake_.Notify();
}

asio::awaitable<bool> RelayClient::Alive(runtime::Duration timeout) {
  runtime::WsConnPtr conn;
  {
    std::lock_guard lk(mu_);
    conn = conn_;
  }
  if (!conn) co_return false;
  // Measured on its own, not bounded by the session.
  runtime::Context ctx = runtime::Context::Root(clock_);
  vumo::Status st = co_await conn->Ping(ctx, timeout);
  co_return st.ok();
}

asio::awaitable<vumo::Status> RelayClient::Send(const runtime::Context& ctx, protocol::Envelope env) {
  auto text = protocol::EncodeEnvelope(env, kControlReadLimit);
  if (!text) co_return text.error();
  if (vumo::Status st = co_await pacer_.Pace(ctx); !st.ok()) co_return st;
  // Looked up after the pacing wait, during which the session may have ended or been replaced; the
  // envelope goes out on whichever is current.
  runtime::WsConnPtr conn;
  std::optional<runtime::Context> session;
  {
    std::lock_guard lk(mu_);
    conn = conn_;
    session = session_;
  }
  if (!conn || !session) co_return Error("relay_offline");
  // Bounded by the session, not by the caller: a caller giving up must not
  // cut the channel mid-message.
  runtime::Context write_ctx = session->WithTimeout(kWriteTimeout, Error("write_timeout"));
  vumo::Status st = co_await conn->WriteText(write_ctx, *text);
  if (!st.ok()) co_return Error("relay_offline", st.error().text());
  co_return Ok();
}

asio::awaitable<Result<runtime::WsConnPtr>> RelayClient::DialPipeKind(const runtime::Context& ctx,
                                                                      std::string pipe_id,
                                                                      std::string device_id, std::string role,
                                                                      bool stream) {
  std::string path = PipePath(pipe_id, device_id, role, stream);
  // The read limit is 262144 + 1088 = 263232 bytes, well under the 1048576 of the control channel.
  Dialed d = co_await Dial(ctx, settings_->Get().server_url, path, kPipeReadLimit);
  if (d.conn) co_return d.conn;
  if (d.code == "quota_exceeded") co_return Error("quota_exceeded");
  if (!d.code.empty()) co_return Error(d.code);
  co_return Error("relay_unreachable", d.error ? d.error->text() : std::string());
}

asio::awaitable<vumo::Status> RelayClient::Unregister(const runtime::Context& ctx) {
  Settings s = settings_->Get();
  if (!s.registered) co_return Ok();
  // The relay comes first: if it fails, the device stays registered here and the call can be
  // repeated. Clearing the setting first would make a repeat return at once with the device still
  // known to the relay.
  if (auto st = co_await UnregisterDevice(ctx, s.server_url); !st.ok()) co_return st;
  if (auto st = co_await ClearRegistered(); !st.ok()) co_return st;
  // Only after the setting is cleared, because Run reads it again as soon as it wakes and would
  // otherwise dial once more.
  Reconnect();
  co_return Ok();
}

}  // namespace vumo::app::net
