/*
 * Runs the attempts to register this device with its relay and turns each outcome into flags, a
 * wait and a signal on the bus. AutoEnroll calls enrollOnce, which tries a queued invitation first
 * and the relay's policy second, and returns whether the matter is settled; that result picks
 * between the back-off and the hourly wait. AcceptInvite and RetryEnrollNow act from outside the
 * loop: they change the queue or the flags first and notify the wake signal afterwards, so the
 * attempt it starts sees the change.
 */
#include "app/invites/enroll.hpp"

#include <algorithm>
#include <optional>
#include <type_traits>
#include <utility>

#include "app/core/app.hpp"
#include "app/net/app_relay.hpp"
#include "app/net/relay_client.hpp"
#include "seal/invite.hpp"

namespace vumo::app::invites {

namespace asio = boost::asio;

namespace {

void SetManual(const EnrollDeps& d) {
  d.manual->store(true);
  d.bus->Changed();
}

// An attempt that could not reach the relay: retried soon.
bool unreachable(const EnrollDeps& d, const Error& err) {
  if (d.noted) d.noted(err);
  return false;
}

// A relay call that failed: unreachable is retried soon; anything else (a
// refusal, an unusable server URL) leaves registration to the user.
bool enrollFailed(const EnrollDeps& d, const Error& err) {
  if (err.is("relay_unreachable")) return unreachable(d, err);
  d.log->Info("automatic registration refused", {{"error", err}});
  SetManual(d);
  return true;
}

asio::awaitable<bool> finishEnroll(const EnrollDeps& d, const char* how) {
  // The saved flag comes first: a reconnect or a bus event before it would find the device still
  // unregistered. When the save fails the attempt counts as unsettled and the loop tries again.
  Status saved = co_await runtime::OffLoad(d.workers, [&] { return d.settings->SetRegistered(true); });
  if (!saved.ok()) {
    d.log->Error("failed to save registration", {{"error", saved.error()}});
    co_return false;
  }
  d.log->Info("device registered automatically", {{"how", how}});
  d.reconnect();
  d.bus->Changed();
  co_return true;
}

}  // namespace

EnrollDeps EnrollDepsFromApp(App& app) {
  EnrollDeps d;
  d.settings = &app.settings();
  d.invites = &app.invites();
  d.bus = &app.bus();
  d.log = &app.log();
  d.workers = app.workers();
  d.wake = &app.enrollWake();
  d.manual = &app.enrollManual;
  d.offline = &app.enrollOffline;
  // The application object owns the relay client and outlives the loop.
  net::RelayClient* relay = net::RelayOf(app);
  App* a = &app;
  d.info = [relay](const runtime::Context& ctx, std::string url) -> asio::awaitable<net::RelayInfoResult> {
    // A missing client is reported as unreachable, which keeps the loop retrying; another code
    // would make enrollFailed set the manual flag.
    if (!relay) co_return net::RelayInfoResult{{"password"}, Error("relay_unreachable", "no relay client")};
    net::RelayInfoResult r = co_await relay->Info(ctx, std::move(url));
    co_return r;
  };
  d.reg = [relay](const runtime::Context& ctx, std::string url, std::string name,
                  std::string key) -> asio::awaitable<Status> {
    if (!relay) co_return Error("relay_unreachable", "no relay client");
    Status st = co_await relay->Register(ctx, std::move(url), std::move(name), std::move(key));
    co_return st;
  };
  d.reconnect = [a] { a->relay().Reconnect(); };
  d.noted = [relay](std::optional<Error> failure) {
    if (relay) relay->NoteEnrollFailure(std::move(failure));
  };
  return d;
}

asio::awaitable<bool> enrollOnce(const EnrollDeps& d, const runtime::Context& ctx) {
  // One copy serves the whole attempt, so its calls use the same server URL and name.
  const Settings s = d.settings->Get();
  if (s.registered) co_return true;

  // A queued invitation comes first, even for a device the relay forgot.
  if (std::optional<seal::InviteSecret> secret = d.invites->pendingSecret()) {
    Status st = co_await d.invites->Register(ctx, s.server_url, s.device_name, *secret);
    // The secret stays queued here, for the next attempt; an answer from the relay, good or bad,
    // removes it below.
    if (!st.ok() && st.error().is("relay_unreachable")) co_return unreachable(d, st.error());
    co_await runtime::OffLoad(d.workers, [&] { d.invites->dropPending(*secret); });
    if (st.ok()) {
      bool done = co_await finishEnroll(d, "invite");
      co_return done;
    }
    d.log->Info("pending invite refused", {{"error", st.error()}});
  }
  // Enrolled once: the relay forgot this device, and only the user may bring
  // it back.
  if (s.enrolled) co_return true;

  net::RelayInfoResult info = co_await d.info(ctx, s.server_url);
  if (info.error) co_return enrollFailed(d, *info.error);
  if (info.info.registration == "open") {
    Status st = co_await d.reg(ctx, s.server_url, s.device_name, "");
    if (!st.ok()) co_return enrollFailed(d, st.error());
    bool done = co_await finishEnroll(d, "open");
    co_return done;
  }
  SetManual(d);
  co_return true;
}

asio::awaitable<void> AutoEnroll(EnrollDeps d, runtime::Context ctx) {
  runtime::Duration delay = d.timing.first;
  for (;;) {
    if (ctx.Cancelled()) co_return;
    const bool settled = co_await enrollOnce(d, ctx);
    if (settled && d.noted) d.noted(std::nullopt);
    // exchange stores the new state and returns the old one, so the bus is told here only of
    // changes: a second failure in a row stays silent.
    if (d.offline->exchange(!settled) != !settled) d.bus->Changed();

    runtime::Duration wait = delay;
    // From 2 s the waits double to 32 s; 64 s is then cut to 60 s.
    runtime::Duration next = std::min(delay * 2, d.timing.max);
    if (settled) {
      wait = d.timing.settled;
      // A failure after the hourly look starts from the shortest wait again.
      next = d.timing.first;
    }
    Result<bool> woken = co_await d.wake->WaitUntil(ctx, ctx.clock().Now() + wait);
    // An error means ctx ended. True means a wake, which drops the back-off reached so far.
    if (!woken) co_return;
    delay = *woken ? d.timing.first : next;
  }
}

asio::awaitable<void> AutoEnrollApp(App& app, runtime::Context ctx) {
  co_await AutoEnroll(EnrollDepsFromApp(app), std::move(ctx));
}

void RetryEnrollNow(App& app, bool new_address) {
  if (new_address) {
    // What the former relay said or did not say is no answer of the new one.
    app.enrollManual.store(false);
    app.enrollOffline.store(false);
    if (net::RelayClient* relay = net::RelayOf(app)) relay->NoteEnrollFailure(std::nullopt);
  }
  app.enrollWake().Notify();
  app.bus().Changed();
}

asio::awaitable<Status> AcceptInvite(App& app, runtime::Context ctx, std::string code) {
  auto secret = seal::ParseInviteCode(code);
  // An unreadable code returns before the queue, the flags or the wake are touched.
  if (!secret) co_return secret.error();
  const Settings s = app.settings().Get();
  if (s.registered) {
    Status st = co_await app.invites().Register(std::move(ctx), s.server_url, s.device_name, *secret);
    if (st.ok()) {
      app.relay().Reconnect();
      app.bus().Changed();
    }
    co_return st;
  }
  // The queue writes "invites.json".
  Status queued = co_await runtime::OffLoad(app.workers(), [&] { return app.invites().queue(*secret); });
  // The wake waits for a successful write, since the loop reads the secret from the queue.
  if (!queued.ok()) co_return queued;
  app.enrollManual.store(false);
  app.enrollWake().Notify();
  app.bus().Changed();
  co_return Ok();
}

}  // namespace vumo::app::invites
