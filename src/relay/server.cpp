/*
 * Runs the relay from start to stop: it opens the store, prepares TLS if a certificate is
 * configured, binds the listeners, then stays in the I/O pool until SIGINT or SIGTERM. Accepting,
 * pruning and the signal wait share the pool's first context, while accepted sockets are spread
 * over the pool. The coroutines hold plain references to one Relay on Serve's stack, so they must
 * be ended before Serve returns.
 */
#include "relay/server.hpp"

#include <sys/resource.h>

#include <fstream>
#include <thread>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include "relay/server_internal.hpp"

namespace vumo::relay {
namespace {

using namespace server;  // NOLINT

// A silent peer is probed after 60 idle seconds and given up after 6 unanswered probes 10 seconds
// apart, so about two minutes in all. Failures are ignored: a socket that refuses an option is
// still served.
void KeepAlive(tcp::socket& s) {
  beast::error_code ec;
  s.set_option(asio::socket_base::keep_alive(true), ec);
  int idle = 60, interval = 10, count = 6;
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
  s.set_option(tcp::no_delay(true), ec);
}

// Ends only when the accept is cancelled; any other error leads to another try. relay.io must be
// set before this is spawned.
asio::awaitable<void> Accept(Relay& relay, tcp::acceptor& acceptor) {
  for (;;) {
    // Each connection lives on the next I/O thread in turn.
    auto [ec, accepted] = co_await acceptor.async_accept(relay.io->Next(), kTuple);
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      // Out of descriptors and the like: pause instead of spinning.
      asio::steady_timer t(acceptor.get_executor(), std::chrono::milliseconds(100));
      co_await t.async_wait(kTuple);
      continue;
    }
    tcp::socket socket(std::move(accepted));
    beast::error_code rec;
    auto ep = socket.remote_endpoint(rec);
    // The peer may already be gone, which leaves no endpoint to read; the limit is then asked
    // about an empty address.
    std::string remote = rec ? std::string() : AddressText(ep);
    // One address cannot take every descriptor: beyond its share its new
    // connections are dropped at once, and everyone else is still served.
    auto slot = relay.limits.TakeConnection(remote);
    if (!slot) {
      socket.close(rec);
      continue;
    }
    KeepAlive(socket);
    auto ex = socket.get_executor();
    if (relay.tls) {
      // The slot moves with the socket into the connection's coroutine, which runs on the socket's
      // own executor and not the acceptor's.
      asio::co_spawn(ex, ServeTls(relay, std::move(socket), remote, std::move(*slot)), LogEscape{&relay.log});
    } else {
      asio::co_spawn(ex, ServePlain(relay, std::move(socket), remote, std::move(*slot)),
                     LogEscape{&relay.log});
    }
  }
}

Result<tcp::endpoint> ParseEndpoint(const std::string& text) {
  std::string host, port;
  if (!text.empty() && text[0] == '[') {
    auto close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return Error("usage", "bad address " + text);
    }
    // In "[::1]:8443" the bracket closes at index 4, so the host is the 3 characters from index 1
    // and the port starts at index 6.
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    // Splitting at the last colon lets an unbracketed "::1:80" read as host "::1" and port 80.
    auto colon = text.rfind(':');
    if (colon == std::string::npos) return Error("usage", "bad address " + text);
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  if (host.empty()) host = "0.0.0.0";
  beast::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (ec) return Error("usage", "bad address " + text);
  unsigned long p = 0;
  try {
    p = std::stoul(port);
  } catch (...) {
    return Error("usage", "bad port in " + text);
  }
  // Checked before the narrowing cast, which would turn 65536 into port 0.
  if (p > 65535) return Error("usage", "bad port in " + text);
  return tcp::endpoint(addr, static_cast<unsigned short>(p));
}

// Each step runs only while ec is clear, so the first failure is the one reported. An acceptor
// joins out only once it listens.
Status Listen(asio::io_context& ioc, const tcp::endpoint& ep,
              std::vector<std::unique_ptr<tcp::acceptor>>& out) {
  auto acc = std::make_unique<tcp::acceptor>(ioc);
  beast::error_code ec;
  acc->open(ep.protocol(), ec);
  if (!ec) acc->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec && ep.address().is_v6()) acc->set_option(asio::ip::v6_only(true), ec);
  if (!ec) acc->bind(ep, ec);
  if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
  if (ec)
    return Error("listen_failed",
                 ep.address().to_string() + ":" + std::to_string(ep.port()) + ": " + ec.message());
  out.push_back(std::move(acc));
  return Ok();
}

// Raises the soft limit to the hard one, which needs no privilege. On failure the relay runs with
// the limit it had.
void RaiseFileLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
}

// The first pass runs at startup, the next six hours after the previous one ends. A failed pass is
// logged and tried again at the next.
asio::awaitable<void> PruneLoop(Relay& relay) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  for (;;) {
    auto cutoff = NowSeconds() - relay.config.inactive_days * 86400;
    // Runs on a worker so that a slow database does not hold up the accepts on this context.
    auto removed = co_await OnWorker(relay.workers, [&] { return relay.store->PruneInactive(cutoff); });
    if (removed) {
      for (const auto& id : *removed) {
        relay.hub.Kick(id);
        relay.log.Info("inactive device dropped", {{"vumo", id}});
      }
    } else {
      relay.log.Error("failed to prune devices", {{"error", removed.error()}});
    }
    t.expires_after(std::chrono::hours(6));
    auto [ec] = co_await t.async_wait(kTuple);
    if (ec) co_return;
  }
}

}  // namespace

Status Serve(const Config& config) {
  RaiseFileLimit();
  auto log = std::make_shared<applog::Logger>(applog::StderrSink(), applog::Level::kInfo);
  auto store = Store::Open(config.db);
  if (!store) return store.error();
  Relay relay(config, std::move(*store), *log);
  VUMO_TRY_STATUS(relay.observer.Open(config.observe_path));
  if (!config.tls_cert.empty()) {
    relay.tls.emplace(ssl::context::tls_server);
    relay.tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                           ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    // A connection's TLS state is kept small (server::TlsStream); a
    // renegotiation would read while writing, which it does not do.
    SSL_CTX_set_options(relay.tls->native_handle(), SSL_OP_NO_RENEGOTIATION);
    SSL_CTX_set_mode(relay.tls->native_handle(), SSL_MODE_RELEASE_BUFFERS);
    beast::error_code ec;
    relay.tls->use_certificate_chain_file(config.tls_cert, ec);
    if (!ec) relay.tls->use_private_key_file(config.tls_key, ssl::context::pem, ec);
    if (ec) return Error("tls_invalid", ec.message());
  }

  // hardware_concurrency may return 0, which the clamp makes 1; 64 cores give 8.
  int threads = config.threads > 0
                    ? config.threads
                    : static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 8u));
  // Declared after relay and so destroyed before it, which is why the relay's tables are emptied
  // by hand at the end.
  IoPool io(threads);
  relay.io = &io;
  asio::io_context& ioc = io.At(0);
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  for (const auto& text : config.listen) {
    auto ep = ParseEndpoint(text);
    if (!ep) return ep.error();
    VUMO_TRY_STATUS(Listen(ioc, *ep, acceptors));
    // Read back because a configured port of 0 lets the system choose; the IPv6 loopback listener
    // must use the same port.
    auto bound = acceptors.back()->local_endpoint();
    relay.log.Info("relay listening", {{"addr", AddressText(bound) + ":" + std::to_string(bound.port())},
                                       {"tls", relay.tls.has_value()}});
    // Loopback over IPv4 is also offered over IPv6, so that a device can ask
    // which address the relay sees over either family.
    if (ep->address().is_v4() && ep->address().to_v4().is_loopback()) {
      tcp::endpoint v6(asio::ip::address_v6::loopback(), bound.port());
      auto st = Listen(ioc, v6, acceptors);
      if (st.ok()) {
        relay.log.Info("relay listening", {{"addr", "[::1]:" + std::to_string(bound.port())}});
      } else {
        relay.log.Warn("no IPv6 loopback listener", {{"error", st.error()}});
      }
    }
  }
  if (!config.port_file.empty()) {
    // Renaming a finished file means a reader never sees it half written. The listeners are
    // already bound by then.
    std::string tmp = config.port_file + ".tmp";
    {
      std::ofstream out(tmp);
      out << acceptors.front()->local_endpoint().port() << "\n";
    }
    std::rename(tmp.c_str(), config.port_file.c_str());
  }
  for (auto& a : acceptors) asio::co_spawn(ioc, Accept(relay, *a), asio::detached);
  asio::co_spawn(ioc, PruneLoop(relay), asio::detached);

  asio::signal_set signals(ioc, SIGINT, SIGTERM);
  // The set keeps catching both signals until Serve returns, so a second one does not cut the
  // shutdown short.
  signals.async_wait([&](const beast::error_code&, int) {
    relay.log.Info("relay stopping");
    io.Stop();
  });
  relay.log.Info("relay started", {{"registration", config.registration},
                                   {"devices", static_cast<std::int64_t>(relay.store->DeviceCount())},
                                   {"threads", static_cast<std::int64_t>(threads)}});
  io.Run([&relay](const std::string& what) { relay.log.Error("handler failed", {{"error", what}}); });
  // Worker jobs may refer to the frames of suspended tasks, as the prune job does to its cutoff,
  // so they must finish before those tasks are destroyed.
  relay.workers.join();
  // Tasks still suspended hold connections: end them all, then the
  // connections the relay's tables still hold, while every context that
  // owns a socket is still there.
  io.Shutdown();
  relay.hub.Clear();
  relay.pipes.Clear();
  acceptors.clear();
  return Ok();
}

}  // namespace vumo::relay
