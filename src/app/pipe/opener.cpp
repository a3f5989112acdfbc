/*
 * Opens a pipe to a device by asking the DirectRoute first and dialling the relay only when no
 * direct connection came. openPipePath and openJobPipePath both go through directPipeWhy, whose
 * DirectPick carries a connection with its path word, or else a reason. Marks left by one opening
 * steer later ones through failures_, while path words and relay reasons collect in paths_.
 * NewAppPipes binds the opener to the application's services.
 */
#include "app/pipe/opener.hpp"

#include "app/core/app.hpp"
#include "app/net/app_relay.hpp"
#include "app/pipe/reasons.hpp"
#include "app/store/job.hpp"
#include "runtime/timer.hpp"

namespace vumo::app::pipe {

namespace asio = boost::asio;

PipeOpener::PipeOpener(PipeLinks links, runtime::Clock& clock, std::shared_ptr<applog::Logger> log)
    : links_([&links] {
        if (!links.direct) links.direct = NoDirectRoute();
        return std::move(links);
      }()),
      log_(log ? std::move(log) : applog::Default()),
      failures_(clock),
      paths_(clock) {}

asio::awaitable<Result<OpenedPipe>> PipeOpener::openPipePath(runtime::Context ctx, std::string pipe_id,
                                                             std::string device_id, std::string role,
                                                             bool stream) {
  if (links_.touch) links_.touch(device_id);
  DirectPick direct = co_await directPipeWhy(ctx, pipe_id, device_id, role);
  if (direct.conn) {
    notePath(device_id, direct.path, role);
    co_return OpenedPipe{std::move(direct.conn), std::move(direct.path)};
  }
  // dialRelay takes references to this coroutine's parameters, so it must be awaited here, while
  // this frame keeps them alive.
  Result<runtime::WsConnPtr> relay = co_await dialRelay(ctx, pipe_id, device_id, role, stream);
  if (!relay) co_return relay.error();
  // noteRelay stands before the links_.changed test so that the reason is stored even when nobody
  // listens for changes. An empty reason leaves the earlier one in place.
  if (!direct.reason.empty() && paths_.noteRelay(device_id, direct.reason) && links_.changed)
    links_.changed();
  notePath(device_id, kPathRelay, role);
  co_return OpenedPipe{std::move(*relay), std::string(kPathRelay)};
}

asio::awaitable<Result<runtime::WsConnPtr>> PipeOpener::dialRelay(const runtime::Context& ctx,
                                                                  const std::string& pipe_id,
                                                                  const std::string& device_id,
                                                                  const std::string& role, bool stream) {
  if (!links_.dialRelay) co_return Error("relay_offline");
  const runtime::SteadyTime until = ctx.clock().Now() + kRelayBusyWait;
  runtime::Duration pause = kRelayBusyFirst;
  // If the dials themselves take no time, the pauses are 50, 100, 200, 400 and 800 ms, then 1 s
  // each. After 23 pauses 19.55 s have passed; another would end at 20.55 s, past the 20 s bound,
  // so the 24th refusal is returned.
  for (int tries = 1;; ++tries) {
    Result<runtime::WsConnPtr> relay = co_await links_.dialRelay(ctx, pipe_id, device_id, role, stream);
    // The partner's half, if it is there, waits at the relay meanwhile.
    if (relay || !relay.error().is(kRelayTooManyPipes) || ctx.clock().Now() + pause > until) co_return relay;
    log_->Debug("relay pipe busy",
                {{"vumo", device_id}, {"role", role}, {"pipe", pipe_id}, {"tries", tries}});
    // When the pause is cut short, the caller gets the relay's last refusal, not the error of the
    // sleep.
    if (!(co_await runtime::Sleep(ctx, pause)).ok()) co_return relay;
    pause = std::min<runtime::Duration>(pause * 2, kRelayBusyMost);
  }
}

asio::awaitable<Result<OpenedPipe>> PipeOpener::openJobPipePath(runtime::Context ctx, std::string device_id,
                                                                std::string role, Job job) {
  if (!job.direct_only) {
    // The job's id serves as the pipe id, on the relay as on the direct path.
    Result<OpenedPipe> r =
        co_await openPipePath(std::move(ctx), job.id, std::move(device_id), std::move(role), false);
    co_return r;
  }
  // Never the relay: without a direct path the job fails, and the reason
  // is not recorded since no relay pipe was opened.
  DirectPick direct = co_await directPipeWhy(std::move(ctx), job.id, device_id, role);
  if (!direct.conn) co_return Error(std::string(kDirectUnavailable), direct.reason);
  notePath(device_id, direct.path, role);
  co_return OpenedPipe{std::move(direct.conn), std::move(direct.path)};
}

bool PipeOpener::directViable(const std::string& device_id) {
  // Not a pure query: failingFor drops a mark that has expired. A usable multiplexed link is not
  // considered here.
  return links_.direct->targetOk(device_id, kRoleSend) && !failures_.failingFor(device_id);
}

asio::awaitable<DirectPick> PipeOpener::directPipeWhy(runtime::Context ctx, std::string pipe_id,
                                                      std::string device_id, std::string role) {
  if (links_.direct->muxUsable(device_id)) {
    // The link's answer is final: if it gives no connection, its reason goes back to the caller
    // and no one-shot attempt follows.
    DirectPick mux = co_await links_.direct->muxPipe(std::move(ctx), std::move(pipe_id), std::move(device_id),
                                                     std::move(role));
    co_return mux;
  }
  DirectPick one =
      co_await legacyDirectPipe(std::move(ctx), std::move(pipe_id), std::move(device_id), std::move(role));
  co_return one;
}

asio::awaitable<DirectPick> PipeOpener::legacyDirectPipe(runtime::Context ctx, std::string pipe_id,
                                                         std::string device_id, std::string role) {
  std::string key = pipe_id + "|" + device_id;
  bool target_ok = links_.direct->targetOk(device_id, role);
  // target_ok decides the reason first, so a device that is no target gets a noDirectCode reason
  // even while a failure mark is in force.
  if (!target_ok || failures_.failingFor(device_id)) {
    std::string reason(target_ok
                           ? kWhyRecentFailure
                           : noDirectCode(listening(), links_.knowsDirect && links_.knowsDirect(device_id)));
    log_->Debug("direct attempt skipped", {{"vumo", device_id}, {"role", role}, {"reason", reason}});
    if (listening()) links_.direct->skip(key, role);
    co_return DirectPick{nullptr, "", std::move(reason)};
  }
  AttemptEnd end = co_await links_.direct->attempt(ctx, key, pipe_id, device_id, role);
  if (end.conn) {
    // failingFor found no mark in force before the attempt, so this removes one that another
    // opening noted while this one was waiting.
    failures_.clearFailure(device_id);
    co_return DirectPick{std::move(end.conn), std::move(end.path), ""};
  }
  std::string text = end.failure.empty() ? std::string(kWhyTimeout) : end.failure;
  log_->Info("direct attempt failed", {{"vumo", device_id}, {"role", role}, {"reason", text}});
  // A caller that gave up is no sign that the device cannot be reached.
  if (!ctx.Cancelled() && end.unreachable) failures_.noteFailure(device_id);
  // The log keeps the full text, while the pick carries the short code:
  // "lan:proof_refused_not_paired" becomes "refused".
  co_return DirectPick{nullptr, "", std::string(relayCode(text))};
}

void PipeOpener::notePath(const std::string& device_id, std::string_view path, std::string_view role) {
  log_->Info("pipe opened", {{"vumo", device_id}, {"path", path}, {"role", role}});
  // setPath runs first, so the word's time is renewed even when the word is the same or no change
  // callback is set.
  if (paths_.setPath(device_id, path) && links_.changed) links_.changed();
}

Result<std::shared_ptr<app::Pipes>> NewAppPipes(App& app, std::shared_ptr<DirectRoute> direct) {
  // The application object owns the opener, so the links may hold it by
  // reference; the relay client is looked up at each dial.
  App* a = &app;
  // The lambdas keep a bare pointer to the application, so it must outlive the opener and any dial
  // still running.
  PipeLinks links;
  links.dialRelay = [a](runtime::Context ctx, std::string pipe_id, std::string device_id, std::string role,
                        bool stream) -> asio::awaitable<Result<runtime::WsConnPtr>> {
    net::RelayClient* relay = net::RelayOf(*a);
    // This code is not the busy refusal, so PipeOpener::dialRelay returns it at once instead of
    // dialling again.
    if (!relay) co_return Error("relay_offline");
    Result<runtime::WsConnPtr> r =
        co_await relay->DialPipeKind(ctx, std::move(pipe_id), std::move(device_id), std::move(role), stream);
    co_return r;
  };
  links.touch = [a](const std::string& id) { a->direct().touch(id); };
  // A listen port of 0 means that this side is not listening.
  links.listening = [a] { return a->direct().listenPort() != 0; };
  links.knowsDirect = [a](const std::string& id) {
    return a->directInfoOf(id).has_value() && a->vumoHas(id, "direct");
  };
  links.changed = [a] { a->bus().Changed(); };
  links.direct = std::move(direct);
  return std::shared_ptr<app::Pipes>(
      std::make_shared<PipeOpener>(std::move(links), app.clock(), app.logger()));
}

PipeOpener* OpenerOf(const App& app) { return dynamic_cast<PipeOpener*>(&app.pipes()); }

}  // namespace vumo::app::pipe
