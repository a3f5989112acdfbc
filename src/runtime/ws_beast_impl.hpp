/*
 * Puts a Beast WebSocket stream behind the WsConn calls, with the transport as a template
 * parameter. A public call checks its context, registers a cancel callback that closes the
 * transport, and awaits a Do... coroutine spawned on the strand, where the stream is used; errors
 * come back as Status values. Writes, pings and closes also take the single write turn first. The
 * Run... helpers at the end drive a fresh connection through connect and handshake in the same
 * way, and hand it out only when every step succeeded.
 */
#pragma once
// The Beast implementation of WsConn, shared by the transport files (one
// per transport, which keeps each compilation small). Not for other users:
// include ws_beast.hpp.

#include "runtime/ws_beast.hpp"

#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <map>
#include <mutex>
#include <type_traits>

#include "runtime/sync.hpp"

namespace vumo::runtime::ws_detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using boost::system::error_code;

// With this token an operation yields its error code as a value in a tuple and does not throw,
// which is why the calls below unpack results with structured bindings.
inline constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// A linger of zero: whoever closes the socket from now on (this type, Beast,
// a destructor) resets the connection, and the socket is gone at once.
inline void LingerNot(beast::tcp_stream& s) {
  error_code ignored;
  if (s.socket().is_open()) s.socket().set_option(asio::socket_base::linger(true, 0), ignored);
}
// An AnyStream gets no linger option; this overload lets the shared template code compile for it
// as well.
inline void LingerNot(AnyStream&) {}

// In order (a FIN after what was written), or abortively (a reset).
inline void CloseLowest(beast::tcp_stream& s, bool abortive) {
  // Linger has to be set before the close to have an effect. In the orderly case the shutdown
  // error is dropped, since the socket is closed right after anyway.
  if (abortive) {
    LingerNot(s);
  } else {
    error_code ec;
    s.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  }
  s.close();
}
inline void CloseLowest(AnyStream& s, bool) { s.close(); }

// Every Beast operation of one connection runs on the connection's strand,
// in a task spawned there; the public calls hop onto it and back. A cancel
// of the caller's context closes the transport, which ends whatever is
// pending on the strand.
template <class Next>
class BeastWsConn final : public WsConn, public std::enable_shared_from_this<BeastWsConn<Next>> {
 public:
  using Strand = asio::strand<asio::any_io_executor>;
  using WsConn::Ping;

  // The trailing arguments go straight to the stream's constructor, so a caller can pass a
  // finished transport or the parts to build one from.
  template <class... A>
  BeastWsConn(Strand strand, std::size_t read_limit, A&&... next)
      : strand_(std::move(strand)), ws_(std::forward<A>(next)...), read_limit_(read_limit) {
    // One frame per message, written from a buffer large enough for a whole
    // 256 KiB frame: the default (4 KiB, fragmenting) costs a write per 4 KiB.
    ws_.auto_fragment(false);
    ws_.write_buffer_bytes(kWsWriteBufferBytes);
    ws_.read_message_max(read_limit);
    // Time limits come from the callers' contexts.
    ws_.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                   websocket::stream_base::none(), false});
    // ws_ is a member, so the bare this cannot outlive the object, while a shared_ptr here would
    // form a cycle. Beast runs the callback from its read operations, so a Ping sees its pong only
    // while somebody is reading.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::pong) OnPong(payload);
    });
  }

  const Strand& strand() const { return strand_; }
  // Something the transport uses and must outlive it (a TLS context).
  void KeepAlive(std::shared_ptr<void> p) { keep_alive_ = std::move(p); }
  websocket::stream<Next>& ws() { return ws_; }

  asio::awaitable<Result<WsMessage>> Read(const Context& ctx, MutByteView buffer) override {
    Status pre = ctx.Check();
    if (!pre.ok()) co_return pre.error();
    auto self = this->shared_from_this();
    // The callback owns a reference, so the connection outlives a cancel that arrives late. Once
    // the context has ended during a read the connection is closed, so a read with a deadline
    // cannot simply be tried again.
    auto reg = ctx.OnCancel([self](const Error&) { self->CloseNow(); });
    WsMessage msg;
    Status st = co_await asio::co_spawn(strand_, DoRead(buffer, &msg), asio::use_awaitable);
    reg.Reset();
    if (!st.ok()) co_return Failure(ctx, st);
    co_return msg;
  }

  asio::awaitable<Result<WsType>> ReadWhole(const Context& ctx, Bytes& out) override {
    Status pre = ctx.Check();
    if (!pre.ok()) co_return pre.error();
    auto self = this->shared_from_this();
    auto reg = ctx.OnCancel([self](const Error&) { self->CloseNow(); });
    WsType type = WsType::kBinary;
    // The null length selects the mode that cuts out to the message's size. out and type are
    // written from the strand, which works because this frame stays suspended until the spawned
    // task has ended.
    Status st = co_await asio::co_spawn(strand_, DoReadWhole(&out, &type, nullptr), asio::use_awaitable);
    reg.Reset();
    if (!st.ok()) co_return Failure(ctx, st);
    co_return type;
  }

  asio::awaitable<Result<WsMessage>> ReadInto(const Context& ctx, Bytes& storage) override {
    Status pre = ctx.Check();
    if (!pre.ok()) co_return pre.error();
    auto self = this->shared_from_this();
    auto reg = ctx.OnCancel([self](const Error&) { self->CloseNow(); });
    WsType type = WsType::kBinary;
    std::size_t length = 0;
    Status st = co_await asio::co_spawn(strand_, DoReadWhole(&storage, &type, &length), asio::use_awaitable);
    reg.Reset();
    if (!st.ok()) co_return Failure(ctx, st);
    // The view points into storage and is good only until the caller resizes it or reads into it
    // again. storage itself may be longer than the message.
    co_return WsMessage{type, MutByteView(storage.data(), length)};
  }

  asio::awaitable<Status> Write(const Context& ctx, WsType type, ByteView data) override {
    Status pre = ctx.Check();
    if (!pre.ok()) co_return pre;
    auto self = this->shared_from_this();
    // Waiting for the turn leaves the connection intact when ctx ends.
    Status turn = co_await write_turn_.Acquire(ctx);
    if (!turn.ok()) co_return turn;
    // The strand alone would not keep writes apart: it is free again while an operation is
    // suspended, and Beast allows one write at a time. The guard holds the turn until this
    // coroutine ends.
    SemaphoreGuard guard(write_turn_);
    auto reg = ctx.OnCancel([self](const Error&) { self->CloseNow(); });
    Status st = co_await asio::co_spawn(strand_, DoWrite(type, data), asio::use_awaitable);
    reg.Reset();
    if (!st.ok()) co_return Failure(ctx, st);
    co_return Ok();
  }

  asio::awaitable<Status> Close(const Context& ctx, std::uint16_t code, std::string_view reason) override {
    // A second Close, or one after CloseNow, has nothing left to do and succeeds.
    if (closed_.load()) co_return Ok();
    // From here on a read that ends, whatever Beast reports for it (a pending
    // read may be aborted while the close takes over the stream), ended
    // because this side closed.
    closing_ = true;
    auto self = this->shared_from_this();
    Context bounded = ctx.WithTimeout(kCloseHandshakeTimeout, Error("ws_close_timeout"));
    auto reg = bounded.OnCancel([self](const Error&) { self->CloseNow(); });
    // The time limit covers the queue as well as the handshake: a writer stuck on a dead peer
    // holds the turn, and the bounded context's callback then closes the transport under it.
    Status st = co_await write_turn_.Acquire(bounded);
    if (st.ok()) {
      SemaphoreGuard guard(write_turn_);
      // A control frame carries at most 125 bytes, two of which are the close code, so the reason
      // is cut to 123. The cut is by bytes and may fall inside a UTF-8 character.
      std::string why(reason.substr(0, 123));
      st = co_await asio::co_spawn(strand_, DoClose(code, why), asio::use_awaitable);
    }
    reg.Reset();
    // Runs after a good handshake too, since the transport still has to be closed. The result is
    // settled afterwards: when the bounded context ended, its cause replaces the error that the
    // torn-down transport gave, so a slow peer shows as ws_close_timeout.
    CloseNow();
    if (!st.ok() && bounded.Cancelled()) co_return *bounded.Cause();
    co_return st;
  }

  asio::awaitable<Status> Ping(const Context& ctx) override {
    Status st = ctx.Check();
    if (!st.ok()) co_return st;
    auto self = this->shared_from_this();
    auto pong = std::make_shared<Event>();
    std::string payload;
    {
      // The event is registered before the ping is sent, so that even an immediate pong finds it.
      // The payload is a running number, "1", "2" and so on, which tells concurrent pings apart.
      std::lock_guard lk(ping_mu_);
      payload = std::to_string(++ping_seq_);
      pings_[payload] = pong;
    }
    st = co_await write_turn_.Acquire(ctx);
    if (st.ok()) {
      SemaphoreGuard guard(write_turn_);
      auto reg = ctx.OnCancel([self](const Error&) { self->CloseNow(); });
      st = co_await asio::co_spawn(strand_, DoPing(payload), asio::use_awaitable);
    }
    // The write turn was released with the block above, so writes go on while the pong is awaited.
    // The caller's context sets the limit for this wait.
    if (st.ok()) st = co_await pong->Wait(ctx);
    {
      std::lock_guard lk(ping_mu_);
      pings_.erase(payload);
    }
    if (!st.ok()) {
      // A peer that does not answer in time is taken for gone.
      CloseNow();
      co_return Failure(ctx, st);
    }
    co_return Ok();
  }

  void CloseNow() override {
    // The exchange lets one caller through and makes IsOpen false at once, before the posted part
    // has run. The stream itself may be touched only on the strand, and the captured self keeps
    // the object alive until then.
    if (closed_.exchange(true)) return;
    asio::post(strand_, [self = this->shared_from_this()] {
      // While a dial is still resolving there is no socket operation to abort, so closing the
      // socket alone would leave the resolve running.
      if (self->resolver_) self->resolver_->cancel();
      CloseLowest(beast::get_lowest_layer(self->ws_), self->abortive_.load());
    });
  }

  void SetAbortiveClose() override {
    // The flag steers a later CloseNow, while the posted linger covers closes that do not go
    // through it, such as one by Beast or a destructor.
    if (abortive_.exchange(true)) return;
    asio::post(strand_, [self = this->shared_from_this()] { LingerNot(beast::get_lowest_layer(self->ws_)); });
  }

  // Only stores the number, as the stream belongs to the strand. The next read applies it; one
  // already under way keeps its old limit.
  void SetReadLimit(std::size_t bytes) override { read_limit_.store(bytes); }

  std::optional<WsClose> PeerClose() const override {
    std::lock_guard lk(state_mu_);
    return peer_close_;
  }

  // closing_ is left out on purpose of the test: during the closing handshake the connection still
  // counts as open, until CloseNow or a failure.
  bool IsOpen() const override { return !closed_.load() && !failed_.load(); }

  // --- used by the handshake helpers, on the strand ---

  asio::awaitable<Status> DoClientHandshake(std::string host, std::string target, Headers headers,
                                            WsDialResult* out) {
    // A cancel may have closed the connection between the spawn and this first step on the strand.
    if (closed_.load()) co_return Error("ws_closed", "closed locally");
    ws_.set_option(
        websocket::stream_base::decorator([headers = std::move(headers)](websocket::request_type& req) {
          for (const auto& [k, v] : headers) req.set(k, v);
        }));
    websocket::response_type res;
    auto [ec] = co_await ws_.async_handshake(res, host, target, kUseTuple);
    if (!ec) co_return Ok();
    // A reply such as 403 is the server's refusal: the caller gets http_status 403, the error text
    // "HTTP 403" and the start of the body, cut at kMaxRefusalBody. An error alongside a 101 falls
    // through to the general dial error.
    if (res.result_int() != 0 && res.result_int() != 101) {
      out->http_status = res.result_int();
      out->http_body = res.body().substr(0, kMaxRefusalBody);
      co_return Error("ws_handshake_refused", "HTTP " + std::to_string(res.result_int()));
    }
    co_return Error("ws_dial_failed", "handshake: " + ec.message());
  }

  asio::awaitable<Status> DoAccept(const HttpRequest* req) {
    if (closed_.load()) co_return Error("ws_closed", "closed locally");
    error_code ec;
    // Given a request that was already read, Beast only has to answer it; with null it reads the
    // request from the stream first. The request must stay alive until the accept has ended.
    if (req) {
      std::tie(ec) = co_await ws_.async_accept(*req, kUseTuple);
    } else {
      std::tie(ec) = co_await ws_.async_accept(kUseTuple);
    }
    if (ec) co_return Error("ws_failed", "accept: " + ec.message());
    co_return Ok();
  }

  // Resolve, connect and (for TLS) the TLS handshake of a dial.
  asio::awaitable<Status> DoConnect(WsUrl url) {
    if (closed_.load()) co_return Error("ws_closed", "closed locally");
    resolver_.emplace(strand_);
    auto [rec, results] = co_await resolver_->async_resolve(url.host, std::to_string(url.port), kUseTuple);
    resolver_.reset();
    // Tested again because a CloseNow may have run during the resolve, and connecting now would
    // open a new socket that nobody closes. It comes before rec so that a cancelled resolve is
    // reported as a local close.
    if (closed_.load()) co_return Error("ws_closed", "closed locally");
    if (rec) co_return Error("ws_dial_failed", "resolve " + url.host + ": " + rec.message());
    auto [cec, ep] = co_await beast::get_lowest_layer(ws_).async_connect(results, kUseTuple);
    if (cec) co_return Error("ws_dial_failed", "connect " + url.host + ": " + cec.message());
    if constexpr (std::is_same_v<Next, TlsStream>) {
      auto& tls = ws_.next_layer();
      boost::system::error_code ip_ec;
      asio::ip::make_address(url.host, ip_ec);
      // Server name indication for names, not for address literals.
      if (ip_ec && !SSL_set_tlsext_host_name(tls.native_handle(), url.host.c_str())) {
        co_return Error("ws_dial_failed", "tls: server name refused");
      }
      tls.set_verify_mode(asio::ssl::verify_peer);
      tls.set_verify_callback(asio::ssl::host_name_verification(url.host));
      auto [tec] = co_await tls.async_handshake(asio::ssl::stream_base::client, kUseTuple);
      if (tec) co_return Error("ws_dial_failed", "tls: " + tec.message());
    }
    co_return Ok();
  }

 private:
  // The context's cause when it ended, else the operation's own error.
  static Error Failure(const Context& ctx, const Status& st) {
    // A cancel closes the transport, so the operation's own error is then just a consequence and
    // would hide the reason.
    if (ctx.Cancelled()) return *ctx.Cause();
    return st.error();
  }

  Error Fail(const error_code& ec) {
    // The peer's close frame is tested before the local flags, so its code is kept even while this
    // side is closing. peer_close_ is stored before failed_ is set: a thread that sees the flag
    // finds the code. Code 1000 with reason "bye" gives the text "1000 bye", without a reason just
    // "1000".
    if (ec == websocket::error::closed) {
      const auto& r = ws_.reason();
      WsClose c{static_cast<std::uint16_t>(r.code), std::string(r.reason.data(), r.reason.size())};
      {
        std::lock_guard lk(state_mu_);
        peer_close_ = c;
      }
      failed_ = true;
      return Error("ws_closed", std::to_string(c.code) + (c.reason.empty() ? "" : " " + c.reason));
    }
    failed_ = true;
    if (closed_.load() || closing_.load()) return Error("ws_closed", "closed locally");
    if (ec == websocket::error::message_too_big) {
      return Error("ws_read_limit", ec.message());
    }
    return Error("ws_failed", ec.message());
  }

  Status Usable() {
    if (closed_.load()) return Error("ws_closed", "closed locally");
    return Ok();
  }

  WsType Type() { return ws_.got_text() ? WsType::kText : WsType::kBinary; }

  // Skips what is left of a message that was too long for its buffer.
  asio::awaitable<Status> Drain() {
    std::uint8_t scratch[4096];
    // DoRead leaves this work to the next read, so its error returns at once. With a 10-byte
    // buffer and a 10,010-byte message, DoRead has taken 11 bytes, and the 9,999 left need at
    // least three rounds here.
    while (mid_message_) {
      auto [ec, n] = co_await ws_.async_read_some(asio::buffer(scratch), kUseTuple);
      if (ec) co_return Fail(ec);
      if (ws_.is_message_done()) mid_message_ = false;
    }
    co_return Ok();
  }

  asio::awaitable<Status> DoRead(MutByteView buf, WsMessage* out) {
    Status st = Usable();
    if (!st.ok()) co_return st;
    ws_.read_message_max(read_limit_.load());
    st = co_await Drain();
    if (!st.ok()) co_return st;
    std::size_t filled = 0;
    while (filled < buf.size()) {
      auto [ec, n] =
          co_await ws_.async_read_some(asio::buffer(buf.data() + filled, buf.size() - filled), kUseTuple);
      if (ec) co_return Fail(ec);
      filled += n;
      if (ws_.is_message_done()) {
        *out = WsMessage{Type(), buf.first(filled)};
        co_return Ok();
      }
    }
    // The buffer is full: the message must end here.
    for (;;) {
      // A full buffer does not prove the message has ended, as an empty final frame may still
      // follow. One spare byte decides it: with an 8-byte buffer, a ninth byte means too long,
      // while no byte and a finished message means an exact fit. mid_message_ stays set only if
      // more is left after that byte.
      std::uint8_t extra = 0;
      auto [ec, n] = co_await ws_.async_read_some(asio::buffer(&extra, 1), kUseTuple);
      if (ec) co_return Fail(ec);
      if (n > 0) {
        mid_message_ = !ws_.is_message_done();
        co_return Error("message_too_large", "longer than " + std::to_string(buf.size()) + " bytes");
      }
      if (ws_.is_message_done()) {
        *out = WsMessage{Type(), buf.first(filled)};
        co_return Ok();
      }
    }
  }

  // With `length`, the message's length goes there and `out` keeps its
  // size (ReadInto); without, `out` is cut to the message (ReadWhole).
  asio::awaitable<Status> DoReadWhole(Bytes* out, WsType* type, std::size_t* length) {
    Status st = Usable();
    if (!st.ok()) co_return st;
    ws_.read_message_max(read_limit_.load());
    st = co_await Drain();
    if (!st.ok()) co_return st;
    std::size_t filled = 0;
    if (length) {
      // Room cleared once in the storage's life, when it grows.
      if (out->size() < 4096) out->resize(4096);
    } else {
      // Uses the capacity the caller's buffer already has, so a reused one of 10,000 bytes is read
      // into without a new allocation. The minimum of 4096 also keeps the doubling below from
      // starting at zero.
      out->resize(std::max<std::size_t>(out->capacity(), 4096));
    }
    for (;;) {
      // Grows only when full, so a read never gets an empty buffer. From 4096, a 10,000-byte
      // message goes through 8192 to 16384; out is then cut to 10,000, or with length keeps 16384
      // for the next message.
      if (filled == out->size()) out->resize(out->size() * 2);
      auto [ec, n] =
          co_await ws_.async_read_some(asio::buffer(out->data() + filled, out->size() - filled), kUseTuple);
      if (ec) {
        // A partial message must not pass for a whole one. With length the storage keeps its size,
        // and no length is reported.
        if (!length) out->clear();
        co_return Fail(ec);
      }
      filled += n;
      if (ws_.is_message_done()) break;
    }
    if (length) {
      *length = filled;
    } else {
      out->resize(filled);
    }
    *type = Type();
    co_return Ok();
  }

  asio::awaitable<Status> DoWrite(WsType type, ByteView data) {
    Status st = Usable();
    if (!st.ok()) co_return st;
    // The text or binary mode is state of the stream, so it is set anew for each message, under
    // the write turn. data is not copied here: its owner must keep it until Write returns.
    ws_.binary(type == WsType::kBinary);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(data.data(), data.size()), kUseTuple);
    if (ec) co_return Fail(ec);
    co_return Ok();
  }

  asio::awaitable<Status> DoPing(std::string payload) {
    Status st = Usable();
    if (!st.ok()) co_return st;
    // The payload always fits into a control frame, as a 64-bit number has at most 20 digits.
    websocket::ping_data data(payload.data(), payload.size());
    auto [ec] = co_await ws_.async_ping(data, kUseTuple);
    if (ec) co_return Fail(ec);
    co_return Ok();
  }

  asio::awaitable<Status> DoClose(std::uint16_t code, std::string reason) {
    Status st = Usable();
    // Being closed already is what the caller wanted, so this counts as success here, unlike in
    // the other operations.
    if (!st.ok()) co_return Ok();
    websocket::close_reason cr(static_cast<websocket::close_code>(code), beast::string_view(reason));
    auto [ec] = co_await ws_.async_close(cr, kUseTuple);
    if (ec == websocket::error::closed) co_return Ok();  // the peer closed first
    if (ec) co_return Fail(ec);
    // After a completed handshake the stream holds the peer's close frame, which PeerClose then
    // returns. No co_await may follow the lock, since the coroutine could resume on another
    // thread.
    const auto& r = ws_.reason();
    std::lock_guard lk(state_mu_);
    peer_close_ = WsClose{static_cast<std::uint16_t>(r.code), std::string(r.reason.data(), r.reason.size())};
    co_return Ok();
  }

  void OnPong(beast::string_view payload) {
    std::lock_guard lk(ping_mu_);
    // A pong that nobody asked for, or that comes after its Ping gave up and erased the entry,
    // finds nothing and is dropped.
    auto it = pings_.find(std::string(payload));
    if (it != pings_.end()) it->second->Set();
  }

  // Members are destroyed in reverse order, so this must stay declared before ws_ for the stream
  // to go first.
  std::shared_ptr<void> keep_alive_;
  Strand strand_;
  websocket::stream<Next> ws_;
  std::optional<asio::ip::tcp::resolver> resolver_;  // strand only, while resolving
  bool mid_message_ = false;                         // strand only
  std::atomic<std::size_t> read_limit_;
  std::atomic<bool> closed_{false};    // CloseNow was called
  std::atomic<bool> closing_{false};   // Close was called
  std::atomic<bool> failed_{false};    // the connection ended otherwise
  std::atomic<bool> abortive_{false};  // closes reset the connection
  AsyncSemaphore write_turn_{1};       // one write, ping or close in flight
  mutable std::mutex state_mu_;
  std::optional<WsClose> peer_close_;
  std::mutex ping_mu_;
  std::uint64_t ping_seq_ = 0;
  std::map<std::string, std::shared_ptr<Event>> pings_;
};

template <class Next>
asio::awaitable<WsDialResult> RunClientHandshake(const Context& ctx, std::shared_ptr<BeastWsConn<Next>> conn,
                                                 std::string host, std::string target, Headers headers) {
  WsDialResult out;
  auto reg = ctx.OnCancel([conn](const Error&) { conn->CloseNow(); });
  Status st = co_await asio::co_spawn(
      conn->strand(), conn->DoClientHandshake(std::move(host), std::move(target), std::move(headers), &out),
      asio::use_awaitable);
  reg.Reset();
  if (!st.ok()) {
    conn->CloseNow();
    out.error = ctx.Cancelled() ? *ctx.Cause() : st.error();
    co_return out;
  }
  out.conn = conn;
  co_return out;
}

template <class Next>
asio::awaitable<Result<WsConnPtr>> RunAccept(const Context& ctx, std::shared_ptr<BeastWsConn<Next>> conn,
                                             const HttpRequest* request) {
  auto reg = ctx.OnCancel([conn](const Error&) { conn->CloseNow(); });
  Status st = co_await asio::co_spawn(conn->strand(), conn->DoAccept(request), asio::use_awaitable);
  reg.Reset();
  if (!st.ok()) {
    // A failed accept closes the transport at once and does not leave that to the last reference.
    conn->CloseNow();
    if (ctx.Cancelled()) co_return *ctx.Cause();
    co_return st.error();
  }
  co_return WsConnPtr(conn);
}

template <class Next>
asio::awaitable<WsDialResult> RunDial(const Context& ctx, std::shared_ptr<BeastWsConn<Next>> conn, WsUrl url,
                                      Headers headers) {
  WsDialResult out;
  auto reg = ctx.OnCancel([conn](const Error&) { conn->CloseNow(); });
  // url is copied into the task because its host_header and target are still needed for the
  // WebSocket handshake below.
  Status st = co_await asio::co_spawn(conn->strand(), conn->DoConnect(url), asio::use_awaitable);
  reg.Reset();
  if (!st.ok()) {
    conn->CloseNow();
    out.error = ctx.Cancelled() ? *ctx.Cause() : st.error();
    co_return out;
  }
  co_return co_await RunClientHandshake(ctx, std::move(conn), url.host_header, url.target,
                                        std::move(headers));
}

inline asio::strand<asio::any_io_executor> StrandFor(const asio::any_io_executor& ex) {
  // Each call makes a new strand, so connections on one pool do not hold each other up.
  return asio::make_strand(ex);
}

// The two halves of DialWebSocket, one per transport file.
asio::awaitable<WsDialResult> DialPlain(const Context& ctx, WsUrl url, WsClientOptions options);
asio::awaitable<WsDialResult> DialTls(const Context& ctx, WsUrl url, WsClientOptions options);

}  // namespace vumo::runtime::ws_detail
