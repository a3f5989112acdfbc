// The link loop of a one-time session: one relay pipe at a time, dialled
// again while the limits allow, each running the file exchange afresh from
// the manifest.

#include <utility>

#include "app/once/once.hpp"
#include "runtime/timer.hpp"

namespace vumo::app::once {

namespace asio = boost::asio;

asio::awaitable<OnceManager::Attempt> OnceManager::connect(std::shared_ptr<Session> s) {
  const bool sender = s->role == kSender;
  std::string other;
  {
    std::lock_guard lk(mu_);
    other = s->vumo.id;
  }
  // Arguments of the calls below are named: g++ 12 may destroy a temporary
  // inside a co_await twice.
  std::string role = sender ? "send" : "recv";
  Result<runtime::WsConnPtr> conn = co_await d_.dial(s->ctx, s->pipe, other, role);
  if (s->ctx.Cancelled()) {
    if (conn.ok()) (*conn)->CloseNow();
    co_return Attempt{false, "once_canceled"};
  }
  if (!conn.ok()) co_return Attempt{false, conn.error().is("quota_exceeded") ? "once_quota" : "once_dropped"};

  Result<std::shared_ptr<OnceLink>> link = co_await OnceLink::Open(s->ctx, *conn, s->key, sender, s->wake);
  if (!link.ok()) {
    (*conn)->CloseNow();
    d_.log->Debug("one-time link not opened", {{"error", link.error()}});
    co_return Attempt{false, s->ctx.Cancelled() ? "once_canceled" : "once_dropped"};
  }
  update(s, [](OnceView& v) { v.interrupted = false; });

  const OnceDeps::LinkUse& use = sender ? d_.serve : d_.fetch;
  std::string failure;
  if (use) {
    failure = co_await use(*this, s, **link);
  } else if (sender) {
    failure = co_await serve(s, **link);
  } else {
    failure = co_await fetch(s, **link);
  }
  if (failure == "once_dropped" && s->ctx.Cancelled()) failure = "once_canceled";
  if (!failure.empty() && failure != "once_dropped" && !(*link)->stopped()) {
    // Told to the other side unless it stopped first; nothing to do when
    // this fails too.
    const protocol::OnceFrame stop{.t = "stop", .reason = failure};
    (void)co_await (*link)->control(stop);
  }
  co_await (*link)->close(failure != "once_dropped");
  co_return Attempt{true, failure};
}

asio::awaitable<std::string> OnceManager::exchange(std::shared_ptr<Session> s) {
  runtime::SteadyTime deadline = d_.clock->Now() + kLinklessMax;
  int strikes = 0;
  for (;;) {
    const std::int64_t before = s->moved;
    Attempt a = co_await connect(s);
    if (a.failure != "once_dropped") co_return a.failure;
    strikes = s->moved > before ? 0 : strikes + 1;
    const runtime::SteadyTime now = d_.clock->Now();
    if (a.opened) deadline = now + kLinklessMax;
    if (now > deadline || strikes >= kStrikesMax) co_return "once_connection_lost";
    update(s, [](OnceView& v) { v.interrupted = v.state == kTransfer; });
    if (!(co_await runtime::Sleep(s->ctx, kRedialPause)).ok()) co_return "once_canceled";
  }
}

}  // namespace vumo::app::once
