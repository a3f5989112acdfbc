/*
 * Runs an accept loop that gives each incoming stream its own coroutine, which reads HTTP requests
 * one after another, passes each to the handler and writes the answer. The handler only records
 * its choice in the exchange, and the serving loop acts on it after the handler returns. Streams
 * being served sit in a set guarded by the mutex, so closing the server can reach them. Each
 * request's context is a child of the server's, so one cancel covers them all.
 */
#include "app/mux/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <vector>

#include "app/mux/stream.hpp"
#include "asio/request_parser.hpp"
#include "runtime/any_stream.hpp"
#include "runtime/executor.hpp"

namespace vumo::app::mux {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using runtime::Context;

namespace {

// Errors come back as values beside the byte count instead of being thrown, so each call must
// check its code.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

http::response<http::string_body> PlainReply(unsigned status, std::string text, unsigned version, bool keep) {
  http::response<http::string_body> res{static_cast<http::status>(status), version};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.body() = std::move(text);
  res.keep_alive(keep);
  // Derives Content-Length from the body, so it has to follow the body assignment.
  res.prepare_payload();
  return res;
}

}  // namespace

void MuxHttpExchange::Reply(unsigned status, std::string_view text) {
  // Nothing is sent here, and a later call replaces an earlier one. "Bad Request" is stored with
  // its line break, giving a 12-byte body.
  reply_.emplace(status, std::string(text) + "\n");
}

asio::awaitable<Result<runtime::WsConnPtr>> MuxHttpExchange::Upgrade(std::size_t read_limit) {
  // Bytes the client sent behind its upgrade request would be lost to the
  // WebSocket: a client must wait for the answer.
  if (buffer_ && buffer_->size() > 0) {
    Reply(400, "Bad Request");
    co_return Error("ws_failed", "data behind the upgrade request");
  }
  // Set before the handshake, so the serving loop writes no answer of its own even when the
  // handshake fails.
  upgraded_ = true;
  runtime::AnyStream next(stream_->session()->executor(), stream_);
  co_return co_await runtime::WsAccept(ctx_, std::move(next), request_, read_limit);
}

MuxHttpServer::MuxHttpServer(asio::any_io_executor ex, MuxHandler handler, runtime::Clock& clock)
    : ex_(std::move(ex)), handler_(std::move(handler)), clock_(clock), ctx_(Context::Root(clock)) {}

// The check and the insert share one lock, so a stream is either in the set that Close takes or
// refused here.
bool MuxHttpServer::track(const MuxStreamPtr& s) {
  std::lock_guard lk(mu_);
  if (closed_) return false;
  active_.insert(s);
  return true;
}

void MuxHttpServer::untrack(const MuxStreamPtr& s) {
  std::lock_guard lk(mu_);
  active_.erase(s);
}

void MuxHttpServer::Close() {
  std::set<MuxStreamPtr> left;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    left.swap(active_);
  }
  ctx_.Cancel(Error(std::string(kMuxClosed), "server closed"));
  // Runs on the swapped-out set with the mutex released, since untrack takes the same mutex.
  for (auto& s : left) s->Close();
}

asio::awaitable<void> MuxHttpServer::Serve(MuxListener& incoming) {
  auto self = shared_from_this();
  for (;;) {
    Result<MuxStreamPtr> s = co_await incoming.Accept(ctx_);
    if (!s.ok()) co_return;
    runtime::Spawn(ex_, "mux http stream", serveStream(self, std::move(*s)));
  }
}

asio::awaitable<void> MuxHttpServer::serveStream(std::shared_ptr<MuxHttpServer> self, MuxStreamPtr stream) {
  if (!self->track(stream)) {
    stream->Close();
    co_return;
  }
  runtime::AnyStream io(stream->session()->executor(), stream);
  // Outlives each request, because a read may pull in bytes of the next one.
  beast::flat_buffer buf;
  for (;;) {
    RequestParser<http::string_body> parser;
    parser.header_limit(kMaxHeaderBytes);
    parser.body_limit(kMaxRequestBody);
    // Also bounds the idle wait on a kept stream: after an answer sent at 10 s, the next header
    // must be complete by 13 s.
    stream->SetReadDeadline(self->clock_.Now() + kHeaderReadTimeout);
    auto [hec, hn] = co_await http::async_read_header(io, buf, parser, kTuple);
    stream->SetReadDeadline(std::nullopt);
    if (!hec && !parser.is_done()) {
      auto [bec, bn] = co_await http::async_read(io, buf, parser, kTuple);
      hec = bec;
    }
    if (hec) {
      // A malformed or oversized request gets the standard refusal; a
      // stream that ended or timed out gets nothing.
      std::optional<http::response<http::string_body>> refusal;
      if (hec == http::error::header_limit) {
        refusal = PlainReply(431, "431 Request Header Fields Too Large", 11, false);
      } else if (hec == http::error::body_limit) {
        refusal = PlainReply(413, "413 Request Entity Too Large", 11, false);
      } else if (hec.category() == http::make_error_code(http::error::bad_method).category() &&
                 hec != http::error::end_of_stream && hec != http::error::partial_message) {
        refusal = PlainReply(400, "400 Bad Request", 11, false);
      }
      if (refusal) (void)co_await http::async_write(io, *refusal, kTuple);
      break;
    }
    runtime::HttpRequest req = parser.release();
    Context req_ctx = self->ctx_.Child();
    stream->OnEnd([req_ctx] { req_ctx.Cancel(Error("request_ended")); });
    // Read before the request is moved into the exchange.
    const bool keep = req.keep_alive();
    const unsigned version = req.version();
    MuxHttpExchange exchange(std::move(req), req_ctx, stream, &buf);
    co_await self->handler_(exchange);
    if (exchange.upgraded()) {
      // Leaves the set without closing the stream, so a later server Close does not touch it.
      self->untrack(stream);
      co_return;
    }
    http::response<http::string_body> res;
    if (exchange.reply()) {
      res = PlainReply(exchange.reply()->first, exchange.reply()->second, version, keep);
    } else {
      res = http::response<http::string_body>{http::status::ok, version};
      res.keep_alive(keep);
      res.prepare_payload();
    }
    auto [wec, wn] = co_await http::async_write(io, res, kTuple);
    if (wec || !keep || req_ctx.Cancelled()) break;
  }
  self->untrack(stream);
  stream->Close();
}

}  // namespace vumo::app::mux
