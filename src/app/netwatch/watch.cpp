/*
 * Detects changes by comparing sorted address lists and reacts in short coroutine tasks. The poll
 * in watchNetwork only arms a timer through scheduleNetworkChange; when it fires, runNetworkChange
 * swaps in the fresh list and handleNetworkChange works through the host, starting relayCheck,
 * which may start retryLater in turn. State shared by these tasks is copied or moved out under the
 * mutex before the host is called. The classes at the end bind the host interface to the running
 * application.
 */
#include "app/netwatch/watch.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "app/core/app.hpp"
#include "app/direct/addr.hpp"
#include "runtime/executor.hpp"
#include "runtime/timer.hpp"

namespace vumo::app::netwatch {

namespace asio = boost::asio;

// std::unique drops only neighbouring duplicates, hence the sort first. It also makes the poll's
// comparison blind to the order of the interfaces: {"b", "a", "a"} and {"a", "b"} both give {"a",
// "b"}.
std::vector<std::string> networkAddrs(std::vector<std::string> addrs) {
  std::sort(addrs.begin(), addrs.end());
  addrs.erase(std::unique(addrs.begin(), addrs.end()), addrs.end());
  return addrs;
}

namespace {

bool Has(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// A task with the watch kept alive until it ends.
asio::awaitable<void> Keep(std::shared_ptr<NetWatch> watch, asio::awaitable<void> task) {
  // The coroutine frame holds the shared_ptr across every suspension; the member coroutines passed
  // in have only a bare this.
  co_await std::move(task);
  (void)watch;
}

}  // namespace

// An empty old list can lose nothing, while an empty new one counts as a loss if the old one had
// an entry.
bool addressLost(const std::vector<std::string>& old_list, const std::vector<std::string>& new_list) {
  return std::any_of(old_list.begin(), old_list.end(),
                     [&](const std::string& a) { return !Has(new_list, a); });
}

bool lanAdded(const std::vector<std::string>& old_list, const std::vector<std::string>& new_list) {
  for (const std::string& a : new_list) {
    if (Has(old_list, a)) continue;
    auto parsed = direct::ParseAddr(a);
    if (parsed && direct::lanAddr(parsed->ip)) return true;
  }
  return false;
}

bool linkMustGo(bool lost, bool lan_added, std::string_view path) {
  if (lost) return true;
  return lan_added && path != "lan";
}

NetWatch::NetWatch(std::shared_ptr<NetHost> host, runtime::Clock& clock, std::shared_ptr<applog::Logger> log)
    : host_(std::move(host)), clock_(clock), log_(std::move(log)) {}

std::vector<std::string> NetWatch::last() const {
  std::lock_guard lk(mu_);
  return last_;
}

asio::awaitable<void> NetWatch::watchNetwork(runtime::Context ctx) {
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  // The loop's own strand would make every task it starts take turns with
  // it: they get strands of their own on the executor beneath.
  if (auto* strand = ex.target<asio::strand<asio::any_io_executor>>()) ex = strand->get_inner_executor();
  // Listed before the lock is taken: the mutex never covers the interfaces.
  std::vector<std::string> first = networkAddrs(host_->addresses());
  {
    std::lock_guard lk(mu_);
    last_ = std::move(first);
    // A set executor marks the loop as started: until then scheduleNetworkChange and start do
    // nothing.
    ex_ = ex;
    ctx_ = ctx;
  }
  runtime::Ticker ticker(clock_, kPollEvery);
  for (;;) {
    Status st = co_await ticker.Wait(ctx);
    if (!st.ok()) break;
    std::vector<std::string> now = networkAddrs(host_->addresses());
    bool differs;
    {
      std::lock_guard lk(mu_);
      differs = now != last_;
    }
    // last_ is left alone here and replaced only by the reaction, which needs it as the old list.
    // If the addresses return to their former state within the debounce, the reaction still runs,
    // with neither a loss nor a new LAN address.
    if (differs) scheduleNetworkChange(false);
  }
  std::unique_ptr<runtime::Timer> pending;
  {
    std::lock_guard lk(mu_);
    pending = std::move(timer_);
  }
}

void NetWatch::scheduleNetworkChange(bool forced) {
  // Declared outside the locked block so that the replaced timer is destroyed after the mutex is
  // released.
  std::unique_ptr<runtime::Timer> old;
  {
    std::lock_guard lk(mu_);
    if (!ex_) return;
    forced_ = forced_ || forced;
    old = std::move(timer_);
    // Each call restarts the wait: changes reported at 0 ms and 300 ms give one reaction at 800
    // ms.
    if (old) old->Cancel();
    // The call runs on the clock's thread, maybe at once: it only starts
    // the reaction's task and takes no lock.
    std::weak_ptr<NetWatch> weak = weak_from_this();
    // The weak pointer keeps a pending timer from prolonging the watch's life, and the copied
    // executor spares the callback from reading ex_ without the lock.
    timer_ = clock_.CallAt(clock_.Now() + kDebounce, [weak, ex = ex_] {
      if (auto self = weak.lock()) runtime::Spawn(ex, "network change", Keep(self, self->runNetworkChange()));
    });
  }
}

asio::awaitable<void> NetWatch::runNetworkChange() {
  // Listed again because the addresses may have moved on since the poll that armed the timer.
  std::vector<std::string> now = networkAddrs(host_->addresses());
  std::vector<std::string> old_list;
  bool forced;
  std::unique_ptr<runtime::Timer> fired;
  {
    std::lock_guard lk(mu_);
    // The list and the flag are taken under one lock, so a forced request arriving later counts
    // for the next reaction.
    old_list = std::exchange(last_, now);
    forced = std::exchange(forced_, false);
    fired = std::move(timer_);
  }
  handleNetworkChange(old_list, now, forced);
  co_return;
}

void NetWatch::handleNetworkChange(const std::vector<std::string>& old_list,
                                   const std::vector<std::string>& new_list, bool forced) {
  const bool lost = addressLost(old_list, new_list);
  const bool lan = lanAdded(old_list, new_list);
  if (log_) {
    log_->Info("network changed", {{"forced", forced},
                                   {"addresses", static_cast<std::int64_t>(new_list.size())},
                                   {"lost", lost},
                                   {"lan", lan}});
  }
  host_->forgetPublic();
  host_->forgetFailures();
  for (const std::string& id : host_->readyIds()) host_->readyReset(id);
  // Links over an address that is gone could not even send a FIN; those
  // that end for a new LAN address close in order, which the translators
  // on the way handle best for the link that follows over the same ports.
  host_->killLinksWhere([lost, lan](std::string_view path) { return linkMustGo(lost, lan, path); }, lost);
  // Only spawns the probe, so the wake and the retry below do not wait up to four seconds for the
  // relay's answer. The public addresses were forgotten above, before this task can ask for them
  // afresh.
  start("relay check", relayCheck());
  host_->wakeReady();
  host_->retryNow();
}

void NetWatch::start(std::string name, asio::awaitable<void> task) {
  asio::any_io_executor ex;
  {
    std::lock_guard lk(mu_);
    ex = ex_;
  }
  if (!ex) return;
  runtime::Spawn(ex, std::move(name), Keep(shared_from_this(), std::move(task)));
}

asio::awaitable<void> NetWatch::relayCheck() {
  const bool up = co_await host_->alive(kAliveWait);
  if (up) {
    const bool changed = co_await host_->refreshPublic();
    // A change of the public addresses has told every online device.
    if (!changed) host_->helloAllOnline();
    host_->wakeReady();
    host_->retryNow();
    co_return;
  }
  if (log_) log_->Info("relay session dead after a network change, reconnecting");
  host_->reconnect();
  host_->cutRuns();
  // The reaction made the retrying jobs due before the probe had found the session dead; this
  // makes them due once more, after the new session has had two seconds.
  start("retry after reconnect", retryLater());
}

asio::awaitable<void> NetWatch::retryLater() {
  std::optional<runtime::Context> ctx;
  {
    std::lock_guard lk(mu_);
    // Copied out, since the mutex must not stay locked across the co_await.
    ctx = ctx_;
  }
  if (!ctx) co_return;
  Status slept = co_await runtime::Sleep(*ctx, kRetryAfterReconnect);
  // The sleep fails when the context ends, and then no retry follows.
  if (slept.ok()) host_->retryNow();
}

namespace {

// The application as the watch's host.
class AppNetHost final : public NetHost {
 public:
  AppNetHost(std::shared_ptr<App> app, std::function<std::vector<std::string>()> addresses)
      : app_(std::move(app)), addresses_(std::move(addresses)) {}

  std::vector<std::string> addresses() override {
    if (addresses_) return addresses_();
    std::vector<std::string> all = direct::privateAddrs();
    // The order does not matter, as the watch sorts and deduplicates whatever it gets.
    for (std::string& g : direct::globalAddrs()) all.push_back(std::move(g));
    return all;
  }
  void forgetFailures() override { app_->direct().forgetFailures(); }
  void forgetPublic() override { app_->forgetPublic(); }
  std::vector<std::string> readyIds() override { return app_->direct().readyIds(); }
  void readyReset(const std::string& id) override { app_->direct().readyReset(id); }
  void killLinksWhere(const std::function<bool(std::string_view)>& which, bool reset) override {
    app_->direct().killLinksWhere(which, reset);
  }
  void wakeReady() override { app_->direct().wakeReady(); }
  void retryNow() override { app_->retryNow(); }
  asio::awaitable<bool> alive(runtime::Duration timeout) override {
    const bool up = co_await app_->relay().Alive(timeout);
    co_return up;
  }
  asio::awaitable<bool> refreshPublic() override {
    const bool changed = co_await app_->refreshPublic();
    co_return changed;
  }
  void helloAllOnline() override { app_->helloAllOnline(); }
  void reconnect() override { app_->relay().Reconnect(); }
  void cutRuns() override { app_->cutRuns(); }

 private:
  const std::shared_ptr<App> app_;
  const std::function<std::vector<std::string>()> addresses_;
};

}  // namespace

std::shared_ptr<NetHost> NewAppNetHost(App& app, std::function<std::vector<std::string>()> addresses) {
  // The host shares ownership of the application, which must therefore already be held by a
  // shared_ptr.
  return std::make_shared<AppNetHost>(app.shared_from_this(), std::move(addresses));
}

asio::awaitable<void> watchApp(App& app, runtime::Context ctx,
                               std::function<std::vector<std::string>()> addresses) {
  auto watch =
      std::make_shared<NetWatch>(NewAppNetHost(app, std::move(addresses)), app.clock(), app.logger());
  // This frame keeps the watch alive while it polls; tasks it has started hold references of their
  // own.
  co_await watch->watchNetwork(std::move(ctx));
}

}  // namespace vumo::app::netwatch
