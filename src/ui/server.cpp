#include "ui/server.hpp"

#include <sys/stat.h>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <mutex>
#include <set>
#include <vector>

#include "crypto/encoding.hpp"
#include "desktop/open.hpp"
#include "runtime/asio_ops.hpp"
#include "runtime/executor.hpp"
#include "runtime/sync.hpp"
#include "runtime/timer.hpp"
#include "ui/api.hpp"
#include "ui/state.hpp"

namespace vumo::ui {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

Request FromBeast(http::request<http::string_body>& msg, runtime::Context ctx) {
  Request r;
  r.method = std::string(msg.method_string());
  r.target = std::string(msg.target());
  auto q = r.target.find('?');
  r.path = r.target.substr(0, q);
  if (q != std::string::npos) r.query = r.target.substr(q + 1);
  for (const auto& f : msg) r.headers.push_back({std::string(f.name_string()), std::string(f.value())});
  r.body = std::move(msg.body());
  r.ctx = std::move(ctx);
  return r;
}

http::response<http::string_body> ToBeast(Response& resp, bool head, bool keep_alive) {
  http::response<http::string_body> out;
  out.result(static_cast<unsigned>(resp.status));
  out.version(11);
  for (const auto& h : resp.headers) out.set(h.name, h.value);
  out.body() = std::move(resp.body);
  out.keep_alive(keep_alive);
  if (resp.status == 204 || resp.status == 304) {
    out.body().clear();
  } else {
    out.prepare_payload();
  }
  if (head) out.body().clear();
  return out;
}

asio::awaitable<void> QuitLater(runtime::Clock* clock, std::function<void()> quit) {
  (void)co_await runtime::Sleep(runtime::Context::Root(*clock), kQuitDelay);
  if (quit) quit();
}

bool TemporaryAcceptError(const beast::error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::no_descriptors ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == asio::error::connection_reset;
}

}  // namespace

struct Server::Conn {
  Conn(tcp::socket s, runtime::Context c) : stream(std::move(s)), io(std::move(c)) {}
  beast::tcp_stream stream;
  // Every read and write of the connection runs under it; cancelling it
  // closes the connection.
  runtime::Context io;
  bool idle = true;  // guarded by Conns::mu
};

struct Server::Conns {
  std::mutex mu;
  std::set<std::shared_ptr<Conn>> open;
  bool closing = false;
  runtime::WakeSignal changed;

  // False once shutdown has begun: no further request is taken.
  bool SetIdle(const std::shared_ptr<Conn>& c, bool idle) {
    std::lock_guard lk(mu);
    c->idle = idle;
    return !closing;
  }
  bool Closing() {
    std::lock_guard lk(mu);
    return closing;
  }
  void Remove(const std::shared_ptr<Conn>& c) {
    {
      std::lock_guard lk(mu);
      open.erase(c);
    }
    changed.Notify();
  }
  bool Empty() {
    std::lock_guard lk(mu);
    return open.empty();
  }
  // Starts the shutdown; returns the connections to close now.
  std::vector<std::shared_ptr<Conn>> Close(bool all) {
    std::lock_guard lk(mu);
    closing = true;
    std::vector<std::shared_ptr<Conn>> out;
    for (const auto& c : open) {
      if (all || c->idle) out.push_back(c);
    }
    return out;
  }
};

std::shared_ptr<Server> Server::New(ServerConfig config) {
  auto s = std::shared_ptr<Server>(new Server(std::move(config)));
  s->Routes();
  return s;
}

Server::Server(ServerConfig config) : config_(std::move(config)), stages_(*config_.clock) {}

void Server::Routes() {
  auto bind = [this](asio::awaitable<Response> (Server::*fn)(Request&)) {
    return Guard([this, fn](Request& r) { return (this->*fn)(r); });
  };
  router_.Handle("GET /api/state", bind(&Server::handleState));
  router_.Handle("POST /api/quit", bind(&Server::handleQuit));
  router_.Handle("POST /api/stage", bind(&Server::handleStage));
  router_.Handle("POST /api/focus", bind(&Server::handleFocus));
  router_.Handle("GET /api/stage/{id}", bind(&Server::handleStageGet));
}

bool Server::authorized(const Request& req) const {
  const std::string got = req.header(kTokenHeader);
  if (got.empty() || config_.token.empty()) return false;
  return crypto::ConstantTimeEqual(
      ByteView(reinterpret_cast<const std::uint8_t*>(got.data()), got.size()),
      ByteView(reinterpret_cast<const std::uint8_t*>(config_.token.data()), config_.token.size()));
}

Handler Server::Guard(Handler h) {
  return [this, h = std::move(h)](Request& r) -> asio::awaitable<Response> {
    if (!authorized(r)) co_return ErrorResponse(401, "unauthorized");
    if (r.method == "POST" && r.header("X-Vumo") != "1" && r.header(kTokenHeader).empty()) {
      co_return ErrorResponse(403, "csrf");
    }
    co_return co_await h(r);
  };
}

asio::awaitable<Response> Server::Handle(Request& req) {
  Response fallback;
  const Handler* h = router_.Match(req, fallback);
  // (No co_await inside a conditional expression: g++ 12 mishandles it.)
  Response resp = std::move(fallback);
  if (h) resp = co_await (*h)(req);
  resp.set("X-Content-Type-Options", "nosniff");
  resp.set("X-Frame-Options", "DENY");
  co_return resp;
}

asio::awaitable<Response> Server::handleState(Request&) {
  co_return JSONResponse(200, snapshot(*config_.app, config_.version));
}

asio::awaitable<Response> Server::handleQuit(Request&) {
  asio::any_io_executor ex = executor_;
  if (!ex) ex = co_await asio::this_coro::executor;
  runtime::Spawn(ex, "quit", QuitLater(config_.clock, config_.quit));
  co_return NoContent();
}

asio::awaitable<Response> Server::handleStage(Request& req) {
  StageRequest body;
  if (auto bad = DecodeBody(req, body)) co_return std::move(*bad);
  // Desktop: every path may be staged.
  if (body.paths.empty()) co_return ErrorResponse(400, "nothing_to_send");
  Stages::Joined joined = stages_.joinPending(body.paths);
  Status st = co_await joined.done->Wait(req.ctx);
  if (!st.ok()) {
    Response gone;
    gone.no_answer = true;
    co_return gone;
  }
  co_return JSONResponse(200, json::ToJson(StageAnswer{joined.id}));
}

asio::awaitable<Response> Server::handleStageGet(Request& req) {
  auto paths = stages_.Get(req.param("id"));
  if (!paths) co_return ErrorResponse(404, "stage_unknown");
  auto list = [&paths] {
    json::Value items = json::Value::array();
    for (const auto& p : *paths) {
      struct stat st {};
      // A path that no longer exists is left out.
      if (::stat(p.c_str(), &st) != 0) continue;
      auto slash = p.rfind('/');
      items.push_back(json::Value{{"name", slash == std::string::npos ? p : p.substr(slash + 1)},
                                  {"is_dir", S_ISDIR(st.st_mode)},
                                  {"size", static_cast<std::int64_t>(st.st_size)}});
    }
    return json::Value{{"items", std::move(items)}};
  };
  // File information is blocking work: off the I/O threads when possible.
  runtime::WorkerPool* workers = config_.app->workers();
  json::Value out;
  if (workers) {
    out = co_await runtime::RunOnWorker(*workers, list);
  } else {
    out = list();
  }
  co_return JSONResponse(200, out);
}

asio::awaitable<Response> Server::handleFocus(Request& req) {
  FocusRequest body;
  if (auto bad = DecodeBody(req, body)) co_return std::move(*bad);
  OpenBrowser(body.query);
  co_return NoContent();
}

void Server::OpenBrowser(const std::string& query) {
  // The address holds the token: it is handed to the opener, never logged.
  std::string url = "http://" + config_.addr + "/?t=" + config_.token;
  if (!query.empty()) url += "&" + query;
  auto st = desktop::OpenURL(url);
  if (!st.ok()) config_.log->Warn("failed to open browser", {{"error", st.error()}});
}

asio::awaitable<void> Server::Session(std::shared_ptr<Conn> c, runtime::Context ctx,
                                      std::shared_ptr<Conns> conns) {
  auto self = shared_from_this();
  beast::flat_buffer buf;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(kMaxRequestBody);
    {
      runtime::Context hctx = c->io.WithTimeout(kHeaderTimeout, Error("header_timeout"));
      auto [ec, n] = co_await runtime::AwaitOp(
          hctx, [&](auto tok) { return http::async_read_header(c->stream, buf, parser, tok); });
      if (ec) break;
    }
    if (!conns->SetIdle(c, false) && c->io.Cancelled()) break;
    auto [ec, n] = co_await runtime::AwaitOp(
        c->io, [&](auto tok) { return http::async_read(c->stream, buf, parser, tok); });
    Response resp;
    bool keep = false;
    bool head = false;
    if (ec == http::error::body_limit) {
      resp = ErrorResponse(400, "invalid_request");
    } else if (ec) {
      break;
    } else {
      auto& msg = parser.get();
      keep = msg.keep_alive();
      head = msg.method() == http::verb::head;
      Request req = FromBeast(msg, ctx.Child());
      resp = co_await Handle(req);
    }
    if (resp.no_answer) break;
    keep = keep && !conns->Closing();
    auto out = ToBeast(resp, head, keep);
    auto [wec, wn] =
        co_await runtime::AwaitOp(c->io, [&](auto tok) { return http::async_write(c->stream, out, tok); });
    if (wec || !keep) break;
    // Waiting for the next request: idle, so a shutdown closes it at once.
    if (!conns->SetIdle(c, true)) break;
  }
  beast::error_code ignored;
  c->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  c->stream.socket().close(ignored);
  conns->Remove(c);
}

asio::awaitable<Status> Server::Serve(runtime::Context ctx, tcp::acceptor listener) {
  executor_ = listener.get_executor();
  auto conns = std::make_shared<Conns>();
  runtime::Clock& clock = *config_.clock;
  Status result = Ok();
  for (;;) {
    tcp::socket sock(executor_);
    auto [ec] = co_await runtime::AwaitOp(ctx, [&](auto tok) { return listener.async_accept(sock, tok); });
    if (ec) {
      if (ctx.Cancelled()) break;
      if (TemporaryAcceptError(ec)) {
        (void)co_await runtime::Sleep(ctx, std::chrono::milliseconds(50));
        continue;
      }
      result = Error("ui_serve_failed", ec.message());
      break;
    }
    auto conn = std::make_shared<Conn>(std::move(sock), runtime::Context::Root(clock));
    {
      std::lock_guard lk(conns->mu);
      if (conns->closing) break;
      conns->open.insert(conn);
    }
    runtime::Spawn(executor_, "http connection", Session(conn, ctx, conns));
  }
  beast::error_code ignored;
  listener.close(ignored);

  // Idle connections close now; requests in progress get the grace period,
  // counted from the end of accepting; whatever is left is then cut.
  for (const auto& c : conns->Close(false)) c->io.Cancel(Error("shutdown"));
  runtime::Context wait = runtime::Context::Root(clock);
  const runtime::SteadyTime deadline = clock.Now() + kShutdownGrace;
  while (!conns->Empty()) {
    auto woke = co_await conns->changed.WaitUntil(wait, deadline);
    if (!woke.ok() || !*woke) break;
  }
  for (const auto& c : conns->Close(true)) c->io.Cancel(Error("shutdown"));
  const runtime::SteadyTime cut = clock.Now() + std::chrono::seconds(1);
  while (!conns->Empty()) {
    auto woke = co_await conns->changed.WaitUntil(wait, cut);
    if (!woke.ok() || !*woke) break;
  }
  co_return result;
}

}  // namespace vumo::ui
