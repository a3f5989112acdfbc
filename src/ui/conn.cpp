// The serving loop and the HTTP/1.1 connections of the local web server.
#include <array>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "asio/request_parser.hpp"
#include "runtime/asio_ops.hpp"
#include "runtime/executor.hpp"
#include "runtime/sync.hpp"
#include "runtime/timer.hpp"
#include "ui/framing.hpp"
#include "ui/server.hpp"

namespace vumo::ui {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Parser = RequestParser<http::buffer_body>;

// A body the route left unread of an authorised request is read on and
// dropped up to this much, within kLingerTime, so that the connection can
// serve the next request; beyond either the connection closes. Other
// requests close their connection instead.
constexpr std::size_t kDrainLimit = 64 * 1024;
// A connection closed with its request's body still coming first reads
// and drops what arrives for up to this long, so that the answer is not
// lost to a reset.
constexpr runtime::Duration kLingerTime = std::chrono::seconds(2);
// Room kept in a connection's buffer while a body is read: the most one
// read of the parser takes at a time.
constexpr std::size_t kBodyReadSize = 64 * 1024;
// The most a connection's buffer holds: a head, and then room for a read of
// the body. A chunk's size line or a trailer that does not fit fails the
// read instead of growing the buffer.
constexpr std::size_t kConnBufferLimit = kMaxHeaderBytes + kBodyReadSize;

enum class Phase {
  kWaiting,    // for the head of a request: may be closed to make room
  kBusy,       // serving a request
  kLingering,  // closing
};

bool TemporaryAcceptError(const beast::error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::no_descriptors ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == asio::error::connection_reset;
}

// A malformed request head (not a client that merely left or stalled).
bool BadRequestHead(const beast::error_code& ec) {
  return ec.category() == beast::http::make_error_code(http::error::bad_method).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

}  // namespace

struct Server::Conn {
  Conn(tcp::socket s, runtime::Context c, runtime::SteadyTime now)
      : stream(std::move(s)), io(std::move(c)), since(now) {}
  beast::tcp_stream stream;
  // Every read and write of the connection runs under it; cancelling it
  // closes the connection.
  runtime::Context io;
  // Guarded by Conns::mu.
  Phase phase = Phase::kWaiting;
  runtime::SteadyTime since;  // when the phase began
  // The request being served carries credentials (token or session).
  bool trusted = false;
  bool evicted = false;
};

struct Server::Conns {
  std::mutex mu;
  std::set<std::shared_ptr<Conn>> open;
  std::size_t evicted = 0;  // in `open`, cancelled to make room, not yet gone
  std::size_t cap = kMaxConnections;
  bool closing = false;
  runtime::WakeSignal changed;

  enum class Admission { kAdmitted, kFull, kClosing };

  // At the cap one connection is closed to make room: the one that has
  // waited longest for a request (or lingers while closing), else the
  // longest-running request without credentials, so that clients that
  // hold none cannot keep the owner out; when every one serves an
  // authorised request, the new one is refused.
  Admission Admit(const std::shared_ptr<Conn>& c) {
    std::shared_ptr<Conn> victim;
    {
      std::lock_guard lk(mu);
      if (closing) return Admission::kClosing;
      if (open.size() - evicted >= cap) {
        // 0: not serving; 1: serving a request without credentials.
        auto rank = [](const Conn& o) { return o.phase == Phase::kBusy ? 1 : 0; };
        for (const auto& o : open) {
          if (o->evicted || (o->phase == Phase::kBusy && o->trusted)) continue;
          if (!victim || rank(*o) < rank(*victim) || (rank(*o) == rank(*victim) && o->since < victim->since))
            victim = o;
        }
        if (!victim) return Admission::kFull;
        victim->evicted = true;
        ++evicted;
      }
      open.insert(c);
    }
    if (victim) victim->io.Cancel(Error("connection_limit"));
    return Admission::kAdmitted;
  }
  // False once shutdown has begun: no further request is taken.
  bool SetPhase(const std::shared_ptr<Conn>& c, Phase p, runtime::SteadyTime now, bool trusted = false) {
    std::lock_guard lk(mu);
    c->phase = p;
    c->since = now;
    c->trusted = trusted;
    return !closing;
  }
  bool Closing() {
    std::lock_guard lk(mu);
    return closing;
  }
  void Remove(const std::shared_ptr<Conn>& c) {
    {
      std::lock_guard lk(mu);
      if (open.erase(c) > 0 && c->evicted) --evicted;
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
      if (all || c->phase != Phase::kBusy) out.push_back(c);
    }
    return out;
  }
};

namespace {

// The body of the request being served, read from the connection as the
// route asks for it.
class ConnBody final : public BodyReader {
 public:
  ConnBody(beast::tcp_stream& stream, const runtime::Context& io, beast::flat_buffer& buf, Parser& parser,
           bool expect_continue)
      : stream_(stream), io_(io), buf_(buf), parser_(parser), continue_owed_(expect_continue) {}

  asio::awaitable<Result<std::size_t>> Read(const runtime::Context& ctx, MutByteView out) override {
    if (closed_) co_return Error("body_closed");
    if (failed_) co_return Error("body_failed");
    if (parser_.is_done()) co_return std::size_t{0};
    if (out.empty()) co_return Error("body_buffer_empty");
    if (continue_owed_) {
      // The client waits for this before it sends the body.
      continue_owed_ = false;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      auto [ec, n] = co_await runtime::AwaitOp(io_, [&](auto tok) {
        return asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()), tok);
      });
      if (ec) {
        failed_ = true;
        co_return Error("body_failed", ec.message());
      }
    }
    // Beast reads at most what the connection's buffer has room for; after
    // the head that room is a few hundred bytes, which made a large body
    // arrive in thousands of tiny reads.
    if (buf_.capacity() - buf_.size() < kBodyReadSize) {
      buf_.reserve(std::min(buf_.size() + kBodyReadSize, buf_.max_size()));
    }
    for (;;) {
      auto& b = parser_.get().body();
      b.data = out.data();
      b.size = out.size();
      b.more = true;
      beast::error_code ec;
      {
        runtime::Context rctx = io_.WithTimeout(kBodyIdleTimeout, Error("body_timeout"));
        auto reg = ctx.OnCancel([rctx](const Error& e) { rctx.Cancel(e); });
        auto [rec, n] = co_await runtime::AwaitOp(
            rctx, [&](auto tok) { return http::async_read_some(stream_, buf_, parser_, tok); });
        ec = rec;
      }
      const std::size_t got = out.size() - b.size;
      b.data = nullptr;
      b.size = 0;
      if (ec == http::error::need_buffer) ec = {};
      if (ec) {
        // The stream's state is unknown after a failed or cut read.
        failed_ = true;
        if (auto cause = ctx.Cause()) co_return *cause;
        co_return Error("body_failed", ec.message());
      }
      if (parser_.is_done() && on_end) on_end();
      if (got > 0 || parser_.is_done()) co_return got;
      // Only framing so far (a chunk's size line): read on.
    }
  }

  // Reads and drops the rest of the body, up to `limit` bytes and for at
  // most `time`; whether the body then ended.
  asio::awaitable<bool> Drain(std::size_t limit, runtime::Duration time) {
    const runtime::Context ctx = io_.WithTimeout(time, Error("drain_over"));
    std::array<std::uint8_t, 16384> scratch{};
    std::size_t total = 0;
    while (total <= limit) {
      Result<std::size_t> n = co_await Read(ctx, MutByteView(scratch.data(), scratch.size()));
      if (!n.ok()) co_return false;
      if (*n == 0) co_return true;
      total += *n;
    }
    co_return false;
  }

  bool done() const { return !failed_ && parser_.is_done(); }
  bool failed() const { return failed_; }
  bool continueOwed() const { return continue_owed_; }
  // After the request: later reads fail (a route may not keep the body).
  void Close() { closed_ = true; }

  // Called once the body has been read to its end.
  std::function<void()> on_end;

 private:
  beast::tcp_stream& stream_;
  const runtime::Context io_;
  beast::flat_buffer& buf_;
  Parser& parser_;
  bool continue_owed_;
  bool failed_ = false;
  bool closed_ = false;
};

// Watches the connection while a request whose body has been read is
// served: the client leaving (end of stream or an error) cancels the
// request's context. Bytes that arrive instead (the next request, sent
// early) are kept for the connection.
struct Watch {
  explicit Watch(runtime::Context c) : ctx(std::move(c)) {}
  runtime::Context ctx;
  runtime::Event done;
  bool started = false;
  bool gone = false;
  std::array<char, 4096> data{};
  std::size_t n = 0;
};

asio::awaitable<void> WatchClient(std::shared_ptr<Watch> w, tcp::socket* sock, runtime::Context request) {
  auto [ec, n] = co_await runtime::AwaitOp(
      w->ctx, [&](auto tok) { return sock->async_read_some(asio::buffer(w->data), tok); });
  w->n = n;
  if (ec && !w->ctx.Cancelled()) {
    w->gone = true;
    request.Cancel(Error("client_gone"));
  }
  w->done.Set();
}

asio::awaitable<void> StopWatch(const std::shared_ptr<Watch>& w) {
  if (!w->started) co_return;
  w->ctx.Cancel(Error("request_over"));
  (void)co_await w->done.Wait(runtime::Context::Background());
}

// The body of a streamed answer: in chunks, or as it is when the route
// gave its length.
class ChunkWriter final : public StreamWriter {
 public:
  ChunkWriter(beast::tcp_stream& stream, const runtime::Context& io, bool chunked)
      : stream_(stream), io_(io), chunked_(chunked) {}
  asio::awaitable<Status> Write(std::string_view text) override {
    if (failed_) co_return Error("write_failed");
    if (text.empty()) co_return Ok();
    const asio::const_buffer bytes(text.data(), text.size());
    beast::error_code ec;
    if (chunked_) {
      auto chunk = http::make_chunk(bytes);
      ec = std::get<0>(
          co_await runtime::AwaitOp(io_, [&](auto tok) { return asio::async_write(stream_, chunk, tok); }));
    } else {
      ec = std::get<0>(
          co_await runtime::AwaitOp(io_, [&](auto tok) { return asio::async_write(stream_, bytes, tok); }));
    }
    if (ec) {
      failed_ = true;
      co_return Error("write_failed", ec.message());
    }
    co_return Ok();
  }
  asio::awaitable<void> Finish() {
    if (failed_ || !chunked_) co_return;
    auto last = http::make_chunk_last();
    (void)co_await runtime::AwaitOp(io_, [&](auto tok) { return asio::async_write(stream_, last, tok); });
  }

 private:
  beast::tcp_stream& stream_;
  const runtime::Context io_;
  const bool chunked_;
  bool failed_ = false;
};

// An answer to a head the server could not take, outside the chain.
asio::awaitable<void> WriteRaw(beast::tcp_stream& stream, const runtime::Context& io, int status,
                               std::string_view reason) {
  const std::string line = std::to_string(status) + " " + std::string(reason);
  const std::string text =
      "HTTP/1.1 " + line +
      "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: " +
      std::to_string(line.size()) + "\r\n\r\n" + line;
  (void)co_await runtime::AwaitOp(
      io, [&](auto tok) { return asio::async_write(stream, asio::buffer(text.data(), text.size()), tok); });
}

// Stops sending, then reads and drops what the client still sends until
// it stops or kLingerTime has passed.
asio::awaitable<void> Linger(tcp::socket& sock, const runtime::Context& io) {
  beast::error_code ignored;
  sock.shutdown(tcp::socket::shutdown_send, ignored);
  runtime::Context ctx = io.WithTimeout(kLingerTime, Error("linger_over"));
  std::array<char, 16384> scratch{};
  for (;;) {
    auto [ec, n] = co_await runtime::AwaitOp(
        ctx, [&](auto tok) { return sock.async_read_some(asio::buffer(scratch), tok); });
    if (ec) break;
  }
}

}  // namespace

asio::awaitable<void> Server::Session(std::shared_ptr<Conn> c, runtime::Context ctx,
                                      std::shared_ptr<Conns> conns) {
  // However the task ends (returns, throws, or is dropped with an operation
  // it waited on), the connection is closed and its slot given back.
  struct End {
    std::shared_ptr<Conn> c;
    std::shared_ptr<Conns> conns;
    ~End() {
      beast::error_code ignored;
      c->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
      c->stream.socket().close(ignored);
      conns->Remove(c);
    }
  } end{c, conns};
  auto self = shared_from_this();
  auto ex = co_await asio::this_coro::executor;
  runtime::Clock& clock = *config_.clock;
  beast::flat_buffer buf(kConnBufferLimit);
  bool linger = false;
  for (;;) {
    Parser parser;
    parser.header_limit(kMaxHeaderBytes);
    // Routes limit what they read of a body.
    parser.body_limit(boost::none);
    beast::error_code hec;
    {
      runtime::Context hctx = c->io.WithTimeout(kHeaderTimeout, Error("header_timeout"));
      auto [ec, n] = co_await runtime::AwaitOp(
          hctx, [&](auto tok) { return http::async_read_header(c->stream, buf, parser, tok); });
      hec = ec;
    }
    if (hec) {
      if (hec == http::error::header_limit) {
        co_await WriteRaw(c->stream, c->io, 431, "Request Header Fields Too Large");
        linger = true;
      } else if (BadRequestHead(hec)) {
        co_await WriteRaw(c->stream, c->io, 400, "Bad Request");
        linger = true;
      }
      break;
    }
    auto& msg = parser.get();
    // Which of several hosts is meant is not for the server to guess.
    if (msg.count(http::field::host) > 1) {
      co_await WriteRaw(c->stream, c->io, 400, "Bad Request");
      linger = true;
      break;
    }

    const bool head = msg.method() == http::verb::head;
    const bool wants_keep = msg.keep_alive();
    const bool expect_continue =
        msg.version() >= 11 && beast::iequals(msg[http::field::expect], "100-continue");
    runtime::Context rctx = ctx.Child();
    Request req = RequestFromHead(msg.base());
    req.ctx = rctx;
    req.can_stream = true;
    const bool trusted = authorized(req);
    if (!conns->SetPhase(c, Phase::kBusy, clock.Now(), trusted) && c->io.Cancelled()) break;
    // Closing the connection (to make room, or at shutdown) ends its request.
    auto cut = c->io.OnCancel([rctx](const Error& e) { rctx.Cancel(e); });

    auto watch = std::make_shared<Watch>(c->io.Child());
    auto start_watch = [&ex, &watch, &c, &rctx] {
      if (watch->started) return;
      watch->started = true;
      runtime::Spawn(ex, "http client watch", WatchClient(watch, &c->stream.socket(), rctx));
    };
    auto body = std::make_shared<ConnBody>(c->stream, c->io, buf, parser, expect_continue);
    body->on_end = start_watch;
    req.body = body;
    if (parser.is_done()) start_watch();

    // A route that throws ends its connection, with an answer where none
    // has gone out yet.
    std::optional<Response> answered;
    try {
      answered = co_await Handle(req);
    } catch (const std::exception& e) {
      config_.log->Warn("http request failed", {{"error", std::string(e.what())}});
    }
    body->on_end = nullptr;
    if (!answered) {
      body->Close();
      co_await StopWatch(watch);
      if (!watch->gone) co_await WriteRaw(c->stream, c->io, 400, "Bad Request");
      linger = !body->done();
      break;
    }
    Response& resp = *answered;
    if (resp.no_answer || watch->gone) {
      body->Close();
      co_await StopWatch(watch);
      break;
    }
    // A body the route left unread: for an authorised request a small
    // known rest is read and dropped after the answer, so the connection
    // can go on; anything else closes the connection after the answer.
    bool body_done = body->done();
    bool drain = false;
    if (!body_done && trusted && !body->failed() && !body->continueOwed()) {
      const auto rest = parser.content_length_remaining();
      drain = rest && *rest <= kDrainLimit;
    }

    if (resp.stream && !head) {
      // A stream ends its connection.
      http::response<http::empty_body> start;
      start.result(static_cast<unsigned>(resp.status));
      start.version(11);
      for (const auto& h : resp.headers) start.insert(h.name, h.value);
      // A stream whose length the route knows goes as it is.
      const bool chunked = resp.header("Content-Length").empty();
      if (chunked) start.chunked(true);
      http::response_serializer<http::empty_body> sr(start);
      auto [ec, n] = co_await runtime::AwaitOp(
          c->io, [&](auto tok) { return http::async_write_header(c->stream, sr, tok); });
      if (!ec) {
        ChunkWriter out(c->stream, c->io, chunked);
        co_await resp.stream(out);
        co_await out.Finish();
      }
      body->Close();
      co_await StopWatch(watch);
      linger = !body_done;
      break;
    }

    const bool keep = wants_keep && (body_done || drain) && !conns->Closing();
    std::optional<http::response<http::string_body>> out;
    try {
      out.emplace(ToMessage(resp, head, keep));
    } catch (const std::exception& e) {
      // A header the HTTP library cannot carry (a value over 64 KiB).
      config_.log->Warn("http answer failed", {{"error", std::string(e.what())}});
    }
    if (!out) {
      body->Close();
      co_await StopWatch(watch);
      co_await WriteRaw(c->stream, c->io, 400, "Bad Request");
      linger = !body_done;
      break;
    }
    auto [wec, wn] =
        co_await runtime::AwaitOp(c->io, [&](auto tok) { return http::async_write(c->stream, *out, tok); });
    co_await StopWatch(watch);
    if (watch->gone || wec) {
      body->Close();
      break;
    }
    if (keep && !body_done) body_done = co_await body->Drain(kDrainLimit, kLingerTime);
    body->Close();
    if (watch->n > 0) {
      // The next request began while this one was served.
      if (watch->n > buf.max_size() - buf.size()) break;
      auto room = buf.prepare(watch->n);
      std::memcpy(room.data(), watch->data.data(), watch->n);
      buf.commit(watch->n);
    }
    if (!keep || !body_done) {
      linger = !body_done;
      break;
    }
    // Waiting for the next request: idle, so a shutdown closes it at once.
    if (!conns->SetPhase(c, Phase::kWaiting, clock.Now())) break;
  }
  if (linger && !c->io.Cancelled()) {
    conns->SetPhase(c, Phase::kLingering, clock.Now());
    co_await Linger(c->stream.socket(), c->io);
  }
}

asio::awaitable<Status> Server::Serve(runtime::Context ctx, tcp::acceptor listener) {
  executor_ = listener.get_executor();
  auto conns = std::make_shared<Conns>();
  conns->cap = std::max<std::size_t>(config_.max_connections, 1);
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
    auto conn = std::make_shared<Conn>(std::move(sock), runtime::Context::Root(clock), clock.Now());
    const Conns::Admission admitted = conns->Admit(conn);
    if (admitted == Conns::Admission::kClosing) break;
    if (admitted == Conns::Admission::kFull) {
      beast::error_code ignored;
      conn->stream.socket().close(ignored);
      continue;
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
