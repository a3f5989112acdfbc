/*
 * Performs one HTTP/1.1 request per connection and reports failures as Result errors. HttpDo
 * checks the URL, creates a Conn on a new strand and starts Run there. Run resolves, connects,
 * does the TLS handshake when there is one, and passes the stream to Exchange, which writes the
 * request and reads the answer. The context's cancellation shares the Conn and closes it, which
 * makes the pending operation fail; Run then asks the context why.
 */
#include "app/net/http_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "app/net/relay_tls.hpp"
#include "app/net/relay_url.hpp"

namespace vumo::app::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
// Makes each operation return its error code as a value instead of throwing, so every result has
// to be checked at the call.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

Error Unreachable(std::string why) { return Error("relay_unreachable", std::move(why)); }

// The pieces of one connection, shared with the cancellation callback,
// which closes them on the connection's strand.
struct Conn {
  Conn(const asio::strand<asio::any_io_executor>& strand, std::shared_ptr<asio::ssl::context> tls)
      : tls_context(std::move(tls)), resolver(strand), tcp_stream(strand) {
    // A null context means plain HTTP: secure stays empty, and Run chooses the stream by that.
    if (tls_context) secure.emplace(tcp_stream, *tls_context);
  }
  // Must run on the strand. It may run twice, from a cancellation and again at the end of HttpDo;
  // errors are dropped, so the second time does nothing.
  void Close() {
    resolver.cancel();
    error_code ec;
    tcp_stream.socket().close(ec);
  }
  std::shared_ptr<asio::ssl::context> tls_context;
  tcp::resolver resolver;
  beast::tcp_stream tcp_stream;
  // Refers to tcp_stream, so it must stay declared after it in order to be destroyed first.
  std::optional<asio::ssl::stream<beast::tcp_stream&>> secure;
};

template <class Stream>
asio::awaitable<Result<HttpAnswer>> Exchange(Stream& s, const http::request<http::string_body>& rq,
                                             const HttpRequest& req) {
  const std::size_t max_body = req.max_body;
  auto [wec, wn] = co_await http::async_write(s, rq, kTuple);
  if (wec) co_return Unreachable("write: " + wec.message());
  // One buffer for the header and the body: bytes read past the header wait here for the next
  // read.
  beast::flat_buffer buf;
  http::response_parser<http::string_body> p;
  // The cap is applied below by reading no further; the parser itself
  // would refuse the whole answer instead.
  p.body_limit(boost::none);
  auto [hec, hn] = co_await http::async_read_header(s, buf, p, kTuple);
  if (hec) co_return Unreachable("answer: " + hec.message());
  HttpAnswer a;
  a.status = p.get().result_int();
  if (req.sink) {
    if (a.status != 200) co_return a;
    std::size_t total = 0;
    while (!p.is_done()) {
      auto [ec, n] = co_await http::async_read_some(s, buf, p, kTuple);
      std::string& piece = p.get().body();
      total += piece.size();
      // Counted before the piece is handed on, so the sink gets no byte of a piece that crosses
      // the cap. With max_body 10 and pieces of 6 and 5 bytes, the sink has taken 6 when the total
      // of 11 ends the call.
      if (total > max_body)
        co_return Error("body_too_large", "more than " + std::to_string(max_body) + " bytes");
      if (!piece.empty()) {
        if (Status st = co_await req.sink(piece); !st.ok()) co_return st.error();
        // Emptied so that the next size counts new bytes only.
        piece.clear();
      }
      // Tested after the sink has run, so bytes that arrived together with the error are still
      // delivered.
      if (ec) co_return Unreachable("body: " + ec.message());
    }
    co_return a;
  }
  while (max_body > 0 && !p.is_done() && p.get().body().size() < max_body) {
    auto [ec, n] = co_await http::async_read_some(s, buf, p, kTuple);
    // A body cut short keeps what came: callers decode it or find no code.
    if (ec) break;
  }
  a.body = std::move(p.get().body());
  // The last read may overshoot: with a cap of 100, a body at 80 is read again, and 50 more bytes
  // make 130, cut to 100 here.
  if (a.body.size() > max_body) a.body.resize(max_body);
  co_return a;
}

asio::awaitable<Result<HttpAnswer>> Run(const runtime::Context& ctx, std::shared_ptr<Conn> conn, Endpoint ep,
                                        HttpRequest req) {
  auto failed = [&](const std::string& step, const error_code& ec) -> Error {
    // Cancellation closes the socket, so the error code would only tell of an aborted operation;
    // the context's cause is the real reason.
    if (ctx.Cancelled()) return Unreachable(step + ": " + ctx.Cause()->text());
    return Unreachable(step + " " + ep.host + ": " + ec.message());
  };
  // Used only when a family is pinned; for kAny the value is ignored.
  auto proto = req.network == IpNetwork::kTcp6 ? tcp::v6() : tcp::v4();
  error_code rec;
  tcp::resolver::results_type results;
  if (req.network == IpNetwork::kAny) {
    std::tie(rec, results) = co_await conn->resolver.async_resolve(ep.host, std::to_string(ep.port),
                                                                   tcp::resolver::numeric_service, kTuple);
  } else {
    std::tie(rec, results) = co_await conn->resolver.async_resolve(proto, ep.host, std::to_string(ep.port),
                                                                   tcp::resolver::numeric_service, kTuple);
  }
  // The context may end just as the lookup succeeds. Going on would open a socket after the one
  // cancellation callback had already done its closing.
  if (rec || ctx.Cancelled()) co_return failed("resolve", rec);
  if (results.empty()) co_return Unreachable("resolve " + ep.host + ": no address");
  // Starts as a failure, so that when the pinned family filters out every address the call fails
  // instead of counting as connected.
  error_code cec = asio::error::host_unreachable;
  for (const auto& entry : results) {
    // Only the pinned family, even if the resolver gave more.
    if (req.network == IpNetwork::kTcp4 && !entry.endpoint().address().is_v4()) continue;
    if (req.network == IpNetwork::kTcp6 && !entry.endpoint().address().is_v6()) continue;
    error_code close_ec;
    // A socket left from a failed attempt belongs to that address's family; closing it lets the
    // connect open one that fits this entry.
    conn->tcp_stream.socket().close(close_ec);
    std::tie(cec) = co_await conn->tcp_stream.async_connect(entry.endpoint(), kTuple);
    // Without the cancellation test the loop would go on to the next address and reopen what the
    // cancellation had closed.
    if (!cec || ctx.Cancelled()) break;
  }
  if (cec || ctx.Cancelled()) co_return failed("connect", cec);

  http::request<http::string_body> rq;
  rq.method_string(req.method);
  rq.target(ep.target);
  rq.version(11);
  rq.set(http::field::host, ep.host_header);
  rq.set(http::field::connection, "close");
  // Replaces a field of the same name set above, while a Content-Type given here gives way to the
  // JSON one when there is a body.
  for (const auto& [k, v] : req.headers) rq.set(k, v);
  if (req.body) {
    rq.set(http::field::content_type, "application/json");
    rq.body() = std::move(*req.body);
  }
  // Derives the length fields from the body, so it has to follow the body's assignment.
  rq.prepare_payload();

  // An exchange cut by the context's end failed by that end (a time-out,
  // say), not by the closed socket it leaves.
  auto exchanged = [&](Result<HttpAnswer> r) -> Result<HttpAnswer> {
    if (!r.ok() && ctx.Cancelled()) return failed("answer", {});
    return r;
  };
  if (!conn->secure) co_return exchanged(co_await Exchange(conn->tcp_stream, rq, req));
  if (auto st = PrepareRelayTls(conn->secure->native_handle(), ep.host); !st.ok()) co_return st.error();
  auto [hec] = co_await conn->secure->async_handshake(asio::ssl::stream_base::client, kTuple);
  if (hec || ctx.Cancelled()) co_return failed("tls", hec);
  co_return exchanged(co_await Exchange(*conn->secure, rq, req));
}

}  // namespace

asio::awaitable<Result<HttpAnswer>> HttpDo(const runtime::Context& ctx,
                                           std::shared_ptr<asio::ssl::context> tls, HttpRequest req) {
  auto ep = ParseEndpoint(req.url);
  if (!ep) co_return ep.error();
  // Conn takes a null context for plain HTTP, so without this test an https URL would be sent in
  // cleartext.
  if (ep->tls && !tls) co_return Error("server_url_invalid", "no TLS context");
  if (auto st = ctx.Check(); !st.ok()) co_return Unreachable(st.error().text());
  // Everything runs on one strand, where the cancellation closes the
  // connection, so closing never races an operation being started.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto conn = std::make_shared<Conn>(strand, ep->tls ? tls : nullptr);
  // The callback owns the connection and the strand, so a close that runs late still finds both.
  auto reg = ctx.OnCancel([conn, strand](const Error&) { asio::post(strand, [conn] { conn->Close(); }); });
  // co_spawn wants a default-constructible result, which Result is not.
  std::optional<Result<HttpAnswer>> out;
  // ctx and out are held by reference, which works because this coroutine waits for the spawned
  // one to finish.
  auto body = [&ctx, &out, conn, ep = std::move(*ep),
               req = std::move(req)]() mutable -> asio::awaitable<void> {
    out.emplace(co_await Run(ctx, conn, std::move(ep), std::move(req)));
    conn->Close();
  };
  co_await asio::co_spawn(strand, std::move(body), asio::use_awaitable);
  co_return std::move(*out);
}

}  // namespace vumo::app::net
