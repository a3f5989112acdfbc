/*
 * Runs a serving process from its first socket to its last joined thread. serveWith opens the
 * listener, publishes address and token in the data root, builds the application, and spawns it,
 * the UI server and the side tasks on one I/O pool. The calling thread then sleeps until the
 * shared context is cancelled or the server returns. Signals and the quit route cancel that
 * context, and a server that returns by itself leads to the same cancel. Callbacks refer to locals
 * of serveWith, so it waits for both main tasks and joins the pool before it returns.
 */
#include "serve.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "app/net/app_relay.hpp"
#include "app/net/relay_tls.hpp"
#include "app/update/updater.hpp"
#include "build.hpp"
#include "crypto/encoding.hpp"
#include "desktop/desktop.hpp"
#include "install/bundle.hpp"
#include "install/login_item.hpp"
#include "launch.hpp"
#include "runtime/executor.hpp"
#include "ui/client.hpp"
#include "ui/server.hpp"
#include "uiinfo.hpp"

namespace vumo::cmd {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Takes numeric addresses only and does no name lookup, so "localhost" is a bad host. An empty
// host means every interface, and port 0 lets the system choose.
Result<tcp::acceptor> ListenOn(asio::io_context& io, const std::string& host, const std::string& port_text) {
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // The end check refuses trailing text: "80x" parses as 80 but stops at the x. An empty text
  // fails in from_chars, and 65536 fails the range check before the cast could wrap it to 0.
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port > 65535) {
    return Error("listen_failed", "bad port " + port_text);
  }
  boost::system::error_code err;
  const auto p = static_cast<unsigned short>(port);
  // Each step runs only if the ones before it succeeded, so e keeps the first failure. The options
  // must be set before bind to have their effect.
  auto open = [&](const tcp::endpoint& ep, bool dual_stack) -> Result<tcp::acceptor> {
    tcp::acceptor acc(io);
    boost::system::error_code e;
    acc.open(ep.protocol(), e);
    if (!e && dual_stack) acc.set_option(asio::ip::v6_only(false), e);
    // Lets a restarted process bind its port while connections of the last run still linger in the
    // system.
    if (!e) acc.set_option(tcp::acceptor::reuse_address(true), e);
    if (!e) acc.bind(ep, e);
    if (!e) acc.listen(asio::socket_base::max_listen_connections, e);
    if (e) return Error("listen_failed", host + ":" + port_text + ": " + e.message());
    return acc;
  };
  if (host.empty()) {
    // Every interface: IPv6 and IPv4 on one socket where the system has
    // IPv6, else IPv4 alone.
    auto both = open(tcp::endpoint(asio::ip::address_v6::any(), p), true);
    if (both.ok()) return both;
    // Reached after any failure of the IPv6 attempt, a taken port included; the error reported is
    // then the one from IPv4.
    return open(tcp::endpoint(asio::ip::address_v4::any(), p), false);
  }
  auto ip = asio::ip::make_address(host, err);
  if (err) return Error("listen_failed", "bad host " + host);
  return open(tcp::endpoint(ip, p), false);
}

// Waits on the calling thread until the program's context ends or the UI
// server has returned.
class StopWaiter {
 public:
  // The flag stays set, so a wake that comes before Wait is not lost and further ones change
  // nothing.
  void Wake() {
    std::lock_guard lk(mu_);
    woken_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [this] { return woken_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool woken_ = false;
};

// A result slot filled by a task and read by the calling thread.
template <class T>
class Outcome {
 public:
  void Set(T v) {
    std::lock_guard lk(mu_);
    value_.emplace(std::move(v));
    cv_.notify_all();
  }
  // Returns a copy and leaves the value in place, so Peek and Get can both read the same outcome.
  T Get() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [this] { return value_.has_value(); });
    return *value_;
  }
  // Does not wait for the task: an empty result means that it has not finished yet.
  std::optional<T> Peek() {
    std::lock_guard lk(mu_);
    return value_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> value_;
};

// A task of start-up, with the application kept alive while it runs.
asio::awaitable<void> RunTask(std::shared_ptr<app::App> app, app::Wiring::Loop loop, runtime::Context ctx) {
  // The parameters live in the coroutine's frame, so the application and the callable last until
  // the loop ends, even when the caller's own copies are gone.
  co_await loop(*app, std::move(ctx));
}

// Codes of an ordinary stop, "interrupted" being the one the signal handler gives. serveWith
// reports them as success.
bool IsCancellation(const Error& e) { return e.is("canceled") || e.is("interrupted"); }

// The updater of an installed build: none when portable or a development
// build. It only shows updates (manual mode) when this installation cannot
// replace itself, after a failed update and in headless mode.
std::shared_ptr<app::update::Updater> MakeUpdater(const std::string& root, const std::string& exe,
                                                  bool headless, const LaunchOptions& opts,
                                                  const std::shared_ptr<app::App>& application,
                                                  std::shared_ptr<applog::Logger> log,
                                                  runtime::WorkerPool& workers,
                                                  const asio::any_io_executor& executor) {
  const BuildInfo& build = ThisBuild();
  if (opts.portable || build.version == "dev") return nullptr;
  app::update::UpdaterConfig c;
  c.current = build.version;
  c.dir = root + "/" + app::update::kUpdatesDir;
  // Only a key of exactly 32 decoded bytes is used. Otherwise the updater is still made, with
  // public_key left as it was.
  if (auto key = crypto::Base64Decode(build.update_key); key && key->size() == 32) {
    c.public_key = *key;
  } else {
    log->Warn("no update key in this build: no update will verify");
  }
  install::BundleSystem fs;
  if (auto bundle = install::UpdatableBundle(exe, fs); !bundle) {
    c.manual = true;
    c.manual_reason = bundle.error().code();
    log->Info("automatic updates unavailable", {{"reason", bundle.error().code()}, {"exe", exe}});
  }
  // Comes after the bundle check, so its reason replaces the one set there when both apply.
  if (opts.update_failed) {
    c.manual = true;
    c.manual_reason = "update_mac_replace_failed";
  }
  // Sets no reason of its own; one from the checks above stays.
  if (headless) c.manual = true;
  c.apply = [exe, log](const std::string& archive, const std::string& version) {
    return install::ApplyUpdate(exe, archive, version, log);
  };
  app::update::UpdaterDeps d;
  // The URL is read at each call, so a changed setting counts without a restart. The raw pointer
  // relies on serveWith, which keeps the application until the pool has been joined.
  d.server_url = [a = application.get()] { return a->settings().Get().server_url; };
  d.changed = [a = application.get()] { a->bus().Changed(); };
  d.log = log;
  auto tls = app::net::NewRelayTls();
  if (tls) {
    d.tls = *tls;
  } else {
    // Not fatal: the updater is made without d.tls being set.
    log->Warn("no TLS for updates", {{"error", tls.error()}});
  }
  d.workers = &workers;
  d.executor = executor;
  return app::update::Updater::New(std::move(c), std::move(d));
}

// The login item as the interface switches it.
class DesktopAutostart final : public ui::Autostart {
 public:
  explicit DesktopAutostart(const std::string& exe) : item_(exe, install::SystemPlaces()) {}
  bool Enabled() const override { return item_.Enabled(); }
  Status SetEnabled(bool on) override { return item_.SetEnabled(on); }
  bool Supported() const override { return true; }

 private:
  install::LoginItem item_;
};

// Holds the updater in the coroutine's frame for as long as Run lasts.
asio::awaitable<void> RunUpdater(std::shared_ptr<app::update::Updater> updater, runtime::Context ctx) {
  co_await updater->Run(std::move(ctx));
}

}  // namespace

Result<tcp::acceptor> listen(asio::io_context& io) {
  const char* env = std::getenv("VUMO_UI_PORT");
  std::string port = env && *env ? env : kDefaultUIPort;
  auto first = ListenOn(io, "127.0.0.1", port);
  if (first.ok()) return first;
  // The port chosen here is unknown in advance, so callers have to ask the listener for it, as
  // serveWith does before writing "ui.json".
  return ListenOn(io, "127.0.0.1", "0");
}

Result<tcp::acceptor> listenAt(asio::io_context& io, const std::string& addr) {
  if (addr.empty()) return listen(io);
  std::string host, port;
  // The last colon separates the port, so the colons of an IPv6 host stay with the host.
  // "[::1]:8080" gives "::1" and "8080", and ":8080" gives an empty host. Without brackets, "::1"
  // splits into ":" and "1" and is refused as a bad host.
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return Error("listen_failed", "bad address " + addr);
  host = addr.substr(0, colon);
  port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return ListenOn(io, host, port);
}

std::string loopbackAddr(const tcp::acceptor& listener) {
  boost::system::error_code ec;
  auto ep = listener.local_endpoint(ec);
  if (ec) return "127.0.0.1:0";
  const std::string port = std::to_string(ep.port());
  const asio::ip::address ip = ep.address();
  // A listener on one address of its own is reached there; 127.0.0.1 would
  // find nothing.
  if (ip.is_unspecified() || ip == asio::ip::make_address("127.0.0.1")) return "127.0.0.1:" + port;
  // IPv6 needs the brackets, or its own colons would run into the port: ::1 becomes "[::1]:" and
  // the port.
  if (ip.is_v6()) return "[" + ip.to_string() + "]:" + port;
  return ip.to_string() + ":" + port;
}

std::vector<std::string> pageAddresses(const tcp::endpoint& ep, bool dual_stack,
                                       const std::vector<asio::ip::address>& interfaces) {
  const std::string port = std::to_string(ep.port());
  auto text = [&port](const asio::ip::address& ip) {
    return "http://" + (ip.is_v6() ? "[" + ip.to_string() + "]" : ip.to_string()) + ":" + port;
  };
  // An endpoint on one address is the whole answer; the interface list plays no part.
  if (!ep.address().is_unspecified()) return {text(ep.address())};
  const bool v6 = ep.address().is_v6();
  std::vector<asio::ip::address> chosen;
  for (const asio::ip::address& ip : interfaces) {
    // Skips IPv4 addresses when the socket is IPv6 only, and IPv6 addresses when the socket is
    // IPv4 or the address is link-local. With v6 false, for example, each IPv4 address passes and
    // each IPv6 one is dropped.
    if (ip.is_v4() ? (v6 && !dual_stack) : (!v6 || ip.to_v6().is_link_local())) continue;
    if (std::find(chosen.begin(), chosen.end(), ip) == chosen.end()) chosen.push_back(ip);
  }
  // Stable, so that within the loopback and the other addresses the order of the interfaces is
  // kept.
  std::stable_partition(chosen.begin(), chosen.end(),
                        [](const asio::ip::address& ip) { return ip.is_loopback(); });
  std::vector<std::string> out;
  for (const auto& ip : chosen) out.push_back(text(ip));
  return out;
}

std::vector<asio::ip::address> interfaceAddresses() {
  std::vector<asio::ip::address> out;
  struct ifaddrs* list = nullptr;
  // Failure gives an empty list, and for a listener on every interface serveWith then prints no
  // page address.
  if (::getifaddrs(&list) != 0) return out;
  for (const struct ifaddrs* i = list; i; i = i->ifa_next) {
    // An interface entry may have no address at all, so the pointer is tested before its family is
    // read.
    if (!i->ifa_addr || !(i->ifa_flags & IFF_UP)) continue;
    if (i->ifa_addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      // address_v4 takes the number in host byte order, while the system gives it in network
      // order. The IPv6 bytes below are copied unchanged.
      out.push_back(asio::ip::address_v4(ntohl(in->sin_addr.s_addr)));
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), in6->sin6_addr.s6_addr, b.size());
      out.push_back(asio::ip::address_v6(b));
    }
  }
  ::freeifaddrs(list);
  return out;
}

std::string stageLocally(const std::string& addr, const std::string& token,
                         const std::vector<std::string>& paths) {
  // A request to this very process: the calling thread waits while the pool answers, so the server
  // task has to be spawned first.
  auto id = stageAt(Running{addr, token}, paths);
  if (!id.ok() || id->empty()) return "";
  return "stage=" + *id;
}

Status serveWith(const std::string& root, const std::string& exe, const std::optional<ServerMode>& headless,
                 std::shared_ptr<applog::Logger> log, const LaunchOptions& opts, app::InstanceLock lock) {
  // The first local, hence the last destroyed: the data root stays locked until the server,
  // application and pools are gone.
  const app::InstanceLock held = std::move(lock);
  runtime::IoPool io(4);
  runtime::WorkerPool workers(2);

  // 1. The listener first: connections that arrive before the server runs
  // wait in its queue.
  auto listener = headless ? listenAt(io.context(), headless->listen_addr) : listen(io.context());
  if (!listener.ok()) return listener.error();

  // 2-4. The token survives restarts through "ui.json"; the address does not.
  std::string token;
  // Keeps the old token when there is one; a missing record or an empty token leads to a new one.
  if (auto old = readUIInfo(root)) token = old->token;
  if (token.empty()) token = newToken();
  boost::system::error_code ec;
  auto ep = listener->local_endpoint(ec);
  const std::string host_text =
      ep.address().is_v6() ? "[" + ep.address().to_string() + "]" : ep.address().to_string();
  const std::string listen_text = host_text + ":" + std::to_string(ep.port());
  const std::string addr = headless ? loopbackAddr(*listener) : listen_text;
  // Written before the server runs. A launch that reads it this early connects to the open
  // listener and waits in its queue.
  VUMO_TRY_STATUS(writeUIInfo(root, UIInfo{addr, token}));

  // 5. Signals end the outer context; the quit route cancels the inner one.
  runtime::Context signalled = runtime::Context::Root();
  runtime::Context ctx = signalled.Child();
  asio::signal_set signals(io.context(), SIGINT, SIGTERM);
  // The wait also completes with an error when stop_signals cancels it, and that must not count as
  // an interruption.
  signals.async_wait([signalled](const boost::system::error_code& err, int) {
    if (!err) signalled.Cancel(Error("interrupted"));
  });
  auto stop_signals = [&signals] {
    boost::system::error_code ignored;
    signals.cancel(ignored);
    signals.clear(ignored);
  };

  // 6. The application object.
  app::App::Options o;
  o.workers = &workers;
  o.wiring = ProgramWiring();
  auto made = app::App::New(root, log, std::move(o));
  // The signal wait is already pending here, so this exit has to take it down as the normal one
  // does.
  if (!made.ok()) {
    ctx.Cancel();
    stop_signals();
    return made.error();
  }
  std::shared_ptr<app::App> application = *made;

  // 7. Notifications on the desktop; headless settings otherwise.
  if (headless) {
    application->SetHeadless(headless->demo);
  } else {
    application->SetNotify([log](const std::string& title, const std::string& body) {
      auto st = desktop::System()->Notify(title, body);
      if (!st.ok()) log->Info("failed to show notification", {{"error", st.error()}});
    });
  }

  // 8.
  log->Info("vumo starting", {{"version", ThisBuild().version},
                              {"ui", listen_text},
                              {"device", application->identity().ID()},
                              {"server", headless.has_value()}});

  // 9. The UI server.
  ui::ServerConfig sc;
  sc.app = application;
  sc.token = token;
  sc.version = ThisBuild().version;
  sc.log = log;
  // The copy shares its state with ctx, so cancelling it wakes the thread that waits in stop.
  sc.quit = [ctx] { ctx.Cancel(); };
  sc.addr = addr;
  if (headless) sc.headless = ui::Headless{headless->password_hash, headless->share_root};
  sc.desktop = desktop::System();
  if (!headless) {
    sc.autostart = std::make_shared<DesktopAutostart>(exe);
    if (!opts.portable) {
      // Serving does not depend on this, so a failure is only logged. A portable run leaves the
      // file manager alone.
      Status st = install::SyncFileManagerAction(exe, install::SystemPlaces(), install::SystemIsFrench());
      if (!st.ok()) log->Info("failed to install the file manager action", {{"error", st.error()}});
    }
  }
  // Without a relay client, register_device stays unset.
  if (app::net::RelayClient* relay = app::net::RelayOf(*application)) {
    sc.relay.register_device = [relay](runtime::Context c, std::string url, std::string name,
                                       std::string key) -> asio::awaitable<Status> {
      Status st = co_await relay->Register(c, std::move(url), std::move(name), std::move(key));
      co_return st;
    };
  }
  // A raw pointer is enough: the server's configuration holds the application itself through
  // sc.app.
  app::App* a = application.get();
  sc.relay.register_invite = [a](runtime::Context c, std::string url, std::string name,
                                 seal::InviteSecret secret) -> asio::awaitable<Status> {
    Status st = co_await a->invites().Register(c, std::move(url), std::move(name), secret);
    co_return st;
  };
  sc.relay.reconnect = [a] { a->relay().Reconnect(); };
  // Left-overs of an update are gone before the updater looks.
  install::CleanupUpdate(exe);
  std::shared_ptr<app::update::Updater> updater =
      MakeUpdater(root, exe, headless.has_value(), opts, application, log, workers, io.executor());
  // With no updater, the three update hooks stay empty.
  if (updater) {
    sc.update_status = [updater] { return json::ToJson(updater->status()); };
    sc.update_start = [updater] { return updater->Start(); };
    sc.update_poke = [updater] { updater->Poke(); };
  }
  auto server = ui::Server::New(std::move(sc));

  StopWaiter stop;
  // The callback refers to stop, so it is removed with Reset() before the function ends.
  auto wake = ctx.OnCancel([&stop](const Error&) { stop.Wake(); });

  // 10-11. Tasks beside the application.
  StartupTasks tasks = ProgramStartupTasks();
  auto start = [&](const char* name, const app::Wiring::Loop& loop) {
    // A task this program does not provide is an empty callable and is skipped.
    if (!loop) return;
    runtime::Spawn(io.executor(), name, RunTask(application, loop, ctx));
  };
  if (updater) runtime::Spawn(io.executor(), "updater", RunUpdater(updater, ctx));
  if (headless) start("thumbnail warm-up", tasks.warm_thumbnails);
  start("search index", tasks.keep_search_index);

  // 12. The application, on a task of its own.
  Outcome<bool> app_done;
  // An exception is logged and still counts as finished, or the final app_done.Get() would wait
  // for ever. The end of the application does not wake stop; the server goes on until it returns
  // or the context is cancelled.
  asio::co_spawn(
      asio::make_strand(io.executor()),
      [application, ctx]() -> asio::awaitable<void> { co_await application->Run(ctx); },
      [&app_done, log](std::exception_ptr e) {
        if (e) log->Error("task failed", {{"task", "app"}});
        app_done.Set(true);
      });
  // A server is reached over the network: where, said once it listens.
  std::vector<std::string> page_at;
  if (headless) {
    // Starts as true, so an IPv4 listener or a failed query counts as not dual-stack. The option
    // is read from the socket because a host given as "::" leaves it at the system's default. This
    // has to happen before the listener is moved into the server task.
    asio::ip::v6_only v6_only(true);
    boost::system::error_code opt_err;
    if (ep.address().is_v6()) listener->get_option(v6_only, opt_err);
    page_at = pageAddresses(ep, !opt_err && !v6_only.value(), interfaceAddresses());
  }
  // 13. The UI server, on a task of its own.
  Outcome<Status> served;
  asio::co_spawn(
      asio::make_strand(io.executor()),
      [server, ctx, acc = std::move(*listener)]() mutable -> asio::awaitable<Status> {
        co_return co_await server->Serve(ctx, std::move(acc));
      },
      [&served, &stop](std::exception_ptr e, Status st) {
        // Stored before the wake, so that the thread it wakes finds the status in Peek.
        served.Set(e ? Status(Error("ui_serve_failed", "server task failed")) : st);
        stop.Wake();
      });

  for (const std::string& at : page_at) std::printf("vumo serve: listening on %s\n", at.c_str());
  if (headless) {
    std::printf("vumo serve: log in %s/vumo.log\n", root.c_str());
    // Output to a pipe or file is buffered in full, and without the flush these lines might not
    // appear until the process ends.
    std::fflush(stdout);
  }

  // 14-15. Paths from the command line are staged; the interface opens.
  std::string query;
  if (opts.command == "send" && !opts.paths.empty()) query = stageLocally(addr, token, absPaths(opts.paths));
  // A background launch opens nothing unless asked to or unless paths were staged. A background
  // "send" with one path therefore still opens, while the same launch without paths stays quiet.
  // If staging fails, query is empty and does not count.
  if (!headless && (!opts.background || opts.open || !query.empty())) {
    const std::string manual = server->OpenBrowser(query);
    if (!manual.empty()) ShowManualOpen(manual, root);
  }

  // 16-17.
  stop.Wait();
  Status result = Ok();
  // Tells the two wake-ups apart. If the server returned while the context was live, its status
  // becomes the result and the cancel stops the application. If the context was cancelled, the
  // server may still be closing, and its status is collected further down.
  if (auto st = served.Peek(); st && !ctx.Cancelled()) {
    result = *st;
    ctx.Cancel();
  }
  app_done.Get();
  // The server stops on its own once the context has ended.
  Status server_result = served.Get();
  // An error already taken from the server is kept; this catches one that came up while it was
  // shutting down.
  if (result.ok() && !server_result.ok()) result = server_result;
  // 18-19.
  log->Info("vumo stopped");
  wake.Reset();
  ctx.Cancel();
  stop_signals();
  // Both main tasks have reported by now. After Join no pool thread is left to touch the locals
  // that callbacks hold by reference.
  io.Stop();
  io.Join();
  if (!result.ok() && IsCancellation(result.error())) return Ok();
  return result;
}

}  // namespace vumo::cmd
