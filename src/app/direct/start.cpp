// The direct listeners: one or two ports, each admitting at most 64 open
// connections, sorted by their first byte (a TLS record goes to the HTTPS
// server, anything else must be a punching preamble), one HTTPS server for
// both, and a stopper that ends it all with the application's context.

#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstdlib>

#include "app/core/app.hpp"
#include "app/direct/link.hpp"
#include "app/direct/route.hpp"
#include "runtime/asio_ops.hpp"
#include "runtime/executor.hpp"
#include "runtime/sync.hpp"

namespace vumo::app::direct {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

void CloseSocket(tcp::socket& s) {
  error_code ignored;
  s.close(ignored);
}

}  // namespace

void DirectLinkState::plug(DirectPlugs plugs) {
  std::lock_guard lk(mu_);
  plugs_ = std::move(plugs);
}

DirectPlugs DirectLinkState::plugs() const {
  std::lock_guard lk(mu_);
  return plugs_;
}

Status DirectLinkState::start(const asio::any_io_executor& ex, const runtime::Context& ctx, int port,
                              applog::Logger& log, ListenOptions options) {
  if (port == kDirectOff) return Ok();
  {
    std::lock_guard lk(mu_);
    if (server_) return Error("direct_started");
  }
  auto tls = directCertificate();
  if (!tls) {
    log.Error("failed to create direct certificate", {{"error", tls.error()}});
    return tls.error();
  }
  auto first = listenDirect(ex, port, log);
  if (!first) {
    log.Error("failed to listen for direct links", {{"error", first.error()}});
    return first.error();
  }
  auto l1 = std::make_shared<LimitedListener>(std::move(*first), options.max_conns);
  std::shared_ptr<LimitedListener> l2;
  auto second = listenDirect(ex, secondDirectPort(port, l1->port()), log);
  if (second) {
    l2 = std::make_shared<LimitedListener>(std::move(*second), options.max_conns);
  } else {
    log.Error("failed to listen on the second direct port", {{"error", second.error()}});
  }

  DirectRoutes routes;
  {
    std::lock_guard lk(mu_);
    routes = plugs_.routes;
  }
  auto server = std::make_shared<DirectServer>(ex, ctx, std::move(*tls), std::move(routes), options.server);
  int p1, p2;
  {
    std::lock_guard lk(mu_);
    ex_ = ex;
    port_ = p1 = l1->port();
    port2_ = p2 = l2 ? l2->port() : 0;
    server_ = server;
    slots_ = std::make_shared<DirectSlots>(ex, ctx.clock());
    limit_ = l1->limit();
    limit2_ = l2 ? l2->limit() : nullptr;
  }
  log.Info("direct links listening", {{"port", p1}, {"port2", p2}});

  auto self = shared_from_this();
  runtime::Spawn(ex, "direct accept", self->acceptDirect(l1, ctx, options));
  if (l2) runtime::Spawn(ex, "direct accept", self->acceptDirect(l2, ctx, options));
  runtime::Spawn(ex, "direct stopper", self->stopper(ctx));
  return Ok();
}

asio::awaitable<void> DirectLinkState::acceptDirect(std::shared_ptr<LimitedListener> listener,
                                                    runtime::Context ctx, ListenOptions options) {
  auto self = shared_from_this();
  asio::any_io_executor ex;
  {
    std::lock_guard lk(mu_);
    ex = ex_;
  }
  // The first failed accept ends the loop for good (every accept fails once
  // the context has ended).
  for (;;) {
    auto conn = co_await listener->Accept(ctx);
    if (!conn) break;
    runtime::Spawn(ex, "direct sort", self->sortDirect(std::move(*conn), ctx, options));
  }
  listener->Close();
}

asio::awaitable<void> DirectLinkState::sortDirect(DirectConn conn, runtime::Context ctx,
                                                  ListenOptions options) {
  auto self = shared_from_this();
  // The first byte, and a preamble behind it, within one deadline.
  const runtime::Context within = ctx.WithTimeout(options.first_byte_wait);
  std::uint8_t first = 0;
  // Peeked, not taken: a TLS record goes to the server whole.
  auto [ec, n] = co_await runtime::AwaitOp(within, [&](auto tok) {
    return conn.socket.async_receive(asio::buffer(&first, 1), tcp::socket::message_peek, tok);
  });
  if (ec || n != 1) {
    CloseSocket(conn.socket);
    co_return;
  }
  if (first != kTlsRecordByte) {
    auto [ec2, n2] = co_await runtime::AwaitOp(
        within, [&](auto tok) { return conn.socket.async_receive(asio::buffer(&first, 1), tok); });
    PreambleFn preamble;
    {
      std::lock_guard lk(mu_);
      preamble = plugs_.preamble;
    }
    if (ec2 || n2 != 1 || !preamble) {
      CloseSocket(conn.socket);
      co_return;
    }
    Status st = co_await preamble(within, conn.socket, first);
    if (!st.ok()) {
      CloseSocket(conn.socket);
      co_return;
    }
  }
  std::shared_ptr<DirectServer> server;
  {
    std::lock_guard lk(mu_);
    server = server_;
  }
  if (!server) {
    CloseSocket(conn.socket);
    co_return;
  }
  // One server serves both ports.
  server->Serve(std::move(conn));
}

void DirectLinkState::handoffConn(tcp::socket socket, bool second) {
  std::shared_ptr<DirectServer> server;
  {
    std::lock_guard lk(mu_);
    if (port_ != 0 && (!second || port2_ != 0)) server = server_;
  }
  if (!server) {
    CloseSocket(socket);
    return;
  }
  server->Serve(DirectConn{std::move(socket), nullptr});
}

std::size_t DirectLinkState::admittedConnections(bool second) const {
  std::lock_guard lk(mu_);
  const auto& limit = second ? limit2_ : limit_;
  return limit ? limit->admitted() : 0;
}

std::size_t DirectLinkState::openConnections(bool second) const {
  std::lock_guard lk(mu_);
  const auto& limit = second ? limit2_ : limit_;
  return limit ? limit->open() : 0;
}

asio::awaitable<void> DirectLinkState::stopper(runtime::Context ctx) {
  auto self = shared_from_this();
  runtime::Event never;
  (void)co_await never.Wait(ctx);
  stop();
}

void DirectLinkState::stop() {
  std::shared_ptr<DirectServer> server;
  std::shared_ptr<DirectSlots> slots;
  std::function<void()> end_links;
  {
    std::lock_guard lk(mu_);
    port_ = 0;
    port2_ = 0;
    server = std::move(server_);
    slots = slots_;
    end_links = plugs_.end_links;
  }
  if (slots) slots->close();
  // The accept loops end with the same context and close their listeners.
  if (server) server->Close();
  if (end_links) end_links();
}

std::shared_ptr<DirectSlots> DirectLinkState::slots() const {
  std::lock_guard lk(mu_);
  return slots_;
}

Result<std::shared_ptr<app::DirectLink>> NewDirectLink(App& app, DirectLinkOptions options) {
  auto state = std::make_shared<DirectLinkState>(std::move(options));
  state->setApp(&app);
  return std::shared_ptr<app::DirectLink>(state);
}

DirectLinkState* DirectOf(const App& app) { return dynamic_cast<DirectLinkState*>(&app.direct()); }

asio::awaitable<Status> startDirect(App& app, runtime::Context ctx) {
  DirectLinkState* state = DirectOf(app);
  if (!state) co_return Ok();
  const int port = directPortSetting(app.settings().Get().direct_port, std::getenv(kDirectPortEnv));
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  // Tasks get strands of their own on the executor beneath the caller's.
  if (auto* strand = ex.target<asio::strand<asio::any_io_executor>>()) ex = strand->get_inner_executor();
  makeAppLinks(app, *state, ex);
  plugDirect(app, *state);
  // Every failure is logged by start and leaves direct links off.
  (void)state->start(ex, ctx, port, app.log());
  co_return Ok();
}

}  // namespace vumo::app::direct
