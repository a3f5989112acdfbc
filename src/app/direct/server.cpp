/*
 * Runs each accepted TCP connection through a TLS handshake, one HTTP request header and a route
 * lookup, then hands the request to a handler that answers it or turns it into a WebSocket. A
 * connection runs as its own task, and cancelling the server's context posts a close to that
 * task's strand. After an upgrade the stream belongs to the WebSocket, so the server's pointer to
 * it is cleared before the stream moves. The connection's place in the listener's limit travels
 * along: from the accepted connection to the exchange, and on to the upgraded WebSocket.
 */
#include "app/direct/server.hpp"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl.hpp>
#include <utility>

#include "app/direct/addr.hpp"
#include "crypto/cert.hpp"
#include "runtime/executor.hpp"

namespace vumo::app::direct {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;

// Builds the context in steps and returns the first failure as an error, so a caller never gets a
// context without its certificate or with an older minimum version.
Result<std::shared_ptr<asio::ssl::context>> directCertificate() {
  auto cert = crypto::MakeSelfSignedP256(kDirectCertName, std::chrono::system_clock::now());
  if (!cert) return cert.error();
  auto tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  SSL_CTX* raw = tls->native_handle();
  if (SSL_CTX_set_min_proto_version(raw, TLS1_3_VERSION) != 1) {
    return Error("cert_invalid", "TLS 1.3 not available");
  }
  tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_compression);
  VUMO_TRY_STATUS(crypto::UseCertificate(raw, *cert));
  return tls;
}

namespace {

// A WebSocket that holds its connection's place in the listener's limit
// (and the TLS context under it) until it is closed or dropped.
class SlotWsConn final : public runtime::WsConn {
 public:
  SlotWsConn(runtime::WsConnPtr inner, std::shared_ptr<void> slot, std::shared_ptr<asio::ssl::context> tls)
      : inner_(std::move(inner)), slot_(std::move(slot)), tls_(std::move(tls)) {}
  using runtime::WsConn::Ping;

  asio::awaitable<Result<runtime::WsMessage>> Read(const runtime::Context& ctx, MutByteView buffer) override {
    return inner_->Read(ctx, buffer);
  }
  asio::awaitable<Result<runtime::WsType>> ReadWhole(const runtime::Context& ctx, Bytes& out) override {
    return inner_->ReadWhole(ctx, out);
  }
  asio::awaitable<Result<runtime::WsMessage>> ReadInto(const runtime::Context& ctx, Bytes& storage) override {
    return inner_->ReadInto(ctx, storage);
  }
  asio::awaitable<Status> Write(const runtime::Context& ctx, runtime::WsType type, ByteView data) override {
    return inner_->Write(ctx, type, data);
  }
  asio::awaitable<Status> Close(const runtime::Context& ctx, std::uint16_t code,
                                std::string_view reason) override {
    // The place is given back after the inner close has ended, whatever its status, so a failed
    // close does not keep the limit occupied.
    Status st = co_await inner_->Close(ctx, code, reason);
    Release();
    co_return st;
  }
  asio::awaitable<Status> Ping(const runtime::Context& ctx) override { return inner_->Ping(ctx); }
  void CloseNow() override {
    inner_->CloseNow();
    Release();
  }
  void SetAbortiveClose() override { inner_->SetAbortiveClose(); }
  void SetReadLimit(std::size_t bytes) override { inner_->SetReadLimit(bytes); }
  std::optional<runtime::WsClose> PeerClose() const override { return inner_->PeerClose(); }
  bool IsOpen() const override { return inner_->IsOpen(); }

 private:
  // Locals are destroyed in reverse order, so the lock is released before `slot`. If this was the
  // last holder, its deleter therefore runs outside mu_. A second call swaps in a null pointer and
  // does nothing, which lets Close and CloseNow both come here.
  void Release() {
    std::shared_ptr<void> slot;
    std::lock_guard lk(mu_);
    slot.swap(slot_);
  }

  const runtime::WsConnPtr inner_;
  std::mutex mu_;
  std::shared_ptr<void> slot_;
  const std::shared_ptr<asio::ssl::context> tls_;
};

// The peer of a socket as "a.b.c.d:port" or "[ipv6]:port".
std::string RemoteText(const tcp::socket& socket) {
  error_code ec;
  tcp::endpoint ep = socket.remote_endpoint(ec);
  // Fails when the peer has already gone; the address is then the empty string and the connection
  // is still processed.
  if (ec) return "";
  IpAddr ip;
  if (ep.address().is_v4()) {
    auto b = ep.address().to_v4().to_bytes();
    ip = IpAddr::V4(b[0], b[1], b[2], b[3]);
  } else {
    auto b = ep.address().to_v6().to_bytes();
    std::array<std::uint8_t, 16> a{};
    std::copy(b.begin(), b.end(), a.begin());
    ip = IpAddr::V6(a).Unmap();
  }
  return JoinAddrPort(ip, ep.port());
}

// What the server's close reaches while it still holds the connection.
struct Held {
  beast::tcp_stream* lowest = nullptr;  // on the connection's strand only
};

// True for malformed HTTP only. Transport errors belong to another category, and the two excluded
// codes mean that the client closed before or within its header, so nobody is left to answer.
// header_limit would count as well, so Connection tests for it first.
bool IsParseError(const error_code& ec) {
  if (ec.category() != http::make_error_code(http::error::bad_method).category()) return false;
  return ec != http::error::end_of_stream && ec != http::error::partial_message;
}

// A short answer, then the connection is closed: the write side first, and
// what the client still sends is read away for a moment, so that unread
// bytes cannot turn the close into a reset that loses the answer.
asio::awaitable<void> Answer(runtime::LinkTlsStream& stream, unsigned status, std::string_view text) {
  http::response<http::string_body> res{static_cast<http::status>(status), 11};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.keep_alive(false);
  res.body() = std::string(text) + "\n";
  res.prepare_payload();
  auto& lowest = beast::get_lowest_layer(stream);
  // Sets a fresh deadline, because the one for the header may be nearly used up or already cleared
  // by now.
  lowest.expires_after(kReplyWait);
  auto [ec, n] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
  (void)n;
  if (ec) co_return;
  error_code ignored;
  lowest.socket().shutdown(tcp::socket::shutdown_send, ignored);
  // Set once before the loop, so the second covers all reads together and a client that keeps
  // sending cannot prolong it. The bytes are read below TLS and thrown away undecrypted.
  lowest.expires_after(std::chrono::seconds(1));
  char sink[4096];
  for (;;) {
    auto [rec, got] =
        co_await lowest.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
    (void)got;
    if (rec) break;
  }
}

}  // namespace

ssl_st* DirectExchange::ssl() const { return stream_ ? stream_->native_handle() : nullptr; }

asio::awaitable<Status> DirectExchange::Reply(unsigned status, std::string_view text) {
  // The flag is set before the first suspension, so a second Reply or Upgrade is refused even
  // while this answer is still being written. The status returned is Ok even if the write fails,
  // since Answer reports nothing back.
  if (answered_ || !stream_) co_return Error("direct_answered");
  answered_ = true;
  co_await Answer(*stream_, status, text);
  co_return Ok();
}

asio::awaitable<Result<runtime::WsConnPtr>> DirectExchange::Upgrade(std::size_t read_limit) {
  if (answered_ || !stream_) co_return Error("direct_answered");
  // WsAccept receives only the stream and the request, so bytes already read into the header
  // buffer would be lost and the WebSocket would start in the middle of its data.
  if (leftover_) {
    answered_ = true;
    co_await Answer(*stream_, 400, "400 Bad Request");
    co_return Error("ws_upgrade_refused", "bytes behind the upgrade request");
  }
  answered_ = true;
  runtime::LinkTlsStream* stream = std::exchange(stream_, nullptr);
  // Must come before the stream is moved: it clears the server's pointer, so a close posted by a
  // cancel cannot touch the moved-from stream.
  if (detach_) detach_();
  beast::get_lowest_layer(*stream).expires_never();
  auto ws = co_await runtime::WsAccept(ctx_, std::move(*stream), request_, read_limit);
  if (!ws) co_return ws.error();
  // slot_ is handed over only on success; after a failed accept it stays in the exchange and is
  // released with it.
  co_return runtime::WsConnPtr(std::make_shared<SlotWsConn>(std::move(*ws), std::move(slot_), tls_));
}

DirectServer::DirectServer(const asio::any_io_executor& ex, const runtime::Context& ctx,
                           std::shared_ptr<asio::ssl::context> tls, DirectRoutes routes,
                           DirectServerOptions options)
    : ex_(ex), ctx_(ctx.Child()), tls_(std::move(tls)), routes_(std::move(routes)), options_(options) {}

void DirectServer::Serve(DirectConn conn) {
  if (closed()) {
    error_code ignored;
    conn.socket.close(ignored);
    return;
  }
  runtime::Spawn(ex_, "direct connection", Connection(std::move(conn)));
}

void DirectServer::Close() { ctx_.Cancel(Error("direct_server_closed")); }

bool DirectServer::closed() const { return ctx_.Cancelled(); }

// Matches the path exactly and ignores the query: "/v1/direct?x=1" is cut to "/v1/direct" and
// matches, "/v1/direct/" does not. The result points into routes_, so it is valid only while the
// server lives.
const DirectHandler* DirectServer::Route(const runtime::HttpRequest& request) const {
  if (request.method() != http::verb::get) return nullptr;
  std::string_view target = request.target();
  std::string_view path = target.substr(0, target.find('?'));
  const DirectHandler* h = nullptr;
  if (path == kDirectPath) h = &routes_.direct;
  if (path == kNearbyPath) h = &routes_.nearby;
  return h && *h ? h : nullptr;
}

asio::awaitable<void> DirectServer::Connection(DirectConn conn) {
  auto self = shared_from_this();  // the routes and the TLS context outlive the task
  const runtime::Context ctx = ctx_.Child();
  const std::string remote = RemoteText(conn.socket);
  runtime::LinkTlsStream stream(beast::tcp_stream(std::move(conn.socket)), tls_->native_handle());
  auto held = std::make_shared<Held>();
  held->lowest = &beast::get_lowest_layer(stream);
  auto strand = co_await asio::this_coro::executor;
  // The callback may run on whichever task cancels, while the stream may only be touched on this
  // strand, hence the post. `held` is shared, so a close that runs after this task has ended still
  // reads valid memory and finds null.
  auto reg = ctx.OnCancel([held, strand](const Error&) {
    asio::post(strand, [held] {
      if (held->lowest) held->lowest->close();
    });
  });
  // Whatever way this ends, a close posted later finds nothing to close.
  struct Release {
    Held* h;
    ~Release() { h->lowest = nullptr; }
  } release{held.get()};

  // One deadline for both steps, not renewed in between: with the default 3 s, a handshake that
  // takes 2 s leaves 1 s for the header.
  held->lowest->expires_after(options_.header_wait);
  auto [hs] =
      co_await stream.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
  if (hs) co_return;
  beast::flat_buffer buffer;
  http::request_parser<http::string_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(options_.max_header_bytes));
  auto [rec, n] =
      co_await http::async_read_header(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
  (void)n;
  if (rec) {
    if (rec == http::error::header_limit) {
      co_await Answer(stream, 431, "431 Request Header Fields Too Large");
    } else if (IsParseError(rec)) {
      co_await Answer(stream, 400, "400 Bad Request");
    }
    // Timeouts and lost connections get no answer; the stream is closed as the task ends.
    co_return;
  }
  // The handler may take longer than the header was allowed, so the old deadline must not fire
  // during it.
  held->lowest->expires_never();
  runtime::HttpRequest request = parser.release();
  // Looked up before the request is moved into the exchange. Whatever remains in `buffer` lies
  // behind the header, including the start of a body, and makes the exchange refuse an upgrade.
  const DirectHandler* handler = Route(request);
  // An upgrade moves the stream away: from then on the close must not
  // reach it (the exchange runs on this task's strand).
  DirectExchange exchange(ctx, stream, std::move(request), remote, buffer.size() > 0, std::move(conn.slot),
                          tls_, [held] { held->lowest = nullptr; });
  if (!handler) {
    (void)co_await exchange.Reply(404, "404 page not found");
    co_return;
  }
  // The exchange lives in this coroutine's frame and refers to its stream, so a handler must not
  // use it after returning.
  co_await (*handler)(exchange);
  // Without an answer or an upgrade, the connection closes with this task.
}

}  // namespace vumo::app::direct
